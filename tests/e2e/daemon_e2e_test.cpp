// The built daemon against the built standalone fake nymea, as processes:
// `fake-nymea --port 0` serves a household, `tavrikd -n -v -H ws://127.0.0.1
// -P PORT` runs against it (a bare host where the scheme is what is tested:
// on the plain port its TLS try costs a couple of seconds, as with nymea),
// and the test drives the fake through its control
// namespace and reads the daemon's log (standard error), the fake's logs and
// the exit status. Real time: every wait has a deadline, and each scenario
// stays well under 20 s. No household needs the cloud optimizer, and no
// scenario may plan with it.
#include <dirent.h>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "fakes/ws_test_support.hpp"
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

  void start_fake(const std::string& name, const std::function<void(Control&)>& arrange = {},
                  std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--household", household(name)});
    fake.emplace(dir, more);
    if (arrange) arrange(control());
  }
  // The pv_only household with log-in required (user "ems", password "pw").
  void start_fake_with_auth(const std::string& password = "pw") {
    json h = json::parse(read_file(household("pv_only")));
    h["auth"] = {{"username", "ems"}, {"password", password}};
    fake.emplace(dir, std::vector<std::string>{"--household", dir.write("auth.json", h.dump())},
                 "ems", password);
  }
  void start_daemon(std::vector<std::string> args = {"-n", "-v"},
                    const std::string& host = "ws://127.0.0.1") {
    args.insert(args.end(), {"-H", host, "-P", std::to_string(fake->port())});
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

// The grid meter reports `connected: false` for 10 s (its Wi-Fi dropped) and
// then comes back. Every cycle still puts the devices in their safe state (the
// condition shows at debug each cycle), but each "NTP is not connected" error
// (95 for the power-flow manager, 96 to 101 for the controllers) is logged
// once when the meter drops, and one info line per condition says it ended
// once the meter has read again for the hold time.
TEST_F(E2E, AGridMeterOfflineIsLoggedOnceAndWhenItIsBack) {
  const std::vector<std::string> codes = {"ETAVRIK0095", "ETAVRIK0096", "ETAVRIK0097", "ETAVRIK0098",
                                          "ETAVRIK0099", "ETAVRIK0100", "ETAVRIK0101"};
  start_fake("full");
  start_daemon({"-n", "-d"});
  expect_running();
  const std::size_t from = daemon->err().size();
  auto since_drop = [&] { return daemon->err().substr(from); };
  auto ended = [](const std::string& log) {  // "No longer the case: ...NTP is not connected..."
    std::size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      n += line.find("No longer the case: ") != std::string::npos &&
           line.find("NTP is not connected") != std::string::npos;
    return n;
  };

  control().set_state(GRID_METER, "connected", false);
  // 10 s offline: the condition met in 20 cycles, each controller's included.
  ASSERT_TRUE(wait_until([&] { return count_of(since_drop(), "Setting switch to off") >= 20; }, 20.0));
  const std::string offline = since_drop();
  for (const std::string& code : codes) EXPECT_EQ(count_of(offline, code), 1u) << code;
  EXPECT_EQ(ended(offline), 0u);

  // Said once the meter has stayed back for the hold time (20 s).
  control().set_state(GRID_METER, "connected", true);
  ASSERT_TRUE(wait_until(
      [&] { return ended(since_drop()) >= codes.size(); }, 30.0));
  const std::string back = since_drop().substr(offline.size());
  EXPECT_EQ(ended(back), codes.size());
  for (const std::string& code : codes) EXPECT_EQ(count_of(back, code), 0u) << code;
  stop_daemon(SIGTERM);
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

// --- the connection as nymea answers ----------------------------------------------------------

// nymea's plain port holds a TLS hello unanswered for 10 s (the fake does
// too). Given a bare loopback host, the daemon gives its TLS try a short
// handshake time and connects over plain, without an error.
TEST_F(E2E, ABareHostOnThePlainPortConnectsOverPlain) {
  start_fake("pv_only");
  start_daemon({"-n", "-v"}, "127.0.0.1");
  expect_running();
  EXPECT_TRUE(logged(fmt::format("Connected to nymea at ws://127.0.0.1:{} (no TLS)", fake->port())));
  EXPECT_TRUE(logged("Connection to nymea sucessful."));
  EXPECT_EQ(count_of(daemon->err(), "ETAVRIK0006") + count_of(daemon->err(), "ETAVRIK0007"), 0u);
  stop_daemon(SIGTERM);
}

// nymea on the IPv6 loopback, named bare or in a URL: the daemon writes the
// address in brackets in the upgrade's Host (nymea drops "Host: ::1:PORT"
// unanswered, and so does the fake) and runs as on 127.0.0.1; bare, it
// falls back to plain as on any loopback address.
TEST_F(E2E, AnIpv6LoopbackHostConnects) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << testing::NO_IPV6_LOOPBACK;
  for (const std::string host : {"::1", "ws://[::1]"}) {
    SCOPED_TRACE(host);
    start_fake("pv_only", {}, {"--listen", "::1"});
    start_daemon({"-n", "-v"}, host);
    expect_running();
    EXPECT_TRUE(logged("Connection to nymea sucessful."));
    EXPECT_EQ(count_of(daemon->err(), "ETAVRIK0006") + count_of(daemon->err(), "ETAVRIK0007"), 0u);
    stop_daemon(SIGTERM);
    if (HasFailure()) return;
    finish();
  }
}

// A port written into the host is the port: the daemon connects without -P
// (the host is never looked up with the port in its name). Its own messages
// write an IPv6 host in brackets. A -P that names another port is a usage
// error naming both.
TEST_F(E2E, APortInTheHostIsThePort) {
  const bool ipv6 = testing::has_ipv6_loopback();
  struct Case {
    const char* host;  // "{}" stands for the fake's port
    bool v6;
  } cases[] = {{"127.0.0.1:{}", false}, {"ws://127.0.0.1:{}", false}, {"[::1]:{}", true},
               {"WS://[::1]:{}/", true}};
  for (const Case& c : cases) {
    if (c.v6 && !ipv6) continue;
    SCOPED_TRACE(c.host);
    start_fake("pv_only", {}, {"--listen", c.v6 ? "::1" : "127.0.0.1"});
    const std::string host = fmt::format(fmt::runtime(c.host), fake->port());
    daemon.emplace(tavrikd_path(), std::vector<std::string>{"-n", "-d", "-H", host}, dir, "tavrikd");
    expect_running();
    EXPECT_TRUE(logged("Connection to nymea sucessful."));
    EXPECT_FALSE(logged("cannot resolve"));
    if (c.v6) {
      EXPECT_TRUE(logged(fmt::format("Connecting to nymea server {} port {}",
                                     host.starts_with("WS") ? "WS://[::1]" : "[::1]", fake->port())));
    }
    stop_daemon(SIGTERM);
    if (HasFailure()) return;
    finish();
  }

  Child refused(tavrikd_path(), {"-n", "-H", "127.0.0.1:4444", "-P", "5555"}, dir, "tavrikd-ports");
  EXPECT_EQ(refused.wait_exit(10.0), 2);
  EXPECT_EQ(refused.err(),
            "Usage: tavrikd [OPTIONS]\ntavrikd: error: the host names port 4444 (--host), but the port "
            "is 5555 (-P)\n");
  if (!ipv6) GTEST_SKIP() << testing::NO_IPV6_LOOPBACK;

  // nymea without the energy plug-in: the message names [::1]:PORT, with
  // the port in the host or given apart, and a final '/' is no part of it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-H", "[::1]:{}"},
                                               std::vector<std::string>{"-H", "::1/", "-P", "{}"}}) {
    SCOPED_TRACE(args[1]);
    start_fake("pv_only", {}, {"--listen", "::1", "--without-energy-plugin"});
    std::vector<std::string> command{"-n"};
    for (const std::string& a : args) command.push_back(fmt::format(fmt::runtime(a), fake->port()));
    daemon.emplace(tavrikd_path(), command, dir, "tavrikd");
    EXPECT_EQ(daemon->wait_exit(10.0), 1);
    EXPECT_TRUE(logged(fmt::format("nymea at [::1]:{} has no energy-management API", fake->port())));
    finish();
  }
}

