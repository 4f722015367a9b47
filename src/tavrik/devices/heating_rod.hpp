// A heating rod whose electrical power is set continuously. The heating-rod
// controller hands it to external control and writes whole watts as its
// set-point; the grid-limit tier reads `currentPower` and writes
// `lpc_heating_power_limit` (on the base, W, none = unlimited).
//
// Both commands may be called before the first snapshot: they then log a
// warning (93, 94) and send nothing. Neither validates the range of its value
// nor caps it: keeping the set-point within the state's bounds and the grid
// limit is the controller's business.
//   set_heating_power(W)        powerSetpointConsumer    always sent
//   set_external_control(bool)  activateControlConsumer  skipped when unchanged
// Messages go to "tavrik.devices.heating_rod", except the one for an unchanged
// external control, which goes to the device's own logger.
#pragma once

#include "tavrik/devices/base_device.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik::devices {

#define TAVRIK_HEATING_ROD_STATES(F)                     \
  F(FloatStateVal, totalEnergyConsumed, REQUIRED)        \
  F(FloatStateVal, currentPower, REQUIRED)               \
  F(BoolStateVal, activateControlConsumer, REQUIRED)     \
  F(IntRangeStateVal, powerSetpointConsumer, REQUIRED)
TAVRIK_DEFINE_STATES(HeatingRodStates, TAVRIK_HEATING_ROD_STATES)

class HeatingRod : public Device<HeatingRodStates> {
  TAVRIK_DEVICE_KIND(HeatingRod)
  using Device::Device;  // HeatingRod(nymea_thing_id)

  void set_heating_power(const json& value);
  void set_external_control(const json& value);
};

}  // namespace tavrik::devices
