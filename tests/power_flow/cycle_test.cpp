// The manager's cycle: dead time after a switch, the shiftable pass, the
// bounded control power, the controllable pass and the fault state; and a
// scenario over many cycles with the real PIDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "power_flow/support.hpp"
#include "tavrik/core/errors.hpp"

namespace tavrik::pftest {
namespace {

const std::string NET(power_flow::NET_ID);

class CycleTest : public PowerFlowTest {};

TEST_F(CycleTest, FirstCycleRunsTheShiftablePassAndTheControllablePass) {
  Home home;
  home.meter(-2000);
  auto& sw = home.sw("sw");
  auto& rod = home.rod("rod");
  PrioPowerFlowManager manager(home.dm());
  manager._priolist = entries({"sw", "rod"});

  manager.update();
  EXPECT_EQ(manager._active_priolist, (std::vector<std::string>{"sw", "rod"}));
  EXPECT_EQ(sw.shiftable_requests.size(), 1u);
  // Real PID with the constructor's gains: 5 % of the 2000 W excess.
  ASSERT_EQ(rod.deltas_offered.size(), 1u);
  EXPECT_DOUBLE_EQ(rod.deltas_offered[0].first, 100.0);
  EXPECT_DOUBLE_EQ(rod.power_device_surplus, 100.0);
}

struct DeadTimeCase {
  double elapsed;
  bool in_dead_time;
  std::optional<std::string> message;
};

TEST_F(CycleTest, DeadTimeBoundaryAndItsMessage) {
  const DeadTimeCase cases[] = {
      {0.2, true,
       "In switching dead time (1.0 min), skipping update for 59.8 sec more to stabilize the "
       "system."},
      {0.25, true,
       "In switching dead time (1.0 min), skipping update for 59.75 sec more to stabilize the "
       "system."},
      {10.0, true,
       "In switching dead time (1.0 min), skipping update for 50.0 sec more to stabilize the "
       "system."},
      {20.25, true,
       "In switching dead time (1.0 min), skipping update for 39.75 sec more to stabilize the "
       "system."},
      {20.3, true,
       "In switching dead time (1.0 min), skipping update for 39.7 sec more to stabilize the "
       "system."},
      {21.0, true, std::nullopt},
      // A backward step of the clock lengthens the dead time by its size.
      {-5.0, true, std::nullopt},
      {-10.0, true,
       "In switching dead time (1.0 min), skipping update for 70.0 sec more to stabilize the "
       "system."},
      {59.5, true, std::nullopt},
      {60.0, false, std::nullopt},
      {75.0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed);
    Home home;
    home.meter(-2000);
    auto& sw = home.sw("sw");
    PrioPowerFlowManager manager(home.dm());
    auto [main, net] = script_pids(manager, 100.0, 100.0);
    manager._priolist = entries({"sw"});
    manager._last_switching_time = clock.now();
    clock.advance(c.elapsed);
    cap->clear();

    manager.update();
    EXPECT_EQ(sw.shiftable_requests.empty(), c.in_dead_time);
    EXPECT_EQ(main->inputs.empty(), c.in_dead_time);
    // The means are refreshed in the dead time too.
    EXPECT_TRUE(manager.surplus_now.contains(NET));
    const auto info = messages(logging::INFO);
    if (c.message) {
      EXPECT_EQ(info, std::vector<std::string>{*c.message});
    } else {
      EXPECT_TRUE(info.empty());
    }
    manager.cleanup();
    clock.set(1700000000.0);
  }
}

TEST_F(CycleTest, DeadTimeFollowsTheTuningAndAZeroDeadTimeNeverHolds) {
  Home home;
  home.meter(-2000);
  auto& sw = home.sw("sw");
  PrioPowerFlowManager manager(home.dm());
  script_pids(manager);
  manager._priolist = entries({"sw"});
  DevConfigPvSurplus tuning;
  tuning.postSwitchTimeout = 0;
  signals::dev_config_pv_surplus_changed.send(std::any{}, tuning);
  sw.shiftable_results = {800, -800, 800};

  for (int cycle = 0; cycle < 3; ++cycle) manager.update();  // no clock advance at all
  EXPECT_EQ(sw.shiftable_requests.size(), 3u);
}

TEST_F(CycleTest, DaylightSavingChangeDoesNotStretchTheDeadTime) {
  // 2024-10-27 02:59:40 CEST; 61 s later the local clock reads 02:00:41 CET.
  clock.set(1729990780.0);
  Home home;
  home.meter(-2000);
  auto& sw = home.sw("sw");
  PrioPowerFlowManager manager(home.dm());
  script_pids(manager);
  manager._priolist = entries({"sw"});
  sw.shiftable_results = {1200};

  manager.update();
  ASSERT_EQ(manager._last_switching_time, 1729990780.0);
  clock.advance(30);
  manager.update();
  EXPECT_EQ(sw.shiftable_requests.size(), 1u);  // in the dead time
  clock.advance(31);
  EXPECT_LT(clock.local_now(), DateTime::local_from_timestamp(1729990780.0));
  manager.update();
  EXPECT_EQ(sw.shiftable_requests.size(), 2u);  // 61 s later: the dead time is over
}

TEST_F(CycleTest, SwitchingEndsTheCycleBeforeThePids) {
  Home home;
  home.meter(-2000);
  auto& sw = home.sw("sw");
  auto& rod = home.rod("rod");
  sw.shiftable_result = 1500;
  PrioPowerFlowManager manager(home.dm());
  auto [main, net] = script_pids(manager, 100.0, 100.0);
  manager._priolist = entries({"sw", "rod"});
  cap->clear();

  manager.update();
  EXPECT_EQ(manager._last_switching_time, clock.now());
  EXPECT_TRUE(main->inputs.empty());
  EXPECT_TRUE(net->inputs.empty());
  EXPECT_TRUE(rod.deltas_offered.empty());
  EXPECT_EQ(messages(logging::INFO),
            std::vector<std::string>{"while handling shiftable loads, a load has switched, wait "
                                     "for next update to continue."});
}

struct ControlCase {
  const char* name;
  bool fully_managed;
  std::optional<double> main_output;
  std::optional<double> net_output;
  double main_input;                     // expected: minus the solar excess
  double net_input;                      // expected: minus the net excess
  std::vector<std::string> visit_order;  // accumulate_power_delta calls
  bool error86;
};

TEST_F(CycleTest, ControlPowerAndVisitingOrder) {
  // Grid import 300 W, battery charging 1000 W.
  const ControlCase cases[] = {
      {"positive: the list in priority order", false, 12, 50, -700, 300, {"A"}, false},
      {"negative: the list reversed", false, -12, 50, -700, 300, {"B", "A"}, false},
      {"exactly 0: no pass", false, 0.0, 50, -700, 300, {}, false},
      {"fully managed: the main PID sees the grid meter alone", true, 12, 50, 300, 300, {"A"},
       false},
      {"no output from the main PID", false, std::nullopt, 50, -700, 300, {}, true},
      {"no output from the net PID", false, 12, std::nullopt, -700, 300, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.meter(300);
    home.battery_device("bat", 1000);  // no controller: not in the lists
    auto& a = home.rod("A");
    auto& b = home.rod("B");
    std::vector<std::string> visits;
    a.accumulate_rule = [&](double, double) {
      visits.push_back("A");
      return 0.0;
    };
    b.accumulate_rule = [&](double, double) {
      visits.push_back("B");
      return 0.0;
    };
    PrioPowerFlowManager manager(home.dm());
    manager.fully_managed_battery = c.fully_managed;
    auto [main, net] = script_pids(manager, c.main_output, c.net_output);
    std::vector<std::string> pid_order;
    main->on_compute = [&] { pid_order.push_back("main"); };
    net->on_compute = [&] { pid_order.push_back("net"); };
    manager._priolist = entries({"A", "B"});
    cap->clear();

    manager.update();
    EXPECT_EQ(pid_order, (std::vector<std::string>{"net", "main"}));
    EXPECT_EQ(main->inputs, std::vector<double>{c.main_input});
    EXPECT_EQ(net->inputs, std::vector<double>{c.net_input});
    EXPECT_EQ(visits, c.visit_order);
    EXPECT_EQ(cap->count_code(86), c.error86 ? 1u : 0u);
    if (c.error86) {
      EXPECT_EQ(messages(logging::ERROR),
                std::vector<std::string>{"PrioPowerFlowManager: control_power is None!"});
    }
    manager.cleanup();
  }
}

TEST_F(CycleTest, DisconnectedMeterSendsControllersToTheirSafeStates) {
  Home home;
  home.meter(-2000, false);
  auto& sw = home.sw("sw");
  auto& rod = home.rod("rod");
  PrioPowerFlowManager manager(home.dm());
  auto [main, net] = script_pids(manager, 100.0, 100.0);
  manager._priolist = entries({"sw", "rod"});

  manager.update();
  EXPECT_EQ(sw.fault_state_calls, 2);  // smoothing step and cycle
  EXPECT_EQ(rod.fault_state_calls, 2);
  EXPECT_EQ(cap->count_code(95), 1u);  // a lasting condition: logged when it starts
  EXPECT_EQ(sw.shiftable_requests.size(), 1u);  // the pass still ran, on a net of 0 W
  EXPECT_EQ(sw.shiftable_requests[0].first, 0.0);
  EXPECT_TRUE(main->inputs.empty());
  EXPECT_TRUE(rod.deltas_offered.empty());

  // In the dead time the cycle ends before the second fault state; the
  // condition goes on at debug.
  manager._last_switching_time = clock.now();
  cap->clear();
  manager.update();
  EXPECT_EQ(sw.fault_state_calls, 3);
  EXPECT_EQ(rod.fault_state_calls, 3);
  EXPECT_EQ(cap->count_code(95), 0u);
  EXPECT_EQ(messages(logging::DEBUG),
            std::vector<std::string>{
                "PrioPowerFlowManager: NTP is not connected. Cannot calculate solar excess."});

  // The meter reads again: each controller is told every cycle (the dead
  // time's too) until the meter has read for the hold time; then the manager
  // says so once and stops telling.
  const std::string ended =
      "No longer the case: PrioPowerFlowManager: NTP is not connected. Cannot calculate solar "
      "excess.";
  home.set_meter(-2000, true);
  cap->clear();
  manager.update();
  manager._last_switching_time.reset();
  manager.update();
  EXPECT_EQ(sw.fault_state_calls, 3);
  EXPECT_EQ(sw.fault_ended_calls, 2);
  EXPECT_EQ(rod.fault_ended_calls, 2);
  clock.advance(controllers::PV_SURPLUS_FAULT_HOLD_S);
  manager.update();
  manager.update();
  EXPECT_EQ(sw.fault_ended_calls, 3);
  EXPECT_EQ(rod.fault_ended_calls, 3);
  const auto info = messages(logging::INFO);  // besides the dead time's note
  EXPECT_EQ(std::count(info.begin(), info.end(), ended), 1);

  // Offline once more: logged again.
  home.set_meter(-2000, false);
  cap->clear();
  manager.update();
  EXPECT_EQ(cap->count_code(95), 1u);
  EXPECT_EQ(sw.fault_ended_calls, 3);

  // No grid meter at all: the error leaves update().
  Home bare;
  PrioPowerFlowManager lonely(bare.dm());
  EXPECT_THROW(lonely.update(), Error);
  lonely.cleanup();
}

// Many cycles with the real PIDs: a switch claims the surplus, the dead time
// holds the sharing, then the heating rod takes the rest step by step.
TEST_F(CycleTest, ScenarioSwitchThenDeadTimeThenRampingRod) {
  Home home;
  home.meter(-2000);
  auto& sw = home.sw("sw");
  auto& rod = home.rod("rod");
  sw.shiftable_rule = [&](double mean, double now) {
    if (!sw.surplus_desired_switch && mean >= 1000 && now >= 1000) {
      sw.surplus_desired_switch = true;
      return 1500.0;
    }
    return 0.0;
  };
  DevConfigPvSurplus tuning;
  tuning.filterTimeConstant = 3;  // alpha = 1 - exp(-0.5) ~ 0.39
  tuning.postSwitchTimeout = 10;
  tuning.pidKp = 0.05;
  signals::dev_config_pv_surplus_changed.send(std::any{}, tuning);
  send_lists(entries({"sw", "rod"}), {});
  PrioPowerFlowManager manager(home.dm());

  // Cycle 1: the switch's mean (787 W) is below its threshold; the rod gets 5 %.
  manager.update();
  EXPECT_TRUE(manager._last_switching_time == std::nullopt);
  EXPECT_DOUBLE_EQ(rod.power_device_surplus, 100.0);

  // Cycle 2: the mean crosses 1000 W; the switch claims 1500 W and ends the cycle.
  clock.advance(0.5);
  manager.update();
  ASSERT_TRUE(sw.surplus_desired_switch);
  EXPECT_EQ(manager._last_switching_time, clock.now());
  EXPECT_EQ(rod.deltas_offered.size(), 1u);
  home.set_power(*home.dm().get_device_by_id("sw"), 1500);
  home.set_meter(-500);

  // 10 s of dead time: 19 more cycles without sharing.
  for (int cycle = 0; cycle < 19; ++cycle) {
    clock.advance(0.5);
    manager.update();
  }
  EXPECT_EQ(rod.deltas_offered.size(), 1u);
  EXPECT_EQ(sw.shiftable_requests.size(), 2u);

  // Then the remaining export of 500 W goes to the rod, 25 W per cycle.
  for (int cycle = 0; cycle < 4; ++cycle) {
    clock.advance(0.5);
    manager.update();
  }
  EXPECT_EQ(sw.shiftable_requests.size(), 6u);
  EXPECT_EQ(rod.deltas_offered.size(), 5u);
  EXPECT_DOUBLE_EQ(rod.power_device_surplus, 200.0);
}

}  // namespace
}  // namespace tavrik::pftest
