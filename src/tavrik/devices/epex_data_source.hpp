// The day-ahead exchange-price data source: `priceSeries` maps the start time
// of each price slot to its price; `currentSlotISO` is the current slot's
// start as ISO 8601 text. Read-only.
#pragma once

#include "tavrik/devices/base_device.hpp"

namespace tavrik::devices {

#define TAVRIK_EPEX_DATA_SOURCE_STATES(F) \
  F(DictStateVal, priceSeries, REQUIRED)  \
  F(StrStateVal, currentSlotISO, REQUIRED)
TAVRIK_DEFINE_STATES(EpexDataSourceStates, TAVRIK_EPEX_DATA_SOURCE_STATES)

class EPEXDataSource : public Device<EpexDataSourceStates> {
  TAVRIK_DEVICE_KIND(EPEXDataSource)
  using Device::Device;
};

}  // namespace tavrik::devices
