// The SG-Ready heat pump controller: the dwell rule, the clamps to the
// standard's maximum and the grid operator's limit, the PV-surplus ladder, the
// minimum on-time lock, the daily runtime budget, the modes and the
// dynamic-price mode, and cleanup. Levels written reach the fake nymea and
// come back with the next refresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/device_snapshot.hpp"
#include "heat_pump_rig.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik::controllers {
namespace {

using devices::SGReady;
using hptest::HeatPumpRig;
using hptest::noon;
using hptest::PRICING;
using hptest::SG_HEAT_PUMP;
using testing::ElementsAre;
using testing::IsEmpty;

using Strings = std::vector<std::string>;

// A heat pump outside any registry with exactly these states (nothing can be
// written to it; for the decisions that write nothing).
std::unique_ptr<devices::HeatPump> loose_heat_pump(const json& states) {
  // Each test declares this pointer before its controller, so the device is destroyed after the
  // controller.
  auto hp = std::make_unique<devices::HeatPump>("loose-hp");
  hp->interfaces = {"smartgridheatpump"};
  test::snapshot(*hp, states);
  return hp;
}

// A pricing device outside any registry, with one snapshot (so that its
// change signals exist).
std::unique_ptr<devices::DynamicElectricityPricing> loose_tariff() {
  // The ladder, budget and mode tests share one tariff across all their cases; the dynamic-price
  // configurations among them need a pricing device at construction.
  auto tariff = std::make_unique<devices::DynamicElectricityPricing>("loose-tariff");
  test::snapshot(*tariff, {{"priceSeries", {{"value", json::object()}}},
                           {"currentSlot", 0},
                           {"currentSlotISO", "2023-11-15T11:00:00Z"},
                           {"currentTotalCost", 30.0},
                           {"averageDeviation", 5},
                           {"averageTotalCost", 28.0}});
  return tariff;
}

HeatingConfiguration record(const json& changes = json::object()) {
  // json update overwrites the base keys with those in `changes`, so a change can replace the mode
  // or set a field such as meanSgr2 to null.
  json r = {{"optimizationMode", "OptimizationModePVSurplus"}};
  r.update(changes);
  return HeatingConfiguration::from_json(r);
}

// --- dwell rule -------------------------------------------------------------------------------

struct DwellStep {
  double at;                          // s after noon
  // A level from 1 to 4; the cases show the texts written for them: "Off", "Low", "Standard" and
  // "High".
  int desired;
  std::optional<std::string> sent;    // the text written, none: held or unchanged
  // The number in these lines is the time since the level was entered (300.0 at 300 s, 100.0 at
  // 100 s), not the dwell time.
  std::string debug = {};             // a debug line expected at this step
};
struct DwellCase {
  std::string label;
  // The sgReadyStandard reported from the start; under both 1.0 and 1.1 level 3 is held for 600 s
  // here.
  std::string standard;
  std::string start;  // sgReadyMode at construction
  std::vector<DwellStep> steps;
};

TEST(SGReadyDwell, Matrix) {
  // The cases show these rules. A first change goes out at once. Levels 3 and 1 are kept for 600 s
  // after they are entered. 3 and 4 swap at once and each swap restarts the 600 s, so the 2 asked
  // for at 619 waits and goes at 620, 600 s after the move at 20. After leaving 3 or 4 for 2, a
  // return to 3 waits 600 s while a 4 goes at once. Level 2 is left at once.
  const std::vector<DwellCase> cases = {
      {"first change at once; level 3 kept for the dwell time",
       "1.1",
       "Low",
       {{0, 3, "Standard"},
        {300, 2, std::nullopt, "can't leave SGR 3 before minimum dwell time 300.0 has elapsed. ."},
        {599, 2, std::nullopt},
        {600, 2, "Low"}}},
      {"3 <-> 4 at once, each move restarts the time",
       "1.0",
       "Standard",
       {{0, 4, "High"}, {10, 3, "Standard"}, {20, 4, "High"}, {619, 2, std::nullopt},
        {620, 2, "Low"}}},
      {"after 3 -> 2 a 3 waits, a 4 goes at once",
       "1.0",
       "Standard",
       {{0, 2, "Low"},
        {100, 3, std::nullopt, "can't leave SGR≥2 before minimum dwell time 100.0 has elapsed. ."},
        {100, 4, "High"}}},
      {"after 4 -> 2 (recorded as 3) a 3 waits, a 4 goes at once",
       "1.0",
       "High",
       {{0, 2, "Low"}, {100, 3, std::nullopt}, {100, 4, "High"}}},
      {"the re-entry hold ends with the dwell time",
       "1.1",
       "Standard",
       {{0, 2, "Low"}, {599, 3, std::nullopt}, {600, 3, "Standard"}}},
      {"level 2 is left at once toward another level",
       "1.1",
       "Standard",
       {{0, 2, "Low"}, {10, 1, "Off"}}},
      {"level 1 is kept for the dwell time, whatever the target",
       "1.1",
       "Low",
       {{0, 1, "Off"}, {120, 2, std::nullopt}, {120, 3, std::nullopt}, {600, 3, "Standard"}}},
      {"an unknown text counts as level 2",
       "1.1",
       "Boost",
       {{0, 2, std::nullopt}, {0, 3, "Standard"}}},
  };
  // Each case starts on a fresh rig whose standard and starting mode are refreshed before
  // construction, so the controller starts from them.
  for (const DwellCase& c : cases) {
    SCOPED_TRACE(c.label);
    HeatPumpRig rig;
    rig.set(SG_HEAT_PUMP, "sgReadyStandard", c.standard);
    rig.set(SG_HEAT_PUMP, "sgReadyMode", c.start);
    rig.refresh();
    SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP));
    for (const DwellStep& step : c.steps) {
      SCOPED_TRACE(testing::Message() << "at " << step.at << " desired " << step.desired);
      // Step times are absolute seconds after noon, so two steps at 100 call the rule twice at the
      // same moment.
      rig.at(step.at);
      // One capture per step, so a debug line is looked for only among that step's messages.
      logging::ScopedCapture cap("tavrik", logging::DEBUG);
      // Enum names and written texts differ: SGReady::Standard is level 2 and goes out as "Low",
      // SGReady::Increased is level 3 and goes out as "Standard".
      ctrl._apply_level_with_min_dwell(static_cast<SGReady>(step.desired));
      // A held level writes nothing at all, not even the current level again.
      EXPECT_EQ(rig.sg_writes(), step.sent ? Strings{*step.sent} : Strings{});
      if (!step.debug.empty()) {
        EXPECT_THAT(cap->messages(logging::DEBUG), testing::Contains(step.debug));
      }
      // The refresh makes the written level the reported one, which the next step compares
      // against.
      rig.refresh();
    }
  }
}

