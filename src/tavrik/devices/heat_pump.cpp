/*
 * Implements the heat pump's commands and its two readiness checks. The SG-ready and PV-surplus
 * commands require their state and throw when it is absent. The power-limit, LPC and local-system
 * commands skip an absent state and do not resend a value the state already holds.
 */
#include "tavrik/devices/heat_pump.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::devices {

namespace {

logging::Logger& module_log() {
  static logging::Logger& l = logging::get_logger("tavrik.devices.heat_pump");
  return l;
}

template <class V>
const V& present(const std::optional<V>& state) {
  // Throws with an empty message when an optional state the caller needs is absent.
  if (!state) throw AssertionError("");
  return *state;
}

// A power value sent to the heat pump must be a finite number (NaN would
// travel as null and be compared with the bounds meaninglessly).
void require_finite_number(const json& value, std::string_view what) {
  if (!value.is_number()) {
    throw TypeError(fmt::format("{} must be a number, got {}.", what, json_type_name(value)));
  }
  if (!std::isfinite(value.get<double>())) {
    throw ValueError(fmt::format("{} must be a finite number.", what));
  }
}

}  // namespace

const std::map<SGReady, std::string> HeatPump::sg_ready2nymeaval = {
    {SGReady::Off, "Off"},
    {SGReady::Standard, "Low"},
    {SGReady::Increased, "Standard"},
    {SGReady::High, "High"},
};

// Inverted from the table above, which is defined earlier in this file and so is initialized
// first. std::less<> allows lookup without building a std::string.
const std::map<std::string, SGReady, std::less<>> HeatPump::nymeaval2sg_ready = [] {
  std::map<std::string, SGReady, std::less<>> swapped;
  for (const auto& [level, text] : sg_ready2nymeaval) swapped.emplace(text, level);
  return swapped;
}();

void HeatPump::set_sg_ready_state(const json& value) {
  module_log().debug("Setting SG ready state to {}.", py(value));
  static constexpr const char* allowed[] = {"Off", "Standard", "Low", "High"};
  bool ok = false;
  if (value.is_string()) {
    // Only these four texts pass; the value is sent as given, not translated through the tables.
    for (const char* text : allowed) ok = ok || value.get_ref<const std::string&>() == text;
  }
  if (!ok) throw ValueError("Value must be one of Off, Standard, Low, High");
  // The registry check comes before the state-presence check.
  _check_registered();
  const auto& state = present(states().sgReadyMode);
  _execute_action(state, value);
}

void HeatPump::set_actual_pv_surplus(const json& value) {
  require_finite_number(value, "Actual PV surplus");
  _check_registered();
  const auto& state = present(states().actualPvSurplus);
  _execute_action(state, value);
  // Logged only after the action returns.
  module_log().debug("Actual PV surplus set successfully to {}.", py(value));
}

void HeatPump::set_power_limit_consumer(const json& value) {
  const auto& state = states().powerLimitConsumer;
  // The state check comes before input validation, so any value, even a non-number, only logs when
  // the state is absent.
  if (!state) {
    module_log().info("this heatpump ({}) has no powerLimitConsumer state (optional)",
                      nymea_thing_id);
    return;
  }
  require_finite_number(value, "Power limit");
  json limit = value;
  // e.g. maxValue 5000 and a request of 7000 give a limit of 5000.
  const bool capped = value.get<double>() > state->maxValue;
  if (capped) limit = state->maxValue;
  // The controller asks every cycle while the grid operator's limit holds: a
  // capped limit is written, and warned about, when the heat pump does not
  // hold its maximum yet, not each time it is asked again.
  if (limit == json(state->value)) return;
  if (capped) {
    module_log().warning(logging::Code(6),
                         "Requested power limit {} exceeds maxValue {}. Capping to maxValue.",
                         py(value), py(state->maxValue));
  }
  module_log().debug("Setting power limit consumer to {}.", py(limit));
  _check_registered();
  _execute_action(*state, limit);
}

void HeatPump::set_activate_lpc(const json& value) {
  const auto& state = states().activateLpc;
  if (!state) return;
  // There is no type check. A value equal to the current one is not resent, and this comparison
  // comes before the registry check.
  if (value == json(state->value)) return;
  module_log().debug("Setting activateLPC to {}.", py(value));
  _check_registered();
  _execute_action(*state, value);
}

void HeatPump::set_controllable_local_system(const json& value) {
  module_log().debug("Setting controllableLocalSystem to {}.", py(value));
  const auto& state = states().controllableLocalSystem;
  if (!state) {
    module_log().info("this heatpump ({}) has no cotrollableLocalSystem state (optional)",
                      nymea_thing_id);
    return;
  }
  _check_registered();
  // Unlike the LPC command, the registry check comes before the equality test, so an unregistered
  // device throws even for an unchanged value.
  if (value == json(state->value)) return;
  _execute_action(*state, value);
}

bool HeatPump::is_assignable_consumer_active() const {
  // Devices without that interface always count as active.
  if (!has_interface("smartmeterconsumerassignable")) return true;
  const HeatPumpStates& s = states();
  // A missing assigned or synchronized state yields false without logging.
  if (!s.assigned || !s.synchronized) return false;
  if (s.assigned->value && s.synchronized->value) return true;
  module_log().debug(
      "Device {} is not assigned or not synchronized. Assigned: {}, Synchronized: {}",
      nymea_thing_id, py(s.assigned->value), py(s.synchronized->value));
  return false;
}

bool HeatPump::is_actual_power_value_available() const {
  if (has_interface("pvsurplusheatpump")) return true;
  // Without the PV-surplus interface, both the smartgrid and the assignable interfaces plus a true
  // assigned state are needed.
  if (!(has_interface("smartgridheatpump") && has_interface("smartmeterconsumerassignable"))) {
    return false;
  }
  const auto& assigned = states().assigned;
  if (!assigned) return false;
  return assigned->value;
}

}  // namespace tavrik::devices
