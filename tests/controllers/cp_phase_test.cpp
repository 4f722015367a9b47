// Charge-point controller in the PV-surplus power flow: the phase decisions
// at their thresholds, the minimum-on lock, switch-off requests, the power
// target, the releasable power and the delayed phase change at the charger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cp_home.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::controllers::cptest {
namespace {

using ::testing::ElementsAre;
constexpr double F = CPController::POWER_BUFFER_FACTOR;
// Thresholds at a minimum current of 6 A, computed as the controller does.
const double H1 = 1380.0 * (1 + F);  // 1518 W
const double L1 = 1380.0 * (1 - F);  // 1242 W
const double H3 = 4140.0 * (1 + F);  // 4554 W
const double L3 = 4140.0 * (1 - F);  // 3726 W

struct DecisionCase {
  std::string label;
  int desired_phase_count;  // configuration: 0 automatic, else fixed
  int option;
  int from;
  double mean, now;
  int to;
};

TEST(CPControllerPhases, DecisionsAtTheThresholds) {
  const std::vector<DecisionCase> rows = {
      // automatic
      {"0 -> 3 above H3", 0, 1, 0, H3 + 1, H3 + 1, 3},
      {"0 -> 1 at exactly H3", 0, 1, 0, H3, H3, 1},
      {"0 -> 1 when only the mean is above H3", 0, 1, 0, H3 + 1, H1 + 1, 1},
      {"0 stays at exactly H1", 0, 1, 0, H1, H1, 0},
      {"0 stays when the present value is below H1", 0, 1, 0, H1 + 500, H1 - 1, 0},
      {"0 -> 1 without surplus in minimum-current mode", 0, 0, 0, 0, 0, 1},
      {"1 -> 3 above H3", 0, 1, 1, H3 + 1, H3 + 1, 3},
      {"1 -> 0 below L1", 0, 1, 1, L1 - 1, L1 - 1, 0},
      {"1 stays at exactly L1", 0, 1, 1, L1, L1, 1},
      {"1 never goes to 0 in minimum-current mode", 0, 0, 1, 0, 0, 1},
      {"3 -> 1 below L3, also below L1", 0, 1, 3, 100, 100, 1},
      {"3 stays when the present value is above L3", 0, 1, 3, L3 - 1, L3 + 1, 3},
      // fixed three phases
      {"fixed: 0 -> 3 above H3", 3, 1, 0, H3 + 1, H3 + 1, 3},
      {"fixed: 0 stays at exactly H3", 3, 1, 0, H3, H3, 0},
      {"fixed: 3 -> 0 below L3", 3, 2, 3, L3 - 1, L3 - 1, 0},
      {"fixed: 3 stays at exactly L3", 3, 1, 3, L3, L3, 3},
      {"fixed, minimum-current mode: 0 -> 3 without surplus", 3, 0, 0, 0, 0, 3},
      {"fixed, minimum-current mode: 3 stays without surplus", 3, 0, 3, 0, 0, 3},
      {"fixed one phase: 0 -> 1 above H1", 1, 1, 0, H1 + 1, H1 + 1, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", 3000 + 100 * r.option},
                {"desiredPhaseCount", r.desired_phase_count}});
    h.set("currentPower", 1000);
    h.refresh();
    h.ctrl->surplus_desired_phase_count = r.from;
    h.ctrl->power_device_surplus = 777;
    logging::ScopedCapture cap("tavrik", logging::INFO);
    const double impact = h.ctrl->handle_shiftable_power_request(r.mean, r.now);
    EXPECT_EQ(h.ctrl->surplus_desired_phase_count, r.to);
    if (r.to != r.from) {
      const double min_power = 6.0 * 230 * r.to;
      EXPECT_DOUBLE_EQ(impact, min_power - 1000);
      EXPECT_DOUBLE_EQ(h.ctrl->power_device_surplus, min_power);
      EXPECT_EQ(h.ctrl->last_switch_time, h.clock.now());
      ASSERT_EQ(cap->messages(logging::INFO).size(), 1u);
      EXPECT_EQ(cap->messages(logging::INFO)[0],
                "Switched to " + std::to_string(r.to) + " phases due to surplus power of " +
                    repr(r.mean) + " W.");
    } else {
      EXPECT_EQ(impact, 0.0);
      EXPECT_EQ(h.ctrl->power_device_surplus, 777);
      EXPECT_EQ(h.ctrl->last_switch_time, 0.0);
    }
  }
}

