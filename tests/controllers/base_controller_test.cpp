/*
 * Checks the shared controller base through small controller classes bound to plain devices: the
 * ramp that moves power_device_surplus by a requested delta and hands back what it cannot apply,
 * the minimum-on lock on switching off timed by the installed clock, enable and disable flags and
 * defaults, binding only to a device of the right kind, identity by device and class lineage, and
 * reading available power from currentPower. Building a controller binds the device's back
 * pointer; destroying it unbinds only if still bound. Tests that read time install a ManualClock
 * through ScopedClock first.
 */
#include "tavrik/controllers/base_controller.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <unordered_set>

#include "fakes/device_snapshot.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/records/schedule.hpp"

namespace tavrik::controllers {
namespace {

using test::snapshot;

// A kind without a currentPower state.
#define TEST_GAUGE_STATES(F) F(BoolStateVal, connected, REQUIRED)
// One required boolean state, connected, so a Gauge has no currentPower at all.
TAVRIK_DEFINE_STATES(GaugeStates, TEST_GAUGE_STATES)
class Gauge : public devices::Device<GaugeStates> {
  TAVRIK_DEVICE_KIND(Gauge)
  using Device::Device;
};

// Switch controllers: DerivedController subclasses this one and OtherController does not, which
// the identity tests use to tell lineage from mere device kind.
class PlainController : public TypedController<devices::Switch> {
  TAVRIK_CONTROLLER_CLASS(PlainController)
  using TypedController::TypedController;
};

class DerivedController : public PlainController {
  TAVRIK_CONTROLLER_CLASS(DerivedController)
  using PlainController::PlainController;
};

class OtherController : public TypedController<devices::Switch> {
  TAVRIK_CONTROLLER_CLASS(OtherController)
  using TypedController::TypedController;
};

// These pair with HeatPump and Gauge for the kind check and the missing-state tests.
class HeatPumpController : public TypedController<devices::HeatPump> {
  TAVRIK_CONTROLLER_CLASS(HeatPumpController)
  using TypedController::TypedController;
};

class GaugeController : public TypedController<Gauge> {
  TAVRIK_CONTROLLER_CLASS(GaugeController)
  using TypedController::TypedController;
};

// A controllable controller with scripted power readings.
class RampController : public TypedController<devices::HeatingRod, ControllableBaseController> {
  TAVRIK_CONTROLLER_CLASS(RampController)
  using TypedController::TypedController;

  // current_power, min_power and max_power return these as they stand, so each ramp case sets them
  // directly.
  double p = 0.0;
  double lo = 0.0;
  double hi = 3000.0;
  // Counted from the const current_power, so a test can prove the power was never read.
  mutable int current_power_reads = 0;

