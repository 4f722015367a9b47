// One PV inverter. Besides its snapshot it carries the export limit that the
// grid-limit tier leaves to it (`lpp_pv_limit`, on the base device), and four
// commands with which the PV controller applies that limit:
//   - an inverter listing the interface "limitgridexport" limits its export:
//     set_export_limit (exportLimit) and set_enable_pv_limit (enableExportLimit);
//   - one listing "limitableproducer" limits its production:
//     set_max_production_power (powerLimitProducer) and
//     enable_power_limit_producer (activateLpp).
// The limit commands switch their limit on first when it is off and the new
// limit is >= 0; they never switch it off. Nothing compares with the current
// value, validates the range or caps. Messages go to "tavrik.devices.pv".
#pragma once

#include "tavrik/devices/base_device.hpp"

namespace tavrik::devices {

#define TAVRIK_PV_STATES(F)                           \
  F(FloatStateVal, totalEnergyProduced, REQUIRED)     \
  F(FloatStateVal, currentPower, REQUIRED)            \
  F(FloatStateVal, exportLimit, OPTIONAL)             \
  F(BoolStateVal, enableExportLimit, OPTIONAL)        \
  F(BoolStateVal, activateLpp, OPTIONAL)              \
  F(FloatRangeStateVal, powerLimitProducer, OPTIONAL)
TAVRIK_DEFINE_STATES(PVStates, TAVRIK_PV_STATES)

class PV : public Device<PVStates> {
  TAVRIK_DEVICE_KIND(PV)
  using Device::Device;

  // Writes enableExportLimit (a bool, sent as given).
  void set_enable_pv_limit(const json& value);
  // Writes exportLimit (W), sent as a floating-point number; switches the
  // export limit on first when it is off and value >= 0. ValueError for a
  // value that is not a finite number.
  void set_export_limit(const json& value);
  // Writes activateLpp (a bool, sent as given).
  void enable_power_limit_producer(const json& value);
  // Writes powerLimitProducer (W), sent unchanged; switches the production
  // limit on first when it is off and value >= 0. ValueError for a value that
  // is not a finite number.
  void set_max_production_power(const json& value);
};

}  // namespace tavrik::devices
