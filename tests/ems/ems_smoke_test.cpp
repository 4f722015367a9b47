// The whole energy manager on the full household, in-process: set-up by the
// runner, a first cycle and a few more, and what reaches nymea.
#include <gtest/gtest.h>

#include "fakes/in_process_factory.hpp"
#include "fakes/scratch_dir.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/daemon/runner.hpp"

namespace tavrik {
namespace {

class EmsSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    set_time_zone("Europe/Berlin");
    fake = fakes::FakeNymea::from_household_file(sim::households_dir() + "/household_full.json");
    env.client_factory = fakes::in_process_factory(fake);
    env.ems_options.files_dir = files.dir();
    args.host = "127.0.0.1";
  }
  testing::ScratchDir files{"ems-smoke"};
  // Declared before `scoped`, which is built from it; members are destroyed in reverse order, so
  // `scoped` ends before the clock does.
  ManualClock clock{1781000000.0};
  ScopedClock scoped{clock};
  fakes::FakeNymea fake;
  RunnerEnv env;
  DaemonOptions args;
};

TEST_F(EmsSmoke, SetUpAndCyclesOnTheFullHousehold) {
  logging::ScopedCapture capture("tavrik", logging::INFO);
  // `set_up_ems` builds the manager the way the daemon's runner does, through the fake-backed
  // factory set in SetUp.
  std::unique_ptr<EMS> ems = set_up_ems(args, env);
  ASSERT_NE(ems, nullptr);
  EXPECT_FALSE(ems->controllers().empty());
  // Twenty cycles; the streamed index names the first cycle that returned false.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ems->cycle()) << "cycle " << i;
  EXPECT_TRUE(ems->initialized());
  EXPECT_EQ(ems->tavrik_state_handler->state.get_operating_state(), OperatingState::RUNNING);
  for (const auto& e : capture->entries()) {
    const auto& r = e.record;
    // Any record at error level or above from a "tavrik" logger fails the test but lets it run on.
    if (r.levelno >= logging::ERROR) ADD_FAILURE() << r.name << ": " << r.message;
    // Setting SMOKE_VERBOSE, to any value, prints the captured lines and the fake's action log.
    if (std::getenv("SMOKE_VERBOSE") && r.levelno >= logging::INFO) std::cerr << e.line << "\n";
  }
  if (std::getenv("SMOKE_VERBOSE")) {
    for (const auto& a : fake.action_log()) {
      std::cerr << a.thing_id << " " << a.state_name << " " << a.value.dump() << " " << a.accepted << "\n";
    }
  }
  // Called explicitly while the fake and the clock still exist.
  ems->cleanup();
}

}  // namespace
}  // namespace tavrik
