// The built daemon against the built standalone fake nymea, as processes:
// `fake-nymea --port 0` serves a household, `tavrikd -n -v -H 127.0.0.1 -P
// PORT` runs against it, and the test drives the fake through its control
// namespace and reads the daemon's log (standard error), the fake's logs and
// the exit status. Real time: every wait has a deadline, and each scenario
// stays well under 20 s. No household needs the cloud optimizer, and no
// scenario may plan with it.
#include <dirent.h>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "tavrik/daemon/tavrikd.hpp"

namespace tavrik::e2e {
namespace {

std::string full(int n) { return fmt::format("a0000000-0000-4000-a000-{:012d}", n); }
const std::string GRID_METER = full(1), BATTERY = full(4), SG_HP = full(5), PVS_HP = full(6),
                  HEATING_ROD = full(7), WALLBOX = full(9);

const std::vector<std::string> ALL_USE_CASES = {
    "HemsUseCasePv",     "HemsUseCaseBattery",  "HemsUseCaseHeating",        "HemsUseCaseHeatingRod",
    "HemsUseCaseSwitch", "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"};

std::vector<std::string> without(std::vector<std::string> list, const std::string& item) {
  std::erase(list, item);
  return list;
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::filesystem::exists("/etc/tavrik/tavrik.conf"))
      GTEST_SKIP() << "/etc/tavrik/tavrik.conf exists: the daemon would read it";
    ASSERT_TRUE(std::filesystem::exists(fake_nymea_path())) << "build the fake-nymea target";
    ASSERT_TRUE(std::filesystem::exists(tavrikd_path())) << "build the tavrikd target";
  }

  void TearDown() override { finish(); }

  // The checks every daemon run gets; then the daemon and the fake go (a
  // table's next case starts afresh).
  void finish() {
    if (!daemon) return;
    const std::string log = daemon->err();
    // Nothing here needs the cloud optimizer; asking it would reach out of
    // this machine.
    EXPECT_EQ(count_of(log, "Attempting to fetch 24h schedule"), 0u);
    EXPECT_EQ(count_of(log, "Using cloud optimizer"), 0u);
    if (HasFailure()) {
      std::cerr << "--- tavrikd's log (end) ---\n"
                << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
      if (fake) std::cerr << "--- fake-nymea's errors ---\n" << fake->child().err() << "\n";
    }
    daemon.reset();
    fake.reset();
  }

  void start_fake(const std::string& name, const std::function<void(Control&)>& arrange = {}) {
    fake.emplace(dir, std::vector<std::string>{"--household", household(name)});
    if (arrange) arrange(control());
  }
  void start_daemon(std::vector<std::string> args = {"-n", "-v"}) {
    args.insert(args.end(), {"-H", "127.0.0.1", "-P", std::to_string(fake->port())});
    daemon.emplace(tavrikd_path(), args, dir, "tavrikd");
  }
  Control& control() { return fake->control(); }

  std::vector<std::string> error_lines() const {
    std::vector<std::string> out;
    std::istringstream in(daemon->err());
    for (std::string line; std::getline(in, line);)
      if (line.find(" ERROR ") != std::string::npos) out.push_back(line);
    return out;
  }
  bool logged(const std::string& part) const { return daemon->err().find(part) != std::string::npos; }

  // Until the daemon has published RUNNING.
  void expect_running(double seconds = 10.0) {
    EXPECT_TRUE(wait_until([&] { return control().operating_state() == 1; }, seconds))
        << "the daemon never reported RUNNING";
  }
  // Until the fake holds more than `n` accepted actions.
  bool actions_beyond(std::size_t n, double seconds = 10.0) {
    return wait_until([&] { return accepted_actions() > n; }, seconds);
  }
  std::size_t accepted_actions() {
    std::size_t n = 0;
    for (const auto& a : control().actions()) n += a["accepted"].get<bool>();
    return n;
  }
  void stop_daemon(int sig) {
    daemon->signal(sig);
    EXPECT_EQ(daemon->wait_exit(10.0), 0);
  }

  ScratchDir dir;
  std::optional<FakeNymeaProcess> fake;
  std::optional<Child> daemon;
};

TEST_F(E2E, PvOnlyRunsWithHeartbeatAndWritesTheDefaultList) {
  start_fake("pv_only");
  start_daemon();
  expect_running();
  // The state is written again by the heartbeat, 5 s after the last write.
  ASSERT_TRUE(wait_until(
      [&] {
        const json writes = control().calls("TavrikEnergy.SetTavrikState");
        return writes.size() >= 2 &&
               writes.back()["time"].get<double>() - writes.front()["time"].get<double>() >= 5.0;
      },
      12.0));
  bool default_list = false;
  for (const auto& w : control().writes())
    default_list |= w["key"] == "emsConfiguration" && w["value"].contains("defaultPvSurplusPriolist");
  EXPECT_TRUE(default_list);
  // The one error: this household has no grid operator's control box, so
  // the daemon runs without grid limits (error 4).
  EXPECT_EQ(error_lines(),
            std::vector<std::string>{"tavrik.ems ERROR ETAVRIK0004 Grid_support or NTP cant be found"});
  stop_daemon(SIGINT);
  EXPECT_TRUE(logged("tavrik INFO - Interrupted by user. Exiting gracefully..."));
}

