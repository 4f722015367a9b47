// The fake nymea through the in-process client: handshake, authentication,
// every client operation against the households, actions, failure injection
// and the control namespace.
#include "sim/paths.hpp"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "sim/fake_nymea.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/nymea/nymea_client.hpp"

using namespace tavrik;
using namespace tavrik::fakes;

namespace {

// Drives the fake nymea server through its in-process client and through direct handle and
// handle_text calls, checking replies, side effects and the logs the fake keeps. Each TEST_F
// fixture builds a fresh FakeNymea from the full household file and makes a manual clock, starting
// at 1700000000.0, the active one, so the lock-out, injected delays and logged times move only
// when a test advances that clock. Raw FakeSession objects let tests send requests the client
// would never build. The client covers the normal path of handshake, reconnect, typed getters and
// setters, and the FakeNymea control calls.
const std::string FULL = tavrik::sim::households_dir() + "/household_full.json";
const std::string PV_ONLY = tavrik::sim::households_dir() + "/household_pv_only.json";

// Builds a fixed-form id with n zero-padded to twelve digits, so thing(4) gives
// a0000000-0000-4000-a000-000000000004; tests wrap such ids in braces to check that lookups match
// them with or without braces.
std::string thing(int n) { return fmt::format("a0000000-0000-4000-a000-{:012d}", n); }
// Same pattern with another leading group; thing_class(4) is the class the battery thing thing(4)
// refers to in the full household, as CoreOperations checks.
std::string thing_class(int n) { return fmt::format("c0000000-0000-4000-a000-{:012d}", n); }

// Only the things the tests act on get names, so the numbers have gaps; thing(12) is read directly
// in LoadsBothFixtures.
const std::string GRID_METER = thing(1);
const std::string PV_SOUTH = thing(2);
const std::string BATTERY = thing(4);
const std::string SG_HEAT_PUMP = thing(5);
const std::string HEATING_ROD = thing(7);
const std::string SWITCH = thing(8);
const std::string CHARGER = thing(9);
const std::string GRID_SUPPORT = thing(11);
const std::string EPEX = thing(13);

// Reads the whole file into memory and hands its text to parse_json together with the path.
json read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_json(ss.str(), path);
}

// The JSON number kind ("int" or "float"), or the JSON type for other values.
// Integers count as one kind, signed or not: the wire does not tell them apart.
std::string kind(const json& j) {
  // The float test must come first because is_number is also true for floats; this keeps 3000.0
  // and 3000 apart as kinds, although json compares them as equal values.
  if (j.is_number_float()) return "float";
  if (j.is_number()) return "int";
  return json_type_name(j);
}

// The value of a state in a GetStateValues list.
json value_of(const json& values, const std::string& state_type_id) {
  // A linear search over the list; a null json comes back when no entry carries the id.
  for (const auto& v : values)
    if (v["stateTypeId"] == state_type_id) return v;
  return json();
}

// Members are built in declaration order: the fake loads the full household, then the manual clock
// is created, then scoped makes that clock active for the test's lifetime, which lock-out expiry,
// injected delays and logged call times rely on.
class FakeNymeaTest : public ::testing::Test {
 protected:
  FakeNymea fake = FakeNymea::from_household_file(FULL);
  ManualClock clock{1700000000.0};
  ScopedClock scoped{clock};
};

// Expects `fn` to throw NymeaRequestError with the given status.
template <class Fn>
NymeaRequestError expect_request_error(Fn fn, const std::string& status) {
  // Returns the caught error so callers can check error_text or other fields; an exception of any
  // other type leaves this function and gtest reports it.
  try {
    fn();
  } catch (const NymeaRequestError& e) {
    EXPECT_EQ(e.status, status) << e.what();
    return e;
  }
  // When fn returns normally the failure is recorded and a blank error is returned, so callers
  // that read fields of the result still compile and run.
  ADD_FAILURE() << "no NymeaRequestError";
  return NymeaRequestError("", "", "");
}

}  // namespace

// --- handshake and authentication ------------------------------------------------------