TEST(SGReadyDwell, AnUnchangedLevelRecordsNothing) {
  HeatPumpRig rig;
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP));
  ctrl._apply_level_with_min_dwell(SGReady::Standard);  // reports "Low" already
  // Since nothing was written, the dwell clock is not started and the previous level stays level
  // 2.
  EXPECT_THAT(rig.sg_writes(), IsEmpty());
  EXPECT_FALSE(ctrl._sg_ready_entered_at.has_value());
  EXPECT_EQ(ctrl._level_before_current, SGReady::Standard);
}

TEST(SGReadyDwell, WithoutSgReadyModeNothingIsWritten) {
  auto hp = loose_heat_pump({{"currentPower", 500.0}});
  SGReadyHPController ctrl(*hp, record());
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  ctrl.update();
  ctrl.update();
  EXPECT_EQ(cap->count_code(39), 1u);  // a lasting state: the repeat goes to debug
  // With no reported level, the raised level is not locked and the heat pump cannot be switched
  // down either.
  EXPECT_FALSE(ctrl.switch_down_blocked());
  EXPECT_FALSE(ctrl.device_can_be_switched_down());
}

// --- clamps -------------------------------------------------------------------------------------

TEST(SGReadyClamp, StandardMaximumAndGridOperatorLimit) {
  struct Case {
    std::string label;
    json standard;  // null: state absent
    std::optional<int> limit;
    int desired;
    int expected;
    std::optional<int> warning;  // event code
  };
  // Without a limit the cap is the standard's: 4 for 1.0, and 3 for 1.1, for an absent standard
  // and for an unknown one (warned with code 27). A grid operator's limit below the desired level
  // lowers it with warning 37. A limit at or above that level changes nothing, and a limit of 0 is
  // ignored.
  const std::vector<Case> cases = {
      {"1.0 allows 4", "1.0", std::nullopt, 4, 4, std::nullopt},
      {"1.1 caps 4 at 3", "1.1", std::nullopt, 4, 3, std::nullopt},
      {"absent standard caps at 3", nullptr, std::nullopt, 4, 3, std::nullopt},
      {"unknown standard: warning, caps at 3", "2.0", std::nullopt, 4, 3, 27},
      {"limit 1 lowers 2", "1.1", 1, 2, 1, 37},
      {"limit 2 lowers 3", "1.1", 2, 3, 2, 37},
      {"limit 2 lowers a 4 of 1.0", "1.0", 2, 4, 2, 37},
      {"limit 2 leaves 2", "1.1", 2, 2, 2, std::nullopt},
      {"limit 0 is no limit", "1.1", 0, 3, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json states = {{"sgReadyMode", "Low"}};
    if (!c.standard.is_null()) states["sgReadyStandard"] = c.standard;
    auto hp = loose_heat_pump(states);
    // The limit is set before construction; a loose device is enough because the clamp writes
    // nothing.
    hp->lpc_sg_ready_limit = c.limit;
    // From the construction on: it reads the standard first.
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    SGReadyHPController ctrl(*hp, record());
    EXPECT_EQ(static_cast<int>(ctrl._sgr_within_max_value(static_cast<SGReady>(c.desired))),
              c.expected);
    if (c.warning) {
      EXPECT_TRUE(cap->has_code(*c.warning, logging::WARNING));
    } else {
      // When no warning is expected, neither clamp code may appear.
      EXPECT_EQ(cap->count_code(27) + cap->count_code(37), 0u);
    }
  }
}

TEST(SGReadyClamp, TheGridOperatorsLimitPassesThroughTheDwellRule) {
  HeatPumpRig rig;
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP));
  // With limit 1 while the ladder asks for level 2 (its start), update writes "Off" and warns with
  // the desired 2 against the maximum 1.
  rig.sg.lpc_sg_ready_limit = 1;
  {
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    ctrl.update();
    EXPECT_THAT(rig.sg_writes(), ElementsAre("Off"));
    EXPECT_THAT(cap->messages(logging::WARNING),
                ElementsAre("Value 2 exceeds maximum allowed value 1. Clamping to maximum."));
  }
  rig.refresh();
  rig.sg.lpc_sg_ready_limit.reset();  // lifted: level 1 is still kept for the dwell time
  // The move to level 1 happened at 0, so at 599 s it is still inside its 600 s, and 600 s is the
  // first moment level 2 may go out.
  rig.at(599);
  ctrl.update();
  EXPECT_THAT(rig.sg_writes(), IsEmpty());
  rig.at(600);
  ctrl.update();
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Low"));
}

// The limit holds the heat pump at level 1 for ten minutes of cycles: the
// clamp is warned about once, when it starts, and said to end once.
TEST(SGReadyClamp, AHeldLimitIsWarnedAboutOnce) {
  HeatPumpRig rig;
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP));
  rig.sg.lpc_sg_ready_limit = 1;
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // 1200 cycles half a second apart cover 0 to 599.5 s, all under the same clamp.
  for (int i = 0; i < 1200; ++i) {
    rig.at(i * 0.5);
    rig.refresh();
    ctrl.update();
  }
  EXPECT_EQ(cap->count_code(37), 1u);
  EXPECT_THAT(cap->messages(logging::WARNING),
              ElementsAre("Value 2 exceeds maximum allowed value 1. Clamping to maximum."));
  // Lifted at 600 s, when level 1 may be left; the two updates must not repeat the end notice.
  rig.sg.lpc_sg_ready_limit.reset();
  rig.at(600);
  rig.refresh();
  ctrl.update();
  ctrl.update();
  const auto infos = cap->messages(logging::INFO);
  EXPECT_EQ(std::count(infos.begin(), infos.end(),
                       "No longer the case: Value 2 exceeds maximum allowed value 1. Clamping to "
                       "maximum."),
            1);
}

