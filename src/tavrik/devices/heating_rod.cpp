/*
 * Implements the heating rod's two commands. Each one ignores a call made before the device has
 * its first snapshot. The power command rejects anything but a finite JSON number and then always
 * sends. The external-control command compares the value with the current state and sends only a
 * change. Both check the registration right before their nymea action, after all of their own
 * checks have passed.
 */
#include "tavrik/devices/heating_rod.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::devices {

namespace {

logging::Logger& module_log() {
  static logging::Logger& l = logging::get_logger("tavrik.devices.heating_rod");
  return l;
}

}  // namespace

void HeatingRod::set_heating_power(const json& value) {
  if (!is_initialized()) {
    module_log().warning(logging::Code(93),
                         "Trying to set heating power before device is initialized. Ignoring.");
    return;
  }
  module_log().debug("Setting heating power to {} W.", py(value));
  // A set-point that is no finite number would reach nymea as garbage (NaN
  // travels as null).
  if (!value.is_number()) {
    throw TypeError(fmt::format("Heating power must be a number, got {}.", json_type_name(value)));
  }
  // A JSON number can still be infinite or NaN. Both are rejected here, before the registration
  // check, so nothing of theirs is sent.
  if (!std::isfinite(value.get<double>())) {
    throw ValueError("Heating power must be a finite number.");
  }
  _check_registered();
  _execute_action(states().powerSetpointConsumer, value);
}

void HeatingRod::set_external_control(const json& value) {
  if (!is_initialized()) {
    module_log().warning(logging::Code(94),
                         "Trying to set external control before device is initialized. Ignoring.");
    return;
  }
  module_log().debug("Setting external control to {}.", py(value));
  const auto& state = states().activateControlConsumer;
  // The value is compared as JSON with the stored state. An equal value returns before
  // _check_registered, so an unregistered device gets no error in that case.
  if (value == json(state.value)) {
    log().debug("External control already in desired state, not sending nymea action.");
    return;
  }
  _check_registered();
  _execute_action(state, value);
}

}  // namespace tavrik::devices
