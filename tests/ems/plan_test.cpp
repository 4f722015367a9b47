// One plan end to end: the period, the cloud optimizer (fake services on
// 127.0.0.1) and the schedules the heat pumps and the charge point receive.
#include "ems_rig.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"

namespace tavrik::emstest {
namespace {

// Runs one plan end to end and checks the schedules that reach the heat pumps and the charge
// point. The fixture sets the car to 30 % battery and the wallbox to 6–16 A. hp_controllers picks
// the heat-pump controllers out of all controllers by dynamic_cast. expect_heat_pumps_on_level_2
// checks that each heat pump got its own context-free schedule, defaulting to SG-Ready level 2
// over the current period. The cases are PV-optimised charging, which asks the optimizer, any
// other mode, which charges at a constant current, and an optimizer failure, which keeps the last
// schedules.
class Plan : public EmsRig {
 protected:
  Plan() {
    // 50 % of 60 kWh is 30 kWh, and divided by 0.9 that is the 33.33 kWh in the request and the
    // required energy in the context.
    thing(CAR)["states"]["batteryLevel"] = 30;  // target 80 %, 60 kWh
    thing(WALLBOX)["states"]["maxChargingCurrent"] = {{"value", 16}, {"minValue", 6}, {"maxValue", 16}};
  }

