// Every cycle's connection to the controllers: their inputs by kind, the
// charging-session record, finished sessions, and the published flags.
#include <gtest/gtest.h>

#include "ems_test_support.hpp"
#include "tavrik/charging/charging_session.hpp"
#include "tavrik/controllers/battery_controller.hpp"
#include "tavrik/controllers/charge_point_controller.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"
#include "tavrik/controllers/heating_rod_controller.hpp"
#include "tavrik/controllers/pv_controller.hpp"
#include "tavrik/controllers/switch_controller.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/nymea/tavrik_state.hpp"

namespace tavrik::ems_test {
namespace {

using logging::DEBUG;
using logging::WARNING;

// Returns the controller whose device has the id thing(n) and whose type is C. A controller of
// another type on the same thing is skipped, and null comes back when none matches.
template <class C>
C* controller_of(EMS& ems, int n) {
  for (controllers::BaseController* c : ems.controllers()) {
    if (c->device().nymea_thing_id == thing(n)) {
      if (auto* typed = dynamic_cast<C*>(c)) return typed;
    }
  }
  return nullptr;
}

TEST(EmsInputs, EveryControllerGetsThisCyclesInputsByItsKind) {
  EmsEnv env;
  auto ems = env.set_up();
  ASSERT_TRUE(ems->cycle());
  // Changed records reach the controllers in the next cycle.
  json switches = env.fake.energy_record("switchConfigurations").value();
  // These edits, and the meter power below, come after the first cycle, so the second cycle's
  // reads are what must reach the controllers.
  switches[0]["maxElectricalPower"] = 2222.0;
  env.fake.set_energy_record("switchConfigurations", switches);
  json rods = env.fake.energy_record("heatingRodConfigurations").value();
  rods[0]["maxElectricalPower"] = 1.5;
  env.fake.set_energy_record("heatingRodConfigurations", rods);
  env.fake.set_state_value(thing(1), "currentPower", 1234.0);
  ASSERT_TRUE(ems->cycle());

  const BrenvoltEnergyConfigHandler& config = ems->brenvolt_config();
  devices::DynamicElectricityPricing* pricing = ems->get_dyn_e_pricing();
  ASSERT_NE(pricing, nullptr);

  auto* battery = controller_of<controllers::BatteryController>(*ems, 4);
  ASSERT_NE(battery, nullptr);
  EXPECT_EQ(battery->solar_excess, ems->get_solar_excess());
  // ntp_power carries thing 1's currentPower, the 1234 set before the second cycle.
  EXPECT_EQ(battery->ntp_power, 1234.0);
  EXPECT_EQ(battery->battery_config, config.battery_config());
  EXPECT_EQ(battery->use_cases, ems->use_cases);
  EXPECT_EQ(battery->dyn_pricing, pricing);
  ASSERT_TRUE(battery->ev_charging_status) << "charging use case with a charge point controller";
  EXPECT_TRUE(battery->ev_charging_status->plugged_in);

  for (int hp : {5, 6}) {
    SCOPED_TRACE(hp);
    auto* c = controller_of<controllers::HPController>(*ems, hp);
    ASSERT_NE(c, nullptr);
    // Each heat pump controller gets its own heating configuration, unlike the optimizer, which
    // gets only the first one.
    EXPECT_EQ(c->heating_config, *config.heating_configs.find(thing(hp)));
    EXPECT_EQ(c->dyn_pricing, pricing);
  }
  auto* cp = controller_of<controllers::CPController>(*ems, 9);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->dyn_pricing, pricing);
  auto* sw = controller_of<controllers::SwitchController>(*ems, 8);
  ASSERT_NE(sw, nullptr);
  // 2222 for the switch and 1.5 for the rod show that the changed records arrived one cycle after
  // they were written.
  EXPECT_EQ(sw->switch_config.maxElectricalPower, 2222.0);
  auto* rod = controller_of<controllers::HeatingRodController>(*ems, 7);
  ASSERT_NE(rod, nullptr);
  EXPECT_EQ(rod->heating_rod_config.maxElectricalPower, 1.5);
}

// The full household's charge point controller holding a session that the
// controller left in `state`.
struct WithSession {
  // Two cycles run first, so the charge point controller and the car exist. Then a session is
  // attached directly, set to RUNNING and then to the requested state.
  explicit WithSession(ChargingState state) {
    ems = env.set_up();
    EXPECT_TRUE(ems->cycle());
    EXPECT_TRUE(ems->cycle());
    cp = ems->get_cp_controller();
    auto* car = ems->get_car();
    EXPECT_TRUE(cp && car);
    cp->charging_session = std::make_unique<ChargingSession>(
        *car, static_cast<devices::ChargePoint&>(cp->device()), "session-1", 10.0, "07:00:00");
    cp->charging_session->set_state(ChargingState::RUNNING);
    cp->charging_session->set_state(state);
    // Clearing the fake's logs leaves only the writes that the tested cycles make.
    env.fake.clear_logs();
  }
  EmsEnv env;
  std::unique_ptr<EMS> ems;
  controllers::CPController* cp = nullptr;
};

TEST(EmsInputs, AFinishedSessionIsWrittenOnceMoreThenDropped) {
  struct Row {
    ChargingState state;
    bool plan;  // asks for a new plan
  };
  // INTERRUPTED asks for a new plan; SUCCESS and FAILED do not.
  for (const Row row : {Row{ChargingState::INTERRUPTED, true}, Row{ChargingState::SUCCESS, false},
                        Row{ChargingState::FAILED, false}}) {
    SCOPED_TRACE(std::string(name(row.state)));
    WithSession s(row.state);

    ASSERT_TRUE(s.ems->cycle());

    const auto records = s.env.writes("TavrikEnergy.SetChargingSessionConfiguration");
    ASSERT_EQ(records.size(), 1u) << "the final record, before the controller step";
    EXPECT_EQ(records[0]["state"], value(row.state));
    // Dropped (the controller may have started a new one since).
    EXPECT_TRUE(!s.cp->charging_session || s.cp->charging_session->uuid != "session-1");
    EXPECT_EQ(s.ems->_should_trigger_rescheduling, row.plan);
    const std::vector<int> states = s.env.published_states();
    if (row.plan) {
      // BUSY from the controller step stays published; the next cycle plans.
      ASSERT_FALSE(states.empty());
      EXPECT_EQ(states.back(), value(OperatingState::BUSY));
      s.env.fake.clear_logs();
      const double planned = s.ems->last_schedule_update;
      ASSERT_TRUE(s.ems->cycle());
      // The following cycle plans: last_schedule_update moves forward and RUNNING is published
      // again.
      EXPECT_GT(s.ems->last_schedule_update, planned);
      EXPECT_EQ(s.env.published_states().back(), value(OperatingState::RUNNING));
    } else {
      // For SUCCESS and FAILED, the cycle that drops the session publishes no state at all.
      EXPECT_TRUE(states.empty());
    }
  }
}

TEST(EmsInputs, ARunningSessionIsWrittenEveryCycle) {
  WithSession s(ChargingState::RUNNING);
  ASSERT_TRUE(s.ems->cycle());
  ASSERT_TRUE(s.ems->cycle());
  const auto records = s.env.writes("TavrikEnergy.SetChargingSessionConfiguration");
  // Two cycles, two writes: a running session is written once in every cycle.
  ASSERT_EQ(records.size(), 2u);
  // Merged into the record nymea held: its other keys stay.
  const json held = s.env.fake.energy_record("chargingSessionConfigurations").value()[0];
  // Each of these keys is still present after the merge, so writing the session does not replace
  // the held record.
  for (const char* key : {"batteryLevel", "duration", "energyBattery", "energyCharged", "finishedAt",
                          "initialBatteryEnergy", "state", "startedAt"}) {
    EXPECT_TRUE(held.contains(key)) << key;
  }
}

TEST(EmsInputs, ChargingUseCaseWithoutAChargePointController) {
  EmsEnv env;  // the charging use case is on
  auto ems = env.make_ems();
  ems->add_device(std::make_unique<devices::EnergyMeter>(thing(1)));
  ems->add_device(std::make_unique<devices::PV>(thing(2)));
  auto& battery = ems->add_device(std::make_unique<devices::Battery>(thing(4)));
  // Only a battery controller is added while the charging use case is on, so no charge point
  // controller exists.
  auto* controller = ems->add_controller<controllers::BatteryController>(
      battery, ems->brenvolt_config().battery_config(), ems->get_forecast_provider(), ems->nycli());
  ASSERT_NE(controller, nullptr);
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ems->cycle());

