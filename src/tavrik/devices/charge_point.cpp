#include "tavrik/devices/charge_point.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::devices {

void ChargePoint::set_max_curr(const json& value) {
  log().debug("Setting max. current to {}.", py(value));
  // A current set-point that is no finite number would reach the charger as
  // garbage (NaN travels as null).
  if (!value.is_number()) {
    throw TypeError(
        fmt::format("Charging current must be a number, got {}.", json_type_name(value)));
  }
  if (!std::isfinite(value.get<double>())) {
    throw ValueError("Charging current must be a finite number.");
  }
  _check_registered();
  _execute_action(states().maxChargingCurrent, value);
}

void ChargePoint::set_power(const json& value) {
  log().debug("Setting power to {}.", py(value));
  _check_registered();
  _execute_action(states().power, value);
}

void ChargePoint::set_desired_phase_count(const json& value) {
  log().debug("Setting desired phase count to {}.", py(value));
  _check_registered();
  const auto& state = states().desiredPhaseCount;
  if (!state) {
    log().error(logging::Code(81), "Device does not support phase switching.");
    return;
  }
  if (!(value == json(1) || value == json(3))) {
    log().error(logging::Code(82), "Invalid phase count. Must be 1 or 3.");
    return;
  }
  _execute_action(*state, value);
}

}  // namespace tavrik::devices
