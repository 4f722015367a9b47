// The nymea JSON-RPC client interface every caller depends on.
//
// One connected client is shared by the device registry and every handler.
// Calls are synchronous and return the decoded reply; writers ignore the reply.
// Core operations speak nymea's own methods (JSONRPC.*, Integrations.*); the
// energy-configuration operations, the data-source plugin list and the power
// logs use methods of our own namespace, all listed in `nymea_methods` below
// so the client and the fake nymea cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/records/state_vals.hpp"

namespace tavrik {

// --- errors ----------------------------------------------------------------
// All derive from NymeaError (errors.hpp).

// Nobody listens on host:port (the daemon retries quietly on this one).
class NymeaConnectionRefused : public NymeaError {
 public:
  using NymeaError::NymeaError;
};
// The connection was accepted and cut before the websocket was up: nymea
// does this to every new connection for a few seconds after it refused a
// token or a password. A refusal of its own kind, retried like one.
class NymeaConnectionReset : public NymeaConnectionRefused {
 public:
  using NymeaConnectionRefused::NymeaConnectionRefused;
};
// No reply within the call's time-out. The connection is closed afterwards.
class NymeaTimeout : public NymeaError {
 public:
  using NymeaError::NymeaError;
};
// The connection broke (or was closed by an earlier failure).
class NymeaConnectionLost : public NymeaError {
 public:
  using NymeaError::NymeaError;
};
// nymea answered with status "error" or "unauthorized", or a thing error
// other than "ThingErrorNoError"; carries nymea's error text.
class NymeaRequestError : public NymeaError {
 public:
  NymeaRequestError(std::string method, std::string status, std::string error_text)
      : NymeaError(method + " failed (" + status + "): " + error_text),
        method(std::move(method)), status(std::move(status)), error_text(std::move(error_text)) {}
  std::string method;
  std::string status;      // "error", "unauthorized" or the thing error name
  std::string error_text;  // nymea's text
};
// nymea refused the configured user name or password, or asks for
// credentials that are not configured. A configuration error, not a passing
// fault: each refused attempt locks every client of that nymea out for a few
// seconds, so the caller waits `retry_after_s` before it tries again (the
// client itself refuses to send the same credentials sooner).
class NymeaAuthenticationError : public NymeaRequestError {
 public:
  NymeaAuthenticationError(std::string method, std::string error_text, double retry_after_s)
      : NymeaRequestError(std::move(method), "unauthorized", std::move(error_text)),
        retry_after_s(retry_after_s) {}
  double retry_after_s;
};
// A reply that is not JSON (a number beyond a double's range included),
// nested deeper than ReplyFilter::MAX_DEPTH, lacks "params", has the wrong
// types, or is over the size cap. Every one closes the connection: later
// calls fail at once until the caller connects again.
class NymeaProtocolError : public NymeaError {
 public:
  using NymeaError::NymeaError;
};

// --- reply filters -------------------------------------------------------------
// Which members of a reply's "params" a caller reads. A front-end that parses
// the reply text builds only those: the parser still checks the whole message
// (a malformed one is rejected as before), but the skipped parts never become
// JSON values. A path names object members from "params" down, steps separated
// by '.'; an array hands each of its elements to the same step, so "things.id"
// keeps the "id" of every element of "things". A member named by the last step
// of a path is kept whole. A value that is no object where a path goes on (a
// text in place of a thing, a number in place of the list) is kept as it is,
// so the caller still sees the wrong type. The message's own keys ("id",
// "status", "error", "notification", ...) and the params' "thingError" and
// "displayMessage" (read by every call) always stay.
//
// A filter may also name one list of state values (Integrations.GetStateValues'
// "values"). Parsed with an output (`decoding_into`), its object elements
// become RawStateVals there instead of JSON, each checked to have a text
// "stateTypeId"; what is no object stays in the JSON list. Without an output,
// and in apply(), the list is kept whole.
class ReplyFilter {
 public:
  // The state values one parse decoded; reset by every parse.
  struct StateValues {
    RawStateVals values;
    // Why the decoded list is not a valid one (an element without a text
    // stateTypeId); empty when it is.
    std::string fault;
  };

