// The fake nymea: one in-memory model of a nymea server with the daemon's
// energy configuration, answering JSON-RPC request objects the way nymea does.
//
// The model holds thing classes (with interfaces and state types), things,
// state values (with optional min/max), the energy-configuration records, the
// data-source plugins and the thing power logs. Every call is logged; actions
// and energy-configuration writes have logs of their own. Failures can be
// injected per method (error status, missing key, delay, dropped connection,
// malformed reply text, notifications before the reply).
//
// Two front-ends move requests and replies: `InProcessNymeaClient` below (no
// sockets; most unit tests) and the websocket server in fake_nymea_server.hpp
// (the websocket client's own tests, end-to-end tests, the standalone tool).
// `handle()` is thread-safe: the server thread and the test thread share it.
//
// Households are JSON files (sim/households/household_*.json):
//   {
//     "description": "...",                     (optional, ignored)
//     "thingClasses": [ThingClass...],
//     "things": [{"id", "name", "thingClassId", ...,
//                 "states": {"<state name or state type id>": value
//                            | {"value": v, "minValue": x, "maxValue": y}}}],
//     "energy": {"<getter key>": value, ...},  e.g. "availableUseCases"
//     "datasourcePlugins": {"<plugin name>": "<thing id>"},
//     "thingPowerLogEntries": [{"thingId", "timestamp" (epoch s), "currentPower", ...}],
//     "auth": {"username": "...", "password": "..."}     (optional)
//     "plant": {...}   (optional; read by the plant model, plant_model.hpp, not by the fake)
//   }
// Thing classes are nymea's ThingClass records; only "id", "name" and the
// state types' "id", "name", "type" are needed, the rest gets nymea's
// defaults. A state type's "type" may be nymea's basic type ("Double") or the
// Qt name of the interface definitions ("double", "QString"); a unit may drop
// its "Unit" prefix. `"writable": true` on a state type (a hint of the
// household format, not sent) gives it its action type: the same id, one
// param type of the same id. States a thing leaves out start at their state
// type's defaultValue; a state value reports the thing's own minValue/maxValue,
// else those of its state type. Thing ids in requests match with or without
// braces and in any letter case; replies carry every id without braces (as
// nymea writes them), whatever form the household uses.
//
// Where nymea's own behaviour is known, the fake answers alike, so a test that
// holds against the fake holds against nymea:
//   - the first message must be JSONRPC.Hello; any other first message closes
//     the connection without a reply (the websocket server also closes a
//     connection that says nothing within its Hello time-out);
//   - with authentication on, a request without a valid token gets
//     {"status": "unauthorized", "error": "Forbidden: Invalid token."}, the
//     connection is closed after it, and for 3 s of the active clock new
//     connections are closed right after the websocket upgrade (the
//     in-process client's first request fails as a closed connection); a
//     refused password locks out alike;
//   - Hello with a token nymea does not know answers "authenticated": false
//     and starts the same lock-out; a connection whose Hello presented a
//     token is bound to it: any later request with another token or none
//     (JSONRPC.Authenticate included) gets {"status": "unauthorized",
//     "error": "Changing the user (token) requires a new handshake"} and the
//     connection is closed;
//   - without the energy plug-in (set_energy_plugin(false)) every
//     TavrikEnergy method gets "No such namespace";
//   - a request without an integer "id" gets "id": 0 and "Error parsing
//     command. Missing 'id'"; text that is not JSON and does not end in '}',
//     and a JSON value that is no object, get no reply at all;
//   - replies echo the id as a 32-bit integer would hold it (2^31 comes back
//     as -2147483648);
//   - unknown methods get the whole error text "No such namespace" or "No
//     such method".
//
// Control namespace of our own (for tests that drive the standalone program
// from outside; needs Hello like any other method, and the token when
// authentication is on). Replies are status "success" with the params shown,
// or status "error" with a text for bad params / unknown things:
//   "FakeNymea.SetStateValue"   {"thingId", "stateName" | "stateTypeId", "value"} -> {}
//   "FakeNymea.GetStateValue"   {"thingId", "stateName" | "stateTypeId"} -> {"value"}
//   "FakeNymea.SetEnergyRecord" {"key", "value"} -> {}  (value null: remove)
//   "FakeNymea.GetEnergyRecord" {"key"} -> {"value"} (null when absent)
//   "FakeNymea.AddThing"        {"thing": {..., "states": {...}},
//                                 "thingClass": {...} (optional)} -> {}
//   "FakeNymea.RemoveThing"     {"thingId"} -> {}
//   "FakeNymea.SetDatasourcePlugins" {"datasourcePlugins": {...} | null} -> {}
//   "FakeNymea.SetPowerLogs"    {"thingPowerLogEntries": [...]} -> {}
//   "FakeNymea.GetCallLog"      {"method" (optional)} -> {"calls": [{"method", "params", "time",
//                                 "connection"}]}  (the connection id; 0: in process)
//   "FakeNymea.GetActionLog"    {} -> {"actions": [{"thingId", "actionTypeId",
//                                      "stateName", "value", "time", "accepted",
//                                      "thingError"}]}
//   "FakeNymea.GetWriteLog"     {} -> {"writes": [{"method", "key", "value", "time"}]}
//   "FakeNymea.ClearLogs"       {} -> {}
//   "FakeNymea.InjectFailure"   {"method", "kind": "error" | "missingKey" |
//                                 "delay" | "drop" | "rawText" | "notifications",
//                                 "count" (optional, default 1; -1: every call),
//                                 "text", "key", "delay", "notifications"} -> {}
//   "FakeNymea.ClearFailures"   {} -> {}
//   "FakeNymea.ForgetTokens"    {} -> {}  nymea forgets every token it gave and breaks the
//                                 connections as DropConnections does (as a nymea whose user
//                                 database was reset, restarted)
//   "FakeNymea.DropConnections" {} -> {}  the server breaks every other open connection at
//                                 once and the caller's right after this reply
//   "FakeNymea.RefuseConnections" {"seconds"} -> {}  the server stops listening (connects
//                                 are refused, open connections stay) and listens again
//                                 on the same port after that many seconds
// Control calls are not entered in the call log and never meet an injected
// failure. The in-process client ignores the connection controls (ForgetTokens
// only forgets there).
//
// Actions: Integrations.ExecuteAction runs a writable state's action (action
// type id == state type id, one param of that id). The value is converted to
// the state's type as nymea does (a text or number to a bool, a real rounded
// half away from zero to an integer, a numeric text to a number, a number to
// a text; 3000 for a double state becomes 3000.0) and stored. Refused with
// "ThingErrorInvalidParameter" are only null, a text that is no number for a
// number, and a converted value outside the min/max or the possibleValues. A
// missing param takes the state's defaultValue. A read-only or unknown action
// gets "ThingErrorActionTypeNotFound", an unknown thing
// "ThingErrorThingNotFound". Thing errors carry no "displayMessage".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrik/core/json.hpp"
#include "tavrik/nymea/nymea_client.hpp"

