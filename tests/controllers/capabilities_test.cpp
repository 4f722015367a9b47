/*
 * Tests the four capability probes (is_controllable, is_shiftable, is_pv_surplus_fault,
 * is_battery_prio), each taking a BaseController pointer and returning either that controller seen
 * through the capability interface or null. Household gives one device of each kind a first
 * snapshot so the controller doubles can read their accessors, and probe folds the four results
 * into a Membership row that is compared per controller kind. The tests pin down which kinds
 * qualify and which accessors each probe reads. They also check that a missing member or state
 * means no capability while any other exception escapes, and that the doubles' scripted behaviour
 * holds for the power-flow tests.
 */
#include "tavrik/controllers/capabilities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "fakes/device_snapshot.hpp"
#include "fakes/controller_doubles.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik::controllers {
namespace {

using fakes::BatteryControllerDouble;
using fakes::CPControllerDouble;
using fakes::HeatingRodControllerDouble;
using fakes::PVControllerDouble;
using fakes::PVSurplusHPControllerDouble;
using fakes::SGReadyHPControllerDouble;
using fakes::SwitchControllerDouble;
using test::snapshot;

// Builds the ranged state shape that snapshots take, e.g. range(16, 6, 32) gives {"value": 16,
// "minValue": 6, "maxValue": 32}.
json range(int value, int lo, int hi) {
  return {{"value", value}, {"minValue", lo}, {"maxValue", hi}};
}

// One device of every consumer kind and the PV, each with a first snapshot.
struct Household {
  devices::Battery battery{"battery"};
  devices::PV pv{"pv"};
  devices::Switch sw{"switch"};
  devices::ChargePoint cp{"cp"};
  devices::HeatPump sg_hp{"sg-hp"};
  // A second HeatPump device, so that the SG-Ready and PV-surplus heat-pump doubles each wrap
  // their own device.
  devices::HeatPump pv_hp{"pv-hp"};
  devices::HeatingRod rod{"rod"};

