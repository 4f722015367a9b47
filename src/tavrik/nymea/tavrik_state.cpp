/*
 * Implements the published system state: the operating-state value checks and names, the JSON
 * forms of a forecast and of the whole state, change notification with batching, and the handler
 * that writes the state to nymea. Each setter stores its value and calls `_notify_changed`. That
 * call either marks a pending change while a batch guard is open, or sends `tavrikstate_changed`
 * at once. The handler's constructor connects that signal to `write`, which turns the state into
 * JSON text, stamps it in milliseconds and passes it to the client. `heartbeat` calls `write`
 * again once the interval has passed, whether or not anything changed.
 */
#include "tavrik/nymea/tavrik_state.hpp"

#include <cmath>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik {

namespace {

// The function-local static looks the logger up only on the first call and reuses the reference
// after that.
logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("tavrik.nymea_plugin_interface");
  return l;
}

ordered_json sorted_ids(const std::set<std::string>& ids) {
  // std::set<std::string> orders by character code (bytes compared as
  // unsigned), which for UTF-8 text is the order of the code points.
  ordered_json out = ordered_json::array();
  // A set is iterated in ascending order, so the array comes out sorted without an extra sort; an
  // empty set gives [].
  for (const auto& id : ids) out.push_back(id);
  return out;
}

}  // namespace

// --- OperatingState ------------------------------------------------------------------

bool is_operating_state(int v) { return operating_state_from_value(v).has_value(); }

std::optional<OperatingState> operating_state_from_value(int v) {
  // The case labels come from the constexpr `value`, so only the six member values pass. For
  // example, 10 gives RESTARTING, while 3 and 12 give none.
  switch (v) {
    case value(OperatingState::UNSET):
    case value(OperatingState::RUNNING):
    case value(OperatingState::BUSY):
    case value(OperatingState::RESTARTING):
    case value(OperatingState::SHUTDOWN):
    case value(OperatingState::ERROR):
      return static_cast<OperatingState>(v);
    default:
      return std::nullopt;
  }
}

std::string_view name(OperatingState s) {
  switch (s) {
    case OperatingState::UNSET: return "UNSET";
    case OperatingState::RUNNING: return "RUNNING";
    case OperatingState::BUSY: return "BUSY";
    case OperatingState::RESTARTING: return "RESTARTING";
    case OperatingState::SHUTDOWN: return "SHUTDOWN";
    case OperatingState::ERROR: return "ERROR";
  }
  // Reached only by an `OperatingState` cast from an integer that matches no enumerator.
  return "?";
}

std::string repr(OperatingState s) { return fmt::format("OperatingState.{}", name(s)); }

// --- Forecast --------------------------------------------------------------------------

ordered_json Forecast::to_json() const {
  ordered_json pairs = ordered_json::array();
  // Each pair becomes a two-element array in stored order: (900.0, 2.5) is written as [900.0,
  // 2.5].
  for (const auto& [ts, v] : data) pairs.push_back(ordered_json::array({ts, v}));
  ordered_json out = ordered_json::object();
  out["source"] = source;
  out["data"] = std::move(pairs);
  return out;
}

// --- TavrikState ---------------------------------------------------------------------------

void TavrikState::set_runtime_exceeded_things(std::set<std::string> things) {
  // Equal sets return before the store and the notification, so sending the same ids again writes
  // nothing to nymea.
  if (things == _things_with_exceeded_runtime) return;
  _things_with_exceeded_runtime = std::move(things);
  _notify_changed();
}

void TavrikState::set_switch_down_blocked_things(std::set<std::string> things) {
  if (things == _switch_down_blocked_things) return;
  _switch_down_blocked_things = std::move(things);
  _notify_changed();
}

void TavrikState::set_forecast(const Forecast& f) {
  log().debug("TavrikState: Setting forecast");
  forecast = f;
  _notify_changed();
}

void TavrikState::set_forecast(const std::any& sender) {
  set_forecast(signal_value<Forecast>(sender, "TavrikState.set_forecast: forecast"));
}

OperatingState TavrikState::get_operating_state() const {
  // Only set_operating_state stores here, and only members' values.
  auto member = operating_state_from_value(operating_state);
  check(member.has_value(), "TavrikState: stored operating state is no OperatingState member");
  return *member;
}

void TavrikState::set_operating_state(OperatingState state) {
  // Guards against a value cast from an arbitrary integer, such as static_cast<OperatingState>(5),
  // which the enum type can still hold.
  if (!is_operating_state(value(state))) {
    log().error(logging::Code(3), "TavrikState: Invalid operating state");
    return;
  }
  // An unchanged state returns before the log line, so it leads to no write.
  if (operating_state == value(state)) return;
  // The old state is read here, before the store below replaces it; swapping the two steps would
  // log the new state twice.
  log().debug("TavrikState: Setting operating state from {} to {}", py(get_operating_state()),
              py(state));
  operating_state = value(state);
  _notify_changed();
}

