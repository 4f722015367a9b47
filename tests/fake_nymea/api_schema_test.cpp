// The fake speaks nymea's published API: its replies to the core methods match
// the "returns" shapes of api.json, and the client's requests match "params".
// Skipped when the reference data is not there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "fakes/fake_nymea.hpp"
#include "tavrik/json.hpp"

using namespace tavrik;
using namespace tavrik::fakes;

namespace {

// The reference schema and the two household fixtures that the fake is built from. The schema's
// absence makes every test here skip.
const std::string API_PATH = std::string(TAVRIK_SHARED_DIR) + "/nymea/api.json";
const std::string FULL = std::string(TAVRIK_FIXTURES_DIR) + "/household_full.json";
const std::string PV_ONLY = std::string(TAVRIK_FIXTURES_DIR) + "/household_pv_only.json";

// Reads the whole file and parses it. The path is handed to parse_json along with the text.
json read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_json(ss.str(), path);
}

// Checks JSON values against api.json's notation: a basic type name, "$ref:"
// into types/enums/flags, a one-element list for lists, and objects whose keys
// may carry the prefixes "o:" (optional), "r:" (read-only), "d:" (deprecated).
// Objects are checked strictly: a key the schema does not name is an error.
class ApiSchema {
 public:
  explicit ApiSchema(json api) : api_(std::move(api)) {}

  // Gathers every mismatch rather than stopping at the first, so an empty result means the value
  // fits. Messages start with `path`, "$" for the root.
  std::vector<std::string> check(const json& value, const json& schema,
                                 const std::string& path = "$") const {
    std::vector<std::string> errors;
    check_into(value, schema, path, errors);
    return errors;
  }

  // Uses at(), so a method name missing from api.json throws instead of returning null.
  const json& method(const std::string& name) const { return api_.at("methods").at(name); }

 private:
  // A type name that is not listed here gives false. A misspelt basic type in the schema therefore
  // shows up as an error instead of passing.
  static bool basic_ok(const std::string& type, const json& v) {
    static const std::regex uuid(
        R"(\{?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}?)");
    if (type == "Bool") return v.is_boolean();
    if (type == "Int") return v.is_number_integer();
    // Accepts signed integers that are not negative as well as unsigned ones. A JSON value built
    // in code from an int literal is stored signed.
    if (type == "Uint") return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    if (type == "Double") return v.is_number();
    if (type == "String" || type == "Time" || type == "Color") return v.is_string();
    // The braces are optional, so both the plain and the braced form pass. The `good` thing below
    // uses one of each.
    if (type == "Uuid") return v.is_string() && std::regex_match(v.get<std::string>(), uuid);
    if (type == "Variant") return true;
    if (type == "Object") return v.is_object();
    if (type == "StringList")
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
    return false;
  }

  // Dispatches on the kind of schema. A string is a "$ref:" or a basic type name, an array is a
  // list, and anything else is an object shape.
  void check_into(const json& v, const json& schema, const std::string& path,
                  std::vector<std::string>& errors) const {
    auto fail = [&](const std::string& what) { errors.push_back(path + ": " + what); };
    if (schema.is_string()) {
      const std::string s = schema;
      if (s.rfind("$ref:", 0) == 0) {
        const std::string name = s.substr(5);
        // References are resolved against types first, then enums, then flags. A type is checked
        // recursively under the same path.
        if (api_["types"].contains(name)) return check_into(v, api_["types"][name], path, errors);
        if (api_["enums"].contains(name)) {
          const json& values = api_["enums"][name];
          // An enum value must be a string equal to one of the listed names. A number or a name
          // that is not listed fails.
          if (!v.is_string() || std::find(values.begin(), values.end(), v) == values.end())
            fail(fmt::format("{} is no {}", v.dump(), name));
          return;
        }
        if (api_["flags"].contains(name)) {
          // A flags value must be a list, and each element is checked against the flag's first
          // schema entry.
          if (!v.is_array()) return fail(fmt::format("{} is no list of {}", v.dump(), name));
          for (std::size_t i = 0; i < v.size(); ++i)
            check_into(v[i], api_["flags"][name][0], fmt::format("{}[{}]", path, i), errors);
          return;
        }
        // A name found in none of the three tables is reported rather than skipped, so a schema
        // typo cannot pass silently.
        return fail("unknown reference " + name);
      }
      if (!basic_ok(s, v)) fail(fmt::format("{} is no {}", v.dump(), s));
      return;
    }
    if (schema.is_array()) {
      // Every element is checked against schema[0], and paths become e.g. "$.states[0]". An empty
      // list always fits.
      if (!v.is_array()) return fail(fmt::format("{} is no list", v.dump()));
      for (std::size_t i = 0; i < v.size(); ++i)
        check_into(v[i], schema[0], fmt::format("{}[{}]", path, i), errors);
      return;
    }
    if (!v.is_object()) return fail(fmt::format("{} is no object", v.dump()));
    std::set<std::string> known;
    for (const auto& [raw_key, sub] : schema.items()) {
      std::string key = raw_key;
      bool optional = false;
      // Strips any run of o:, r: and d: prefixes, e.g. "o:r:name" becomes "name" marked optional.
      // Only o: makes a key optional.
      while (key.size() > 2 && key[1] == ':' && std::string("ord").find(key[0]) != std::string::npos) {
        optional = optional || key[0] == 'o';
        key = key.substr(2);
      }
      known.insert(key);
      // A required key that is absent is an error. An optional one is skipped, but its name is
      // still recorded as known.
      if (!v.contains(key)) {
        if (!optional) fail("missing key '" + key + "'");
        continue;
      }
      check_into(v[key], sub, path + "." + key, errors);
    }
    // Strict objects: any key of the value not named by the shape, compared after stripping the
    // prefixes, is an error.
    for (const auto& [k, _] : v.items())
      if (!known.count(k)) fail("unexpected key '" + k + "'");
  }