// The controllers act on the full household; SIGTERM or SIGINT returns every
// device to neutral before the daemon ends with status 0 (the non-neutral
// values are planted just before the signal: the daemon must read the devices
// anew to see them).
TEST_F(E2E, FullHouseholdIsControlledAndLeftNeutralOnASignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    start_fake("full");
    start_daemon();
    expect_running();
    ASSERT_TRUE(actions_beyond(0)) << "no action reached nymea";
    EXPECT_EQ(error_lines(), std::vector<std::string>{});

    Control& c = control();
    c.set_state(BATTERY, "enableForcePower", true);
    c.set_state(BATTERY, "forcePower", 2000.0);
    c.set_state(BATTERY, "activateLpc", true);
    c.set_state(BATTERY, "powerLimitConsumer", 1500.0);
    c.set_state(SG_HP, "sgReadyMode", "High");
    c.set_state(WALLBOX, "power", true);
    c.set_state(HEATING_ROD, "activateControlConsumer", true);
    const std::size_t before = accepted_actions();
    stop_daemon(sig);
    EXPECT_GT(accepted_actions(), before);
    EXPECT_EQ(c.state(BATTERY, "enableForcePower"), false);
    EXPECT_EQ(c.state(BATTERY, "activateLpc"), false);
    EXPECT_EQ(c.state(BATTERY, "powerLimitConsumer"), 5000.0);
    EXPECT_EQ(c.state(WALLBOX, "power"), false);
    EXPECT_EQ(c.state(SG_HP, "sgReadyMode"), "Low");  // SG-Ready 2
    EXPECT_EQ(c.state(HEATING_ROD, "activateControlConsumer"), false);
    EXPECT_TRUE(logged("Interrupted by user. Exiting gracefully..."));
    if (HasFailure()) return;
    finish();
  }
}

// A change of the configured device set or of the use cases ends the run; the
// daemon starts a new one (a new connection) and controls again.
TEST_F(E2E, ConfigurationChangesStartANewRun) {
  struct Case {
    const char* what;
    std::function<void(Control&)> change;
    const char* logged;
  } cases[] = {
      {"device set (one heat pump less)",
       [](Control& c) {
         json heating = c.record("heatingConfigurations");
         heating.erase(1);
         c.set_record("heatingConfigurations", heating);
       },
       "Device added or removed"},
      {"use cases",
       [](Control& c) { c.set_record("availableUseCases", without(ALL_USE_CASES, "HemsUseCaseSwitch")); },
       "Use cases changed. Reinitializing..."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    start_fake("full");
    start_daemon();
    expect_running();
    ASSERT_TRUE(actions_beyond(0));
    ASSERT_EQ(control().daemon_hellos(), 1u);
    k.change(control());
    ASSERT_TRUE(wait_until([&] { return control().daemon_hellos() == 2; }, 10.0));
    EXPECT_TRUE(logged(k.logged));
    const std::size_t at_restart = accepted_actions();
    EXPECT_TRUE(actions_beyond(at_restart)) << "no control after the restart";
    expect_running();
    stop_daemon(SIGTERM);
    if (HasFailure()) return;
    finish();
  }
}

// No minimal combination of use cases: the daemon polls and waits. Heating
// comes on and names heat pumps: a new pass that builds them and controls.
TEST_F(E2E, WaitsForUseCasesAndStartsOverWhenOneAddsDevices) {
  start_fake("full", [](Control& c) {
    c.set_record("availableUseCases", json{"HemsUseCaseDynamicEPricing", "HemsUseCaseSwitch"});
  });
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return control().calls("TavrikEnergy.GetHemsUseCases").size() >= 4; }, 10.0));
  EXPECT_EQ(control().calls("TavrikEnergy.SetTavrikState").size(), 0u);
  EXPECT_EQ(accepted_actions(), 0u);

  control().set_record("availableUseCases",
                       json{"HemsUseCaseDynamicEPricing", "HemsUseCaseSwitch", "HemsUseCaseHeating"});
  ASSERT_TRUE(wait_until([&] { return control().daemon_hellos() == 2; }, 10.0));
  EXPECT_TRUE(logged("Starting over."));
  expect_running();
  // The heat pumps are controlled now.
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& a : control().actions())
          if (a["thingId"] == SG_HP || a["thingId"] == PVS_HP) return true;
        return false;
      },
      10.0));
  stop_daemon(SIGTERM);
}