TEST_F(FakeNymeaTest, ClosesAConnectionThatDoesNotStartWithHello) {
  // No handshake is done, so the first request is not a Hello; the fake closes the connection, the
  // client reports NymeaConnectionLost and stays closed.
  InProcessNymeaClient client(fake);
  EXPECT_THROW(client.get_things(), NymeaConnectionLost);
  EXPECT_FALSE(client.session().hello);
  EXPECT_TRUE(client.closed());

  // Clearing the logs here means the Hello sent by the handshake below is the only one counted.
  fake.clear_logs();
  client.reconnect();
  client.handshake();
  EXPECT_TRUE(client.session().hello);
  EXPECT_FALSE(client.authenticated());
  // No credentials are set, so the unauthenticated session may read all 13 things of the full
  // household.
  EXPECT_EQ(client.get_things()["things"].size(), 13u);
  // Hello is logged with the locale the client sends.
  const auto hellos = fake.calls("JSONRPC.Hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].params, json({{"locale", "en_US"}}));
  // The logged time equals the clock's start value because nothing has advanced the clock yet.
  EXPECT_EQ(hellos[0].time, 1700000000.0);
}

TEST_F(FakeNymeaTest, Authentication) {
  fake.set_credentials("admin", "secret");

  // Credentials that match those set on the fake let the handshake log in and store a token in the
  // session.
  InProcessNymeaClient good(fake, "admin", "secret");
  good.handshake();
  EXPECT_TRUE(good.authenticated());
  EXPECT_TRUE(good.session().token.has_value());
  EXPECT_EQ(good.get_things()["things"].size(), 13u);

  // Hello needs no token; any other request without a valid one is
  // unauthorized, the connection is closed after the answer and for 3 s new
  // connections are closed before their first request is answered.
  FakeSession session;
  // A bare FakeSession bypasses the client so requests can be sent with no token or with a bogus
  // one.
  const json hello = *fake.handle({{"id", 1}, {"method", "JSONRPC.Hello"}}, session).reply;
  EXPECT_EQ(hello["params"]["authenticationRequired"], true);
  // A missing token and an unknown one take the same path; each pass ends after the full 3 s, so
  // the next pass starts with no lock-out.
  for (const json& token : {json(), json("bogus")}) {
    SCOPED_TRACE(token.dump());
    json request = {{"id", 2}, {"method", "Integrations.GetThings"}};
    // The null entry stands for the missing token and adds no token field.
    if (!token.is_null()) request["token"] = token;
    const FakeResponse r = fake.handle(request, session);
    EXPECT_EQ(*r.reply, json({{"id", 2},
                              {"status", "unauthorized"},
                              {"error", "Forbidden: Invalid token."}}));
    EXPECT_TRUE(r.close_after);
    EXPECT_TRUE(fake.locked_out());
    InProcessNymeaClient locked(fake);
    // While locked out, a new connection is reset at its first request, here the Hello of the
    // handshake.
    EXPECT_THROW(locked.handshake(), NymeaConnectionReset);
    EXPECT_TRUE(locked.closed());
    // After 2.9 s the lock-out still holds and after 3.0 s in total it is over, so it lasts until
    // exactly 3 s after it began.
    clock.advance(2.9);
    EXPECT_TRUE(fake.locked_out());
    clock.advance(0.1);
    EXPECT_FALSE(fake.locked_out());
  }

  // A refused password: success false, and the same lock-out.
  const json refused = *fake.handle({{"id", 3},
                                     {"method", "JSONRPC.Authenticate"},
                                     {"params", {{"username", "admin"},
                                                 {"password", "wrong"},
                                                 {"deviceName", "t"}}}},
                                    session)
                            .reply;
  // The refused Authenticate is answered with params holding only success false, yet it starts the
  // same lock-out as a bad token.
  EXPECT_EQ(refused["params"], json({{"success", false}}));
  // A client that handshakes right after the refused password runs into that lock-out.
  EXPECT_THROW(InProcessNymeaClient(fake).handshake(), NymeaConnectionReset);
  // Waiting the 3 s out keeps the lock-out from resetting the requests that follow.
  clock.advance(3.0);

  // Tokens do not survive a change of credentials; the client is closed.
  fake.clear_credentials();
  // Clearing and setting the very same credentials again is enough to void the token good holds;
  // its next request is answered unauthorized and the client closes.
  fake.set_credentials("admin", "secret");
  expect_request_error([&] { good.get_things(); }, "unauthorized");
  EXPECT_TRUE(good.closed());
}

// A token nymea does not know: Hello says "authenticated": false and the
// lock-out starts; the connection stays bound to the token its Hello
// presented, so an Authenticate on it is refused and closes it.
TEST_F(FakeNymeaTest, AConnectionIsBoundToTheTokenItsHelloPresented) {
  fake.set_credentials("admin", "secret");
  InProcessNymeaClient first(fake, "admin", "secret");
  first.handshake();
  // The token issued at login is kept to replay it on raw sessions.
  const std::string token = *first.session().token;

  FakeSession kept;
  // A fresh session whose Hello presents a known token is authenticated without any Authenticate
  // and may read things.
  const json known =
      *fake.handle({{"id", 1}, {"method", "JSONRPC.Hello"}, {"token", token}}, kept).reply;
  EXPECT_EQ(known["params"]["authenticated"], true);
  EXPECT_EQ(fake.handle({{"id", 2}, {"method", "Integrations.GetThings"}, {"token", token}}, kept)
                .reply->at("status"),
            "success");

  // Once the fake forgets its tokens, the same token presented in a Hello is unknown:
  // authenticated is false and the lock-out begins.
  fake.forget_tokens();
  FakeSession forgotten;
  const json hello =
      *fake.handle({{"id", 1}, {"method", "JSONRPC.Hello"}, {"token", token}}, forgotten).reply;
  EXPECT_EQ(hello["params"]["authenticated"], false);
  EXPECT_EQ(hello["params"]["authenticationRequired"], true);
  EXPECT_TRUE(fake.locked_out());
  // The right password is still refused on this session, because the session stays bound to the
  // token its Hello presented; the reply asks for a new handshake and the connection closes after
  // it.
  const FakeResponse r = fake.handle({{"id", 2},
                                      {"method", "JSONRPC.Authenticate"},
                                      {"params", {{"username", "admin"},
                                                  {"password", "secret"},
                                                  {"deviceName", "t"}}}},
                                     forgotten);
  EXPECT_EQ(*r.reply, json({{"id", 2},
                            {"status", "unauthorized"},
                            {"error", "Changing the user (token) requires a new handshake"}}));
  EXPECT_TRUE(r.close_after);

  // A client that presents the forgotten token waits the lock-out out and
  // logs in on a new connection.
  clock.advance(3.0);
  // first still holds the forgotten token, so its Hello starts a fresh lock-out; the handshake
  // sleeps LOCKOUT_WAIT_S on the manual clock, then sends a second Hello and one Authenticate and
  // ends up with a different token.
  first.reconnect();
  fake.clear_logs();
  first.handshake();
  EXPECT_TRUE(first.authenticated());
  EXPECT_NE(*first.session().token, token);
  EXPECT_EQ(clock.slept(), JsonRpcNymeaClient::LOCKOUT_WAIT_S);
  EXPECT_EQ(fake.calls("JSONRPC.Hello").size(), 2u);
  EXPECT_EQ(fake.calls("JSONRPC.Authenticate").size(), 1u);
}

// nymea without the energy plug-in knows no TavrikEnergy namespace.
TEST_F(FakeNymeaTest, WithoutTheEnergyPluginTavrikEnergyIsNoNamespace) {
  // With the plug-in switched off, Integrations calls still work while every TavrikEnergy method,
  // known or unknown, gets the namespace error.
  fake.set_energy_plugin(false);
  InProcessNymeaClient client(fake);
  client.handshake();
  EXPECT_EQ(client.get_things()["things"].size(), 13u);
  for (const char* method : {"TavrikEnergy.GetHemsUseCases", "TavrikEnergy.SetTavrikState",
                             "TavrikEnergy.NoSuchThing"}) {
    SCOPED_TRACE(method);
    try {
      client.call(method, json::object());
      FAIL() << "no error";
    } catch (const NymeaRequestError& e) {
      EXPECT_EQ(e.error_text, "No such namespace");
    }
  }
  // Turning it back on takes effect on the same connection, with no reconnect.
  fake.set_energy_plugin(true);
  EXPECT_TRUE(client.get_hems_use_cases().is_object());
}

TEST_F(FakeNymeaTest, HouseholdMayConfigureAuthentication) {
  json h = read_file(PV_ONLY);
  // An auth block in the household data switches on authentication with those credentials for a
  // fake built from it.
  h["auth"] = {{"username", "u"}, {"password", "p"}};
  FakeNymea f(h);
  EXPECT_TRUE(f.auth_required());
  InProcessNymeaClient c(f, "u", "p");
  c.handshake();
  // The pv-only household holds two things.
  EXPECT_EQ(c.get_things()["things"].size(), 2u);
}

// --- every client operation against the full household ---------------------------------

TEST_F(FakeNymeaTest, CoreOperations) {
  InProcessNymeaClient client(fake);
  client.handshake();

  // Thing classes come back keyed by class id, 13 of them for the full household.
  const json classes = client.get_thing_classes();
  ASSERT_EQ(classes.size(), 13u);
  const json& battery_class = classes.at(thing_class(4));
  EXPECT_EQ(battery_class["name"], "Home battery");
  EXPECT_NE(std::find(battery_class["interfaces"].begin(), battery_class["interfaces"].end(),
                      "controllablebattery"),
            battery_class["interfaces"].end());

  // The client keeps of things and state types only what the registry reads;
  // the fake answers with whole records.
  FakeSession raw;
  // The raw session sends Hello with an empty params object; raw_params then returns the untrimmed
  // reply params for comparison with what the client keeps.
  fake.handle({{"id", 1}, {"method", "JSONRPC.Hello"}, {"params", json::object()}}, raw);
  auto raw_params = [&](std::string_view method, const json& params) {
    return fake.handle({{"id", 2}, {"method", method}, {"params", params}}, raw).reply->at("params");
  };

  const json things = client.get_things();
  ASSERT_EQ(things["things"].size(), 13u);
  // The client trims each thing to id and thingClassId; index 3 is the battery, the fourth thing.
  EXPECT_EQ(things["things"][3], json({{"id", BATTERY}, {"thingClassId", thing_class(4)}}));
  // The raw reply carries further fields, such as setupStatus.
  EXPECT_EQ(raw_params(nymea_methods::GET_THINGS, json::object())["things"][3]["setupStatus"],
            "ThingSetupStatusComplete");

  const json types = client.get_state_types(thing_class(4));
  ASSERT_FALSE(types.empty());
  // Each trimmed state type holds exactly two keys, id and name.
  for (const auto& st : types) {
    EXPECT_EQ(st.size(), 2u) << st.dump();
    EXPECT_TRUE(st.contains("id") && st.contains("name")) << st.dump();
  }
  const json raw_types =
      raw_params(nymea_methods::GET_STATE_TYPES, {{"thingClassId", thing_class(4)}})["stateTypes"];
  ASSERT_EQ(raw_types.size(), types.size());
  // Every raw state type must carry all nine listed fields, and the raw list is as long as the
  // trimmed one.
  for (const auto& st : raw_types)
    for (const char* k :
         {"id", "name", "type", "unit", "defaultValue", "displayName", "index", "ioType",
          "possibleValues"})
      EXPECT_TRUE(st.contains(k)) << st.dump() << " lacks " << k;
  // An unknown class id gives an empty list rather than an error.
  EXPECT_TRUE(client.get_state_types("c0000000-0000-4000-a000-999999999999").empty());

  // to_json turns the client's state value list into JSON so value_of can search it; the battery
  // level entry carries its value, its bounds and its filter.
  const json values = to_json(client.get_state_vals(BATTERY));
  const json level = value_of(values, fake.state_type_id(BATTERY, "batteryLevel"));
  EXPECT_EQ(level["value"], 55);
  EXPECT_EQ(level["minValue"], 0);
  EXPECT_EQ(level["maxValue"], 100);
  EXPECT_EQ(level["filter"], "StateValueFilterNone");
  // Ids are matched with or without braces.
  EXPECT_EQ(to_json(client.get_state_vals("{" + BATTERY + "}")), values);
  // An unknown thing id is a request error with a thing-error status, not an empty list.
  expect_request_error([&] { client.get_state_vals(thing(99)); }, "ThingErrorThingNotFound");

  // The simplest action path: a bool state set through its state type id, which the action log
  // later shows serving as the action type id.
  client.execute_action(SWITCH, fake.state_type_id(SWITCH, "power"), true);
  EXPECT_EQ(fake.state_value(SWITCH, "power"), true);
}

TEST_F(FakeNymeaTest, EnergyGettersAnswerTheHouseholdRecords) {
  // The expected records come straight from the energy object of the household file.
  const json energy = read_file(FULL)["energy"];
  InProcessNymeaClient client(fake);
  client.handshake();
  // Maps operation names to client getters so the loop can pair them with ENERGY_OPS entries by
  // name.
  const std::map<std::string, std::function<json()>> getters = {
      {"get_hems_use_cases", [&] { return client.get_hems_use_cases(); }},
      {"get_root_meter", [&] { return client.get_root_meter(); }},
      {"get_phase_limit", [&] { return client.get_phase_limit(); }},
      {"get_dynamic_e_pricing_configs", [&] { return client.get_dynamic_e_pricing_configs(); }},
      {"get_pv_configs", [&] { return client.get_pv_configs(); }},
      {"get_heating_configs", [&] { return client.get_heating_configs(); }},
      {"get_switch_configs", [&] { return client.get_switch_configs(); }},
      {"get_heating_rod_configs", [&] { return client.get_heating_rod_configs(); }},
      {"get_charging_configs", [&] { return client.get_charging_configs(); }},
      {"get_charging_optimization_configs",
       [&] { return client.get_charging_optimization_configs(); }},
      {"get_battery_configs", [&] { return client.get_battery_configs(); }},
      {"get_dev_config_pv_surplus", [&] { return client.get_dev_config_pv_surplus(); }},
      {"get_ems_config", [&] { return client.get_ems_config(); }},
      {"get_charging_sessions", [&] { return client.get_charging_sessions(); }},
  };
  // ENERGY_OPS entries with no getter in the map are skipped; each getter must answer an object
  // holding only its record key with the value from the file.
  for (const auto& e : nymea_methods::ENERGY_OPS) {
    auto g = getters.find(std::string(e.op));
    if (g == getters.end()) continue;
    const std::string key(e.key);
    SCOPED_TRACE(key);
    EXPECT_EQ(g->second(), json({{key, energy.at(key)}}));
  }
  // The grid support id comes back wrapped in braces, although GRID_SUPPORT has none.
  EXPECT_EQ(client.get_grid_support_thing_id(), "{" + GRID_SUPPORT + "}");
  EXPECT_EQ(client.get_datasource_plugins(), json({{"epexdatasource", EPEX}}));

  // A record nymea does not hold is left out of the reply.
  fake.remove_energy_record("rootMeterThingId");
  // Without the record, the root meter getter answers an empty object, not a null.
  EXPECT_EQ(client.get_root_meter(), json::object());
  // Datasource plugins and the grid support id differ: without their record the client returns
  // null rather than an empty object.
  fake.set_datasource_plugins(std::nullopt);
  EXPECT_TRUE(client.get_datasource_plugins().is_null());
  fake.remove_energy_record("gridSupportThingId");
  EXPECT_TRUE(client.get_grid_support_thing_id().is_null());
}

TEST_F(FakeNymeaTest, PowerLogsAreFilteredByThingAndTime) {
  InProcessNymeaClient client(fake);
  client.handshake();
  // t0 lies 300 s before the clock's start; the counts below depend on the fixture's log entries
  // from that time on.
  const double t0 = 1700000000.0 - 300.0;
  auto count = [&](const std::vector<std::string>& ids, std::optional<double> from,
                   std::optional<double> to) {
    return client.get_thing_power_logs(ids, from, to, "SampleRate1Min")["thingPowerLogEntries"]
        .size();
  };
  // The two things together give 10 entries and the battery alone 5; a lower bound of t0 + 120
  // keeps 3 of those.
  EXPECT_EQ(count({BATTERY, GRID_METER}, t0, std::nullopt), 10u);
  EXPECT_EQ(count({BATTERY}, t0, std::nullopt), 5u);
  EXPECT_EQ(count({BATTERY}, t0 + 120, std::nullopt), 3u);
  EXPECT_EQ(count({BATTERY}, t0 + 60, t0 + 120), 2u);  // both ends inclusive
  // A braced id matches as well; the switch has no entries in the fixture.
  EXPECT_EQ(count({"{" + GRID_METER + "}"}, std::nullopt, std::nullopt), 5u);
  EXPECT_EQ(count({SWITCH}, std::nullopt, std::nullopt), 0u);
  EXPECT_EQ(count({}, std::nullopt, std::nullopt), 10u);  // no ids: every thing

  // from and to both at t0 select the single battery entry at t0, whose power is -200.
  const json entry = client.get_thing_power_logs({BATTERY}, t0, t0, "SampleRate1Min");
  EXPECT_EQ(entry["thingPowerLogEntries"][0]["currentPower"], -200.0);
  // The sample rate reaches the fake unchanged, as the logged params show.
  const auto calls = fake.calls("TavrikEnergy.GetThingPowerLogs");
  EXPECT_EQ(calls.back().params["sampleRate"], "SampleRate1Min");

  // set_power_logs replaces the whole list, so afterwards only the one added switch entry exists.
  fake.set_power_logs(json::array());
  fake.add_power_log_entry({{"thingId", SWITCH}, {"timestamp", t0}, {"currentPower", 5.0}});
  EXPECT_EQ(count({SWITCH}, std::nullopt, std::nullopt), 1u);
}

TEST_F(FakeNymeaTest, EnergySettersStoreIntoTheirGetterRecords) {
  InProcessNymeaClient client(fake);
  client.handshake();

  // EMS configuration: replaces the first record.
  json ems = client.get_ems_config()["emsConfigurations"][0];
  // The EMS setter replaces the first record, so the list stays one element long.
  ems["pvSurplusPriolist"] = json::array({{{"thingId", CHARGER}, {"locked", true}}});
  client.set_ems_config({{"emsConfiguration", ems}});
  EXPECT_EQ(client.get_ems_config()["emsConfigurations"], json::array({ems}));

  // Battery: the record with the same battery thing id, else the first.
  json battery = client.get_battery_configs()["batteryConfigurations"][0];
  json other = battery;
  other["batteryThingId"] = thing(50);
  // Two battery records are planted with the other one first, so matching by batteryThingId has to
  // pick the second; this direct set is not in the write log.
  fake.set_energy_record("batteryConfigurations", json::array({other, battery}));
  battery["chargeOnce"] = true;
  // The update lands on the matching second record and the first stays as it was.
  client.set_battery_config({{"batteryConfiguration", battery}});
  EXPECT_EQ(client.get_battery_configs()["batteryConfigurations"], json::array({other, battery}));
  json stray = battery;
  stray["batteryThingId"] = thing(51);
  // No record has thing(51), so the write falls back to the first record and overwrites other.
  client.set_battery_config({{"batteryConfiguration", stray}});
  EXPECT_EQ(client.get_battery_configs()["batteryConfigurations"], json::array({stray, battery}));

  // Charging session: replaces the first record.
  json session = client.get_charging_sessions()["chargingSessionConfigurations"][0];
  session["state"] = 2;
  session["startedAt"] = "07:05";
  client.set_charging_session({{"chargingSessionConfiguration", session}});
  EXPECT_EQ(client.get_charging_sessions()["chargingSessionConfigurations"],
            json::array({session}));

  // The daemon's own state is kept as the last one written.
  const json state = {{"currentState", "{\"operating_state\": 1}"}, {"timestamp", 1700000000000}};
  client.set_tavrik_state({{"tavrikState", state}});
  EXPECT_EQ(fake.energy_record("tavrikState"), state);

  const auto writes = fake.write_log();
  // Five writes in call order: the EMS config, two battery configs, the charging session and the
  // state, each logged with method, key, value and clock time.
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[0].method, "TavrikEnergy.SetEmsConfiguration");
  EXPECT_EQ(writes[0].key, "emsConfiguration");
  EXPECT_EQ(writes[0].value, ems);
  EXPECT_EQ(writes[4].key, "tavrikState");
  EXPECT_TRUE(writes[4].value["timestamp"].is_number_integer());
  EXPECT_EQ(writes[4].time, 1700000000.0);

  // clear_logs empties both the write log and the call log.
  fake.clear_logs();
  EXPECT_TRUE(fake.write_log().empty());
  EXPECT_TRUE(fake.call_log().empty());
}