  double current_power() const override {
    ++current_power_reads;
    return p;
  }
  double min_power() const override { return lo; }
  double max_power() const override { return hi; }
};

// Lacks max_power: cannot be instantiated.
class IncompleteController : public TypedController<devices::HeatingRod, ControllableBaseController> {
  TAVRIK_CONTROLLER_CLASS(IncompleteController)
  using TypedController::TypedController;
  double current_power() const override { return 0.0; }
  double min_power() const override { return 0.0; }
};
// Leaving max_power pure keeps the class abstract, while RampController overrides all three
// readings.
static_assert(std::is_abstract_v<IncompleteController>);
static_assert(!std::is_abstract_v<RampController>);

// --- the power-delta ramp ------------------------------------------------------------------

struct RampCase {
  const char* name;
  double target;  // power_device_surplus before
  double p;       // current_power
  double d;       // control_output_power_delta
  double s;       // power_now_to_steal
  double target_after;
  double result;
  // Limits default to 0 and 3000 W unless a case widens or narrows them.
  double min_power = 0.0;
  double max_power = 3000.0;
};

// A case prints as its name, not as a dump of its bytes.
void PrintTo(const RampCase& c, std::ostream* os) { *os << c.name; }

class RampTest : public ::testing::TestWithParam<RampCase> {};

// Each case sets the target, the power reading and the limits, applies one delta with a steal
// amount, and checks the new target and the returned value.
TEST_P(RampTest, MovesTargetAndGivesBackTheRest) {
  const RampCase& c = GetParam();
  devices::HeatingRod rod("rod");
  RampController ctrl(rod);
  ctrl.power_device_surplus = c.target;
  ctrl.p = c.p;
  ctrl.lo = c.min_power;
  ctrl.hi = c.max_power;
  const double rest = ctrl.accumulate_power_delta(c.d, c.s);
  EXPECT_NEAR(ctrl.power_device_surplus, c.target_after, 1e-9);
  EXPECT_NEAR(rest, c.result, 1e-9);
}

// With the 1000 W gap, a raise is refused and the target pulled to p + 1000 when above that (2500
// at p 1000 becomes 2000, 500 back); a lowering is refused with the target untouched below p −
// 1000; a clamp to the limits returns the overshoot (2800 + 500 becomes 3000, 300 back); a delta
// under 20 W in size adds up to 200 W of positive steal, returned negated (1000 + 10 + 200, −200).
INSTANTIATE_TEST_SUITE_P(
    Cases, RampTest,
    ::testing::Values(
        RampCase{"all_applied", 1000, 900, 500, 0, 1500, 0},
        RampCase{"raise_guard", 2500, 1000, 500, 0, 2000, 500},
        RampCase{"no_headroom", 3000, 2900, 300, 0, 3000, 300},
        RampCase{"headroom_200", 2800, 2700, 500, 0, 3000, 300},
        RampCase{"small_delta_steals_200", 1000, 1000, 10, 500, 1210, -200},
        RampCase{"small_delta_nothing_to_steal", 1000, 1000, 10, -50, 1010, 0},
        RampCase{"zero_delta_steals", 1000, 1000, 0, 150, 1150, -150},
        RampCase{"lower_guard", 500, 1700, -300, 0, 500, -300},
        RampCase{"floor_at_min", 500, 500, -800, 0, 0, -300},
        RampCase{"max_fell_clamp", 3000, 2900, -100, 0, 1000, 1900, 0, 1000},
        // Boundaries.
        RampCase{"delta_19_9_is_small", 1000, 1000, 19.9, 500, 1219.9, -200},
        RampCase{"delta_20_is_not_small", 1000, 1000, 20, 500, 1020, 0},
        RampCase{"raise_target_exactly_p_plus_g", 2000, 1000, 500, 0, 2500, 0},
        RampCase{"raise_target_just_above_p_plus_g", 2000.5, 1000, 500, 0, 2000, 500},
        RampCase{"lower_target_exactly_p_minus_g", 500, 1500, -300, 0, 200, 0},
        RampCase{"lower_target_just_below_p_minus_g", 499.5, 1500, -300, 0, 499.5, -300},
        RampCase{"headroom_exactly_0_no_steal", 3000, 3000, 5, 500, 3000, 5},
        RampCase{"steal_capped_at_200", 1000, 1000, 0, 1000, 1200, -200},
        RampCase{"zero_delta_zero_steal", 1000, 1000, 0, 0, 1000, 0},
        RampCase{"min_rose_clamps_up", 500, 500, 0, 0, 800, -300, 800, 3000},
        RampCase{"target_above_max_pulled_by_headroom", 3500, 3000, 100, 0, 3000, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// Disabled, the whole delta comes back, the target stays and current_power is never read, with or
// without steal.
TEST(Ramp, DisabledGivesDeltaBackWithoutReadingPower) {
  devices::HeatingRod rod("rod");
  RampController ctrl(rod);
  ctrl.power_device_surplus = 1000;
  ctrl.disable();
  EXPECT_EQ(ctrl.accumulate_power_delta(500, 300), 500);
  EXPECT_EQ(ctrl.accumulate_power_delta(-250, 0), -250);
  EXPECT_EQ(ctrl.power_device_surplus, 1000);
  EXPECT_EQ(ctrl.current_power_reads, 0);
}

// --- minimum-on lock -----------------------------------------------------------------------

TEST(MinimumOnLock, NewControllerIsUnlockedAndSilent) {
  ManualClock clock;
  ScopedClock use(clock);
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  devices::Switch sw("sw");
  PlainController ctrl(sw);
  // last_switch_time 0 and a 0 s minimum leave nothing to block, so no INFO line appears.
  EXPECT_FALSE(ctrl.switch_down_blocked());
  EXPECT_TRUE(ctrl.device_can_be_switched_down());
  EXPECT_TRUE(cap->messages(logging::INFO).empty());
}

struct LockCase {
  double remaining;
  bool can;
  const char* message;  // nullptr: nothing logged
};

TEST(MinimumOnLock, ThrottledMessage) {
  const LockCase cases[] = {
      {0.0, true, nullptr},
      {-3.0, true, nullptr},
      {10.7, false, "Switchoff blocked by minimum on duration. Time left: 10.7 seconds"},
      {9.5, false, nullptr},
      {0.4, false, "Switchoff blocked by minimum on duration. Time left: 0.4 seconds"},
      {20.0, false, "Switchoff blocked by minimum on duration. Time left: 20.0 seconds"},
  };
  ManualClock clock;
  ScopedClock use(clock);
  devices::Switch sw("sw");
  PlainController ctrl(sw);
  ctrl.duration_min_after_turn_on = 100;
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.remaining);
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    ctrl.last_switch_time = clock.now() - 100 + c.remaining;
    EXPECT_NEAR(ctrl._seconds_until_switch_down(), c.remaining, 1e-6);
    EXPECT_EQ(ctrl.switch_down_blocked(), !c.can);
    EXPECT_EQ(ctrl.device_can_be_switched_down(), c.can);
    const auto& entries = cap->entries();
    if (c.message == nullptr) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].record.message, c.message);
      EXPECT_EQ(entries[0].record.levelno, logging::INFO);
      EXPECT_FALSE(entries[0].record.code.has_value());
      // The logger name is the module path plus the concrete class name.
      EXPECT_EQ(entries[0].record.name, "tavrik.controllers.base_controller.PlainController");
    }
  }
}

