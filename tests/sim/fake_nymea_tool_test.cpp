// The standalone fake-nymea program, run as a child process.
#include "sim/paths.hpp"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrik/nymea/ws_nymea_client.hpp"

// The parent's environment, passed through posix_spawn so the child sees the same variables as the
// test.
extern char** environ;

namespace tavrik {
namespace {

// An absolute path in the build tree; posix_spawn runs it as given, with no PATH search.
const std::string TOOL = tavrik::sim::binary_dir() + "/fake-nymea";
const std::string FULL_HOUSEHOLD = tavrik::sim::households_dir() + "/household_full.json";
const std::string SIM_HOUSEHOLD = tavrik::sim::households_dir() + "/household_sim.json";

// A child process with its standard output and error on pipes.
class Child {
 public:
  // The arguments are taken by value so the tool path can be prepended as argv[0] and the strings
  // stay alive through posix_spawn.
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), TOOL);
    int out[2], err[2];
    // O_CLOEXEC keeps the raw pipe ends out of the child; only the dup2 copies on fds 1 and 2
    // survive the exec, because dup2 clears the flag on the new descriptor.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child closes its copies of the read ends, so the test process holds the only readers.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    // data() yields the non-const char* that argv needs; the pointers stay valid because args is
    // not changed again.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The pipe write ends are closed in the parent right after the spawn, so once the child exits,
    // reads on out_ and err_ reach end of file instead of blocking.
    const int rc = posix_spawn(&pid_, TOOL.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + TOOL);
  }
  // pid_ is -1 once wait_exit has reaped the child; otherwise the child is killed and reaped here,
  // so no test leaves a process behind.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // One line of standard output, or nullopt after `timeout_ms` or at its end.
  std::optional<std::string> read_line(int timeout_ms = 10000) {
    // Bytes are read one at a time, so nothing after the newline is consumed and the next call
    // starts at the next line.
    std::string line;
    // The deadline is fixed once, so repeated polls together never wait longer than timeout_ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // The remaining time is recomputed on each pass; for example, with a 100 ms timeout and 60
      // ms already spent, poll gets 40.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // poll returns 0 on timeout and -1 when interrupted; both loop back to the deadline check.
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char c;
      // A return of 0 means the child closed stdout; any partial line without a newline is
      // dropped.
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Everything left on standard error (after the child ended).
  std::string read_err() {
    // Reads until end of file, so the call returns only once the child has closed stderr, normally
    // by exiting.
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
    return text;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or nullopt (and the child killed) after ~10 s.
  std::optional<int> wait_exit() {
    // 2000 polls with 5 ms sleeps give about 10 s. On timeout pid_ is left set, so the destructor
    // kills and reaps the child.
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal is mapped to 128 plus the signal number; for example, SIGTERM (15)
        // gives 143, which differs from the 0 the tests expect from a handled signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

 private:
  // -1 means there is no child to kill or reap.
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

class FakeNymeaTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp skips the test body, so a missing binary gives one clear failure.
    ASSERT_TRUE(std::filesystem::exists(TOOL)) << TOOL << " is missing: build the fake-nymea target";
  }
};

TEST_F(FakeNymeaTool, ServesTheHouseholdUntilTerminated) {
  // Port 0 lets the tool pick a free port, which it reports on its first output line.
  Child tool({"--port", "0", "--household", FULL_HOUSEHOLD});
  const auto line = tool.read_line();
  ASSERT_TRUE(line.has_value()) << tool.read_err();
  // rfind with start position 0 can only match at the beginning, so this is a prefix test.
  ASSERT_EQ(line->rfind("listening on ", 0), 0u) << *line;
  // 13 is the length of "listening on "; stoi reads the digits that follow.
  const int port = std::stoi(line->substr(13));
  ASSERT_GT(port, 0);

  {
    // The client lives in an inner scope, so its connection is closed before the tool is
    // signalled.
    WsNymeaClient client("ws://127.0.0.1", port);
    client.handshake();
    const json things = client.get_things()["things"];
    ASSERT_FALSE(things.empty());

    // A thing whose class has an action with one Bool param (a writable bool state).
    const json classes = client.get_thing_classes();
    std::string thing_id, action_id;
    // Scans things in order; within the first thing that has a matching action type, the last such
    // action wins, and then the outer loop stops.
    for (const auto& t : things) {
      const auto& tc = classes.at(t["thingClassId"].get<std::string>());
      for (const auto& at : tc["actionTypes"])
        if (at["paramTypes"].size() == 1 && at["paramTypes"][0]["type"] == "Bool") {
          thing_id = t["id"];
          action_id = at["id"];
        }
      if (!thing_id.empty()) break;
    }
    ASSERT_FALSE(thing_id.empty()) << "the household has no writable bool state";

    client.execute_action(thing_id, action_id, true);
    // A freshly started tool has logged nothing else, so the log must hold exactly the one action
    // sent above.
    const json actions = client.call("FakeNymea.GetActionLog")["actions"];
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["thingId"], thing_id);
    EXPECT_EQ(actions[0]["actionTypeId"], action_id);
    EXPECT_EQ(actions[0]["value"], json(true));
  }

  tool.signal(SIGTERM);
  // Exit 0 rather than 143 shows the tool handles SIGTERM and ends normally.
  EXPECT_EQ(tool.wait_exit(), 0);
}