namespace tavrik::fakes {

// Per connection.
struct FakeSession {
  bool hello = false;  // JSONRPC.Hello done
  std::optional<std::string> token;
  // The token JSONRPC.Hello presented: the connection is bound to it.
  std::optional<std::string> hello_token;
  // Opened during the lock-out (set by the front-end): closed at its first
  // message, unanswered.
  bool rejected = false;
  // Set by the front-end: 1, 2, ... per connection of a server; 0 in process.
  std::uint64_t connection_id = 0;
};

// What a front-end does with one request.
struct FakeResponse {
  std::optional<json> reply;               // the reply object; nullopt: send nothing
  std::optional<std::string> raw_text;     // send this text instead of `reply` (malformed-reply injection)
  std::vector<json> notifications_before;  // notifications to send before the reply
  double delay_s = 0.0;                    // wait before replying
  bool drop_connection = false;            // close the connection instead of replying
  bool close_after = false;                // close the connection after the reply
  // After the reply: break every connection / stop listening for that many
  // seconds (FakeNymea.DropConnections, FakeNymea.RefuseConnections).
  bool drop_all_connections = false;
  std::optional<double> refuse_connections_s;
};

// One entry of the call log.
struct CallRecord {
  std::string method;
  json params;
  double time = 0.0;                 // active_clock().now() at the call
  std::optional<std::string> token;  // the request's "token", when it carried one
  std::uint64_t connection_id = 0;   // the session's (FakeSession::connection_id)
};

// One Integrations.ExecuteAction call that named a known thing. Refused
// actions are logged too, with `accepted` false and the thing error.
struct ActionRecord {
  std::string thing_id;
  std::string action_type_id;
  std::string state_name;  // empty when the action type is unknown
  json value;              // as received: the JSON number kind (int/uint/float) is kept
  double time = 0.0;
  bool accepted = true;
  std::string thing_error = "ThingErrorNoError";
};

// One energy-configuration write (TavrikEnergy.Set*).
struct WriteRecord {
  std::string method;
  std::string key;  // the params' key, e.g. "emsConfiguration"
  json value;       // the value under that key
  double time = 0.0;
};

// What an injected failure does. ErrorStatus, DropConnection and RawText
// replace the call: the request is not carried out. MissingKey, Delay and
// Notifications alter the reply of a call that is carried out.
enum class FailureKind {
  ErrorStatus,    // status "error" with `text`
  MissingKey,     // success, but `key` dropped from "params" (empty key: drop "params")
  Delay,          // the reply after `delay_s`
  DropConnection, // no reply; the connection closes
  RawText,        // `text` sent verbatim instead of the reply
  Notifications,  // `notifications` sent before the (normal) reply
};

struct FailureInjection {
  FailureKind kind = FailureKind::ErrorStatus;
  int count = 1;  // calls affected; ALWAYS for every call
  std::string text;
  std::string key;
  double delay_s = 0.0;
  std::vector<json> notifications;

