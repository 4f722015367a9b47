// The process: the ways out (version, logger names, usage), the statuses of
// what leaves the runner, signals reaching the runner's waits, and detaching
// into a daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/interrupt.hpp"
#include "tavrik/daemon/logging_setup.hpp"
#include "tavrik/daemon/tavrikd.hpp"

using namespace tavrik;
using namespace tavrik::testing;

namespace {

// Each test gets a fresh fixture, but the interrupt state and the signal handlers belong to the
// whole test process. TearDown resets both so that a SIGTERM raised in one test cannot affect the
// next.
class Tavrikd : public ::testing::Test {
 protected:
  void TearDown() override {
    interrupt::reset();
    interrupt::restore_handlers();
  }

  // Runs tavrikd_main with no configuration files and the given runner;
  // standard error (where the log handler writes) is captured too.
  int run(std::vector<std::string> args, std::function<int(const DaemonOptions&)> runner = {}) {
    // Cleared on every call, because the table test calls run repeatedly on one fixture and must
    // see only the current run's runner.
    runner_called = false;
    MainEnv env;
    env.config_files = {dir.path("system.conf"), dir.path("home.conf")};
    // The user runner is copied into the stub, while the fixture is captured by reference so the
    // stub can set runner_called. An empty runner makes the stub return 0, so cases that only test
    // argument handling need no runner of their own.
    env.runner = [&, runner](const DaemonOptions& o) {
      runner_called = true;
      return runner ? runner(o) : 0;
    };
    // The daemon's own out and err go to these string streams. The log handler writes to the real
    // standard error, which is captured separately. Tests can therefore tell log lines
    // (log_output) apart from error text (err).
    std::ostringstream out_stream, err_stream;
    env.out = &out_stream;
    env.err = &err_stream;
    Argv argv(std::move(args));
    ::testing::internal::CaptureStderr();
    const int status = tavrikd_main(argv.argc(), argv.argv(), env);
    // Capture is ended only after tavrikd_main returns, so log lines written during shutdown are
    // included too.
    log_output = ::testing::internal::GetCapturedStderr();
    out = out_stream.str();
    err = err_stream.str();
    return status;
  }

  ScratchDir dir;
  bool runner_called = false;
  // Each run overwrites all three strings, so an assertion always refers to the most recent run.
  std::string out, err, log_output;
};

TEST_F(Tavrikd, VersionAndLoggerNamesEndAtOnceWithStatusZero) {
  // --version wins over the other arguments: -H and -d are accepted, but nothing is logged and no
  // runner starts.
  EXPECT_EQ(run({"--version", "-H", "h", "-d"}), 0);
  EXPECT_EQ(out, version() + "\n");
  EXPECT_EQ(version(), TAVRIK_VERSION);
  EXPECT_EQ(log_output + err, "");
  EXPECT_FALSE(runner_called);

  // With both --version and --list-log-filters, only the version is printed; the filter list is
  // not.
  EXPECT_EQ(run({"--version", "--list-log-filters", "-H", "h"}), 0);
  EXPECT_EQ(out, version() + "\n");

  EXPECT_EQ(run({"--list-log-filters", "-H", "h", "-d"}), 0);
  // "tavrik" may be the first line or appear later, so the test does not depend on the order of
  // the list.
  EXPECT_TRUE(out.starts_with("tavrik\n") || out.find("\ntavrik\n") != std::string::npos) << out;
  EXPECT_NE(out.find("\ntavrik.ems\n"), std::string::npos);
  EXPECT_EQ(log_output + err, "");
  EXPECT_FALSE(runner_called);
  // This covers only the last run, but none of these runs installed a handler, so logging is set
  // up only on the path that reaches the runner.
  EXPECT_TRUE(daemon_log().handlers().empty());  // no handler was installed

  // Neither needs a host; a run does.
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(out, version() + "\n");
  EXPECT_EQ(run({"--list-log-filters"}), 0);
  EXPECT_NE(out.find("\ntavrik.ems\n"), std::string::npos);
  EXPECT_EQ(err, "");
  // -n with no host fails before the runner with status 2 and writes nothing to out.
  EXPECT_EQ(run({"-n"}), 2);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(runner_called);
}

// Each case throws or returns from inside the runner. For example, KeyboardInterrupt gives status
// 0, and the info line appears only with -v because the default level filters it out.
// ThingNotFoundError gives status 1 and "tavrikd: unhandled <type>: <message>" on the error
// stream. A thrown int gives 1 and the unknown-type text. SystemExit{1} gives 1 and prints
// nothing, even with -v.
TEST_F(Tavrikd, WhatLeavesTheRunnerBecomesTheStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<int(const DaemonOptions&)> runner;
    int status;
    const char* in_log;   // expected in the log output ("" : the log stays empty)
    const char* in_err;   // expected on the error stream ("" : nothing)
  } cases[] = {
      {"interrupt at info level", {"-n", "-H", "h", "-v"},
       [](const DaemonOptions&) -> int { throw KeyboardInterrupt{}; }, 0,
       "tavrik INFO - Interrupted by user. Exiting gracefully...\n", ""},
      {"interrupt at the default level", {"-n", "-H", "h"},
       [](const DaemonOptions&) -> int { throw KeyboardInterrupt{}; }, 0, "", ""},
      {"an error", {"-n", "-H", "h"},
       [](const DaemonOptions&) -> int { throw ThingNotFoundError("grid meter gone"); }, 1, "",
       "tavrikd: unhandled tavrik::ThingNotFoundError: grid meter gone\n"},
      {"something that is no std::exception", {"-n", "-H", "h"},
       [](const DaemonOptions&) -> int { throw 42; }, 1, "",
       "tavrikd: unhandled exception of unknown type\n"},
      {"an exit with a status requested further down", {"-n", "-H", "h", "-v"},
       [](const DaemonOptions&) -> int { throw SystemExit{1}; }, 1, "", ""},
      {"a returned status", {"-n", "-H", "h"}, [](const DaemonOptions&) { return 0; }, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.args, c.runner), c.status);
    // The runner is reached in every case, which shows that all of these statuses come from what
    // leaves the runner, not from argument parsing.
    EXPECT_TRUE(runner_called);
    EXPECT_EQ(log_output, c.in_log);
    EXPECT_EQ(err, c.in_err);
  }
}