TEST(MinimumOnLock, LockRunsOutWithTheClock) {
  ManualClock clock;
  ScopedClock use(clock);
  devices::Switch sw("sw");
  PlainController ctrl(sw);
  ctrl.last_switch_time = ctrl.now();
  ctrl.duration_min_after_turn_on = 60;
  EXPECT_TRUE(ctrl.switch_down_blocked());
  // After 59.9 s of a 60 s minimum the lock still holds; another 0.1 s frees it.
  clock.advance(59.9);
  EXPECT_FALSE(ctrl.device_can_be_switched_down());
  clock.advance(0.1);
  EXPECT_TRUE(ctrl.device_can_be_switched_down());
  EXPECT_FALSE(ctrl.switch_down_blocked());
}

// --- flags, defaults, binding -------------------------------------------------------------------

TEST(BaseController, InitialStateAndDefaults) {
  ManualClock clock(1234.5);
  ScopedClock use(clock);
  devices::Switch sw("sw");
  PlainController ctrl(sw);
  // Construction binds the device's back pointer to the controller.
  EXPECT_EQ(sw.controller, &ctrl);
  EXPECT_EQ(&ctrl.device(), &sw);
  EXPECT_EQ(ctrl.schedule, nullptr);
  EXPECT_TRUE(ctrl.enabled);
  EXPECT_FALSE(ctrl.was_disabled);
  EXPECT_FALSE(ctrl.was_enabled);
  EXPECT_EQ(ctrl.power_device_surplus, 0);
  EXPECT_EQ(ctrl.gap_threshold, 1000);
  EXPECT_EQ(ctrl.last_switch_time, 0.0);
  EXPECT_EQ(ctrl.duration_min_after_turn_on, 0);
  EXPECT_EQ(ctrl.now(), 1234.5);
  EXPECT_EQ(ctrl.log().name(), "tavrik.controllers.base_controller.PlainController");
  EXPECT_FALSE(ctrl.is_optimization_enabled());
  // The base answers the PV question only by throwing NotImplementedError, while the general
  // optimization flag defaults to false.
  EXPECT_THROW(ctrl.is_pv_optimization_enabled(), NotImplementedError);
  EXPECT_EQ(ctrl.lpc_power_limit(), std::nullopt);
  EXPECT_TRUE(ctrl.request_switch_off());

  auto plan = std::make_shared<Schedule>(DateTime::local_from_timestamp(0),
                                         DateTime::local_from_timestamp(900));
  // The same shared Schedule is stored, compared by pointer.
  ctrl.set_schedule(plan);
  EXPECT_EQ(ctrl.schedule, plan);
}

TEST(BaseController, EnableDisableSetFlagsAndLog) {
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  devices::Switch sw("sw");
  DerivedController ctrl(sw);
  // was_disabled and was_enabled stay set once raised; enable does not check the current state, so
  // a second enable logs again.
  ctrl.disable();
  EXPECT_FALSE(ctrl.enabled);
  EXPECT_TRUE(ctrl.was_disabled);
  EXPECT_FALSE(ctrl.was_enabled);
  ctrl.enable();
  EXPECT_TRUE(ctrl.enabled);
  EXPECT_TRUE(ctrl.was_enabled);
  EXPECT_TRUE(ctrl.was_disabled);
  ctrl.enable();  // no state test: logs and sets again
  EXPECT_EQ(cap->messages(logging::DEBUG),
            (std::vector<std::string>{"Disabling DerivedController", "Enabling DerivedController",
                                      "Enabling DerivedController"}));
  EXPECT_EQ(cap->entries()[0].record.name, "tavrik.controllers.base_controller.DerivedController");
}

