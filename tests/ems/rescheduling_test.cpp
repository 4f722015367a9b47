// When a plan is due: the timer, daily and manual rules, the retry after a
// failed plan, requests that meet in one cycle, and whether a plan asks the
// cloud optimizer.
#include "ems_rig.hpp"

namespace tavrik::emstest {
namespace {

using controllers::EvChargingMode;

// Tests when the energy manager makes a plan. _is_time_to_reschedule weighs last_schedule_update,
// the deadline next_schedule_update_ts (90000 s after a plan) and the manual flag
// _should_trigger_rescheduling. Other cases cover the 10 s retry after a failed plan, requests
// that meet in one cycle, and the _needs_cloud_optimizer decision. plans_in_cycle runs one cycle,
// each of which advances the clock half a second, and counts its "Rescheduling" lines.
class Rescheduling : public EmsRig {
 protected:
  double T0 = T0_LOCAL.timestamp();

  // Runs one cycle and returns how many plans it made.
  int plans_in_cycle() {
    logging::ScopedCapture cap("tavrik.ems", logging::INFO);
    EXPECT_TRUE(ems->cycle());
    return static_cast<int>(count_message(*cap, "Rescheduling"));
  }
};

TEST_F(Rescheduling, RulesInTheirOrderAndAtTheirBoundaries) {
  start();  // first plan at T0, built at T0
  ASSERT_DOUBLE_EQ(ems->last_schedule_update, T0);
  // 90000 s is 25 h after the first plan.
  ASSERT_DOUBLE_EQ(ems->next_schedule_update_ts, T0 + 90000);

  struct Case {
    const char* name;
    double at;  // s after T0
    bool manual;
    bool due;
    double deadline_after;  // s after T0
    bool manual_after;
  };
  // The daily rule needs more than 85500 s (23 h 45 m) since the last plan. The timer fires at or
  // after the deadline: at the deadline itself the deadline stays put, past it the deadline moves
  // 90000 s on from its old value (180000), and after a jump of 864000 s it counts from now
  // instead. A manual flag is cleared by the plan unless the timer fired in the same check.
  const Case cases[] = {
      {"nothing due", 3600, false, false, 90000, false},
      {"daily rule: exactly 23h45m after the plan", 85500, false, false, 90000, false},
      {"daily rule: just after 07:45 the next day", 85500.5, false, true, 90000, false},
      {"timer: the deadline itself", 90000, false, true, 90000, false},  // daily rule holds
      {"timer: moves 90000 s from its old value", 90000.5, false, true, 180000, false},
      // The clock stepped past a whole interval: the next deadline counts from now.
      {"timer: passed by more than an interval", 864000, false, true, 864000 + 90000, false},
      {"manual request", 60, true, true, 90000, false},
      {"manual request met by the timer stays set", 90003, true, true, 180000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan time, the deadline and the flag are reset so that each case depends only on its own
    // inputs.
    ems->last_schedule_update = T0;
    ems->next_schedule_update_ts = T0 + 90000;
    ems->_should_trigger_rescheduling = c.manual;
    clock.set(T0 + c.at);
    EXPECT_EQ(ems->_is_time_to_reschedule(), c.due);
    EXPECT_DOUBLE_EQ(ems->next_schedule_update_ts, T0 + c.deadline_after);
    EXPECT_EQ(ems->_should_trigger_rescheduling, c.manual_after);
  }
}

TEST_F(Rescheduling, AFailedPlanIsRetriedByTheTimerTenSecondsLater) {
  charging()["optimizationMode"] = 1;  // PV_OPTIMIZED: the plan asks the optimizer
  build();
  // The optimizer answers 503, so the first plan fails, logs code 15 and sets the deadline to T0 +
  // 10, while the last plan time keeps the value it had before the first plan.
  opti.server.inject("", fakes::FakeHttpServer::status(503), -1);
  logging::ScopedCapture cap("tavrik.ems", logging::INFO);
  ASSERT_TRUE(ems->cycle());  // first plan at 08:00:00 fails
  EXPECT_EQ(coded(*cap, 15), std::vector<std::string>{"Updating schedules failed. Retrying in 10s..."});
  EXPECT_DOUBLE_EQ(ems->next_schedule_update_ts, T0 + 10);
  EXPECT_DOUBLE_EQ(ems->last_schedule_update, T0 - 3600);
  opti.server.clear_faults();

  std::vector<double> plan_times;
  while (clock.now() < T0 + 15) {
    const double at = clock.now();
    if (plans_in_cycle() > 0) plan_times.push_back(at);
  }
  // At T0 + 10.0 the timer is not yet due, so the retry plan comes in the cycle at T0 + 10.5. The
  // new deadline counts 90000 s from the old T0 + 10.
  EXPECT_EQ(plan_times, std::vector<double>{T0 + 10.5});
  EXPECT_DOUBLE_EQ(ems->next_schedule_update_ts, T0 + 10 + 90000);
  EXPECT_DOUBLE_EQ(ems->last_schedule_update, T0 + 10.5);
  EXPECT_EQ(coded(*cap, 15).size(), 1u);
}

TEST_F(Rescheduling, AStalePlanAndAFailingOptimizerAreRetriedEveryTenSecondsNotEveryCycle) {
  charging()["optimizationMode"] = 1;
  start();
  opti.server.inject("", fakes::FakeHttpServer::status(503), -1);
  clock.set(T0 + 85500.5);  // the daily rule holds from here on
  logging::ScopedCapture cap("tavrik.ems", logging::INFO);
  std::vector<double> plan_times;
  while (clock.now() < T0 + 85500.5 + 30) {
    const double at = clock.now();
    if (plans_in_cycle() > 0) plan_times.push_back(at - T0);
  }
  // Each failure sets a deadline 10 s later, and the plan comes in the first half-second cycle
  // after it: 85500.5 fails, giving a deadline of 85510.5, so the next plan comes at 85511.0. That
  // fails and gives 85521.0, so the next comes at 85521.5. The deadline after that, 85531.5, lies
  // beyond the 30 s loop.
  EXPECT_EQ(plan_times, (std::vector<double>{85500.5, 85511.0, 85521.5}));
  EXPECT_EQ(coded(*cap, 15).size(), 3u);

  // The optimizer is back: one plan more, then quiet.
  opti.server.clear_faults();
  int plans = 0;
  // After one successful plan the daily rule no longer holds and the deadline is far off, so the
  // 30 cycles make exactly one plan.
  for (int i = 0; i < 30; ++i) plans += plans_in_cycle();
  EXPECT_EQ(plans, 1);
  EXPECT_EQ(coded(*cap, 15).size(), 3u);
}

TEST_F(Rescheduling, RequestsMeetingInOneCycleGiveOnePlanAndATimerRuleASecondOne) {
  start();
  EXPECT_EQ(plans_in_cycle(), 0);

  // A changed heating and battery configuration ask twice in one cycle.
  json heating = fake.energy_record("heatingConfigurations").value();
  heating[0]["priceThreshold"] = 0.25;
  fake.set_energy_record("heatingConfigurations", heating);
  json battery = fake.energy_record("batteryConfigurations").value();
  battery[0]["priceThreshold"] = 25.0;
  fake.set_energy_record("batteryConfigurations", battery);
  // The changes are noticed at the end of this cycle. They set the flag once and leave the state
  // BUSY; the next cycle makes one plan and returns to RUNNING.
  EXPECT_EQ(plans_in_cycle(), 0);  // seen at the end of this cycle
  EXPECT_TRUE(ems->_should_trigger_rescheduling);
  EXPECT_EQ(ems->tavrik_state_handler->state.get_operating_state(), OperatingState::BUSY);
  EXPECT_EQ(plans_in_cycle(), 1);
  EXPECT_EQ(ems->tavrik_state_handler->state.get_operating_state(), OperatingState::RUNNING);
  EXPECT_EQ(plans_in_cycle(), 0);

  // A manual request met by the due timer: two plans in two cycles.
  ems->_trigger_rescheduling();
  clock.set(ems->next_schedule_update_ts + 0.5);
  // The timer and the manual flag fire together, so the flag stays set and gives a second plan in
  // the next cycle.
  EXPECT_EQ(plans_in_cycle(), 1);
  EXPECT_EQ(plans_in_cycle(), 1);
  EXPECT_EQ(plans_in_cycle(), 0);
}

TEST_F(Rescheduling, WhenThePlanAsksTheCloudOptimizer) {
  add_use_case("HemsUseCaseAvoidZeroCompensation");
  start();
  const std::vector<std::string> all = ems->use_cases;
  struct Case {
    const char* name;
    bool charging_uc;
    EvChargingMode mode;
    bool azc_uc;
    bool azfi_enabled;
    bool expected;
  };
  // The optimizer is asked in two cases. The first is PV_OPTIMIZED mode together with the charging
  // use case. The second is the avoid-zero-compensation use case together with the battery's
  // avoidZeroFeedInEnabled flag, which holds in any mode. Either half alone is not enough.
  const Case cases[] = {
      {"PV-optimised charging", true, EvChargingMode::PV_OPTIMIZED, false, false, true},
      {"PV-optimised mode without the charging use case", false, EvChargingMode::PV_OPTIMIZED,
       false, false, false},
      {"other mode", true, EvChargingMode::SIMPLE_PV_EXCESS, false, false, false},
      {"other mode, avoiding zero compensation", true, EvChargingMode::SIMPLE_PV_EXCESS, true,
       true, true},
      {"use case without the battery's flag", true, EvChargingMode::DYN_PRICING, true, false,
       false},
      {"battery's flag without the use case", true, EvChargingMode::SCHEDULED, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ems->use_cases.clear();
    for (const std::string& uc : all) {
      if (uc == "HemsUseCaseCharging" && !c.charging_uc) continue;
      if (uc == "HemsUseCaseAvoidZeroCompensation" && !c.azc_uc) continue;
      ems->use_cases.push_back(uc);
    }
    json battery = fake.energy_record("batteryConfigurations").value();
    battery[0]["avoidZeroFeedInEnabled"] = c.azfi_enabled;
    fake.set_energy_record("batteryConfigurations", battery);
    // update_all re-reads the battery record just written to the fake, so the flag is in force for
    // this check.
    ems->brenvolt_config().update_all();
    cp_controller().opti_mode = static_cast<int>(c.mode);
    EXPECT_EQ(ems->_needs_cloud_optimizer(), c.expected);
  }
}

TEST_F(Rescheduling, WithoutAChargePointControllerTheOptimizerIsNeverAsked) {
  // Without the charging use case there is no charge-point controller, so _needs_cloud_optimizer
  // returns false even though avoiding zero feed-in is enabled. _reschedule then plans the heat
  // pumps locally at SG-Ready level 2, with no HTTP call and no code 15.
  use_cases({"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating",
             "HemsUseCaseAvoidZeroCompensation"});
  battery_config()["avoidZeroFeedInEnabled"] = true;
  start();
  logging::ScopedCapture cap("tavrik.ems");
  EXPECT_FALSE(ems->_needs_cloud_optimizer());
  EXPECT_EQ(count_message(*cap, "No CP controller found. Will not use cloud optimizer."), 1u);

  ems->_reschedule();
  EXPECT_EQ(opti.server.count(), 0u);
  EXPECT_TRUE(coded(*cap, 15).empty());
  ASSERT_NE(ems->hp_schedule, nullptr);
  EXPECT_EQ(ems->hp_schedule->get_default("sg_ready"), Numeric(2));
}

}  // namespace
}  // namespace tavrik::emstest