  static constexpr int ALWAYS = -1;
};

class FakeNymea {
 public:
  FakeNymea();  // empty model
  explicit FakeNymea(const json& household);
  ~FakeNymea();
  FakeNymea(FakeNymea&&) noexcept;
  FakeNymea& operator=(FakeNymea&&) noexcept;
  FakeNymea(const FakeNymea&) = delete;
  FakeNymea& operator=(const FakeNymea&) = delete;

  // Throws ValueError for an unreadable file or a malformed household.
  static FakeNymea from_household_file(const std::string& path);
  // Replaces the whole model (logs and injections are cleared too).
  void load(const json& household);
  void load_file(const std::string& path);

  // Answers one request object. Never throws: malformed requests get an error
  // reply the way nymea answers them.
  FakeResponse handle(const json& request, FakeSession& session);
  // Same for a message text as a websocket carries it (unparsable text gets
  // nymea's parse-error reply).
  FakeResponse handle_text(const std::string& text, FakeSession& session);

  // --- authentication ---------------------------------------------------------
  // With credentials set, every method but Hello/Authenticate needs a token.
  void set_credentials(const std::string& username, const std::string& password);
  void clear_credentials();
  // Every token handed out so far becomes unknown; the credentials stay.
  void forget_tokens();
  bool auth_required() const;

  // --- the model ------------------------------------------------------------------
  // Adds or replaces a thing class (action types of writable states are added).
  void add_thing_class(const json& thing_class);
  // Adds or replaces a thing; `thing` may carry "states" as in a household.
  // Throws KeyError for an unknown thingClassId.
  void add_thing(const json& thing);
  // False when there was no such thing.
  bool remove_thing(const std::string& thing_id);
  bool has_thing(const std::string& thing_id) const;

  // `state` is a state name or a state type id. Stores `value` as given (no
  // type check: tests may plant odd values). Throws KeyError for an unknown
  // thing or state.
  void set_state_value(const std::string& thing_id, const std::string& state, const json& value);
  json state_value(const std::string& thing_id, const std::string& state) const;
  void set_state_range(const std::string& thing_id, const std::string& state,
                       std::optional<double> min_value, std::optional<double> max_value);
  // The state type id of a thing's state by name (KeyError when unknown).
  std::string state_type_id(const std::string& thing_id, const std::string& state_name) const;
  // Batch forms for the plant model (one lookup of the thing under one lock):
  // every state value of a thing as {"<state name>": value}, and several
  // states written at once from {"<state name>": value} (stored as given).
  // KeyError for an unknown thing or state name; nothing is written then.
  json state_values_by_name(const std::string& thing_id) const;
  void set_state_values(const std::string& thing_id, const json& values);

