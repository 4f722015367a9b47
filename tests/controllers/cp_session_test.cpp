// Charge-point controller: sessions inside the cycle (arming, creation,
// start, end, unplug, car full) and the pause decision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cp_home.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik::controllers::cptest {
namespace {

using ::testing::ElementsAre;
using S = ChargingState;
// Unbounded requested energy: used for every session `hold` creates and as the demand a simple pv
// excess session is expected to take.
constexpr double INF = std::numeric_limits<double>::infinity();

// The session a test puts in the controller before acting: none, a just-created one, a paused one,
// or one already marked SUCCESS.
enum class Held { NONE, FRESH, PAUSED, SUCCESS };

// Replaces whatever session the controller holds with a new one for the home's car and charger,
// with unbounded energy and an empty target, then pauses it or marks it SUCCESS as asked. The
// controller's unique_ptr owns it; the returned raw pointer stays valid only while the controller
// keeps that session, which is why tests compare it by address after acting. NONE leaves any
// existing session in place and returns nullptr.
ChargingSession* hold(Home& h, Held held) {
  if (held == Held::NONE) return nullptr;
  // Assigning the unique_ptr destroys any session held before.
  h.ctrl->charging_session = std::make_unique<ChargingSession>(*h.car, *h.cp, "held", INF, "");
  ChargingSession* s = h.ctrl->charging_session.get();
  if (held == Held::PAUSED) s->pause();
  if (held == Held::SUCCESS) s->set_state(S::SUCCESS);
  return s;
}

// The controller charging with a started session, as the start rule leaves it.
ChargingSession* charging(Home& h) {
  // A plan whose context asks for 1, so the session has demand. `give_plan(x)` is what sets the
  // context's `req_energy` to x, as the creation test shows with 7.5.
  h.give_plan(1);
  ChargingSession* s = hold(h, Held::FRESH);
  s->start();
  // Enabling and then clearing `was_enabled` matches the flags a real start leaves, as the start
  // test checks.
  h.ctrl->enable();
  h.ctrl->was_enabled = false;
  // The charger must report power on, and the refresh is needed for the controller to see it.
  h.set("power", true);
  h.refresh();
  // Drops the writes made so far, so a test's action checks see only what it causes itself.
  h.take_actions();
  return s;
}

// --- arming ------------------------------------------------------------------------------

TEST(CPControllerSessions, ArmingInTheAlwaysOnModes) {
  // DROPPED and NONE are checked the same way: afterwards the controller holds no session. KEPT
  // means the very same object is still held.
  enum Outcome { KEPT, DROPPED, NONE };
  struct Row {
    std::string label;
    int mode;
    Held held;
    bool armed;       // req_energy became 1
    Outcome session;  // what became of the held session
    std::vector<std::string> lines;  // debug lines after the mode line
  };
  // Simple pv excess and dynamic pricing keep only a paused session and drop a fresh or completed
  // one. No optimization and scheduled keep a paused session, and let a completed one block
  // arming. A blocked row logs only the mode line. The pv excess, pv optimized and unset rows arm
  // nothing and log nothing after the disabled line.
  const std::vector<Row> rows = {
      {"simple pv excess", 3100, Held::NONE, true, NONE,
       {"Detected simple pv excess mode...", "Car plugged in"}},
      {"simple pv excess keeps a paused session", 3100, Held::PAUSED, true, KEPT,
       {"Detected simple pv excess mode...", "Car plugged in"}},
      {"simple pv excess drops a completed session", 3100, Held::SUCCESS, true, DROPPED,
       {"Detected simple pv excess mode...", "Car plugged in"}},
      {"simple pv excess drops a fresh session", 3100, Held::FRESH, true, DROPPED,
       {"Detected simple pv excess mode...", "Car plugged in"}},
      {"dynamic pricing arms the same way", 4100, Held::PAUSED, true, KEPT,
       {"Detected dynamic pricing mode...", "Car plugged in"}},
      {"no optimization drops a paused session", 0, Held::PAUSED, true, DROPPED,
       {"Detected no optimization mode", "Car plugged in"}},
      {"no optimization: a completed session blocks", 0, Held::SUCCESS, false, KEPT,
       {"Detected no optimization mode"}},
      {"scheduled", 5, Held::NONE, true, NONE,
       {"Detected scheduled charging mode...", "Scheduled mode: Car plugged in"}},
      {"scheduled keeps a paused session", 5, Held::PAUSED, true, KEPT,
       {"Detected scheduled charging mode...", "Scheduled mode: Car plugged in"}},
      {"scheduled: a completed session blocks", 5, Held::SUCCESS, false, KEPT,
       {"Detected scheduled charging mode..."}},
      {"pv excess arms nothing", 2100, Held::NONE, false, NONE, {}},
      {"pv optimized arms nothing", 1, Held::NONE, false, NONE, {}},
      {"unset arms nothing", 9, Held::NONE, false, NONE, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", r.mode}});
    // Start from a demand of 0, so the check after the handler shows whether it set 1.
    h.give_plan(0);
    // Taken before the handler runs, so KEPT can be checked by identity.
    ChargingSession* before = hold(h, r.held);
    // The capture begins after setup, so only the handler's lines are compared.
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.ctrl->_handle_optimization_modes();
    EXPECT_EQ(h.ctrl->schedule->context()->req_energy, r.armed ? 1 : 0);
    if (r.session == KEPT) { EXPECT_EQ(h.ctrl->charging_session.get(), before); }
    if (r.session != KEPT) { EXPECT_FALSE(h.ctrl->charging_session); }
    auto lines = cap->messages(logging::DEBUG);
    // ASSERT rather than EXPECT: `front()` and `erase` below need at least one line.
    ASSERT_FALSE(lines.empty());
    // The disabled line always comes first, even in modes that arm nothing. The remainder must
    // then match the row in full and in order.
    EXPECT_EQ(lines.front(), "Controller disabled in " + to_text(h.ctrl->get_opti_mode()) +
                                 " mode...");
    lines.erase(lines.begin());
    EXPECT_EQ(lines, r.lines);
  }
  // Enabled or unplugged: nothing is armed.
  for (bool enabled : {true, false}) {
    // Only an enabled controller, or a disabled one whose car is unplugged, differs from the first
    // row of the table; in both cases the demand stays at 0.
    Home h(json{{"optimizationMode", 0}});
    h.give_plan(0);
    h.ctrl->enabled = enabled;
    if (!enabled) {
      // A state change reaches the controller only through a refresh.
      h.set("pluggedIn", false);
      h.refresh();
    }
    h.ctrl->_handle_optimization_modes();
    EXPECT_EQ(h.ctrl->schedule->context()->req_energy, 0);
  }
}

TEST(CPControllerSessions, CreationTakesTheDemandOfTheMode) {
  // The labels above give these as pv optimized (1) and simple pv excess (3100).
  for (int mode : {1, 3100}) {
    SCOPED_TRACE(mode);
    Home h(json{{"optimizationMode", mode}});
    h.give_plan(7.5);
    logging::ScopedCapture cap("tavrik", logging::INFO);
    h.ctrl->_create_charging_session();
    ASSERT_TRUE(h.ctrl->charging_session);
    const auto& s = *h.ctrl->charging_session;
    // Pv optimized takes the plan's 7.5. Simple pv excess asks for unbounded energy whatever the
    // plan says.
    EXPECT_EQ(s.req_energy, mode == 1 ? 7.5 : INF);
    EXPECT_EQ(s.uuid, "session-uuid");
    EXPECT_EQ(s.target_time, "07:30:00");
    EXPECT_EQ(s.state(), S::INITIALIZED);
    // Exactly one INFO line, so creation logs nothing else at that level.
    EXPECT_THAT(cap->messages(logging::INFO), ElementsAre("Creating charging session..."));
    // A held session is kept.
    ChargingSession* first = h.ctrl->charging_session.get();
    // A second call while a session is held creates nothing: the pointer is unchanged.
    h.ctrl->_create_charging_session();
    EXPECT_EQ(h.ctrl->charging_session.get(), first);
  }
}

// --- start -------------------------------------------------------------------------------

TEST(CPControllerSessions, StartSendsPhaseCountThenPowerThenCurrent) {
  struct Row {
    std::string label;
    int mode;
    int desired_phase_count;
    bool phase_switching;
    std::vector<std::string> actions;
  };
  // The order is always phase count, then power, then current. In automatic mode (0) the count
  // follows the surplus phase count, here 1. A fixed count of 3 is sent as it stands. Pv excess
  // sends 3 even when 1 is configured. With no phase-switching interface no count is sent at all.
  const std::vector<Row> rows = {
      {"simple pv excess, automatic phases: one", 3100, 0, true,
       {"desiredPhaseCount=1", "power=true", "maxChargingCurrent=10"}},
      {"simple pv excess, fixed three", 3100, 3, true,
       {"desiredPhaseCount=3", "power=true", "maxChargingCurrent=10"}},
      {"pv excess: the charger's most phases", 2100, 1, true,
       {"desiredPhaseCount=3", "power=true", "maxChargingCurrent=10"}},
      {"no phase switching: no count", 3100, 0, false, {"power=true", "maxChargingCurrent=10"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", r.mode}, {"desiredPhaseCount", r.desired_phase_count}});
    // Emptying the charger's interfaces removes phase switching, so no count may be written.
    if (!r.phase_switching) h.cp->interfaces.clear();
    h.give_plan(1);
    // 2300 W on the one phase in use: 10 A.
    h.set("phaseCount", 1);
    // A nonzero surplus phase count is needed as well as the power; with 0 nothing starts, as the
    // next test shows.
    h.ctrl->surplus_desired_phase_count = 1;
    h.ctrl->power_device_surplus = 2300;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    // A single cycle creates the session, starts it and enables the controller.
    h.cycle();
    EXPECT_EQ(h.cp_actions(), r.actions);
    EXPECT_TRUE(h.ctrl->enabled);
    ASSERT_TRUE(h.ctrl->charging_session);
    EXPECT_TRUE(h.ctrl->charging_session->is_active_charging());
    EXPECT_TRUE(h.ctrl->charging_session->started);
    EXPECT_THAT(cap->messages(logging::INFO), ::testing::Contains("Charging started. Enabling controller"));
    EXPECT_THAT(cap->messages(logging::INFO), ::testing::Contains("Charging report:"));
    // The start leaves `was_enabled` false; `charging()` sets the same flag by hand.
    EXPECT_FALSE(h.ctrl->was_enabled);
  }
}

TEST(CPControllerSessions, StartNeedsAPositiveCurrent) {
  // A current below the minimum starts all the same (the write raises it);
  // 0 A never starts.
  for (double surplus : {0.0, 2300.0}) {
    SCOPED_TRACE(surplus);
    Home h(json{{"optimizationMode", 3100}});
    h.give_plan(1);
    // Zero surplus phases go with zero power, so that row has no current at all.
    h.ctrl->surplus_desired_phase_count = surplus > 0 ? 3 : 0;
    h.ctrl->power_device_surplus = surplus;  // 3.33 A on three phases
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.cycle();
    EXPECT_EQ(h.ctrl->enabled, surplus > 0);
    if (surplus > 0) {
      // The raw current 2300 / (3 × 230) is logged at full double precision. The write then uses
      // the 6 A minimum, after the phase count and power.
      EXPECT_THAT(cap->messages(logging::WARNING),
                  ElementsAre("3.3333333333333335 A is too small. Using minimum value 6"));
      EXPECT_EQ(h.cp_actions(),
                (std::vector<std::string>{"desiredPhaseCount=3", "power=true",
                                          "maxChargingCurrent=6"}));
    } else {
      // With 0 A a session still exists, but it is paused and the controller stays disabled.
      EXPECT_TRUE(h.ctrl->charging_session->is_paused());
    }
  }
}

// --- end ---------------------------------------------------------------------------------

TEST(CPControllerSessions, EndWhenTheCurrentFallsToZero) {
  struct Row {
    std::string label;
    int mode;
    bool target_reached;
    double current;
    bool enabled_after;
    S state_after;
    bool finished_time;
  };
  // When the target is reached, the session ends as SUCCESS with a finish time. The option 1
  // modes, pv option 0 and dynamic pricing become SUCCESS without one. Pv option 2 and scheduled
  // stay RUNNING. Pv optimized and no optimization are INTERRUPTED with a finish time. Any current
  // other than exactly 0.0, even 0.0000005, leaves the controller enabled and sends nothing. The
  // pause decision, by contrast, treats that value as zero.
  const std::vector<Row> rows = {
      {"target reached", 3100, true, 0.0, false, S::SUCCESS, true},
      {"pv mode, option 1: marked successful", 3100, false, 0.0, false, S::SUCCESS, false},
      {"pv mode, option 0: marked successful", 2000, false, 0.0, false, S::SUCCESS, false},
      {"dynamic pricing, option 1", 4100, false, 0.0, false, S::SUCCESS, false},
      {"pv mode, option 2: left open", 3200, false, 0.0, false, S::RUNNING, false},
      {"scheduled: left open", 5, false, 0.0, false, S::RUNNING, false},
      {"pv optimized: interrupted", 1, false, 0.0, false, S::INTERRUPTED, true},
      {"no optimization: interrupted", 0, false, 0.0, false, S::INTERRUPTED, true},
      {"a tiny current is no zero", 3100, false, 0.0000005, true, S::RUNNING, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", r.mode}});
    // Set before the refresh, so the controller sees a full car before the session starts.
    if (r.target_reached) h.set_car("batteryLevel", 100);
    h.refresh();
    ChargingSession* s = charging(h);
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.ctrl->_handle_end_of_charging_session(r.current);
    EXPECT_EQ(h.ctrl->enabled, r.enabled_after);
    EXPECT_EQ(s->state(), r.state_after);
    EXPECT_EQ(s->finished.has_value(), r.finished_time);
    // Only an exact 0.0 makes the handler act.
    const bool acted = r.current == 0.0;
    // The code-44 warning is logged only when the handler acts and the target was not reached.
    EXPECT_EQ(cap->has_code(44, logging::WARNING), acted && !r.target_reached);
    const std::vector<std::string> expected =
        acted ? std::vector<std::string>{"power=false"} : std::vector<std::string>{};
    // Acting writes `power=false` and nothing else.
    EXPECT_EQ(h.cp_actions(), expected);
  }
}

TEST(CPControllerSessions, OpenSessionWaitsPausedAndStartsAgain) {
  // Option 2: when the surplus is gone the session pauses and stays open.
  Home h(json{{"optimizationMode", 3200}});
  h.give_plan(1);
  h.ctrl->surplus_desired_phase_count = 3;
  h.ctrl->power_device_surplus = 4140;  // 6 A
  h.cycle();
  ASSERT_TRUE(h.ctrl->enabled);
  ChargingSession* s = h.ctrl->charging_session.get();
  // Kept so the restart can be shown to resume this session rather than begin a new one.
  const DateTime first = *s->started;

  // The power figure is left at 4140 W: zero surplus phases alone are enough to stop the charge.
  h.ctrl->surplus_desired_phase_count = 0;
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.cycle();
  EXPECT_FALSE(h.ctrl->enabled);
  // The same code-44 warning as an end at zero current.
  EXPECT_TRUE(cap->has_code(44, logging::WARNING));
  EXPECT_EQ(h.ctrl->charging_session.get(), s);
  // A paused session reports PENDING and is not finished, so it stays open for the next surplus.
  EXPECT_EQ(s->state(), S::PENDING);
  EXPECT_FALSE(s->is_finished());

  h.clock.advance(600);
  h.ctrl->surplus_desired_phase_count = 3;
  h.ctrl->power_device_surplus = 4140;
  h.cycle();
  EXPECT_TRUE(h.ctrl->enabled);
  EXPECT_EQ(h.ctrl->charging_session.get(), s);
  // The start time is unchanged, so this is a resume.
  EXPECT_EQ(*s->started, first);
  EXPECT_TRUE(s->is_active_charging());
}

// --- unplug ------------------------------------------------------------------------------

TEST(CPControllerSessions, UnplugWhileCharging) {
  // Target reached: finished successfully and dropped in the same cycle.
  {
    Home h(json{{"optimizationMode", 0}});
    h.set_car("batteryLevel", 100);
    h.refresh();
    charging(h);
    h.set("pluggedIn", false);
    h.refresh();
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    // Called directly: a target already reached is finished and dropped inside this one handler.
    h.ctrl->_handle_car_unplugged();
    EXPECT_FALSE(h.ctrl->enabled);
    EXPECT_FALSE(h.ctrl->charging_session);
    EXPECT_THAT(cap->messages(logging::INFO),
                ::testing::Contains("Schedule finished. Disabling controller"));
    EXPECT_EQ(h.cp_actions(), (std::vector<std::string>{"power=false"}));
  }
  // Target missed: interrupted, kept for the energy manager (which asks for a new plan).
  Home h(json{{"optimizationMode", 0}});
  ChargingSession* s = charging(h);
  h.set("pluggedIn", false);
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // With the target missed, the cycle marks the session INTERRUPTED but keeps it, and logs a
  // code-45 warning.
  h.cycle();
  EXPECT_EQ(h.ctrl->charging_session.get(), s);
  EXPECT_EQ(s->state(), S::INTERRUPTED);
  EXPECT_TRUE(cap->has_code(45, logging::WARNING));
  // The request for a new plan comes on the following cycle, exactly once.
  h.cycle();
  EXPECT_EQ(h.reschedules, 1);
}

TEST(CPControllerSessions, UnpluggedChargerIsReenabledOnlyForChargingAtOnce) {
  // Switched on again, the charger charges the next car at full current
  // before the controller takes over: only NO_OPTIMIZATION does that anyway.
  struct Row {
    std::string label;
    int mode;
    Held held;
    bool power;
    bool reenabled;
    // Defaults to false; only the last row sets it.
    bool reenable_cp = false;
  };
  // Only no optimization with a fresh session and the charger off re-enables it. A paused session,
  // a charger already on, no session, or any other mode sends nothing. The `reenable_cp` flag
  // forces re-enabling even in simple pv excess.
  const std::vector<Row> rows = {
      {"no optimization", 0, Held::FRESH, false, true},
      {"scheduled waits for its window", 5, Held::FRESH, false, false},
      {"simple pv excess waits for surplus", 3100, Held::FRESH, false, false},
      {"dynamic pricing waits for its price", 4100, Held::FRESH, false, false},
      {"paused session", 0, Held::PAUSED, false, false},
      {"charger already on", 0, Held::FRESH, true, false},
      {"no session", 0, Held::NONE, false, false},
      {"pv excess", 2100, Held::FRESH, false, false},
      {"the re-enable flag", 3100, Held::FRESH, false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", r.mode}});
    h.give_plan(1);
    hold(h, r.held);
    h.ctrl->reenable_cp = r.reenable_cp;
    h.set("pluggedIn", false);
    h.set("power", r.power);
    // At 10 A, re-enabling has to write the full 16 A.
    h.set("maxChargingCurrent", 10);
    h.refresh();
    h.ctrl->_handle_car_unplugged();
    // The current is written before power here, the reverse of the start order. The charger thus
    // comes on already at full current.
    const std::vector<std::string> expected =
        r.reenabled ? std::vector<std::string>{"maxChargingCurrent=16", "power=true"}
                    : std::vector<std::string>{};
    EXPECT_EQ(h.cp_actions(), expected);
  }
}

// Under a grid limit that leaves less than the charger's minimum current
// (4000 W on three phases: 5 A) charging does not start, whatever the mode
// asks for (no optimisation, dynamic pricing at a cheap price); a charger
// left on for the next car goes off. The session waits; it is not begun anew
// every cycle. Charging starts once the limit allows the minimum.
TEST(CPControllerSessions, NoStartWhileTheLimitLeavesLessThanTheMinimum) {
  struct Row {
    int mode;
    bool left_on;
  };
  // Three cases: mode 0 with the charger off, mode 0 with it left on, and mode 4000 with the
  // charger off.
  for (const Row& r : {Row{0, false}, Row{0, true}, Row{4000, false}}) {
    SCOPED_TRACE(r.mode);
    SCOPED_TRACE(r.left_on);
    const bool left_on = r.left_on;
    Home h(json{{"optimizationMode", r.mode}, {"priceThreshold", 100.0}});
    h.give_plan(1);
    h.set("power", left_on);
    h.refresh();
    // 4000 / (3 × 230) ≈ 5.8 A, and the message reports 5 A, so the allowed current is rounded
    // down before it is compared with the 6 A minimum.
    h.cp->lpc_charging_power_limit = 4000.0;
    logging::ScopedCapture cap("tavrik", logging::INFO);
    // Many cycles, to show that the refusal holds and that no new session is begun each time.
    for (int i = 0; i < 240; ++i) h.cycle();
    EXPECT_FALSE(h.ctrl->enabled);
    EXPECT_EQ(h.cp_actions(),
              left_on ? std::vector<std::string>{"power=false"} : std::vector<std::string>{});
    EXPECT_THAT(cap->messages(logging::INFO),
                ::testing::Contains("Charging does not start: only 5 A allowed, below the "
                                    "charger's minimum current of 6 A."));
    // None of the codes 46, 47 or 122 is logged over all those cycles.
    EXPECT_EQ(cap->count_code(46) + cap->count_code(47) + cap->count_code(122), 0u);
    // One session waits for the limit; none is begun anew every cycle.
    const auto infos = cap->messages(logging::INFO);
    // Exactly one creation line over all the cycles.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Creating charging session..."), 1);

    h.cp->lpc_charging_power_limit = 4200.0;  // 6 A
    h.cycle();
    EXPECT_TRUE(h.ctrl->enabled);
    // 4200 / 690 ≈ 6.09 A rounds down to the 6 A minimum, so the start goes ahead with the usual
    // three writes.
    EXPECT_EQ(h.cp_actions(), (std::vector<std::string>{"desiredPhaseCount=3", "power=true",
                                                        "maxChargingCurrent=6"}));
  }
}

// --- no charging in the window's or the plan's 0 A ---------------------------------------

TEST(CPControllerSessions, MinimumCurrentOptionKeepsTheWindowAndThePlan) {
  // SCHEDULED (option digit 0): charging stops when the window closes and the
  // session waits, paused, for the next window.
  {
    // Seven copies of the same Monday window, 08:00 to 12:00.
    const std::string monday = json(std::vector<json>(7, {{"day", "monday"},
                                                           {"startTime", "08:00"},
                                                           {"endTime", "12:00"}}))
                                   .dump();
    // The clock starts one minute before the window closes.
    Home h(json{{"optimizationMode", 5}, {"chargingSchedule", monday}},
           local_ts(2026, 3, 2, 11, 59));
    h.give_plan(1);
    h.cycle();
    ASSERT_TRUE(h.ctrl->enabled);
    ChargingSession* s = h.ctrl->charging_session.get();
    const DateTime started = *s->started;
    // Clears the start writes, so the next check sees only the stop.
    h.take_actions();

    // At exactly the window's end time charging already stops.
    h.clock.set(local_ts(2026, 3, 2, 12, 0));
    h.cycle();
    EXPECT_FALSE(h.ctrl->enabled);
    EXPECT_EQ(h.cp_actions(), (std::vector<std::string>{"power=false"}));
    EXPECT_EQ(h.ctrl->charging_session.get(), s);
    EXPECT_EQ(s->state(), S::PENDING);
    // The power-off is sent once; the next cycle writes nothing.
    h.cycle();
    EXPECT_TRUE(h.cp_actions().empty());

    h.clock.set(local_ts(2026, 3, 9, 8, 0));  // next Monday
    h.cycle();
    EXPECT_TRUE(h.ctrl->enabled);
    EXPECT_EQ(h.ctrl->charging_session.get(), s);
    EXPECT_TRUE(s->is_active_charging());
    // The same session resumes in the next window, with its original start time.
    EXPECT_EQ(*s->started, started);
  }
  // PV_OPTIMIZED (option digit 0): a plan step of 0 A ends the charge; the
  // session is interrupted and asks for a new plan.
  Home h(json{{"optimizationMode", 1}});
  // A one-day plan starting now, with a demand of 5.0.
  const DateTime start = DateTime::local_from_timestamp(MONDAY_10);
  auto plan = std::make_shared<Schedule>(start, start.add_days(1), Context{"u", 5.0, "07:30:00"});
  // 10 A from the start, then a step to 0 A after 900 seconds.
  plan->add_schedule("max_curr", {{start, Numeric(10.0)}, {start.add_seconds(900), Numeric(0.0)}},
                     6);
  h.ctrl->set_schedule(plan);
  h.cycle();
  ASSERT_TRUE(h.ctrl->enabled);
  ChargingSession* s = h.ctrl->charging_session.get();
  h.take_actions();
  // Exactly at the 0 A step.
  h.clock.set(MONDAY_10 + 900);
  h.cycle();
  EXPECT_FALSE(h.ctrl->enabled);
  EXPECT_EQ(s->state(), S::INTERRUPTED);
  EXPECT_THAT(h.cp_actions(), ::testing::Contains("power=false"));
  h.cycle();
  // As with an unplug, the new plan is asked for on the next cycle, once.
  EXPECT_EQ(h.reschedules, 1);
}

// --- car full ----------------------------------------------------------------------------

TEST(CPControllerSessions, CarFullAfterTwoMinutesWithoutCharging) {
  Home h(json{{"optimizationMode", 0}});
  h.give_plan(1);
  // The charger has not reported charging since the first cycle, so the wait starts at this time.
  const double t0 = h.clock.now();
  // Starts; the charger reports "not charging" from the start: the wait begins.
  h.cycle();
  ASSERT_TRUE(h.ctrl->enabled);
  ChargingSession* s = h.ctrl->charging_session.get();
  EXPECT_EQ(h.ctrl->_start_time_stop_charging, t0);
  h.cycle();
  // A later cycle keeps the first time; it does not move the wait forward.
  EXPECT_EQ(h.ctrl->_start_time_stop_charging, t0);

  h.clock.set(t0 + 60);
  h.set("charging", true);  // it draws power again: the wait starts over
  h.cycle();
  // Any report of charging clears the wait entirely.
  EXPECT_FALSE(h.ctrl->_start_time_stop_charging);
  h.set("charging", false);
  h.cycle();
  const double restart = *h.ctrl->_start_time_stop_charging;
  // The wait restarts half a second after the clock was set, so the cycle that saw charging moved
  // the clock on by 0.5 s.
  EXPECT_DOUBLE_EQ(restart, t0 + 60.5);

  // 119.5 s into the wait: the log shows the 0.5 s left of the 120 s limit, and the controller
  // stays enabled.
  h.clock.set(restart + 119.5);
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.cycle();
  EXPECT_TRUE(h.ctrl->enabled);
  EXPECT_THAT(cap->messages(logging::DEBUG),
              ::testing::Contains(
                  "Car is not charging but plugged in. Waiting 0.5 seconds to change to SUCCESS."));
  h.take_actions();
  // At exactly 120 s the session becomes SUCCESS, power goes off and the wait is cleared.
  h.clock.set(restart + 120);
  h.cycle();
  EXPECT_FALSE(h.ctrl->enabled);
  EXPECT_EQ(s->state(), S::SUCCESS);
  EXPECT_DOUBLE_EQ(s->initial_battery_energy, 60.0);
  EXPECT_FALSE(h.ctrl->_start_time_stop_charging);
  EXPECT_THAT(h.cp_actions(), ::testing::Contains("power=false"));
  EXPECT_THAT(cap->messages(logging::INFO),
              ::testing::Contains(
                  "Car is full before target time. Marking charging session as SUCCESS."));
}

TEST(CPControllerSessions, CarFullRuleSkipsThePvModes) {
  Home h(json{{"optimizationMode", 3100}});
  ChargingSession* s = charging(h);
  h.ctrl->surplus_desired_phase_count = 3;
  h.ctrl->power_device_surplus = 4140;
  // 130 one-second cycles pass the 120 s limit, yet in simple pv excess no wait starts and the
  // session keeps running.
  for (int i = 0; i < 130; ++i) h.cycle(1.0);
  EXPECT_TRUE(h.ctrl->enabled);
  EXPECT_EQ(s->state(), S::RUNNING);
  EXPECT_FALSE(h.ctrl->_start_time_stop_charging);
}

// --- pause decision ----------------------------------------------------------------------

TEST(CPControllerSessions, PauseReasons) {
  const std::string monday_window =
      json(std::vector<json>(7, {{"day", "monday"}, {"startTime", "08:00"}, {"endTime", "12:00"}}))
          .dump();
  struct Row {
    std::string label;
    int mode;
    bool enabled;
    bool plugged;
    double current;
    int surplus_phases;
    bool target_reached;
    bool phase_change;
    double at;
    bool paused;
  };
  // Disabled, plugged in and at most 0.0000005 A: paused; any positive current is not. Unplugged
  // is not paused, except in scheduled mode outside the window. Enabled at 0 A in option 1:
  // paused. Option 2 is paused unless the target is reached and surplus phases remain. A phase
  // change under way pauses even mode 0. In scheduled mode, only the window decides, whatever the
  // current.
  const std::vector<Row> rows = {
      {"waiting to start", 3100, false, true, 0.0, 0, false, false, MONDAY_10, true},
      {"waiting, current within tolerance", 3100, false, true, 0.0000005, 0, false, false,
       MONDAY_10, true},
      {"positive current", 3100, false, true, 0.5, 0, false, false, MONDAY_10, false},
      {"unplugged", 3100, false, false, 0.0, 0, false, false, MONDAY_10, false},
      {"insufficient power, option 1", 3100, true, true, 0.0, 0, false, false, MONDAY_10, true},
      {"option 0 at the minimum", 3000, true, true, 6.0, 0, false, false, MONDAY_10, false},
      {"option 2, target missed", 2200, true, true, 0.0, 3, false, false, MONDAY_10, true},
      {"option 2, target reached, surplus phases", 2200, true, true, 0.0, 3, true, false,
       MONDAY_10, false},
      {"option 2, target reached, no surplus phases", 2200, true, true, 0.0, 0, true, false,
       MONDAY_10, true},
      {"phase change under way", 0, true, true, 0.0, 3, false, true, MONDAY_10, true},
      {"scheduled inside the window", 5, true, true, 16.0, 0, false, false, MONDAY_10, false},
      {"scheduled outside the window", 5, true, true, 16.0, 0, false, false,
       local_ts(2026, 3, 2, 12, 0), true},
      {"scheduled outside, unplugged", 5, false, false, 0.0, 0, false, false,
       local_ts(2026, 3, 2, 12, 0), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // The window is set in every row but only counts in scheduled mode.
    Home h(json{{"optimizationMode", r.mode}, {"chargingSchedule", monday_window}}, r.at);
    // Set before the refresh, so the controller sees a full battery.
    if (r.target_reached) h.set_car("batteryLevel", 100);
    h.set("pluggedIn", r.plugged);
    h.refresh();
    h.give_plan(1);
    hold(h, Held::FRESH);
    h.ctrl->enabled = r.enabled;
    h.ctrl->surplus_desired_phase_count = r.surplus_phases;
    // Marks a phase switch as under way.
    h.ctrl->started_phase_switching_hysteresis = r.phase_change;
    EXPECT_EQ(h.ctrl->_should_be_paused(r.current), r.paused);
  }
  Home h;
  // Without a session nothing is ever paused.
  EXPECT_FALSE(h.ctrl->_should_be_paused(0.0));  // no session
}

TEST(CPControllerSessions, ReconcileActsOncePerChange) {
  Home h(json{{"optimizationMode", 3100}});
  h.give_plan(1);
  ChargingSession* s = hold(h, Held::FRESH);
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.ctrl->_reconcile_pause_state(0.0);
  // Repeated calls with the same reasons do nothing: only one pausing line is logged.
  h.ctrl->_reconcile_pause_state(0.0);
  EXPECT_TRUE(s->is_paused());
  // A paused session reports PENDING; a resumed one reports RUNNING.
  EXPECT_EQ(s->state(), S::PENDING);
  h.ctrl->_reconcile_pause_state(6.0);
  h.ctrl->_reconcile_pause_state(6.0);
  EXPECT_FALSE(s->is_paused());
  EXPECT_EQ(s->state(), S::RUNNING);
  // Exactly two lines across the four calls.
  EXPECT_THAT(cap->messages(logging::DEBUG),
              ElementsAre("Pausing charging session.", "Resuming charging session."));

  // A finished session is left alone whatever the reasons say.
  s->set_state(S::INTERRUPTED);
  h.ctrl->_reconcile_pause_state(0.0);
  EXPECT_EQ(s->state(), S::INTERRUPTED);
  // A finished session is neither changed nor does it log code 112.
  EXPECT_FALSE(cap->has_code(112));
}

}  // namespace
}  // namespace tavrik::controllers::cptest