TEST_F(FakeNymeaTest, SettersCreateMissingRecords) {
  // The pv-only household has no charging sessions and its battery records are removed here, so
  // both getters start out empty.
  FakeNymea pv = FakeNymea::from_household_file(PV_ONLY);
  pv.remove_energy_record("batteryConfigurations");
  InProcessNymeaClient client(pv);
  client.handshake();
  EXPECT_EQ(client.get_charging_sessions(), json::object());
  EXPECT_EQ(client.get_battery_configs(), json::object());
  const json session = {{"state", 1}, {"batteryLevel", 30}};
  // With no record present, each setter creates a one-element list under its getter's key.
  client.set_charging_session({{"chargingSessionConfiguration", session}});
  EXPECT_EQ(client.get_charging_sessions()["chargingSessionConfigurations"],
            json::array({session}));
  const json battery = {{"batteryThingId", thing(4)}, {"chargeOnce", false}};
  client.set_battery_config({{"batteryConfiguration", battery}});
  EXPECT_EQ(client.get_battery_configs()["batteryConfigurations"], json::array({battery}));
  // The same holds for the EMS configuration once its record is removed.
  pv.remove_energy_record("emsConfigurations");
  const json ems = {{"pvSurplusPriolist", json::array()}};
  client.set_ems_config({{"emsConfiguration", ems}});
  EXPECT_EQ(client.get_ems_config()["emsConfigurations"], json::array({ems}));
}