// nymea forgot the daemon's token (and dropped its connections): the next
// Hello presents it, nymea answers "authenticated": false and locks out for
// 3 s. The daemon logs in again on a new connection after the lock-out,
// without a failed connection (no error 6 or 7).
TEST_F(E2E, AForgottenTokenLogsInAgainAfterTheLockOut) {
  start_fake_with_auth();
  start_daemon({"-n", "-v", "-u", "ems", "-p", "pw"});
  expect_running();
  control().call("FakeNymea.ForgetTokens");
  // Only the daemon's log is watched now: a connection of the test would
  // present its own forgotten token and lock nymea out again.
  ASSERT_TRUE(wait_until(
      [&] { return count_of(daemon->err(), "Connection to nymea sucessful.") == 2; }, 15.0));
  EXPECT_TRUE(logged("no longer knows the token of an earlier log-in"));
  EXPECT_EQ(count_of(daemon->err(), "ETAVRIK0006") + count_of(daemon->err(), "ETAVRIK0007"), 0u);
  const std::size_t writes = control().calls("TavrikEnergy.SetTavrikState").size();
  EXPECT_TRUE(wait_until(
      [&] { return control().calls("TavrikEnergy.SetTavrikState").size() > writes; }, 10.0));
  stop_daemon(SIGTERM);
}

