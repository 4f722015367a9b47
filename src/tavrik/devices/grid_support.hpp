// The grid operator's control box: whether an import limit (LPC) and an
// export limit (LPP) are in force, and their values in W. Read-only.
#pragma once

#include "tavrik/devices/base_device.hpp"

namespace tavrik::devices {

#define TAVRIK_GRID_SUPPORT_STATES(F)    \
  F(BoolStateVal, isLpcActive, REQUIRED) \
  F(FloatStateVal, lpcValue, REQUIRED)   \
  F(BoolStateVal, isLppActive, REQUIRED) \
  F(FloatStateVal, lppValue, REQUIRED)
TAVRIK_DEFINE_STATES(GridSupportStates, TAVRIK_GRID_SUPPORT_STATES)

class GridSupport : public Device<GridSupportStates> {
  TAVRIK_DEVICE_KIND(GridSupport)
  using Device::Device;
};

}  // namespace tavrik::devices