  json api_;
};

class ApiSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body. `schema` is set only when the file exists.
    if (!std::filesystem::exists(API_PATH)) GTEST_SKIP() << "no nymea API reference at " << API_PATH;
    schema = std::make_unique<ApiSchema>(read_file(API_PATH));
  }

  // Sends one request and checks the reply's frame and its params against the
  // method's "returns"; gives the params.
  json checked(FakeNymea& fake, FakeSession& session, const std::string& method,
               const json& params = json::object(), const std::optional<std::string>& token = {}) {
    // `id` grows with each request, so the reply must echo this call's id and not a stale one.
    json request = {{"id", ++id}, {"method", method}, {"params", params}};
    if (token) request["token"] = *token;
    const FakeResponse r = fake.handle(request, session);
    EXPECT_TRUE(r.reply.has_value());
    // With no reply the expectation above has already failed. A null json is returned so callers
    // can go on.
    if (!r.reply) return json();
    const json& reply = *r.reply;
    EXPECT_EQ(reply.value("id", json()), id);
    // Every checked call must succeed at the frame level, including the wrong-password
    // Authenticate. Only its params' shape is judged.
    EXPECT_EQ(reply.value("status", json()), "success") << reply.dump();
    // The method name is the path prefix, so errors read e.g. "JSONRPC.Hello.token: ...".
    const auto errors =
        schema->check(reply.value("params", json()), schema->method(method).at("returns"), method);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    return reply.value("params", json());
  }

  std::unique_ptr<ApiSchema> schema;
  int id = 0;
};

}  // namespace

// Guards against a checker that accepts everything. A well-formed Thing must pass, and each
// variant below must fail.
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
  // Each copy breaks one rule: a missing required key, an unexpected key, a value outside an enum,
  // an id that is no UUID, and a required key missing inside a nested list element.
  std::vector<json> bad(5, good);
  bad[0].erase("thingClassId");
  bad[1]["color"] = "red";
  bad[2]["setupStatus"] = "Done";
  bad[3]["id"] = "thing-1";
  bad[4]["states"][0].erase("filter");
  for (const auto& b : bad) EXPECT_FALSE(schema->check(b, thing_schema).empty()) << b.dump();
  // A list of the wrong basic type, and a list holding a value that is no valid member of
  // CreateMethods, must both be refused.
  EXPECT_FALSE(schema->check(json::array({1}), json::array({"Bool"})).empty());
  EXPECT_FALSE(schema->check(json::array({"CreateMethodX"}), "$ref:CreateMethods").empty());
}

