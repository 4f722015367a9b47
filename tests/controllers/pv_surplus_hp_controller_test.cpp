// The PV-surplus heat pump controller: what each cycle writes to the heat
// pump (surplus, controllable-local-system flag, the grid operator's limit),
// its part in the power flow, and cleanup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "heat_pump_rig.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik::controllers {
namespace {

using hptest::HeatPumpRig;
using hptest::PV_HEAT_PUMP;
using Actions = std::vector<std::pair<std::string, json>>;

// One control cycle of a case: `before` changes the rig or the controller, then update() runs, and
// `written` must equal, in order, every action the PV heat pump received in that cycle.
struct Cycle {
  std::function<void(HeatPumpRig&, PVSurplusHPController&)> before;  // power flow, tier, ...
  Actions written;
};
// The cycles of a case share one rig and one controller, so a surplus, limit or flag set in one
// cycle is still in force in the next.
struct WriteCase {
  std::string label;
  std::vector<Cycle> cycles;
};

TEST(PVSurplusHeatPump, WhatEachCycleWrites) {
  using R = HeatPumpRig;
  using C = PVSurplusHPController;
  const auto nothing = [](R&, C&) {};
  // In the first case each handled request writes its second figure as the surplus (850.0, then
  // 200.0), while handle_shiftable_power_request itself answers 0.0; the fault's -500.0 is written
  // again in every cycle until a request replaces it. In the second case, activateLpc and
  // powerLimitConsumer go out only in the first cycle of a limit, and activateLpc false only in
  // the first cycle after it is lifted.
  const std::vector<WriteCase> cases = {
      {"the surplus of the last pass, -500 W from a fault until the next pass",
       {{nothing, {{"actualPvSurplus", 0.0}}},
        {[](R&, C& c) { EXPECT_EQ(c.handle_shiftable_power_request(600, 850.0), 0.0); },
         {{"actualPvSurplus", 850.0}}},
        {[](R&, C& c) { c.set_device_pv_surplus_fault_state(); }, {{"actualPvSurplus", -500.0}}},
        {nothing, {{"actualPvSurplus", -500.0}}},
        {[](R&, C& c) { c.handle_shiftable_power_request(100, 200.0); },
         {{"actualPvSurplus", 200.0}}}}},
      {"a limit of 0 W is a limit; lifting it clears activateLpc once",
       {{[](R& r, C&) { r.pv.lpc_heating_power_limit = 0.0; },
         {{"actualPvSurplus", 0.0}, {"activateLpc", true}, {"powerLimitConsumer", 0.0}}},
        {nothing, {{"actualPvSurplus", 0.0}}},
        {[](R& r, C&) { r.pv.lpc_heating_power_limit.reset(); },
         {{"actualPvSurplus", 0.0}, {"activateLpc", false}}},
        {nothing, {{"actualPvSurplus", 0.0}}}}},
      {"without limitableconsumer only the surplus is written",
       {{[](R& r, C& c) {
           // Without the limitableconsumer interface, neither the 1000 W limit nor the false
           // controllableLocalSystem flag is written.
           std::erase(r.pv.interfaces, "limitableconsumer");
           r.pv.lpc_heating_power_limit = 1000.0;
           c.heating_config.controllableLocalSystem = false;
         },
         {{"actualPvSurplus", 0.0}}}}},
      {"the configuration's controllable-local-system flag is passed on",
       {{[](R&, C& c) { c.heating_config.controllableLocalSystem = false; },
         {{"actualPvSurplus", 0.0}, {"controllableLocalSystem", false}}},
        {nothing, {{"actualPvSurplus", 0.0}}}}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    HeatPumpRig rig;
    PVSurplusHPController ctrl(rig.pv, rig.config(PV_HEAT_PUMP));
    for (std::size_t i = 0; i < c.cycles.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "cycle " << i);
      // The case's change runs first so that the update of the same cycle sees it.
      c.cycles[i].before(rig, ctrl);
      ctrl.update();
      const Actions written = rig.actions(PV_HEAT_PUMP);
      EXPECT_EQ(written, c.cycles[i].written);
      for (const auto& a : rig.reg.fake.action_log()) EXPECT_TRUE(a.accepted) << a.thing_error;
      // The refresh brings what was written back into the device's snapshot before the next cycle;
      // in the flag case the second cycle no longer writes controllableLocalSystem.
      rig.refresh();
    }
  }
}

TEST(PVSurplusHeatPump, InThePowerFlow) {
  HeatPumpRig rig;
  rig.set(PV_HEAT_PUMP, "currentPower", 2500.0);
  rig.refresh();
  // currentPower is set and refreshed before construction, so current_power() reads 2500 W from
  // the snapshot.
  PVSurplusHPController ctrl(rig.pv, rig.config(PV_HEAT_PUMP));

  // It takes part in the power flow as a shiftable load with a PV-surplus fault path, not as a
  // controllable one, and it offers no power to the system (0.0).
  EXPECT_NE(is_shiftable(&ctrl), nullptr);
  EXPECT_NE(is_pv_surplus_fault(&ctrl), nullptr);
  EXPECT_EQ(is_controllable(&ctrl), nullptr);
  EXPECT_TRUE(ctrl.is_pv_optimization_enabled());
  EXPECT_TRUE(ctrl.is_optimization_enabled());
  EXPECT_EQ(ctrl.available_power_for_system(), 0.0);
  EXPECT_EQ(ctrl.current_power(), 2500.0);

  // After a 3000 W request, the budget and lock queries still give their unlocked answers 10 s
  // later. A switch-off is accepted without lowering the stored surplus.
  ctrl.handle_shiftable_power_request(3000, 3000);
  ctrl.update();
  rig.at(10);
  EXPECT_FALSE(ctrl.daily_runtime_exceeded());
  EXPECT_FALSE(ctrl.switch_down_blocked());
  EXPECT_TRUE(ctrl.device_can_be_switched_down());
  EXPECT_TRUE(ctrl.request_switch_off());
  EXPECT_EQ(ctrl._pv_surplus, 3000.0);  // a switch-off request changes nothing

  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // The fault is logged as an error with event code 98.
  ctrl.set_device_pv_surplus_fault_state();
  EXPECT_TRUE(cap->has_code(98, logging::ERROR));
}

TEST(PVSurplusHeatPump, CleanupTellsTheHeatPumpThatNoSurplusIsLeft) {
  HeatPumpRig rig;
  // The receiver count before construction; cleanup must bring ems_initialized back to it.
  const std::size_t receivers = signals::ems_initialized.receivers();
  PVSurplusHPController ctrl(rig.pv, rig.config(PV_HEAT_PUMP));
  rig.pv.lpc_heating_power_limit = 2000.0;
  ctrl.handle_shiftable_power_request(1500, 1500);
  ctrl.update();
  rig.refresh();

  // After a cycle under a 2000 W limit with 1500 W of surplus, cleanup sends nothing but the zero
  // surplus.
  ctrl.cleanup();
  EXPECT_EQ(rig.actions(PV_HEAT_PUMP), (Actions{{"actualPvSurplus", 0.0}}));
  EXPECT_EQ(signals::ems_initialized.receivers(), receivers);
}

}  // namespace
}  // namespace tavrik::controllers
