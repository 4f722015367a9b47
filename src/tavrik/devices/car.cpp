/*
 * Checks that a battery-level command is a number from 0 to 100 and then sends it to the car's
 * batteryLevel state. Both checks run before the registry check, so bad input fails even on an
 * unregistered car.
 */
#include "tavrik/devices/car.hpp"

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::devices {

namespace {

logging::Logger& module_log() {
  static logging::Logger& l = logging::get_logger("tavrik.devices.car");
  return l;
}

}  // namespace

void Car::set_battery_level(const json& value) {
  module_log().debug("Setting battery level to {}.", py(value));
  if (!value.is_number()) {
    throw TypeError(fmt::format("Battery level must be a number, got {}.", json_type_name(value)));
  }
  const double level = value.get<double>();
  // Written so that NaN fails too.
  if (!(level >= 0.0 && level <= 100.0)) {
    throw ValueError("Percentage value must be between 0 and 100.");
  }
  _check_registered();
  _execute_action(states().batteryLevel, value);
}

}  // namespace tavrik::devices
