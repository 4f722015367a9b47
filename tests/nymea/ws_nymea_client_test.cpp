// The websocket nymea client against the fake nymea server over 127.0.0.1 (and ::1).
#include "sim/paths.hpp"
#include "tavrik/nymea/ws_nymea_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "fakes/api_schema.hpp"
#include "fakes/scratch_dir.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/fake_nymea_server.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/interrupt.hpp"
#include "tavrik/core/log.hpp"
#include "fakes/ws_test_support.hpp"

namespace tavrik {
namespace {

using fakes::FakeNymea;
using fakes::FakeNymeaServer;
using testing::make_socket_household;
using testing::SOCKET_ID;
using testing::POWER_STATE_ID;
namespace m = nymea_methods;

// The text of the error `f` throws when it is of kind E, else a text saying what happened.
template <class E>
std::string thrown_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

class WsClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<WsNymeaClient> connect(std::optional<std::string> user = std::nullopt,
                                         std::optional<std::string> password = std::nullopt,
                                         double timeout_s = 5.0) {
    return std::make_unique<WsNymeaClient>("ws://127.0.0.1", server.port(), user, password,
                                           timeout_s);
  }
  std::unique_ptr<WsNymeaClient> connected(double timeout_s = 5.0) {
    auto c = connect(std::nullopt, std::nullopt, timeout_s);
    c->handshake();
    return c;
  }

  FakeNymea model = make_socket_household();
  FakeNymeaServer server{model};
};

TEST_F(WsClientTest, HandshakeReadsAndExecutesAnAction) {
  auto client = connected();
  EXPECT_TRUE(client->is_open());
  EXPECT_FALSE(client->authenticated());

  const json things = client->get_things();
  ASSERT_EQ(things["things"].size(), 1u);
  EXPECT_EQ(things["things"][0]["id"], SOCKET_ID);
  // Parsed with the thing list's filter: only the registry's keys are built.
  EXPECT_EQ(things["things"][0].size(), 2u) << things.dump();
  EXPECT_TRUE(things["things"][0].contains("thingClassId"));

  const RawStateVals values = client->get_state_vals(SOCKET_ID);
  bool seen = false;
  for (const auto& v : values)
    if (v.stateTypeId == testing::CURRENT_POWER_STATE_ID) {
      EXPECT_EQ(*v.value.get(), 42.5);
      EXPECT_EQ(*v.filter.get(), "StateValueFilterNone");
      seen = true;
    }
  EXPECT_TRUE(seen);

  client->execute_action(SOCKET_ID, POWER_STATE_ID, true);
  const auto actions = model.action_log();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].state_name, "power");
  EXPECT_EQ(actions[0].value, json(true));
  EXPECT_EQ(model.state_value(SOCKET_ID, "power"), json(true));

  std::vector<std::string> methods;
  for (const auto& c : model.call_log()) methods.push_back(c.method);
  EXPECT_THAT(methods, ::testing::ElementsAre(std::string(m::HELLO), std::string(m::GET_THINGS),
                                              std::string(m::GET_STATE_VALUES),
                                              std::string(m::EXECUTE_ACTION)));
}

TEST_F(WsClientTest, AuthenticatesAndKeepsSecretsOutOfTheLog) {
  model.set_credentials("ems", "s3cret-pw");
  logging::ScopedCapture cap("tavrik", logging::DEBUG);

  auto client = connect("ems", "s3cret-pw");
  client->handshake();
  EXPECT_TRUE(client->authenticated());
  // The fake answers "unauthorized" to any call without a valid token.
  EXPECT_EQ(client->get_things()["things"].size(), 1u);
  client->execute_action(SOCKET_ID, POWER_STATE_ID, false);

  const auto auth_calls = model.calls(std::string(m::AUTHENTICATE));
  ASSERT_EQ(auth_calls.size(), 1u);
  EXPECT_EQ(auth_calls[0].params["username"], "ems");

  // Hello and Authenticate go without a token; every later request carries the
  // one Authenticate gave.
  const auto calls = model.call_log();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].token.has_value());
  EXPECT_FALSE(calls[1].token.has_value());
  ASSERT_TRUE(calls[2].token.has_value());
  EXPECT_THAT(*calls[2].token, ::testing::StartsWith("fake-nymea-token-"));
  EXPECT_EQ(calls[3].token, calls[2].token);

  bool logged_method = false;
  for (const auto& e : cap->entries()) {
    EXPECT_EQ(e.line.find("s3cret-pw"), std::string::npos) << e.line;
    EXPECT_EQ(e.line.find("fake-nymea-token"), std::string::npos) << e.line;
    if (e.record.name == "tavrik.ws_nymea_client" &&
        e.line.find("JSONRPC.Authenticate") != std::string::npos)
      logged_method = true;
  }
  EXPECT_TRUE(logged_method);
}

// A broken reply to Authenticate holds the token: neither the error nor a log
// line may quote it. A password that is not UTF-8 is refused before anything
// is sent, with an error that does not show it.
TEST_F(WsClientTest, SecretsStayOutOfErrorTexts) {
  model.set_credentials("ems", "s3cret-pw");
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  for (const char* text :
       {R"({"id": 2, "status": "success", "params": {"success": true, "token": "tok-SECRET-42)",
        R"({"id": 2, "status": "success", "params": {"success": true, "token": "tok-SECRET-42\q"}})"}) {
    SCOPED_TRACE(text);
    model.inject_raw_text(std::string(m::AUTHENTICATE), text);
    auto client = connect("ems", "s3cret-pw");
    const std::string what = thrown_text<NymeaProtocolError>([&] { client->handshake(); });
    EXPECT_THAT(what, ::testing::HasSubstr("malformed nymea message"));
    EXPECT_THAT(what, ::testing::Not(::testing::HasSubstr("SECRET")));
    EXPECT_THAT(client->close_reason(), ::testing::Not(::testing::HasSubstr("SECRET")));
  }
  for (const auto& e : cap->entries()) EXPECT_EQ(e.line.find("SECRET"), std::string::npos) << e.line;

  model.clear_logs();
  auto latin1 = connect("ems", "pass\xe4wort");
  const std::string what = thrown_text<ValueError>([&] { latin1->handshake(); });
  EXPECT_THAT(what, ::testing::HasSubstr("not valid UTF-8"));
  EXPECT_THAT(what, ::testing::Not(::testing::HasSubstr("pass")));
  EXPECT_TRUE(latin1->is_open());
  ASSERT_EQ(model.call_log().size(), 1u);  // Hello only
  EXPECT_EQ(model.call_log()[0].method, m::HELLO);
}

