// The switch controller on the fake nymea with a manual clock: the PV-surplus
// decision table, the minimum on-time, the daily budget and its 01:00 reset,
// the modes' writes and the fault state.
#include "tavrik/controllers/switch_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_test_support.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/switch.hpp"

namespace tavrik::controllers {
namespace {

using devtest::SWITCH;
using Actions = std::vector<std::pair<std::string, json>>;

double local(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  return DateTime{year, month, day, hour, minute, second}.timestamp();
}

SwitchConfiguration surplus_config() {
  SwitchConfiguration c;
  c.switchThingId = SWITCH;
  c.optimizationMode = OptimizationMode::PV_SURPLUS;
  c.pvSurplusThreshold = 500.0;
  c.maxElectricalPower = 1200.0;
  c.durationMinAfterTurnOn = 900;
  c.durationMaxTotal = 14400;
  return c;
}

// The pool pump socket of the household on the fake, a manual clock at
// midday, and its controller.
struct SwitchHome : devtest::FakeRegistry {
  explicit SwitchHome(const SwitchConfiguration& config = surplus_config()) {
    report(false, 0.0);
    ctrl = std::make_unique<SwitchController>(sw, config);
  }

  // What the switch reports, then the registry's refresh.
  void report(bool on, double watts) {
    fake.set_state_value(SWITCH, "power", on);
    fake.set_state_value(SWITCH, "currentPower", watts);
    manager->update_devices();
  }
  // The energy manager's refresh and update(); answers the actions sent.
  Actions cycle() {
    manager->update_devices();
    fake.clear_logs();
    ctrl->update();
    Actions out;
    for (const auto& a : fake.action_log()) {
      EXPECT_TRUE(a.accepted) << a.thing_error;
      out.emplace_back(a.state_name, a.value);
    }
    return out;
  }

  ManualClock clock{local(2026, 6, 10, 12)};
  ScopedClock scoped{clock};
  devices::Switch& sw = manager->add<devices::Switch>(SWITCH);
  std::unique_ptr<SwitchController> ctrl;
};

const Actions NONE{};
const Actions ON{{"power", true}};
const Actions OFF{{"power", false}};

// --- the decision ----------------------------------------------------------------------

struct DecisionCase {
  const char* name;
  bool measured_on;
  double watts;  // currentPower
  bool wish;     // surplus_desired_switch before
  double lock_left;  // s of the minimum on-time left (0: open)
  double today;      // on-time counted today, s
  std::optional<std::int64_t> budget;  // durationMaxTotal
  double mean;
  double now;
  double result;
  bool wish_after;
};

// A case prints as its name, not as a dump of its bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class SwitchDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(SwitchDecisionTest, Decides) {
  const DecisionCase& c = GetParam();
  SwitchConfiguration config = surplus_config();
  config.durationMaxTotal = c.budget ? Field<std::int64_t, "durationMaxTotal">(*c.budget)
                                     : Field<std::int64_t, "durationMaxTotal">(std::nullopt);
  SwitchHome home(config);
  home.report(c.measured_on, c.watts);
  home.ctrl->update_duration_min_after_turn_on();
  home.ctrl->last_switch_time = home.clock.now() - 900 + c.lock_left;
  home.ctrl->surplus_desired_switch = c.wish;
  home.ctrl->_today_on_seconds = c.today;

