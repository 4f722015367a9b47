// The cloud service transport: request form, failures against the fake
// service, and the result cache.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support.hpp"
#include "tavrik/core/interrupt.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/optimizer/answer_json.hpp"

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

TEST_F(TransportTest, KeptAnswersServePerClientAndLeastRecentlyUsedGoesFirst) {
  auto first = make_client();
  auto second = make_client();
  const std::string path(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE);
  auto data = [](int i) { return fmt::format(R"({{"timestamps": ["{}"]}})", i); };
  // As the callers do: ask, check, keep.
  auto ask = [&](TavOpt& client, int i) {
    std::optional<ordered_json> answer = client.POST(path, data(i));
    if (answer) client.keep_answer(path, data(i), std::move(*answer));
    return answer.has_value();
  };

  ASSERT_TRUE(first->POST(path, data(0)));
  ASSERT_TRUE(first->POST(path, data(0)));  // not kept: asked again
  EXPECT_EQ(opti.server.count(), 2u);
  ASSERT_TRUE(ask(*first, 0));
  {
    logging::ScopedCapture cap;
    ASSERT_TRUE(first->POST(path, data(0)));  // kept, silently
    EXPECT_TRUE(cap->entries().empty());
  }
  EXPECT_EQ(opti.server.count(), 3u);
  ASSERT_TRUE(ask(*second, 0));  // another client asks for itself
  EXPECT_EQ(opti.server.count(), 4u);

  // 32 entries: second's 0 and first's 1..31; one more pushes first's 0 out.
  for (int i = 1; i <= 31; ++i) ASSERT_TRUE(ask(*first, i));
  EXPECT_EQ(opti.server.count(), 35u);
  ASSERT_TRUE(ask(*first, 0));
  EXPECT_EQ(opti.server.count(), 36u);
  ASSERT_TRUE(ask(*first, 31));  // recently used: still there
  EXPECT_EQ(opti.server.count(), 36u);
  EXPECT_LE(TavOpt::result_cache_use().entries, optimizer::MAX_RESULT_CACHE_ENTRIES);
}

TEST_F(TransportTest, OnlyAnswersThatPassedTheirChecksAndCanRepeatAreKept) {
  auto client = planned_client();
  client->gen_slots();
  client->e_demand_conf.set_slots(client->slots_forecast());
  const auto load_profile = "api/forecast/v1/electric";

  // An answer of another form fails the pass and is asked for again.
  opti.server.inject(load_profile, FakeHttpServer::json_reply(ordered_json::array({1, 2})));
  EXPECT_THROW(client->update_electric_demand(), TypeError);
  client->update_electric_demand();
  EXPECT_EQ(opti.server.count(load_profile), 2u);
  // A checked one serves the same body again.
  client->update_electric_demand();
  EXPECT_EQ(opti.server.count(load_profile), 2u);

  // Optimisation and expected-peak answers are never kept: the passes send
  // each body once, and the very same body again goes to the service.
  client->update_all();
  ems.charging = false;
  client->update_pv_forecast_brenv();
  for (std::string_view path : {TavOptUrls::SG_PV_OPTIMIZED, TavOptUrls::EXPECTED_PV_PEAK}) {
    SCOPED_TRACE(path);
    std::string body;
    for (const auto& c : opti.server.calls()) {
      if (c.target == path) body = c.body;
    }
    ASSERT_FALSE(body.empty());
    const std::size_t asked = opti.server.count(path);
    ASSERT_TRUE(client->POST(path, body));
    EXPECT_EQ(opti.server.count(path), asked + 1);
  }
}

// A load profile answer of `members` numbers that passes its checks.
std::string load_profile_text(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) text += fmt::format("{}\"k{:07}\": 0", i ? ", " : "", i);
  return text + "}";
}

TEST_F(TransportTest, TheCacheIsBoundedByTheMemoryItHolds) {
  auto client = make_client();
  const std::string path(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE);
  auto data = [](int i) { return fmt::format(R"({{"timestamps": ["{}"]}})", i); };
  auto ask = [&](int i, const std::string& answer_text) {
    fakes::HttpReply reply;
    reply.body = answer_text;
    opti.server.inject("", reply);
    std::optional<ordered_json> answer = client->POST(path, data(i));
    ASSERT_TRUE(answer.has_value());
    client->keep_answer(path, data(i), std::move(*answer));
  };
  // Each answer holds more than half of what the cache may hold.
  const std::string large = load_profile_text(50000);
  const std::size_t large_bytes = optimizer::answer_bytes(optimizer::parse_answer(large, "answer"));
  ASSERT_GT(large_bytes, optimizer::MAX_RESULT_CACHE_BYTES / 2);
  ASSERT_LT(large_bytes, optimizer::MAX_RESULT_CACHE_BYTES);

  ask(0, large);
  ask(1, large);  // pushes the first out
  EXPECT_LE(TavOpt::result_cache_use().bytes, optimizer::MAX_RESULT_CACHE_BYTES);
  opti.server.clear_calls();
  ASSERT_TRUE(client->POST(path, data(1)));
  EXPECT_EQ(opti.server.count(), 0u);
  ASSERT_TRUE(client->POST(path, data(0)));
  EXPECT_EQ(opti.server.count(), 1u);

  // One larger than the whole cache is not kept, and pushes nothing out.
  ask(2, load_profile_text(100000));
  opti.server.clear_calls();
  ASSERT_TRUE(client->POST(path, data(1)));
  ASSERT_TRUE(client->POST(path, data(2)));
  EXPECT_EQ(opti.server.count(), 1u);
}

// Resident memory of the process after returning what is free to the system.
std::size_t resident_bytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(TransportTest, LargeAnswersPinNoMemoryOnceTheirPlansAreDone) {
  // Answers of nearly 4 MB of small numbers: each takes about 30 MB parsed.
  std::string numbers = "[0";
  while (numbers.size() < 3'800'000) numbers += ",0";
  numbers += "]";
  const std::string members = load_profile_text(260000);
  ASSERT_LT(members.size(), optimizer::MAX_ANSWER_BYTES);
  auto raw = [](const std::string& body) {
    fakes::HttpReply reply;
    reply.body = body;
    return reply;
  };

  const std::size_t before = resident_bytes();
  {
    auto client = planned_client();
    client->gen_slots();
    client->e_demand_conf.set_slots(client->slots_forecast());
    for (int i = 0; i < 3; ++i) {
      // A list in place of the load profile: fails its check.
      opti.server.inject("api/forecast/v1/electric", raw(numbers));
      EXPECT_THROW(client->update_electric_demand(), TypeError);
      // A load profile too large to keep.
      opti.server.inject("api/forecast/v1/electric", raw(members));
      client->update_electric_demand();
      EXPECT_EQ(client->e_demand.size(), 260000u);
      client->e_demand.clear();  // keeps the optimisation request small
      // An optimisation answer: never asked for again.
      client->prepare_confs();
      opti.server.inject("api/hems-pv", raw(numbers));
      client->update_optimization();
      ASSERT_TRUE(client->opti_out.has_value());
      opti.server.clear_calls();
    }
  }
  const std::size_t after = resident_bytes();
  EXPECT_LE(TavOpt::result_cache_use().bytes, optimizer::MAX_RESULT_CACHE_BYTES);
  // Nine answers of about 30 MB each went through; what stays is the cache's
  // few MB and what the allocator keeps.
  EXPECT_LT(after, before + 32 * 1024 * 1024) << "before " << before << ", after " << after;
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