// Authentication as nymea does it, on a clock of the test's own.
class WsAuthTest : public WsClientTest {
 protected:
  WsAuthTest() {
    JsonRpcNymeaClient::forget_logins();
    model.set_credentials("ems", "s3cret-pw");
  }
  ~WsAuthTest() override { JsonRpcNymeaClient::forget_logins(); }
  ManualClock clock{1700000000.0};
  ScopedClock scoped{clock};
};

// Credentials nymea asks for but nobody configured: the handshake names what
// is missing, before any request that needs them.
TEST_F(WsAuthTest, MissingCredentialsFailTheHandshake) {
  struct Case {
    std::optional<std::string> user, password;
    std::string says;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, "no user name and no password"},
                        {"ems", std::nullopt, "no password is configured"},
                        {std::nullopt, "s3cret-pw", "no user name is configured"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto client = connect(c.user, c.password);
    try {
      client->handshake();
      FAIL() << "no error";
    } catch (const NymeaAuthenticationError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.says));
      EXPECT_EQ(e.status, "unauthorized");
    }
  }
  EXPECT_TRUE(model.calls(std::string(m::AUTHENTICATE)).empty());
  EXPECT_TRUE(model.calls(std::string(m::GET_THINGS)).empty());
}

// "unauthorized" closes the connection at once (nymea does). For 3 s nymea
// then upgrades new connections and closes them before answering Hello: the
// handshake reports that as a refusal to retry, not as a lost connection.
// The next handshake logs in again.
TEST_F(WsAuthTest, UnauthorizedClosesAtOnceAndTheLockOutIsARefusal) {
  auto client = connect("ems", "s3cret-pw");
  client->handshake();
  model.clear_credentials();  // nymea forgot every token
  model.set_credentials("ems", "s3cret-pw");
  try {
    client->get_things();
    FAIL() << "no error";
  } catch (const NymeaRequestError& e) {
    EXPECT_EQ(e.status, "unauthorized");
    EXPECT_EQ(e.error_text, "Forbidden: Invalid token.");
  }
  EXPECT_FALSE(client->is_open());
  EXPECT_THROW(client->get_things(), NymeaConnectionLost);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto locked = connect("ems", "s3cret-pw");  // TCP and the upgrade go through
    try {
      locked->handshake();
      FAIL() << "no error";
    } catch (const NymeaConnectionReset& e) {  // a refusal: retried quietly
      EXPECT_THAT(e.what(), ::testing::HasSubstr("closed the connection before answering Hello"));
    } catch (const std::exception& e) {
      FAIL() << "wrong kind: " << e.what();
    }
    EXPECT_FALSE(locked->is_open());
  }
  clock.advance(3.0);
  auto again = connect("ems", "s3cret-pw");
  again->handshake();
  EXPECT_EQ(again->get_things()["things"].size(), 1u);
  EXPECT_EQ(model.calls(std::string(m::AUTHENTICATE)).size(), 2u);
}

// nymea keeps every token for ever: the process logs in once and presents
// its token in Hello on every new connection.
TEST_F(WsAuthTest, TheTokenIsKeptAcrossConnections) {
  for (int i = 0; i < 3; ++i) {
    auto client = connect("ems", "s3cret-pw");
    client->handshake();
    EXPECT_TRUE(client->authenticated());
    EXPECT_EQ(client->get_things()["things"].size(), 1u);
  }
  const auto hellos = model.calls(std::string(m::HELLO));
  ASSERT_EQ(hellos.size(), 3u);
  EXPECT_FALSE(hellos[0].token.has_value());
  EXPECT_TRUE(hellos[1].token.has_value());
  EXPECT_EQ(hellos[2].token, hellos[1].token);
  EXPECT_EQ(model.calls(std::string(m::AUTHENTICATE)).size(), 1u);
}

// A kept token that nymea has forgotten: Hello says "authenticated": false
// and nymea's lock-out starts, and nymea would refuse an Authenticate on that
// connection (it is bound to the token). The client drops the token, waits
// the lock-out out and logs in on a new connection; the caller sees one
// successful handshake.
TEST_F(WsAuthTest, AForgottenTokenLogsInAgainOnANewConnection) {
  connect("ems", "s3cret-pw")->handshake();
  model.forget_tokens();
  logging::ScopedCapture cap("tavrik", logging::INFO);
  model.clear_logs();

  auto client = connect("ems", "s3cret-pw");
  client->handshake();
  EXPECT_TRUE(client->authenticated());
  EXPECT_EQ(client->get_things()["things"].size(), 1u);
  EXPECT_EQ(clock.slept(), JsonRpcNymeaClient::LOCKOUT_WAIT_S);

  const auto hellos = model.calls(std::string(m::HELLO));
  const auto auths = model.calls(std::string(m::AUTHENTICATE));
  ASSERT_EQ(hellos.size(), 2u);
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_TRUE(hellos[0].token.has_value());  // the forgotten one
  EXPECT_FALSE(hellos[1].token.has_value());
  EXPECT_NE(hellos[1].connection_id, hellos[0].connection_id);
  EXPECT_EQ(auths[0].connection_id, hellos[1].connection_id);
  EXPECT_EQ(cap->messages(logging::ERROR), std::vector<std::string>{});
  EXPECT_THAT(cap->messages(logging::INFO),
              ::testing::Contains(::testing::HasSubstr("no longer knows the token")));

  // The new token is kept: the next connection needs no log-in.
  connect("ems", "s3cret-pw")->handshake();
  EXPECT_EQ(model.calls(std::string(m::AUTHENTICATE)).size(), 1u);
}