TEST(CPControllerPhases, StayMessages) {
  Home h(json{{"optimizationMode", 3100}, {"desiredPhaseCount", 3}});
  h.ctrl->surplus_desired_phase_count = 3;
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.ctrl->handle_shiftable_power_request(4000.0, 4000.0);
  h.ctrl->charging_config.optimizationMode = 3000;
  h.ctrl->evaluate_opti_mode();
  cap->clear();
  h.ctrl->handle_shiftable_power_request(4000.0, 4000.0);
  EXPECT_THAT(cap->messages(logging::DEBUG),
              ElementsAre("Stayed at 3 phases (fixed, minimum-current mode)."));

  // The automatic decision tells its stay only on whole tens of seconds.
  Home a(json{{"optimizationMode", 3100}, {"desiredPhaseCount", 0}}, MONDAY_10 + 3);
  logging::ScopedCapture cap2("tavrik", logging::DEBUG);
  a.ctrl->handle_shiftable_power_request(1000.0, 1000.0);
  a.clock.set(MONDAY_10 + 10.7);
  a.ctrl->handle_shiftable_power_request(1000.0, 1000.0);
  EXPECT_THAT(cap2->messages(logging::DEBUG),
              ElementsAre("Stayed at 0 phases due to surplus power of 1000.0 W."));
}

TEST(CPControllerPhases, UnpluggedAndTheMinimumOnLock) {
  // Unplugged: back to 0 phases and no target, silently.
  {
    Home h(json{{"optimizationMode", 3100}, {"desiredPhaseCount", 0}});
    h.set("pluggedIn", false);
    h.refresh();
    h.ctrl->surplus_desired_phase_count = 3;
    h.ctrl->power_device_surplus = 4140;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_EQ(h.ctrl->handle_shiftable_power_request(9000, 9000), 0.0);
    EXPECT_EQ(h.ctrl->surplus_desired_phase_count, 0);
    EXPECT_EQ(h.ctrl->power_device_surplus, 0.0);
    EXPECT_TRUE(cap->messages().empty());
  }
  // Charging on 3 phases, last switch 100 s ago, minimum on-time 900 s: held
  // in both directions; a switch-off request is refused.
  Home h(json{{"optimizationMode", 3100},
              {"desiredPhaseCount", 0},
              {"durationMinAfterTurnOn", 900}});
  h.ctrl->_update_config();
  h.ctrl->surplus_desired_phase_count = 3;
  h.ctrl->power_device_surplus = 5000;
  h.ctrl->last_switch_time = h.clock.now() - 100;
  EXPECT_TRUE(h.ctrl->switch_down_blocked());
  EXPECT_EQ(h.ctrl->handle_shiftable_power_request(0, 0), 0.0);
  EXPECT_FALSE(h.ctrl->request_switch_off());
  EXPECT_EQ(h.ctrl->surplus_desired_phase_count, 3);
  EXPECT_EQ(h.ctrl->power_device_surplus, 5000);

  // Once it ran out the request is granted and the lock starts again.
  h.clock.advance(800);
  logging::ScopedCapture cap("tavrik", logging::INFO);
  EXPECT_TRUE(h.ctrl->request_switch_off());
  EXPECT_EQ(h.ctrl->surplus_desired_phase_count, 0);
  EXPECT_EQ(h.ctrl->power_device_surplus, 0.0);
  EXPECT_EQ(h.ctrl->last_switch_time, h.clock.now());
  EXPECT_THAT(cap->messages(logging::INFO),
              ElementsAre("Switched to 0 phases due to surplus power of 0 W."));
  // At 0 phases the lock does not delay switching on.
  EXPECT_GT(h.ctrl->handle_shiftable_power_request(H3 + 1, H3 + 1), 0.0);
  EXPECT_EQ(h.ctrl->surplus_desired_phase_count, 3);
  // A request at 0 phases is granted too.
  h.ctrl->duration_min_after_turn_on = 0;
  h.ctrl->surplus_desired_phase_count = 0;
  EXPECT_TRUE(h.ctrl->request_switch_off());
}

