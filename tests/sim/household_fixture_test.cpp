// The household fixtures carry what the daemon's devices read and write, follow
// nymea's interface definitions, and hold energy records that name things of
// the household.
#include "sim/paths.hpp"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "sim/fake_nymea.hpp"
#include "tavrik/core/json.hpp"

using namespace tavrik;
using namespace tavrik::fakes;

namespace {

// Household files checked by the tests below; the interface definitions are optional and only the
// second test uses them.
const std::string FULL = tavrik::sim::households_dir() + "/household_full.json";
const std::string PV_ONLY = tavrik::sim::households_dir() + "/household_pv_only.json";
const std::string SIM = tavrik::sim::households_dir() + "/household_sim.json";
const std::string INTERFACES_DIR = tavrik::sim::shared_dir() + "/nymea/interfaces";

// Reads the whole file into memory and parses it, passing the path along to parse_json.
json read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_json(ss.str(), path);
}

// Builds the id of thing number n by zero-padding n to 12 digits; for example, thing(12) ends in
// "000000000012".
std::string thing(int n) { return fmt::format("a0000000-0000-4000-a000-{:012d}", n); }

// The class record of a thing as the fake answers it.
json class_of(const FakeNymea& fake, const std::string& thing_id) {
  // Linear search over things, then classes; a null json is returned when either is not found,
  // which callers reject through is_object.
  for (const auto& t : fake.things())
    if (t["id"] == thing_id)
      for (const auto& tc : fake.thing_classes())
        if (tc["id"] == t["thingClassId"]) return tc;
  return json();
}

// A state counts as writable when an action type shares its id and takes exactly one parameter,
// and that parameter also carries the state type's id.
bool writable(const json& tc, const std::string& state_name) {
  for (const auto& st : tc["stateTypes"])
    if (st["name"] == state_name)
      for (const auto& at : tc["actionTypes"])
        if (at["id"] == st["id"] && at["paramTypes"].size() == 1 &&
            at["paramTypes"][0]["id"] == st["id"])
          return true;
  return false;
}

// The pointer refers into tc and is valid only while tc lives unchanged.
const json* state_type(const json& tc, const std::string& name) {
  for (const auto& st : tc["stateTypes"])
    if (st["name"] == name) return &st;
  return nullptr;
}

}  // namespace

