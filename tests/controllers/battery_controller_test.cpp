// The battery controller's cycle, its set-points and its part in the
// PV-surplus sharing, checked against the actions and battery-record writes
// that reach the fake nymea.
#include "tavrik/controllers/battery_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "battery_support.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik::battery_test {
namespace {

using controllers::BatteryController;
using controllers::EvChargingMode;
using controllers::EvChargingStatus;
using testing::ElementsAre;
using testing::IsEmpty;

// Only the force-power actions of a list (the charge-limit switch is sent
// every cycle and is checked elsewhere).
std::vector<std::pair<std::string, json>> force_power_actions(
    const std::vector<std::pair<std::string, json>>& all) {
  // The filter keeps the order of the two force-power actions, so whole sequences can be compared.
  std::vector<std::pair<std::string, json>> out;
  for (const auto& a : all) {
    if (a.first == "forcePower" || a.first == "enableForcePower") out.push_back(a);
  }
  return out;
}

// Whole messages must match exactly, at any captured level.
bool logged(logging::CaptureHandler& cap, const std::string& message) {
  for (const auto& m : cap.messages()) {
    if (m == message) return true;
  }
  return false;
}

// A forecast of 24 slots, 4 kW PV and no demand in each; the last
// `negative_slots` slots have a price of -1, the others 10.
controllers::AlignedForecast window_forecast(int negative_slots) {
  // Slots 24 − negative_slots to 23 get -1, and sunset_index covers all 24 slots.
  controllers::AlignedForecast f;
  f.pv.assign(24, 4000.0);
  f.demand.assign(24, 0.0);
  f.prices.assign(24, 10.0);
  for (int i = 24 - negative_slots; i < 24; ++i) f.prices[i] = -1.0;
  f.sunset_index = 24;
  return f;
}

// The check runs before any binding. The pricing device is left without a controller, and the
// battery stays bound to the household's own controller.
TEST(BatteryController, RefusesADeviceOfAnotherKindBeforeBindingIt) {
  BatteryHousehold h;
  try {
    BatteryController other(*h.pricing, h.record(), &h.forecast, h.client);
    FAIL() << "no TypeError";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class Battery.");
  }
  EXPECT_EQ(h.pricing->controller, nullptr);
  EXPECT_EQ(h.battery->controller, h.ctrl.get());
}

// Dynamic charging needs its flag, the DYN use case and the controllablebattery interface. The
// AZFI switch alone, or the fully-managed flag alone, is enough. A null flag logs its own error,
// 10 or 11, and counts as off. Every disabled case logs the user-disabled line.
TEST(BatteryController, IsWantedForPricesAvoidingZeroFeedInOrFullManagement) {
  struct Case {
    std::string label;
    json config;
    std::vector<std::string> use_cases;
    bool controllable_interface;
    bool enabled;
    std::optional<int> error_code;
  };
  const json nothing = {{"optimizationEnabled", false},
                        {"avoidZeroFeedInEnabled", false},
                        {"fullymanagableBattery", false}};
  auto with = [&](json more) {
    json c = nothing;
    c.update(more);
    return c;
  };
  const std::vector<Case> cases = {
      {"nothing configured", nothing, {DYN, AZFI}, true, false, {}},
      {"dynamic charging", with({{"optimizationEnabled", true}}), {DYN}, true, true, {}},
      {"dynamic charging without its use case", with({{"optimizationEnabled", true}}), {}, true,
       false, {}},
      {"dynamic charging on a battery without force power",
       with({{"optimizationEnabled", true}}), {DYN}, false, false, {}},
      {"dynamic charging flag null", with({{"optimizationEnabled", nullptr}}), {DYN}, true, false,
       10},
      {"avoid zero feed-in switch alone", with({{"avoidZeroFeedInEnabled", true}}), {}, true,
       true, {}},
      {"avoid zero feed-in switch null", with({{"avoidZeroFeedInEnabled", nullptr}}), {}, true,
       false, 11},
      {"fully managed alone", with({{"fullymanagableBattery", true}}), {}, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BatteryHousehold h(c.config);
    h.use_cases = c.use_cases;
    // Dropping controllablebattery from the interfaces is the only change in the case of a battery
    // without force power.
    if (!c.controllable_interface) h.battery->interfaces = {"battery", "limitableconsumer"};
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.cycle();
    EXPECT_EQ(h.ctrl->enabled, c.enabled);
    EXPECT_EQ(logged(*cap, "Battery controller optimization disabled by user. Disabling controller."),
              !c.enabled);
    if (c.error_code) {
      EXPECT_TRUE(cap->has_code(*c.error_code, logging::ERROR));
    }
  }
}

TEST(BatteryController, DisablingWithdrawsTheRequestAndBothLimitsAndEnablingFollowsTheSwitch) {
  // Avoiding zero feed-in is the only mode; the control sets 400 W / 60 %.
  BatteryHousehold h({{"optimizationEnabled", false}, {"avoidZeroFeedInEnabled", true}},
                     {{"batteryLevel", 40}});
  h.use_cases = {AZFI};
  h.forecast.forecast = window_forecast(4);
  h.cycle();
  ASSERT_TRUE(h.ctrl->enabled);
  EXPECT_EQ(h.ctrl->avoid_zero_feedin_power_limit, 400.0);
  EXPECT_EQ(h.ctrl->avoid_zero_feedin_soc_limit, 60);
  EXPECT_THAT(h.actions(), ElementsAre(act("activateLpc", true), act("powerLimitConsumer", 400)));
  EXPECT_EQ(h.config_writes().size(), 1u);
  EXPECT_EQ(h.nymea_record()["avoidZeroFeedInActive"], true);
  h.ctrl->power_device_net = 0.0;  // a hold left from before

  h.configure({{"avoidZeroFeedInEnabled", false}});
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // Switching the only mode off disables the controller in this same cycle, and the held request
  // and both limits are dropped.
  h.cycle();
  EXPECT_FALSE(h.ctrl->enabled);
  EXPECT_TRUE(logged(*cap, "Battery controller optimization disabled by user. Disabling controller."));
  EXPECT_EQ(h.ctrl->power_device_net, std::nullopt);
  EXPECT_EQ(h.ctrl->avoid_zero_feedin_power_limit, std::nullopt);
  EXPECT_EQ(h.ctrl->avoid_zero_feedin_soc_limit, std::nullopt);
  // The limit is lifted on the battery in the same cycle. The flag is cleared
  // by disable() and again by the lift: both compare with the record polled
  // at the start of the cycle.
  EXPECT_THAT(h.actions(),
              ElementsAre(act("powerLimitConsumer", 5000.0), act("activateLpc", false)));
  const auto writes = h.config_writes();
  ASSERT_EQ(writes.size(), 2u);
  for (const auto& w : writes) EXPECT_EQ(w["avoidZeroFeedInActive"], false);
  EXPECT_EQ(h.nymea_record()["avoidZeroFeedInActive"], false);

  // Switching the option back on re-enables the controller at the next cycle and logs the matching
  // line.
  h.configure({{"avoidZeroFeedInEnabled", true}});
  h.cycle();
  EXPECT_TRUE(h.ctrl->enabled);
  EXPECT_TRUE(logged(*cap, "Battery controller optimization enabled by user. Enabling controller."));
  EXPECT_FALSE(h.ctrl->was_enabled);
}

// cleanup() turns force power off, lifts whichever limit the battery holds and clears
// avoidZeroFeedInActive, but leaves avoidZeroFeedInEnabled as the user set it.
TEST(BatteryController, CleanupLiftsWhatWasSetAndLeavesTheUsersSwitchOn) {
  struct Case {
    std::string label;
    std::vector<std::string> interfaces;
    json states;
    json config;
    std::vector<std::pair<std::string, json>> actions;
    std::size_t config_writes;
  };
  const std::vector<std::string> consumer = {"battery", "controllablebattery", "limitableconsumer"};
  const std::vector<std::string> soc_only = {"battery", "controllablebattery", "limitablesoc"};
  // There are two writes when the flag was set, because each clearing compares with the polled
  // record. With nothing in force, only activateLpc false goes out and nothing is written.
  const std::vector<Case> cases = {
      {"charge power limit in force",
       consumer,
       {{"enableForcePower", true}, {"forcePower", 2000.0}, {"activateLpc", true},
        {"powerLimitConsumer", 1000.0}},
       {{"avoidZeroFeedInEnabled", true}, {"avoidZeroFeedInActive", true}},
       {act("enableForcePower", false), act("powerLimitConsumer", 5000.0),
        act("activateLpc", false)},
       2},
      {"SoC limit in force",
       soc_only,
       {{"setMaxSoC", 60}, {"activateMaxSoC", true}},
       {{"avoidZeroFeedInEnabled", true}, {"avoidZeroFeedInActive", true}},
       {act("setMaxSoC", 100), act("activateMaxSoC", false)},
       2},
      {"nothing in force", consumer, json::object(),
       {{"avoidZeroFeedInEnabled", true}, {"avoidZeroFeedInActive", false}},
       {act("activateLpc", false)},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BatteryHousehold h(c.config, c.states);
    h.battery->interfaces = c.interfaces;
    h.ctrl->cleanup();
    EXPECT_FALSE(h.ctrl->enabled);
    EXPECT_EQ(h.actions(), c.actions);
    const auto writes = h.config_writes();
    ASSERT_EQ(writes.size(), c.config_writes);
    for (const auto& w : writes) EXPECT_EQ(w["avoidZeroFeedInActive"], false);
    EXPECT_EQ(h.nymea_record()["avoidZeroFeedInEnabled"], true);
  }
}

// --- set-points ---------------------------------------------------------------------------

TEST(BatteryController, BatteryActionsPerKindOfBattery) {
  // Each case is one call of _battery_actions, with the controller's inputs set directly; only the
  // force-power actions are compared.
  struct Case {
    std::string label;
    bool fully_managed;                    // config flag; the interface stays
    std::vector<std::string> interfaces;   // empty: the household's (all)
    int soc;
    double surplus;
    std::optional<double> net;
    std::optional<double> azfi_limit;
    // This fills the first member of EvChargingStatus, plugged in. With mask 1 and zero solar
    // excess, true blocks.
    bool ev_block;
    bool force_power_on;  // enableForcePower before the cycle
    std::vector<std::pair<std::string, json>> actions;
  };
  const std::vector<std::string> controllable = {"battery", "controllablebattery",
                                                 "limitableconsumer"};
  // When fully managed, the larger of surplus and net request is used, then bounded by max_power
  // and min_power: 2500 W at 90 %, -2500 W at 10 % and 0 W at 96 %. It is also bounded by the AZFI
  // limit. Blocking forces 0 W even over a net request, and since 0 W matches the polled
  // forcePower, only the mode is switched on.
  const std::vector<Case> cases = {
      {"fully managed: the surplus budget", true, {}, 55, 1500, {}, {}, false, false,
       {act("forcePower", 1500.0), act("enableForcePower", true)}},
      {"fully managed: a larger net request wins", true, {}, 55, 300, 4000.0, {}, false, false,
       {act("forcePower", 4000.0), act("enableForcePower", true)}},
      {"fully managed: tapered at 90 %", true, {}, 90, 300, 4000.0, {}, false, false,
       {act("forcePower", 2500.0), act("enableForcePower", true)}},
      {"fully managed: capped by the avoid-zero-feed-in limit", true, {}, 55, 300, 4000.0, 800.0,
       false, false, {act("forcePower", 800.0), act("enableForcePower", true)}},
      {"fully managed: blocked gives 0 W", true, {}, 55, 1500, 4000.0, {}, true, false,
       {act("enableForcePower", true)}},
      {"fully managed: discharge tapered at 10 %", true, {}, 10, -4000, {}, {}, false, false,
       {act("forcePower", -2500.0), act("enableForcePower", true)}},
      {"fully managed: full at 96 %", true, {}, 96, 1500, {}, {}, false, false,
       {act("enableForcePower", true)}},
      {"fully managed flag without the interface: controllable", true, controllable, 55, 1500, {},
       {}, false, true, {act("enableForcePower", false)}},
      {"controllable: no request hands back control", false, {}, 55, 1500, {}, {}, false, true,
       {act("enableForcePower", false)}},
      {"controllable: no request, force power already off", false, {}, 55, 1500, {}, {}, false,
       false, {}},
      {"controllable: blocked without request holds 0 W", false, {}, 55, 0, {}, {}, true, false,
       {act("enableForcePower", true)}},
      {"controllable: a request applies while blocked", false, {}, 55, 0, 3000.0, {}, true, false,
       {act("forcePower", 3000.0), act("enableForcePower", true)}},
      {"controllable: hold", false, {}, 55, 0, 0.0, {}, false, false,
       {act("enableForcePower", true)}},
      {"controllable: a negative request hands back control", false, {}, 55, 0, -1000.0, {},
       false, true, {act("enableForcePower", false)}},
      {"neither kind", true, {"battery", "limitableconsumer"}, 55, 1500, 4000.0, {}, false, true,
       {}},
  };
  // When controllable but not fully managed, only the net request counts. No request, or a
  // negative one, hands control back by switching force power off. A request of 0 W holds, and a
  // positive request applies even while blocked. Blocking with no request holds 0 W. Without
  // controllablebattery nothing is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BatteryHousehold h({{"fullymanagableBattery", c.fully_managed},
                        {"blockBatteryOnGridConsumption", 1}},
                       {{"batteryLevel", c.soc}, {"enableForcePower", c.force_power_on}});
    if (!c.interfaces.empty()) h.battery->interfaces = c.interfaces;
    h.ctrl->power_device_surplus = c.surplus;
    h.ctrl->power_device_net = c.net;
    h.ctrl->avoid_zero_feedin_power_limit = c.azfi_limit;
    h.ctrl->ev_charging_status =
        EvChargingStatus{c.ev_block, true, EvChargingMode::NO_OPTIMIZATION};
    // Exactly 0 W of solar excess lets an EV charging session count as blocking.
    h.ctrl->solar_excess = 0.0;
    h.ctrl->_battery_actions();
    EXPECT_EQ(force_power_actions(h.actions()), c.actions);
  }
}

