// The fake speaks nymea's published API: its replies to the core methods match
// the "returns" shapes of api.json, and the client's requests match "params".
// Skipped when the reference data is not there.
#include "sim/paths.hpp"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/api_schema.hpp"
#include "sim/fake_nymea.hpp"
#include "tavrik/core/json.hpp"

using namespace tavrik;
using namespace tavrik::fakes;

namespace {

// The schema file and the two household files come from the shared sim data directories.
const std::string API_PATH = tavrik::sim::shared_dir() + "/nymea/api.json";
const std::string FULL = tavrik::sim::households_dir() + "/household_full.json";
const std::string PV_ONLY = tavrik::sim::households_dir() + "/household_pv_only.json";


using tavrik::testing::ApiSchema;

class ApiSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also skips the test body, so schema is never used when the file is
    // absent.
    if (!std::filesystem::exists(API_PATH)) GTEST_SKIP() << "no nymea API reference at " << API_PATH;
    // ApiSchema::load's result is dereferenced and copied into a unique_ptr that the fixture owns.
    schema = std::make_unique<ApiSchema>(*ApiSchema::load(API_PATH));
  }

  // Sends one request and checks the reply's frame and its params against the
  // method's "returns"; gives the params.
  json checked(FakeNymea& fake, FakeSession& session, const std::string& method,
               const json& params = json::object(), const std::optional<std::string>& token = {}) {
    // The id is pre-incremented, so the first request has id 1 and each reply is matched against
    // the current counter.
    json request = {{"id", ++id}, {"method", method}, {"params", params}};
    // The token member is present only when a token is given.
    if (token) request["token"] = *token;
    const FakeResponse r = fake.handle(request, session);
    EXPECT_TRUE(r.reply.has_value());
    // With no reply the result is null json, so later .at() lookups on it throw.
    if (!r.reply) return json();
    const json& reply = *r.reply;
    // The reply must echo the request id and have status "success".
    EXPECT_EQ(reply.value("id", json()), id);
    EXPECT_EQ(reply.value("status", json()), "success") << reply.dump();
    // Throws if the schema has no such method or the method has no "returns".
    const auto errors =
        schema->check(reply.value("params", json()), schema->method(method).at("returns"), method);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    return reply.value("params", json());
  }

  std::unique_ptr<ApiSchema> schema;
  // The counter is shared by every checked() call in one test.
  int id = 0;
};

}  // namespace

// Checks that the schema checker rejects malformed input, so that an empty error list elsewhere
// means something.
TEST_F(ApiSchemaTest, CheckerIsNotVacuous) {
  const json thing_schema = "$ref:Thing";
  const json good = {{"id", "a0000000-0000-4000-a000-000000000001"},
                     {"thingClassId", "{c0000000-0000-4000-a000-000000000001}"},
                     {"params", json::array()},
                     {"setupError", "ThingErrorNoError"},
                     {"setupStatus", "ThingSetupStatusComplete"},
                     {"setupComplete", true},
                     {"states", {{{"stateTypeId", "50000100-0000-4000-a000-000000000001"},
                                  {"value", 1.5},
                                  {"filter", "StateValueFilterNone"}}}}};
  EXPECT_TRUE(schema->check(good, thing_schema).empty());
  // Each of the five copies breaks the good Thing in one way: a missing key, an extra key, an
  // unknown enum value, an id of another form, and a nested state without filter.
  std::vector<json> bad(5, good);
  bad[0].erase("thingClassId");
  bad[1]["color"] = "red";
  bad[2]["setupStatus"] = "Done";
  bad[3]["id"] = "thing-1";
  bad[4]["states"][0].erase("filter");
  for (const auto& b : bad) EXPECT_FALSE(schema->check(b, thing_schema).empty()) << b.dump();
  EXPECT_FALSE(schema->check(json::array({1}), json::array({"Bool"})).empty());
  EXPECT_FALSE(schema->check(json::array({"CreateMethodX"}), "$ref:CreateMethods").empty());
}