TEST_F(FakeNymeaTool, SigintEndsItToo) {
  // No --port is given, so only the arrival of the first line is checked.
  Child tool({"--household", FULL_HOUSEHOLD});
  ASSERT_TRUE(tool.read_line().has_value());
  tool.signal(SIGINT);
  EXPECT_EQ(tool.wait_exit(), 0);
}

// With a scenario the plant model runs behind the server: the events at 0
// are in the household before the first request, and the trace file is open.
TEST_F(FakeNymeaTool, RunsAScenarioWithThePlantModel) {
  // The process id in the directory name keeps concurrent test runs apart.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("fake-nymea-scenario-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string scenario = (dir / "s.json").string();
  // Both events sit at time 0, so their effects must already be in place when the first request
  // arrives.
  std::ofstream(scenario) << R"({"startTime": "12:00", "events": [
      {"at": 0, "type": "pv", "power": 4500, "thing": "PV roof"},
      {"at": 0, "type": "importLimit", "active": true, "value": 4200}]})";
  const std::string trace = (dir / "trace.csv").string();
  {
    Child tool({"--port", "0", "--household", SIM_HOUSEHOLD, "--scenario", scenario, "--trace", trace});
    const auto line = tool.read_line();
    ASSERT_TRUE(line.has_value()) << tool.read_err();
    ASSERT_EQ(line->rfind("listening on ", 0), 0u) << *line;
    WsNymeaClient client("ws://127.0.0.1", std::stoi(line->substr(13)));
    client.handshake();
    auto state = [&](const char* thing, const char* name) {
      return client.call("FakeNymea.GetStateValue", {{"thingId", thing}, {"stateName", name}})["value"];
    };
    EXPECT_EQ(state("b0000000-0000-4000-a000-000000000011", "isLpcActive"), json(true));
    // The PV thing reports production as negative power: the scenario's 4500 appears as -4500.
    EXPECT_EQ(state("b0000000-0000-4000-a000-000000000002", "currentPower"), json(-4500.0));
    // The battery takes the surplus, so the grid meter shows about 0.
    EXPECT_GT(state("b0000000-0000-4000-a000-000000000004", "currentPower").get<double>(), 1000.0);
    // Checks the grid meter is within 10 of zero.
    EXPECT_NEAR(state("b0000000-0000-4000-a000-000000000001", "currentPower").get<double>(), 0.0, 10.0);
    // The trace is read while the tool still runs, so its header must already be written to the
    // file.
    std::ifstream in(trace);
    std::string header;
    ASSERT_TRUE(std::getline(in, header));
    EXPECT_EQ(header.rfind("time,grid,import_limit,export_limit,", 0), 0u) << header;
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.wait_exit(), 0);
  }
  // A scenario the household cannot run, or no scenario at all: exit 2.
  const std::string bad = (dir / "bad.json").string();
  // Names a PV thing the household does not have.
  std::ofstream(bad) << R"({"events": [{"at": 0, "type": "pv", "thing": "PV moon", "power": 1}]})";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--household", SIM_HOUSEHOLD, "--scenario", bad},
           {"--household", SIM_HOUSEHOLD, "--scenario", (dir / "missing.json").string()},
           {"--household", SIM_HOUSEHOLD, "--plant", "--trace", (dir / "no" / "dir.csv").string()}}) {
    // args[3] is the scenario path in the first two cases and "--trace" in the third, which is
    // enough to tell them apart.
    SCOPED_TRACE(args[3]);
    Child tool(args);
    EXPECT_EQ(tool.wait_exit(), 2);
    EXPECT_NE(tool.read_err().find("fake-nymea: "), std::string::npos);
  }
  // Reached only if no ASSERT above ended the test early.
  std::filesystem::remove_all(dir);
}