  // Warning 86 comes once in each of the three cycles, and the battery controller never gets an EV
  // charging status.
  EXPECT_EQ(capture->count_code(86), 3u) << "once per cycle";
  EXPECT_TRUE(capture->has_code(86, WARNING));
  EXPECT_FALSE(controller->ev_charging_status);
  capture->clear();
  // Clearing the charging demand without a charge point controller logs warning 91 together with
  // the notice, once.
  ems->_clear_charging_demand();
  EXPECT_TRUE(capture->has_code(91, WARNING));
  EXPECT_EQ(count_message(*capture, "No CP controller found."), 1u);
}

// nymea refusing a controller's command (a thing error) is logged; the other
// controllers run and the run goes on.
TEST(EmsInputs, ARefusedCommandIsLoggedAndTheCycleGoesOn) {
  EmsEnv env;
  auto ems = env.make_ems();
  ems->add_device(std::make_unique<devices::EnergyMeter>(thing(1)));
  auto& pv = ems->add_device(std::make_unique<devices::PV>(thing(2)));
  auto& battery = ems->add_device(std::make_unique<devices::Battery>(thing(4)));
  ems->add_controller<controllers::BatteryController>(
      battery, ems->brenvolt_config().battery_config(), ems->get_forecast_provider(), ems->nycli());
  ems->add_controller<controllers::PVController>(pv);
  ASSERT_TRUE(ems->cycle());
  // The refusal is injected after one good cycle. In the three cycles that follow, code 25 is
  // logged at least once each, and every cycle still returns true.
  env.fake.inject_error("Integrations.ExecuteAction", "The device refused the value.", -1);
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ems->cycle());
  EXPECT_GE(capture->count_code(25), 3u);
  EXPECT_TRUE(capture->has_code(25, logging::ERROR));
}

