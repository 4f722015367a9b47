// SIGINT and SIGTERM end the blocking waits at once with KeyboardInterrupt;
// the flag stays until taken; SIGPIPE is ignored.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/interrupt.hpp"

using namespace tavrik;

namespace {

class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    interrupt::reset();
    interrupt::install_handlers();
  }
  void TearDown() override {
    interrupt::reset();
    interrupt::restore_handlers();
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(Interrupt, SignalDuringARealSleepEndsItAtOnce) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    interrupt::reset();
    // The signal goes to the process while the main thread sleeps; whichever
    // thread runs the handler, the sleeper wakes.
    std::thread sender([signo] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(::getpid(), signo);
    });
    SystemClock clock;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(clock.sleep(600.0), KeyboardInterrupt);
    sender.join();
    // Far from the 600 s asked for: the sleep did not run out.
    EXPECT_LT(seconds_since(t0), 60.0);
    EXPECT_TRUE(interrupt::interrupted());
    EXPECT_EQ(interrupt::last_signal(), signo);
    EXPECT_EQ(interrupt::count(), 1u);
  }
}

TEST_F(Interrupt, EveryWaitEndsAtOnceUntilTheInterruptIsTaken) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ManualClock manual(1000.0);
  SystemClock system;
  const std::pair<const char*, std::function<void()>> waits[] = {
      {"system clock", [&] { system.sleep(3600.0); }},
      {"interruptible sleep of zero", [&] { interrupt::interruptible_sleep(0.0); }},
      {"manual clock", [&] { manual.sleep(5.0); }},
      {"descriptor wait without time-out", [&] { interrupt::wait_ready(fds[0], POLLIN, -1); }},
      {"check", [&] { interrupt::check_interrupt(); }},
  };
  ::raise(SIGINT);
  for (const auto& [what, wait] : waits) {
    SCOPED_TRACE(what);
    EXPECT_THROW(wait(), KeyboardInterrupt);
  }
  EXPECT_EQ(manual.now(), 1000.0);  // the manual clock did not move
  pollfd p{interrupt::wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);  // outside waits see the wake-up too

  interrupt::clear();
  EXPECT_FALSE(interrupt::interrupted());
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  manual.sleep(5.0);
  EXPECT_EQ(manual.now(), 1005.0);
  system.sleep(0.001);
  EXPECT_EQ(interrupt::wait_ready(fds[0], POLLIN, 0.001), 0);  // time-out
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(interrupt::wait_ready(fds[0], POLLIN, -1) & POLLIN, POLLIN);

  // A second signal after the first was taken: counted, and waits end again.
  ::raise(SIGTERM);
  EXPECT_EQ(interrupt::count(), 2u);
  EXPECT_THROW(manual.sleep(1.0), KeyboardInterrupt);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(Interrupt, BrokenPipeIsAnErrorNotTheEndOfTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