  std::vector<controllers::HPController*> hp_controllers() {
    std::vector<controllers::HPController*> out;
    for (auto* c : ems->controllers()) {
      if (auto* hp = dynamic_cast<controllers::HPController*>(c)) out.push_back(hp);
    }
    return out;
  }
  void expect_heat_pumps_on_level_2() {
    const auto hps = hp_controllers();
    ASSERT_EQ(hps.size(), 2u);
    EXPECT_NE(hps[0]->schedule, hps[1]->schedule);  // one each
    for (auto* hp : hps) {
      ASSERT_NE(hp->schedule, nullptr);
      EXPECT_FALSE(hp->schedule->context().has_value());
      EXPECT_EQ(hp->schedule->get_default("sg_ready"), Numeric(2));
      EXPECT_EQ(hp->schedule->start(), ems->current_period_start);
      EXPECT_EQ(hp->schedule->end(), ems->current_period_end);
    }
    // The manager keeps only the schedule made last, so it equals the second controller's
    // schedule.
    EXPECT_EQ(ems->hp_schedule, hps.back()->schedule);  // the one made last
  }
};

TEST_F(Plan, PvOptimisedChargingTakesTheOptimizersCurrents) {
  charging()["optimizationMode"] = 1;
  opti.cp_power_kw = 6.9;  // 10 A on three phases
  // The clock stands eight minutes past the start time. The planned start is rounded down to
  // 08:00:00, and its 96 slots cover 24 h in 15-minute steps.
  clock.set(T0_LOCAL.timestamp() + 8 * 60 + 20);  // 08:08:20
  logging::ScopedCapture cap("tavrik.ems");
  start();

  EXPECT_EQ(ems->start_time, (DateTime{2024, 6, 1, 8, 0, 0}));
  EXPECT_EQ(ems->slots().size(), 96u);
  EXPECT_EQ(count_message(*cap, "Using cloud optimizer for scheduling."), 1u);
  EXPECT_EQ(count_message(*cap, "Attempting to fetch 24h schedule starting at 2024-06-01 08:00:00..."), 1u);
  EXPECT_EQ(count_message(*cap, "Applied new schedule covering 2024-06-01 08:00:00 until 2024-06-02 08:00:00 "), 1u);
  EXPECT_EQ(count_message(*cap, "Using default chargepoint schedule."), 0u);

  // What the evaluation computed reached the optimizer's request.
  const auto calls = opti.server.calls();
  // Takes the first call whose target starts with the PV endpoint path.
  const auto request = std::find_if(calls.begin(), calls.end(), [](const fakes::HttpCall& c) {
    return c.target.rfind("api/hems-pv/", 0) == 0;
  });
  ASSERT_NE(request, calls.end());
  const json body = json::parse(request->body);
  // (the client adds its half-kWh margin)
  EXPECT_NEAR(body["chargepoint"]["energy_needed"].get<double>(), 33.3333333 + 0.5, 1e-6);
  // 11.04 kW is the wallbox's 16 A maximum on three phases at 0.23 kV per amp and phase, the same
  // ratio by which the 6.9 kW answer becomes 10 A.
  EXPECT_NEAR(body["chargepoint"]["electric_power_max"].get<double>(), 11.04, 1e-9);
  // Only the first heat pump's configuration went to the optimizer.
  ASSERT_TRUE(ems->tavopt->heating_conf.has_value());
  EXPECT_EQ(ems->tavopt->heating_conf->heatPumpThingId.value(), HP_SG);

  const Schedule& cp = *cp_controller().schedule;
  ASSERT_TRUE(cp.context().has_value());
  EXPECT_EQ(cp.context()->uuid, "charging-request-0001");
  EXPECT_DOUBLE_EQ(cp.context()->req_energy, 50 * 0.01 * 60 / 0.9);
  EXPECT_EQ(cp.context()->target_time, "07:00:00");
  // The default current is the wallbox's 6 A minimum, while each of the 96 points carries the
  // optimizer's 10 A.
  EXPECT_EQ(cp.get_default("max_curr"), Numeric(6));
  const auto& points = cp.get_raw("max_curr");
  ASSERT_EQ(points.size(), 96u);
  EXPECT_EQ(points.front().first, (DateTime{2024, 6, 1, 8, 0, 0}));
  for (const auto& [at, amps] : points) EXPECT_NEAR(amps.value(), 10.0, 1e-9);
  expect_heat_pumps_on_level_2();
}

TEST_F(Plan, OtherModesChargeAtAConstant32AmpsWithTheContextFilled) {
  // 3100 is not the PV-optimised mode, so no HTTP call is made and the charge point gets two 32 A
  // points at the period's start and end, with a required energy of 1.0.
  charging()["optimizationMode"] = 3100;
  logging::ScopedCapture cap("tavrik.ems", logging::INFO);
  start();

  EXPECT_EQ(opti.server.count(), 0u);
  EXPECT_EQ(count_message(*cap, "Using default chargepoint schedule."), 1u);
  const Schedule& cp = *cp_controller().schedule;
  EXPECT_EQ(cp.get_default("max_curr"), Numeric(32));
  const auto& points = cp.get_raw("max_curr");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].first, ems->current_period_start);
  EXPECT_EQ(points[1].first, ems->current_period_end);
  ASSERT_TRUE(cp.context().has_value());
  EXPECT_EQ(cp.context()->uuid, "charging-request-0001");
  EXPECT_DOUBLE_EQ(cp.context()->req_energy, 1.0);
  EXPECT_EQ(cp.context()->target_time, "07:00:00");
  expect_heat_pumps_on_level_2();
}

TEST_F(Plan, AnOptimizerFailureKeepsTheRunAndTheLastSchedules) {
  charging()["optimizationMode"] = 1;
  start();
  const auto cp_before = cp_controller().schedule;
  const auto hp_before = hp_controllers()[0]->schedule;
  const double success = ems->last_schedule_update;

  // The optimizer answers 500. The cycle still succeeds and logs code 15 once, the state stays
  // RUNNING, both schedule pointers stay the same and the time of the last successful update does
  // not move.
  opti.server.inject("", fakes::FakeHttpServer::status(500), -1);
  ems->_trigger_rescheduling();
  logging::ScopedCapture cap("tavrik.ems", logging::INFO);
  EXPECT_TRUE(ems->cycle());
  EXPECT_EQ(coded(*cap, 15).size(), 1u);
  EXPECT_EQ(ems->tavrik_state_handler->state.get_operating_state(), OperatingState::RUNNING);
  EXPECT_EQ(cp_controller().schedule, cp_before);
  EXPECT_EQ(hp_controllers()[0]->schedule, hp_before);
  EXPECT_DOUBLE_EQ(ems->last_schedule_update, success);
  EXPECT_TRUE(ems->cycle());
}

}  // namespace
}  // namespace tavrik::emstest
