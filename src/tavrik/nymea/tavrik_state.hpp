// The system state the daemon publishes to nymea, and its heartbeat.
//
// `TavrikState` holds the PV forecast last used, the operating state and two
// sets of thing ids (daily runtime exhausted, switch-down blocked). Every real
// change is announced on `tavrikstate_changed`; changes made inside a batch
// guard are announced once, when the guard goes:
//
//   {
//     auto batch = handler.state.batch_changes();
//     handler.state.set_runtime_exceeded_things(exhausted);
//     handler.state.set_switch_down_blocked_things(blocked);
//   }  // one write here when at least one set changed
//
// `TavrikStateHandler` owns the state, writes it to nymea on every
// announcement and, through `heartbeat()`, again whenever more than 5 s have
// passed since its last heartbeat write. Its three receivers (the state's
// forecast and operating-state setters, its own `write`) are held weakly and
// end when the handler is destroyed; there is no cleanup operation.
//
// Log messages go to the logger "tavrik.nymea_plugin_interface".
#pragma once

#include <any>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrik/core/json.hpp"
#include "tavrik/nymea/nymea_client.hpp"
#include "tavrik/core/signals.hpp"

namespace tavrik {

// The daemon's operating state as published. Only these six members are
// valid operating states.
enum class OperatingState : int {
  UNSET = 0,
  RUNNING = 1,
  BUSY = 2,
  RESTARTING = 10,
  SHUTDOWN = 11,
  ERROR = 80,
};

constexpr int value(OperatingState s) { return static_cast<int>(s); }
// True for the values of the six members.
bool is_operating_state(int value);
// The member of that value; none for any other value.
std::optional<OperatingState> operating_state_from_value(int value);
// "RUNNING"; "?" for a value that is no member.
std::string_view name(OperatingState s);
// "OperatingState.RUNNING".
std::string repr(OperatingState s);

// The PV forecast record sent on `forecast_changed` (as the sender, a
// `Forecast` held in the std::any): the label of the forecast source and the
// pairs (slot start in seconds since the epoch, PV forecast of that slot).
struct Forecast {
  std::string source;
  std::vector<std::pair<double, double>> data;

  // {"source": ..., "data": [[t, v], ...]} in this key order; non-finite
  // numbers are written as null by the JSON text writer.
  ordered_json to_json() const;
  bool operator==(const Forecast&) const = default;
};

class TavrikState : public Trackable {
 public:
  class BatchGuard;

  TavrikState() = default;
  // Receivers are bound to this object's address.
  TavrikState(const TavrikState&) = delete;
  TavrikState& operator=(const TavrikState&) = delete;

  // Last forecast received; none at first.
  std::optional<Forecast> forecast;
  // Value of the current OperatingState member (UNSET at first).
  int operating_state = value(OperatingState::UNSET);

  const std::set<std::string>& runtime_exceeded_things() const { return _things_with_exceeded_runtime; }
  const std::set<std::string>& switch_down_blocked_things() const { return _switch_down_blocked_things; }
  // Store the set and notify, only when it differs from the stored one.
  void set_runtime_exceeded_things(std::set<std::string> things);
  void set_switch_down_blocked_things(std::set<std::string> things);

  // Stores the forecast and notifies (no comparison: the same forecast again
  // notifies again).
  void set_forecast(const Forecast& forecast);
  // Receiver form: the forecast is the signal's sender. Throws TypeError
  // when the sender holds no `Forecast`.
  void set_forecast(const std::any& sender);

  OperatingState get_operating_state() const;
  // An unchanged state does nothing; a new one is logged, stored and
  // announced. A value that is no member logs error 3 and changes nothing.
  void set_operating_state(OperatingState state);
  // Receiver form (and any value that is not an `OperatingState`, which
  // includes plain integers and none): the member held by `state`, else
  // error 3 as above.
  void set_operating_state(const std::any& state);

  // Opens the batch guard: until the returned guard goes, changes only mark
  // a pending change; when it goes (also by an exception) one
  // `tavrikstate_changed` is sent if a change is pending. The flags are
  // plain booleans, not counters: a guard opened inside an open guard keeps
  // the pending change, and its closing ends batching (and sends what is
  // pending). The guard must not outlive the state.
  [[nodiscard]] BatchGuard batch_changes();

  // The published record: {"forecast", "operating_state",
  // "runtime_exceeded_things", "switch_down_blocked_things"}, ids sorted.
  ordered_json to_json() const;

  // Inside a batch only marks the change; otherwise sends
  // `tavrikstate_changed` with the state (`const TavrikState*`) as sender.
  void _notify_changed();

  bool _batching = false;
  bool _pending_change = false;

 private:
  std::set<std::string> _things_with_exceeded_runtime;
  std::set<std::string> _switch_down_blocked_things;
};

class TavrikState::BatchGuard {
 public:
  BatchGuard(const BatchGuard&) = delete;
  BatchGuard& operator=(const BatchGuard&) = delete;
  // Ends batching and sends the pending change. A failure of that send
  // leaves the destructor, unless an exception is already passing through
  // the block: then the failure is logged (error 4) and the first exception
  // goes on.
  ~BatchGuard() noexcept(false);

 private:
  friend class TavrikState;
  explicit BatchGuard(TavrikState& state);

  TavrikState& state_;
  int uncaught_on_entry_;
};

class TavrikStateHandler : public Trackable {
 public:
  static constexpr double HEARTBEAT_INTERVAL_S = 5.0;

  // Creates the state and connects the three receivers; writes nothing.
  // `nycli` must outlive the handler.
  explicit TavrikStateHandler(NymeaClient& nycli);
  TavrikStateHandler(const TavrikStateHandler&) = delete;
  TavrikStateHandler& operator=(const TavrikStateHandler&) = delete;

  NymeaClient& nycli;
  TavrikState state;
  // Clock reading (epoch s) of the last heartbeat write; 0 at first.
  double last_heartbeat = 0.0;
  // A heartbeat writes only when strictly more time than this has passed.
  double heartbeat_interval = HEARTBEAT_INTERVAL_S;

  // The state as one line of JSON text (", " and ": " separators, ASCII).
  std::string get_json_state() const;

  // Writes the state to nymea: {"tavrikState": {"currentState": <JSON
  // text>, "timestamp": <clock in ms, truncated>}}. Errors of the client
  // leave the call. Also the receiver of `tavrikstate_changed` (sender and
  // payload ignored).
  void write();

  // Writes when more than `heartbeat_interval` has passed since the last
  // heartbeat write; otherwise does nothing.
  void heartbeat();
};

}  // namespace tavrik