  const double result = home.ctrl->handle_shiftable_power_request(c.mean, c.now);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(std::signbit(result), std::signbit(c.result));
  EXPECT_EQ(home.ctrl->surplus_desired_switch, c.wish_after);
}

constexpr std::optional<std::int64_t> BUDGET = 14400;
constexpr std::optional<std::int64_t> NO_BUDGET = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, SwitchDecisionTest,
    ::testing::Values(
        // Thresholds (500 W): both figures must reach it to switch on, both must
        // fall below it to switch off.
        DecisionCase{"on_at_threshold", false, 0, false, 0, 0, BUDGET, 500, 500, 1200, true},
        DecisionCase{"mean_above_now_below", false, 0, false, 0, 0, BUDGET, 600, 499, 0, false},
        DecisionCase{"mean_below_now_above", false, 0, false, 0, 0, BUDGET, 499, 600, 0, false},
        DecisionCase{"stays_on_at_threshold", true, 1150, true, 0, 0, BUDGET, 500, 500, 0, true},
        DecisionCase{"stays_on_now_above", true, 1150, true, 0, 0, BUDGET, 499, 600, 0, true},
        DecisionCase{"stays_on_mean_above", true, 1150, true, 0, 0, BUDGET, 600, 499, 0, true},
        DecisionCase{"off_below", true, 1150, true, 0, 0, BUDGET, 499, 499, -1150, false},
        DecisionCase{"off_at_0_W_gives_minus_zero", false, 0, true, 0, 0, BUDGET, 0, 0, -0.0,
                     false},
        // The minimum on-time holds on the measured state, before the budget.
        DecisionCase{"lock_holds", true, 1150, true, 300, 0, BUDGET, 0, 0, 0, true},
        DecisionCase{"lock_before_budget", true, 1150, true, 300, 14400, BUDGET, 0, 0, 0, true},
        DecisionCase{"lock_not_asked_while_measured_off", false, 0, true, 300, 0, BUDGET, 0, 0,
                     -0.0, false},
        // Daily budget: on may run to the budget; a switch-on must find more
        // than one minimum on-time left.
        DecisionCase{"budget_ends_on", true, 1150, true, 0, 14400, BUDGET, 2000, 2000, -1150,
                     false},
        DecisionCase{"budget_just_left", true, 1150, true, 0, 14399, BUDGET, 2000, 2000, 0, true},
        DecisionCase{"budget_blocks_on_at_exact_rest", false, 0, false, 0, 13500, BUDGET, 2000,
                     2000, 0, false},
        DecisionCase{"budget_allows_on_below_rest", false, 0, false, 0, 13499, BUDGET, 2000,
                     2000, 1200, true},
        DecisionCase{"no_budget", false, 0, false, 0, 1e6, NO_BUDGET, 2000, 2000, 1200, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SwitchController, OrderReachesTheDeviceAndStartsTheMinimumOnTime) {
  SwitchConfiguration config = surplus_config();
  config.maxElectricalPower = SwitchConfiguration{}.maxElectricalPower;  // 0.0
  SwitchHome home(config);
  EXPECT_EQ(home.cycle(), NONE);  // off already: nothing sent

  // A switch-on of 0 W looks like no change to the manager, yet update switches on.
  EXPECT_EQ(home.ctrl->handle_shiftable_power_request(800, 800), 0.0);
  EXPECT_TRUE(home.ctrl->surplus_desired_switch);
  const double ordered = home.clock.now();
  EXPECT_EQ(home.cycle(), ON);
  EXPECT_EQ(home.ctrl->last_switch_time, ordered);

  // The switch has not followed yet: ordered again, the lock restarts.
  home.fake.set_state_value(SWITCH, "power", false);
  home.clock.advance(5);
  EXPECT_EQ(home.cycle(), ON);
  EXPECT_EQ(home.ctrl->last_switch_time, ordered + 5);

  // It reports on: nothing more to send, the stamp stays.
  home.clock.advance(5);
  EXPECT_EQ(home.cycle(), NONE);
  EXPECT_EQ(home.ctrl->last_switch_time, ordered + 5);

  // Within the 900 s lock a higher-priority switch-on cannot take it off.
  home.clock.set(ordered + 5 + 899);
  EXPECT_TRUE(home.ctrl->switch_down_blocked());
  EXPECT_FALSE(home.ctrl->request_switch_off());
  EXPECT_TRUE(home.ctrl->surplus_desired_switch);
  EXPECT_EQ(home.cycle(), NONE);

  home.clock.advance(1);
  EXPECT_FALSE(home.ctrl->switch_down_blocked());
  EXPECT_TRUE(home.ctrl->request_switch_off());
  EXPECT_EQ(home.cycle(), OFF);
  // Off and open: still gives way.
  EXPECT_TRUE(home.ctrl->request_switch_off());
}

TEST(SwitchController, ModesWriteTheirStateAndAllCountOnTime) {
  SwitchHome home;
  home.report(true, 700);
  home.ctrl->surplus_desired_switch = true;

  struct Step {
    OptimizationMode mode;
    bool reported_on;
    Actions sent;
  };
  const std::vector<Step> steps = {
      {OptimizationMode::NO_CONTROL, true, NONE},   // the user runs it: counted, untouched
      {OptimizationMode::MANUAL_OFF, true, OFF},
      {OptimizationMode::MANUAL_OFF, false, NONE},  // already off: the device sends nothing
      {OptimizationMode::MANUAL_ON, false, ON},
      {OptimizationMode::MANUAL_ON, true, NONE},
      {OptimizationMode::NO_CONTROL, false, NONE},
  };
  (void)home.cycle();  // first update: the daily reset
  double expected_on = 0.0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(name(s.mode)) + (s.reported_on ? " on" : " off"));
    home.ctrl->switch_config.optimizationMode = s.mode;
    home.fake.set_state_value(SWITCH, "power", s.reported_on);
    home.clock.advance(60);
    if (s.reported_on) expected_on += 60;
    EXPECT_EQ(home.cycle(), s.sent);
    EXPECT_DOUBLE_EQ(home.ctrl->_today_on_seconds, expected_on);
    EXPECT_FALSE(home.ctrl->is_pv_optimization_enabled());
  }
  // The wish survives the other modes: back in PV-surplus mode it is written
  // at once, with a fresh lock.
  home.ctrl->switch_config.optimizationMode = OptimizationMode::PV_SURPLUS;
  home.clock.advance(60);
  EXPECT_EQ(home.cycle(), ON);
  EXPECT_EQ(home.ctrl->last_switch_time, home.clock.now());
  EXPECT_TRUE(home.ctrl->is_pv_optimization_enabled());