// A refused password is a configuration error: logged (without the
// password), and not sent again for 60 s, so the user's own apps are not
// locked out again and again.
TEST_F(WsAuthTest, ARefusedPasswordIsNotSentAgainForAMinute) {
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  try {
    connect("ems", "wrong-pw")->handshake();
    FAIL() << "no error";
  } catch (const NymeaAuthenticationError& e) {
    EXPECT_EQ(e.status, "unauthorized");
    EXPECT_EQ(e.retry_after_s, 60.0);
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("wrong-pw")));
  }
  const auto errors = cap->messages(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("refused the user name or password of user ems"));
  for (const auto& e : cap->entries()) EXPECT_EQ(e.line.find("wrong-pw"), std::string::npos);

  clock.advance(3.0);  // past nymea's lock-out
  for (double wait : {0.0, 56.0}) {
    clock.advance(wait);
    auto client = connect("ems", "wrong-pw");
    try {
      client->handshake();
      FAIL() << "no error";
    } catch (const NymeaAuthenticationError& e) {
      EXPECT_NEAR(e.retry_after_s, 57.0 - wait, 1e-6);
    }
  }
  EXPECT_EQ(model.calls(std::string(m::AUTHENTICATE)).size(), 1u);

  // Corrected credentials are tried at once; the same wrong ones after 60 s.
  connect("ems", "s3cret-pw")->handshake();
  clock.advance(1.0);
  EXPECT_THROW(connect("ems", "wrong-pw")->handshake(), NymeaAuthenticationError);
  EXPECT_EQ(model.calls(std::string(m::AUTHENTICATE)).size(), 3u);
}

TEST_F(WsClientTest, SkipsNotificationsAndStrayReplies) {
  std::vector<json> messages = {
      {{"notification", "Integrations.StateChanged"},
       {"params", {{"thingId", SOCKET_ID}, {"stateTypeId", POWER_STATE_ID}, {"value", true}}}},
      {{"id", 987654}, {"status", "success"}, {"params", json::object()}},
      {{"notification", "Integrations.ThingChanged"}, {"params", json::object()}}};
  // nymea numbers notifications with ids of their own: one of these has the
  // id of the pending request and must not be taken for its reply.
  for (int n = 0; n < 8; ++n)
    messages.push_back({{"id", n},
                        {"notification", "Integrations.StateChanged"},
                        {"params", {{"thingId", SOCKET_ID}, {"value", n}}}});
  model.inject_notifications(std::string(m::GET_THINGS), messages, 2);
  // State values in a notification are neither taken for the reply's nor
  // held against it.
  model.inject_notifications(
      std::string(m::GET_STATE_VALUES),
      {{{"id", 3},
        {"notification", "Integrations.StateChanged"},
        {"params", {{"values", {{{"stateTypeId", 7}}, 5, {{"stateTypeId", "x"}, {"value", 1}}}}}}}});
  auto client = connected();
  EXPECT_EQ(client->get_things()["things"][0]["id"], SOCKET_ID);
  EXPECT_EQ(client->get_things()["things"][0]["id"], SOCKET_ID);
  const RawStateVals values = client->get_state_vals(SOCKET_ID);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_NE(values[0].stateTypeId, "x");
  EXPECT_NE(values[1].stateTypeId, "x");
}