  // Without these snapshots any accessor that reads the device fails, and the probes would report
  // no capability (see DeviceWithoutSnapshotMeansNoCapability).
  Household() {
    snapshot(battery, {{"currentPower", 800.0},
                       {"capacity", 10.0},
                       {"batteryCritical", false},
                       {"batteryLevel", range(55, 0, 100)}});
    snapshot(pv, {{"totalEnergyProduced", 10.0}, {"currentPower", -3000.0}});
    snapshot(sw, {{"totalEnergyConsumed", 1.0}, {"currentPower", 0.0}, {"power", false}});
    snapshot(cp, {{"power", true},
                  {"maxChargingCurrent", range(16, 6, 32)},
                  {"pluggedIn", true},
                  {"charging", true},
                  {"phaseCount", range(3, 1, 3)},
                  {"currentPower", 4140}});
    snapshot(sg_hp, {{"currentPower", 1500.0}, {"sgReadyMode", "Standard"}});
    snapshot(pv_hp, {{"currentPower", 700.0}});
    snapshot(rod, {{"totalEnergyConsumed", 1.0},
                   {"currentPower", 1200.0},
                   {"activateControlConsumer", true},
                   {"powerSetpointConsumer", range(1200, 0, 3000)}});
  }
};

// One flag per probe, in the order controllable, shiftable, PV-surplus fault, battery prio; the
// defaulted == lets EXPECT_EQ compare whole rows.
struct Membership {
  bool controllable, shiftable, fault, battery_prio;
  bool operator==(const Membership&) const = default;
};

// Only checks for null, so a capability lost to a swallowed error and a kind that never has it
// both read as false.
Membership probe(BaseController& c) {
  return {is_controllable(&c) != nullptr, is_shiftable(&c) != nullptr,
          is_pv_surplus_fault(&c) != nullptr, is_battery_prio(&c) != nullptr};
}

TEST(Capabilities, MembershipOfEveryControllerKind) {
  Household h;
  BatteryControllerDouble battery(h.battery);
  PVControllerDouble pv(h.pv);
  SwitchControllerDouble sw(h.sw);
  CPControllerDouble cp(h.cp);
  SGReadyHPControllerDouble sg(h.sg_hp);
  PVSurplusHPControllerDouble pvhp(h.pv_hp);
  HeatingRodControllerDouble rod(h.rod);

  struct Row {
    const char* kind;
    BaseController* ctrl;
    Membership expected;
  };
  // The expected table: only the battery has battery prio, the PV controller has none of the four,
  // and the charge point is the one kind that is both controllable and shiftable.
  const Row rows[] = {
      {"battery", &battery, {true, false, true, true}},
      {"PV", &pv, {false, false, false, false}},
      {"switch", &sw, {false, true, true, false}},
      {"charge point", &cp, {true, true, true, false}},
      {"SG-Ready heat pump", &sg, {false, true, true, false}},
      {"PV-surplus heat pump", &pvhp, {false, true, true, false}},
      {"heating rod", &rod, {true, false, true, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(probe(*row.ctrl), row.expected);
  }
  // The probe hands out the controller itself as the capability.
  EXPECT_EQ(is_controllable(&battery), static_cast<ControllableController*>(&battery));
  EXPECT_EQ(is_battery_prio(&battery), static_cast<BatteryPrioController*>(&battery));
  EXPECT_EQ(is_shiftable(&cp), static_cast<ShiftableController*>(&cp));
  // The SG-Ready heat pump has a current power but no power limits or ramp.
  EXPECT_EQ(sg.current_power(), 1500.0);

  // Null in gives null out for every probe, without throwing.
  EXPECT_EQ(is_controllable(nullptr), nullptr);
  EXPECT_EQ(is_shiftable(nullptr), nullptr);
  EXPECT_EQ(is_pv_surplus_fault(nullptr), nullptr);
  EXPECT_EQ(is_battery_prio(nullptr), nullptr);
}

TEST(Capabilities, SwitchIsShiftableThroughTheBaseLock) {
  ManualClock clock;
  ScopedClock use(clock);
  Household h;
  SwitchControllerDouble sw(h.sw);
  // With the last switch at now and a minimum on-time of 300, switch-down stays blocked until the
  // clock has advanced by those 300.
  sw.last_switch_time = clock.now();
  sw.duration_min_after_turn_on = 300;
  ShiftableController* cap = is_shiftable(&sw);
  ASSERT_NE(cap, nullptr);
  EXPECT_TRUE(cap->switch_down_blocked());
  EXPECT_FALSE(cap->device_can_be_switched_down());
  // While blocked, the switch-off request is refused and returns false.
  EXPECT_FALSE(cap->request_switch_off());
  clock.advance(300);
  // After exactly 300 the block has ended, so elapsed time equal to the minimum no longer blocks.
  EXPECT_FALSE(cap->switch_down_blocked());
  EXPECT_TRUE(cap->request_switch_off());
}

TEST(Capabilities, EveryAccessorIsReadOnce) {
  Household h;
  CPControllerDouble cp(h.cp);
  BatteryControllerDouble battery(h.battery);
  std::vector<std::string> read;
  // Records every accessor name the probe touches; the lists are sorted because the read order is
  // not fixed, and exact equality proves each member is read once.
  auto hook = [&](std::string_view member) { read.emplace_back(member); };
  cp.accessor_hook = hook;
  battery.accessor_hook = hook;

  is_controllable(&cp);
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"current_power", "max_power", "min_power"}));
  read.clear();
  is_shiftable(&cp);
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"daily_runtime_exceeded", "switch_down_blocked"}));
  read.clear();
  is_battery_prio(&battery);
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"battery_power_rate_limit", "current_power"}));
  read.clear();
  is_pv_surplus_fault(&battery);
  // The PV-surplus fault probe reads no accessor at all, which is why it survives every accessor
  // failure below.
  EXPECT_TRUE(read.empty());
}