// A password with '#', '=', blanks and quotes, quoted in the -c file, logs in.
TEST_F(E2E, AQuotedPasswordInAFileLogsIn) {
  start_fake_with_auth("pa#ss = \"q\" x");
  const std::string conf =
      dir.write("tavrik.conf", "user = ems\npassword = 'pa#ss = \"q\" x'  # nymea's log-in\n");
  start_daemon({"-n", "-v", "-c", conf});
  expect_running();
  EXPECT_FALSE(logged("refused the user name or password"));
  stop_daemon(SIGTERM);
}

// During nymea's lock-out after a refused password a new connection is
// upgraded and then closed: the daemon retries it as a refused connection
// (error 6, not error 7) and runs once the lock-out is over.
TEST_F(E2E, TheLockOutIsRetriedAsARefusedConnection) {
  start_fake_with_auth();
  control().record("availableUseCases");  // the test's own connection, before the lock-out
  auto last_lock = Clock::now() - std::chrono::seconds(10);
  auto lock_out = [&] {  // a refused password, at most once a second
    if (Clock::now() - last_lock < std::chrono::seconds(1)) return;
    last_lock = Clock::now();
    JsonRpcNymeaClient::forget_logins();  // our client's own hold-off after a refusal
    try {
      WsNymeaClient("ws://127.0.0.1", fake->port(), "ems", "wrong", 5.0).handshake();
    } catch (const NymeaError&) {
    }
  };
  lock_out();
  start_daemon({"-n", "-v", "-u", "ems", "-p", "pw"});
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string log = daemon->err();
        if (log.find("ETAVRIK0006") != std::string::npos || log.find("ETAVRIK0007") != std::string::npos)
          return true;
        lock_out();
        return false;
      },
      10.0));
  EXPECT_TRUE(logged("Connection Refused. Is the nymea deamon running?"));
  EXPECT_FALSE(logged("ETAVRIK0007"));
  expect_running(15.0);
  stop_daemon(SIGTERM);
}

// A TLS failure names its cause, host and port once (not at every attempt),
// and the daemon keeps retrying every 5 s: wss:// against nymea's plain port
// (here closing a held hello after 1 s, to keep the test short), and a wrong
// pinned fingerprint over TLS on loopback. The right pin connects.
TEST_F(E2E, TlsFailuresAreNamedOnceAndRetried) {
  const std::string wrong_pin(64, 'a');
  struct Case {
    const char* what;
    std::vector<std::string> fake_args;
    std::string host;
    std::vector<std::string> daemon_args;
    std::string says;  // after "nymea at 127.0.0.1:PORT"
  } cases[] = {
      {"wss:// against plain", {"--handshake-timeout", "1"}, "wss://127.0.0.1", {},
       " failed: the server closed the connection without answering the TLS hello"},
      {"a wrong pin on loopback", {"--tls"}, "127.0.0.1", {"--nymea-cert-sha256", wrong_pin},
       " not accepted: fingerprint mismatch"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    start_fake("pv_only", {}, k.fake_args);
    std::vector<std::string> args = {"-n", "-v"};
    args.insert(args.end(), k.daemon_args.begin(), k.daemon_args.end());
    start_daemon(args, k.host);
    ASSERT_TRUE(wait_until(
        [&] { return count_of(daemon->err(), "Trying to reconnect in 5s.") >= 2; }, 15.0));
    const std::string says = fmt::format("nymea at 127.0.0.1:{}{}", fake->port(), k.says);
    EXPECT_EQ(count_of(daemon->err(), says), 1u);
    EXPECT_EQ(error_lines().size(), 1u);
    EXPECT_TRUE(logged("ETAVRIK0007 An unexpected error occured while trying to connect to nymea:"));
    EXPECT_FALSE(logged("Connection Refused"));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(control().daemon_hellos(), 0u);
    stop_daemon(SIGTERM);
    if (HasFailure()) return;
    finish();
  }

  start_fake("pv_only", {}, {"--tls"});
  start_daemon({"-n", "-v", "--nymea-cert-sha256", fake->certificate_sha256()}, "127.0.0.1");
  expect_running();
  EXPECT_TRUE(logged(fmt::format("Connected to nymea at wss://127.0.0.1:{} (pinned certificate)",
                                 fake->port())));
  stop_daemon(SIGTERM);
}

// nymea without the energy plug-in: the daemon ends with status 1 and says
// what is missing where, not "unhandled".
TEST_F(E2E, NymeaWithoutTheEnergyPluginEndsWithStatusOneAndSaysWhy) {
  start_fake("pv_only", {}, {"--without-energy-plugin"});
  start_daemon();
  EXPECT_EQ(daemon->wait_exit(10.0), 1);
  EXPECT_TRUE(logged(fmt::format(
      "nymea at ws://127.0.0.1:{} has no energy-management API: the plug-in that provides "
      "TavrikEnergy is not installed or not loaded",
      fake->port())));
  EXPECT_FALSE(logged("unhandled"));
  finish();

  // A final '/' is no part of the host the message names.
  start_fake("pv_only", {}, {"--without-energy-plugin"});
  start_daemon({"-n"}, "127.0.0.1/");
  EXPECT_EQ(daemon->wait_exit(10.0), 1);
  EXPECT_TRUE(logged(fmt::format("nymea at 127.0.0.1:{} has no energy-management API", fake->port())));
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
      {{"--version"}, 0, version() + "\n"},  // neither needs a host
      {{"--list-log-filters"}, 0, "tavrik"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.front());
    Child process(tavrikd_path(), k.args, dir, "tavrikd-status");
    EXPECT_EQ(process.wait_exit(10.0), k.status);
    EXPECT_EQ(process.out().rfind(k.out, 0), 0u) << process.out();
  }
}

