// Charge-point controller: construction, mode and option digits, limits and
// power figures, and the members the energy manager calls besides update().
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cp_home.hpp"
#include "fakes/device_snapshot.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/devices/switch.hpp"

namespace tavrik::controllers::cptest {
namespace {

using ::testing::ElementsAre;
using M = EvChargingMode;

// NO_OPTIMIZATION charges at once: one cycle creates, starts and enables.
void start_charging(Home& h) {
  // A plan of 1 under NO_OPTIMIZATION lets a single cycle create the session, start it and enable
  // the controller.
  h.give_plan(1);
  h.cycle();
  ASSERT_TRUE(h.ctrl->enabled);
  ASSERT_TRUE(h.ctrl->charging_session);
  ASSERT_TRUE(h.ctrl->charging_session->is_active_charging());
  h.take_actions();
}

TEST(CPControllerSetup, ConstructionChecksTheDeviceAndStartsDisabled) {
  devices::Switch sw("switch");
  try {
    // A device of the wrong class throws TypeError and is not claimed: sw.controller stays null.
    CPController c(sw, ChargingConfiguration{});
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Charge point device is not of class ChargePoint.");
  }
  EXPECT_EQ(sw.controller, nullptr);

  Home h(json{{"optimizationMode", 0}});
  EXPECT_FALSE(h.ctrl->enabled);
  EXPECT_EQ(h.ctrl->get_opti_mode(), M::NO_OPTIMIZATION);
  EXPECT_EQ(h.ctrl->opti_options, (std::vector<int>{0, 0, 0}));
  // Construction links the device back to its controller.
  EXPECT_EQ(h.cp->controller, h.ctrl.get());

  // UNSET from the start: the new controller switches the charger off.
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // Mode 9 evaluates to UNSET during construction, so the new controller powers the charger off
  // right away; that is the single power=false action.
  CPController unset(*h.cp, ChargingConfiguration::from_json({{"optimizationMode", 9}}));
  EXPECT_FALSE(unset.enabled);
  EXPECT_FALSE(unset.charging_session);
  EXPECT_EQ(h.cp_actions(), (std::vector<std::string>{"power=false"}));
  EXPECT_THAT(cap->messages(logging::INFO),
              ::testing::Contains("Charge mode changed to UNSET. Disabling charge point "
                                  "controller and clearing charging session."));
}

TEST(CPControllerSetup, CapabilitiesForThePowerFlow) {
  Home h(json{{"optimizationMode", 3100}});
  BaseController* base = h.ctrl.get();
  EXPECT_NE(is_controllable(base), nullptr);
  EXPECT_NE(is_pv_surplus_fault(base), nullptr);
  EXPECT_EQ(is_battery_prio(base), nullptr);
  ShiftableController* shiftable = is_shiftable(base);
  ASSERT_NE(shiftable, nullptr);
  EXPECT_FALSE(shiftable->daily_runtime_exceeded());
  // Through the capability the charge point's own switch-off runs.
  h.ctrl->surplus_desired_phase_count = 3;
  EXPECT_TRUE(shiftable->request_switch_off());
  EXPECT_EQ(h.ctrl->surplus_desired_phase_count, 0);
}

struct ModeCase {
  // All modes of one case are applied to the same controller, so each later mode sees the options
  // left by the earlier ones.
  std::vector<json> modes;  // evaluated in this order
  M mode;
  std::vector<int> options;
  bool warned;  // warning 115
};

TEST(CPControllerSetup, ModeAndOptionDigits) {
  // The leading digit picks the mode and the following digits fill the options. For example, 41200
  // gives mode 4 (DYN_PRICING) with options 1, 2, 0, and 3200 gives SIMPLE_PV_EXCESS with 2, 0, 0.
  // A single digit changes the mode but keeps the options left by the earlier value.
  const std::vector<ModeCase> cases = {
      {{3100}, M::SIMPLE_PV_EXCESS, {1, 0, 0}, false},
      {{10}, M::PV_OPTIMIZED, {0, 0, 0}, false},
      {{3100, 3}, M::SIMPLE_PV_EXCESS, {1, 0, 0}, false},  // one digit keeps the options
      {{3200}, M::SIMPLE_PV_EXCESS, {2, 0, 0}, false},
      {{41200}, M::DYN_PRICING, {1, 2, 0}, false},
      {{5}, M::SCHEDULED, {0, 0, 0}, false},
      {{9}, M::UNSET, {0, 0, 0}, false},
      // Digits that name no mode, negative and missing values: UNSET, options kept.
      {{3100, 6}, M::UNSET, {1, 0, 0}, true},
      {{7100}, M::UNSET, {0, 0, 0}, true},
      {{-3100}, M::UNSET, {0, 0, 0}, true},
      {{nullptr}, M::UNSET, {0, 0, 0}, true},
      {{8, 2100}, M::PV_EXCESS, {1, 0, 0}, true},  // a valid mode afterwards takes over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes.front().dump() + " .. " + c.modes.back().dump());
    // Each case starts on a fresh controller at mode 0, so the options begin as 0, 0, 0.
    Home h(json{{"optimizationMode", 0}});
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    for (const json& m : c.modes) {
      h.ctrl->charging_config = ChargingConfiguration::from_json({{"optimizationMode", m}});
      EXPECT_NO_THROW(h.ctrl->evaluate_opti_mode());
    }
    EXPECT_EQ(h.ctrl->get_opti_mode(), c.mode);
    EXPECT_EQ(h.ctrl->opti_options, c.options);
    // The first option digit is what get_opti_mode_opts hands out.
    EXPECT_EQ(h.ctrl->get_opti_mode_opts(), c.options[0]);
    EXPECT_EQ(cap->has_code(115, logging::WARNING), c.warned);
    // Even after an invalid mode, charging_status must still answer.
    EXPECT_NO_THROW(h.ctrl->charging_status());
  }
}

TEST(CPControllerSetup, ModeLogLines) {
  Home h(json{{"optimizationMode", 0}});
  h.ctrl->charging_config = ChargingConfiguration::from_json({{"optimizationMode", 3100}});
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.ctrl->evaluate_opti_mode();
  // The three debug lines come in this order: the raw value, the parsed mode and the option list.
  EXPECT_THAT(cap->messages(logging::DEBUG),
              ElementsAre("Optimization mode string: 3100",
                          "Optimization mode: EvChargingMode.SIMPLE_PV_EXCESS",
                          "Options: [1, 0, 0]"));
}

TEST(CPControllerSetup, ModeChangeAndTheHeldSession) {
  // A running session survives a change between two charging modes.
  {
    Home h(json{{"optimizationMode", 0}});
    start_charging(h);
    // The session started under mode 0 is kept when the mode changes to 3100, and the controller
    // stays enabled.
    h.ctrl->charging_config = ChargingConfiguration::from_json({{"optimizationMode", 3100}});
    h.ctrl->evaluate_opti_mode();
    ASSERT_TRUE(h.ctrl->charging_session);
    EXPECT_TRUE(h.ctrl->enabled);
  }
  // A completed one is dropped.
  {
    Home h(json{{"optimizationMode", 0}});
    start_charging(h);
    // A session already in SUCCESS is dropped on the mode change, and an info line says so.
    h.ctrl->charging_session->set_state(ChargingState::SUCCESS);
    h.ctrl->charging_config = ChargingConfiguration::from_json({{"optimizationMode", 3100}});
    logging::ScopedCapture cap("tavrik", logging::INFO);
    h.ctrl->evaluate_opti_mode();
    EXPECT_FALSE(h.ctrl->charging_session);
    EXPECT_THAT(cap->messages(logging::INFO),
                ::testing::Contains("Charge mode changed. Resetting completed charging session."));
  }
  // UNSET while charging: finished, off, gone.
  {
    Home h(json{{"optimizationMode", 0}});
    start_charging(h);
    // Switching to UNSET finishes the running session, disables the controller and sends one
    // power=false.
    h.ctrl->charging_config = ChargingConfiguration::from_json({{"optimizationMode", 9}});
    logging::ScopedCapture cap("tavrik", logging::INFO);
    h.ctrl->evaluate_opti_mode();
    EXPECT_FALSE(h.ctrl->enabled);
    EXPECT_FALSE(h.ctrl->charging_session);
    EXPECT_THAT(cap->messages(logging::INFO), ::testing::Contains("Charging session finished"));
    EXPECT_EQ(h.cp_actions(), (std::vector<std::string>{"power=false"}));
  }
}

TEST(CPControllerSetup, ModePredicates) {
  struct Row {
    int mode;
    bool opt, pv;
  };
  // Modes 1 to 4 count as optimized and 2 to 4 as PV-optimized; 0, 5 and 9 count as neither.
  for (const Row& r : {Row{0, false, false}, Row{1, true, false}, Row{2, true, true},
                       Row{3, true, true}, Row{4, true, true}, Row{5, false, false},
                       Row{9, false, false}}) {
    SCOPED_TRACE(r.mode);
    Home h(json{{"optimizationMode", r.mode}});
    EXPECT_EQ(h.ctrl->is_optimization_enabled(), r.opt);
    EXPECT_EQ(h.ctrl->is_pv_optimization_enabled(), r.pv);
  }
}

TEST(CPControllerSetup, MaximumCurrentUnderTheGridLimit) {
  struct Row {
    std::optional<double> limit_w;
    int phases;
    std::int64_t max_curr;
    double max_power;
    bool debug_line;
    bool warned;  // 117
  };
  // The limit is divided by 230 per phase and truncated to whole amps, capped by the charger's
  // maximum of 16: 4200 / (230 * 3) = 6.09 gives 6 A and 4140 W, and 20000 on one phase gives
  // 86.9, capped to 16 A and 3680 W. With 0 phases nothing is allowed and code 117 is warned.
  const std::vector<Row> rows = {
      {std::nullopt, 3, 16, 16 * 230 * 3, false, false},
      {4200.0, 3, 6, 4140.0, true, false},  // 6.09 truncated
      {1000.0, 1, 4, 920.0, true, false},   // 4.35 truncated
      {20000.0, 1, 16, 3680.0, true, false},
      {0.0, 3, 0, 0.0, true, false},
      {4200.0, 0, 0, 0.0, true, true},  // no phases in use: nothing allowed
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.limit_w.value_or(-1));
    Home h;
    h.set("phaseCount", r.phases);
    h.refresh();
    // The limit is set on the device after the refresh, so it is not overwritten before both reads
    // below.
    h.cp->lpc_charging_power_limit = r.limit_w;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_EQ(h.ctrl->max_cp_curr(), r.max_curr);
    EXPECT_DOUBLE_EQ(h.ctrl->max_power(), r.max_power);
    const std::string line = "Limiting max charge point current to " + std::to_string(r.max_curr) +
                             " A due to local power limit.";
    const auto debug = cap->messages(logging::DEBUG);
    // Both max_cp_curr and max_power apply the limit, so the debug line appears twice whenever a
    // limit is set.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), line), r.debug_line ? 2 : 0);
    // Warned once; the second read repeats it at debug.
    EXPECT_EQ(cap->count_code(117), r.warned ? 1u : 0u);
  }
}

TEST(CPControllerSetup, MinimumCurrentAndPowerFigures) {
  Home h;
  h.set_car("minChargingCurrent", 10);
  h.set("currentPower", 5000);
  h.refresh();
  EXPECT_EQ(h.ctrl->min_cp_curr(), 10);
  // The minimum power is the minimum current over three phases: 10 * 230 * 3 = 6900.
  EXPECT_DOUBLE_EQ(h.ctrl->min_power(), 6900.0);
  EXPECT_DOUBLE_EQ(h.ctrl->min_cp_power(), 6900.0);
  EXPECT_DOUBLE_EQ(h.ctrl->current_power(), 5000.0);

  h.set_car("minChargingCurrent", 6);
  h.fake.set_state_range(CHARGER, "maxChargingCurrent", 8.0, 16.0);
  h.refresh();
  // The charger's own minimum of 8 beats the car's 6, so the larger of the two applies.
  EXPECT_EQ(h.ctrl->min_cp_curr(), 8);

  h.cp->assigned_car = nullptr;
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // Without a car the charger's minimum still applies; warning code 79 reports the missing car.
  EXPECT_EQ(h.ctrl->min_cp_curr(), 8);
  EXPECT_THAT(cap->messages(logging::WARNING), ElementsAre("Wallbox has no car assigned."));
  EXPECT_TRUE(cap->has_code(79));

  // A charger without a power reading draws nothing as far as we know.
  devices::ChargePoint bare("bare");
  test::snapshot(bare, {{"power", false},
                        {"maxChargingCurrent", {{"value", 16}, {"minValue", 6}, {"maxValue", 32}}},
                        {"pluggedIn", true},
                        {"charging", false},
                        {"phaseCount", {{"value", 3}, {"minValue", 1}, {"maxValue", 3}}}});
  CPController c(bare, ChargingConfiguration{});
  // A charger without a currentPower state reads 0 W here instead of failing.
  EXPECT_EQ(c.current_power(), 0.0);
}

TEST(CPControllerSetup, DisableWithoutRegistryStillDisables) {
  devices::ChargePoint bare("bare");
  test::snapshot(bare, {{"power", true},
                        {"maxChargingCurrent", {{"value", 16}, {"minValue", 6}, {"maxValue", 32}}},
                        {"pluggedIn", true},
                        {"charging", false},
                        {"phaseCount", {{"value", 3}, {"minValue", 1}, {"maxValue", 3}}}});
  CPController c(bare, ChargingConfiguration{});
  c.enabled = true;
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // This charger was only snapshotted, so switching its power fails. disable() logs code 110 and
  // still clears enabled and sets was_disabled.
  EXPECT_NO_THROW(c.disable());
  EXPECT_FALSE(c.enabled);
  EXPECT_TRUE(c.was_disabled);
  EXPECT_THAT(cap->messages(logging::WARNING),
              ElementsAre("Failed to set charge point power to False while disabling controller"));
  EXPECT_TRUE(cap->has_code(110));
}

TEST(CPControllerSetup, ApplyConfigAndCleanupStopCharging) {
  Home h(json{{"optimizationMode", 0}});
  start_charging(h);
  // apply_config stores the new configuration but stops charging and drops the session. The mode
  // itself is only re-read by the next evaluation.
  h.ctrl->apply_config(ChargingConfiguration::from_json({{"optimizationMode", 3100}}));
  EXPECT_FALSE(h.ctrl->enabled);
  EXPECT_FALSE(h.ctrl->charging_session);
  EXPECT_EQ(h.ctrl->charging_config.optimizationMode, 3100);
  EXPECT_EQ(h.ctrl->get_opti_mode(), M::NO_OPTIMIZATION);  // until the next evaluation
  EXPECT_EQ(h.cp_actions(), (std::vector<std::string>{"power=false"}));

  Home g(json{{"optimizationMode", 0}});
  start_charging(g);
  // The raw pointer is kept so the finished session can still be inspected after cleanup.
  ChargingSession* session = g.ctrl->charging_session.get();
  g.ctrl->cleanup();
  EXPECT_FALSE(g.ctrl->enabled);
  EXPECT_TRUE(session->is_finished());
  EXPECT_TRUE(session->finished);
  EXPECT_EQ(g.cp_actions(), (std::vector<std::string>{"power=false"}));
}

TEST(CPControllerSetup, SessionServicesForTheEnergyManager) {
  Home h(json{{"optimizationMode", 3100}});
  // Before any plan there is no session, so there is nothing to sync.
  EXPECT_EQ(h.ctrl->session_sync_dict(), std::nullopt);
  EXPECT_EQ(h.ctrl->charging_status(), (EvChargingStatus{true, false, M::SIMPLE_PV_EXCESS}));

  // Without surplus the armed session waits, paused and not started.
  h.give_plan(0);
  h.cycle();
  ASSERT_TRUE(h.ctrl->charging_session);
  EXPECT_TRUE(h.ctrl->charging_session->is_paused());
  // With no surplus the armed session waits paused, and its sync record reports state 6.
  EXPECT_EQ(h.ctrl->session_sync_dict().value()["state"], 6);
  EXPECT_FALSE(h.ctrl->charging_status().actively_charging);
  {
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.ctrl->report_running_session();
    // A session that has not started produces no info report.
    EXPECT_TRUE(cap->messages(logging::INFO).empty());
  }

  h.ctrl->charging_session->start();
  EXPECT_TRUE(h.ctrl->charging_status().actively_charging);
  {
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.ctrl->report_running_session();
    EXPECT_THAT(cap->messages(logging::INFO), ::testing::Contains("Charging report:"));
  }

  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.ctrl->clear_charging_demand();
  // Clearing the demand sets the plan context's required energy to 0.
  EXPECT_EQ(h.ctrl->schedule->context()->req_energy, 0);
  EXPECT_THAT(cap->messages(logging::DEBUG),
              ElementsAre("Cleared scheduled energy demand for current session."));

  Home bare;
  logging::ScopedCapture cap2("tavrik", logging::DEBUG);
  bare.ctrl->clear_charging_demand();
  // Without a plan the clear is a silent no-op.
  EXPECT_TRUE(cap2->messages().empty());
}

TEST(CPControllerSetup, ChargeWindowOfThePlan) {
  Home h(json{{"optimizationMode", 1}});
  EXPECT_EQ(h.ctrl->sch_charge_start, std::nullopt);
  EXPECT_EQ(h.ctrl->sch_charge_end, std::nullopt);

  const DateTime t0 = DateTime::local_from_timestamp(MONDAY_10);
  auto at = [&](int quarter) { return t0.add_seconds(900.0 * quarter); };
  struct Row {
    std::string label;
    std::vector<double> amps;  // one point per quarter hour from t0
    std::optional<int> start, end;  // quarters; 96: the end of the period
  };
  // The start is the first quarter whose current is non-zero; the end is the first zero point
  // after the last non-zero one, or the period's end (quarter 96) when current runs up to the last
  // point. For example, 0, 10.5, 0, 8, 0, 0 gives quarters 1 to 4.
  const std::vector<Row> rows = {
      {"charging in the middle", {0, 10.5, 0, 8, 0, 0}, 1, 4},
      {"charging up to the last point", {0, 0, 6}, 2, 96},
      {"no charging", {0, 0, 0}, std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    auto plan = std::make_shared<Schedule>(t0, t0.add_days(1), Context{"u", 5.0, "07:30:00"});
    ScheduledValues points;
    for (std::size_t i = 0; i < r.amps.size(); ++i) {
      points.emplace_back(at(static_cast<int>(i)), Numeric(r.amps[i]));
    }
    plan->add_schedule("max_curr", points, 6);
    h.ctrl->set_schedule(plan);
    EXPECT_EQ(h.ctrl->sch_charge_start, r.start ? std::optional(at(*r.start)) : std::nullopt);
    EXPECT_EQ(h.ctrl->sch_charge_end, r.end ? std::optional(at(*r.end)) : std::nullopt);
  }
  // The constant plan without an optimisation: the whole period.
  h.give_plan(1);
  EXPECT_EQ(h.ctrl->sch_charge_start, t0);
  EXPECT_EQ(h.ctrl->sch_charge_end, t0.add_days(1));
}

TEST(CPControllerSetup, ChargerWithoutCurrentBounds) {
  // The charger's thing class and the thing report no minValue / maxValue.
  auto drop_bounds = [](Home& h, bool min, bool max) {
    // cls is a copy, so a changed class has to be added again for the edit to take effect.
    for (json cls : h.fake.thing_classes()) {
      bool changed = false;
      for (json& st : cls["stateTypes"]) {
        if (st["name"] != "maxChargingCurrent") continue;
        if (min) st.erase("minValue");
        if (max) st.erase("maxValue");
        changed = true;
      }
      if (changed) h.fake.add_thing_class(cls);
    }
    // The thing's own range is cleared on the same side as the class, and the refresh makes the
    // device see both changes.
    h.fake.set_state_range(CHARGER, "maxChargingCurrent", min ? std::nullopt : std::optional(6.0),
                           max ? std::nullopt : std::optional(16.0));
    h.refresh();
  };
  // No minimum: the car's; warned once, not on every read.
  {
    Home h(json{{"optimizationMode", 3100}});
    drop_bounds(h, true, false);
    ASSERT_FALSE(h.cp->states().maxChargingCurrent.minValue);
    h.set_car("minChargingCurrent", 8);
    h.refresh();
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_EQ(h.ctrl->min_cp_curr(), 8);
    EXPECT_EQ(h.ctrl->min_cp_curr(), 8);
    EXPECT_DOUBLE_EQ(h.ctrl->min_power(), 8 * 230 * 3);
    // Two reads, one warning: code 119 is not repeated on later reads.
    EXPECT_EQ(cap->count_code(119), 1u);
    // Without a car there is no minimum at all.
    h.cp->assigned_car = nullptr;
    // With neither a charger minimum nor a car the minimum is 0; warning 79 is logged and 119 is
    // not repeated.
    EXPECT_EQ(h.ctrl->min_cp_curr(), 0);
    EXPECT_TRUE(cap->has_code(79, logging::WARNING));
    EXPECT_EQ(cap->count_code(119), 1u);
  }
  // No maximum: nothing is allowed, and NO_OPTIMIZATION does not start.
  Home h(json{{"optimizationMode", 0}});
  drop_bounds(h, false, true);
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  EXPECT_EQ(h.ctrl->max_cp_curr(), 0);
  EXPECT_EQ(h.ctrl->max_power(), 0.0);
  h.give_plan(1);
  h.cycle();
  h.cycle();
  // With no maximum, max_cp_curr is 0 A, so even NO_OPTIMIZATION never enables, sends no actions
  // and warns code 120 once across two cycles.
  EXPECT_FALSE(h.ctrl->enabled);
  EXPECT_TRUE(h.cp_actions().empty());
  EXPECT_EQ(cap->count_code(120), 1u);
  EXPECT_THAT(cap->messages(logging::WARNING),
              ::testing::Contains("Charge point reports no maximum charging current (maxValue of "
                                  "maxChargingCurrent). Limiting max charge point current to 0 A."));
}

TEST(CPControllerSetup, PlanWithoutDemandDisablesAndReevaluates) {
  Home h(json{{"optimizationMode", 0}});
  start_charging(h);
  h.ctrl->charging_config = ChargingConfiguration::from_json({{"optimizationMode", 3100}});
  // A zero plan disables the controller, finishes the session and re-evaluates the mode, which
  // picks up the 3100 set just before.
  h.give_plan(0);
  EXPECT_FALSE(h.ctrl->enabled);
  EXPECT_TRUE(h.ctrl->charging_session->is_finished());
  EXPECT_EQ(h.ctrl->get_opti_mode(), M::SIMPLE_PV_EXCESS);

  // A plan without a context is stored, then refused.
  const DateTime now = DateTime::local_from_timestamp(h.clock.now());
  auto no_context = std::make_shared<Schedule>(now, now.add_days(1));
  // The plan is stored before the missing context makes the assertion throw, so the controller
  // already holds it.
  EXPECT_THROW(h.ctrl->set_schedule(no_context), AssertionError);
  EXPECT_EQ(h.ctrl->schedule, no_context);
}

}  // namespace
}  // namespace tavrik::controllers::cptest