TEST(CPControllerPhases, PowerTargetAndReleasablePower) {
  Home h(json{{"optimizationMode", 3100}});
  // No surplus phases: no target, the delta goes on.
  h.ctrl->power_device_surplus = 1234;
  EXPECT_EQ(h.ctrl->accumulate_power_delta(500, 0), 500);
  EXPECT_EQ(h.ctrl->power_device_surplus, 0.0);
  // The first delta only sets the minimum power of the wanted phases.
  h.ctrl->surplus_desired_phase_count = 3;
  EXPECT_EQ(h.ctrl->accumulate_power_delta(500, 0), 0.0);
  EXPECT_EQ(h.ctrl->power_device_surplus, 4140.0);
  // Then the ramp moves it (enabled, measured 4140 W).
  h.ctrl->enabled = true;
  h.set("currentPower", 4140);
  h.refresh();
  EXPECT_EQ(h.ctrl->accumulate_power_delta(500, 0), 0.0);
  EXPECT_EQ(h.ctrl->power_device_surplus, 4640.0);
  // Grid meter fault: the target drops to 0.
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.ctrl->set_device_pv_surplus_fault_state();
  EXPECT_EQ(h.ctrl->power_device_surplus, 0.0);
  EXPECT_TRUE(cap->has_code(97, logging::ERROR));

  struct Row {
    int option;
    int measured;
    double releasable;
  };
  for (const Row& r : {Row{0, 5000, 860}, Row{0, 4000, 0}, Row{1, 5000, 5000}, Row{2, 4000, 4000}}) {
    SCOPED_TRACE(r.option * 100000 + r.measured);
    Home g(json{{"optimizationMode", 3000 + 100 * r.option}});
    g.set("currentPower", r.measured);
    g.refresh();
    EXPECT_EQ(g.ctrl->available_power_for_system(), r.releasable);
  }
}

// --- the delayed phase change at the charger ---------------------------------------------

// Enabled with a session, automatic phases, the charger on 3 phases and the
// surplus logic wanting 1.
struct PhaseChange : Home {
  explicit PhaseChange(int delay_s)
      : Home(json{{"optimizationMode", 3100},
                  {"desiredPhaseCount", 0},
                  {"switchDelayPhase", delay_s}}) {
    give_plan(1);
    ctrl->charging_session = std::make_unique<ChargingSession>(
        *car, *cp, "s", std::numeric_limits<double>::infinity(), "");
    ctrl->charging_session->start();
    ctrl->enabled = true;
    ctrl->surplus_desired_phase_count = 1;
    take_actions();
  }
  // One pass of the step at `t` seconds after the start; the current it passes on.
  double at(double t, double computed = 10.0) {
    clock.set(MONDAY_10 + t);
    refresh();
    return ctrl->_handle_phase_switching(Numeric(computed)).value();
  }
};

TEST(CPControllerPhases, DelayedChangeHoldsZeroAndWritesAtThreeQuarters) {
  PhaseChange p(10);
  std::vector<double> currents;
  std::vector<double> writes;
  for (double t : {0.0, 1.0, 7.0, 7.5, 9.0, 10.0, 10.5}) {
    currents.push_back(p.at(t));
    for (const auto& a : p.take_actions()) {
      EXPECT_EQ(a.state, "desiredPhaseCount");
      EXPECT_EQ(a.value, 1);
      writes.push_back(t);
    }
  }
  EXPECT_EQ(currents, (std::vector<double>{0, 0, 0, 0, 0, 0, 10}));
  // Every cycle of the last quarter while the charger still reports 3 phases.
  EXPECT_EQ(writes, (std::vector<double>{7.5, 9.0, 10.0}));
  EXPECT_FALSE(p.ctrl->started_phase_switching_hysteresis);
  // The charger never followed: the next cycle starts again.
  EXPECT_EQ(p.at(11), 0.0);
  EXPECT_TRUE(p.ctrl->started_phase_switching_hysteresis);
}

TEST(CPControllerPhases, DelayedChangeLogLines) {
  PhaseChange p(10);
  logging::ScopedCapture cap("tavrik.controllers.base_controller.CPController", logging::DEBUG);
  p.at(0);
  p.at(2.5);
  EXPECT_THAT(cap->messages(),
              ElementsAre("Adjusting phase count from 3 to 1 based on surplus power.",
                          "Adjusting phase count from 3 to 1 based on surplus power. Time to "
                          "switch phases: 7.5 s."));
}