// --- actions ---------------------------------------------------------------------------------

TEST_F(FakeNymeaTest, ExecuteActionChecksTypeRangeAndPossibleValues) {
  InProcessNymeaClient client(fake);
  client.handshake();
  struct Case {
    std::string thing_id;
    std::string state;
    json value;
    // thing_error names the expected status; an empty one marks an accepted action whose stored
    // value is compared by value and by number kind.
    std::string thing_error;  // "" when accepted
    json stored;              // the state value afterwards, when accepted
  };
  const std::vector<Case> cases = {
      // An int for a double state is fine; nymea holds the state's type.
      {PV_SOUTH, "exportLimit", 3000, "", 3000.0},
      {PV_SOUTH, "enableExportLimit", true, "", true},
      // A float without fraction for an int state is fine, with one it is not.
      {HEATING_ROD, "powerSetpointConsumer", 1500.0, "", 1500},
      // A real is rounded half away from zero for an int state.
      {HEATING_ROD, "powerSetpointConsumer", 1500.5, "", 1501},
      {HEATING_ROD, "powerSetpointConsumer", "2000", "", 2000},
      {HEATING_ROD, "powerSetpointConsumer", "2 kW", "ThingErrorInvalidParameter", {}},
      {HEATING_ROD, "powerSetpointConsumer", 3001, "ThingErrorInvalidParameter", {}},
      {HEATING_ROD, "powerSetpointConsumer", -1, "ThingErrorInvalidParameter", {}},
      {HEATING_ROD, "powerSetpointConsumer", 3000, "", 3000},
      // Texts and numbers become bools as nymea converts them; null is refused.
      {SWITCH, "power", 1, "", true},
      {SWITCH, "power", "false", "", false},
      {SWITCH, "power", "yes", "", true},
      {SWITCH, "power", 0.0, "", false},
      {SWITCH, "power", nullptr, "ThingErrorInvalidParameter", {}},
      {BATTERY, "forcePower", -5000, "", -5000.0},
      {BATTERY, "forcePower", -5000.5, "ThingErrorInvalidParameter", {}},
      {BATTERY, "setMaxSoC", 80, "", 80},
      {BATTERY, "forcePower", "100", "", 100.0},
      {BATTERY, "forcePower", "lots", "ThingErrorInvalidParameter", {}},
      {SG_HEAT_PUMP, "sgReadyMode", "Increased", "ThingErrorInvalidParameter", {}},
      {SG_HEAT_PUMP, "sgReadyMode", "High", "", "High"},
      {SG_HEAT_PUMP, "sgReadyMode", 2, "ThingErrorInvalidParameter", {}},  // "2" is no mode
      {CHARGER, "desiredPhaseCount", 2, "ThingErrorInvalidParameter", {}},
      {CHARGER, "desiredPhaseCount", 1, "", 1},
      {CHARGER, "maxChargingCurrent", 40, "ThingErrorInvalidParameter", {}},
      // Read-only states have no action.
      {GRID_METER, "currentPower", 5.0, "ThingErrorActionTypeNotFound", {}},
      {BATTERY, "batteryLevel", 50, "ThingErrorActionTypeNotFound", {}},
  };
  // before is read ahead of the action so that a refused action can be shown to leave the state
  // unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thing_id + " " + c.state + " " + c.value.dump());
    const json before = fake.state_value(c.thing_id, c.state);
    // Read-only states still have a state type id, for which the fake then finds no action.
    const std::string type_id = fake.state_type_id(c.thing_id, c.state);
    if (c.thing_error.empty()) {
      client.execute_action(c.thing_id, type_id, c.value);
      const json after = fake.state_value(c.thing_id, c.state);
      EXPECT_EQ(after, c.stored);
      EXPECT_EQ(kind(after), kind(c.stored));  // the number kind of the state's type
    } else {
      auto e = expect_request_error([&] { client.execute_action(c.thing_id, type_id, c.value); },
                                    c.thing_error);
      // A refused action still carries a non-empty error text.
      EXPECT_FALSE(e.error_text.empty());
      EXPECT_EQ(fake.state_value(c.thing_id, c.state), before);
    }
    // Every case, accepted or refused, appends one action log entry, so the log grows by exactly
    // one per case.
    const auto log = fake.action_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().thing_id, c.thing_id);
    EXPECT_EQ(log.back().state_name, c.state);
    EXPECT_EQ(log.back().action_type_id, type_id);
    EXPECT_EQ(log.back().accepted, c.thing_error.empty());
    // The log keeps the value as sent, with its JSON number kind.
    EXPECT_EQ(log.back().value, c.value);
    EXPECT_EQ(kind(log.back().value), kind(c.value));
  }
  EXPECT_EQ(fake.action_log().size(), cases.size());

  // Unknown thing, unknown action type.
  expect_request_error([&] { client.execute_action(thing(99), "x", 1); },
                       "ThingErrorThingNotFound");
  // The unknown action type on a known thing is logged, so the log grows by one in all.
  expect_request_error(
      [&] { client.execute_action(SWITCH, "5000ff00-0000-4000-a000-000000000001", true); },
      "ThingErrorActionTypeNotFound");
  EXPECT_EQ(fake.action_log().size(), cases.size() + 1);  // the unknown thing is not logged

  // Integers are kept exactly, also past what a double holds; an integer
  // state refuses one that does not fit 64 signed bits.
  fake.set_state_range(HEATING_ROD, "powerSetpointConsumer", 0, 2e19);
  const std::string setpoint = fake.state_type_id(HEATING_ROD, "powerSetpointConsumer");
  // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold; reading it back as int64
  // shows it never passed through a double.
  client.execute_action(HEATING_ROD, setpoint, std::int64_t(9007199254740993));
  EXPECT_EQ(fake.state_value(HEATING_ROD, "powerSetpointConsumer").get<std::int64_t>(),
            9007199254740993);
  // 18446744073709551615 is the uint64 maximum and does not fit int64, so it is refused and the
  // earlier value remains.
  expect_request_error(
      [&] { client.execute_action(HEATING_ROD, setpoint, std::uint64_t(18446744073709551615u)); },
      "ThingErrorInvalidParameter");
  EXPECT_EQ(fake.state_value(HEATING_ROD, "powerSetpointConsumer").get<std::int64_t>(),
            9007199254740993);

  // A thing's own bounds take precedence over its state type's.
  fake.set_state_range(CHARGER, "maxChargingCurrent", 6, 40);
  client.execute_action(CHARGER, fake.state_type_id(CHARGER, "maxChargingCurrent"), 40);
  EXPECT_EQ(fake.state_value(CHARGER, "maxChargingCurrent"), 40.0);
  const json reported = value_of(to_json(client.get_state_vals(CHARGER)),
                                 fake.state_type_id(CHARGER, "maxChargingCurrent"));
  EXPECT_EQ(reported["maxValue"], 40.0);
}