  // Keeps everything.
  ReplyFilter() = default;
  explicit ReplyFilter(std::initializer_list<std::string_view> paths);
  // Keeps `paths`, and the list at `state_values_path` as state values.
  ReplyFilter(std::initializer_list<std::string_view> paths, std::string_view state_values_path);

  // This filter, with parse() decoding its list of state values into `out`
  // (which must outlive the copy's use).
  ReplyFilter decoding_into(StateValues& out) const;

  // Deepest nesting of arrays and objects accepted in a message (the message
  // object itself is level 1): the bound of every JSON text the daemon reads.
  // nymea's deepest replies use about ten.
  static constexpr std::size_t MAX_DEPTH = MAX_JSON_DEPTH;

  bool keeps_all() const { return !frame_; }
  // Parses one whole message text. Anything that is not one JSON value (a
  // syntax error, a number beyond a double's range, nesting deeper than
  // MAX_DEPTH) throws NymeaProtocolError naming the byte position only: the
  // text may hold a token, so no part of it is quoted.
  json parse(std::string_view text) const;
  // Drops from an already built message what parse() would not have built.
  void apply(json& message) const;

  struct Node;

 private:
  std::shared_ptr<const Node> frame_;  // the whole message's; null: keep all
  StateValues* decoded_ = nullptr;
};

// --- method names ------------------------------------------------------------
namespace nymea_methods {

// nymea's core API (protocol 9.0).
inline constexpr std::string_view HELLO = "JSONRPC.Hello";
inline constexpr std::string_view AUTHENTICATE = "JSONRPC.Authenticate";
inline constexpr std::string_view GET_THING_CLASSES = "Integrations.GetThingClasses";
inline constexpr std::string_view GET_THINGS = "Integrations.GetThings";
inline constexpr std::string_view GET_STATE_TYPES = "Integrations.GetStateTypes";
inline constexpr std::string_view GET_STATE_VALUES = "Integrations.GetStateValues";
inline constexpr std::string_view EXECUTE_ACTION = "Integrations.ExecuteAction";

// Our own namespace for the energy configuration kept in nymea for the daemon.
struct EnergyOp {
  std::string_view op;      // client operation
  std::string_view method;  // JSON-RPC method
  std::string_view key;     // the reply's (getter) or the params' (setter) key
  bool setter;
};

inline constexpr EnergyOp ENERGY_OPS[] = {
    {"get_hems_use_cases", "TavrikEnergy.GetHemsUseCases", "availableUseCases", false},
    {"get_root_meter", "TavrikEnergy.GetRootMeter", "rootMeterThingId", false},
    {"get_phase_limit", "TavrikEnergy.GetPhaseLimit", "housholdPhaseLimit", false},
    {"get_grid_support_thing_id", "TavrikEnergy.GetGridSupportThingId", "gridSupportThingId", false},
    {"get_dynamic_e_pricing_configs", "TavrikEnergy.GetDynamicElectricPricingConfigurations",
     "dynamicElectricPricingConfigurations", false},
    {"get_pv_configs", "TavrikEnergy.GetPvConfigurations", "pvConfigurations", false},
    {"get_heating_configs", "TavrikEnergy.GetHeatingConfigurations", "heatingConfigurations", false},
    {"get_switch_configs", "TavrikEnergy.GetSwitchConfigurations", "switchConfigurations", false},
    {"get_heating_rod_configs", "TavrikEnergy.GetHeatingRodConfigurations",
     "heatingRodConfigurations", false},
    {"get_charging_configs", "TavrikEnergy.GetChargingConfigurations", "chargingConfigurations",
     false},
    {"get_charging_optimization_configs", "TavrikEnergy.GetChargingOptimizationConfigurations",
     "chargingOptimizationConfigurations", false},
    {"get_battery_configs", "TavrikEnergy.GetBatteryConfigurations", "batteryConfigurations", false},
    {"get_dev_config_pv_surplus", "TavrikEnergy.GetDevConfigPvSurplus", "devConfigPvSurplus", false},
    {"get_ems_config", "TavrikEnergy.GetEmsConfigurations", "emsConfigurations", false},
    {"get_charging_sessions", "TavrikEnergy.GetChargingSessionConfigurations",
     "chargingSessionConfigurations", false},
    {"set_ems_config", "TavrikEnergy.SetEmsConfiguration", "emsConfiguration", true},
    {"set_charging_session", "TavrikEnergy.SetChargingSessionConfiguration",
     "chargingSessionConfiguration", true},
    {"set_battery_config", "TavrikEnergy.SetBatteryConfiguration", "batteryConfiguration", true},
    {"set_tavrik_state", "TavrikEnergy.SetTavrikState", "tavrikState", true},
    {"get_datasource_plugins", "TavrikEnergy.GetDatasourcePlugins", "datasourcePlugins", false},
    {"get_thing_power_logs", "TavrikEnergy.GetThingPowerLogs", "thingPowerLogEntries", false},
};

// The entry of an operation; throws KeyError for an unknown one.
const EnergyOp& energy_op(std::string_view op);
// The entry of a JSON-RPC method, or nullptr.
const EnergyOp* energy_op_by_method(std::string_view method);

// What the client reads of a method's reply (keep-all for most methods):
// Integrations.GetThings keeps "things" with each thing's "id" and
// "thingClassId"; Integrations.GetStateTypes keeps "stateTypes" with each
// state type's "id" and "name"; Integrations.GetStateValues keeps "values"
// as a list of state values.
const ReplyFilter& reply_filter(std::string_view method);

}  // namespace nymea_methods

// --- the interface -------------------------------------------------------------
// Getters of the energy configuration return the reply's params object, e.g.
// get_heating_configs() -> {"heatingConfigurations": [...]}; a key nymea
// leaves out stays out (callers treat it as absent).
class NymeaClient {
 public:
  virtual ~NymeaClient() = default;