// Blocking needs all of these: bit 1 in the mask, a charge point that is plugged in and charging,
// and a mode of NO_OPTIMIZATION, DYN_PRICING or SCHEDULED. The solar excess must also be 0 W or
// unknown, and 0.1 W already releases the block. Masks 2, 4 and 6 lack bit 1 and never block.
TEST(BatteryController, BlocksOnlyWhileAnEvChargesFromTheGrid) {
  struct Case {
    std::string label;
    std::int64_t mask;
    std::optional<EvChargingStatus> status;
    std::optional<double> solar_excess;
    bool blocked;
  };
  const EvChargingStatus grid{true, true, EvChargingMode::NO_OPTIMIZATION};
  auto mode = [](EvChargingMode m) { return EvChargingStatus{true, true, m}; };
  const std::vector<Case> cases = {
      {"blocking off", 0, grid, 0.0, false},
      {"no charge point", 1, std::nullopt, 0.0, false},
      {"solar excess 0.1 W", 1, grid, 0.1, false},
      {"solar excess exactly 0 W", 1, grid, 0.0, true},
      {"solar excess unknown", 1, grid, std::nullopt, true},
      {"not plugged in", 1, EvChargingStatus{false, true, EvChargingMode::NO_OPTIMIZATION}, 0.0,
       false},
      {"plugged in, not charging", 1, EvChargingStatus{true, false, EvChargingMode::NO_OPTIMIZATION},
       0.0, false},
      {"dynamic pricing", 1, mode(EvChargingMode::DYN_PRICING), 0.0, true},
      {"scheduled", 1, mode(EvChargingMode::SCHEDULED), 0.0, true},
      {"PV excess", 1, mode(EvChargingMode::PV_EXCESS), 0.0, false},
      {"simple PV excess", 1, mode(EvChargingMode::SIMPLE_PV_EXCESS), 0.0, false},
      {"PV optimised", 1, mode(EvChargingMode::PV_OPTIMIZED), 0.0, false},
      {"heat pump only", 2, grid, 0.0, false},
      {"heating rod only", 4, grid, 0.0, false},
      {"heat pump and heating rod", 6, grid, 0.0, false},
      {"charger and heat pump", 3, grid, 0.0, true},
      {"all three", 7, grid, 0.0, true},
  };
  // One household serves all cases; each case sets every input the check reads, so nothing carries
  // over.
  BatteryHousehold h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    h.ctrl->battery_config.blockBatteryOnGridConsumption = c.mask;
    h.ctrl->ev_charging_status = c.status;
    h.ctrl->solar_excess = c.solar_excess;
    EXPECT_EQ(h.ctrl->_check_blocking_for_charging_session(), c.blocked);
  }
}

