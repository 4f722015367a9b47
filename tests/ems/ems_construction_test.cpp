// Building an energy manager: the nymea connection with its endless retry,
// authentication, the first planning period and timers, the announcement of
// `ems_initialized`, the time helpers and the use-case properties.
#include <gtest/gtest.h>

#include "ems_test_support.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/nymea/ws_nymea_client.hpp"
#include "tavrik/records/hems_use_case.hpp"

namespace tavrik::ems_test {
namespace {

using logging::DEBUG;
using logging::ERROR;
using logging::INFO;

// Three factory calls: the first two meet a fake that refuses, and the third switches the fake to
// accepting before it delegates. The constructor must therefore loop until a connection is made.
TEST(EmsConnect, RefusedTwiceThenAcceptedWaitsFiveSecondsEachTime) {
  EmsEnv env;
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  // In refusing mode, every connect fails as a refused connection until the wrapping factory
  // switches the fake over.
  env.fake.set_accepting(false);
  int attempts = 0;
  NymeaClientFactory inner = env.factory();
  auto factory = [&](const NymeaConnectOptions& o) {
    // The switch happens inside the third call, before inner(o) connects, so exactly attempts 1
    // and 2 are refused. A fourth call would mean the constructor kept retrying after a success.
    if (++attempts == 3) env.fake.set_accepting(true);
    return inner(o);
  };

  // The constructor runs the retry loop itself and returns only once it is connected. std::nullopt
  // for both user and password means no authentication is attempted.
  EMS ems("127.0.0.1", 4444, std::nullopt, std::nullopt, env.options, factory);

  EXPECT_EQ(attempts, 3);
  // Two refusals, each followed by the 5 s wait, give 2 × 5 = 10 s on the fake clock. The
  // successful third attempt adds no wait.
  EXPECT_EQ(env.clock.slept(), 10.0);
  // Code 6 is logged at ERROR level once for each refused attempt.
  EXPECT_EQ(capture->count_code(6), 2u);
  EXPECT_TRUE(capture->has_code(6, ERROR));
  EXPECT_EQ(count_message(*capture, "Connection Refused. Is the nymea deamon running? "), 2u);
  EXPECT_EQ(count_message(*capture, "Trying to reconnect in 5s."), 2u);
  // The connecting line comes before every attempt, so it counts three, one more than the refusals
  // and the reconnect notices.
  EXPECT_EQ(count_message(*capture, "Connecting to nymea server 127.0.0.1 port 4444"), 3u);
  const std::vector<std::string> infos = messages_at(*capture, INFO);
  ASSERT_GE(infos.size(), 3u);
  // Index 1 is the last reconnect notice and index 2 the success line, so at INFO level the
  // success is logged right after the retries.
  EXPECT_EQ(infos[1], "Trying to reconnect in 5s.");
  EXPECT_EQ(infos[2], "Connection to nymea sucessful.") << "the success line follows the retries";
  // Both timers count from the moment the connection was made.
  EXPECT_EQ(ems.last_schedule_update, DEFAULT_START + 10.0 - 3600.0);
  // Worked numbers: the connection is made at DEFAULT_START + 10. The last update is set 3600 s
  // before that moment and the next update 90000 s after it.
  EXPECT_EQ(ems.next_schedule_update_ts, DEFAULT_START + 10.0 + 90000.0);
}

// The injected error makes the first two JSONRPC.Hello calls fail with the given text. The third
// connection succeeds, so env.connects is 3 and the clock shows 10 s, as for refusals.
TEST(EmsConnect, AnyOtherFailureIsErrorSevenWithItsTextAndIsRetried) {
  EmsEnv env;
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  env.fake.inject_error("JSONRPC.Hello", "not today", 2);

  auto ems = env.make_ems();

  EXPECT_EQ(env.connects, 3);
  EXPECT_EQ(env.clock.slept(), 10.0);
  EXPECT_EQ(capture->count_code(7), 2u);
  // A failure other than a refusal must never be reported under code 6.
  EXPECT_EQ(capture->count_code(6), 0u);
  for (const auto& e : capture->entries()) {
    if (e.record.code != 7) continue;
    EXPECT_EQ(e.record.levelno, ERROR);
    const std::string& m = e.record.message;
    // rfind with position 0 returning 0 checks that the message starts with the fixed prefix. The
    // failure's own text follows the prefix, and the message ends with a single space.
    EXPECT_EQ(m.rfind("An unexpected error occured while trying to connect to nymea: ", 0), 0u) << m;
    EXPECT_NE(m.find("not today"), std::string::npos) << m;
    EXPECT_EQ(m.back(), ' ') << m;
  }
  EXPECT_EQ(count_message(*capture, "Connection to nymea sucessful."), 1u);
}

// A TLS failure (no TLS answer, a certificate not trusted, a pinned
// fingerprint that does not match) names its cause with error 7 when the
// cause changes, not at every attempt; the loop retries every 5 s as for a
// refused connection.
TEST(EmsConnect, ATlsFailureIsLoggedOncePerChangeOfCauseAndRetried) {
  EmsEnv env;
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  const std::string mismatch =
      "certificate of nymea at 127.0.0.1:4444 not accepted: fingerprint mismatch: its SHA-256 "
      "fingerprint AB:CD is not the pinned one";
  const std::string no_answer = "TLS handshake with nymea at 127.0.0.1:4444 failed: no answer";
  // What each attempt meets; the last one connects.
  const std::vector<std::function<void()>> attempts = {
      [&] { throw NymeaTlsError(mismatch); },          [&] { throw NymeaTlsError(mismatch); },
      [&] { throw NymeaTlsError(mismatch); },          [&] { throw NymeaTlsError(no_answer); },
      [&] { throw NymeaConnectionRefused("refused"); }, [&] { throw NymeaTlsError(no_answer); },
      [] {}};
  // n indexes the scripted outcomes. attempts.at(n++) throws if the constructor asks for more
  // connections than there are entries.
  std::size_t n = 0;
  NymeaClientFactory inner = env.factory();
  auto factory = [&](const NymeaConnectOptions& o) {
    // Each call first runs its scripted outcome. Only the last entry returns normally and lets
    // inner connect.
    attempts.at(n++)();
    return inner(o);
  };

  EMS ems("127.0.0.1", 4444, std::nullopt, std::nullopt, env.options, factory);

  EXPECT_EQ(n, attempts.size());
  // Six failures, each followed by the 5 s wait whether it is a TLS error or a refusal: 6 × 5 = 30
  // s.
  EXPECT_EQ(env.clock.slept(), 30.0);
  const std::string text = "An unexpected error occured while trying to connect to nymea: ";
  std::vector<std::string> errors;
  for (const auto& e : capture->entries())
    if (e.record.levelno == ERROR) errors.push_back(e.record.message);
  // An ERROR line appears only when the cause changes. The mismatch is logged once for its three
  // repeats, then no_answer, then the refusal, and then no_answer again because the refusal in
  // between counts as a change.
  EXPECT_EQ(errors, (std::vector<std::string>{text + mismatch + " ", text + no_answer + " ",
                                              "Connection Refused. Is the nymea deamon running? ",
                                              text + no_answer + " "}));
  // All three mismatch attempts carry the same text. The two repeats go to DEBUG, which this
  // capture also records.
  EXPECT_EQ(count_message(*capture, text + mismatch + " "), 3u) << "repeats at debug level";
  // Each of the six failures, TLS or refused, announces the 5 s retry.
  EXPECT_EQ(count_message(*capture, "Trying to reconnect in 5s."), 6u);
}

// A refused password is a configuration error: nymea locks every client out
// for a while after one, so the next try comes after the client's hold-off
// (a minute), not after 5 s.
TEST(EmsConnect, AWrongPasswordIsRetriedAfterAMinute) {
  EmsEnv env;
  env.fake.set_credentials("admin", "right");
  // forget_logins is a static call on the client class. It runs before and after the test so that
  // this refused login does not carry over between tests.
  JsonRpcNymeaClient::forget_logins();
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  int attempts = 0;
  NymeaClientFactory inner = env.factory();
  auto factory = [&](const NymeaConnectOptions& o) {
    NymeaConnectOptions used = o;
    // From the second attempt on, the factory puts in the accepted password, so only the first
    // login is refused.
    if (++attempts >= 2) used.password = "right";
    return inner(used);
  };

  // A user and password are both given and non-empty, so the first attempt authenticates and is
  // refused.
  EMS ems("127.0.0.1", 4444, std::string("admin"), std::string("wrong"), env.options, factory);

  EXPECT_GE(attempts, 2);
  // After the refused login, the wait is the client's hold-off of at least 60 s. The 5 s reconnect
  // notice never appears.
  EXPECT_GE(env.clock.slept(), 60.0);
  EXPECT_EQ(count_message(*capture, "Trying to reconnect in 5s."), 0u);
  EXPECT_EQ(count_message(*capture, "Connection to nymea sucessful."), 1u);
  for (const auto& e : capture->entries()) {
    // Every captured message is searched, so the refused password must not appear in any log line
    // at any level.
    EXPECT_EQ(e.record.message.find("wrong"), std::string::npos) << "no password in the log";
  }
  JsonRpcNymeaClient::forget_logins();
}

// Only the first row authenticates. An empty string is treated like a missing value, for the user
// as well as for the password.
TEST(EmsConnect, AuthenticatesOnlyWithBothUserAndPassword) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool authenticates;
  };
  const std::vector<Case> cases = {
      {"admin", "secret", true},   {"admin", "", false},         {"admin", std::nullopt, false},
      {"", "secret", false},       {std::nullopt, "secret", false}, {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("user {} password {}", c.user.value_or("<none>"),
                             c.password.value_or("<none>")));
    EmsEnv env;
    logging::ScopedCapture capture("tavrik.ems", DEBUG);
    std::optional<NymeaConnectOptions> seen;
    NymeaClientFactory inner = env.factory();
    // seen keeps what the manager handed to the factory. The factory then strips both credentials
    // so the fake connects without a login in every row.
    auto factory = [&](const NymeaConnectOptions& o) {
      seen = o;
      NymeaConnectOptions plain = o;
      plain.user.reset();
      plain.password.reset();
      return inner(plain);
    };
    EMS ems("127.0.0.1", 4444, c.user, c.password, env.options, factory);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->user.has_value(), c.authenticates);
    EXPECT_EQ(seen->password.has_value(), c.authenticates);
    // A connection without authentication logs one notice; an authenticated one logs none.
    EXPECT_EQ(count_message(*capture, "Connecting to nymea without authentication"),
              c.authenticates ? 0u : 1u);
  }
}