  // JSONRPC.Hello (with the token of an earlier connection, when there is
  // one), then JSONRPC.Authenticate when nymea requires authentication and
  // does not report the connection as authenticated; later requests carry
  // the token.
  virtual void handshake() = 0;

  // Thing class id -> thing class record (kept whole; "interfaces" lists the
  // class's interface names).
  virtual json get_thing_classes() = 0;
  // The params of Integrations.GetThings: {"things": [{"id", "thingClassId"}]};
  // each thing holds only these two keys (nymea's other members are skipped).
  virtual json get_things() = 0;
  // The state types of a thing class: a list of StateType records holding
  // only their "id" and "name" (nymea's other members are skipped).
  virtual json get_state_types(const std::string& thing_class_id) = 0;
  // The state values of a thing, in nymea's order: each value's state type
  // id and the members the state value records read ("value", "filter",
  // "minValue", "maxValue"), as nymea sent them.
  virtual RawStateVals get_state_vals(const std::string& thing_id) = 0;
  // Executes the thing's action `action_type_id` with one param of the same
  // type id carrying `value` (a writable state's action).
  virtual void execute_action(const std::string& thing_id, const std::string& action_type_id,
                              const json& value) = 0;

  // Energy configuration.
  virtual json get_hems_use_cases() = 0;
  virtual json get_root_meter() = 0;
  virtual json get_phase_limit() = 0;
  // The grid-support thing id as nymea gives it (a text, possibly in braces),
  // or null when nymea names none.
  virtual json get_grid_support_thing_id() = 0;
  virtual json get_dynamic_e_pricing_configs() = 0;
  virtual json get_pv_configs() = 0;
  virtual json get_heating_configs() = 0;
  virtual json get_switch_configs() = 0;
  virtual json get_heating_rod_configs() = 0;
  virtual json get_charging_configs() = 0;
  virtual json get_charging_optimization_configs() = 0;
  virtual json get_battery_configs() = 0;
  virtual json get_dev_config_pv_surplus() = 0;
  virtual json get_ems_config() = 0;
  virtual json get_charging_sessions() = 0;
  // Writers take the whole params object, e.g. {"emsConfiguration": {...}}.
  virtual void set_ems_config(const json& params) = 0;
  virtual void set_charging_session(const json& params) = 0;
  virtual void set_battery_config(const json& params) = 0;
  virtual void set_tavrik_state(const json& params) = 0;

