// The heating rod controller: the set-point it makes of the power target, the
// grid operator's limit, the user's switch, and what reaches the fake nymea.
// Each test gives the rod its snapshot by hand (what the rod reports: power,
// external control, set-point and its range) under the fake's real state
// types, so the actions still go to the fake and are checked there.
#include "tavrik/controllers/heating_rod_controller.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_test_support.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/switch.hpp"

namespace tavrik::controllers {
namespace {

using devtest::HEATING_ROD;
using Actions = std::vector<std::pair<std::string, json>>;

// What the rod reports.
struct Rod {
  double watts = 0.0;
  bool external = false;
  int setpoint = 0;
  int min = 0;
  int max = 3000;
};

std::pair<std::string, json> EXT(bool on) { return {"activateControlConsumer", on}; }
std::pair<std::string, json> SP(int watts) { return {"powerSetpointConsumer", watts}; }

HeatingRodConfiguration rod_config(double max_kw = 3.0, bool enabled = true) {
  HeatingRodConfiguration c;
  c.heatingRodThingId = HEATING_ROD;
  c.optimizationEnabled = enabled;
  c.maxElectricalPower = max_kw;
  return c;
}

struct RodHome : devtest::FakeRegistry {
  explicit RodHome(const Rod& first = {}, HeatingRodConfiguration config = rod_config()) {
    report(first);
    ctrl = std::make_unique<HeatingRodController>(rod, std::move(config));
  }

  // The rod's snapshot; the fake takes set-points in the range the rod
  // reports, as nymea does (ThingErrorInvalidParameter outside it).
  void report(const Rod& r) {
    fake.set_state_range(HEATING_ROD, "powerSetpointConsumer", r.min, r.max);
    const json named = {{"totalEnergyConsumed", {{"value", 900.0}}},
                        {"currentPower", {{"value", r.watts}}},
                        {"activateControlConsumer", {{"value", r.external}}},
                        {"powerSetpointConsumer",
                         {{"value", r.setpoint}, {"minValue", r.min}, {"maxValue", r.max}}}};
    json types = json::array();
    json values = json::array();
    for (auto it = named.begin(); it != named.end(); ++it) {
      const std::string id = fake.state_type_id(HEATING_ROD, it.key());
      types.push_back({{"id", id}, {"name", it.key()}});
      json raw = it.value();
      raw["stateTypeId"] = id;
      raw["filter"] = "StateValueFilterNone";
      values.push_back(raw);
    }
    rod.set_states(types, values);
  }
  // What `action` sent to the fake.
  template <class F>
  Actions sent_by(F&& action) {
    fake.clear_logs();
    action();
    Actions out;
    for (const auto& a : fake.action_log()) {
      EXPECT_TRUE(a.accepted) << a.state_name << " " << a.value << " " << a.thing_error;
      out.emplace_back(a.state_name, a.value);
    }
    return out;
  }
  Actions update() {
    return sent_by([this] { ctrl->update(); });
  }