// Replies a faulty or hostile peer may send: each is a protocol error that
// closes the connection, and the next call fails at once without reaching
// the server. No reply may crash the process or escape as another kind.
TEST_F(WsClientTest, HostileRepliesCloseTheConnection) {
  const std::string things(m::GET_THINGS);
  const std::string values(m::GET_STATE_VALUES);
  // About 200 kB nested 100,000 levels deep.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // "values" is level 3: 62 more levels reach the bound of 64, one more is too deep.
  const std::string just_too_deep = std::string(ReplyFilter::MAX_DEPTH - 1, '[') +
                                    std::string(ReplyFilter::MAX_DEPTH - 1, ']');
  struct Case {
    std::string name;
    std::string method;  // the call that meets the reply
    std::string text;    // the reply; the client's second request has id 2
    std::string says;
  };
  auto reply = [](const std::string& params) {
    return R"({"id": 2, "status": "success", "params": )" + params + "}";
  };
  const std::vector<Case> cases = {
      {"number beyond a double", values, reply(R"({"values": [{"stateTypeId": "s", "value": 1e400}]})"),
       "number out of range"},
      {"number beyond a double, skipped part", things,
       reply(R"({"things": [{"id": "t", "thingClassId": "c", "name": -1e400}]})"),
       "number out of range"},
      {"number beyond a double, before the id", things, R"({"x": 1e999, "id": 2})",
       "number out of range"},
      {"deep nesting", values, reply(R"({"values": )" + deep + "}"), "nested deeper than 64"},
      {"deep nesting, skipped part", things, reply(R"({"things": [], "x": )" + deep + "}"),
       "nested deeper than 64"},
      {"deep error text", things, R"({"id": 2, "status": "error", "error": )" + deep + "}",
       "nested deeper than 64"},
      {"one level too deep", values, reply(R"({"values": )" + just_too_deep + "}"),
       "nested deeper than 64"},
      {"message not an object", things, "[2, \"success\"]", "not an object"},
      {"no status", things, R"({"id": 2, "params": {}})", "without a status"},
      {"status not a text", things, R"({"id": 2, "status": 1, "params": {}})", "without a status"},
      {"no params", things, R"({"id": 2, "status": "success"})", "without a params object"},
      {"params not an object", things, reply("[1]"), "without a params object"},
      {"thingError not a text", things, reply(R"({"things": [], "thingError": 0})"),
       "thingError is not a text"},
      {"things not a list", things, reply(R"({"things": 5})"), "things is not a list"},
      {"values not a list", values, reply(R"({"values": {"a": 1}})"), "values is not a list"},
      {"state value not an object", values, reply(R"({"values": [{"stateTypeId": "s"}, "s"]})"),
       "expected an object"},
      {"state value without a text stateTypeId", values,
       reply(R"({"values": [{"stateTypeId": {"id": "s"}, "value": 1}]})"), "stateTypeId"},
      {"stateTypes not a list", std::string(m::GET_STATE_TYPES), reply(R"({"stateTypes": "x"})"),
       "stateTypes list"},
      {"thing class without an id", std::string(m::GET_THING_CLASSES),
       reply(R"({"thingClasses": [{"id": 7}]})"), "thing class without an id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model.clear_injections();
    auto client = connected();
    model.inject_raw_text(tc.method, tc.text);
    const std::string what = thrown_text<NymeaProtocolError>([&] {
      if (tc.method == values)
        client->get_state_vals(SOCKET_ID);
      else if (tc.method == m::GET_STATE_TYPES)
        client->get_state_types(testing::SOCKET_CLASS_ID);
      else if (tc.method == m::GET_THING_CLASSES)
        client->get_thing_classes();
      else
        client->get_things();
    });
    EXPECT_THAT(what, ::testing::HasSubstr(tc.says));
    EXPECT_LT(what.size(), 300u);  // nothing of the reply is quoted at length
    EXPECT_FALSE(client->is_open());
    const auto calls_before = model.call_log().size();
    EXPECT_THAT(thrown_text<NymeaConnectionLost>([&] { client->get_things(); }),
                ::testing::HasSubstr("is closed"));
    EXPECT_EQ(model.call_log().size(), calls_before);
  }
  // The server itself is fine: a new connection works.
  EXPECT_EQ(connected()->get_things()["things"].size(), 1u);
}

TEST_F(WsClientTest, ErrorStatusCarriesNymeasTextAndKeepsTheConnection) {
  model.inject_error(std::string(m::GET_THINGS), "Thing class not found in this setup");
  auto client = connected();
  try {
    client->get_things();
    FAIL() << "no error";
  } catch (const NymeaRequestError& e) {
    EXPECT_EQ(e.status, "error");
    EXPECT_EQ(e.error_text, "Thing class not found in this setup");
  }
  EXPECT_TRUE(client->is_open());
  EXPECT_EQ(client->get_things()["things"].size(), 1u);
}

// Failures that leave the client closed: the call throws its kind, and every
// later call fails at once without reaching the server.

TEST_F(WsClientTest, TransportFailuresCloseTheClient) {
  const std::string things(m::GET_THINGS);
  struct Case {
    std::string name;
    std::function<void()> inject;
    std::function<std::string(WsNymeaClient&)> call;  // the error text of the kind expected
    std::string says;
    double timeout_s = 10.0;
  };
  auto as = [](auto kind) {
    using E = decltype(kind);
    return [](WsNymeaClient& c) { return thrown_text<E>([&] { c.get_things(); }); };
  };
  const std::vector<Case> cases = {
      {"time-out", [&] { model.inject_delay(things, 3.0); }, as(NymeaTimeout("")),
       "no reply within 0.3 s", 0.3},
      {"dropped", [&] { model.inject_drop(things); }, as(NymeaConnectionLost("")),
       "connection lost"},
      {"not JSON", [&] { model.inject_raw_text(things, "{\"id\": 2, \"status\": "); },
       as(NymeaProtocolError("")), "malformed nymea message"},
      {"not an object", [&] { model.inject_raw_text(things, "[2, \"success\"]"); },
       as(NymeaProtocolError("")), "not an object"},
      {"oversized",
       [&] {
         model.inject_raw_text(
             things, "\"" + std::string(WsNymeaClient::MAX_MESSAGE_SIZE + 16, 'x') + "\"");
       },
       as(NymeaProtocolError("")), "message larger than 16777216 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model.clear_injections();
    auto client = connected();
    client->set_timeout(tc.timeout_s);
    tc.inject();
    EXPECT_THAT(tc.call(*client), ::testing::HasSubstr(tc.says));
    EXPECT_FALSE(client->is_open());
    EXPECT_THAT(client->close_reason(), ::testing::HasSubstr(tc.says));

    const auto calls_before = model.call_log().size();
    EXPECT_THAT(thrown_text<NymeaConnectionLost>([&] { client->get_things(); }),
                ::testing::HasSubstr("is closed"));
    EXPECT_THROW(client->get_state_vals(SOCKET_ID), NymeaConnectionLost);
    EXPECT_EQ(model.call_log().size(), calls_before);
  }
}

TEST_F(WsClientTest, ServerGoingAwayIsALostConnection) {
  auto client = connected();
  server.stop();
  EXPECT_THROW(client->get_things(), NymeaConnectionLost);
  EXPECT_FALSE(client->is_open());
  EXPECT_THROW(client->get_things(), NymeaConnectionLost);

  // Nobody listens now: a new client is refused. Back up, it works again.
  EXPECT_THROW(connect(), NymeaConnectionRefused);
  server.start();
  EXPECT_EQ(connected()->get_things()["things"].size(), 1u);
}

TEST_F(WsClientTest, CloseIsFinal) {
  auto client = connected();
  client->close();
  client->close();
  EXPECT_FALSE(client->is_open());
  EXPECT_THROW(client->get_things(), NymeaConnectionLost);
}

TEST(WsClientConnect, RefusedIsToldApartFromOtherFailures) {
  testing::RawSocket bound_only(false);  // port taken, nobody listening
  EXPECT_THROW(WsNymeaClient("127.0.0.1", bound_only.port()), NymeaConnectionRefused);
  EXPECT_THROW(WsNymeaClient("localhost", bound_only.port()), NymeaConnectionRefused);

  // Listening but never answering the upgrade.
  testing::RawSocket silent(true);
  EXPECT_THROW(WsNymeaClient("127.0.0.1", silent.port(), std::nullopt, std::nullopt, 0.2),
               NymeaTimeout);

  // An HTTP server that declines the websocket upgrade.
  testing::UpgradeRefuser refuser;
  EXPECT_THROW(WsNymeaClient("ws://127.0.0.1", refuser.port()), NymeaProtocolError);

  // A host name that does not resolve.
  try {
    WsNymeaClient("no-such-host.invalid", 2222, std::nullopt, std::nullopt, 2.0);
    FAIL() << "no error";
  } catch (const NymeaConnectionRefused&) {
    FAIL() << "an unknown host is not a refused connection";
  } catch (const NymeaError&) {
  }
}

TEST(WsClientConnect, RejectsBadArguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int port : {0, -1, 65536}) EXPECT_THROW(WsNymeaClient("127.0.0.1", port), ValueError);
  for (double t : {0.0, -1.0, nan, inf})
    EXPECT_THROW(WsNymeaClient("127.0.0.1", 2222, std::nullopt, std::nullopt, t), ValueError);
  EXPECT_THROW(WsNymeaClient("", 2222), ValueError);
}

TEST_F(WsClientTest, CoreRequestsFitNymeasSchema) {
  auto schema = testing::ApiSchema::load(tavrik::sim::shared_dir() + "/nymea/api.json");
  if (!schema) GTEST_SKIP() << "nymea's api.json is not available";

  model.set_credentials("ems", "s3cret-pw");
  auto client = connect("ems", "s3cret-pw");
  client->handshake();
  client->get_thing_classes();
  client->get_things();
  client->get_state_types(testing::SOCKET_CLASS_ID);
  client->get_state_vals(SOCKET_ID);
  client->execute_action(SOCKET_ID, POWER_STATE_ID, true);

  std::set<std::string> checked;
  for (const auto& call : model.call_log()) {
    if (!schema->has_method(call.method)) continue;
    checked.insert(call.method);
    EXPECT_THAT(schema->check_params(call.method, call.params), ::testing::IsEmpty())
        << call.method;
  }
  EXPECT_EQ(checked.size(), 7u);
}

}  // namespace
}  // namespace tavrik