  // Plugin name -> thing id of that plugin's thing; null when nymea has none.
  virtual json get_datasource_plugins() = 0;
  // {"thingPowerLogEntries": [{"thingId", "timestamp", "currentPower", ...}]}.
  // `from`/`to` are epoch seconds (none: open end).
  virtual json get_thing_power_logs(const std::vector<std::string>& thing_ids,
                                    std::optional<double> from, std::optional<double> to,
                                    const std::string& sample_rate = "SampleRate1Min") = 0;
};

// The operations on top of JSON-RPC: builds requests, decodes replies and
// checks their status. Front-ends only move request and reply objects.
//
// Authentication: nymea keeps every token it hands out for ever, and one
// refused password locks every client of that nymea out for about 3 s. So the
// token of a log-in is kept for the life of the process, per server (`login_key`,
// e.g. "host:port"), user and password, and presented in JSONRPC.Hello on every new
// connection; JSONRPC.Authenticate runs only when Hello does not report the
// connection as authenticated. When Hello answers that a presented token is
// not authenticated (nymea forgot it), the token is dropped and, since nymea
// then locks out for 3 s and binds the connection to that token, the log-in
// goes on a new connection (reopen()) after LOCKOUT_WAIT_S seconds of the
// active clock: Hello without a token, then Authenticate. A connection that
// nymea closes before answering Hello (its lock-out after a failed log-in)
// fails the handshake with NymeaConnectionReset, a refusal to retry. A
// refused password is logged as an error (the
// password never is) and not sent again for RETRY_AFTER_REFUSAL_S seconds of
// the active clock: handshake() fails at once with NymeaAuthenticationError
// meanwhile. A reply with status "unauthorized" (nymea closes the connection
// after it) closes the connection at once and drops the kept token.
//
// A reply of the wrong shape (not an object, no status, no params object,
// a thingError or a list of the wrong type, a state value that is no object
// or has no text stateTypeId) throws NymeaProtocolError and
// closes the connection too: a peer that sends such replies is faulty or
// hostile, and a new connection is the safe way on.
//
// Request ids run from 1 to 2147483647 and start again at 1: nymea reads an
// id as a 32-bit integer.
class JsonRpcNymeaClient : public NymeaClient {
 public:
  // Seconds before credentials that nymea refused are sent again.
  static constexpr double RETRY_AFTER_REFUSAL_S = 60.0;
  static constexpr std::int64_t MAX_REQUEST_ID = 2147483647;
  // Seconds to wait out nymea's lock-out (3 s) after it refused a token.
  static constexpr double LOCKOUT_WAIT_S = 3.5;

  // `user`/`password`: used when nymea requires authentication. `login_key`
  // names the server for the kept token (empty: the token lives as long as
  // this client only).
  JsonRpcNymeaClient(std::string user = {}, std::string password = {},
                     std::string login_key = {});
  ~JsonRpcNymeaClient() override;

  // Forgets every kept token and refusal of the process (for tests).
  static void forget_logins();

  void handshake() override;
  json get_thing_classes() override;
  json get_things() override;
  json get_state_types(const std::string& thing_class_id) override;
  RawStateVals get_state_vals(const std::string& thing_id) override;
  void execute_action(const std::string& thing_id, const std::string& action_type_id,
                      const json& value) override;
  json get_hems_use_cases() override;
  json get_root_meter() override;
  json get_phase_limit() override;
  json get_grid_support_thing_id() override;
  json get_dynamic_e_pricing_configs() override;
  json get_pv_configs() override;
  json get_heating_configs() override;
  json get_switch_configs() override;
  json get_heating_rod_configs() override;
  json get_charging_configs() override;
  json get_charging_optimization_configs() override;
  json get_battery_configs() override;
  json get_dev_config_pv_surplus() override;
  json get_ems_config() override;
  json get_charging_sessions() override;
  void set_ems_config(const json& params) override;
  void set_charging_session(const json& params) override;
  void set_battery_config(const json& params) override;
  void set_tavrik_state(const json& params) override;
  json get_datasource_plugins() override;
  json get_thing_power_logs(const std::vector<std::string>& thing_ids, std::optional<double> from,
                            std::optional<double> to, const std::string& sample_rate) override;