// An accessor that fails because something it reads is missing: no capability
// for that test, the others are unaffected.
TEST(Capabilities, MissingMemberMeansNoCapability) {
  Household h;
  BatteryControllerDouble battery(h.battery);
  battery.accessor_hook = [](std::string_view member) {
    // An AttributeError here removes only battery prio; is_controllable still succeeds because it
    // never reads battery_power_rate_limit.
    if (member == "battery_power_rate_limit") throw AttributeError("no batteryPowerRateLimit");
  };
  EXPECT_EQ(probe(battery), (Membership{true, false, true, false}));

  CPControllerDouble cp(h.cp);
  cp.accessor_hook = [](std::string_view member) {
    // Losing max_power costs the charge point its controllable capability but leaves it shiftable.
    if (member == "max_power") throw AttributeError("no maxChargingCurrent");
  };
  EXPECT_EQ(probe(cp), (Membership{false, true, true, false}));

  SwitchControllerDouble sw(h.sw);
  sw.accessor_hook = [](std::string_view member) {
    if (member == "daily_runtime_exceeded") throw AttributeError("no runtime");
  };
  // With daily_runtime_exceeded unreadable the switch loses its shiftable capability and keeps
  // only the fault one.
  EXPECT_EQ(probe(sw), (Membership{false, false, true, false}));
}

TEST(Capabilities, MissingStateMeansNoCapability) {
  // current_power read from a device whose optional currentPower is absent.
  Household h;
  devices::ChargePoint cp_dev("cp2");
  snapshot(cp_dev, {{"power", true},
                    {"maxChargingCurrent", range(16, 6, 32)},
                    {"pluggedIn", true},
                    {"charging", false},
                    {"phaseCount", range(3, 1, 3)}});
  // Without currentPower in the snapshot, current_power fails as a missing state and
  // is_controllable gives null.
  CPControllerDouble cp(cp_dev);
  EXPECT_EQ(probe(cp), (Membership{false, true, true, false}));
  cp.current_power_w = 0.0;  // scripted: readable again
  EXPECT_EQ(probe(cp), (Membership{true, true, true, false}));
}

TEST(Capabilities, DeviceWithoutSnapshotMeansNoCapability) {
  devices::Battery fresh("fresh");
  BatteryControllerDouble battery(fresh);  // current_power reads the device
  // A device that never got a snapshot fails current_power, which costs both controllable and
  // battery prio, since both probes read it.
  EXPECT_EQ(probe(battery), (Membership{false, false, true, false}));
}

TEST(Capabilities, OtherFailuresPropagate) {
  Household h;
  BatteryControllerDouble battery(h.battery);
  battery.accessor_hook = [](std::string_view member) {
    // A ValueError is not a missing member, so is_battery_prio lets it escape, while
    // is_controllable is unaffected because it does not read this accessor.
    if (member == "battery_power_rate_limit") throw ValueError("broken");
  };
  EXPECT_THROW(is_battery_prio(&battery), ValueError);
  EXPECT_NE(is_controllable(&battery), nullptr);

  // An assertion of a device that has a snapshot is a real fault.
  HeatingRodControllerDouble rod(h.rod);
  rod.accessor_hook = [](std::string_view member) {
    if (member == "min_power") throw AssertionError("");
  };
  EXPECT_THROW(is_controllable(&rod), AssertionError);

  SGReadyHPControllerDouble sg(h.sg_hp);
  // Every accessor throws KeyError and is_shiftable passes it on, yet is_pv_surplus_fault still
  // succeeds because it reads none of them.
  sg.accessor_hook = [](std::string_view) { throw KeyError("x"); };
  EXPECT_THROW(is_shiftable(&sg), KeyError);
  EXPECT_NE(is_pv_surplus_fault(&sg), nullptr);
}

// --- the doubles serve the power-flow tests ---------------------------------------------------