namespace tavrik {
namespace {

// nymea's default server speaks TLS with a self-signed certificate; the fake
// serves one made at test time.
class WsTlsTest : public ::testing::Test {
 protected:
  static WsNymeaClient::Options remote(std::vector<std::string> pins = {}) {
    WsNymeaClient::Options o;
    o.timeout_s = 5.0;
    o.pinned_sha256 = std::move(pins);
    o.trust_loopback = false;  // check 127.0.0.1 as any other host
    return o;
  }

  FakeNymea model = make_socket_household();
  FakeNymeaServer secure{model, 0, FakeNymeaServer::Tls::On};
  FakeNymeaServer plain{model};
};

TEST_F(WsTlsTest, ABareHostTriesTlsFirstAndFallsBackOnLoopbackOnly) {
  EXPECT_EQ(secure.url(), "wss://127.0.0.1:" + std::to_string(secure.port()));
  logging::ScopedCapture cap("tavrik.ws_nymea_client", logging::INFO);

  WsNymeaClient over_tls("127.0.0.1", secure.port(), "ems", "pw");
  EXPECT_TRUE(over_tls.tls());
  over_tls.handshake();
  EXPECT_EQ(over_tls.get_things()["things"].size(), 1u);
  over_tls.execute_action(SOCKET_ID, POWER_STATE_ID, true);
  EXPECT_EQ(model.state_value(SOCKET_ID, "power"), json(true));

  WsNymeaClient fell_back("localhost", plain.port());
  EXPECT_FALSE(fell_back.tls());
  fell_back.handshake();
  EXPECT_EQ(fell_back.get_things()["things"].size(), 1u);

  const auto lines = cap->messages(logging::INFO);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("wss://127.0.0.1:" + std::to_string(secure.port())));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("ws://localhost:" + std::to_string(plain.port())));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("no TLS"));

  // Off loopback there is no fallback: a plain server is not reached.
  EXPECT_EQ(plain.connections_accepted(), 2u);  // the TLS try, then plain
  WsNymeaClient::Options off_loopback = remote();
  off_loopback.timeout_s = 1.0;  // the plain port holds the TLS hello for 10 s
  EXPECT_THROW(WsNymeaClient("127.0.0.1", plain.port(), off_loopback), NymeaTlsError);
  EXPECT_EQ(plain.connections_accepted(), 3u);  // the TLS try only
}

// nymea's plain port holds a TLS hello unanswered for 10 s. A bare loopback
// host gives the TLS try a short handshake time and then connects over plain
// within its own time-out (here 5 s, the hold's half).
TEST_F(WsTlsTest, ABareLoopbackHostGivesUpATlsHelloThePlainPortHolds) {
  logging::ScopedCapture cap("tavrik.ws_nymea_client", logging::INFO);
  WsNymeaClient::Options o;
  o.timeout_s = 5.0;
  WsNymeaClient client("127.0.0.1", plain.port(), o);
  EXPECT_FALSE(client.tls());
  client.handshake();
  EXPECT_EQ(client.get_things()["things"].size(), 1u);
  EXPECT_EQ(plain.connections_accepted(), 2u);  // the held TLS try, then plain
  EXPECT_THAT(cap->messages(logging::INFO),
              ::testing::ElementsAre(fmt::format("Connected to nymea at ws://127.0.0.1:{} (no TLS)",
                                                 plain.port())));
}