TEST_F(FakeNymeaTest, ExecuteActionNeedsItsParam) {
  // The fake is addressed directly so that ExecuteAction can be sent with a missing or odd params
  // list.
  FakeSession session;
  fake.handle({{"id", 1}, {"method", "JSONRPC.Hello"}}, session);
  const std::string type_id = fake.state_type_id(SWITCH, "power");
  auto execute = [&](const json& params) {
    json p = {{"thingId", SWITCH}, {"actionTypeId", type_id}};
    // A null argument leaves out the params key of the request entirely.
    if (!params.is_null()) p["params"] = params;
    return *fake.handle({{"id", 2}, {"method", "Integrations.ExecuteAction"}, {"params", p}},
                        session)
                .reply;
  };
  // A missing param takes the state's default value (false), as nymea does.
  fake.set_state_value(SWITCH, "power", true);
  EXPECT_EQ(execute(nullptr)["params"], json({{"thingError", "ThingErrorNoError"}}));
  EXPECT_EQ(fake.state_value(SWITCH, "power"), false);
  fake.set_state_value(SWITCH, "power", true);
  // A params entry whose paramTypeId does not match is ignored, so the state falls back to its
  // default false once more.
  EXPECT_EQ(execute(json::array({{{"paramTypeId", "other"}, {"value", true}}}))["params"]["thingError"],
            "ThingErrorNoError");
  EXPECT_EQ(fake.state_value(SWITCH, "power"), false);
  // A braced paramTypeId matches the state type id and is accepted.
  EXPECT_EQ(execute(json::array({{{"paramTypeId", "{" + type_id + "}"}, {"value", true}}}))["params"]["thingError"],
            "ThingErrorNoError");
  // Thing errors carry no display message.
  EXPECT_EQ(execute("x")["params"], json({{"thingError", "ThingErrorInvalidParameter"}}));
}

// --- failure injection ---------------------------------------------------------------------

TEST_F(FakeNymeaTest, InjectedErrorsCountDown) {
  InProcessNymeaClient client(fake);
  client.handshake();

  // A count of 2 makes the next two calls fail with status error and the injected text; the third
  // succeeds.
  fake.inject_error("Integrations.GetThings", "Thing manager busy", 2);
  for (int i = 0; i < 2; ++i) {
    auto e = expect_request_error([&] { client.get_things(); }, "error");
    EXPECT_EQ(e.error_text, "Thing manager busy");
  }
  EXPECT_EQ(client.get_things()["things"].size(), 13u);

  // ALWAYS does not count down; only this method fails while others pass, until clear_injections.
  fake.inject_error("TavrikEnergy.GetPvConfigurations", "down", FailureInjection::ALWAYS);
  for (int i = 0; i < 3; ++i) expect_request_error([&] { client.get_pv_configs(); }, "error");
  EXPECT_NO_THROW(client.get_heating_configs());
  fake.clear_injections();
  EXPECT_NO_THROW(client.get_pv_configs());

  // An injected error replaces the call: the setter stores nothing.
  fake.inject_error("TavrikEnergy.SetTavrikState", "no", 1);
  expect_request_error([&] { client.set_tavrik_state({{"tavrikState", 1}}); }, "error");
  EXPECT_TRUE(fake.write_log().empty());
  EXPECT_FALSE(fake.energy_record("tavrikState").has_value());

  // "*" matches every method; a method's own injection comes first.
  fake.inject_error("*", "everything fails", 1);
  fake.inject_error("TavrikEnergy.GetRootMeter", "root meter fails", 1);
  // Two one-shot injections: the method's own fires first, then the wildcard, then both are used
  // up and the call succeeds.
  EXPECT_EQ(expect_request_error([&] { client.get_root_meter(); }, "error").error_text,
            "root meter fails");
  EXPECT_EQ(expect_request_error([&] { client.get_root_meter(); }, "error").error_text,
            "everything fails");
  EXPECT_NO_THROW(client.get_root_meter());
  // A count of zero is refused with ValueError.
  EXPECT_THROW(fake.inject_error("x", "y", 0), ValueError);
}