TEST(CPControllerPhases, ShortDelaysStillWriteThePhaseCount) {
  // No delay: written at once, the current held for that one cycle.
  {
    PhaseChange p(0);
    EXPECT_EQ(p.at(0), 0.0);
    EXPECT_EQ(p.take_actions().size(), 1u);
    p.set("phaseCount", 1);  // the charger follows
    EXPECT_EQ(p.at(0.5), 10.0);
    EXPECT_EQ(p.at(1.0), 10.0);
    EXPECT_TRUE(p.take_actions().empty());
    EXPECT_FALSE(p.ctrl->started_phase_switching_hysteresis);
  }
  // A delay that no cycle's write window catches: written when it ends.
  PhaseChange p(1);
  EXPECT_EQ(p.at(0), 0.0);
  EXPECT_EQ(p.at(0.6), 0.0);
  EXPECT_TRUE(p.take_actions().empty());
  EXPECT_EQ(p.at(1.2), 10.0);
  EXPECT_EQ(p.take_actions().size(), 1u);
}

TEST(CPControllerPhases, WhatStopsOrSkipsADelayedChange) {
  struct Row {
    std::string label;
    std::function<void(PhaseChange&)> change;  // applied after the change began
    double current;                            // passed on afterwards
    bool flag;
  };
  const std::vector<Row> rows = {
      {"controller disabled", [](PhaseChange& p) { p.ctrl->enabled = false; }, 10, false},
      {"surplus logic wants 0 phases",
       [](PhaseChange& p) { p.ctrl->surplus_desired_phase_count = 0; }, 10, false},
      {"configuration turned to a fixed count",
       [](PhaseChange& p) { p.ctrl->charging_config.desiredPhaseCount = 3; }, 10, false},
      {"charger without phase switching", [](PhaseChange& p) { p.cp->interfaces.clear(); }, 10,
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    PhaseChange p(10);
    EXPECT_EQ(p.at(0), 0.0);
    r.change(p);
    EXPECT_EQ(p.at(1), r.current);
    EXPECT_EQ(p.ctrl->started_phase_switching_hysteresis, r.flag);
  }
  // Without a session no change begins.
  PhaseChange p(10);
  p.ctrl->charging_session.reset();
  EXPECT_EQ(p.at(0), 10.0);
  EXPECT_FALSE(p.ctrl->started_phase_switching_hysteresis);
}

TEST(CPControllerPhases, HeldZeroDoesNotEndCharging) {
  // A PV mode with option 1 would mark the session successful on 0 A; the
  // 0 A of a phase change is no end of charging.
  PhaseChange p(10);
  p.ctrl->power_device_surplus = 2300;
  p.clock.set(MONDAY_10);
  p.cycle();
  EXPECT_TRUE(p.ctrl->started_phase_switching_hysteresis);
  EXPECT_TRUE(p.ctrl->enabled);
  EXPECT_EQ(p.ctrl->charging_session->state(), ChargingState::PENDING);
  EXPECT_FALSE(p.ctrl->charging_session->is_finished());
}

}  // namespace
}  // namespace tavrik::controllers::cptest

namespace tavrik::controllers::cptest {
namespace {

// The current is held at 0 A for the whole delay, and the write raises it to
// the charger's minimum every cycle: one warning when that starts, debug
// lines while it goes on, one line when it ends. Ten minutes with a delay of
// 300 s and a charger that follows the new phase count.
TEST(CPControllerPhases, TheHeldCurrentIsWarnedAboutOnce) {
  PhaseChange p(300);
  p.ctrl->power_device_surplus = 2300;  // 10 A on one phase
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  for (int i = 0; i < 1200; ++i) {
    p.cycle();
    if (p.fake.state_value(CHARGER, "desiredPhaseCount") == 1) p.set("phaseCount", 1);
  }
  EXPECT_EQ(p.fake.state_value(CHARGER, "phaseCount"), 1);
  EXPECT_EQ(p.fake.state_value(CHARGER, "maxChargingCurrent"), 10);
  EXPECT_THAT(cap->messages(logging::WARNING),
              ElementsAre("0.0 A is too small. Using minimum value 6"));
  const auto debug = cap->messages(logging::DEBUG);
  EXPECT_GT(std::count(debug.begin(), debug.end(), "0.0 A is too small. Using minimum value 6"),
            500);
  EXPECT_THAT(cap->messages(logging::INFO),
              ::testing::Contains("No longer the case: 0.0 A is too small. Using minimum value 6"));
}

}  // namespace
}  // namespace tavrik::controllers::cptest