// A pin the user gave is checked on loopback too: a wrong one fails with
// the cause named, whether the scheme is given or not (no plain fallback
// either: the pin says the server speaks TLS); the right one connects.
TEST_F(WsTlsTest, APinIsCheckedOnLoopbackToo) {
  logging::ScopedCapture cap("tavrik.ws_nymea_client", logging::INFO);
  const std::string fp = secure.certificate_sha256();
  std::string wrong = fp;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  WsNymeaClient::Options pinned;
  pinned.timeout_s = 5.0;
  pinned.pinned_sha256 = {wrong};
  for (const std::string host : {"wss://127.0.0.1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::string what =
        thrown_text<NymeaTlsError>([&] { WsNymeaClient(host, secure.port(), pinned); });
    EXPECT_THAT(what, ::testing::HasSubstr(fmt::format("nymea at 127.0.0.1:{}", secure.port())));
    EXPECT_THAT(what, ::testing::HasSubstr("fingerprint mismatch"));
    EXPECT_THAT(what, ::testing::HasSubstr(fp));  // the one it has, to compare
  }
  WsNymeaClient::Options pinned_short = pinned;
  pinned_short.timeout_s = 1.0;  // the plain port holds the TLS hello for 10 s
  EXPECT_THROW(WsNymeaClient("127.0.0.1", plain.port(), pinned_short), NymeaTlsError);
  EXPECT_TRUE(cap->messages(logging::INFO).empty());

  pinned.pinned_sha256 = {fp};
  WsNymeaClient client("127.0.0.1", secure.port(), pinned);
  EXPECT_TRUE(client.tls());
  EXPECT_THAT(cap->messages(logging::INFO),
              ::testing::ElementsAre(::testing::HasSubstr("(pinned certificate)")));
}

// wss:// against a plain nymea: the TLS failure names its cause and the
// host and port, whether the plain port closes the connection or holds the
// hello past the client's time-out.
TEST_F(WsTlsTest, WssAgainstAPlainServerNamesTheTlsFailure) {
  struct Case {
    double hold_s;     // how long the plain port holds the TLS hello
    double timeout_s;  // the client's
    std::string says;
  } cases[] = {
      {0.3, 5.0, "the server closed the connection without answering the TLS hello"},
      {10.0, 0.5, "no answer to the TLS hello within 0.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    FakeNymeaServer server(model);
    server.set_handshake_timeout(c.hold_s);
    const std::string what = thrown_text<NymeaTlsError>([&] {
      WsNymeaClient("wss://127.0.0.1", server.port(), std::nullopt, std::nullopt, c.timeout_s);
    });
    EXPECT_THAT(what, ::testing::StartsWith(
                          fmt::format("TLS handshake with nymea at 127.0.0.1:{} failed: ", server.port())));
    EXPECT_THAT(what, ::testing::HasSubstr(c.says));
  }
}

TEST_F(WsTlsTest, AGivenSchemeIsTheOnlyOneTried) {
  WsNymeaClient tls("wss://127.0.0.1", secure.port());
  EXPECT_TRUE(tls.tls());
  WsNymeaClient no_tls("WS://127.0.0.1/", plain.port());
  EXPECT_FALSE(no_tls.tls());
  EXPECT_EQ(no_tls.host(), "127.0.0.1");
  EXPECT_THROW(WsNymeaClient("wss://127.0.0.1", plain.port(), std::nullopt, std::nullopt, 1.0),
               NymeaTlsError);
  EXPECT_THROW(WsNymeaClient("ws://127.0.0.1", secure.port(), std::nullopt, std::nullopt, 1.0),
               NymeaError);
  EXPECT_THROW(WsNymeaClient("ws://127.0.0.1/path", plain.port()), ValueError);
}

// Off loopback a self-signed certificate passes only by its pinned SHA-256
// fingerprint (written with or without colons, in any case).
TEST_F(WsTlsTest, ASelfSignedCertificateNeedsItsPinOffLoopback) {
  const std::string fp = secure.certificate_sha256();
  ASSERT_EQ(fp.size(), 95u);
  try {
    WsNymeaClient("127.0.0.1", secure.port(), remote());
    FAIL() << "no error";
  } catch (const NymeaTlsError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("not accepted: not trusted (self-signed"));
  }
  std::string wrong = fp;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_THROW(WsNymeaClient("127.0.0.1", secure.port(), remote({wrong})), NymeaTlsError);

  std::string lower;
  for (char c : fp)
    if (c != ':') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& pin : {fp, lower}) {
    WsNymeaClient client("wss://127.0.0.1", secure.port(), remote({wrong, pin}));
    EXPECT_TRUE(client.tls());
    client.handshake();
    EXPECT_EQ(client.get_things()["things"].size(), 1u);
  }
  for (const std::string& bad : {std::string("AB:CD"), fp + ":00", fp.substr(0, 94) + "G"})
    EXPECT_THROW(WsNymeaClient("127.0.0.1", secure.port(), remote({bad})), ValueError) << bad;
}

// An IPv6 literal, bare or in brackets, with a scheme or without: the
// upgrade's Host writes it in brackets (the fake, like nymea, closes an
// upgrade without them unanswered), and ::1 and the IPv4-mapped
// ::ffff:127.0.0.1 count as loopback as 127.0.0.1 does (a bare host falls
// back to plain, a self-signed certificate is trusted).
TEST(WsClientIpv6, LiteralsConnectAndCountAsLoopback) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << testing::NO_IPV6_LOOPBACK;
  FakeNymea model = make_socket_household();
  FakeNymeaServer plain6(model, 0, FakeNymeaServer::Tls::Off, "::1");
  FakeNymeaServer secure6(model, 0, FakeNymeaServer::Tls::On, "::1");
  FakeNymeaServer plain4(model);
  FakeNymeaServer secure4(model, 0, FakeNymeaServer::Tls::On);
  struct Case {
    std::string host;
    const FakeNymeaServer& server;
    bool tls;  // the scheme that answers
  } cases[] = {
      {"::1", plain6, false},  // TLS tried first, then plain on loopback
      {"::1", secure6, true},
      {"[::1]", plain6, false},
      {"ws://[::1]", plain6, false},
      {"wss://[::1]", secure6, true},
      {"::ffff:127.0.0.1", plain4, false},
      {"::ffff:127.0.0.1", secure4, true},
      {"[::ffff:127.0.0.1]", secure4, true},
  };
  WsNymeaClient::Options o;
  o.timeout_s = 2.0;
  o.tls_probe_s = 0.3;  // the plain port holds a TLS hello for 10 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " on " + c.server.url());
    try {
      WsNymeaClient client(c.host, c.server.port(), o);
      EXPECT_EQ(client.tls(), c.tls);
      EXPECT_EQ(client.host().find_first_of("[]/"), std::string::npos) << client.host();
      client.handshake();
      EXPECT_EQ(client.get_things()["things"].size(), 1u);
    } catch (const NymeaError& e) {
      ADD_FAILURE() << "not connected: " << e.what();
    }
  }
}