TEST(SGReadyLevels, ExecRefusesLevelsOutsideTheScale) {
  auto hp = loose_heat_pump({{"sgReadyMode", "Low"}});
  SGReadyHPController ctrl(*hp, record());
  // Levels outside 1 to 4 throw TypeError with the value in the message, before anything is sent.
  for (int bad : {0, 5, -1}) {
    try {
      ctrl.exec_sg_ready_action(bad);
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "SG Ready value needs to be one of 1,2,3,4. Provided value: " + std::to_string(bad));
    }
  }
  ctrl.exec_sg_ready_action(2);  // equal to the reported level: nothing to send, no registry needed
}

// --- PV-surplus ladder -----------------------------------------------------------------------

struct LadderCase {
  std::string label;
  // The mean surplus and the current one: moving up needs both at or above a threshold, and moving
  // down needs both below it.
  double mean;
  double now;
  int desired_before;
  int desired_after;
  // What handle_shiftable_power_request answers. On a step from 2 to 3 it is the level-3 draw of
  // 1500 W less currentPower, not below 0 (1500 - 600 = 900). On a step from 3 to 2 it is minus
  // the draw above meanSgr2 (1600 - 500 gives -1100). In every other case it is 0.
  double result;
  std::string standard = "1.1";
  json changes = json::object();      // configuration keys
  json current_power = 600.0;         // null: state absent
  std::string actual = "Low";         // sgReadyMode
  std::optional<double> since_ago;    // _sg_ready_level_since, s before the call
  // Seconds already counted today at a raised level.
  double today_high = 0.0;
  std::string info = {};              // an info line expected
};

TEST(SGReadyLadder, OneStepPerOffer) {
  // Traced thresholds: with meanSgr2 at 500 the level-3 threshold is 1400 W. Mean 900 and now 950
  // give 1400 and 1450, both at or above it; mean 800 and now 850 give 1300 and 1350, both below.
  // Under 1.0 the level-4 threshold is 2100, which 1600 + 500 reaches. Moving down needs the
  // minimum on-time to be over: 900 s ago passes, 600 s ago does not.
  const std::vector<LadderCase> cases = {
      {.label = "both figures reach the threshold with the level-2 offset: up to 3",
       .mean = 900, .now = 950, .desired_before = 2, .desired_after = 3, .result = 900.0,
       // The figure compared: 900 W and the level-2 draw (meanSgr2 500 W).
       .info = "Surplus 1400 W ≥ threshold 1400 W → heat pump high (SG-Ready 3)."},
      {.label = "mixed figures keep level 2", .mean = 950, .now = 850, .desired_before = 2,
       .desired_after = 2, .result = 0.0},
      {.label = "mixed figures keep level 3", .mean = 850, .now = 950, .desired_before = 3,
       .desired_after = 3, .result = 0.0},
      {.label = "both below after the minimum on-time: down to 2", .mean = 800, .now = 850,
       .desired_before = 3, .desired_after = 2, .result = -1100.0, .current_power = 1600.0,
       .actual = "Standard", .since_ago = 900,
       .info = "Surplus 800 W below threshold, min runtime elapsed → heat pump to default "
               "(SG-Ready 2)."},
      {.label = "both below within the minimum on-time: held", .mean = 800, .now = 850,
       .desired_before = 3, .desired_after = 3, .result = 0.0, .actual = "Standard",
       .since_ago = 600},
      {.label = "1.0: level-4 threshold 2100 reached from 3", .mean = 1600, .now = 1600,
       .desired_before = 3, .desired_after = 4, .result = 0.0, .standard = "1.0",
       .actual = "Standard", .since_ago = 0},
      {.label = "1.0 from 2: one step only", .mean = 1600, .now = 1600, .desired_before = 2,
       .desired_after = 3, .result = 900.0, .standard = "1.0"},
      {.label = "1.1 with the same figures stays at 3", .mean = 1600, .now = 1600,
       .desired_before = 3, .desired_after = 3, .result = 0.0, .actual = "Standard"},
      {.label = "1.0 with 1 kW: the level-4 threshold lies below the level-3 one", .mean = 600,
       .now = 600, .desired_before = 3, .desired_after = 4, .result = 0.0, .standard = "1.0",
       .changes = {{"maxElectricalPower", 1}}, .actual = "Standard"},
      {.label = "4 comes down one step per minimum on-time", .mean = 0, .now = 0,
       .desired_before = 4, .desired_after = 3, .result = 0.0, .standard = "1.0",
       .actual = "High", .since_ago = 900},
      {.label = "no currentPower at a step up: no switch reported", .mean = 900, .now = 950,
       .desired_before = 2, .desired_after = 3, .result = 0.0, .current_power = nullptr},
      {.label = "drawing more than meanSgr3 at a step up: nothing more", .mean = 900,
       .now = 950, .desired_before = 2, .desired_after = 3, .result = 0.0,
       .current_power = 1800.0},
      {.label = "meanSgr2 0: no offset, the step down frees the whole draw", .mean = 800,
       .now = 800, .desired_before = 3, .desired_after = 2, .result = -700.0,
       .changes = {{"meanSgr2", 0}}, .current_power = 700.0, .actual = "Standard"},
      {.label = "meanSgr2 none: no offset, no power figure", .mean = 1000, .now = 1000,
       .desired_before = 3, .desired_after = 2, .result = 0.0,
       .changes = {{"meanSgr2", nullptr}}, .actual = "Standard"},
      {.label = "daily maximum reached: down to 2 whatever the surplus", .mean = 5000,
       .now = 5000, .desired_before = 3, .desired_after = 2, .result = -100.0,
       .actual = "Standard", .today_high = 14400,
       .info = "Max daily runtime reached → heat pump to default (SG-Ready 2)."},
      {.label = "one more on-time would pass the maximum: no raise from 2", .mean = 5000,
       .now = 5000, .desired_before = 2, .desired_after = 2, .result = 0.0,
       .today_high = 13500},
      {.label = "the same at level 3 has no effect", .mean = 5000, .now = 5000,
       .desired_before = 3, .desired_after = 3, .result = 0.0, .actual = "Standard",
       .today_high = 13500},
      {.label = "dynamic-price mode: no change", .mean = 5000, .now = 5000,
       .desired_before = 2, .desired_after = 2, .result = 0.0,
       .changes = {{"optimizationMode", "OptimizationModeDynamicPricing"}}},
  };
  // The dynamic-price case needs a pricing device at construction, so one tariff is built for all
  // cases.
  const auto tariff = loose_tariff();
  for (const LadderCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case runs on a manual clock fixed at noon, so since_ago counts back from it and a step
    // up stamps noon as the raise time.
    ManualClock clock(noon());
    ScopedClock use(clock);
    json states = {{"sgReadyMode", c.actual}, {"sgReadyStandard", c.standard}};
    if (!c.current_power.is_null()) states["currentPower"] = c.current_power;
    auto hp = loose_heat_pump(states);
    SGReadyHPController ctrl(*hp, record(c.changes), tariff.get());
    // The ladder's level is set directly, so each case is a single call from a chosen level.
    ctrl._desired_pv_sg_ready_level = static_cast<SGReady>(c.desired_before);
    if (c.since_ago) ctrl._sg_ready_level_since = noon() - *c.since_ago;
    ctrl._today_high_seconds = c.today_high;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_DOUBLE_EQ(ctrl.handle_shiftable_power_request(c.mean, c.now), c.result);
    EXPECT_EQ(static_cast<int>(ctrl._desired_pv_sg_ready_level), c.desired_after);
    if (!c.info.empty()) {
      EXPECT_THAT(cap->messages(logging::INFO), ElementsAre(c.info));
    }
    // Any step from below 3 to 3 or above must record the raise time.
    if (c.desired_before < 3 && c.desired_after >= 3) {
      EXPECT_EQ(ctrl._turn_high_time, noon());
    }
  }
}