TEST(EmsConstruction, FirstPeriodAtTheFullHourAndTheTimers) {
  EmsEnv env;  // 14:37:12
  auto ems = env.make_ems();

  // The period starts at the full hour before the start time (14:37:12 becomes 14:00) and lasts
  // one day, to 14:00 on the next day.
  EXPECT_EQ(ems->current_period_start, local_dt(2026, 6, 10, 14, 0));
  EXPECT_EQ(ems->current_period_end, local_dt(2026, 6, 11, 14, 0));
  EXPECT_EQ(ems->last_schedule_update, DEFAULT_START - 3600.0);
  EXPECT_EQ(ems->next_schedule_update_ts, DEFAULT_START + 90000.0);
  EXPECT_EQ(ems->next_health_report_time, 0.0) << "the first cycle reports";
  EXPECT_EQ(ems->health_report_interval, 300);
  EXPECT_EQ(ems->slot_length, 900);
  EXPECT_EQ(ems->update_interval, 0.5);
  EXPECT_TRUE(ems->slots().empty());
  EXPECT_TRUE(ems->energy_logs.empty());
  // No slot is current until a plan exists; the first plan comes with the first cycle.
  EXPECT_FALSE(ems->_current_slot);
  EXPECT_FALSE(ems->initialized());
  EXPECT_TRUE(ems->controllers().empty());
  EXPECT_EQ(ems->tavrik_state_handler, nullptr);
  EXPECT_EQ(ems->files_dir(), ::testing::TempDir());
  // The exchange-price source of the household is registered.
  EXPECT_EQ(ems->_epex_datasource_thing_id, thing(13));
  EXPECT_NE(ems->get_epex_datasource(), nullptr);
}

