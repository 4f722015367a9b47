// The EV charger. The energy manager relays its `charging` and `pluggedIn`
// changes (process-wide "charging_changed" / "pluggedIn_changed", shared with
// the car's pluggedIn), assigns it the configured car and derives its power
// range from `maxChargingCurrent` and `phaseCount`; the charge-point
// controller drives it with three commands; the grid-limit tier writes its
// charging cap `lpc_charging_power_limit` (on the base, W, none = no cap).
//
// Commands log on the device's own logger and send every accepted call, also
// when the state already holds the value:
//   set_max_curr(A)               maxChargingCurrent  sent as given, also outside min/max
//   set_power(bool)               power
//   set_desired_phase_count(1|3)  desiredPhaseCount   error 81 without the state, error 82
//                                                     for another count; never throws for these
// Without a registry each fails with an AssertionError without message.
#pragma once

#include "tavrik/devices/base_device.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik::devices {

class Car;

#define TAVRIK_CHARGE_POINT_STATES(F)                 \
  F(BoolStateVal, power, REQUIRED)                    \
  F(IntRangeStateVal, maxChargingCurrent, REQUIRED)   \
  F(BoolStateVal, pluggedIn, REQUIRED)                \
  F(BoolStateVal, charging, REQUIRED)                 \
  F(IntRangeStateVal, phaseCount, REQUIRED)           \
  F(FloatStateVal, totalEnergyConsumed, OPTIONAL)     \
  F(IntStateVal, currentPower, OPTIONAL)              \
  F(IntRangeStateVal, desiredPhaseCount, OPTIONAL)
TAVRIK_DEFINE_STATES(ChargePointStates, TAVRIK_CHARGE_POINT_STATES)

class ChargePoint : public Device<ChargePointStates> {
  TAVRIK_DEVICE_KIND(ChargePoint)
  using Device::Device;  // ChargePoint(nymea_thing_id)

  // The car assigned last by the energy manager (registered in the same
  // registry), or nullptr; not owned, never set back to nullptr.
  Car* assigned_car = nullptr;

  void set_max_curr(const json& value);
  void set_power(const json& value);
  void set_desired_phase_count(const json& value);
};

}  // namespace tavrik::devices