// A private hosts file for the client's resolver: the address of each name
// it holds, no other name found.
std::function<std::optional<std::string>(const std::string&)> hosts_file(std::map<std::string, std::string> table) {
  return [table = std::move(table)](const std::string& name) -> std::optional<std::string> {
    const auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// A name's form on the wire: a label beyond ASCII as its IDNA A-label (the
// UTS #46 mapping folds case), an ASCII label and an address as given; none
// when a label has no A-label or its mapped form is no label.
TEST(AsciiHost, ALabelBeyondAsciiIsItsALabel) {
  const std::string cjk63 = "\u65e5\u672c\u8a9e\u6f22\u5b57\u6771\u4eac\u90fd\u5927\u962a\u5e9c"
                            "\u4eac\u90fd\u5e9c\u5317\u6d77\u9053\u6c96\u7e04\u770c\u5343";
  ASSERT_EQ(cjk63.size(), 63u);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\u0440\u043e\u0443\u0442\u0435\u0440.lan", "xn--e1arfcif.lan"},            // роутер.lan
      {"\u039a\u039f\u03a5\u0396\u0399\u039d\u0391.lan", "xn--mxajjcrj6b.lan"},  // ΚΟΥΖΙΝΑ.lan
      {"\u015bl\u0105sk.lan", "xn--lsk-ipa24b.lan"},                                  // śląsk.lan
      {"K\u00dcCHE.local", "xn--kche-0ra.local"},
      {"my_nymea.k\u00fcche", "my_nymea.xn--kche-0ra"},
      {"Nymea.K\u00fcche.lan.", "Nymea.xn--kche-0ra.lan."},
      {"my_nymea.lan", "my_nymea.lan"},
      {"NYMEA-2.Local", "NYMEA-2.Local"},
      {"\uff4e\uff59\uff4d\uff45\uff41.lan", "nymea.lan"},  // full-width letters
      {"\uff11\uff12\uff17.\uff10.\uff10.\uff11", "127.0.0.1"},  // full-width digits: refused elsewhere
      {"127.0.0.1", "127.0.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"\u20acbox.lan", std::nullopt},          // a symbol IDNA2008 disallows
      {"\u0301ab.lan", std::nullopt},           // a leading combining mark
      {cjk63 + ".lan", std::nullopt},            // an A-label of over 63 bytes
      {"a\u00a0b.lan", std::nullopt},           // mapped to a blank
      {"a\u3000b.lan", std::nullopt},           // the ideographic space too
      {"k\u00fcche\u3002local", std::nullopt}, // a dot inside a label
      {"\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11", std::nullopt},  // full-width dots too
      {"\uff41\uff3f\uff42.lan", std::nullopt},  // "a_b" in full width: '_' is no IDNA letter
      {std::string("k\u00fcche\0x.lan", 12), std::nullopt},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ascii_host(name), wire);
  }
}

// A name beyond ASCII reaches nymea, which drops an upgrade whose Host holds
// it in UTF-8 (the fake does as nymea): its A-label is the upgrade's Host and
// the TLS server name, over ws:// and wss://. It is resolved as written
// first (a hosts file may hold it so), then by its A-label (as DNS holds
// it); messages write it as given.
TEST(WsClientNames, ANameBeyondAsciiReachesNymeaInItsAsciiForm) {
  const std::string router = "\u0440\u043e\u0443\u0442\u0435\u0440.lan";  // роутер.lan
  const std::string kitchen = "k\u00fcche.local";
  FakeNymea model = make_socket_household();
  FakeNymeaServer plain(model);
  FakeNymeaServer secure(model, 0, FakeNymeaServer::Tls::On);
  struct Case {
    std::string host;
    std::map<std::string, std::string> hosts;  // the resolver's
    const FakeNymeaServer& server;
    std::string wire;  // the name nymea is told
  } cases[] = {
      {"ws://" + router, {{"xn--e1arfcif.lan", "127.0.0.1"}}, plain, "xn--e1arfcif.lan"},
      {"wss://" + router, {{"xn--e1arfcif.lan", "127.0.0.1"}}, secure, "xn--e1arfcif.lan"},
      {router, {{"xn--e1arfcif.lan", "127.0.0.1"}}, secure, "xn--e1arfcif.lan"},
      // As written first: the A-label's address (where nothing listens) is
      // not tried.
      {"ws://" + kitchen, {{kitchen, "127.0.0.1"}, {"xn--kche-0ra.local", "127.0.0.2"}}, plain,
       "xn--kche-0ra.local"},
      // A final dot stays in the Host and leaves the TLS server name.
      {"wss://K\u00dcCHE.local.", {{"K\u00dcCHE.local.", "127.0.0.1"}}, secure, "xn--kche-0ra.local."},
      {"wss://nymea-box.lan.", {{"nymea-box.lan.", "127.0.0.1"}}, secure, "nymea-box.lan."},
      // Full-width letters stay a name.
      {"ws://\uff4e\uff59\uff4d\uff45\uff41.lan", {{"nymea.lan", "127.0.0.1"}}, plain, "nymea.lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    logging::ScopedCapture cap("tavrik.ws_nymea_client", logging::INFO);
    WsNymeaClient::Options o;
    o.timeout_s = 5.0;
    o.lookup = hosts_file(c.hosts);
    try {
      WsNymeaClient client(c.host, c.server.port(), o);
      client.handshake();
      EXPECT_EQ(client.get_things()["things"].size(), 1u);
      EXPECT_EQ(c.server.last_greeting().host, fmt::format("{}:{}", c.wire, c.server.port()));
      const std::string server_name = c.wire.ends_with('.') ? c.wire.substr(0, c.wire.size() - 1) : c.wire;
      EXPECT_EQ(c.server.last_greeting().server_name, c.server.tls() ? server_name : "");
      const std::string written = c.host.substr(scheme_length(c.host));
      EXPECT_THAT(cap->messages(logging::INFO),
                  ::testing::ElementsAre(::testing::HasSubstr(fmt::format("{}:{}", written, c.server.port()))));
    } catch (const NymeaError& e) {
      ADD_FAILURE() << "not connected: " << e.what();
    }
  }

  // Neither form known: the name as given in the message.
  std::vector<std::string> asked;
  std::mutex asked_mutex;
  WsNymeaClient::Options o;
  o.lookup = [&](const std::string& name) -> std::optional<std::string> {
    const std::lock_guard<std::mutex> lock(asked_mutex);
    asked.push_back(name);
    return name == "nymea.lan" ? std::optional<std::string>("127.0.0.1") : std::nullopt;
  };
  const std::string what = thrown_text<NymeaError>([&] { WsNymeaClient("ws://" + router, plain.port(), o); });
  EXPECT_THAT(what, ::testing::StartsWith("cannot resolve nymea host " + router + ": "));
  // A name with no ASCII form goes nowhere, and one whose ASCII form is an
  // address (digits in full width) is never asked for.
  asked.clear();
  EXPECT_THROW(WsNymeaClient("ws://\u20acbox.lan", plain.port(), o), ValueError);
  for (const std::string host : {"ws://\uff11\uff12\uff17.\uff11", "\uff11\uff12\uff17.\uff10.\uff10.\uff11.",
                                 "1\uff127.0.0.1", "wss://\uff10\uff58\uff17\uff46.\uff11"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(thrown_text<ValueError>([&] { WsNymeaClient(host, plain.port(), o); }),
              "nymea host: an address is written in ASCII digits (192.168.1.10), not as a name");
  }
  EXPECT_THAT(asked, ::testing::IsEmpty());
}

// The resolver asked for a name that never answers, as a DNS server that
// drops queries: the lookup's thread stays stuck in it until release().
class StuckResolver {
 public:
  // Names other than `stuck` are not found, at once.
  explicit StuckResolver(std::string stuck) : state_(std::make_shared<State>()) { state_->stuck = std::move(stuck); }
  ~StuckResolver() { release(); }

  std::function<std::optional<std::string>(const std::string&)> lookup() const {
    return [state = state_](const std::string& name) -> std::optional<std::string> {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (name != state->stuck) return std::nullopt;
      state->reached = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
      return "127.0.0.1";
    };
  }
  // Blocks until the stuck name is being looked up.
  void wait_reached() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->reached; });
  }
  void release() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string stuck;
    bool reached = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;  // shared with the lookup's thread, which may outlive the client
};

