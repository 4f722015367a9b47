// The electric vehicle that charges at the charge point. The charge-point
// controller and the charging session read its capacity, battery level and
// minimum charging current; the charging session writes its computed battery
// level back with set_battery_level.
//
// The car's optional `pluggedIn` state goes out on the same process-wide
// "pluggedIn_changed" signal as the charge point's (change signals are shared
// by state name); receivers tell the two apart by the sender.
#pragma once

#include "tavrik/devices/base_device.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik::devices {

#define TAVRIK_CAR_STATES(F)                          \
  F(IntStateVal, capacity, REQUIRED)                  \
  F(IntRangeStateVal, minChargingCurrent, REQUIRED)   \
  F(IntRangeStateVal, phaseCount, REQUIRED)           \
  F(BoolStateVal, batteryCritical, REQUIRED)          \
  F(IntRangeStateVal, batteryLevel, REQUIRED)         \
  F(BoolStateVal, pluggedIn, OPTIONAL)
TAVRIK_DEFINE_STATES(CarStates, TAVRIK_CAR_STATES)

class Car : public Device<CarStates> {
  TAVRIK_DEVICE_KIND(Car)
  using Device::Device;  // Car(nymea_thing_id)

  // The fraction of the energy counted by the charge point that reaches the
  // car's battery; the same for every car.
  static constexpr double charging_efficiency = 0.9;

  // Writes batteryLevel (%, 0..100 inclusive; ValueError "Percentage value
  // must be between 0 and 100." otherwise, TypeError for a non-number). Sent
  // also when the car already reports that level. Logs on "tavrik.devices.car".
  void set_battery_level(const json& value);
};

}  // namespace tavrik::devices