TEST_F(FakeNymeaTest, InjectedMissingKeys) {
  InProcessNymeaClient client(fake);
  client.handshake();
  // A reply of the wrong shape is a protocol error and closes the connection.
  auto reconnected = [&]() -> InProcessNymeaClient& {
    client.reconnect();
    client.handshake();
    return client;
  };
  fake.inject_missing_key("Integrations.GetStateTypes", "stateTypes");
  EXPECT_THROW(client.get_state_types(thing_class(1)), NymeaProtocolError);
  EXPECT_TRUE(client.closed());
  fake.inject_missing_key("TavrikEnergy.GetRootMeter", "rootMeterThingId");
  // A missing record key in the root meter reply is no protocol error: the client answers an empty
  // object, as for a record nymea does not hold, and stays open.
  EXPECT_EQ(reconnected().get_root_meter(), json::object());
  fake.inject_missing_key("TavrikEnergy.GetHemsUseCases", "");  // no "params" at all
  // No reconnect is needed here, because get_root_meter left the connection open.
  EXPECT_THROW(client.get_hems_use_cases(), NymeaProtocolError);
  // The call was carried out: a setter's write went through.
  fake.inject_missing_key("TavrikEnergy.SetTavrikState", "");
  // The state write is stored even though the reply lacks its params.
  EXPECT_THROW(reconnected().set_tavrik_state({{"tavrikState", 1}}), NymeaProtocolError);
  EXPECT_EQ(fake.energy_record("tavrikState"), json(1));
  EXPECT_TRUE(client.closed());
}

TEST_F(FakeNymeaTest, InjectedDelaysAndTimeouts) {
  // 5.0 is the client's request time-out in seconds; the empty braces pass default username and
  // password.
  InProcessNymeaClient client(fake, {}, {}, 5.0);
  client.handshake();
  fake.inject_delay("Integrations.GetThings", 2.0);
  EXPECT_EQ(client.get_things()["things"].size(), 13u);
  EXPECT_EQ(clock.slept(), 2.0);  // waited on the active clock

  // A 6 s delay is past the 5 s time-out, so the client gives up and closes.
  fake.inject_delay("Integrations.GetThings", 6.0);
  EXPECT_THROW(client.get_things(), NymeaTimeout);
  EXPECT_EQ(clock.slept(), 2.0);  // the time-out does not sleep
  EXPECT_TRUE(client.closed());
  // calls holds the call log length so the next failed call can be shown to add nothing.
  const auto calls = fake.call_log().size();
  EXPECT_THROW(client.get_things(), NymeaConnectionLost);
  EXPECT_EQ(fake.call_log().size(), calls);  // fails fast, nothing reaches nymea
}

TEST_F(FakeNymeaTest, InjectedDropsAndReconnect) {
  InProcessNymeaClient client(fake);
  client.handshake();
  fake.inject_drop("Integrations.GetStateValues");
  // A dropped reply closes the connection, and the client stays closed until reconnect.
  EXPECT_THROW(client.get_state_vals(BATTERY), NymeaConnectionLost);
  EXPECT_TRUE(client.closed());
  EXPECT_THROW(client.get_things(), NymeaConnectionLost);

  // A new connection starts a new session: Hello first, or nymea closes it.
  client.reconnect();
  EXPECT_FALSE(client.closed());
  // The reconnected client skips the Hello, so the fake closes it again.
  EXPECT_THROW(client.get_things(), NymeaConnectionLost);
  EXPECT_TRUE(client.closed());
  client.reconnect();
  client.handshake();
  EXPECT_NO_THROW(client.get_state_vals(BATTERY));

  // A dropped ExecuteAction is not carried out.
  fake.inject_drop("Integrations.ExecuteAction");
  EXPECT_THROW(client.execute_action(SWITCH, fake.state_type_id(SWITCH, "power"), true),
               NymeaConnectionLost);
  // The switch keeps its earlier value false and no action is logged.
  EXPECT_EQ(fake.state_value(SWITCH, "power"), false);
  EXPECT_TRUE(fake.action_log().empty());

  // A fake that does not accept connections refuses new clients.
  fake.set_accepting(false);
  // Both a new client and a reconnect of an existing one are refused.
  EXPECT_THROW(InProcessNymeaClient refused(fake), NymeaConnectionRefused);
  EXPECT_THROW(client.reconnect(), NymeaConnectionRefused);
  fake.set_accepting(true);
  EXPECT_NO_THROW(client.reconnect());
}

TEST_F(FakeNymeaTest, InjectedRawTextsAndNotifications) {
  InProcessNymeaClient client(fake);
  client.handshake();
  // Truncated JSON, text that is not JSON, an array and a reply whose id matches no request are
  // each a protocol error that closes the client, so every pass reconnects first.
  for (const char* text : {"{\"id\": ", "not json", "[]", "{\"id\": 99999, \"status\": \"success\"}"}) {
    SCOPED_TRACE(text);
    client.reconnect();
    client.handshake();
    fake.inject_raw_text("Integrations.GetThings", text);
    EXPECT_THROW(client.get_things(), NymeaProtocolError);
    EXPECT_TRUE(client.closed());
  }
  client.reconnect();
  client.handshake();
  const json note = {{"id", 0},
                     {"notification", "Integrations.StateChanged"},
                     {"params", {{"thingId", BATTERY}, {"stateTypeId", "x"}, {"value", 1}}}};
  // Both notifications come with the GetThings reply; the client still returns the reply and keeps
  // the notifications in order.
  fake.inject_notifications("Integrations.GetThings", {note, note});
  EXPECT_EQ(client.get_things()["things"].size(), 13u);
  EXPECT_EQ(client.notifications(), std::vector<json>({note, note}));
}

// --- requests the fake refuses ----------------------------------------------------------------

