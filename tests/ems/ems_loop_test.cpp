// The control loop: one cycle's order and timing, and how a run ends: what
// returns at once, what after a 1 s pause, what leaves the loop, and which
// later steps did not run.
#include <gtest/gtest.h>

#include "ems_test_support.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/nymea/tavrik_state.hpp"

namespace tavrik::ems_test {
namespace {

using logging::DEBUG;
using logging::ERROR;
using logging::INFO;

// The full household as the runner sets it up, with a probe controller on the
// grid meter, after `cycles` cycles.
struct Running {
  // Sets the household up through `EmsEnv::set_up`, then adds a probe controller on the device
  // that `get_ntp` returns. It runs `cycles` cycles, and each must return true. The default of two
  // gets past the first cycle, which polls twice, so a row's fault lands in an ordinary later
  // cycle.
  explicit Running(int cycles = 2) {
    ems = env.set_up();
    probe = ems->add_controller<ProbeController>(*ems->get_ntp());
    for (int i = 0; i < cycles; ++i) EXPECT_TRUE(ems->cycle()) << "cycle " << i;
  }
  // Reads back the operating state that a cycle publishes. The loop rows tell RUNNING from BUSY by
  // it.
  OperatingState state() const { return ems->tavrik_state_handler->state.get_operating_state(); }