TEST(EmsConstruction, AnnouncesNotInitialisedBeforeConnectingWhateverAnEarlierRunLeft) {
  EmsEnv env;
  struct Listener : Trackable {
    // Each entry holds the sender as an EMS pointer (null when the sender is something else) and
    // the announced bool.
    std::vector<std::pair<const EMS*, bool>> got;
    bool connected_when_told = false;
  } listener;
  fakes::FakeNymea* fake = &env.fake;
  signals::ems_initialized.connect(
      listener, "probe",
      [&listener, fake](const std::any& sender, const std::any& data) {
        // any_cast on a pointer to std::any returns null instead of throwing when the sender holds
        // another type.
        const EMS* const* ems = std::any_cast<const EMS*>(&sender);
        listener.got.emplace_back(ems ? *ems : nullptr, signal_value<bool>(data, "data"));
        // This records whether the fake had already answered a Hello when the signal arrived. That
        // is how the test shows the announcement comes before the connection.
        listener.connected_when_told = !fake->calls("JSONRPC.Hello").empty();
      },
      false);

  for (bool earlier : {true, false}) {
    SCOPED_TRACE(fmt::format("an earlier run left {}", earlier));
    signals::ems_initialized.send(std::any(), std::any(earlier));
    listener.got.clear();
    env.fake.clear_logs();

    auto ems = env.make_ems();

    ASSERT_EQ(listener.got.size(), 1u);
    EXPECT_EQ(listener.got[0].first, ems.get());
    EXPECT_FALSE(listener.got[0].second);
    EXPECT_FALSE(listener.connected_when_told) << "sent before the connection";
    // last_value keeps the most recent payload, so after construction it must read false.
    EXPECT_FALSE(std::any_cast<bool>(signals::ems_initialized.last_value()));

    // The setter announces a change only, once.
    listener.got.clear();
    // Setting the current value again sends nothing; two sets to true send one change.
    ems->set_initialized(false);
    EXPECT_TRUE(listener.got.empty());
    ems->set_initialized(true);
    ems->set_initialized(true);
    ASSERT_EQ(listener.got.size(), 1u);
    EXPECT_TRUE(listener.got[0].second);
    EXPECT_TRUE(ems->initialized());
  }
  signals::ems_initialized.disconnect(listener, "probe");
}