// Started with its standard descriptors closed (as some supervisors do), the
// daemon opens /dev/null on them before anything else: its own pipe keeps a
// number of its own, the log goes nowhere, the inspection shell reads the end
// of its input and leaves, and the control cycles run on.
TEST_F(E2E, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  struct Case {
    const char* what;
    std::vector<int> closed;
    std::vector<std::string> args;
  } cases[] = {{"0, 1 and 2 closed", {0, 1, 2}, {"-n", "-v"}},
               {"0 closed, with the inspection shell", {0}, {"-n", "-v", "-i"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_fake("full");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-H", "ws://127.0.0.1", "-P", std::to_string(fake->port())});
    daemon.emplace(tavrikd_path(), args, dir, "tavrikd", c.closed);
    expect_running();
    // The cycles go on: the daemon keeps reading its devices.
    auto daemon_calls = [&] {
      const auto ids = control().daemon_connections();
      const json log = control().call("FakeNymea.GetCallLog");
      std::size_t n = 0;
      for (const auto& call : log["calls"]) n += ids.count(call["connection"].get<std::int64_t>());
      return n;
    };
    const std::size_t calls = daemon_calls();
    EXPECT_TRUE(wait_until([&] { return daemon_calls() > calls + 20; }, 10.0));
    for (int fd : c.closed) {
      std::error_code ec;
      const auto target =
          std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", daemon->pid(), fd), ec);
      EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd;
    }
    stop_daemon(SIGTERM);
    if (HasFailure()) return;
    finish();
  }
}

// nymea asks for a log-in and only one of user name and password is
// configured: the message says which one is there.
TEST_F(E2E, OneOfUserAndPasswordIsNamedWhenNymeaAsksForBoth) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string conf;  // the -c file, when not empty
    const char* says;
  } cases[] = {
      {"a user name alone", {"-u", "ems"}, "", "a user name is configured and no password"},
      {"a password alone", {"-p", "pw"}, "", "a password is configured and no user name"},
      {"a password that is only a comment", {}, "user = ems\npassword = #abc\n",
       "a user name is configured and no password: the password is not given, empty or only a comment"},
      {"neither", {}, "", "no user name and no password is configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_fake_with_auth();
    std::vector<std::string> args = {"-n", "-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.conf.empty()) args.insert(args.end(), {"-c", dir.write("auth.conf", c.conf)});
    start_daemon(args);
    ASSERT_TRUE(wait_until([&] { return logged("nymea requires authentication"); }, 10.0));
    EXPECT_TRUE(logged(c.says)) << daemon->err();
    stop_daemon(SIGTERM);
    finish();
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
  const std::vector<std::string> args = {tavrikd_path(), "-v", "-H", "ws://127.0.0.1", "-P",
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