// The kind check throws TypeError before the back pointer is set, so a refused device stays
// unbound.
TEST(BaseController, WrongDeviceKindIsTypeErrorAndLeavesDeviceUnbound) {
  devices::HeatPump hp("hp");
  EXPECT_THROW(PlainController ctrl(hp), TypeError);
  EXPECT_EQ(hp.controller, nullptr);
  devices::Switch sw("sw");
  EXPECT_THROW(HeatPumpController ctrl(sw), TypeError);
  EXPECT_EQ(sw.controller, nullptr);
}

// The destructor clears the device's controller only while it still points at itself; after
// OtherController takes the device over, destroying the first keeps the new binding.
TEST(BaseController, DestructorClearsOnlyItsOwnBackPointer) {
  devices::Switch sw("sw");
  {
    PlainController ctrl(sw);
    EXPECT_EQ(sw.controller, &ctrl);
  }
  EXPECT_EQ(sw.controller, nullptr);

  auto first = std::make_unique<PlainController>(sw);
  OtherController second(sw);  // takes the device over
  first.reset();
  EXPECT_EQ(sw.controller, &second);
}

// --- identity --------------------------------------------------------------------------------

TEST(BaseController, Identity) {
  devices::Switch a("same"), b("same"), c("other");
  PlainController pa(a);
  PlainController pb(b);
  PlainController pc(c);
  DerivedController da(a);
  OtherController oa(a);

  EXPECT_TRUE(pa == pb);
  EXPECT_EQ(pa.hash(), pb.hash());
  EXPECT_FALSE(pa == pc);
  EXPECT_TRUE(pa == da);  // derived class, same thing
  EXPECT_TRUE(da == pa);
  EXPECT_FALSE(pa == oa);  // unrelated classes
  EXPECT_FALSE(oa == da);
  EXPECT_EQ(pa.hash(), std::hash<BaseController>{}(oa));

  // These apply that identity to the pointees, so the set keeps the first pointer of each equal
  // group: pa, oa and pc.
  std::unordered_set<BaseController*, ControllerPtrHash, ControllerPtrEqual> set;
  EXPECT_TRUE(set.insert(&pa).second);
  EXPECT_FALSE(set.insert(&pb).second);
  EXPECT_FALSE(set.insert(&da).second);
  EXPECT_TRUE(set.insert(&oa).second);
  EXPECT_TRUE(set.insert(&pc).second);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(*set.find(&pb), &pa);  // the first one stays
}

// --- available power -------------------------------------------------------------------------

TEST(BaseController, AvailablePowerReadsCurrentPower) {
  devices::Switch sw("sw");
  PlainController ctrl(sw);
  EXPECT_THROW(ctrl.available_power_for_system(), AssertionError);  // no snapshot yet
  snapshot(sw, {{"totalEnergyConsumed", 1.0}, {"currentPower", 412.5}, {"power", true}});
  // currentPower comes back as a double, an integer 90 included.
  EXPECT_EQ(ctrl.available_power_for_system(), 412.5);
  snapshot(sw, {{"totalEnergyConsumed", 1.0}, {"currentPower", 90}, {"power", true}});
  EXPECT_EQ(ctrl.available_power_for_system(), 90.0);
}

// Both a kind whose optional currentPower was not delivered and a kind without that state throw
// AttributeError.
TEST(BaseController, AvailablePowerFailsWithoutCurrentPower) {
  devices::HeatPump hp("hp");
  HeatPumpController hctrl(hp);
  snapshot(hp, {{"sgReadyMode", "Standard"}});  // optional currentPower not delivered
  EXPECT_THROW(hctrl.available_power_for_system(), AttributeError);

  Gauge gauge("g");
  GaugeController gctrl(gauge);
  snapshot(gauge, {{"connected", true}});  // the kind has no such state
  EXPECT_THROW(gctrl.available_power_for_system(), AttributeError);
}

}  // namespace
}  // namespace tavrik::controllers