TEST(EmsPublication, OneWriteWhenEitherOrBothFlagSetsChangeNoneWhenUnchanged) {
  EmsEnv env;
  auto ems = env.set_up();
  // A probe controller on the grid meter lets the test set the exhausted and blocked flags by
  // hand.
  auto* probe = ems->add_controller<ProbeController>(*ems->get_ntp());
  ASSERT_TRUE(ems->cycle());
  ASSERT_TRUE(ems->cycle());
  struct Step {
    bool exhausted;
    bool blocked;
    std::size_t writes;
  };
  // A write comes only when at least one of the two sets changes. When both change in the same
  // cycle, there is still only one write.
  const std::vector<Step> steps = {
      {false, false, 0},  // as before
      {true, false, 1},   // one set changes
      {true, false, 0},   // unchanged
      {false, true, 1},   // both change in one cycle
      {true, true, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("exhausted {} blocked {}", step.exhausted, step.blocked));
    probe->exhausted = step.exhausted;
    probe->blocked = step.blocked;
    env.fake.clear_logs();
    // Calling the publisher directly tests it apart from the rest of the cycle.
    ems->_publish_controller_status();
    const auto writes = env.writes("TavrikEnergy.SetTavrikState");
    ASSERT_EQ(writes.size(), step.writes);
    const TavrikState& state = ems->tavrik_state_handler->state;
    EXPECT_EQ(state.runtime_exceeded_things().count(thing(1)), step.exhausted ? 1u : 0u);
    EXPECT_EQ(state.switch_down_blocked_things().count(thing(1)), step.blocked ? 1u : 0u);
    if (step.writes == 1) {
      // currentState is a JSON text inside the record; it is parsed so both lists can be checked.
      const json published = json::parse(writes[0]["currentState"].get<std::string>());
      EXPECT_EQ(published["runtime_exceeded_things"].size(), step.exhausted ? 1u : 0u);
      EXPECT_EQ(published["switch_down_blocked_things"].size(), step.blocked ? 1u : 0u);
    }
  }
}

}  // namespace
}  // namespace tavrik::ems_test

namespace tavrik::ems_test {
namespace {

// The end of a run reads the devices before their controllers return them to
// neutral: a set-point written in the run's last cycle is undone too (the
// devices skip a write their snapshot shows done already).
TEST(EmsCleanup, ASetPointOfTheLastCycleIsReturnedToNeutral) {
  EmsEnv env;
  auto ems = env.set_up();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ems->cycle());
  // The user switches the rod's external control off; the next cycle takes
  // it on again, and the run ends right after that cycle.
  env.fake.set_state_value(thing(7), "activateControlConsumer", false);
  ASSERT_TRUE(ems->cycle());
  ASSERT_EQ(env.fake.state_value(thing(7), "activateControlConsumer"), json(true));
  ems->cleanup();
  // Although the last write of true came in the final cycle, cleanup still returns the rod to
  // false.
  EXPECT_EQ(env.fake.state_value(thing(7), "activateControlConsumer"), json(false));
}

}  // namespace
}  // namespace tavrik::ems_test