TEST_F(ApiSchemaTest, RepliesMatchTheReturnShapes) {
  for (const std::string& path : {FULL, PV_ONLY}) {
    SCOPED_TRACE(path);
    FakeNymea fake = FakeNymea::from_household_file(path);
    fake.set_credentials("admin", "secret");
    FakeSession session;
    checked(fake, session, "JSONRPC.Hello", {{"locale", "de_DE"}});
    // A wrong password still gets a success-status reply whose params match the returns shape.
    checked(fake, session, "JSONRPC.Authenticate",
            {{"username", "admin"}, {"password", "wrong"}, {"deviceName", "test"}});
    const json auth = checked(fake, session, "JSONRPC.Authenticate",
                              {{"username", "admin"}, {"password", "secret"}, {"deviceName", "test"}});
    // The token from the successful log-in authorises every later request.
    const std::string token = auth.at("token");
    const json hello = checked(fake, session, "JSONRPC.Hello", json::object(), token);
    EXPECT_EQ(hello.at("authenticated"), true);

    const json classes = checked(fake, session, "Integrations.GetThingClasses", json::object(), token);
    // Filtering by the first class id must return exactly one class.
    const json first_class = classes.at("thingClasses").at(0).at("id");
    EXPECT_EQ(checked(fake, session, "Integrations.GetThingClasses",
                      {{"thingClassIds", json::array({first_class})}}, token)["thingClasses"].size(),
              1u);
    const json things = checked(fake, session, "Integrations.GetThings", json::object(), token);
    for (const auto& tc : classes["thingClasses"])
      checked(fake, session, "Integrations.GetStateTypes", {{"thingClassId", tc["id"]}}, token);
    for (const auto& t : things["things"]) {
      checked(fake, session, "Integrations.GetThings", {{"thingId", t["id"]}}, token);
      checked(fake, session, "Integrations.GetStateValues", {{"thingId", t["id"]}}, token);
    }
    // An unknown thing id still gets a success reply that fits the returns shape.
    const std::string nobody = "a0000000-0000-4000-a000-999999999999";
    checked(fake, session, "Integrations.GetThings", {{"thingId", nobody}}, token);
    checked(fake, session, "Integrations.GetStateValues", {{"thingId", nobody}}, token);

    // A writable state's action, accepted and refused.
    const json& pv = things["things"][1];
    // things[1] is taken to be the PV thing with an enableExportLimit state. The same id serves as
    // both the action type and the param type.
    const std::string limit = fake.state_type_id(pv["id"], "enableExportLimit");
    const json ok = checked(fake, session, "Integrations.ExecuteAction",
                            {{"thingId", pv["id"]},
                             {"actionTypeId", limit},
                             {"params", {{{"paramTypeId", limit}, {"value", true}}}}},
                            token);
    EXPECT_EQ(ok["thingError"], "ThingErrorNoError");
    // A null value is refused through thingError, while the reply status stays "success".
    const json refused = checked(fake, session, "Integrations.ExecuteAction",
                                 {{"thingId", pv["id"]},
                                  {"actionTypeId", limit},
                                  {"params", {{{"paramTypeId", limit}, {"value", nullptr}}}}},
                                 token);
    EXPECT_EQ(refused["thingError"], "ThingErrorInvalidParameter");
  }
}

TEST_F(ApiSchemaTest, ClientRequestsMatchTheParamShapes) {
  FakeNymea fake = FakeNymea::from_household_file(FULL);
  fake.set_credentials("admin", "secret");
  InProcessNymeaClient client(fake, "admin", "secret");
  client.handshake();
  const json classes = client.get_thing_classes();
  const json things = client.get_things();
  // things[3] is taken to be the battery.
  const std::string battery = things["things"][3]["id"];
  client.get_state_types(things["things"][3]["thingClassId"]);
  client.get_state_vals(battery);
  client.execute_action(battery, fake.state_type_id(battery, "forcePower"), -1200.0);

  int checked_calls = 0;
  for (const auto& call : fake.call_log()) {
    // Calls whose names start with "TavrikEnergy." are skipped because the nymea API has no schema
    // for them.
    if (call.method.rfind("TavrikEnergy.", 0) == 0) continue;
    SCOPED_TRACE(call.method);
    const auto errors = schema->check(call.params, schema->method(call.method).at("params"));
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    ++checked_calls;
  }
  // This pins how many checked requests the client calls above send.
  EXPECT_EQ(checked_calls, 7);
}

TEST_F(ApiSchemaTest, ErrorRepliesHaveNymeasFrame) {
  FakeNymea fake = FakeNymea::from_household_file(PV_ONLY);
  fake.set_credentials("admin", "secret");
  FakeSession session;
  // A first message other than Hello closes the connection without a reply.
  const auto before_hello = fake.handle({{"id", 1}, {"method", "Integrations.GetThings"}}, session);
  EXPECT_TRUE(before_hello.drop_connection);
  EXPECT_FALSE(before_hello.reply.has_value());
  fake.handle({{"id", 2}, {"method", "JSONRPC.Hello"}}, session);
  // A request without id is answered with id 0 and a parse error.
  const json no_id = *fake.handle({{"method", "JSONRPC.Hello"}}, session).reply;
  const json unknown = *fake.handle({{"id", 3}, {"method", "Integrations.Nope"}}, session).reply;
  // Credentials are set and no token is given, so status is "unauthorized".
  const json unauthorized = *fake.handle({{"id", 4}, {"method", "Integrations.GetThings"}}, session).reply;
  // All three error replies must fit this frame: an Int id, a String status and a String error.
  const json frame = {{"id", "Int"}, {"status", "String"}, {"error", "String"}};
  for (const auto& r : {no_id, unknown, unauthorized})
    EXPECT_TRUE(schema->check(r, frame).empty()) << r.dump();
  EXPECT_EQ(no_id["id"], 0);
  EXPECT_EQ(no_id["error"], "Error parsing command. Missing 'id'");
  EXPECT_EQ(unknown["status"], "error");
  EXPECT_EQ(unknown["error"], "No such method");
  EXPECT_EQ(unauthorized["status"], "unauthorized");
}