TEST_F(E2E, ReconnectsAfterTheConnectionDrops) {
  start_fake("pv_only");
  start_daemon();
  expect_running();
  control().call("FakeNymea.DropConnections");
  ASSERT_TRUE(wait_until([&] { return control().daemon_hellos() == 2; }, 10.0));
  EXPECT_TRUE(logged(": Trying to reconnect to nymea..."));
  const std::size_t writes = control().calls("TavrikEnergy.SetTavrikState").size();
  EXPECT_TRUE(wait_until(
      [&] { return control().calls("TavrikEnergy.SetTavrikState").size() > writes; }, 10.0));
  stop_daemon(SIGTERM);
}

// nymea goes away (connections broken, the port refusing) and comes back on
// the same port: error 6 every 5 s meanwhile, then a new run.
TEST_F(E2E, ReconnectsWhenNymeaComesBackOnTheSamePort) {
  start_fake("pv_only");
  start_daemon();
  expect_running();
  control().call("FakeNymea.RefuseConnections", {{"seconds", 10}});
  control().call("FakeNymea.DropConnections");
  ASSERT_TRUE(wait_until([&] { return count_of(daemon->err(), "ETAVRIK0006") >= 2; }, 10.0));
  EXPECT_TRUE(logged("Connection Refused. Is the nymea deamon running?"));
  ASSERT_TRUE(wait_until([&] { return control().daemon_hellos() == 2; }, 10.0));
  expect_running();
  stop_daemon(SIGTERM);
}

// Set-up errors end the process with status 1.
TEST_F(E2E, SetUpFailuresEndWithStatusOne) {
  struct Case {
    const char* what;
    const char* household;
    std::function<void(Control&)> arrange;
    std::string in_log;
  } cases[] = {
      {"grid meter missing", "pv_only",
       [](Control& c) { c.call("FakeNymea.RemoveThing", {{"thingId", GRID_METER}}); }, GRID_METER},
      {"no heat pump record", "full",
       [](Control& c) { c.set_record("heatingConfigurations", json::array()); }, "ETAVRIK0061"},
      {"no PV record", "pv_only", [](Control& c) { c.set_record("pvConfigurations", json::array()); },
       "ETAVRIK0062"},
      {"no switch record", "full",
       [](Control& c) { c.set_record("switchConfigurations", json::array()); }, "ETAVRIK0094"},
      {"battery use case without a battery record", "full",
       [](Control& c) { c.set_record("batteryConfigurations", json::array()); },
       "the battery configuration names no battery"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    start_fake(k.household, k.arrange);
    start_daemon();
    EXPECT_EQ(daemon->wait_exit(10.0), 1);
    EXPECT_TRUE(logged(k.in_log));
    if (HasFailure()) return;
    finish();
  }
}

// The grid meter disappears while the daemon runs: the run ends, and the next
// pass finds it missing.
TEST_F(E2E, GridMeterRemovedMidRunEndsWithStatusOne) {
  start_fake("full");
  start_daemon();
  expect_running();
  control().call("FakeNymea.RemoveThing", {{"thingId", GRID_METER}});
  EXPECT_EQ(daemon->wait_exit(10.0), 1);
  EXPECT_TRUE(logged(": Error updating devices. Exiting."));
}

TEST_F(E2E, ProcessExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
  } cases[] = {
      {{"--version", "-H", "h"}, 0, version() + "\n"},
      {{"-n"}, 2, ""},  // no host
      {{"--list-log-filters", "-H", "h"}, 0, "tavrik"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.front());
    Child process(tavrikd_path(), k.args, dir, "tavrikd-status");
    EXPECT_EQ(process.wait_exit(10.0), k.status);
    EXPECT_EQ(process.out().rfind(k.out, 0), 0u) << process.out();
  }
}

// The pid of the process whose command line is `argv` exactly (ours: it
// names the fake's port), or none.
std::optional<pid_t> find_process(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file("/proc/" + name + "/cmdline") == want) found = std::stoi(name);
  }
  ::closedir(proc);
  return found;
}

bool process_gone(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Without -n the starter ends at once with status 0 and the detached daemon
// runs on; stopped by its pid, it returns the devices to neutral.
TEST_F(E2E, DaemonModeDetachesAndStopsByItsPid) {
  start_fake("full");
  const std::vector<std::string> args = {tavrikd_path(), "-v", "-H", "127.0.0.1", "-P",
                                         std::to_string(fake->port())};
  start_daemon({"-v"});
  EXPECT_EQ(daemon->wait_exit(5.0), 0);
  expect_running();
  std::optional<pid_t> pid;
  ASSERT_TRUE(wait_until([&] { return (pid = find_process(args)).has_value(); }, 5.0));
  ASSERT_TRUE(actions_beyond(0));
  control().set_state(WALLBOX, "power", true);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return process_gone(*pid); }, 10.0));
  if (!process_gone(*pid)) ::kill(*pid, SIGKILL);
  EXPECT_EQ(control().state(WALLBOX, "power"), false);
  EXPECT_EQ(daemon->err(), "");  // the daemon's log went to /dev/null
}

}  // namespace
}  // namespace tavrik::e2e
