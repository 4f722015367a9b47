// The household's dynamic electricity tariff: read-only. Prices in ct/kWh;
// `currentSlot_changed` tells listeners that a new price slot began.
#pragma once

#include "tavrik/devices/base_device.hpp"

namespace tavrik::devices {

#define TAVRIK_DYNAMIC_ELECTRICITY_PRICING_STATES(F) \
  F(DictStateVal, priceSeries, REQUIRED)             \
  F(IntStateVal, currentSlot, REQUIRED)              \
  F(StrStateVal, currentSlotISO, REQUIRED)           \
  F(FloatStateVal, currentTotalCost, REQUIRED)       \
  F(IntStateVal, averageDeviation, REQUIRED)         \
  F(FloatStateVal, averageTotalCost, REQUIRED)       \
  F(FloatStateVal, lowestPrice, OPTIONAL)            \
  F(FloatStateVal, highestPrice, OPTIONAL)
TAVRIK_DEFINE_STATES(DynamicElectricityPricingStates, TAVRIK_DYNAMIC_ELECTRICITY_PRICING_STATES)

class DynamicElectricityPricing : public Device<DynamicElectricityPricingStates> {
  TAVRIK_DEVICE_KIND(DynamicElectricityPricing)
  using Device::Device;
};

}  // namespace tavrik::devices