TEST_F(ApiSchemaTest, RepliesMatchTheReturnShapes) {
  // The same login-and-query sequence runs against both households, so each fixture's replies are
  // shape-checked.
  for (const std::string& path : {FULL, PV_ONLY}) {
    SCOPED_TRACE(path);
    FakeNymea fake = FakeNymea::from_household_file(path);
    fake.set_credentials("admin", "secret");
    FakeSession session;
    // Hello without a token, then a failed and a successful Authenticate. The token from the last
    // call is used for every later request.
    checked(fake, session, "JSONRPC.Hello", {{"locale", "de_DE"}});
    checked(fake, session, "JSONRPC.Authenticate",
            {{"username", "admin"}, {"password", "wrong"}, {"deviceName", "test"}});
    const json auth = checked(fake, session, "JSONRPC.Authenticate",
                              {{"username", "admin"}, {"password", "secret"}, {"deviceName", "test"}});
    const std::string token = auth.at("token");
    const json hello = checked(fake, session, "JSONRPC.Hello", json::object(), token);
    EXPECT_EQ(hello.at("authenticated"), true);

    const json classes = checked(fake, session, "Integrations.GetThingClasses", json::object(), token);
    // Filtering by the first class's id must give exactly that one class back.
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
    // An id of no thing must still give a success reply whose params fit the returns shape.
    const std::string nobody = "a0000000-0000-4000-a000-999999999999";
    checked(fake, session, "Integrations.GetThings", {{"thingId", nobody}}, token);
    checked(fake, session, "Integrations.GetStateValues", {{"thingId", nobody}}, token);

    // A writable state's action, accepted and refused.
    const json& pv = things["things"][1];
    // things[1] is taken as the PV thing. The action type id is the id of its "enableExportLimit"
    // state.
    const std::string limit = fake.state_type_id(pv["id"], "enableExportLimit");
    const json ok = checked(fake, session, "Integrations.ExecuteAction",
                            {{"thingId", pv["id"]},
                             {"actionTypeId", limit},
                             {"params", {{{"paramTypeId", limit}, {"value", true}}}}},
                            token);
    // A boolean value for the writable state is accepted.
    EXPECT_EQ(ok["thingError"], "ThingErrorNoError");
    const json refused = checked(fake, session, "Integrations.ExecuteAction",
                                 {{"thingId", pv["id"]},
                                  {"actionTypeId", limit},
                                  {"params", {{{"paramTypeId", limit}, {"value", "yes"}}}}},
                                 token);
    // The string "yes" is refused with ThingErrorInvalidParameter, yet still inside a success
    // frame.
    EXPECT_EQ(refused["thingError"], "ThingErrorInvalidParameter");
  }
}

TEST_F(ApiSchemaTest, ClientRequestsMatchTheParamShapes) {
  FakeNymea fake = FakeNymea::from_household_file(FULL);
  fake.set_credentials("admin", "secret");
  // Drives the fake through the real client, then checks what the client sent, as recorded in the
  // fake's call log.
  InProcessNymeaClient client(fake, "admin", "secret");
  client.handshake();
  const json classes = client.get_thing_classes();
  const json things = client.get_things();
  const std::string battery = things["things"][3]["id"];
  client.get_state_types(things["things"][3]["thingClassId"]);
  client.get_state_vals(battery);
  client.execute_action(battery, fake.state_type_id(battery, "forcePower"), -1200.0);

  int checked_calls = 0;
  for (const auto& call : fake.call_log()) {
    // Methods under the "TavrikEnergy." prefix are left out of the params check.
    if (call.method.rfind("TavrikEnergy.", 0) == 0) continue;
    SCOPED_TRACE(call.method);
    const auto errors = schema->check(call.params, schema->method(call.method).at("params"));
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    ++checked_calls;
  }
  // The count pins how many logged calls were checked. A change in the client's handshake or in
  // the calls above changes it.
  EXPECT_EQ(checked_calls, 7);
}

TEST_F(ApiSchemaTest, ErrorRepliesHaveNymeasFrame) {
  FakeNymea fake = FakeNymea::from_household_file(PV_ONLY);
  fake.set_credentials("admin", "secret");
  FakeSession session;
  // These requests are sent without a token. The first comes before any Hello, the second names an
  // unknown method, and the third comes after Hello but unauthenticated.
  const json before_hello = *fake.handle({{"id", 1}, {"method", "Integrations.GetThings"}}, session).reply;
  fake.handle({{"id", 2}, {"method", "JSONRPC.Hello"}}, session);
  const json unknown = *fake.handle({{"id", 3}, {"method", "Integrations.Nope"}}, session).reply;
  const json unauthorized = *fake.handle({{"id", 4}, {"method", "Integrations.GetThings"}}, session).reply;
  // Checked strictly, so an error frame may carry only id, status and error. An extra key such as
  // params fails.
  const json frame = {{"id", "Int"}, {"status", "String"}, {"error", "String"}};
  for (const auto& r : {before_hello, unknown, unauthorized})
    EXPECT_TRUE(schema->check(r, frame).empty()) << r.dump();
  EXPECT_EQ(before_hello["status"], "error");
  EXPECT_EQ(unknown["status"], "error");
  EXPECT_EQ(unauthorized["status"], "unauthorized");
}