TEST_F(FakeNymeaTest, MalformedRequestsGetNymeasReplies) {
  FakeSession session;
  // reply dereferences the optional, so every request sent through it must be answered.
  auto reply = [&](const json& request) { return *fake.handle(request, session).reply; };
  EXPECT_EQ(reply({{"id", 6}, {"method", "JSONRPC.Hello"}})["status"], "success");
  // A missing id, a string id and a fractional id all get this same reply with id 0.
  const json missing_id = {{"id", 0}, {"status", "error"}, {"error", "Error parsing command. Missing 'id'"}};
  EXPECT_EQ(reply({{"method", "JSONRPC.Hello"}}), missing_id);
  EXPECT_EQ(reply({{"id", "1"}, {"method", "JSONRPC.Hello"}}), missing_id);
  EXPECT_EQ(reply({{"id", 1.5}, {"method", "JSONRPC.Hello"}}), missing_id);
  // A request without method, or with params that are not an object, is an error.
  EXPECT_EQ(reply({{"id", 1}})["status"], "error");
  EXPECT_EQ(reply({{"id", 1}, {"method", "JSONRPC.Hello"}, {"params", 3}})["status"], "error");
  EXPECT_EQ(reply({{"id", 4}, {"method", "Integrations.Frobnicate"}})["error"], "No such method");
  EXPECT_EQ(reply({{"id", 5}, {"method", "Weather.Get"}})["error"], "No such namespace");
  // GetStateValues without its thingId and a setter without its record key are errors too.
  EXPECT_EQ(reply({{"id", 7}, {"method", "Integrations.GetStateValues"}})["status"], "error");
  EXPECT_EQ(reply({{"id", 8},
                   {"method", "TavrikEnergy.SetEmsConfiguration"},
                   {"params", {{"other", 1}}}})["status"],
            "error");
  // The id comes back as a 32-bit integer holds it.
  EXPECT_EQ(reply({{"id", std::int64_t(1) << 31}, {"method", "JSONRPC.Hello"}})["id"], -2147483648LL);
  EXPECT_EQ(reply({{"id", (std::int64_t(1) << 32) + 5}, {"method", "JSONRPC.Hello"}})["id"], 5);
  EXPECT_EQ(reply({{"id", 2147483647}, {"method", "JSONRPC.Hello"}})["id"], 2147483647);

  // Unreadable text ending in '}' gets the parse error; other unreadable
  // text and any JSON that is no object get no reply at all.
  const json parsed = *fake.handle_text("{oops}", session).reply;
  EXPECT_EQ(parsed["status"], "error");
  EXPECT_NE(parsed["error"].get<std::string>().find("Failed to parse JSON data"),
            std::string::npos);
  // None of these gets a reply and none drops the connection; an array holding a valid request is
  // not handled either.
  for (const char* silent : {"{oops", "[1, 2]", "[{\"id\": 1, \"method\": \"JSONRPC.Hello\"}]", "7", ""}) {
    const FakeResponse r = fake.handle_text(silent, session);
    EXPECT_FALSE(r.reply.has_value()) << silent;
    EXPECT_FALSE(r.drop_connection) << silent;
  }
  // handle given a JSON array directly returns no reply as well.
  EXPECT_FALSE(fake.handle(json::array(), session).reply.has_value());
  // Nesting beyond the bound of every JSON reader here is unreadable too.
  const std::string deep = "{\"id\": 1, \"method\": \"JSONRPC.Hello\", \"params\": {\"x\": " +
                           std::string(100000, '[') + std::string(100000, ']') + "}}";
  const json refused = *fake.handle_text(deep, session).reply;
  EXPECT_EQ(refused["status"], "error");
  EXPECT_NE(refused["error"].get<std::string>().find("nested deeper than 64 levels"), std::string::npos);
  // The session still answers after all of these, so none of them ended it.
  EXPECT_EQ(fake.handle_text("{\"id\": 9, \"method\": \"Integrations.GetThings\"}", session)
                .reply->at("status"),
            "success");
}

// --- the control namespace --------------------------------------------------------------------

TEST_F(FakeNymeaTest, ControlNamespace) {
  InProcessNymeaClient client(fake);
  client.handshake();

  // FakeNymea calls go through the ordinary client call path; a state may be named by stateName or
  // by stateTypeId.
  client.call("FakeNymea.SetStateValue",
              {{"thingId", BATTERY}, {"stateName", "batteryLevel"}, {"value", 90}});
  EXPECT_EQ(value_of(to_json(client.get_state_vals(BATTERY)),
                     fake.state_type_id(BATTERY, "batteryLevel"))["value"],
            90);
  client.call("FakeNymea.SetStateValue", {{"thingId", BATTERY},
                                          {"stateTypeId", fake.state_type_id(BATTERY, "currentPower")},
                                          {"value", -1200.5}});
  EXPECT_EQ(client.call("FakeNymea.GetStateValue",
                        {{"thingId", BATTERY}, {"stateName", "currentPower"}})["value"],
            -1200.5);
  // An unknown state name is a request error with plain status error.
  expect_request_error(
      [&] { client.call("FakeNymea.SetStateValue", {{"thingId", BATTERY}, {"stateName", "nope"}, {"value", 1}}); },
      "error");

  // SetEnergyRecord writes a record the getters read; a null value removes it again, so the getter
  // answers an empty object.
  client.call("FakeNymea.SetEnergyRecord", {{"key", "housholdPhaseLimit"}, {"value", 32}});
  EXPECT_EQ(client.get_phase_limit(), json({{"housholdPhaseLimit", 32}}));
  EXPECT_EQ(client.call("FakeNymea.GetEnergyRecord", {{"key", "housholdPhaseLimit"}})["value"], 32);
  client.call("FakeNymea.SetEnergyRecord", {{"key", "housholdPhaseLimit"}, {"value", nullptr}});
  EXPECT_EQ(client.get_phase_limit(), json::object());

  // RemoveThing brings the count to 12; removing the same thing a second time is an error.
  client.call("FakeNymea.RemoveThing", {{"thingId", SWITCH}});
  EXPECT_EQ(client.get_things()["things"].size(), 12u);
  expect_request_error([&] { client.call("FakeNymea.RemoveThing", {{"thingId", SWITCH}}); },
                       "error");
  // A class with one writable bool state; AddThing adds the class and a thing using it with power
  // true, back to 13 things, and the new state takes actions at once.
  const json new_class = {{"id", thing_class(60)},
                          {"name", "Plug"},
                          {"interfaces", {"powersocket"}},
                          {"stateTypes",
                           {{{"id", "50006000-0000-4000-a000-000000000001"},
                             {"name", "power"},
                             {"type", "bool"},
                             {"writable", true}}}}};
  client.call("FakeNymea.AddThing",
              {{"thingClass", new_class},
               {"thing", {{"id", thing(60)}, {"thingClassId", thing_class(60)}, {"states", {{"power", true}}}}}});
  EXPECT_EQ(client.get_things()["things"].size(), 13u);
  EXPECT_EQ(fake.state_value(thing(60), "power"), true);
  client.execute_action(thing(60), "50006000-0000-4000-a000-000000000001", false);
  EXPECT_EQ(fake.state_value(thing(60), "power"), false);

  client.call("FakeNymea.SetDatasourcePlugins", {{"datasourcePlugins", nullptr}});
  EXPECT_TRUE(client.get_datasource_plugins().is_null());
  // SetPowerLogs replaces all entries with the single one given.
  client.call("FakeNymea.SetPowerLogs",
              {{"thingPowerLogEntries", {{{"thingId", SWITCH}, {"timestamp", 1.0}, {"currentPower", 2.0}}}}});
  EXPECT_EQ(client.get_thing_power_logs({}, std::nullopt, std::nullopt, "SampleRate1Min")["thingPowerLogEntries"].size(),
            1u);

  // Logs: control calls are not in the call log.
  const json calls = client.call("FakeNymea.GetCallLog", {{"method", "Integrations.ExecuteAction"}})["calls"];
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["params"]["thingId"], thing(60));
  const json all = client.call("FakeNymea.GetCallLog")["calls"];
  for (const auto& c : all) EXPECT_EQ(c["method"].get<std::string>().rfind("FakeNymea.", 0), std::string::npos);
  // The action log holds the single plug action with its state name and value.
  const json actions = client.call("FakeNymea.GetActionLog")["actions"];
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["stateName"], "power");
  EXPECT_EQ(actions[0]["value"], false);
  // Nothing was written before in this test, so the state write is the first entry of the write
  // log.
  client.set_tavrik_state({{"tavrikState", {{"currentState", "x"}}}});
  EXPECT_EQ(client.call("FakeNymea.GetWriteLog")["writes"][0]["key"], "tavrikState");
  // ClearLogs empties the action log along with the other logs.
  client.call("FakeNymea.ClearLogs");
  EXPECT_TRUE(fake.action_log().empty());

  // Kind error makes GetThings fail with the given text.
  client.call("FakeNymea.InjectFailure",
              {{"method", "Integrations.GetThings"}, {"kind", "error"}, {"text", "boom"}});
  EXPECT_EQ(expect_request_error([&] { client.get_things(); }, "error").error_text, "boom");
  // A 1.5 s delay with count -1 applies to each call: two calls sleep 3.0 s in total, and after
  // ClearFailures a third adds nothing.
  client.call("FakeNymea.InjectFailure",
              {{"method", "Integrations.GetThings"}, {"kind", "delay"}, {"delay", 1.5}, {"count", -1}});
  client.get_things();
  client.get_things();
  EXPECT_EQ(clock.slept(), 3.0);
  client.call("FakeNymea.ClearFailures");
  client.get_things();
  EXPECT_EQ(clock.slept(), 3.0);
  // An unknown failure kind and an unknown control method are both errors.
  expect_request_error([&] { client.call("FakeNymea.InjectFailure", {{"method", "x"}, {"kind", "explode"}}); },
                       "error");
  expect_request_error([&] { client.call("FakeNymea.Frobnicate"); }, "error");

  // Control calls follow the same gates as every other call.
  fake.set_credentials("u", "p");
  expect_request_error([&] { client.call("FakeNymea.ClearLogs"); }, "unauthorized");
}