TEST(SGReadyLadder, FreedPowerIsTheDrawAboveLevelTwo) {
  struct Case {
    json states;
    json mean_sgr2;
    double expected;
  };
  // Freed power is currentPower less meanSgr2 at "Standard" (900 - 500 = 400). A draw under
  // meanSgr2 gives 0 rather than a negative figure. At "Low" or "Off", or without sgReadyMode,
  // currentPower or meanSgr2, it is 0.
  const std::vector<Case> cases = {
      {{{"sgReadyMode", "Standard"}, {"currentPower", 900.0}}, 500, 400.0},
      {{{"sgReadyMode", "High"}, {"currentPower", 300.0}}, 500, 0.0},
      {{{"sgReadyMode", "Low"}, {"currentPower", 900.0}}, 500, 0.0},
      {{{"sgReadyMode", "Off"}, {"currentPower", 900.0}}, 500, 0.0},
      {{{"currentPower", 900.0}}, 500, 0.0},
      {{{"sgReadyMode", "Standard"}}, 500, 0.0},
      {{{"sgReadyMode", "Standard"}, {"currentPower", 900.0}}, nullptr, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.states.dump());
    auto hp = loose_heat_pump(c.states);
    SGReadyHPController ctrl(*hp, record({{"meanSgr2", c.mean_sgr2}}));
    EXPECT_DOUBLE_EQ(ctrl.available_power_for_system(), c.expected);
  }
}

TEST(SGReadyLadder, RaisedLevelIsKeptForTheMinimumOnTime) {
  HeatPumpRig rig;
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP));
  ASSERT_NE(is_shiftable(&ctrl), nullptr);
  ASSERT_NE(is_pv_surplus_fault(&ctrl), nullptr);
  EXPECT_EQ(is_controllable(&ctrl), nullptr);

  // At level 2 there is nothing to switch off.
  EXPECT_FALSE(ctrl.request_switch_off());  // at level 2
  EXPECT_DOUBLE_EQ(ctrl.handle_shiftable_power_request(2000, 2000), 700.0);  // 1500 - 800 W
  ctrl.update();
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Standard"));
  rig.refresh();

  // At 600 s the raised level is still locked: it can't be switched down, a switch-off is refused
  // and nothing is written.
  rig.at(600);
  EXPECT_TRUE(ctrl.switch_down_blocked());
  EXPECT_FALSE(ctrl.device_can_be_switched_down());
  EXPECT_FALSE(ctrl.request_switch_off());
  ctrl.update();
  EXPECT_THAT(rig.sg_writes(), IsEmpty());

  // At 900 s the lock is over. The switch-off request itself sets the ladder back to level 2, and
  // the update writes "Low" and clears the raise time.
  rig.at(900);
  EXPECT_FALSE(ctrl.switch_down_blocked());
  EXPECT_TRUE(ctrl.device_can_be_switched_down());
  EXPECT_TRUE(ctrl.request_switch_off());
  EXPECT_EQ(ctrl._desired_pv_sg_ready_level, SGReady::Standard);
  ctrl.update();
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Low"));
  EXPECT_FALSE(ctrl._turn_high_time.has_value());
}

TEST(SGReadyLadder, FaultStateAsksForLevelTwo) {
  HeatPumpRig rig;
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP));
  ctrl.handle_shiftable_power_request(2000, 2000);
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // From the level 3 the request above reached, the fault sets the ladder back to level 2 and logs
  // error 99.
  ctrl.set_device_pv_surplus_fault_state();
  EXPECT_EQ(ctrl._desired_pv_sg_ready_level, SGReady::Standard);
  EXPECT_TRUE(cap->has_code(99, logging::ERROR));
}

