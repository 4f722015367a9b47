/*
 * Computes the battery's power bounds and carries out its commands. Both bound readers look
 * through the current snapshot's optional states in a fixed order and fall back to ±5 kW. A
 * condition log warns while the fallback is in use and is cleared as soon as a real bound is
 * found. Each command logs at debug, checks the value, the registry and its state, and may cap the
 * value or skip the call. It then hands the value to `_execute_action`. Every path reads
 * `states()`, so calling any of them before the first snapshot throws AssertionError.
 */
#include "tavrik/devices/battery.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::devices {

namespace {

logging::Logger& module_log() {
  // The function-local static looks up the logger once, on first use.
  static logging::Logger& l = logging::get_logger("tavrik.devices.battery");
  return l;
}

// A power set-point must be a finite number: anything else would be compared
// with the state's bounds meaninglessly and reach nymea as garbage.
double finite_number(const json& value, std::string_view what) {
  if (!value.is_number()) {
    throw TypeError(fmt::format("{} must be a number, got {}.", what, json_type_name(value)));
  }
  // Integers are converted to double here only for checks; callers still send the original JSON.
  const double v = value.get<double>();
  // NaN and infinities get ValueError; non-numbers got TypeError above.
  if (!std::isfinite(v)) throw ValueError(fmt::format("{} must be a finite number.", what));
  return v;
}

// The written state of a command must be there; its absence is a failed
// assertion without message.
template <class V>
const V& present(const std::optional<V>& state) {
  if (!state) throw AssertionError("");
  return *state;
}

}  // namespace

// --- bounds -------------------------------------------------------------------------------

std::optional<double> Battery::_known_max_power() const {
  // Priority: the reported maxChargingRate, then forcePower's maxValue, then powerLimitConsumer's
  // maxValue, then the configuration. A configured 0.0 counts as missing, so `max_power` falls
  // back to 5000.
  const BatteryStates& s = states();
  if (s.maxChargingRate) return s.maxChargingRate->value;
  if (s.forcePower) return s.forcePower->maxValue;
  if (s.powerLimitConsumer) return s.powerLimitConsumer->maxValue;
  if (max_electrical_power_from_config && *max_electrical_power_from_config != 0.0) {
    return *max_electrical_power_from_config;
  }
  return std::nullopt;
}

std::optional<double> Battery::_known_min_power() const {
  const BatteryStates& s = states();
  // The discharge rate is reported as a magnitude: 3000 becomes -3000. The minValue bounds below
  // are used as they are.
  if (s.maxDischargingRate) return -s.maxDischargingRate->value;
  if (s.forcePower) return s.forcePower->minValue;
  if (s.powerLimitConsumer) return s.powerLimitConsumer->minValue;
  return std::nullopt;
}

std::optional<double> Battery::max_power() const {
  if (const std::optional<double> known = _known_max_power()) {
    // Clearing ends the condition, so a later fallback warns again.
    max_power_unknown_log_.clear(log());
    return known;
  }
  max_power_unknown_log_.warning(log(), logging::Code(97), "",
                                 "Max power information is not available for battery. Assuming "
                                 "5 kW.");
  return 5000.0;
}

double Battery::min_power() const {
  if (const std::optional<double> known = _known_min_power()) {
    min_power_unknown_log_.clear(log());
    return *known;
  }
  min_power_unknown_log_.warning(log(), logging::Code(107), "",
                                 "Min power information is not available for battery. Assuming "
                                 "-5 kW.");
  return -5000.0;
}

// --- commands -----------------------------------------------------------------------------

void Battery::_check_device_manager() const {
  if (device_manager == nullptr) throw Error("DeviceManager is not initialized.");
}

void Battery::set_force_power(const json& value) {
  module_log().debug("Setting force power to {}.", py(value));
  const double requested = finite_number(value, "Force power");
  _check_device_manager();
  const auto& state = states().forcePower;
  if (!state) throw Error("ForcePower state is not initialized.");
  json sent = value;
  // With bounds [-5000, 5000], a request of 6000 sends maxValue 5000. A value in range is sent
  // unchanged, so an int stays an int.
  if (requested < state->minValue || requested > state->maxValue) {
    module_log().warning(logging::Code(89),
                         "Requested force power {} against minValue {} or maxValue {}. "
                         "Capping to limits.",
                         py(value), py(state->minValue), py(state->maxValue));
    sent = requested < state->minValue ? state->minValue : state->maxValue;
  }
  _execute_action(*state, sent);
}

void Battery::enable_force_power(const json& value) {
  // The same text as set_force_power: both show up as "force power" in the log.
  module_log().debug("Setting force power to {}.", py(value));
  // The state is checked before the registry. A battery lacking the state therefore fails with the
  // assertion even when no registry is set.
  const auto& state = present(states().enableForcePower);
  _check_device_manager();
  _execute_action(state, value);
}

void Battery::enable_power_limit_consumer(const json& value) {
  module_log().debug("Setting enableMaxChargingCurrent to {}.", py(value));
  const auto& state = present(states().activateLpc);
  _check_device_manager();
  _execute_action(state, value);
}

void Battery::set_max_charging_power(const json& value) {
  module_log().debug("Setting max charge power to {}.", py(value));
  const double requested = finite_number(value, "Max charge power");
  const auto& state = present(states().powerLimitConsumer);
  json sent = value;
  // Only the upper bound is capped; a value below minValue is sent as given.
  if (requested > state.maxValue) {
    module_log().warning(logging::Code(7),
                         "Requested power limit {} exceeds maxValue {}. Capping to maxValue.",
                         py(value), py(state.maxValue));
    sent = state.maxValue;
  }
  _check_device_manager();
  _execute_action(state, sent);
}

void Battery::enable_max_soc(const json& value) {
  module_log().debug("Setting enableMaxSoC to {}.", py(value));
  const auto& state = present(states().activateMaxSoC);
  _check_device_manager();
  // Compares against the stored value, so repeating the current setting sends nothing. The
  // registry check still runs first.
  if (value == json(state.value)) return;
  _execute_action(state, value);
}

void Battery::set_max_soc(const json& value) {
  module_log().debug("Setting max SoC to {}.", py(value));
  // The result is discarded; the call only rejects non-finite or non-numeric values, and the
  // original JSON is sent.
  finite_number(value, "Max SoC");
  const auto& state = present(states().setMaxSoC);
  _check_device_manager();
  if (value == json(state.value)) return;
  _execute_action(state, value);
}

}  // namespace tavrik::devices
