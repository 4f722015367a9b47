// Hostile answers of the services and hostile cache files: nesting at and
// beyond the bound, oversize, NUL. Each reader ends in its failure path (a
// failed request, the PV fallback, a refused cache file, a failed plan) and
// the process goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/optimizer/http_client.hpp"

using namespace tavrik;
using namespace tavrik::opttest;
using fakes::FakeHttpServer;
using optimizer::TavOptUrls;

namespace {

using HostileAnswerTest = OptimizerTest;

// Gives `levels` opening brackets, then `inner`, then as many closing brackets, so the nesting
// depth equals `levels`: deep(2, "1") is "[[1]]".
std::string deep(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Only the body is set; every other field of the reply keeps its default.
fakes::HttpReply raw(std::string body) {
  fakes::HttpReply reply;
  reply.body = std::move(body);
  return reply;
}

// Each nesting case must log an error containing this text, found by substring search.
const char* const TOO_DEEP = "nested deeper than 64 levels";

// One hostile case: `says` is a part that the logged error must contain, not the whole message.
struct Hostile {
  const char* name;
  fakes::HttpReply reply;
  const char* says;
};

// The bodies every service answer is tried with.
std::vector<Hostile> hostile_bodies() {
  // "65 levels" is one past the bound of 64. The object case adds the braces as one more level, so
  // it is 100,001 deep. The NUL bodies are built with an explicit length because a plain C string
  // would end at the NUL: in the first, bytes 0 to 6 are {"a": " and byte 7 is the NUL; in "{}\0{"
  // the NUL is byte 2.
  return {
      {"65 levels", raw(deep(65)), TOO_DEEP},
      {"100,000 levels", raw(deep(100000)), TOO_DEEP},
      {"100,000 levels in an object", raw("{\"a\": " + deep(100000) + "}"), TOO_DEEP},
      {"100,000 levels never closed", raw(std::string(100000, '[')), TOO_DEEP},
      {"oversize", FakeHttpServer::oversize(optimizer::MAX_ANSWER_BYTES + 10), "exceeds"},
      {"NUL", raw(std::string("{\"a\": \"\0\"}", 10)), "Malformed optimizer answer: not JSON at byte 7"},
      {"NUL after the answer", raw(std::string("{}\0{", 4)), "not JSON at byte 2"},
  };
}

// Every hostile body is answered to the same client, and each one must give an empty result and
// exactly one error. The 64-level answer at the end then shows that the client still reads the
// next answer after all these failures.
TEST_F(HostileAnswerTest, CloudAnswersAreFailedRequestsAndTheNextOneIsAskedAgain) {
  auto client = make_client();
  const std::string path(TavOptUrls::STANDARD_ELECTRIC_LOAD_PROFILE);
  for (const Hostile& h : hostile_bodies()) {
    SCOPED_TRACE(h.name);
    opti.server.inject("", h.reply);
    // The capture is made inside the loop, so each case counts only its own errors.
    logging::ScopedCapture cap;
    EXPECT_FALSE(client->POST(path, "{}").has_value());
    const auto errors = cap->messages(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // The message is cut to 200 characters in the failure output because a body can be 100,000
    // bytes long.
    EXPECT_NE(errors[0].find(h.says), std::string::npos) << errors[0].substr(0, 200);
    EXPECT_NE(errors[0].find(": POST request failed."), std::string::npos);
  }
  // 64 levels are read.
  opti.server.inject("", raw("{\"a\": " + deep(63, "1") + "}"));
  const auto answer = client->POST(path, "{}");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json_text(*answer), "{\"a\": " + deep(63, "1") + "}");
}

// Each block builds a fresh client, so the state left by one failure path cannot reach the next
// path or the next hostile body.
TEST_F(HostileAnswerTest, EachServiceAnswerEndsInItsFailurePath) {
  for (const Hostile& h : hostile_bodies()) {
    SCOPED_TRACE(h.name);
    {
      // The load profile: the pass fails, the energy manager plans again.
      auto client = planned_client();
      opti.server.inject("api/forecast/v1/electric", h.reply);
      EXPECT_THROW(client->update_all(), AssertionError);
      // The timestamp stays at 0 because the failed pass never reaches the point where it is set.
      EXPECT_EQ(client->last_optimized_ts, 0);
    }
    {
      // The optimisation: no answer, so no charging schedule.
      auto client = planned_client();
      opti.server.inject("api/hems-pv", h.reply);
      // This call is expected to return rather than throw; the hostile answer only leaves opti_out
      // empty.
      client->update_all();
      EXPECT_FALSE(client->opti_out.has_value());
    }
    {
      // The expected-peak fallback after a failed public forecast: the pass fails.
      auto client = planned_client();
      // With the cache off, the public service is asked and its 503 leads to the expected-peak
      // fallback, which then gets the hostile body. Code 35 shows that the fallback was reached.
      client->use_cached_pv_forecast = false;
      pv.server.inject("", FakeHttpServer::status(503));
      opti.server.inject("api/forecast/v1/pv/expected-peak", h.reply);
      logging::ScopedCapture cap;
      EXPECT_THROW(client->update_all(), AssertionError);
      EXPECT_TRUE(cap->has_code(35));
    }
  }
}

// The root object and the three brackets are 4 levels, and the value adds 60 more, for 64 in all:
// the reader accepts it, and the number check that writes the value refuses it.
TEST_F(HostileAnswerTest, ValuesNestedToTheBoundShowInTheErrorsOfTheirChecks) {
  // 64 levels in all: read, then refused by the check that writes the value.
  const std::string value = deep(60, "1");
  {
    auto client = planned_client();
    opti.server.inject("api/forecast/v1/electric", raw("{\"t\": [[[" + value + "]]]}"));
    try {
      client->update_all();
      // This is reached only if nothing was thrown; an exception of any type other than TypeError
      // leaves the test and fails it.
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("not a number: [[[" + value + "]]]"), std::string::npos);
    }
  }
  {
    // The optimisation's plan: the schedule fails for the value.
    auto client = planned_client();
    // The answer is set directly, without any request. The root object, "heatpump" and the
    // "schedule" array are 3 levels, and deep(61) adds 61 more, which again makes 64.
    client->opti_out = parse_ordered_json("{\"heatpump\": {\"timestamps\": [\"" +
                                          optimizer::slot_text(PLAN_START) + "\"], \"schedule\": [" +
                                          deep(61, "1") + "]}}");
    try {
      client->gen_sg_ready_schedule();
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("not a number: " + deep(61, "1")), std::string::npos);
    }
  }
}