TEST(SGReadyLadder, AlreadyRaisedAtStartupIsTrackedThenDropped) {
  HeatPumpRig rig;
  rig.set(SG_HEAT_PUMP, "sgReadyMode", "Standard");
  rig.refresh();
  logging::ScopedCapture cap("tavrik", logging::INFO);
  // Built while the heat pump reports level 3: it logs the standard with its maximum and resumes
  // tracking, stamping now as the raise time.
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP));
  EXPECT_THAT(cap->messages(logging::INFO),
              ElementsAre("Heat pump SG-Ready standard version: 1.1 (max level: 3).",
                          "Heat pump was already active at startup (SG-Ready Standard). Resuming "
                          "on-time tracking."));
  EXPECT_EQ(ctrl._turn_high_time, noon());
  EXPECT_TRUE(ctrl.switch_down_blocked());
  // The ladder itself still asks for level 2, which the next update carries out despite the lock.
  EXPECT_EQ(ctrl._desired_pv_sg_ready_level, SGReady::Standard);
  // Without a ladder step up first, the first update drops it at once.
  ctrl.update();
  EXPECT_FALSE(ctrl._turn_high_time.has_value());
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Low"));
}

// --- daily runtime --------------------------------------------------------------------------

TEST(SGReadyRuntime, CountsRaisedTimePerLocalDate) {
  // A clock one minute before midnight, with the heat pump reporting level 3.
  const double before_midnight = DateTime{2023, 11, 15, 23, 59, 0}.timestamp();
  ManualClock clock(before_midnight);
  ScopedClock use(clock);
  auto hp = loose_heat_pump({{"sgReadyMode", "Standard"}});
  SGReadyHPController ctrl(*hp, record());

  clock.set(before_midnight + 30);
  // The first 30 s at level 3 count.
  ctrl._accumulate_runtime(clock.now());
  EXPECT_DOUBLE_EQ(ctrl._today_high_seconds, 30.0);

  // The interval that spans midnight counts, whole, for the new date.
  clock.set(before_midnight + 90);
  ctrl._accumulate_runtime(clock.now());
  // The 30 s counted before midnight are dropped with the change of date, leaving the 60 s of the
  // spanning interval.
  EXPECT_DOUBLE_EQ(ctrl._today_high_seconds, 60.0);
  EXPECT_EQ(ctrl._last_runtime_date, (SGReadyHPController::LocalDate{2023, 11, 16}));

  // The level is read at the moment of accounting, so the 30 s just spent at level 3 don't count
  // because "Low" is reported now.
  test::snapshot(*hp, {{"sgReadyMode", "Low"}});
  clock.advance(30);
  ctrl._accumulate_runtime(clock.now());
  EXPECT_DOUBLE_EQ(ctrl._today_high_seconds, 60.0);  // lowered: not counted

  // Level 4 counts as raised, like level 3: 60 + 30 = 90.
  test::snapshot(*hp, {{"sgReadyMode", "High"}});
  clock.advance(30);
  ctrl._accumulate_runtime(clock.now());
  EXPECT_DOUBLE_EQ(ctrl._today_high_seconds, 90.0);

  test::snapshot(*hp, {{"currentPower", 0.0}});  // no sgReadyMode: the interval is lost
  clock.advance(30);
  ctrl._accumulate_runtime(clock.now());
  test::snapshot(*hp, {{"sgReadyMode", "Standard"}});
  clock.advance(30);
  // Only the last 30 s count, because the call without sgReadyMode still moved the accounting
  // point on: 90 + 30 = 120.
  ctrl._accumulate_runtime(clock.now());
  EXPECT_DOUBLE_EQ(ctrl._today_high_seconds, 120.0);
}

TEST(SGReadyRuntime, AWallClockStepNeitherAddsNorTakesAwayRaisedTime) {
  const struct {
    const char* name;
    double step;
  } cases[] = {{"back 30 min", -1800.0}, {"back 30 s", -30.0}, {"forward 1 h", 3600.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(DateTime{2023, 11, 15, 10, 0, 0}.timestamp());
    ScopedClock use(clock);
    auto hp = loose_heat_pump({{"sgReadyMode", "Standard"}});
    SGReadyHPController ctrl(*hp, record());
    clock.advance(3600);
    ctrl._accumulate_runtime(clock.now());
    ASSERT_DOUBLE_EQ(ctrl._today_high_seconds, 3600.0);

    // Whichever way the wall clock steps, only the 30 s advanced afterwards are added: 3600 + 30.
    clock.step(c.step);
    clock.advance(30);
    ctrl._accumulate_runtime(clock.now());
    EXPECT_DOUBLE_EQ(ctrl._today_high_seconds, 3630.0);
  }
}

TEST(SGReadyRuntime, FirstAccountingAfterMidnightWhileLowered) {
  const double before_midnight = DateTime{2023, 11, 15, 23, 59, 0}.timestamp();
  ManualClock clock(before_midnight);
  ScopedClock use(clock);
  auto hp = loose_heat_pump({{"sgReadyMode", "Low"}});
  SGReadyHPController ctrl(*hp, record());
  // The last accounting date is set to the evening's date. The call two minutes later falls on the
  // next date and clears the 5000 s, even though nothing is added at "Low".
  ctrl._last_runtime_date = SGReadyHPController::LocalDate{2023, 11, 15};
  ctrl._today_high_seconds = 5000;
  clock.advance(120);
  ctrl._accumulate_runtime(clock.now());
  EXPECT_DOUBLE_EQ(ctrl._today_high_seconds, 0.0);
}

TEST(SGReadyRuntime, BudgetQuestions) {
  struct Case {
    std::string label;
    double today_high;
    json changes;
    // would: one more minimum on-time would pass the daily maximum; has: the maximum is reached;
    // exceeded: what daily_runtime_exceeded publishes.
    bool would;
    bool has;
    bool exceeded;
  };
  const json dyn = {{"optimizationMode", "OptimizationModeDynamicPricing"}};
  // Under the default maximum of 14400 s, the step from 13499 to 13500 s is where one more on-time
  // starts to count as passing it. In dynamic-price and off modes the internal checks still answer
  // true, but nothing is published. With durationMaxTotal null, no amount is ever too much.
  const std::vector<Case> cases = {
      {"defaults, just below 13500 s", 13499, json::object(), false, false, false},
      {"13500 s: one more on-time would pass", 13500, json::object(), true, false, true},
      {"14400 s: reached", 14400, json::object(), true, true, true},
      {"no daily limit", 1e9, {{"durationMaxTotal", nullptr}}, false, false, false},
      {"dynamic-price mode: never published", 20000, dyn, true, true, false},
      {"off: never published", 20000, {{"optimizationMode", "OptimizationModeOff"}}, true, true,
       false},
  };
  const auto tariff = loose_tariff();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto hp = loose_heat_pump({{"sgReadyMode", "Low"}});
    SGReadyHPController ctrl(*hp, record(c.changes), tariff.get());
    ctrl._today_high_seconds = c.today_high;
    EXPECT_EQ(ctrl._would_exceed_daily_runtime(), c.would);
    EXPECT_EQ(ctrl._has_exceeded_daily_runtime(), c.has);
    EXPECT_EQ(ctrl.daily_runtime_exceeded(), c.exceeded);
  }
}