  devices::HeatingRod& rod = manager->add<devices::HeatingRod>(HEATING_ROD);
  std::unique_ptr<HeatingRodController> ctrl;
};

// --- the set-point without a grid limit -----------------------------------------------------

struct ApplyCase {
  const char* name;
  Rod rod;
  double max_kw;
  double target;
  Actions sent;  // every cycle
  double target_after;
};

// A case prints as its name, not as a dump of its bytes.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class HeatingRodApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(HeatingRodApplyTest, WritesTheBoundedTargetEveryCycle) {
  const ApplyCase& c = GetParam();
  RodHome home(c.rod, rod_config(c.max_kw));
  home.ctrl->power_device_surplus = c.target;
  EXPECT_EQ(home.update(), c.sent);
  EXPECT_EQ(home.update(), c.sent);
  EXPECT_EQ(home.ctrl->power_device_surplus, c.target_after);
  EXPECT_TRUE(home.ctrl->enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeatingRodApplyTest,
    ::testing::Values(
        // A minimum of 0: a target of 0 is a set-point like any other.
        ApplyCase{"min_0_target_0", {0, false, 0, 0}, 3.0, 0, {EXT(true), SP(0)}, 0},
        // Below the minimum: off, but only while the rod draws power.
        ApplyCase{"below_min_idle", {0, true, 0, 500}, 3.0, 0, {}, 0},
        // nymea takes no 0 W from a rod whose set-point starts at 500 W.
        ApplyCase{"below_min_drawing", {800, true, 800, 500}, 3.0, 0, {EXT(false)}, 0},
        ApplyCase{"truncated_to_whole_watts", {600, true, 600, 500}, 3.0, 634.9, {SP(634)}, 634.9},
        // The configured maximum bounds the set-point, not the target.
        ApplyCase{"above_max_power", {2600, true, 2500, 0}, 2.5, 2800, {SP(2500)}, 2800},
        ApplyCase{"max_power_below_min", {300, true, 300, 500}, 0.4, 450, {EXT(false)}, 0},
        // A configured maximum above what the rod accepts: the rod's maximum.
        ApplyCase{"above_state_max", {2900, true, 2900, 0, 3000}, 5.0, 4000, {SP(3000)}, 4000}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the grid operator's limit ----------------------------------------------------------------

struct LimitCase {
  const char* name;
  double limit;
  Rod rod;
  bool optimization_enabled;
  Actions sent;
};

// A case prints as its name, not as a dump of its bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class HeatingRodLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(HeatingRodLimitTest, KeepsTheRodAtOrBelowTheLimit) {
  const LimitCase& c = GetParam();
  RodHome home(c.rod, rod_config(3.0, c.optimization_enabled));
  home.rod.lpc_heating_power_limit = c.limit;
  home.ctrl->power_device_surplus = 1234;
  EXPECT_EQ(home.update(), c.sent);
  // Nothing else runs: the target stays, the user's switch is not followed.
  EXPECT_EQ(home.ctrl->power_device_surplus, 1234);
  EXPECT_TRUE(home.ctrl->enabled);
  EXPECT_EQ(home.ctrl->lpc_power_limit(), c.limit);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeatingRodLimitTest,
    ::testing::Values(
        // Drawing more: external control on and the limit, in whole watts at or
        // below it (the set-point state takes integers).
        LimitCase{"drawing_more", 800.5, {900, false, 2000}, true, {EXT(true), SP(800)}},
        LimitCase{"drawing_more_user_switch_off", 1000, {1500, false, 1500}, false,
                  {EXT(true), SP(1000)}},
        LimitCase{"limit_0", 0, {300, true, 300}, true, {SP(0)}},
        LimitCase{"drawing_exactly_the_limit", 800, {800, true, 800}, true, {}},
        LimitCase{"drawing_less_set_point_within", 1000, {500, true, 800}, true, {}},
        // Drawing less on a set-point above the limit (the water is hot): the
        // set-point comes down too, external control stays as it is.
        LimitCase{"set_point_above_limit", 1000, {200, true, 2000}, true, {SP(1000)}},
        LimitCase{"set_point_above_limit_external_off", 1000, {200, false, 2000}, true,
                  {SP(1000)}},
        LimitCase{"set_point_above_fractional_limit", 999.9, {0, true, 1000}, true, {SP(999)}},
        // Below the rod's lowest set-point, which nymea would refuse: its
        // external control goes off instead.
        LimitCase{"below_lowest_set_point", 300, {2000, true, 2000, 500}, true, {EXT(false)}},
        LimitCase{"below_lowest_set_point_idle", 499.9, {0, true, 500, 500}, true, {EXT(false)}},
        LimitCase{"below_lowest_set_point_external_off", 300, {0, false, 2000, 500}, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeatingRodController, LimitPathLogsTheLimitAsGiven) {
  RodHome home({900.7, false, 2000});
  home.rod.lpc_heating_power_limit = 800.5;
  logging::ScopedCapture cap("tavrik.controllers", logging::DEBUG);
  // The set-point goes out in whole watts; the messages show the limit itself.
  EXPECT_EQ(home.update(), (Actions{EXT(true), SP(800)}));
  EXPECT_EQ(cap->messages(), (std::vector<std::string>{
                                 "PLim is limited to 800.5 W.", "currentPower: 900 W",
                                 "PLim active. Reducing heating power to 800.5 W."}));

  cap->clear();
  home.rod.lpc_heating_power_limit = 1000.0;
  home.report({200, true, 2000});
  EXPECT_EQ(home.update(), (Actions{SP(1000)}));
  EXPECT_EQ(cap->messages(),
            (std::vector<std::string>{
                "PLim is limited to 1000.0 W.", "currentPower: 200 W",
                "PLim active. Lowering heating power set-point from 2000 W to 1000 W."}));
}

TEST(HeatingRodController, ALimitBelowTheLowestSetPointTurnsTheRodOffUntilItAllowsIt) {
  RodHome home({2000, true, 2000, 500});
  logging::ScopedCapture cap("tavrik.controllers", logging::INFO);
  home.rod.lpc_heating_power_limit = 300.0;
  EXPECT_EQ(home.update(), (Actions{EXT(false)}));
  EXPECT_EQ(cap->messages(), (std::vector<std::string>{
                                 "PLim 300.0 W lies below the heating rod's lowest set-point 500 "
                                 "W. Switching its external control off."}));
  home.report({0, false, 2000, 500});
  EXPECT_EQ(home.update(), Actions{});
  home.rod.lpc_heating_power_limit = 450.0;
  EXPECT_EQ(home.update(), Actions{});

  // The limit allows the lowest set-point: back on, at most at the limit.
  cap->clear();
  home.rod.lpc_heating_power_limit = 600.0;
  EXPECT_EQ(home.update(), (Actions{SP(600), EXT(true)}));
  EXPECT_EQ(cap->messages(), (std::vector<std::string>{
                                 "PLim 600.0 W allows the heating rod's lowest set-point again. "
                                 "Switching its external control on at 600 W."}));
  home.report({600, true, 600, 500});
  EXPECT_EQ(home.update(), Actions{});

  // Off for a limit that is then lifted: the surplus control takes over.
  home.rod.lpc_heating_power_limit = 0.0;
  EXPECT_EQ(home.update(), (Actions{EXT(false)}));
  home.report({0, false, 600, 500});
  home.rod.lpc_heating_power_limit = std::nullopt;
  home.ctrl->power_device_surplus = 0;
  EXPECT_EQ(home.update(), Actions{});
  home.ctrl->power_device_surplus = 800;
  EXPECT_EQ(home.update(), (Actions{EXT(true), SP(800)}));
}

TEST(HeatingRodController, LimitLiftedResumesWithTheTargetAsItStands) {
  RodHome home({1500, true, 1500, 500});
  home.ctrl->power_device_surplus = 1200;
  home.rod.lpc_heating_power_limit = 1000.0;
  EXPECT_EQ(home.update(), (Actions{SP(1000)}));
  home.rod.lpc_heating_power_limit = std::nullopt;
  home.report({1000, true, 1000, 500});
  EXPECT_EQ(home.update(), (Actions{SP(1200)}));
}

// --- the user's switch and the life of the controller ---------------------------------------------

TEST(HeatingRodController, FollowsTheUsersSwitch) {
  // A new controller starts enabled with target 0 (no enable()), so a rod that
  // draws power above its minimum is switched off at first (its external
  // control: nymea takes no 0 W below the 500 W minimum).
  RodHome home({1200, true, 1200, 500});
  logging::ScopedCapture cap("tavrik.controllers", logging::DEBUG);
  EXPECT_EQ(home.update(), (Actions{EXT(false)}));

  home.ctrl->power_device_surplus = 777;
  home.ctrl->heating_rod_config.optimizationEnabled = false;
  home.report({1200, true, 0, 500});
  cap->clear();
  EXPECT_EQ(home.update(), (Actions{EXT(false)}));
  EXPECT_EQ(cap->messages(),
            (std::vector<std::string>{
                "HeatingRod controller optimization disabled by user. Disabling controller.",
                "Disabling HeatingRodController"}));
  EXPECT_FALSE(home.ctrl->enabled);
  EXPECT_FALSE(home.ctrl->is_pv_optimization_enabled());
  EXPECT_EQ(home.ctrl->power_device_surplus, 777);
  // Disabled: the power flow's deltas come back whole, nothing is written.
  EXPECT_EQ(home.ctrl->accumulate_power_delta(500, 0), 500);
  home.report({1200, false, 0, 500});
  EXPECT_EQ(home.update(), Actions{});

  // On again: the target starts at what the rod draws, written in the same
  // cycle (the snapshot still shows external control off, so the set-point
  // path switches it on once more).
  home.ctrl->heating_rod_config.optimizationEnabled = true;
  cap->clear();
  EXPECT_EQ(home.update(), (Actions{EXT(true), EXT(true), SP(1200)}));
  EXPECT_EQ(cap->messages()[0],
            "HeatingRod controller optimization enabled by user. Enabling controller.");
  EXPECT_TRUE(home.ctrl->enabled);
  EXPECT_EQ(home.ctrl->power_device_surplus, 1200);
}

TEST(HeatingRodController, SwitchOffFaultAndCleanup) {
  RodHome home({1500, true, 1500, 500});
  logging::ScopedCapture cap("tavrik.controllers", logging::DEBUG);
  home.ctrl->power_device_surplus = 1500;
  EXPECT_TRUE(home.ctrl->request_switch_off());
  EXPECT_EQ(home.ctrl->power_device_surplus, 0);

  home.ctrl->power_device_surplus = 1500;
  home.ctrl->set_device_pv_surplus_fault_state();
  EXPECT_EQ(home.ctrl->power_device_surplus, 0);
  EXPECT_EQ(cap->messages(logging::ERROR),
            std::vector<std::string>{"NTP is not connected. Setting heating rod pv surplus power "
                                     "to 0 W to avoid overloading the grid."});
  EXPECT_TRUE(cap->has_code(100, logging::ERROR));
  EXPECT_EQ(home.update(), (Actions{EXT(false)}));

  // Cleanup: external control off, no set-point.
  home.report({1500, true, 1500, 500});
  EXPECT_EQ(home.sent_by([&] { home.ctrl->cleanup(); }), (Actions{EXT(false)}));
  EXPECT_FALSE(home.ctrl->enabled);
}

TEST(HeatingRodController, PowerFiguresCapabilitiesAndDeviceKind) {
  RodHome home({640, true, 640, 500, 3000}, rod_config(2.5));
  BaseController* ctrl = home.ctrl.get();
  ControllableController* controllable = is_controllable(ctrl);
  ASSERT_NE(controllable, nullptr);
  EXPECT_EQ(controllable->current_power(), 640);
  EXPECT_EQ(controllable->min_power(), 500);
  EXPECT_EQ(controllable->max_power(), 2500);
  EXPECT_NE(is_pv_surplus_fault(ctrl), nullptr);
  EXPECT_EQ(is_shiftable(ctrl), nullptr);

  devices::Switch sw("s");
  try {
    HeatingRodController wrong(sw, rod_config());
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class HeatingRod.");
  }
  EXPECT_EQ(sw.controller, nullptr);
}

TEST(HeatingRodController, UnusableConfigurationFields) {
  RodHome home({0, false, 0, 0});
  logging::ScopedCapture cap("tavrik.controllers", logging::WARNING);
  home.ctrl->heating_rod_config.maxElectricalPower = std::nullopt;
  EXPECT_EQ(home.ctrl->max_power(), 3000);
  EXPECT_EQ(home.ctrl->max_power(), 3000);
  home.ctrl->heating_rod_config.optimizationEnabled.set_json("yes");
  EXPECT_FALSE(home.ctrl->is_optimization_enabled());
  EXPECT_EQ(home.update(), (Actions{}));  // disabled; external control already off
  EXPECT_FALSE(home.ctrl->enabled);
  EXPECT_EQ(cap->count_code(104), 2u);
  EXPECT_EQ(cap->messages()[0],
            "Configuration field maxElectricalPower holds None. Using 3.0 instead.");
}

}  // namespace
}  // namespace tavrik::controllers