// Every state a device kind needs, with the states it writes writable and the
// range states carrying their bounds in the state values.
TEST(HouseholdFixture, CarriesWhatEachDeviceKindReadsAndWrites) {
  // thing is the number handed to thing(); ranges lists states whose reported value must carry
  // minValue and maxValue with the value between them.
  struct Kind {
    std::string name;
    int thing;
    std::vector<std::string> required;
    std::vector<std::string> written;
    std::vector<std::string> ranges;
  };
  const std::vector<Kind> kinds = {
      {"EnergyMeter", 1,
       {"connected", "totalEnergyConsumed", "totalEnergyProduced", "currentPower", "currentPhaseA",
        "voltagePhaseA"},
       {},
       {}},
      {"PV (export limit)", 2, {"totalEnergyProduced", "currentPower"},
       {"exportLimit", "enableExportLimit"}, {}},
      {"PV (production limit)", 3, {"totalEnergyProduced", "currentPower"},
       {"activateLpp", "powerLimitProducer"}, {"powerLimitProducer"}},
      {"Battery", 4,
       {"currentPower", "capacity", "batteryCritical", "batteryLevel", "maxChargingRate",
        "maxDischargingRate", "controllableLocalSystem"},
       {"enableForcePower", "forcePower", "activateLpc", "powerLimitConsumer", "activateMaxSoC",
        "setMaxSoC"},
       {"batteryLevel", "forcePower", "powerLimitConsumer"}},
      {"HeatPump (SG-Ready)", 5,
       {"totalEnergyConsumed", "currentPower", "sgReadyStandard", "assigned", "synchronized"},
       {"sgReadyMode", "controllableLocalSystem"}, {}},
      {"HeatPump (PV surplus)", 6, {"totalEnergyConsumed", "currentPower"},
       {"actualPvSurplus", "activateLpc", "powerLimitConsumer", "controllableLocalSystem"},
       {"powerLimitConsumer"}},
      {"HeatingRod", 7, {"totalEnergyConsumed", "currentPower"},
       {"activateControlConsumer", "powerSetpointConsumer"}, {"powerSetpointConsumer"}},
      {"Switch", 8, {"totalEnergyConsumed", "currentPower"}, {"power"}, {}},
      {"ChargePoint", 9,
       {"pluggedIn", "charging", "phaseCount", "totalEnergyConsumed", "currentPower"},
       {"power", "maxChargingCurrent", "desiredPhaseCount"},
       {"maxChargingCurrent", "phaseCount", "desiredPhaseCount"}},
      {"Car", 10, {"capacity", "minChargingCurrent", "phaseCount", "batteryCritical", "pluggedIn"},
       {"batteryLevel"}, {"minChargingCurrent", "phaseCount", "batteryLevel"}},
      {"GridSupport", 11, {"isLpcActive", "lpcValue", "isLppActive", "lppValue"}, {}, {}},
      {"DynamicElectricityPricing", 12,
       {"priceSeries", "currentSlot", "currentSlotISO", "currentTotalCost", "averageDeviation",
        "averageTotalCost", "lowestPrice", "highestPrice"},
       {}, {}},
      {"EPEXDataSource", 13, {"priceSeries", "currentSlotISO"}, {}, {}},
  };
  // Two instances are loaded from the same file: the const one is queried directly, while the
  // other is driven through the in-process client.
  const FakeNymea fake = FakeNymea::from_household_file(FULL);
  FakeNymea probe = FakeNymea::from_household_file(FULL);
  InProcessNymeaClient client(probe);
  client.handshake();
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const json tc = class_of(fake, thing(k.thing));
    ASSERT_TRUE(tc.is_object());
    for (const auto& s : k.required) EXPECT_NE(state_type(tc, s), nullptr) << s;
    for (const auto& s : k.written) {
      EXPECT_NE(state_type(tc, s), nullptr) << s;
      EXPECT_TRUE(writable(tc, s)) << s;
    }
    // State values are read through the client, because the bounds checked below appear in the
    // values it reports.
    const json values = to_json(client.get_state_vals(thing(k.thing)));
    for (const auto& s : k.ranges) {
      // The state name is turned into its type id, since values are keyed by stateTypeId.
      const std::string id = fake.state_type_id(thing(k.thing), s);
      bool found = false;
      for (const auto& v : values)
        if (v["stateTypeId"] == id) {
          found = true;
          EXPECT_TRUE(v.contains("minValue") && v.contains("maxValue")) << s;
          // Requires minValue <= value <= maxValue, so a default outside its own range fails here.
          EXPECT_TRUE(v["value"].is_number() && v["minValue"].get<double>() <= v["value"].get<double>() &&
                      v["value"].get<double>() <= v["maxValue"].get<double>())
              << s << " " << v.dump();
        }
      EXPECT_TRUE(found) << s;
    }
  }
  // States read as integers carry integral values.
  for (const auto& [t, s] : std::vector<std::pair<int, std::string>>{
           {4, "batteryLevel"}, {4, "setMaxSoC"}, {7, "powerSetpointConsumer"},
           {9, "maxChargingCurrent"}, {9, "currentPower"}, {9, "phaseCount"}, {10, "capacity"},
           {10, "batteryLevel"}, {10, "minChargingCurrent"}, {12, "currentSlot"},
           {12, "averageDeviation"}})
    EXPECT_TRUE(fake.state_value(thing(t), s).is_number_integer()) << t << " " << s;

  // The tariff's price series: 96 slots, the current one among them.
  const json series = fake.state_value(thing(12), "priceSeries");
  // The series must have 96 entries, and the current slot string must be found in it by contains.
  EXPECT_EQ(series.size(), 96u);
  EXPECT_TRUE(series.contains(fake.state_value(thing(12), "currentSlotISO").get<std::string>()));
  const json epex = fake.state_value(thing(13), "priceSeries");
  EXPECT_EQ(epex.size(), 96u);
  EXPECT_TRUE(epex.contains(fake.state_value(thing(13), "currentSlotISO").get<std::string>()));
}