TEST_F(Tavrikd, RunnerGetsTheOptionsAndLoggingIsSetUpBeforeIt) {
  DaemonOptions seen;
  const int status = run({"-n", "-H", "10.0.0.5", "-P", "4444", "-u", "me", "-p", "pw", "-d"},
                         [&](const DaemonOptions& o) {
                           // The options are copied out because the reference is only known to be
                           // valid during the call.
                           seen = o;
                           daemon_log().debug("from the runner");
                           return 0;
                         });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen.host, "10.0.0.5");
  EXPECT_EQ(seen.port, 4444);
  EXPECT_EQ(seen.user, "me");
  EXPECT_EQ(seen.password, "pw");
  // The debug line shows up in the captured stderr in the format "tavrik DEBUG - message". So the
  // handler was installed before the runner ran, and -d had already set the DEBUG level.
  EXPECT_EQ(log_output, "tavrik DEBUG - from the runner\n");
}

TEST_F(Tavrikd, SigtermEndsTheRunnersSleepWithStatusZero) {
  bool woke = false;
  const int status = run({"-n", "-H", "h", "-v"}, [&](const DaemonOptions&) {
    ::raise(SIGTERM);  // would end the process without the daemon's handler
    // Reaching this line shows that raise returned, meaning the handler took the signal instead of
    // the process ending.
    woke = true;
    active_clock().sleep(3600.0);
    // This is never reached: the status of 0 and the interrupt log line show that the hour-long
    // sleep ended by throwing, not by timing out.
    return 5;
  });
  EXPECT_TRUE(woke);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log_output, "tavrik INFO - Interrupted by user. Exiting gracefully...\n");
}

// What the daemon reports about itself; written by the runner inside it.
struct DaemonReport {
  // Set only when the trailing "done" token is read. A missing or half-read file therefore counts
  // as incomplete, and the poll below keeps waiting.
  bool complete = false;
  pid_t pid = 0, sid = 0;
  std::string cwd;
  bool streams_on_null = false;
  bool inherited_fd_closed = false;
  bool interrupt_pipe_kept = false;
  bool sleep_interrupted = false;
};

// Reads the tokens in the same order the daemon writes them. The booleans are written as 0/1 by
// the default stream formatting and read back the same way. If extraction stops early, `done`
// stays empty.
DaemonReport read_report(const std::string& path) {
  DaemonReport r;
  std::ifstream in(path);
  std::string done;
  in >> r.pid >> r.sid >> r.cwd >> r.streams_on_null >> r.inherited_fd_closed >>
      r.interrupt_pipe_kept >> r.sleep_interrupted >> done;
  r.complete = done == "done";
  return r;
}