// A stop request (SIGTERM) during a lookup that never ends returns within a
// second, by either lookup of a name beyond ASCII; the deadline ends one as
// it passes, naming the host as given.
TEST(WsClientNames, AStopRequestOrTheDeadlineEndsALookupThatNeverAnswers) {
  using seconds = std::chrono::duration<double>;
  const std::string heat = "w\u00e4rme.haus";
  const std::pair<std::string, std::string> stops[] = {
      {"ws://nymea-box.lan", "nymea-box.lan"},
      {"wss://" + heat, heat},                 // as written
      {"ws://" + heat, "xn--wrme-loa.haus"},  // not found as written; its ASCII form
  };
  interrupt::reset();
  interrupt::install_handlers();
  for (const auto& [host, stuck] : stops) {
    SCOPED_TRACE(host);
    const StuckResolver resolver(stuck);
    WsNymeaClient::Options o;
    o.timeout_s = 60.0;
    o.lookup = resolver.lookup();
    const pthread_t self = pthread_self();
    std::atomic<std::chrono::steady_clock::time_point> signalled{};
    std::thread signaller([&] {
      resolver.wait_reached();
      signalled = std::chrono::steady_clock::now();
      pthread_kill(self, SIGTERM);
    });
    std::string what = "no error";
    try {
      WsNymeaClient client(host, 4444, o);
    } catch (const KeyboardInterrupt&) {
      what = "stopped";
    } catch (const std::exception& e) {
      what = e.what();
    }
    const auto returned = std::chrono::steady_clock::now();
    signaller.join();
    EXPECT_EQ(what, "stopped");
    EXPECT_LT(seconds(returned - signalled.load()).count(), 1.0);
    interrupt::reset();
  }
  interrupt::restore_handlers();

  const StuckResolver resolver("xn--wrme-loa.haus");
  WsNymeaClient::Options o;
  o.timeout_s = 0.3;
  o.lookup = resolver.lookup();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown_text<NymeaTimeout>([&] { WsNymeaClient("ws://" + heat, 4444, o); }),
            "resolving nymea host " + heat + " timed out");
  EXPECT_LT(seconds(std::chrono::steady_clock::now() - start).count(), 1.3);
}

// Checks a TLS connection to `host` against a server whose certificate names
// `issued_for` alone, issued by a CA made here and trusted as the system's
// CAs are (SSL_CERT_FILE, read when the process first speaks TLS). 0 when
// it connects; else 1, the error on standard error.
int connect_trusting_a_ca(const std::string& issued_for, const std::string& host) {
  const auto issued = FakeNymeaServer::issue_certificate(issued_for);
  const testing::ScratchDir dir;
  ::setenv("SSL_CERT_FILE", dir.write("ca.pem", issued.ca_pem).c_str(), 1);
  FakeNymea model = make_socket_household();
  FakeNymeaServer server(model, issued);
  WsNymeaClient::Options o;
  o.timeout_s = 5.0;
  o.trust_loopback = false;  // 127.0.0.1 checked as any other host
  o.lookup = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
  try {
    WsNymeaClient client(host, server.port(), o);
    client.handshake();
    return client.get_things()["things"].size() == 1u ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

// A certificate is checked against the name without its final dot, as the
// server name goes: "nymea-box.lan." connects where the certificate names
// "nymea-box.lan", "роутер.lan." where it names "xn--e1arfcif.lan"; another
// name is still refused. The client reads the trusted CAs once per process,
// so each case runs in a process of its own.
TEST(WsClientNames, ACertificateIsCheckedAgainstTheNameWithoutItsFinalDot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    std::string issued_for, host;
    int status;
    std::string says;
  } cases[] = {
      {"nymea-box.lan", "wss://nymea-box.lan.", 0, ""},
      {"nymea-box.lan", "wss://nymea-box.lan", 0, ""},
      {"xn--e1arfcif.lan", "wss://\u0440\u043e\u0443\u0442\u0435\u0440.lan.", 0, ""},
      {"nymea-box.lan", "nymea-box.lan.", 0, ""},
      {"nymea-box.lan", "wss://other-box.lan.", 1, "not issued for this host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EXIT(
        {
          const int status = connect_trusting_a_ca(c.issued_for, c.host);
          std::fflush(stderr);
          ::_exit(status);
        },
        ::testing::ExitedWithCode(c.status), c.says);
  }
}

}  // namespace
}  // namespace tavrik

namespace tavrik {
namespace {

// SIGINT or SIGTERM during a call that nymea does not answer: the call gives
// up within its short grace and raises KeyboardInterrupt, instead of waiting
// for its time-out. A call that gets its reply raises it right after.
TEST_F(WsClientTest, AnInterruptEndsAWaitingCall) {
  interrupt::reset();
  interrupt::install_handlers();
  auto client = connected(30.0);
  model.inject_delay(std::string(nymea_methods::GET_THINGS), 60.0);
  const pthread_t self = pthread_self();
  std::thread signaller([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(self, SIGTERM);
  });
  bool interrupted = false;
  try {
    client->get_things();
  } catch (const KeyboardInterrupt&) {
    interrupted = true;
  }
  signaller.join();
  EXPECT_TRUE(interrupted);
  interrupt::reset();
  interrupt::restore_handlers();
}

}  // namespace
}  // namespace tavrik
