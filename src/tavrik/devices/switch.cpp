/*
 * Implements the switch's only command. It checks for a strict boolean, returns without action
 * when the snapshot already holds that value, and otherwise checks the registration and sends.
 */
#include "tavrik/devices/switch.hpp"

#include "tavrik/core/text.hpp"

namespace tavrik::devices {

namespace {

logging::Logger& module_log() {
  static logging::Logger& log = logging::get_logger("tavrik.devices.switch");
  return log;
}

}  // namespace

void Switch::set_power(const json& value) {
  module_log().debug("Setting power to {}.", py(value));
  if (!value.is_boolean()) throw ValueError("Power value must be a boolean.");
  // An unchanged value returns before _check_registered, so it never fails.
  if (states().power.value == value.get<bool>()) {
    module_log().debug("Power is already in the desired state. No action taken.");
    return;
  }
  _check_registered();
  _execute_action(states().power, value);
}

}  // namespace tavrik::devices