TEST(SGReadyRuntime, UpdateAccountsTheReportedLevelInEveryMode) {
  HeatPumpRig rig;
  rig.set(SG_HEAT_PUMP, "sgReadyMode", "Standard");
  rig.refresh();
  SGReadyHPController ctrl(
      rig.sg, rig.config(SG_HEAT_PUMP, {{"optimizationMode", "OptimizationModeOff"}}));
  rig.at(30);
  ctrl.update();  // reports "Standard" now: the 30 s count, then level 2 is written
  EXPECT_DOUBLE_EQ(ctrl._today_high_seconds, 30.0);
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Low"));
  rig.refresh();
  rig.at(60);
  ctrl.update();
  // At 60 s the reported level is 2, so the next 30 s add nothing.
  EXPECT_DOUBLE_EQ(ctrl._today_high_seconds, 30.0);
}

// --- modes ----------------------------------------------------------------------------------

TEST(SGReadyModes, PredicatesPerMode) {
  struct Case {
    json mode;
    bool optimization;
    bool pv;
  };
  // An absent (null) mode behaves as PV surplus; an unknown text or a number turns both predicates
  // off.
  const std::vector<Case> cases = {
      {"OptimizationModePVSurplus", true, true},
      {"OptimizationModeDynamicPricing", true, false},
      {"OptimizationModeOff", false, false},
      {nullptr, true, true},
      {"OptimizationModeBoost", false, false},
      {7, false, false},
  };
  const auto tariff = loose_tariff();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.dump());
    auto hp = loose_heat_pump({{"sgReadyMode", "Low"}});
    SGReadyHPController ctrl(*hp, record({{"optimizationMode", c.mode}}), tariff.get());
    EXPECT_EQ(ctrl.is_optimization_enabled(), c.optimization);
    EXPECT_EQ(ctrl.is_pv_optimization_enabled(), c.pv);
  }
}

TEST(SGReadyModes, OffHoldsLevelTwo) {
  HeatPumpRig rig;
  rig.set(SG_HEAT_PUMP, "sgReadyMode", "Standard");
  rig.refresh();
  SGReadyHPController ctrl(
      rig.sg, rig.config(SG_HEAT_PUMP, {{"optimizationMode", "OptimizationModeOff"}}));
  ctrl._desired_pv_sg_ready_level = SGReady::Increased;  // not used while off
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // Off writes level 2 at once, then nothing while level 2 is reported. The off message comes with
  // each update, but the disabling happens only once.
  ctrl.update();
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Low"));
  rig.refresh();
  ctrl.update();
  EXPECT_THAT(rig.sg_writes(), IsEmpty());
  EXPECT_FALSE(ctrl.enabled);
  EXPECT_EQ(std::ranges::count(cap->messages(logging::DEBUG),
                               "Optimization mode is off, disabling controller after setting "
                               "default value."),
            2);
  EXPECT_EQ(std::ranges::count(cap->messages(logging::DEBUG), "Disabling SGReadyHPController"), 1);

  // Back to PV surplus: enabled again, the ladder's level is written.
  ctrl.heating_config = rig.config(SG_HEAT_PUMP);
  // 600 s is needed because the move from 3 to 2 at 0 started the 600 s before level 3 may be
  // re-entered. The ladder's level 3 set above was kept through the off mode.
  rig.at(600);
  ctrl.update();
  EXPECT_TRUE(ctrl.enabled);
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Standard"));
}

TEST(SGReadyModes, AnUnknownModeIsLoggedOnceAndTreatedAsOff) {
  HeatPumpRig rig;
  rig.set(SG_HEAT_PUMP, "sgReadyMode", "Standard");
  rig.refresh();
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  SGReadyHPController ctrl(
      rig.sg, rig.config(SG_HEAT_PUMP, {{"optimizationMode", "OptimizationModeBoost"}}));
  ctrl._desired_pv_sg_ready_level = SGReady::Increased;
  // A raised ladder level and a spent budget, both of which the unknown mode must ignore.
  ctrl._today_high_seconds = 20000;
  EXPECT_NO_THROW(ctrl.update());
  EXPECT_NO_THROW(ctrl.update());
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Low"));
  EXPECT_FALSE(ctrl.enabled);
  EXPECT_FALSE(ctrl.daily_runtime_exceeded());
  EXPECT_DOUBLE_EQ(ctrl.handle_shiftable_power_request(5000, 5000), 0.0);  // ladder: target 2
  EXPECT_THAT(cap->messages(logging::ERROR),
              ElementsAre("Unknown heat pump optimization mode 'OptimizationModeBoost'. Treating "
                          "the heat pump as off (SG-Ready 2)."));
  // Logged once over the two updates, with code 60.
  EXPECT_TRUE(cap->has_code(60, logging::ERROR));

  // A valid mode in between: a later unknown text is reported again.
  ctrl.heating_config = rig.config(SG_HEAT_PUMP);
  ctrl.update();
  ctrl.heating_config = rig.config(SG_HEAT_PUMP, {{"optimizationMode", "OptimizationModeBoost"}});
  ctrl.update();
  // Two codes 60: one before the valid mode and one after it.
  EXPECT_EQ(cap->count_code(60), 2u);
}