  // Energy records by getter key (e.g. "pvConfigurations"). A record that is
  // not set is left out of the getter's reply. The setters store into their
  // getter's record: SetEmsConfiguration replaces "emsConfigurations"[0],
  // SetBatteryConfiguration the "batteryConfigurations" record with the same
  // "batteryThingId" (else the first), SetChargingSessionConfiguration
  // "chargingSessionConfigurations"[0]; each creates a missing list.
  // SetTavrikState keeps the last state under "tavrikState".
  void set_energy_record(const std::string& key, const json& value);
  void remove_energy_record(const std::string& key);
  std::optional<json> energy_record(const std::string& key) const;

  // Plugin name -> thing id; nullopt: nymea reports none.
  void set_datasource_plugins(const std::optional<json>& plugins);
  void set_power_logs(const json& entries);
  void add_power_log_entry(const json& entry);

  // GetThingClasses / GetThings params as the fake would answer them.
  json thing_classes() const;
  json things() const;

  // --- logs --------------------------------------------------------------------------
  std::vector<CallRecord> call_log() const;
  std::vector<CallRecord> calls(const std::string& method) const;
  std::vector<ActionRecord> action_log() const;
  std::vector<WriteRecord> write_log() const;
  void clear_logs();

  // --- failure injection ------------------------------------------------------------
  // Injections for one method apply in the order they were added; one whose
  // count runs out is removed. The method "*" matches every method (our
  // control methods excepted); a method's own injections come first.
  void inject(const std::string& method, const FailureInjection& injection);
  void inject_error(const std::string& method, const std::string& text, int count = 1);
  void inject_missing_key(const std::string& method, const std::string& key, int count = 1);
  void inject_delay(const std::string& method, double delay_s, int count = 1);
  void inject_drop(const std::string& method, int count = 1);
  void inject_raw_text(const std::string& method, const std::string& text, int count = 1);
  void inject_notifications(const std::string& method, const std::vector<json>& notifications,
                            int count = 1);
  void clear_injections();

  // --- connections --------------------------------------------------------------------
  // While not accepting, front-ends refuse new connections (the websocket
  // server resets them; the in-process client throws NymeaConnectionRefused
  // on connect).
  void set_accepting(bool accepting);
  bool accepting() const;
  // For 3 s of the active clock after an "unauthorized" answer, a refused
  // password or an unknown token in Hello, new connections are accepted,
  // upgraded and then closed before anything is answered, as nymea does.
  bool locked_out() const;

  // Whether the energy plug-in is loaded (default): without it, nymea knows
  // no TavrikEnergy namespace.
  void set_energy_plugin(bool loaded);
  bool energy_plugin() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A NymeaClient that goes through FakeNymea::handle() in process, without
// sockets. A delay longer than its time-out raises NymeaTimeout without
// sleeping (a shorter one sleeps on the active clock); a timeout, a drop, an
// "unauthorized" answer or a reply of the wrong shape leaves the client closed
// (later calls fail fast with NymeaConnectionLost until reconnect()); raw_text
// is parsed like a websocket message (malformed -> NymeaProtocolError, and
// closed). A connection opened during the fake's lock-out fails its first
// request with NymeaConnectionLost (the handshake reports it as
// NymeaConnectionReset). Notifications before
// a reply are skipped and kept in notifications().
class InProcessNymeaClient : public JsonRpcNymeaClient {
 public:
  // Connects at once: throws NymeaConnectionRefused while the fake is not
  // accepting. `fake` must outlive the client.
  explicit InProcessNymeaClient(FakeNymea& fake, std::string user = {}, std::string password = {},
                                double timeout_s = 10.0);

  // Opens a new connection (fresh session: Hello and token again).
  void reconnect();
  void close();
  bool closed() const { return closed_; }
  const FakeSession& session() const { return session_; }
  const std::vector<json>& notifications() const { return notifications_; }
  double timeout_s() const { return timeout_s_; }

 protected:
  json transact(const json& request, const ReplyFilter& keep) override;
  void close_connection(const std::string&) noexcept override { closed_ = true; }
  void reopen() override;

 private:
  FakeNymea& fake_;
  double timeout_s_;
  FakeSession session_;
  bool closed_ = false;
  std::vector<json> notifications_;
};

}  // namespace tavrik::fakes