TEST_F(Tavrikd, DetachesIntoADaemonAndTheStarterExitsZero) {
  const std::string report = dir.path("report");
  interrupt::wake_fd();  // the pipe exists before detaching: it must survive
  int leak[2];           // a descriptor the daemon must not inherit
  ASSERT_EQ(::pipe(leak), 0);

  // No -n is passed, so tavrikd_main detaches. The checks below expect the runner to run in a
  // process other than this forked starter.
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    MainEnv env;
    env.config_files = {dir.path("system.conf"), dir.path("home.conf")};
    // This runs in the detached daemon, which works on its own copies of the parent's `leak` and
    // `report`.
    env.runner = [&](const DaemonOptions&) {
      struct stat null_st{}, st{};
      ::stat("/dev/null", &null_st);
      bool on_null = true;
      for (int fd : {0, 1, 2})
        on_null = on_null && ::fstat(fd, &st) == 0 && st.st_rdev == null_st.st_rdev;
      // F_GETFD returns -1 for a closed descriptor, so true means the inherited pipe end was
      // closed during detaching.
      const bool leak_closed = ::fcntl(leak[0], F_GETFD) == -1;
      const auto fds = interrupt::pipe_fds();
      const bool pipe_kept = ::fcntl(fds[0], F_GETFD) != -1 && ::fcntl(fds[1], F_GETFD) != -1;
      bool slept_through = false;
      try {
        ::raise(SIGTERM);
        active_clock().sleep(60.0);
      } catch (const KeyboardInterrupt&) {
        slept_through = true;
      }
      // The report is written under a temporary name and then renamed. The parent's poll therefore
      // sees either no report or a complete one, since a rename within one directory is atomic on
      // POSIX.
      const std::string tmp = report + ".tmp";
      {
        std::ofstream o(tmp);
        o << ::getpid() << ' ' << ::getsid(0) << ' ' << std::filesystem::current_path().string()
          << ' ' << on_null << ' ' << leak_closed << ' ' << pipe_kept << ' ' << slept_through << " done\n";
      }
      std::filesystem::rename(tmp, report);
      return 0;
    };
    // In the forked copy of the test binary, _exit ends the process without running the copied
    // test runner's exit handlers or static destructors.
    try {
      Argv argv({"-H", "127.0.0.1"});
      ::_exit(tavrikd_main(argv.argc(), argv.argv(), env));
    } catch (...) {
      ::_exit(99);  // never back into the test runner
    }
  }
  ::close(leak[0]);
  ::close(leak[1]);

  // The starter ends at once with status 0 (time-boxed).
  int wstatus = 0;
  pid_t done = 0;
  // Polls with WNOHANG up to 500 times with 10 ms pauses, about 5 s in all, so a starter that
  // hangs cannot stall the suite.
  for (int i = 0; i < 500 && done == 0; ++i) {
    done = ::waitpid(starter, &wstatus, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the starter is killed and then reaped, so that no zombie remains before the test
  // fails.
  if (done == 0) {
    ::kill(starter, SIGKILL);
    ::waitpid(starter, &wstatus, 0);
    FAIL() << "the starter did not exit";
  }
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);

  // The daemon writes its report and ends by itself (time-boxed).
  DaemonReport r;
  // Up to 1000 polls of 10 ms, about 10 s, for the daemon to write a complete report.
  for (int i = 0; i < 1000 && !r.complete; ++i) {
    if (std::filesystem::exists(report)) r = read_report(report);
    if (!r.complete) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(r.complete) << "no report from the daemon";
  // The report comes from a process other than the starter, so the runner ran in a descendant.
  EXPECT_NE(r.pid, starter);
  EXPECT_NE(r.sid, ::getsid(0));  // a session of its own
  EXPECT_NE(r.sid, r.pid);        // not its leader: it can never get a terminal
  // After detaching, the working directory is the root.
  EXPECT_EQ(r.cwd, "/");
  EXPECT_TRUE(r.streams_on_null);
  EXPECT_TRUE(r.inherited_fd_closed);
  EXPECT_TRUE(r.interrupt_pipe_kept);
  EXPECT_TRUE(r.sleep_interrupted);
}

}  // namespace
