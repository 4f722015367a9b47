// A heat pump: either SG-Ready (driven through nymea's `sgReadyMode` text) or
// handed the PV surplus (actualPvSurplus, consumption limit, controllable
// local system flag). Every state is optional; a heat pump offers any subset.
//
// SG-Ready levels and nymea's texts are shifted against each other:
//   SGReady::Off       1  "Off"
//   SGReady::Standard  2  "Low"
//   SGReady::Increased 3  "Standard"
//   SGReady::High      4  "High"
// nymea has no text "Increased". `nymeaval2sg_ready` holds exactly the four
// texts; a reader that looks up any other text finds nothing and decides
// itself what that means.
//
// The grid-limit tier writes `lpc_heating_power_limit` (W) and
// `lpc_sg_ready_limit` (highest allowed level: none, 2 or 1), both on the base.
//
// Commands (all messages on "tavrik.devices.heat_pump"):
//   set_sg_ready_state(text)          sgReadyMode   one of the four texts (ValueError otherwise);
//                                                   always sent; state absent: AssertionError
//   set_actual_pv_surplus(W)          actualPvSurplus  always sent; state absent: AssertionError
//   set_power_limit_consumer(W)       powerLimitConsumer  capped at maxValue, skipped when
//                                                   unchanged (a cap that is sent: warning 6);
//                                                   state absent: info, nothing sent
//   set_activate_lpc(bool)            activateLpc   skipped when unchanged; absent: nothing
//   set_controllable_local_system(b)  controllableLocalSystem  skipped when unchanged;
//                                                   absent: info, nothing sent
// Without a registry a command that reaches its send step fails with an
// AssertionError without message.
#pragma once

#include <map>
#include <string>

#include "tavrik/devices/base_device.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik::devices {

// SG-Ready operating levels, in the order of increasing operation.
enum class SGReady : int {
  Off = 1,
  Standard = 2,
  Increased = 3,
  High = 4,
};

#define TAVRIK_HEAT_PUMP_STATES(F)                     \
  F(FloatStateVal, totalEnergyConsumed, OPTIONAL)      \
  F(FloatStateVal, currentPower, OPTIONAL)             \
  F(StrStateVal, sgReadyMode, OPTIONAL)                \
  F(StrStateVal, sgReadyStandard, OPTIONAL)            \
  F(FloatStateVal, actualPvSurplus, OPTIONAL)          \
  F(BoolStateVal, activateLpc, OPTIONAL)               \
  F(FloatRangeStateVal, powerLimitConsumer, OPTIONAL)  \
  F(BoolStateVal, controllableLocalSystem, OPTIONAL)   \
  F(BoolStateVal, assigned, OPTIONAL)                  \
  F(BoolStateVal, synchronized, OPTIONAL)
TAVRIK_DEFINE_STATES(HeatPumpStates, TAVRIK_HEAT_PUMP_STATES)

class HeatPump : public Device<HeatPumpStates> {
  TAVRIK_DEVICE_KIND(HeatPump)
  using Device::Device;  // HeatPump(nymea_thing_id)

  // Level -> nymea text, exactly the four rows above.
  static const std::map<SGReady, std::string> sg_ready2nymeaval;
  // nymea text -> level: the same rows swapped; no other keys, no default.
  static const std::map<std::string, SGReady, std::less<>> nymeaval2sg_ready;

  void set_sg_ready_state(const json& value);
  void set_actual_pv_surplus(const json& value);
  void set_power_limit_consumer(const json& value);
  void set_activate_lpc(const json& value);
  void set_controllable_local_system(const json& value);

  // True when the heat pump's own readings count: it is no assignable
  // consumer, or it is assigned and synchronised.
  bool is_assignable_consumer_active() const;
  // Whether nymea delivers a real power value for this heat pump.
  bool is_actual_power_value_available() const;
};

}  // namespace tavrik::devices