// --- PV-surplus members -------------------------------------------------------------------

TEST(BatteryController, BoundsTaperNearTheStateOfChargeLimitsOfAFullyManagedBattery) {
  // Fully managed with taper 10, max_power falls linearly from 5000 W at 85 % to 0 W at 95 %: at
  // 90 % it is (95 − 90) / 10 × 5000 = 2500 W, and at 94 % it is 500 W. min_power rises from -5000
  // W at 15 % to 0 W at 5 %, reaching -2500 W at 10 %. Taper 0 turns both into steps at 95 % and 5
  // %.
  struct Case {
    int soc;
    std::int64_t taper;
    double max_power;
    double min_power;
  };
  const std::vector<Case> cases = {
      {100, 10, 0.0, -5000.0}, {95, 10, 0.0, -5000.0}, {94, 10, 500.0, -5000.0},
      {90, 10, 2500.0, -5000.0}, {85, 10, 5000.0, -5000.0}, {50, 10, 5000.0, -5000.0},
      {15, 10, 5000.0, -5000.0}, {10, 10, 5000.0, -2500.0}, {5, 10, 5000.0, 0.0},
      {0, 10, 5000.0, 0.0},      {94, 0, 5000.0, -5000.0},  {95, 0, 0.0, -5000.0},
      {6, 0, 5000.0, -5000.0},   {5, 0, 5000.0, 0.0},
  };
  // A battery that is not fully managed keeps the full ±5000 W at every SoC.
  for (bool fully_managed : {true, false}) {
    BatteryHousehold h(json{{"fullymanagableBattery", fully_managed}});
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "fully managed " << fully_managed << ", SoC " << c.soc
                                      << ", taper " << c.taper);
      h.set("batteryLevel", c.soc);
      h.refresh();
      h.ctrl->battery_config.taperSoC = c.taper;
      EXPECT_DOUBLE_EQ(h.ctrl->max_power(), fully_managed ? c.max_power : 5000.0);
      EXPECT_DOUBLE_EQ(h.ctrl->min_power(), fully_managed ? c.min_power : -5000.0);
    }
  }
  // The configuration flag without the battery's interface: untapered.
  BatteryHousehold h({{"fullymanagableBattery", true}}, {{"batteryLevel", 95}});
  // Without its interface the flag alone does not taper; otherwise 95 % would give 0 W.
  h.battery->interfaces = {"battery", "controllablebattery"};
  EXPECT_EQ(h.ctrl->max_power(), 5000.0);
}