TEST(ControllerDoubles, ControllableDoublesRunTheRealRampAndRecord) {
  Household h;
  HeatingRodControllerDouble rod(h.rod);  // current power 1200 W from the device
  rod.power_device_surplus = 1000;
  // The ramp is the real one, working on the device's 1200 W reading: offering 10 and 500 with a
  // surplus of 1000 returns -200 and leaves the surplus at 1210.
  EXPECT_EQ(rod.accumulate_power_delta(10, 500), -200);
  EXPECT_EQ(rod.power_device_surplus, 1210);
  // A scripted rule replaces the ramp's result; here it halves the delta, so 300 gives 150.
  rod.accumulate_rule = [](double d, double) { return d / 2; };
  EXPECT_EQ(rod.accumulate_power_delta(300, 0), 150);
  // Every offer is recorded, including the one made before the rule was set.
  EXPECT_EQ(rod.deltas_offered, (std::vector<std::pair<double, double>>{{10, 500}, {300, 0}}));
  EXPECT_TRUE(rod.request_switch_off());
  // The accepted switch-off also zeroes the surplus.
  EXPECT_EQ(rod.power_device_surplus, 0);
}

TEST(ControllerDoubles, ShiftableAndBatteryScripts) {
  Household h;
  SwitchControllerDouble sw(h.sw);
  // The results are answered in order; once they run out the answer is 0.0, and every request is
  // recorded anyway.
  sw.shiftable_results = {500.0, -500.0};
  EXPECT_EQ(sw.handle_shiftable_power_request(600, 650), 500.0);
  EXPECT_EQ(sw.handle_shiftable_power_request(100, 90), -500.0);
  EXPECT_EQ(sw.handle_shiftable_power_request(100, 90), 0.0);
  EXPECT_EQ(sw.shiftable_requests.size(), 3u);

  BatteryControllerDouble battery(h.battery);
  battery.prio_soc = {true, false};
  battery.margin_reserve = 100;
  EXPECT_TRUE(battery.prio_soc_reached());
  EXPECT_FALSE(battery.prio_soc_reached(1));
  // Answers are indexed by the argument (default 0). An index past the list throws IndexError, but
  // it is still recorded in prio_soc_indices.
  EXPECT_THROW(battery.prio_soc_reached(2), IndexError);
  EXPECT_EQ(battery.prio_soc_indices, (std::vector<int>{0, 1, 2}));
  // The reserve is subtracted: 250 - 100 = 150.
  EXPECT_EQ(battery.preserve_battery_control_margin(250), 150);
  EXPECT_EQ(battery.current_power(), 800.0);
  // Until available_power is set, the available power falls back to current_power, which is 800 W
  // from the snapshot.
  EXPECT_EQ(battery.available_power_for_system(), 800.0);
  battery.available_power = 5.0;
  EXPECT_EQ(battery.available_power_for_system(), 5.0);
}

TEST(ControllerDoubles, FaultStatesLogTheKindsCodes) {
  Household h;
  BatteryControllerDouble battery(h.battery);
  SwitchControllerDouble sw(h.sw);
  CPControllerDouble cp(h.cp);
  SGReadyHPControllerDouble sg(h.sg_hp);
  PVSurplusHPControllerDouble pvhp(h.pv_hp);
  HeatingRodControllerDouble rod(h.rod);
  struct Row {
    BaseController* ctrl;
    long long code;
  };
  // Each controller kind logs its own error code when it enters the fault state.
  const Row rows[] = {{&battery, 96}, {&cp, 97}, {&pvhp, 98}, {&sg, 99}, {&rod, 100}, {&sw, 101}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    // A non-zero surplus is set first so that the reset done by the fault state can be seen
    // afterwards.
    row.ctrl->power_device_surplus = 700;
    is_pv_surplus_fault(row.ctrl)->set_device_pv_surplus_fault_state();
    EXPECT_TRUE(cap->has_code(row.code, logging::ERROR));
  }
  EXPECT_EQ(battery.power_device_surplus, 0);
  EXPECT_EQ(cp.power_device_surplus, 0);
  EXPECT_EQ(rod.power_device_surplus, 0);
  EXPECT_EQ(sg.desired_pv_sg_ready_level, devices::SGReady::Standard);
  EXPECT_EQ(pvhp.pv_surplus, -500.0);
  // Only three of the doubles count calls; each got one call in the loop, so the sum is 3.
  EXPECT_EQ(battery.fault_state_calls + sw.fault_state_calls + cp.fault_state_calls, 3);
}

}  // namespace
}  // namespace tavrik::controllers