// --- households ---------------------------------------------------------------------------------

TEST(FakeNymeaHousehold, LoadsBothFixtures) {
  // from_household_file builds the whole model; thing(12)'s priceSeries holds 96 entries.
  FakeNymea full = FakeNymea::from_household_file(FULL);
  EXPECT_EQ(full.things().size(), 13u);
  EXPECT_EQ(full.thing_classes().size(), 13u);
  EXPECT_EQ(full.energy_record("datasourcePlugins"), json({{"epexdatasource", EPEX}}));
  EXPECT_EQ(full.state_value(thing(12), "priceSeries").size(), 96u);

  // A default-built fake is empty until load_file fills it; the pv-only data has no datasource
  // plugins and no auth.
  FakeNymea pv;
  EXPECT_TRUE(pv.things().empty());
  pv.load_file(PV_ONLY);
  EXPECT_EQ(pv.things().size(), 2u);
  EXPECT_EQ(pv.energy_record("availableUseCases"), json::array({"HemsUseCasePv"}));
  EXPECT_FALSE(pv.energy_record("datasourcePlugins").has_value());
  EXPECT_FALSE(pv.auth_required());
}

TEST(FakeNymeaHousehold, RejectsMalformedHouseholds) {
  const json base = read_file(PV_ONLY);
  // broken copies the valid pv-only data and applies one edit, so each entry below differs from a
  // loadable household in one way.
  auto broken = [&](auto edit) {
    json h = base;
    edit(h);
    return h;
  };
  // An array instead of an object, an unknown top-level key, an unknown class, an unknown state, a
  // state type of type complex, a state type renamed to connected, a class without id, an unknown
  // energy record, auth without password and power logs that are no array.
  const std::vector<json> households = {
      json::array(),
      broken([](json& h) { h["extra"] = 1; }),
      broken([](json& h) { h["things"][0]["thingClassId"] = thing_class(77); }),
      broken([](json& h) { h["things"][0]["states"]["noSuchState"] = 1; }),
      broken([](json& h) { h["thingClasses"][0]["stateTypes"][0]["type"] = "complex"; }),
      broken([](json& h) { h["thingClasses"][0]["stateTypes"][1]["name"] = "connected"; }),
      broken([](json& h) { h["thingClasses"][0].erase("id"); }),
      broken([](json& h) { h["energy"]["noSuchRecord"] = 1; }),
      broken([](json& h) { h["auth"] = {{"username", "u"}}; }),
      broken([](json& h) { h["thingPowerLogEntries"] = 1; }),
  };
  for (const auto& h : households) {
    SCOPED_TRACE(h.dump().substr(0, 120));
    EXPECT_THROW(FakeNymea{h}, ValueError);
  }
  // A missing file is a ValueError as well.
  EXPECT_THROW(FakeNymea::from_household_file("/nonexistent/household.json"), ValueError);
  // A failed load leaves the model as it was.
  FakeNymea f(base);
  // households[3] names a state its class lacks; after that load fails, things, classes and
  // records are still those of base.
  EXPECT_THROW(f.load(households[3]), ValueError);
  EXPECT_EQ(f.things().size(), 2u);
  EXPECT_EQ(f.thing_classes().size(), 2u);
  EXPECT_EQ(f.energy_record("availableUseCases"), json::array({"HemsUseCasePv"}));
}

TEST(FakeNymeaHousehold, EditingTheModel) {
  FakeNymea f = FakeNymea::from_household_file(PV_ONLY);
  // has_thing and remove_thing accept braced ids; remove_thing reports false when nothing was
  // removed.
  EXPECT_TRUE(f.has_thing(GRID_METER));
  EXPECT_TRUE(f.has_thing("{" + GRID_METER + "}"));
  EXPECT_TRUE(f.remove_thing(GRID_METER));
  EXPECT_FALSE(f.remove_thing(GRID_METER));
  // A thing whose class is unknown is refused with KeyError.
  EXPECT_THROW(f.add_thing({{"id", thing(70)}, {"thingClassId", thing_class(70)}}), KeyError);
  // States a thing leaves out start at their state type's default value.
  f.add_thing({{"id", thing(71)}, {"thingClassId", thing_class(2)}});
  EXPECT_EQ(f.state_value(thing(71), "currentPower"), 0.0);
  EXPECT_EQ(f.state_value(thing(71), "connected"), false);
  EXPECT_EQ(f.things().back()["name"], "PV inverter with export limit");
  // GRID_METER was removed above, so setting its state is a KeyError, as is an unknown state name.
  EXPECT_THROW(f.set_state_value(GRID_METER, "currentPower", 1.0), KeyError);
  EXPECT_THROW(f.set_state_value(PV_SOUTH, "nope", 1.0), KeyError);
  // Values are planted as given, without a type check.
  f.set_state_value(PV_SOUTH, "currentPower", "garbage");
  EXPECT_EQ(f.state_value(PV_SOUTH, "currentPower"), "garbage");

  // Replacing a thing class keeps the values of the states it still has.
  json tc = f.thing_classes()[1];
  tc["stateTypes"].erase(tc["stateTypes"].begin());  // drop "connected"
  // add_thing_class with an existing id replaces the class: currentPower keeps its planted value,
  // while connected is gone and reading it is a KeyError.
  f.add_thing_class(tc);
  EXPECT_EQ(f.state_value(PV_SOUTH, "currentPower"), "garbage");
  EXPECT_THROW(f.state_value(PV_SOUTH, "connected"), KeyError);
}

TEST(FakeNymeaHousehold, SharedBetweenThreads) {
  FakeNymea f = FakeNymea::from_household_file(PV_ONLY);
  // The writer thread sets 2000 values while the main thread sends 2000 GetStateValues requests on
  // one session, so the model is read and written from two threads at once.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) f.set_state_value(PV_SOUTH, "currentPower", -1.0 * i);
  });
  FakeSession session;
  f.handle({{"id", 1}, {"method", "JSONRPC.Hello"}}, session);
  // Request ids start at 2, after the Hello's id 1.
  for (int i = 0; i < 2000; ++i) {
    const auto r = f.handle(
        {{"id", i + 2}, {"method", "Integrations.GetStateValues"}, {"params", {{"thingId", PV_SOUTH}}}},
        session);
    ASSERT_EQ(r.reply->at("status"), "success");
  }
  writer.join();
  // After join the last write, -1.0 * 1999, is the value, and every one of the 2000 requests was
  // logged.
  EXPECT_EQ(f.state_value(PV_SOUTH, "currentPower"), -1999.0);
  EXPECT_EQ(f.calls("Integrations.GetStateValues").size(), 2000u);
}