  EmsEnv env;
  std::unique_ptr<EMS> ems;
  ProbeController* probe = nullptr;
};

// Each row injects one fault into the fake after two good cycles, then runs one more cycle, which
// must return false. The rows run roughly in the order the cycle meets them: a missing thing ends
// the cycle with no pause. Poll, refresh and configuration changes pause 1 s before the
// controllers. A use-case change returns after the controllers with no pause. Publish failures
// come after the controllers and pause 1 s.
TEST(EmsLoop, HowARunEnds) {
  const std::string reconnect = ": Trying to reconnect to nymea...";
  struct Row {
    std::string name;
    std::function<void(Running&)> fault;
    // 0.0 means the cycle returned at once, and 1.0 means it waited one second first.
    double pause;              // s slept before returning
    std::string closing_line;  // suffix of the last line logged
    // The log level that the closing line must have, compared exactly.
    int level;
    // When true, the probe's update ran exactly once in the failing cycle and the state became
    // RUNNING. When false, no update ran and the BUSY state set beforehand is still there.
    bool controllers_ran;      // and RUNNING published
  };
  const std::vector<Row> rows = {
      {"a configured thing is missing",
       [](Running& r) { r.env.fake.remove_thing(thing(8)); }, 0.0,
       ": Error updating devices. Exiting.", ERROR, false},
      {"a request of the poll fails",
       [](Running& r) { r.env.fake.inject_error("TavrikEnergy.GetPvConfigurations", "busy"); }, 1.0,
       reconnect, ERROR, false},
      {"the connection drops in the device refresh",
       [](Running& r) { r.env.fake.inject_drop("Integrations.GetStateValues"); }, 1.0, reconnect,
       ERROR, false},
      {"the configured device set changed",
       [](Running& r) { r.env.fake.set_energy_record("switchConfigurations", json::array()); }, 1.0,
       "Device added or removed. Tavrik will shut down and restart to reinitialize EMS." + reconnect,
       ERROR, false},
      {"the grid meter named in nymea changed",
       [](Running& r) { r.env.fake.set_energy_record("rootMeterThingId", thing(3)); }, 1.0,
       reconnect, ERROR, false},
      {"the pricing thing named in nymea changed",
       [](Running& r) {
         // Replaces the pricing record with one that names thing(13), so the pricing thing named
         // in nymea is no longer the registered one.
         r.env.fake.set_energy_record("dynamicElectricPricingConfigurations",
                                      json::array({{{"dynamicElectricPricingThingId", thing(13)}}}));
       },
       1.0, reconnect, ERROR, false},
      {"the enabled use cases changed",
       [](Running& r) {
         // Copies the fake's current use-case list and takes out exactly one entry, so the set
         // differs from the one the manager started with.
         json use_cases = r.env.fake.energy_record("availableUseCases").value();
         use_cases.erase(std::find(use_cases.begin(), use_cases.end(), "HemsUseCaseSwitch"));
         r.env.fake.set_energy_record("availableUseCases", use_cases);
       },
       0.0, "Use cases changed. Reinitializing...", INFO, true},
      {"the connection drops while the flags are published",
       [](Running& r) {
         // The hook runs inside the controller step, so the drop is armed only after the
         // controllers have run. It then hits the later SetTavrikState publish rather than the
         // poll.
         r.probe->on_update = [&r] {
           r.probe->exhausted = true;
           r.env.fake.inject_drop("TavrikEnergy.SetTavrikState");
         };
       },
       1.0, reconnect, ERROR, true},
      {"an unreadable reply while the flags are published",
       [](Running& r) {
         r.probe->on_update = [&r] {
           r.probe->exhausted = true;
           // A reply cut short, so the publish step gets text that is not valid JSON.
           r.env.fake.inject_raw_text("TavrikEnergy.SetTavrikState", "{\"id\": ");
         };
       },
       1.0, reconnect, ERROR, true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Running r;
    r.ems->tavrik_state_handler->state.set_operating_state(OperatingState::BUSY);
    row.fault(r);
    // The baselines are taken after the fault is set up and just before the cycle. Only the
    // failing cycle's sleep and updates are then counted.
    const double slept = r.env.clock.slept();
    const int updates = r.probe->updates;
    // The capture opens after set-up, so its last entry is the failing cycle's closing line.
    logging::ScopedCapture capture("tavrik", DEBUG);

    EXPECT_FALSE(r.ems->cycle());

    // An exact comparison is possible because the manual clock adds exactly what is slept.
    EXPECT_EQ(r.env.clock.slept() - slept, row.pause);
    ASSERT_FALSE(capture->entries().empty());
    const auto& last = capture->entries().back().record;
    EXPECT_EQ(last.levelno, row.level);
    // `code` tests false when the record has no event code.
    EXPECT_FALSE(last.code) << "the closing line carries no event code";
    // A suffix check. The size guard comes first because `compare` with a start position past the
    // end throws `std::out_of_range`. For the device-set row, the message must end in the restart
    // sentence followed by the reconnect text.
    EXPECT_TRUE(last.message.size() >= row.closing_line.size() &&
                last.message.compare(last.message.size() - row.closing_line.size(),
                                     row.closing_line.size(), row.closing_line) == 0)
        << last.message;
    EXPECT_EQ(r.probe->updates - updates, row.controllers_ran ? 1 : 0);
    EXPECT_EQ(r.state(), row.controllers_ran ? OperatingState::RUNNING : OperatingState::BUSY);
    // None of the failing cycles may send `slot_changed`.
    EXPECT_EQ(count_message(*capture, "Sending signal slot_changed"), 0u);
  }
}

// An exception of a kind the loop does not turn into a false return leaves `cycle` as it is. The
// cycle neither pauses nor sleeps first.
TEST(EmsLoop, AnyOtherErrorOfALateStepLeavesTheLoop) {
  Running r;
  // Thrown from the controller step, which comes after the poll and the refresh.
  r.probe->on_update = [] { throw ValueError("controller failed"); };
  const double slept = r.env.clock.slept();
  EXPECT_THROW(r.ems->cycle(), ValueError);
  EXPECT_EQ(r.env.clock.slept(), slept) << "no pause, no sleep";
}

TEST(EmsLoop, FirstCycleFailures) {
  {
    SCOPED_TRACE("a lost connection ends the run");
    // With no cycle run, the next cycle is the first one.
    Running r(0);
    // The drop is aimed at a request of the first poll.
    r.env.fake.inject_drop("TavrikEnergy.GetChargingSessionConfigurations");
    const double slept = r.env.clock.slept();
    EXPECT_FALSE(r.ems->cycle());
    EXPECT_EQ(r.env.clock.slept() - slept, 1.0);
    // A failed first cycle leaves the manager uninitialized, so the next cycle is first again.
    EXPECT_FALSE(r.ems->initialized());
  }
  {
    SCOPED_TRACE("a device-set change seen by the first poll ends the run");
    Running r(0);
    r.env.fake.set_energy_record("switchConfigurations", json::array());
    const double slept = r.env.clock.slept();
    EXPECT_FALSE(r.ems->cycle());
    EXPECT_EQ(r.env.clock.slept() - slept, 1.0);
  }
  {
    // In later cycles a missing thing only logs and returns false. In the first refresh it throws
    // out of `cycle`.
    SCOPED_TRACE("a configured thing missing at the first refresh ends the process");
    Running r(0);
    r.env.fake.remove_thing(thing(8));
    EXPECT_THROW(r.ems->cycle(), ThingNotFoundError);
  }
}

// `run` keeps cycling until a cycle returns false.
TEST(EmsLoop, RunReturnsWithTheCycleThatEndsIt) {
  Running r(0);
  r.probe->on_update = [&r] {
    // Updates 1, 2 and 3 come from cycles 1 to 3. The list changes during the third update, after
    // that cycle has polled. Cycle 4 polls the change, still runs its controllers (update 4), and
    // then returns false, which ends `run`.
    if (r.probe->updates != 3) return;
    r.env.fake.set_energy_record("availableUseCases", json::array({"HemsUseCasePv"}));
  };
  r.ems->run();
  // The change is polled by the fourth cycle, which still runs the controllers.
  EXPECT_EQ(r.probe->updates, 4);
  // The flag stays set after `run` returns.
  EXPECT_TRUE(r.ems->use_cases_changed);
}

TEST(EmsLoop, TheSleepIsFixedAndTheDurationSpansTheWholeCycle) {
  Running r;
  // Advancing the clock inside the controller step models 0.25 s of the cycle's own work.
  r.probe->on_update = [&r] { r.env.clock.advance(0.25); };  // the cycle's own work
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  const double slept = r.env.clock.slept();
  const double start = r.env.clock.now();

  ASSERT_TRUE(r.ems->cycle());

  EXPECT_EQ(r.env.clock.slept() - slept, 0.5) << "never shortened by the work";
  // The start time is read before the cycle's work.
  EXPECT_EQ(r.ems->loop_start_time, start);
  // The end time is 0.25 s of work plus the 0.5 s sleep, which is 0.75 s, so the duration includes
  // the sleep.
  EXPECT_EQ(r.ems->loop_end_time, start + 0.75);
  EXPECT_EQ(count_message(*capture, "Last loop took 0.75 seconds"), 1u);
  // The separator is logged once per cycle.
  EXPECT_EQ(count_message(*capture, "================================================="), 1u);
  EXPECT_EQ(count_message(*capture, "State: OperatingState.RUNNING"), 1u);
  // Two quiet cycles of 0.5 s, then this one.
  EXPECT_DOUBLE_EQ(r.ems->loop_duration_monitor.mean().value(), (0.5 + 0.5 + 0.75) / 3);
}

TEST(EmsLoop, TheFirstCyclePollsAndRefreshesTwice) {
  Running r(0);
  // Clearing the fake's log first, so only this cycle's calls are counted.
  r.env.fake.clear_logs();
  // The first cycle polls the use cases and fetches the things twice. Later cycles do each once.
  ASSERT_TRUE(r.ems->cycle());
  EXPECT_EQ(r.env.fake.calls("TavrikEnergy.GetHemsUseCases").size(), 2u);
  EXPECT_EQ(r.env.fake.calls("Integrations.GetThings").size(), 2u);
  r.env.fake.clear_logs();
  ASSERT_TRUE(r.ems->cycle());
  EXPECT_EQ(r.env.fake.calls("TavrikEnergy.GetHemsUseCases").size(), 1u);
  EXPECT_EQ(r.env.fake.calls("Integrations.GetThings").size(), 1u);
}

}  // namespace
}  // namespace tavrik::ems_test