// The INFO line is logged only on reaching the threshold. Staying above it at 85 % logs nothing,
// dropping to 70 % rearms it, and 81 % logs again.
TEST(BatteryController, PrioritySocIsLoggedOnceEachTimeItIsReached) {
  BatteryHousehold h(json{{"targetSocPvSurplus", json::array({80})}});
  logging::ScopedCapture cap("tavrik", logging::INFO);
  auto at = [&](int soc, int index = 0) {
    h.set("batteryLevel", soc);
    h.refresh();
    return h.ctrl->prio_soc_reached(index);
  };
  EXPECT_FALSE(at(79));
  EXPECT_TRUE(at(80));
  EXPECT_TRUE(at(85));
  EXPECT_FALSE(at(70));
  EXPECT_TRUE(at(81));
  EXPECT_THAT(cap->messages(logging::INFO),
              ElementsAre("Battery has reached the priority SoC threshold of 80%. Current SoC: 80%",
                          "Battery has reached the priority SoC threshold of 80%. Current SoC: 81%"));

  // Two thresholds: each index has its own; an index past the end uses the last.
  h.ctrl->battery_config.targetSocPvSurplus = {50, 80};
  EXPECT_TRUE(at(60, 0));
  EXPECT_FALSE(at(60, 1));
  // Index 2 is past the end of the list, so it uses 80 %, the last threshold.
  EXPECT_FALSE(at(60, 2));
  EXPECT_TRUE(at(80, 2));
  // No threshold at all: nothing to keep back for.
  h.ctrl->battery_config.targetSocPvSurplus = std::vector<std::int64_t>{};
  EXPECT_TRUE(at(10));
  // A null list is the record's default [80], not an empty one.
  h.ctrl->battery_config.targetSocPvSurplus = std::nullopt;
  EXPECT_FALSE(at(79));
  EXPECT_TRUE(at(80));
}

