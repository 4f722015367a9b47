// A lasting state of one device that the cycle meets again and again, through
// the energy manager: a state the device's thing class lacks, a text the
// daemon cannot read, each for 10 s in the full household. The figure of each
// case: how often its warning or error is logged in those 10 s; once, and at
// debug while it lasts. Where nymea can report the state as it should be
// again (a state value or a configuration change), one info line says that
// the condition ended.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ems_rig.hpp"

namespace tavrik::emstest {
namespace {

const std::string CONTROL_BOX = "a0000000-0000-4000-a000-000000000011";

class LastingDeviceStates;

struct Case {
  const char* name;
  // Edits the household before the energy manager is built.
  std::function<void(LastingDeviceStates&)> edit;
  // Event code -> level of the records expected once each in 10 s.
  std::map<long long, int> codes;
  // Brings the state back through the fake nymea, if nymea can: one info
  // line "No longer the case: ..." per code in `ended_codes` follows.
  std::function<void(LastingDeviceStates&)> end;
  std::vector<long long> ended_codes;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LastingDeviceStates : public EmsRig, public ::testing::WithParamInterface<Case> {
 public:
  using EmsRig::battery_config;
  using EmsRig::fake;
  using EmsRig::thing;

  // Removes states from a thing's class and from the thing.
  void drop_states(const std::string& thing_id, const std::vector<std::string>& names) {
    json& t = thing(thing_id);
    for (const auto& name : names) t["states"].erase(name);
    json& types = thing_class(t["thingClassId"].get<std::string>())["stateTypes"];
    for (auto it = types.begin(); it != types.end();) {
      if (std::find(names.begin(), names.end(), (*it)["name"].get<std::string>()) != names.end()) {
        it = types.erase(it);
      } else {
        ++it;
      }
    }
  }
  void drop_interface(const std::string& thing_id, const std::string& name) {
    const std::string class_id = thing(thing_id)["thingClassId"].get<std::string>();
    json& interfaces = thing_class(class_id)["interfaces"];
    for (auto it = interfaces.begin(); it != interfaces.end(); ++it) {
      if (*it == name) {
        interfaces.erase(it);
        return;
      }
    }
    throw std::runtime_error("no interface " + name);
  }
  // The grid operator's import limit in force from the start.
  void import_limit(double watts) {
    thing(CONTROL_BOX)["states"]["isLpcActive"] = true;
    thing(CONTROL_BOX)["states"]["lpcValue"] = watts;
  }
  void set_battery_record(const json& patch) {
    json record = fake.energy_record("batteryConfigurations").value()[0];
    record.merge_patch(patch);
    fake.set_energy_record("batteryConfigurations", json::array({record}));
  }

  // Records per event code and level over `seconds` of cycles; the lines
  // "No longer the case: ..." counted under `ended`.
  std::map<std::pair<long long, int>, std::size_t> run_for(double seconds) {
    const double end = clock.now() + seconds;
    while (clock.now() < end) EXPECT_TRUE(ems->cycle());  // each sleeps its half second
    std::map<std::pair<long long, int>, std::size_t> n;
    ended.clear();
    for (const auto& e : cap->entries()) {
      if (e.record.code) ++n[{*e.record.code, e.record.levelno}];
      if (e.record.levelno == logging::INFO && e.record.message.starts_with("No longer the case: "))
        ended.push_back(e.record.message);
    }
    cap->clear();
    return n;
  }

  json& thing_class(const std::string& id) {
    for (json& c : household["thingClasses"]) {
      if (c["id"] == id) return c;
    }
    throw std::runtime_error("no thing class " + id);
  }

  logging::ScopedCapture cap{"tavrik", logging::INFO};
  std::vector<std::string> ended;
};

TEST_P(LastingDeviceStates, AreLoggedWhenTheyStartAndWhenTheyEnd) {
  const Case& c = GetParam();
  c.edit(*this);
  build();
  auto counts = run_for(10.0);  // from the set-up and the first cycle on
  std::printf("%s, 10 s:", c.name);
  for (const auto& [code, level] : c.codes) {
    std::printf(" %s%04lld %zu", level == logging::ERROR ? "E" : "W", code,
                counts[{code, level}]);
  }
  std::printf("\n");
  for (const auto& [code, level] : c.codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(counts[std::pair(code, level)], 1u);
  }
  EXPECT_TRUE(ended.empty());
  if (!c.end) return;

  c.end(*this);
  counts = run_for(2.0);
  EXPECT_EQ(ended.size(), c.ended_codes.size());
  for (long long code : c.ended_codes) EXPECT_EQ(counts[std::pair(code, c.codes.at(code))], 0u);
}

using L = logging::Level;

INSTANTIATE_TEST_SUITE_P(
    Cases, LastingDeviceStates,
    ::testing::Values(
        Case{"SG-Ready standard the controller does not know",
             [](LastingDeviceStates& t) { t.thing(HP_SG)["states"]["sgReadyStandard"] = "2.0"; },
             {{27, L::WARNING}},
             [](LastingDeviceStates& t) {
               t.fake.set_state_value(HP_SG, "sgReadyStandard", "1.1");
             },
             {27}},
        Case{"SG-Ready heat pump without sgReadyMode",
             [](LastingDeviceStates& t) { t.drop_states(HP_SG, {"sgReadyMode"}); },
             {{39, L::WARNING}},
             {},
             {}},
        Case{"fully managed battery that tells neither of its bounds and has no force power",
             [](LastingDeviceStates& t) {
               t.drop_states(BATTERY, {"maxChargingRate", "maxDischargingRate", "forcePower",
                                       "enableForcePower", "powerLimitConsumer", "activateLpc"});
               t.drop_interface(BATTERY, "limitableconsumer");
               t.battery_config()["fullymanagableBattery"] = true;
               t.battery_config()["maxElectricalPower"] = 0.0;
             },
             {{97, L::WARNING}, {107, L::WARNING}, {76, L::ERROR}},
             // The configuration gives the charging bound; the discharging
             // one stays unknown.
             [](LastingDeviceStates& t) { t.set_battery_record({{"maxElectricalPower", 5000.0}}); },
             {97}},
        Case{"controllable battery without force power",
             [](LastingDeviceStates& t) {
               t.drop_states(BATTERY, {"forcePower", "enableForcePower"});
             },
             {{77, L::ERROR}},
             {},
             {}},
        Case{"charger without its own meter under the import limit",
             [](LastingDeviceStates& t) {
               t.drop_states(WALLBOX, {"currentPower"});
               t.drop_interface(WALLBOX, "smartmeterconsumer");
               t.import_limit(4200.0);
             },
             {{75, L::ERROR}},
             {},
             {}},
        Case{"SG-Ready heat pump without own meter reporting an unknown level under the import "
             "limit",
             [](LastingDeviceStates& t) {
               t.drop_interface(HP_SG, "smartmeterconsumer");
               t.thing(HP_SG)["states"]["sgReadyMode"] = "Boost";
               t.import_limit(4200.0);
             },
             {{70, L::WARNING}},
             [](LastingDeviceStates& t) { t.fake.set_state_value(HP_SG, "sgReadyMode", "Low"); },
             {70}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (char ch : std::string(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      }
      return name;
    });

}  // namespace
}  // namespace tavrik::emstest