// Thing classes list their interfaces with every state those demand, of the
// interface's type and writable where the interface writes it. Interfaces the
// reference does not define (the daemon's own) are not checked here.
TEST(HouseholdFixture, ThingClassesFollowTheInterfaceDefinitions) {
  // Without the definitions this test is skipped, not failed.
  if (!std::filesystem::exists(INTERFACES_DIR))
    GTEST_SKIP() << "no nymea interface definitions at " << INTERFACES_DIR;
  // Maps an interface definition's type names to the type names used in thing classes; at() below
  // throws on any type not listed.
  const std::map<std::string, std::string> basic = {
      {"bool", "Bool"},     {"int", "Int"},         {"uint", "Uint"},
      {"double", "Double"}, {"QString", "String"},  {"QStringList", "StringList"},
      {"QColor", "Color"},  {"QVariantMap", "Object"}};
  // The states an interface demands, with its parents'.
  std::function<void(const std::string&, std::vector<json>&)> collect =
      [&](const std::string& name, std::vector<json>& out) {
        const json def = read_file(INTERFACES_DIR + "/" + name + ".json");
        const json ext = def.value("extends", json::array());
        // extends may be a single name or an array; a single name is wrapped so both take the same
        // loop.
        for (const auto& parent : ext.is_array() ? ext : json::array({ext}))
          collect(parent.get<std::string>(), out);
        for (const auto& s : def.value("states", json::array())) out.push_back(s);
      };
  int checked = 0;
  for (const std::string& path : {FULL, PV_ONLY, SIM}) {
    const FakeNymea fake = FakeNymea::from_household_file(path);
    for (const auto& tc : fake.thing_classes()) {
      for (const auto& iface : tc["interfaces"]) {
        const std::string name = iface;
        // Interfaces with no definition file are skipped.
        if (!std::filesystem::exists(INTERFACES_DIR + "/" + name + ".json")) continue;
        SCOPED_TRACE(tc["name"].get<std::string>() + " / " + name);
        std::vector<json> states;
        collect(name, states);
        for (const auto& s : states) {
          // Optional states are not demanded of a class.
          if (s.value("optional", false)) continue;
          const std::string state = s["name"];
          const json* st = state_type(tc, state);
          ASSERT_NE(st, nullptr) << "missing state " << state;
          EXPECT_EQ((*st)["type"], basic.at(s["type"])) << state;
          if (s.value("writable", false)) {
            EXPECT_TRUE(writable(tc, state)) << state;
          }
          ++checked;
        }
        // The interfaces a class lists include their parents.
        const json def = read_file(INTERFACES_DIR + "/" + name + ".json");
        const json ext = def.value("extends", json::array());
        for (const auto& parent : ext.is_array() ? ext : json::array({ext}))
          EXPECT_NE(std::find(tc["interfaces"].begin(), tc["interfaces"].end(), parent),
                    tc["interfaces"].end())
              << parent;
      }
    }
  }
  // Guards against the loops passing with almost nothing checked, for example when few classes
  // list defined interfaces.
  EXPECT_GT(checked, 30);
}