// --- dynamic-price mode ---------------------------------------------------------------------

json dyn_mode(json extra = json::object()) {
  // Built like record()'s changes: the pricing mode, overwritten or extended by `extra`.
  json c = {{"optimizationMode", "OptimizationModeDynamicPricing"}};
  c.update(extra);
  return c;
}

TEST(SGReadyPrice, DecisionAtEachSlotChange) {
  struct Case {
    std::string label;
    json config;
    double price;
    int deviation;
    SGReady level;
    double hold;
  };
  // The price must be strictly below the threshold; an equal price keeps level 2. dyn_mode() alone
  // compares against 0.3 ct, so 25 ct is above. Relative mode compares the deviation in % instead
  // of the price. Level 3 is held for 1200 s and level 2 for 900 s, counted from the slot change
  // at 100 s.
  const std::vector<Case> cases = {
      {"price equal to the threshold: not under", dyn_mode({{"priceThreshold", 25.0}}), 25.0, 0,
       SGReady::Standard, 900},
      {"price below the threshold", dyn_mode({{"priceThreshold", 25.0}}), 24.99, 0,
       SGReady::Increased, 1200},
      {"25 ct against 0.3 ct: above", dyn_mode(), 25.0, -50, SGReady::Standard, 900},
      {"relative: deviation -10 % against 0 %", dyn_mode({{"relativePriceEnabled", true}, {"priceThreshold", 0}}),
       40.0, -10, SGReady::Increased, 1200},
      {"relative: deviation equal to the threshold", dyn_mode({{"relativePriceEnabled", true}, {"priceThreshold", 5}}),
       1.0, 5, SGReady::Standard, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HeatPumpRig rig;
    signals::ems_initialized.send({}, true);
    // The EMS was marked initialized before construction, so slot changes are acted on.
    SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP, c.config), &rig.tariff);
    rig.at(100);
    rig.next_slot(c.price, c.deviation);
    EXPECT_EQ(ctrl._desired_dyn_sg_ready_level, c.level);
    // The reset time is noon + 100 + hold, for example noon + 1000 for 25 ct against a threshold
    // of 25.0.
    EXPECT_EQ(ctrl._dyn_sg_ready_reset_at, noon() + 100 + c.hold);
  }
}

TEST(SGReadyPrice, DecisionMessages) {
  HeatPumpRig rig;
  signals::ems_initialized.send({}, true);
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP, dyn_mode({{"priceThreshold", 25.0}})),
                           &rig.tariff);
  logging::ScopedCapture cap("tavrik.controllers", logging::DEBUG);
  // A cheap slot logs the deviation and the price in full precision, then the threshold and the
  // decision.
  rig.next_slot(24.99, 0);
  EXPECT_THAT(cap->messages(),
              ElementsAre("Updating heatpump SG-Ready level based on dynamic pricing...",
                          "Current deviation: 0.000000 %", "Current price: 24.990000 ct/kWh",
                          "Price threshold: 25.0 ct/kWh",
                          "Current price 24.99 ct/kWh is below threshold 25.0 ct/kWh.",
                          "Price below threshold: setting SG Ready 3 for 20 minutes."));

  cap->clear();
  ctrl.heating_config =
      rig.config(SG_HEAT_PUMP, dyn_mode({{"relativePriceEnabled", true}, {"priceThreshold", 0}}));
  // With relative prices the threshold and the deviation are shown in %, and level 2 is kept for
  // 15 minutes.
  rig.next_slot(40.0, 10);
  EXPECT_THAT(cap->messages(),
              ElementsAre("Updating heatpump SG-Ready level based on dynamic pricing...",
                          "Current deviation: 10.000000 %", "Current price: 40.000000 ct/kWh",
                          "Price threshold: 0 %", "Current deviation 10 % is above threshold 0 %.",
                          "Price above threshold: keeping SG Ready 2 (default) for 15 minutes."));
}

TEST(SGReadyPrice, SlotChangesBeforeInitialisationAreIgnored) {
  HeatPumpRig rig;
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP, dyn_mode()), &rig.tariff);
  // Even a very cheap slot is ignored until ems_initialized has been sent: nothing is decided and
  // no reset time is set.
  rig.next_slot(0.1, -50);
  EXPECT_EQ(ctrl._desired_dyn_sg_ready_level, SGReady::Standard);
  EXPECT_FALSE(ctrl._dyn_sg_ready_reset_at.has_value());
  EXPECT_EQ(std::ranges::count(cap->messages(logging::DEBUG),
                               "EMS not initialized yet, skipping controller update."),
            2);  // at construction and at the slot change
}

TEST(SGReadyPrice, LevelThreeHoldsTwentyMinutesUnlessRenewed) {
  HeatPumpRig rig;
  // The controller is built before ems_initialized is sent and still acts on the later slot
  // change.
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP, dyn_mode()), &rig.tariff);
  signals::ems_initialized.send({}, true);
  rig.next_slot(0.2, -50);  // below 0.3 ct at noon
  ctrl.update();
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Standard"));
  rig.refresh();

  // At 1199 s the 1200 s hold is still running: level 3 stays and nothing is written.
  rig.at(1199);
  ctrl.update();
  EXPECT_EQ(ctrl._desired_dyn_sg_ready_level, SGReady::Increased);
  EXPECT_THAT(rig.sg_writes(), IsEmpty());

  // At 1200 s the hold ends: the level falls to 2, the reset time is cleared and "Low" goes out,
  // the 600 s of level 3 being long past.
  rig.at(1200);
  ctrl.update();
  EXPECT_EQ(ctrl._desired_dyn_sg_ready_level, SGReady::Standard);
  EXPECT_FALSE(ctrl._dyn_sg_ready_reset_at.has_value());
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Low"));
}