TEST(EmsConstruction, Ts2StringShowsMicrosecondsOnlyWhenThereAreAny) {
  const double t = local_ts(2026, 6, 10, 14, 37, 12);
  EXPECT_EQ(EMS::ts2string(t), "2026-06-10 14:37:12");
  // A fractional second prints six digits, for example 0.5 as .500000 and 0.000042 as .000042. A
  // whole second prints none.
  EXPECT_EQ(EMS::ts2string(t + 0.5), "2026-06-10 14:37:12.500000");
  EXPECT_EQ(EMS::ts2string(t + 0.000042), "2026-06-10 14:37:12.000042");
}

TEST(EmsConstruction, UseCasePropertiesFollowTheAdoptedList) {
  EmsEnv env;
  auto ems = env.make_ems();
  // Nothing is adopted before the first cycle, whatever nymea enables.
  EXPECT_FALSE(ems->use_case_pv() || ems->use_case_charging() || ems->use_case_heating() ||
               ems->use_case_battery() || ems->use_case_heating_rod() ||
               ems->use_case_dyn_pricing() || ems->use_case_avoid_zero_compensation());
  // The configuration handler already holds use cases after construction; the manager's own list
  // stays empty until the first cycle adopts it.
  EXPECT_FALSE(ems->brenvolt_config().use_cases.empty());

  // Assigning use_cases directly skips the cycle, which shows that the properties read only this
  // list.
  ems->use_cases = {std::string(value(HemsUseCase::Pv)),
                    std::string(value(HemsUseCase::AvoidZeroCompensation))};
  EXPECT_TRUE(ems->use_case_pv());
  EXPECT_TRUE(ems->use_case_avoid_zero_compensation());
  EXPECT_FALSE(ems->use_case_charging());
  // Matching is by whole string: a near name such as HemsUseCasePvX does not turn PV on, while
  // HemsUseCaseCharging turns charging on.
  ems->use_cases = {"HemsUseCasePvX", "HemsUseCaseCharging"};
  EXPECT_FALSE(ems->use_case_pv());
  EXPECT_TRUE(ems->use_case_charging());
}

}  // namespace
}  // namespace tavrik::ems_test