namespace tavrik::controllers::cptest {
namespace {

// Integer fields nymea sends as text or null read as their defaults, with one
// warning, instead of failing every cycle.
TEST(CPConfigTypes, WrongTypedIntegerFieldsReadAsDefaults) {
  // Text and null values for integer fields must not break the cycles.
  Home home({{"optimizationMode", 3100},
             {"switchDelayPhase", "soon"},
             {"desiredPhaseCount", "three"},
             {"durationMinAfterTurnOn", nullptr}});
  logging::ScopedCapture capture("tavrik", logging::DEBUG);
  home.give_plan(1.0);
  for (int i = 0; i < 4; ++i) EXPECT_NO_THROW(home.cycle());
  const std::size_t warned = capture->count_code(121);
  // Warning code 121 appears at least once for the bad fields during the first four cycles.
  EXPECT_GE(warned, 1u);
  // Warned once per field, not every cycle.
  for (int i = 0; i < 4; ++i) EXPECT_NO_THROW(home.cycle());
  // Four more cycles add no warnings, so each field is warned once.
  EXPECT_EQ(capture->count_code(121), warned);
  // The null minimum on-time reads as its default of 0.
  EXPECT_EQ(home.ctrl->duration_min_after_turn_on, 0.0);
}

}  // namespace
}  // namespace tavrik::controllers::cptest
