// A switchable load that meters its own consumption. The switch controller
// reads `power` and `currentPower` and switches the load with set_power.
// Messages go to the module logger "tavrik.devices.switch".
#pragma once

#include "tavrik/devices/base_device.hpp"

namespace tavrik::devices {

#define TAVRIK_SWITCH_STATES(F)                     \
  F(FloatStateVal, totalEnergyConsumed, REQUIRED)   \
  F(FloatStateVal, currentPower, REQUIRED)          \
  F(BoolStateVal, power, REQUIRED)
TAVRIK_DEFINE_STATES(SwitchStates, TAVRIK_SWITCH_STATES)

class Switch : public Device<SwitchStates> {
  TAVRIK_DEVICE_KIND(Switch)
  using Device::Device;

  // Switches the load on (true) or off (false). ValueError "Power value must
  // be a boolean." for anything but a JSON bool (0 and 1 included); no action
  // when `power` already holds the value; AssertionError when not registered.
  void set_power(const json& value);
};

}  // namespace tavrik::devices