void TavrikState::set_operating_state(const std::any& state) {
  // The pointer form of any_cast gives null for any other held type, so an `int` of 1 takes the
  // error path rather than meaning RUNNING.
  if (const auto* member = std::any_cast<OperatingState>(&state)) {
    set_operating_state(*member);
    return;
  }
  log().error(logging::Code(3), "TavrikState: Invalid operating state");
}

TavrikState::BatchGuard TavrikState::batch_changes() { return BatchGuard(*this); }

void TavrikState::_notify_changed() {
  if (_batching) {
    _pending_change = true;
    return;
  }
  signals::tavrikstate_changed.send(static_cast<const TavrikState*>(this));
}

ordered_json TavrikState::to_json() const {
  ordered_json out = ordered_json::object();
  out["forecast"] = forecast ? forecast->to_json() : ordered_json(nullptr);
  // Written as the member's integer, so BUSY appears as 2.
  out["operating_state"] = operating_state;
  out["runtime_exceeded_things"] = sorted_ids(_things_with_exceeded_runtime);
  out["switch_down_blocked_things"] = sorted_ids(_switch_down_blocked_things);
  return out;
}

// --- TavrikState::BatchGuard -------------------------------------------------------------------

TavrikState::BatchGuard::BatchGuard(TavrikState& state)
    : state_(state), uncaught_on_entry_(std::uncaught_exceptions()) {
  // A guard opened inside an open one keeps the change already pending, so
  // that it is not lost.
  if (!state_._batching) state_._pending_change = false;
  // Setting this flag makes every setter in the block only mark the change, until the guard's
  // destructor clears it.
  state_._batching = true;
}

TavrikState::BatchGuard::~BatchGuard() noexcept(false) {
  // Batching ends before the send, so changes made by receivers of the announcement are announced
  // at once instead of being marked as pending with no guard left to send them.
  state_._batching = false;
  if (!state_._pending_change) return;
  // The mark is cleared before sending, so a send that throws leaves no stale pending change
  // behind.
  state_._pending_change = false;
  // Compares against the count taken on entry. A guard opened with no exception in flight (0)
  // inside a block that then throws sees 1, which is more than 0, and takes the guarded path
  // below.
  if (std::uncaught_exceptions() <= uncaught_on_entry_) {
    signals::tavrikstate_changed.send(static_cast<const TavrikState*>(&state_));
    return;
  }
  // An exception is leaving the block: the change is still announced, but a
  // failure of that announcement must not replace the exception in flight.
  try {
    signals::tavrikstate_changed.send(static_cast<const TavrikState*>(&state_));
  } catch (const std::exception& e) {
    log().error(logging::Code(4), "TavrikState: Writing the state after a failed batch failed: {}",
                e.what());
  } catch (...) {
    log().error(logging::Code(4),
                "TavrikState: Writing the state after a failed batch failed with an unknown error");
  }
}

// --- TavrikStateHandler --------------------------------------------------------------------------

TavrikStateHandler::TavrikStateHandler(NymeaClient& client) : nycli(client) {
  using ForecastReceiver = void (TavrikState::*)(const std::any&);
  using OperatingStateReceiver = void (TavrikState::*)(const std::any&);
  signals::forecast_changed.connect(&state, static_cast<ForecastReceiver>(&TavrikState::set_forecast));
  signals::operating_state_changed.connect(
      &state, static_cast<OperatingStateReceiver>(&TavrikState::set_operating_state));
  signals::tavrikstate_changed.connect(this, &TavrikStateHandler::write);
}

std::string TavrikStateHandler::get_json_state() const { return json_text(state.to_json()); }

void TavrikStateHandler::write() {
  log().debug("Writing tavrik state");
  ordered_json current = ordered_json::object();
  current["currentState"] = get_json_state();
  // The clock's seconds are scaled to milliseconds and truncated: a reading of 12.3456 s is
  // written as 12345.
  current["timestamp"] = static_cast<std::int64_t>(std::trunc(active_clock().now() * 1000.0));
  ordered_json params = ordered_json::object();
  params["tavrikState"] = std::move(current);
  log().debug("{}", py(params));
  nycli.set_tavrik_state(to_unordered(params));
}

void TavrikStateHandler::heartbeat() {
  const double now = active_clock().now();
  // The comparison is strict. With an interval of 5 and a last heartbeat at 100, a reading of 105
  // does nothing, while 105.1 writes.
  if (now - last_heartbeat > heartbeat_interval) {
    log().debug("Sending heartbeat");
    last_heartbeat = active_clock().now();
    write();
  }
}

}  // namespace tavrik
