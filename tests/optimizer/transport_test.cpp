// The cloud service transport: request form, failures against the fake
// service, and the result cache.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support.hpp"
#include "tavrik/core/interrupt.hpp"
#include "tavrik/core/text.hpp"

using namespace tavrik;
using namespace tavrik::opttest;
using fakes::FakeHttpServer;
using optimizer::HttpError;
using optimizer::HttpRequest;
using optimizer::TavOptUrls;

namespace {

using TransportTest = OptimizerTest;

bool any_line_contains(const logging::CaptureHandler& cap, std::string_view text) {
  for (const auto& e : cap.entries()) {
    if (e.record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(TransportTest, PostSendsJsonWithBasicAuthToTheJoinedUrl) {
  auto client = make_client();
  logging::ScopedCapture cap;
  const std::string data = R"({"uuid": "x", "freq": "00:15:00"})";
  opti.server.inject("", FakeHttpServer::json_reply(ordered_json{{"b", 2.0}, {"a", 1.0}}));
  const auto answer = client->POST(TavOptUrls::EXPECTED_PV_PEAK, data);

  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json_text(*answer), R"({"b": 2.0, "a": 1.0})");  // member order kept
  const auto calls = opti.server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "api/forecast/v1/pv/expected-peak");  // no second slash
  EXPECT_EQ(calls[0].body, data);
  EXPECT_EQ(calls[0].header("content-type"), "application/json");
  EXPECT_EQ(calls[0].header("authorization"), "Basic b3B0aS11c2VyOnMzY3JldA==");  // opti-user:s3cret
  EXPECT_EQ(cap->messages(logging::DEBUG).at(0),
            "HTTP POST URL:  " + opti.base_url() + "api/forecast/v1/pv/expected-peak");
  EXPECT_FALSE(any_line_contains(*cap, "s3cret"));
  EXPECT_FALSE(any_line_contains(*cap, "b3B0aS11c2VyOnMzY3JldA"));

  // Without credentials no authentication header is sent.
  auto anonymous = make_client(false, "", std::nullopt, std::nullopt);
  ASSERT_TRUE(anonymous->POST(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, R"({"timestamps": []})"));
  EXPECT_EQ(opti.server.calls().back().header("authorization"), "");
}

TEST_F(TransportTest, EveryFailureIsLoggedGivesNoneAndIsAskedAgainNextTime) {
  struct Case {
    const char* name;
    fakes::HttpReply reply;
    std::string error_part;   // in the error line
    bool response_logged;     // a debug line with the answer's text
  };
  const std::vector<Case> cases = {
      {"unauthorised", FakeHttpServer::status(401, "{\"detail\": \"no\"}"), "401 Client Error", false},
      {"server error", FakeHttpServer::status(503), "503 Server Error", false},
      {"garbage", FakeHttpServer::garbage(), "optimizer answer", true},
      {"closed", FakeHttpServer::close(), "failed", false},
      {"oversize", FakeHttpServer::oversize(optimizer::MAX_ANSWER_BYTES + 10), "exceeds", false},
      {"oversize unannounced", FakeHttpServer::oversize(optimizer::MAX_ANSWER_BYTES + 10, false),
       "exceeds", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client();
    opti.server.clear_calls();
    opti.server.inject("", c.reply);
    logging::ScopedCapture cap;
    const std::string data = R"({"timestamps": ["2024-06-01T10:00:00+00:00"]})";
    EXPECT_FALSE(client->POST(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, data).has_value());

    const auto errors = cap->messages(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.error_part), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(": POST request failed."), std::string::npos) << errors[0];
    const auto debug = cap->messages(logging::DEBUG);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Data " + data), debug.end());
    EXPECT_EQ(debug.back() == c.reply.body && !c.reply.body.empty(), c.response_logged) << debug.back();

    // The failure is not kept: the same call asks the service again.
    ASSERT_TRUE(client->POST(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, data).has_value());
    EXPECT_EQ(opti.server.count(), 2u);
  }
}

TEST_F(TransportTest, AServiceThatHangsTimesOut) {
  TavOptOptions o = options();
  o.post_timeout_s = 0.3;
  TavOpt client(opti.base_url(), "u", "p", 900, &ems, false, "", o);
  opti.server.inject("", FakeHttpServer::hang(10));
  logging::ScopedCapture cap;
  EXPECT_FALSE(client.POST(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, R"({"timestamps": []})").has_value());
  ASSERT_EQ(cap->messages(logging::ERROR).size(), 1u);
  EXPECT_NE(cap->messages(logging::ERROR)[0].find("timed out"), std::string::npos);
  EXPECT_TRUE(client.POST(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, R"({"timestamps": []})").has_value());
  EXPECT_EQ(opti.server.count(), 2u);
}

// Raises the interrupt once `server` has received a request (which then
// hangs), as SIGINT would.
class InterruptWhenAsked {
 public:
  explicit InterruptWhenAsked(const FakeHttpServer& server)
      : thread_([&server] {
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (server.count() == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          interrupt::raise_interrupt();
        }) {}
  ~InterruptWhenAsked() {
    thread_.join();
    interrupt::reset();
  }

 private:
  std::thread thread_;
};

TEST_F(TransportTest, AnInterruptEndsAHangingRequestAtOnceAndPassesEveryGuard) {
  // Time-outs far beyond the test's patience: only the interrupt can end these.
  TavOptOptions o = options();
  o.post_timeout_s = 60;
  o.get_timeout_s = 60;
  {
    TavOpt client(opti.base_url(), "u", "p", 900, &ems, false, "", o);
    opti.server.inject("", FakeHttpServer::hang(120));
    logging::ScopedCapture cap;
    InterruptWhenAsked interrupt(opti.server);
    EXPECT_THROW(client.POST(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, "{}"), KeyboardInterrupt);
    EXPECT_TRUE(cap->messages(logging::ERROR).empty());  // no failure to log: the process ends
  }
  {
    // During the public PV request of a plan: no fallback, the pass ends.
    TavOpt client(opti.base_url(), "u", "p", 900, &ems, false, "", o);
    client.set_forecast_start(PLAN_START);
    client.set_photovoltaic_confs({pv_config(9.8)});
    opti.server.clear_faults();
    opti.server.clear_calls();
    pv.server.inject("", FakeHttpServer::hang(120));
    logging::ScopedCapture cap;
    InterruptWhenAsked interrupt(pv.server);
    EXPECT_THROW(client.update_all(), KeyboardInterrupt);
    EXPECT_FALSE(cap->has_code(34));
    EXPECT_EQ(opti.server.count(), 0u);
    EXPECT_EQ(client.last_optimized_ts, 0);
  }
  // Interrupted before the request: nothing is sent.
  interrupt::raise_interrupt();
  opti.server.clear_calls();
  TavOpt client(opti.base_url(), "u", "p", 900, &ems, false, "", o);
  EXPECT_THROW(client.POST(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, "{}"), KeyboardInterrupt);
  interrupt::reset();
  EXPECT_EQ(opti.server.count(), 0u);
}

TEST_F(TransportTest, AnswersAreCachedPerClientAndLeastRecentlyUsedGoesFirst) {
  auto first = make_client();
  auto second = make_client();
  const std::string path(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE);
  auto data = [](int i) { return fmt::format(R"({{"timestamps": ["{}"]}})", i); };

  ASSERT_TRUE(first->POST(path, data(0)));
  {
    logging::ScopedCapture cap;
    ASSERT_TRUE(first->POST(path, data(0)));  // from the cache, silently
    EXPECT_TRUE(cap->entries().empty());
  }
  EXPECT_EQ(opti.server.count(), 1u);
  ASSERT_TRUE(second->POST(path, data(0)));  // another client asks for itself
  EXPECT_EQ(opti.server.count(), 2u);

  // 32 entries: second's 0 and first's 1..31; one more pushes first's 0 out.
  for (int i = 1; i <= 31; ++i) ASSERT_TRUE(first->POST(path, data(i)));
  EXPECT_EQ(opti.server.count(), 33u);
  ASSERT_TRUE(first->POST(path, data(0)));
  EXPECT_EQ(opti.server.count(), 34u);
  ASSERT_TRUE(first->POST(path, data(31)));  // recently used: still there
  EXPECT_EQ(opti.server.count(), 34u);
}

TEST_F(TransportTest, HttpLayerAllowsOnlyHttpAndKeepsTheAnswerOfAnErrorStatus) {
  HttpRequest req;
  req.url = opti.base_url() + "unknown";
  req.timeout_s = 5;
  try {
    optimizer::http_request(req);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    ASSERT_TRUE(e.response.has_value());
    EXPECT_EQ(e.response->status, 405);  // a GET to the optimizer
  }
  req.url = "file:///etc/passwd";
  EXPECT_THROW(optimizer::http_request(req), HttpError);
}

}  // namespace
