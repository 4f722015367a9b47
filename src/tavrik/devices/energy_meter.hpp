// The grid meter at the net transfer point (nymea's root meter): read-only.
// Its currentPower is positive while the household imports from the grid and
// negative while it exports. A meter without a `connected` state counts as
// connected.
#pragma once

#include "tavrik/devices/base_device.hpp"

namespace tavrik::devices {

#define TAVRIK_ENERGY_METER_STATES(F)               \
  F(BoolStateVal, connected, OPTIONAL)              \
  F(FloatStateVal, totalEnergyConsumed, REQUIRED)   \
  F(FloatStateVal, totalEnergyProduced, REQUIRED)   \
  F(FloatStateVal, currentPower, REQUIRED)          \
  F(FloatStateVal, energyConsumedPhaseA, OPTIONAL)  \
  F(FloatStateVal, energyConsumedPhaseB, OPTIONAL)  \
  F(FloatStateVal, energyConsumedPhaseC, OPTIONAL)  \
  F(FloatStateVal, energyProducedPhaseA, OPTIONAL)  \
  F(FloatStateVal, energyProducedPhaseB, OPTIONAL)  \
  F(FloatStateVal, energyProducedPhaseC, OPTIONAL)  \
  F(FloatStateVal, currentPowerPhaseA, OPTIONAL)    \
  F(FloatStateVal, currentPowerPhaseB, OPTIONAL)    \
  F(FloatStateVal, currentPowerPhaseC, OPTIONAL)    \
  F(FloatStateVal, currentPhaseA, REQUIRED)         \
  F(FloatStateVal, currentPhaseB, OPTIONAL)         \
  F(FloatStateVal, currentPhaseC, OPTIONAL)         \
  F(FloatStateVal, voltagePhaseA, REQUIRED)         \
  F(FloatStateVal, voltagePhaseB, OPTIONAL)         \
  F(FloatStateVal, voltagePhaseC, OPTIONAL)
TAVRIK_DEFINE_STATES(EnergyMeterStates, TAVRIK_ENERGY_METER_STATES)

class EnergyMeter : public Device<EnergyMeterStates> {
  TAVRIK_DEVICE_KIND(EnergyMeter)
  using Device::Device;
};

}  // namespace tavrik::devices
