// The manager's state: construction, tuning from the PV-surplus settings, the
// battery flag, the smoothing of the available powers and the fault state.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "power_flow/support.hpp"
#include "tavrik/core/errors.hpp"

namespace tavrik::pftest {
namespace {

class ManagerStateTest : public PowerFlowTest {};

TEST_F(ManagerStateTest, ConstructionDefaults) {
  Home home;
  PrioPowerFlowManager manager(home.dm());
  // Both PIDs, for net plus battery and for net only, start with the same gains, set-point and
  // ±1000 output limits.
  for (const PID* pid : {manager.pid_surplus.get(), manager.pid_surplus_net_only.get()}) {
    EXPECT_EQ(pid->Kp, 0.05);
    EXPECT_EQ(pid->Ki, 0.0);
    EXPECT_EQ(pid->Kd, 0.0);
    EXPECT_EQ(pid->setpoint, 0.0);
    EXPECT_EQ(pid->output_limits(), (PID::Limits{-1000.0, 1000.0}));
  }
  EXPECT_EQ(manager._switching_dead_time, 60.0);
  EXPECT_EQ(manager._last_switching_time, std::nullopt);
  EXPECT_EQ(manager.alpha, 0.005);
  EXPECT_FALSE(manager.fully_managed_battery);
  EXPECT_TRUE(manager._priolist.empty());
  EXPECT_TRUE(manager.surplus_mean.empty());
  EXPECT_EQ(manager.log().name(),
            "tavrik.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager");
  EXPECT_EQ(messages(logging::DEBUG),
            (std::vector<std::string>{
                "Starting PrioPowerFlowManager net+battery Controller due to activation of pv "
                "surplus control",
                "Starting PrioPowerFlowManager net Controller due to activation of pv surplus "
                "control"}));
}

// Records sent before the manager exists are kept by the signals and replayed to it on
// construction. The manager then takes the default tuning: Kp 0.001 on both PIDs and alpha = 1 -
// exp(-0.0025).
TEST_F(ManagerStateTest, RecordsSentBeforeConstructionAreReplayed) {
  BatteryConfiguration battery;
  battery.fullymanagableBattery = true;
  signals::battery_config_changed.send(std::any{}, battery);
  DevConfigPvSurplus tuning;
  tuning.postSwitchTimeout = 30;
  signals::dev_config_pv_surplus_changed.send(std::any{}, tuning);

  Home home;
  PrioPowerFlowManager manager(home.dm());
  EXPECT_TRUE(manager.fully_managed_battery);
  EXPECT_EQ(manager.pid_surplus->Kp, 0.001);
  EXPECT_EQ(manager.pid_surplus_net_only->Kp, 0.001);
  // The expected weights here and below fit alpha = 1 - exp(-1.5 / filterTimeConstant): 600 gives
  // exponent 0.0025, 300 gives 0.005 and 60 gives 0.025.
  EXPECT_EQ(manager.alpha, 1.0 - std::exp(-0.0025));
  EXPECT_EQ(manager._switching_dead_time, 30.0);
}

// Tuning: each row is one record sent after the default record.
struct TuningCase {
  const char* name;
  json changes;  // keys of the record that differ from the defaults
  // True when the record changes a PID value; both PIDs are then reset once.
  bool pids_reset;
  // True when the record changes the filter time constant, which clears surplus_mean.
  bool means_cleared;
  double dead_time;
  std::vector<std::string> debug;  // messages logged by the record
  // ERROR messages expected; each invalid value logs one and keeps its old setting.
  int errors;
};

TEST_F(ManagerStateTest, TuningTable) {
  const double default_alpha = 1.0 - std::exp(-0.0025);
  const TuningCase cases[] = {
      {"same record again: nothing", json::object(), false, false, 60.0, {}, 0},
      {"only the set-point: both PIDs take all four values", {{"pidSetpoint", 50.0}}, true, false,
       60.0, {}, 0},
      {"a gain", {{"pidKi", 0.01}}, true, false, 60.0, {}, 0},
      {"only the filter time constant: means cleared",
       {{"filterTimeConstant", 300}},
       false,
       true,
       60.0,
       {"Updated new alpha 0.00498752080731768 for EWMA: 0.0024968776025399153, "
        "filterTimeConstant: 300"},
       0},
      {"dead time 0", {{"postSwitchTimeout", 0}}, false, false, 0.0,
       {"Updated switching dead time to 0 seconds"}, 0},
      {"filter time constant 0 keeps the weight", {{"filterTimeConstant", 0}}, false, false, 60.0,
       {}, 1},
      {"negative filter time constant keeps the weight", {{"filterTimeConstant", -600}}, false,
       false, 60.0, {}, 1},
      {"a gain sent as null keeps the gain", {{"pidKp", nullptr}}, false, false, 60.0, {}, 1},
      {"a dead time of the wrong type keeps the dead time", {{"postSwitchTimeout", "soon"}}, false,
       false, 60.0, {}, 1},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signals::dev_config_pv_surplus_changed.send(std::any{}, DevConfigPvSurplus{});
    Home home;
    PrioPowerFlowManager manager(home.dm());
    auto [main, net] = script_pids(manager);
    // The scripted PIDs are set to the default record's values, so only the row's changes differ
    // from what they hold.
    for (ScriptedPID* pid : {main, net}) {
      pid->Kp = 0.001;
      pid->Ki = pid->Kd = pid->setpoint = 0.0;
    }
    manager.surplus_mean = {{"sw", 100.0}};
    manager.surplus_now = {{"sw", 100.0}};
    // Cleared so the expected debug and error messages are only those of the row's record.
    cap->clear();

    json record(DevConfigPvSurplus{}.to_json());
    // The row's keys are laid over the default record's JSON.
    for (auto it = c.changes.begin(); it != c.changes.end(); ++it) record[it.key()] = it.value();
    signals::dev_config_pv_surplus_changed.send(std::any{}, DevConfigPvSurplus::from_json(record));

    // Expectations come from the same parsed record. Where a field is empty, value_or expects the
    // value the PID was set to above.
    const DevConfigPvSurplus parsed = DevConfigPvSurplus::from_json(record);
    for (ScriptedPID* pid : {main, net}) {
      EXPECT_EQ(pid->resets, c.pids_reset ? 1 : 0);
      EXPECT_EQ(pid->Kp, parsed.pidKp.value_or(0.001));
      EXPECT_EQ(pid->Ki, parsed.pidKi.value_or(0.0));
      EXPECT_EQ(pid->setpoint, parsed.pidSetpoint.value_or(0.0));
      EXPECT_EQ(pid->output_limits(), (PID::Limits{-1000.0, 1000.0}));
    }
    EXPECT_EQ(manager.surplus_mean.empty(), c.means_cleared);
    // Tuning never clears surplus_now; only the means restart.
    EXPECT_EQ(manager.surplus_now.size(), 1u);
    if (!c.means_cleared) {
      EXPECT_EQ(manager.alpha, default_alpha);
    }
    EXPECT_EQ(manager._switching_dead_time, c.dead_time);
    EXPECT_EQ(messages(logging::DEBUG), c.debug);
    EXPECT_EQ(static_cast<int>(messages(logging::ERROR).size()), c.errors);
    manager.cleanup();
  }
}

// The manager built without a kept record starts at Kp 0.05 and alpha 0.005, so the default record
// changes both. That resets the PIDs, clears the means and logs the new alpha beside the old one.
TEST_F(ManagerStateTest, DefaultRecordRetunesAndClearsTheMeans) {
  Home home;
  PrioPowerFlowManager manager(home.dm());
  auto [main, net] = script_pids(manager);
  main->Kp = net->Kp = 0.05;
  manager.surplus_mean = {{"a", 1.0}};
  manager.surplus_now = {{"a", 1.0}};
  cap->clear();

  signals::dev_config_pv_surplus_changed.send(std::any{}, DevConfigPvSurplus{});
  EXPECT_EQ(main->Kp, 0.001);
  EXPECT_EQ(net->Kp, 0.001);
  EXPECT_EQ(main->resets, 1);
  EXPECT_EQ(net->resets, 1);
  EXPECT_NEAR(manager.alpha, 0.0024969, 1e-7);
  EXPECT_TRUE(manager.surplus_mean.empty());
  EXPECT_EQ(manager.surplus_now.size(), 1u);
  EXPECT_EQ(manager._switching_dead_time, 60.0);
  EXPECT_EQ(messages(logging::DEBUG),
            std::vector<std::string>{"Updated new alpha 0.0024968776025399153 for EWMA: 0.005, "
                                     "filterTimeConstant: 600"});
}

TEST_F(ManagerStateTest, BatteryFlagFollowsTheConfiguration) {
  Home home;
  PrioPowerFlowManager manager(home.dm());
  cap->clear();
  // Sending true twice shows a repeated value logs nothing.
  for (bool flag : {true, true, false}) {
    BatteryConfiguration config;
    config.fullymanagableBattery = flag;
    signals::battery_config_changed.send(std::any{}, config);
    EXPECT_EQ(manager.fully_managed_battery, flag);
  }
  EXPECT_TRUE(cap->entries().empty());

  // A string where a bool is expected gives false and one ERROR message.
  BatteryConfiguration odd = BatteryConfiguration::from_json(json{{"fullymanagableBattery", "yes"}});
  signals::battery_config_changed.send(std::any{}, odd);
  EXPECT_FALSE(manager.fully_managed_battery);
  EXPECT_EQ(messages(logging::ERROR).size(), 1u);
}

// --- smoothing ---------------------------------------------------------------------------

TEST_F(ManagerStateTest, EwmaStartsFromZeroAndLockedDevicesReportZeroNow) {
  // With alpha 0.5 and means starting at 0: 0.5 * 1000 + 0.5 * 0 = 500, then 0.5 * 1000 + 0.5 *
  // 500 = 750. _get_mean takes the new value first: 0.5 * 200 + 0.5 * 100 = 150.
  Home home;
  PrioPowerFlowManager manager(home.dm());
  manager.alpha = 0.5;
  manager.update_pv_power_measurement("a", 1000.0, true);
  EXPECT_EQ(manager.surplus_mean["a"], 500.0);
  EXPECT_EQ(manager.surplus_now["a"], 1000.0);
  // A false third argument marks the device locked, so its now value is 0 while the mean still
  // takes the 1000.
  manager.update_pv_power_measurement("a", 1000.0, false);
  EXPECT_EQ(manager.surplus_mean["a"], 750.0);
  EXPECT_EQ(manager.surplus_now["a"], 0.0);
  EXPECT_EQ(manager._get_mean(200.0, 100.0), 150.0);
}

// Alpha 0.1 and means starting at 0: bat 0.1 * 400 = 40. sw is listed twice, so 0.1 * 1200 = 120,
// then 0.1 * 1200 + 0.9 * 120 = 228. The net takes the net-only excess of 600, which leaves the
// battery out, so 60.
TEST_F(ManagerStateTest, UpdateMeanSamplesActiveConsumersAndTheNet) {
  Home home;
  home.meter(-600);                        // exporting 600 W
  auto& bat = home.battery("bat", 400);    // charging: not surplus for the net
  auto& sw = home.sw("sw", 1200);
  sw.duration_min_after_turn_on = 900;     // minimum-on lock running
  // Switched on 100 s ago against a 900 s minimum, so the lock is still running.
  sw.last_switch_time = clock.now() - 100;
  home.pv("pv");                           // has a controller, but no consumer
  PrioPowerFlowManager manager(home.dm());
  manager.alpha = 0.1;
  // "pv" has a controller but no consumer, and "ghost" is unknown. Each gets a code-91 error and
  // neither is sampled.
  manager._active_priolist = {"bat", "sw", "sw", "pv", "ghost"};
  cap->clear();

  manager.update_mean();
  EXPECT_NEAR(manager.surplus_mean["bat"], 40.0, 1e-9);
  EXPECT_EQ(manager.surplus_now["bat"], 400.0);
  // Sampled twice in one cycle: two smoothing steps; "now" is 0 while locked.
  EXPECT_NEAR(manager.surplus_mean["sw"], 120.0 * 0.9 + 120.0, 1e-9);
  EXPECT_EQ(manager.surplus_now["sw"], 0.0);
  EXPECT_NEAR(manager.surplus_mean[std::string(power_flow::NET_ID)], 60.0, 1e-9);
  EXPECT_EQ(manager.surplus_now[std::string(power_flow::NET_ID)], 600.0);
  EXPECT_FALSE(manager.surplus_mean.contains("pv"));
  EXPECT_EQ(cap->count_code(91), 2u);
  EXPECT_EQ(messages(logging::ERROR),
            (std::vector<std::string>{"Device with ID pv not found in device manager.",
                                      "Device with ID ghost not found in device manager."}));
  (void)bat;
}

// After a new alpha the means start again from 0, so one sample gives new_alpha * value: sw at 500
// W and the net at 1000 W export.
TEST_F(ManagerStateTest, AfterNewAlphaEveryIdRestartsFromZero) {
  Home home;
  home.meter(-1000);
  home.sw("sw", 500);
  PrioPowerFlowManager manager(home.dm());
  manager._active_priolist = {"sw"};
  manager.update_mean();
  manager.update_mean();
  DevConfigPvSurplus tuning;
  tuning.filterTimeConstant = 60;
  signals::dev_config_pv_surplus_changed.send(std::any{}, tuning);
  const double new_alpha = 1.0 - std::exp(-0.5 / 20.0);
  EXPECT_EQ(manager.alpha, new_alpha);
  manager.update_mean();
  EXPECT_DOUBLE_EQ(manager.surplus_mean["sw"], new_alpha * 500);
  EXPECT_DOUBLE_EQ(manager.surplus_mean[std::string(power_flow::NET_ID)], new_alpha * 1000);
}

// --- fault state -------------------------------------------------------------------------

TEST_F(ManagerStateTest, FaultStateReachesEveryStoredControllerWithTheCapability) {
  // The meter is disconnected, so update_mean sends each controller in the stored list that has
  // the fault capability to its safe state. The net's values are left as they were.
  Home home;
  home.meter(-500, false);
  auto& sw = home.sw("sw");
  auto& rod = home.rod("rod");
  rod.pv_optimization_enabled = false;  // not active, but stored: still sent to safe state
  auto& pv = home.pv("pv");             // no fault capability
  auto& hp = home.pv_hp("hp");
  PrioPowerFlowManager manager(home.dm());
  // update_active_priolist builds _active_priolist from this stored list.
  manager._priolist = entries({"sw", "pv", "ghost", "rod", "hp"});
  manager.update_active_priolist();
  manager.surplus_mean[std::string(power_flow::NET_ID)] = 77.0;
  sw.surplus_desired_switch = true;
  rod.power_device_surplus = 900;
  cap->clear();

  manager.update_mean();
  EXPECT_EQ(sw.fault_state_calls, 1);
  EXPECT_FALSE(sw.surplus_desired_switch);
  EXPECT_EQ(rod.fault_state_calls, 1);
  EXPECT_EQ(rod.power_device_surplus, 0.0);
  // Under the fault state the PV-surplus heat-pump double receives -500, the meter's power.
  EXPECT_EQ(hp.pv_surplus, -500.0);
  EXPECT_EQ(pv.fault_state_calls, 0);
  EXPECT_EQ(cap->count_code(95), 1u);
  EXPECT_EQ(messages(logging::ERROR).back(),
            "PrioPowerFlowManager: NTP is not connected. Cannot calculate solar excess.");
  // The net keeps its previous values.
  EXPECT_EQ(manager.surplus_mean[std::string(power_flow::NET_ID)], 77.0);
  EXPECT_FALSE(manager.surplus_now.contains(std::string(power_flow::NET_ID)));
}

// Without a grid meter, update_mean throws instead of sampling.
TEST_F(ManagerStateTest, NoGridMeterLeavesUpdateMean) {
  Home home;
  PrioPowerFlowManager manager(home.dm());
  EXPECT_THROW(manager.update_mean(), Error);
}

}  // namespace
}  // namespace tavrik::pftest