TEST_F(FakeNymeaTool, BadArgumentsAndHouseholdsExitWithTwo) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("fake-nymea-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string broken = (dir / "broken.json").string();
  // Cut off mid-array, so the text is not valid JSON.
  std::ofstream(broken) << "{\"thingClasses\": [";
  const std::string wrong_shape = (dir / "wrong_shape.json").string();
  // Valid JSON whose thingClasses is a number, not the list of records a household needs.
  std::ofstream(wrong_shape) << "{\"thingClasses\": 5}";

  const std::vector<std::vector<std::string>> cases = {
      {"--port", "abc", "--household", FULL_HOUSEHOLD},     // port not a number
      {"--port", "70000", "--household", FULL_HOUSEHOLD},   // port out of range
      {"--household", FULL_HOUSEHOLD, "--colour", "red"},   // unknown option
      {"--household", FULL_HOUSEHOLD, "--listen", "0.0.0.0"},  // not a loopback address
      {"--household", (dir / "missing.json").string()},     // no such file
      {"--household", broken},                              // not JSON
      {"--household", wrong_shape},                         // not a household
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    Child tool(args);
    EXPECT_EQ(tool.wait_exit(), 2);
    EXPECT_FALSE(tool.read_err().empty());
    // The child has already exited, so stdout is at end of file; a "listening on" line here would
    // mean it claimed to serve before failing.
    EXPECT_FALSE(tool.read_line(100).has_value());  // never claimed to listen
  }
  std::filesystem::remove_all(dir);
}

// Without a household: the simulated household on the demo scenario, the
// plant running; --print-actions shows each new set-point as it arrives.
TEST_F(FakeNymeaTool, ServesTheDemoByDefaultAndPrintsActions) {
  // With no --household, the tool serves the simulated household with the demo scenario.
  Child tool({"--port", "0", "--print-actions"});
  const auto line = tool.read_line();
  ASSERT_TRUE(line.has_value()) << tool.read_err();
  ASSERT_EQ(line->rfind("listening on ", 0), 0u) << *line;
  WsNymeaClient client("ws://127.0.0.1", std::stoi(line->substr(13)));
  client.handshake();
  auto state = [&](const char* thing, const char* name) {
    return client.call("FakeNymea.GetStateValue", {{"thingId", thing}, {"stateName", name}})["value"];
  };
  // A sunny noon: the PV plants produce.
  EXPECT_LT(state("b0000000-0000-4000-a000-000000000002", "currentPower").get<double>(), -1000.0);

  const char* POOL_PUMP = "b0000000-0000-4000-a000-000000000007";
  const std::string power_type = "50000800-0000-4000-a000-000000000001";  // its "power"
  client.execute_action(POOL_PUMP, power_type, true);
  // A repeated value is not a new set-point, so only the two changes are printed.
  client.execute_action(POOL_PUMP, power_type, true);  // the same again: not shown
  client.execute_action(POOL_PUMP, power_type, false);
  // Lines arrive in the order the actions were sent.
  EXPECT_EQ(tool.read_line(), "action Pool pump: power = true");
  EXPECT_EQ(tool.read_line(), "action Pool pump: power = false");
  tool.signal(SIGINT);
  EXPECT_EQ(tool.wait_exit(), 0);
  // After the exit, stdout is at end of file with nothing left unread.
  EXPECT_EQ(tool.read_line(100), std::nullopt);
}

}  // namespace
}  // namespace tavrik
