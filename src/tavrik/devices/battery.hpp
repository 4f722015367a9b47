// The home battery with its inverter. Powers are in W with the battery sign:
// positive while charging, negative while discharging.
//
// Besides its snapshot the battery carries two per-cycle values written by
// others: the grid-limit tier's charging cap `lpc_battery_power_limit` (on the
// base, none = no cap) and `max_electrical_power_from_config`, which the
// battery controller copies from the battery configuration every update.
//
// `max_power` and `min_power` are the charging and discharging bounds, taken
// from the first of the battery's own states that gives them (see battery.cpp)
// and falling back to +-5 kW. They are read several times a cycle, so the
// fallback is a lasting condition: warned when a read first reaches it, at
// debug while it lasts, and once at info when the battery tells its bound.
//
// Commands (all log on "tavrik.devices.battery"; values are sent with their
// JSON number kind unchanged, a cap sends the state's own bound):
//   set_force_power(W)             forcePower          capped to [minValue, maxValue], warning 89
//   enable_force_power(bool)       enableForcePower
//   enable_power_limit_consumer(b) activateLpc
//   set_max_charging_power(W)      powerLimitConsumer  capped at maxValue, warning 7
//   enable_max_soc(bool)           activateMaxSoC      skipped when unchanged
//   set_max_soc(%)                 setMaxSoC           skipped when unchanged
// Without a registry every command fails with Error "DeviceManager is not
// initialized."; a written state the battery does not have fails with an
// AssertionError without message (set_force_power: Error "ForcePower state is
// not initialized."). Nothing is sent in either case.
#pragma once

#include <optional>

#include "tavrik/devices/base_device.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/logging_helpers.hpp"

namespace tavrik::devices {

#define TAVRIK_BATTERY_STATES(F)                   \
  F(FloatStateVal, currentPower, REQUIRED)         \
  F(FloatStateVal, capacity, REQUIRED)             \
  F(BoolStateVal, batteryCritical, REQUIRED)       \
  F(IntRangeStateVal, batteryLevel, REQUIRED)      \
  F(BoolStateVal, enableForcePower, OPTIONAL)      \
  F(FloatRangeStateVal, forcePower, OPTIONAL)      \
  F(FloatStateVal, maxChargingRate, OPTIONAL)      \
  F(FloatStateVal, maxDischargingRate, OPTIONAL)   \
  F(BoolStateVal, activateMaxSoC, OPTIONAL)        \
  F(IntStateVal, setMaxSoC, OPTIONAL)              \
  F(BoolStateVal, activateLpc, OPTIONAL)           \
  F(FloatRangeStateVal, powerLimitConsumer, OPTIONAL) \
  F(BoolStateVal, controllableLocalSystem, OPTIONAL)
TAVRIK_DEFINE_STATES(BatteryStates, TAVRIK_BATTERY_STATES)

class Battery : public Device<BatteryStates> {
  TAVRIK_DEVICE_KIND(Battery)
  using Device::Device;  // Battery(nymea_thing_id)

  // The battery configuration's maxElectricalPower (W), copied unscaled by the
  // battery controller; read by max_power() only.
  std::optional<double> max_electrical_power_from_config;

  // Largest charging power in W; never none (5000 with warning 97 when the
  // battery tells nothing and the configuration gives no non-zero value).
  std::optional<double> max_power() const override;
  // Largest discharging power in W, negative (-5000 with warning 107 when
  // the battery tells nothing; there is no configuration fallback).
  double min_power() const;

  void set_force_power(const json& value);
  void enable_force_power(const json& value);
  void enable_power_limit_consumer(const json& value);
  void set_max_charging_power(const json& value);
  void enable_max_soc(const json& value);
  void set_max_soc(const json& value);

 private:
  void _check_device_manager() const;
  // The bound the battery or its configuration gives, none without one.
  std::optional<double> _known_max_power() const;
  std::optional<double> _known_min_power() const;

  mutable logging_helpers::ConditionLog max_power_unknown_log_;  // 97
  mutable logging_helpers::ConditionLog min_power_unknown_log_;  // 107
};

}  // namespace tavrik::devices
