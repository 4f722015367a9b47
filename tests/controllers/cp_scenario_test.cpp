// Charge-point controller over many cycles: a car plugged in waits for PV
// surplus, starts on one phase, moves to three with a delayed phase change,
// pauses when the surplus is gone, is unplugged and plugged in again. The
// charger follows what
// it is told (phase count, current, power) as a real one reports it in the
// next cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cp_home.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik::controllers::cptest {
namespace {

using ::testing::ElementsAre;
using S = ChargingState;

// What nymea reports of the charger: it runs on the phase count last written
// and draws the set current on it while switched on with a car plugged in.
void charger_follows(Home& h) {
  const json desired = h.fake.state_value(CHARGER, "desiredPhaseCount");
  const bool on = h.fake.state_value(CHARGER, "power").get<bool>();
  const bool plugged = h.fake.state_value(CHARGER, "pluggedIn").get<bool>();
  const double amps = h.fake.state_value(CHARGER, "maxChargingCurrent").get<double>();
  h.set("phaseCount", desired);
  const double watts = on && plugged ? amps * 230 * desired.get<double>() : 0.0;
  h.set("currentPower", watts);
  h.set("charging", watts > 0);
}

struct Scenario {
  Home h{json{{"optimizationMode", 3200},  // simple PV excess, sessions stay open
              {"desiredPhaseCount", 0},    // automatic phase switching
              {"switchDelayPhase", 4}}};
  double pv_surplus = 0.0;  // W offered to the charger

  // One cycle: the power-flow manager's calls, then the controller's update.
  std::vector<std::string> cycle() {
    charger_follows(h);
    h.refresh();
    if (h.ctrl->is_pv_optimization_enabled() &&
        h.ctrl->handle_shiftable_power_request(pv_surplus, pv_surplus) == 0.0) {
      h.ctrl->accumulate_power_delta(pv_surplus - h.ctrl->power_device_surplus, 0);
    }
    h.cycle(1.0);
    return h.cp_actions();
  }
  S state() const { return h.ctrl->charging_session->state(); }
};

TEST(CPControllerScenario, PlugInWaitChargeSwitchPhasesPauseUnplug) {
  Scenario sc;
  Home& h = sc.h;
  h.set("pluggedIn", false);

  // No plan yet: nothing happens.
  {
    logging::ScopedCapture cap("tavrik", logging::WARNING);
    EXPECT_TRUE(sc.cycle().empty());
    EXPECT_TRUE(cap->has_code(43));
  }

  // Plugged in, planned (1 kWh as for every simple mode), no surplus: the
  // session waits, paused, and nothing is sent.
  h.set("pluggedIn", true);
  h.give_plan(1);
  EXPECT_TRUE(sc.cycle().empty());
  EXPECT_TRUE(sc.cycle().empty());
  EXPECT_FALSE(h.ctrl->enabled);
  EXPECT_EQ(sc.state(), S::PENDING);
  EXPECT_EQ(h.ctrl->session_sync_dict().value()["state"], 6);

  // Surplus below the one-phase threshold: still waiting.
  sc.pv_surplus = 1400;
  EXPECT_TRUE(sc.cycle().empty());
  EXPECT_EQ(h.ctrl->surplus_desired_phase_count, 0);

  // Enough for one phase: the start writes phase count, power, then current.
  sc.pv_surplus = 3000;
  EXPECT_EQ(sc.cycle(), (std::vector<std::string>{"desiredPhaseCount=1", "power=true",
                                                  "maxChargingCurrent=6"}));
  EXPECT_TRUE(h.ctrl->enabled);
  EXPECT_EQ(sc.state(), S::RUNNING);
  ChargingSession* session = h.ctrl->charging_session.get();
  // On one phase the target of 3000 W becomes 13 A.
  EXPECT_EQ(sc.cycle(), (std::vector<std::string>{"maxChargingCurrent=13"}));
  EXPECT_TRUE(h.ctrl->charging_status().actively_charging);

  // Enough for three phases: the current is held for the 4 s delay, the new
  // count goes out once after 3 s, and the session only pauses meanwhile.
  sc.pv_surplus = 5000;
  std::vector<std::string> during;
  for (int i = 0; i < 5; ++i) {
    for (const auto& a : sc.cycle()) during.push_back(a);
    EXPECT_TRUE(h.ctrl->enabled) << i;
    EXPECT_EQ(h.ctrl->charging_session.get(), session);
    EXPECT_EQ(sc.state(), S::PENDING) << i;
  }
  EXPECT_EQ(std::count(during.begin(), during.end(), "desiredPhaseCount=3"), 1);
  EXPECT_EQ(h.fake.state_value(CHARGER, "phaseCount"), 3);
  sc.cycle();
  EXPECT_EQ(sc.state(), S::RUNNING);
  EXPECT_FALSE(h.ctrl->started_phase_switching_hysteresis);
  EXPECT_EQ(h.fake.state_value(CHARGER, "maxChargingCurrent"), 7);  // 5000 W / 3 phases

  // The surplus is gone: three phases to one, one to none; the controller
  // stops and the session stays open, paused, for the next surplus.
  sc.pv_surplus = 0;
  logging::ScopedCapture cap("tavrik", logging::WARNING);
  sc.cycle();
  EXPECT_EQ(h.ctrl->surplus_desired_phase_count, 1);
  EXPECT_THAT(sc.cycle(), ::testing::Contains("power=false"));
  EXPECT_EQ(h.ctrl->surplus_desired_phase_count, 0);
  EXPECT_FALSE(h.ctrl->enabled);
  EXPECT_EQ(h.ctrl->charging_session.get(), session);
  EXPECT_EQ(sc.state(), S::PENDING);
  EXPECT_FALSE(session->is_finished());
  EXPECT_TRUE(cap->has_code(44));
  EXPECT_TRUE(sc.cycle().empty());

  // Unplugged: no target, no phases, and the charger stays off.
  h.set("pluggedIn", false);
  sc.pv_surplus = 5000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sc.cycle().empty()) << i;
  EXPECT_EQ(h.ctrl->surplus_desired_phase_count, 0);
  EXPECT_EQ(h.ctrl->power_device_surplus, 0.0);
  EXPECT_FALSE(h.ctrl->enabled);

  // Plugged in again without surplus: the car waits in a new session and
  // draws nothing from the grid.
  h.set("pluggedIn", true);
  sc.pv_surplus = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sc.cycle().empty()) << i;
  EXPECT_FALSE(h.ctrl->charging_session->started);  // a new session
  EXPECT_EQ(sc.state(), S::PENDING);
  EXPECT_EQ(h.fake.state_value(CHARGER, "power"), false);
  EXPECT_EQ(h.fake.state_value(CHARGER, "currentPower"), 0.0);
  EXPECT_EQ(h.reschedules, 0);
}

}  // namespace
}  // namespace tavrik::controllers::cptest