// The typed configuration records take only their own keys, and every thing id
// an energy record names is a thing of the household.
TEST(HouseholdFixture, EnergyRecordsNameHouseholdThings) {
  // For each record key, the only field names its records may use.
  const std::map<std::string, std::set<std::string>> record_keys = {
      {"devConfigPvSurplus",
       {"filterTimeConstant", "postSwitchTimeout", "pidKp", "pidKi", "pidKd", "pidSetpoint"}},
      {"chargingConfigurations",
       {"optimizationEnabled", "carThingId", "endTime", "evChargerThingId", "targetPercentage",
        "optimizationMode", "uniqueIdentifier", "controllableLocalSystem", "priceThreshold",
        "relativePriceEnabled", "desiredPhaseCount", "chargingSchedule", "durationMinAfterTurnOn",
        "switchDelayPhase"}},
      {"chargingOptimizationConfigurations",
       {"evChargerThingId", "reenableChargepoint", "p_value", "i_value", "d_value", "setpoint",
        "controllableLocalSystem"}},
      {"batteryConfigurations",
       {"batteryThingId", "optimizationEnabled", "controllableLocalSystem", "priceThreshold",
        "relativePriceEnabled", "chargeOnce", "avoidZeroFeedInEnabled", "avoidZeroFeedInActive",
        "dischargePriceThreshold", "blockBatteryOnGridConsumption", "maxElectricalPower",
        "targetSocPvSurplus", "batteryPowerMargin", "batteryPowerRateLimit",
        "fullymanagableBattery", "maxSoC", "minSoC", "taperSoC"}},
      {"heatingRodConfigurations",
       {"heatingRodThingId", "optimizationEnabled", "maxElectricalPower",
        "controllableLocalSystem"}},
      {"switchConfigurations",
       {"switchThingId", "optimizationMode", "maxElectricalPower", "pvSurplusThreshold",
        "durationMinAfterTurnOn", "durationMaxTotal", "controllableLocalSystem"}},
      {"heatingConfigurations",
       {"heatPumpThingId", "optimizationEnabled", "maxElectricalPower", "maxThermalEnergy",
        "priceThreshold", "relativePriceEnabled", "houseType", "optimizationMode",
        "floorHeatingArea", "heatMeterThingId", "controllableLocalSystem", "meanSgr2", "meanSgr3",
        "pvSurplusThreshold", "durationMinAfterTurnOn", "durationMaxTotal", "durationMinDwell"}},
  };
  for (const std::string& path : {FULL, PV_ONLY, SIM}) {
    SCOPED_TRACE(path);
    const json h = read_file(path);
    // The fake is built from the parsed json, so has_thing below answers from the same file.
    const FakeNymea fake(h);
    const json& energy = h["energy"];
    for (const auto& [key, allowed] : record_keys) {
      if (!energy.contains(key)) continue;
      // A record given as a single object is wrapped, so single and list forms are checked alike.
      const json records = energy[key].is_array() ? energy[key] : json::array({energy[key]});
      for (const auto& r : records)
        for (const auto& [k, _] : r.items()) EXPECT_TRUE(allowed.count(k)) << key << "." << k;
    }
    std::vector<std::string> ids;
    // Only string values count as ids; missing fields arrive as null and are ignored.
    auto add = [&](const json& v) {
      if (v.is_string()) ids.push_back(v.get<std::string>());
    };
    add(energy.value("rootMeterThingId", json()));
    if (energy.contains("gridSupportThingId")) {
      std::string g = energy["gridSupportThingId"];
      // Drops the first and last characters; for example "{x}" becomes "x".
      ids.push_back(g.substr(1, g.size() - 2));  // nymea gives it in braces
    }
    // chargingConfigurations appears twice because its records name two things, the charger and
    // the car.
    for (const auto& [key, field] : std::vector<std::pair<std::string, std::string>>{
             {"pvConfigurations", "pvThingId"},
             {"heatingConfigurations", "heatPumpThingId"},
             {"switchConfigurations", "switchThingId"},
             {"heatingRodConfigurations", "heatingRodThingId"},
             {"chargingConfigurations", "evChargerThingId"},
             {"chargingConfigurations", "carThingId"},
             {"chargingOptimizationConfigurations", "evChargerThingId"},
             {"batteryConfigurations", "batteryThingId"},
             {"dynamicElectricPricingConfigurations", "dynamicElectricPricingThingId"}})
      for (const auto& r : energy.value(key, json::array())) add(r.value(field, json()));
    for (const auto& c : energy.value("emsConfigurations", json::array())) {
      for (const auto& e : c.value("pvSurplusPriolist", json::array())) add(e["thingId"]);
      for (const auto& e : c.value("defaultPvSurplusPriolist", json::array())) add(e["thingId"]);
      // limitPriolist entries are ids themselves, not objects with a thingId.
      for (const auto& e : c.value("limitPriolist", json::array())) add(e);
    }
    const json plugins = h.value("datasourcePlugins", json::object());
    for (const auto& [plugin, id] : plugins.items()) add(id);
    // An empty list would let the check below pass without testing anything.
    EXPECT_FALSE(ids.empty());
    for (const auto& id : ids) EXPECT_TRUE(fake.has_thing(id)) << id;
  }
}