TEST_F(HostileAnswerTest, PublicPvAnswersFallBackAndAreNotCached) {
  // The root and "result" are 2 levels, and deep(63) adds 63 more, giving 65. The NUL case again
  // needs an explicit length of 13 to keep the NUL byte.
  const std::vector<Hostile> cases = {
      {"65 levels", raw("{\"result\": {\"watts\": " + deep(63) + "}}"), TOO_DEEP},
      {"100,000 levels", raw(deep(100000)), TOO_DEEP},
      {"NUL", raw(std::string("{\"result\": \0}", 13)), "not JSON"},
      {"oversize", FakeHttpServer::oversize(optimizer::MAX_ANSWER_BYTES + 10), "exceeds"},
  };
  for (const Hostile& h : cases) {
    SCOPED_TRACE(h.name);
    auto client = planned_client();
    client->gen_slots();
    pv.server.inject("", h.reply);
    logging::ScopedCapture cap;
    client->update_pv_forecast();
    // These are the captured messages that carry code 34.
    const auto w34 = coded(*cap, 34);
    ASSERT_EQ(w34.size(), 1u);
    EXPECT_NE(w34[0].find(h.says), std::string::npos) << w34[0].substr(0, 200);
    EXPECT_TRUE(cap->has_code(35));  // the fallback serves
    // The fallback still fills all 96 slots of the plan.
    EXPECT_EQ(client->pv_conf.forecast.size(), 96u);
    // A refused answer is not written to the cache.
    EXPECT_FALSE(dir.exists("pv_forecast_cached_0.json"));
  }
}

TEST_F(HostileAnswerTest, HostileCacheFilesAreRefusedAndFetchedAnew) {
  struct Case {
    const char* name;
    std::string content;
    const char* says;
  };
  // The "65 levels" case is the root plus deep(64). An unclosed run of braces is reported as
  // malformed rather than as too deep. The oversize file is one byte over MAX_PV_CACHE_BYTES.
  const std::vector<Case> cases = {
      {"65 levels", "{\"result\": {\"watts\": {}}, \"x\": " + deep(64) + "}", TOO_DEEP},
      {"100,000 levels", deep(100000), TOO_DEEP},
      {"100,000 levels never closed", std::string(100000, '{'), "Malformed PV forecast answer"},
      {"NUL", std::string("{\"result\": {\"watts\": {\"\0\": 1}}}", 30), "Malformed PV forecast answer"},
      {"oversize", std::string(optimizer::MAX_PV_CACHE_BYTES + 1, ' '), "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_private_file(dir.file("pv_forecast_cached_0.json"), c.content);
    // The calls are cleared so that the count below covers only this pass.
    pv.server.clear_calls();
    auto client = planned_client();
    client->gen_slots();
    logging::ScopedCapture cap;
    client->update_pv_forecast();
    const auto w33 = coded(*cap, 33);
    ASSERT_EQ(w33.size(), 1u);
    EXPECT_NE(w33[0].find(c.says), std::string::npos) << w33[0].substr(0, 200);
    EXPECT_EQ(pv.server.count(), 1u);  // fetched anew, and cached again
    EXPECT_FALSE(cap->has_code(34));
    // The refused file has been overwritten by the fresh answer.
    EXPECT_NE(dir.read("pv_forecast_cached_0.json"), c.content);
  }
}

}  // namespace