  // A mode nymea sent as an unknown text counts as no control.
  home.ctrl->switch_config.optimizationMode.set_json("OptimizationModeSomethingNew");
  home.fake.set_state_value(SWITCH, "power", false);
  home.ctrl->surplus_desired_switch = true;
  EXPECT_EQ(home.cycle(), NONE);
  EXPECT_FALSE(home.ctrl->is_pv_optimization_enabled());
}

TEST(SwitchController, DailyOnTimeRestartsAtOneOClockLocalTime) {
  SwitchConfiguration config = surplus_config();
  config.optimizationMode = OptimizationMode::MANUAL_ON;
  SwitchHome home(config);
  home.report(true, 700);

  struct Step {
    double at;
    double on_seconds;
  };
  // The controller was built at 10 June, 12:00.
  const std::vector<Step> steps = {
      {local(2026, 6, 10, 12), 0},                 // first update: reset
      {local(2026, 6, 11, 0, 30), 12.5 * 3600},    // still 10 June's budget
      {local(2026, 6, 11, 0, 59), 12.5 * 3600 + 29 * 60},
      {local(2026, 6, 11, 1, 0), 60},              // reset first, then the last minute counts
      {local(2026, 6, 11, 23, 0), 60 + 22 * 3600},
      {local(2026, 6, 12, 1, 0, 1), 2 * 3600 + 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(DateTime::local_from_timestamp(step.at).str());
    home.clock.set(step.at);
    (void)home.cycle();
    EXPECT_DOUBLE_EQ(home.ctrl->_today_on_seconds, step.on_seconds);
  }

  // The DST change: 00:59 -> 03:00 on 28 March 2027 is 1 h 1 min of real time.
  home.clock.set(local(2027, 3, 28, 0, 59));
  (void)home.cycle();
  home.clock.set(local(2027, 3, 28, 3, 0));
  (void)home.cycle();
  EXPECT_DOUBLE_EQ(home.ctrl->_today_on_seconds, 61 * 60);
  EXPECT_EQ(home.ctrl->_last_reset_date, (DateTime{2027, 3, 28}));

  // Manual on never reports an exhausted budget, however long it ran.
  home.ctrl->_today_on_seconds = 20000;
  EXPECT_FALSE(home.ctrl->daily_runtime_exceeded());
  home.ctrl->switch_config.optimizationMode = OptimizationMode::PV_SURPLUS;
  EXPECT_TRUE(home.ctrl->daily_runtime_exceeded());
  // A clock set back takes no on-time away.
  home.clock.advance(-600);
  (void)home.cycle();
  EXPECT_DOUBLE_EQ(home.ctrl->_today_on_seconds, 20000);
}

TEST(SwitchController, DailyRuntimeExceededInPvSurplusMode) {
  struct Case {
    bool wish;
    double today;
    bool exceeded;
  };
  SwitchHome home;
  for (const Case& c : {Case{false, 13499, false}, Case{false, 13500, true},
                        Case{true, 13500, false}, Case{true, 14400, true}}) {
    SCOPED_TRACE(c.today);
    home.ctrl->surplus_desired_switch = c.wish;
    home.ctrl->_today_on_seconds = c.today;
    EXPECT_EQ(home.ctrl->daily_runtime_exceeded(), c.exceeded);
  }
  home.ctrl->switch_config.durationMaxTotal = std::nullopt;
  EXPECT_FALSE(home.ctrl->daily_runtime_exceeded());
}

TEST(SwitchController, FaultStateDropsTheWishWhateverTheMode) {
  SwitchConfiguration config = surplus_config();
  config.optimizationMode = OptimizationMode::MANUAL_ON;
  SwitchHome home(config);
  home.report(true, 700);
  logging::ScopedCapture cap("tavrik.controllers", logging::DEBUG);
  home.ctrl->surplus_desired_switch = true;
  home.ctrl->set_device_pv_surplus_fault_state();
  EXPECT_FALSE(home.ctrl->surplus_desired_switch);
  EXPECT_EQ(home.cycle(), NONE);  // manual on stays on
  EXPECT_EQ(cap->messages(logging::ERROR),
            std::vector<std::string>{
                "NTP is not connected. Setting switch to off to avoid overloading the grid."});
  EXPECT_TRUE(cap->has_code(101, logging::ERROR));

  // In PV-surplus mode it ends even the minimum on-time.
  home.ctrl->switch_config.optimizationMode = OptimizationMode::PV_SURPLUS;
  home.ctrl->surplus_desired_switch = true;
  home.ctrl->last_switch_time = home.clock.now();
  EXPECT_EQ(home.cycle(), NONE);
  EXPECT_TRUE(home.ctrl->switch_down_blocked());
  home.ctrl->set_device_pv_surplus_fault_state();
  EXPECT_EQ(home.cycle(), OFF);
}

TEST(SwitchController, CapabilitiesAndDeviceKind) {
  SwitchHome home;
  BaseController* ctrl = home.ctrl.get();
  EXPECT_EQ(is_shiftable(ctrl), static_cast<ShiftableController*>(home.ctrl.get()));
  EXPECT_NE(is_pv_surplus_fault(ctrl), nullptr);
  EXPECT_EQ(is_controllable(ctrl), nullptr);

  devices::HeatingRod rod("r");
  try {
    SwitchController wrong(rod, surplus_config());
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class Switch.");
  }
  EXPECT_EQ(rod.controller, nullptr);
}

TEST(SwitchController, UnusableConfigurationFieldsFallBackToTheDefaults) {
  SwitchHome home;
  logging::ScopedCapture cap("tavrik.controllers", logging::WARNING);
  home.ctrl->switch_config.pvSurplusThreshold = std::nullopt;
  home.ctrl->switch_config.durationMinAfterTurnOn.set_json("15 min");
  // The default threshold of 500 W decides.
  EXPECT_EQ(home.ctrl->handle_shiftable_power_request(499, 600), 0.0);
  EXPECT_EQ(home.ctrl->handle_shiftable_power_request(500, 500), 1200.0);
  (void)home.cycle();
  (void)home.cycle();
  EXPECT_EQ(home.ctrl->duration_min_after_turn_on, 900);
  // Once per field while it stays unusable.
  EXPECT_EQ(cap->count_code(103), 2u);
  EXPECT_EQ(cap->messages(),
            (std::vector<std::string>{
                "Configuration field durationMinAfterTurnOn holds '15 min'. Using 900 instead.",
                "Configuration field pvSurplusThreshold holds None. Using 500.0 instead."}));
  home.ctrl->last_switch_time = 0.0;  // lock open: the threshold is read
  home.ctrl->switch_config.pvSurplusThreshold = 700.0;
  (void)home.ctrl->handle_shiftable_power_request(0, 0);
  home.ctrl->switch_config.pvSurplusThreshold = std::nullopt;
  (void)home.ctrl->handle_shiftable_power_request(0, 0);
  EXPECT_EQ(cap->count_code(103), 3u);  // unusable again after a usable value
}

}  // namespace
}  // namespace tavrik::controllers