TEST(SGReadyPrice, ALaterCheapSlotRenewsTheHold) {
  HeatPumpRig rig;
  signals::ems_initialized.send({}, true);
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP, dyn_mode()), &rig.tariff);
  rig.next_slot(0.2, -50);
  ctrl.update();
  rig.refresh();
  rig.at(900);
  // A second cheap slot at 900 s moves the reset to 900 + 1200 = 2100 s, so level 3 is still held
  // at 1200 s.
  rig.next_slot(0.25, -40);
  EXPECT_EQ(ctrl._dyn_sg_ready_reset_at, noon() + 2100);
  rig.at(1200);
  ctrl.update();
  EXPECT_THAT(rig.sg_writes(), IsEmpty());  // still level 3
  EXPECT_EQ(ctrl._desired_dyn_sg_ready_level, SGReady::Increased);
}

TEST(SGReadyPrice, AMissingThresholdHoldsLevelTwoWithoutFailingTheRefresh) {
  HeatPumpRig rig;
  signals::ems_initialized.send({}, true);
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP, dyn_mode()), &rig.tariff);
  rig.next_slot(0.2, -50);
  ASSERT_EQ(ctrl._desired_dyn_sg_ready_level, SGReady::Increased);

  // The threshold is removed after a cheap decision has set level 3.
  ctrl.heating_config = rig.config(SG_HEAT_PUMP, dyn_mode({{"priceThreshold", nullptr}}));
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  rig.at(900);
  // The slot change doesn't throw: it logs error 59 and falls back to level 2 with no reset time.
  EXPECT_NO_THROW(rig.next_slot(0.1, -60));
  EXPECT_THAT(cap->messages(logging::ERROR), ElementsAre("Price threshold not found in heating config."));
  EXPECT_TRUE(cap->has_code(59, logging::ERROR));
  EXPECT_EQ(ctrl._desired_dyn_sg_ready_level, SGReady::Standard);
  EXPECT_FALSE(ctrl._dyn_sg_ready_reset_at.has_value());
}

TEST(SGReadyPrice, AModeChangedToPricingDuringTheRunTakesEffect) {
  HeatPumpRig rig;
  signals::ems_initialized.send({}, true);
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP), &rig.tariff);  // PV surplus
  // In PV-surplus mode a cost change decides nothing.
  rig.set(PRICING, "currentTotalCost", 0.2);
  rig.refresh();
  EXPECT_EQ(ctrl._desired_dyn_sg_ready_level, SGReady::Standard);

  ctrl.heating_config = rig.config(SG_HEAT_PUMP, dyn_mode());
  ctrl.update();  // decides at once: cheap
  EXPECT_EQ(ctrl._desired_dyn_sg_ready_level, SGReady::Increased);
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Standard"));
  rig.refresh();

  rig.at(700);
  rig.next_slot(30.0, 20);  // the slot changes reach it now
  EXPECT_EQ(ctrl._desired_dyn_sg_ready_level, SGReady::Standard);
  // 700 s after level 3 was written its 600 s are over, so "Low" goes out.
  ctrl.update();
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Low"));
  rig.refresh();

  // Back to PV surplus: slot changes still arrive and change nothing.
  ctrl.heating_config = rig.config(SG_HEAT_PUMP);
  ctrl.update();
  rig.next_slot(0.1, -60);
  EXPECT_EQ(ctrl._desired_dyn_sg_ready_level, SGReady::Standard);
}

TEST(SGReadyPrice, PricingModeNeedsAPricingDeviceAtConstruction) {
  HeatPumpRig rig;
  const std::size_t receivers = signals::ems_initialized.receivers();
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  try {
    // Construction fails with ValueError and warns with code 61. It leaves no ems_initialized
    // receiver and no controller on the device.
    SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP, dyn_mode()), nullptr);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Dynamic pricing device required for OptimizationModeDynamicPricing");
  }
  EXPECT_TRUE(cap->has_code(61, logging::WARNING));
  EXPECT_EQ(signals::ems_initialized.receivers(), receivers);
  EXPECT_EQ(rig.sg.controller, nullptr);
}

// --- cleanup ----------------------------------------------------------------------------------

TEST(SGReadyCleanup, WritesLevelTwoAtOnceAndLeavesNoReceiver) {
  HeatPumpRig rig;
  // Standard 1.0 allows level 4, so the write of "High" goes out at once and its 600 s start.
  rig.set(SG_HEAT_PUMP, "sgReadyStandard", "1.0");
  rig.set(SG_HEAT_PUMP, "sgReadyMode", "Low");
  rig.refresh();
  const std::size_t slot_receivers = signal("currentSlot_changed").receivers();
  const std::size_t ems_receivers = signals::ems_initialized.receivers();
  SGReadyHPController ctrl(rig.sg, rig.config(SG_HEAT_PUMP, dyn_mode()), &rig.tariff);
  ctrl._apply_level_with_min_dwell(SGReady::High);  // written now: the dwell time runs
  rig.refresh();

  ctrl.dyn_pricing = nullptr;  // as the energy manager may have left it
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // Cleanup writes "Low" despite the running dwell time and warns 61 for the missing pricing
  // device. Afterwards the slot and EMS receiver counts are back to their values before
  // construction.
  ctrl.cleanup();
  EXPECT_THAT(rig.sg_writes(), ElementsAre("Low"));
  EXPECT_TRUE(cap->has_code(61, logging::WARNING));
  EXPECT_EQ(signal("currentSlot_changed").receivers(), slot_receivers);
  EXPECT_EQ(signals::ems_initialized.receivers(), ems_receivers);
}

TEST(SGReadyCleanup, WithoutSgReadyModeOnlyWarns) {
  auto hp = loose_heat_pump({{"currentPower", 0.0}});
  SGReadyHPController ctrl(*hp, record());
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // Without sgReadyMode nothing can be written; cleanup only warns with code 38.
  ctrl.cleanup();
  EXPECT_TRUE(cap->has_code(38, logging::WARNING));
}

}  // namespace
}  // namespace tavrik::controllers