// The amount kept back is the smaller of the 100 W margin and the gap, and the answer is delta
// minus that amount. The gap is the 5000 W maximum minus the current power minus the 50 W rate
// limit, never below 0. At 4900 W the gap is 5000 − 4900 − 50 = 50 W, so the answer is 300 − 50 =
// 250 W.
TEST(BatteryController, KeepsBackTheSmallerOfHeadroomAndMargin) {
  // Device maximum 5000 W, rate limit 50 W, margin 100 W.
  struct Case {
    double battery_power;
    double delta;
    double answer;
  };
  const std::vector<Case> cases = {
      {4900.0, 300.0, 250.0},  // gap 50 W
      {1000.0, 300.0, 200.0},  // gap 3950 W > margin
      {5000.0, 300.0, 300.0},  // no gap
      {4850.0, 300.0, 200.0},  // gap equal to the margin
      {0.0, 50.0, -50.0},      // the answer may be negative
  };
  BatteryHousehold h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.battery_power);
    h.set("currentPower", c.battery_power);
    h.refresh();
    EXPECT_DOUBLE_EQ(h.ctrl->preserve_battery_control_margin(c.delta), c.answer);
  }
  EXPECT_EQ(h.ctrl->battery_power_rate_limit(), 50.0);
  EXPECT_TRUE(h.ctrl->is_pv_optimization_enabled());

  logging::ScopedCapture cap("tavrik", logging::ERROR);
  h.ctrl->power_device_surplus = 1200.0;
  // The fault state zeroes the surplus this device offers and logs error 96.
  h.ctrl->set_device_pv_surplus_fault_state();
  EXPECT_EQ(h.ctrl->power_device_surplus, 0.0);
  EXPECT_TRUE(cap->has_code(96, logging::ERROR));
}

}  // namespace
}  // namespace tavrik::battery_test