  bool authenticated() const { return token_.has_value(); }

  // Calls `method` and returns the reply's "params" object. Throws
  // NymeaRequestError for an error/unauthorized status or a thing error,
  // NymeaProtocolError for a reply without a JSON object under "params".
  json call(std::string_view method, const json& params = json::object());
  json call(std::string_view method, json&& params);

 protected:
  // The same with the reply read through `keep` instead of the method's filter.
  json call(std::string_view method, json&& params, const ReplyFilter& keep);
  // The same with the params as the text of one JSON object.
  json call_text(std::string_view method, std::string_view params_text, const ReplyFilter& keep);

  // Sends one request object {"id", "method", "params"[, "token"]} and returns
  // the reply object whose "id" matches (notifications and stray messages are
  // the front-end's to skip). Transport failures throw the NymeaError kinds.
  // `keep` says what of the reply's params the caller reads: a front-end that
  // parses text parses with `keep.parse`, one that has the reply built
  // already prunes it with `keep.apply`.
  virtual json transact(const json& request, const ReplyFilter& keep) = 0;
  // The same request in parts (`params` may be moved from; `token` null:
  // none). By default builds the request object and calls the one above; a
  // front-end that writes text may write it directly.
  virtual json transact(std::int64_t id, std::string_view method, json& params,
                        const std::string* token, const ReplyFilter& keep);
  // The same with the params as the text of one JSON object. By default
  // parsed back and handed to the form above; a front-end that writes text
  // copies it in.
  virtual json transact_text(std::int64_t id, std::string_view method,
                             std::string_view params_text, const std::string* token,
                             const ReplyFilter& keep);
  // The connection is of no further use (nymea answered "unauthorized" and
  // closes it, or a reply was of the wrong shape): the front-end marks itself
  // closed at once, so the caller's reconnect logic sees the real state (a
  // front-end without a connection does nothing). Never throws.
  virtual void close_connection(const std::string& why) noexcept {}
  // Replaces the connection by a new one to the same server (a new session:
  // Hello again); throws the NymeaError kinds of connecting. A front-end
  // that cannot reconnect throws NymeaConnectionReset (the default), which
  // callers retry like a refusal.
  virtual void reopen();
  // The next request id (1 after MAX_REQUEST_ID); protected for tests.
  void set_next_request_id(std::int64_t id) { next_id_ = id; }

 private:
  struct Login;
  // Closes the connection and gives the error to throw.
  NymeaProtocolError protocol_failure(const std::string& what);
  std::int64_t take_request_id();
  // The params of a reply after its status, params and thingError checks.
  json checked_params(std::string_view method, json reply);
  // The process's log-in record for `key` (made on first use).
  static std::shared_ptr<Login> login_of(const std::string& key);
  Login& login();
  json energy_get(std::string_view op);
  void energy_set(std::string_view op, const json& params);
  void authenticate(Login& login, const std::string& where);
  // JSONRPC.Hello with the current token (if any); a connection closed
  // before the reply is a NymeaConnectionReset.
  json hello();
  // "nymea at host:port" (or "nymea" without a login key), for messages.
  std::string where() const;

  std::string user_;
  std::string password_;
  std::string login_key_;
  std::shared_ptr<Login> own_login_;  // when there is no login key
  std::optional<std::string> token_;
  std::int64_t next_id_ = 1;
  std::string params_text_;            // kept for its capacity
  std::size_t state_values_seen_ = 0;  // most state values of one reply so far
};

}  // namespace tavrik
