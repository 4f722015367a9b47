// The PV device: the export-limit and production-limit commands against the
// fake nymea (the exact ExecuteAction traffic and value kinds).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "device_test_support.hpp"
#include "fakes/device_snapshot.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

using namespace tavrik;
using namespace tavrik::devices;
using namespace tavrik::devtest;

namespace {

// kind records the number type ("int", "float", "boolean"). A case expecting 3000.0 as a float
// therefore fails if 3000 is sent as an integer.
struct Sent {
  std::string state;
  json value;
  std::string kind;
};

class PVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // South carries the export-limit states and garage the production-limit states (see
    // StatesOfBothInverterTypes). One refresh builds both snapshots before each test.
    south = &reg.manager->add<PV>(PV_SOUTH);
    garage = &reg.manager->add<PV>(PV_GARAGE);
    reg.manager->update_devices();
    reg.fake.clear_logs();
  }
  void set_state(const std::string& thing_id, const std::string& state, const json& value) {
    // Changes one state on the fake and refreshes, so the device's snapshot and the next command
    // see the new value. The refresh traffic is then cleared.
    reg.fake.set_state_value(thing_id, state, value);
    reg.manager->update_devices();
    reg.fake.clear_logs();
  }
  // The actions sent since the last refresh: state, value, number kind. Each
  // action's type id and param type id equal the written state's type id.
  std::vector<Sent> sent() const {
    // Unlike the heating rod's sent(), this one does not check the thing id or compare the call
    // count with the action count.
    std::vector<Sent> out;
    const auto calls = reg.fake.calls("Integrations.ExecuteAction");
    for (const auto& a : reg.fake.action_log()) {
      EXPECT_EQ(a.action_type_id, reg.fake.state_type_id(a.thing_id, a.state_name));
      out.push_back({a.state_name, a.value, kind(a.value)});
    }
    for (const auto& c : calls) {
      EXPECT_EQ(c.params["params"][0]["paramTypeId"], c.params["actionTypeId"]);
    }
    return out;
  }

  FakeRegistry reg;
  PV* south = nullptr;
  PV* garage = nullptr;
};

// EXPECT_EQ uses these to compare vectors of Sent and to print the vectors when they differ.
bool operator==(const Sent& a, const Sent& b) {
  return a.state == b.state && a.value == b.value && a.kind == b.kind;
}
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.state << "=" << s.value.dump() << "(" << s.kind << ")";
}

// When the switch is off, enableExportLimit true goes out first and then the limit. When it is on,
// only the limit goes out. The limit is always a float, so 3000 becomes 3000.0. A limit of -100
// goes out without the switch-on, while 0 still switches it on.
TEST_F(PVTest, ExportLimitSwitchesTheLimitOnWhenOffAndSendsAFloat) {
  struct Case {
    bool enabled;
    json limit;
    std::vector<Sent> expected;
  };
  const std::vector<Case> cases = {
      {false, 3000, {{"enableExportLimit", true, "boolean"}, {"exportLimit", 3000.0, "float"}}},
      {true, 3000, {{"exportLimit", 3000.0, "float"}}},
      {false, -100, {{"exportLimit", -100.0, "float"}}},
      {false, 0, {{"enableExportLimit", true, "boolean"}, {"exportLimit", 0.0, "float"}}},
      {false, 1234.5, {{"enableExportLimit", true, "boolean"}, {"exportLimit", 1234.5, "float"}}},
  };
  for (const auto& c : cases) {
    set_state(PV_SOUTH, "enableExportLimit", c.enabled);
    // The capture is limited to the PV module logger. Its first debug line must name the limit
    // through str().
    logging::ScopedCapture cap("tavrik.devices.pv", logging::DEBUG);
    south->set_export_limit(c.limit);
    EXPECT_EQ(sent(), c.expected) << c.limit.dump();
    EXPECT_EQ(cap->messages(logging::DEBUG).front(), "Setting exportLimit to " + str(c.limit) + ".");
  }
}

// The production limit keeps its number kind: 2500 stays an int and 2500.5 a float. activateLpp
// true is sent first only when the switch is off.
TEST_F(PVTest, ProductionLimitSwitchesTheLimitOnAndSendsTheValueUnchanged) {
  struct Case {
    bool active;
    json limit;
    std::vector<Sent> expected;
  };
  const std::vector<Case> cases = {
      {false, 2500, {{"activateLpp", true, "boolean"}, {"powerLimitProducer", 2500, "int"}}},
      {true, 2500, {{"powerLimitProducer", 2500, "int"}}},
      {true, 2500.5, {{"powerLimitProducer", 2500.5, "float"}}},
      // Sent without switching the limit on (the fake refuses it: below minValue).
      {false, -1, {{"powerLimitProducer", -1, "int"}}},
  };
  for (const auto& c : cases) {
    set_state(PV_GARAGE, "activateLpp", c.active);
    logging::ScopedCapture cap("tavrik.devices.pv", logging::DEBUG);
    // The fake refuses the -1 limit and the command raises NymeaRequestError. The refused action
    // still shows in sent(), because the action log records it.
    try {
      garage->set_max_production_power(c.limit);
    } catch (const NymeaRequestError&) {
      EXPECT_LT(c.limit.get<double>(), 0);
    }
    EXPECT_EQ(sent(), c.expected) << c.limit.dump();
    EXPECT_EQ(cap->messages(logging::DEBUG).front(),
              "Setting maxProductionPower to " + str(c.limit) + ".");
  }
}

TEST_F(PVTest, SwitchCommandsAlwaysSend) {
  // Neither switch command compares against the snapshot. Both go out in call order as booleans.
  south->set_enable_pv_limit(false);  // already false: sent anyway
  garage->enable_power_limit_producer(false);
  EXPECT_EQ(sent(), (std::vector<Sent>{{"enableExportLimit", false, "boolean"},
                                       {"activateLpp", false, "boolean"}}));
}

TEST_F(PVTest, MissingStatesOrRegistryFailBeforeAnythingIsSent) {
  // The garage inverter limits its production, not its export.
  EXPECT_THROW(garage->set_export_limit(3000), AssertionError);
  EXPECT_THROW(garage->set_enable_pv_limit(true), AssertionError);
  EXPECT_THROW(south->set_max_production_power(3000), AssertionError);
  EXPECT_THROW(south->enable_power_limit_producer(true), AssertionError);

  PV loose(PV_SOUTH);
  // Builds states from the client for PV_SOUTH without registering the device, so only the
  // registry check can fail.
  loose.set_states(reg.client.get_state_types(thing_class(2)), reg.client.get_state_vals(PV_SOUTH));
  EXPECT_THROW(loose.set_export_limit(3000), AssertionError);
  EXPECT_THROW(loose.set_enable_pv_limit(true), AssertionError);

  PV fresh("never-refreshed");
  logging::ScopedCapture cap("tavrik.devices.pv", logging::DEBUG);
  EXPECT_THROW(fresh.set_export_limit(1), AssertionError);
  // The debug line is written before the failing check, so it appears even for a device with no
  // states.
  EXPECT_EQ(cap->messages(logging::DEBUG).front(), "Setting exportLimit to 1.");
  EXPECT_TRUE(sent().empty());
}

TEST_F(PVTest, AMissingLimitStateSendsNotEvenTheSwitchOn) {
  // Registered inverters whose switch is off but whose limit state is absent
  // (and the other way round): the assertions come before the switch-on.
  struct Case {
    json states;
    std::function<void(PV&)> command;
  };
  const json base = {{"totalEnergyProduced", 10.0}, {"currentPower", -1000.0}};
  const json range = {{"value", 0.0}, {"minValue", 0.0}, {"maxValue", 5000.0}};
  const std::vector<Case> cases = {
      {{{"enableExportLimit", false}}, [](PV& pv) { pv.set_export_limit(3000); }},
      {{{"exportLimit", 0.0}}, [](PV& pv) { pv.set_export_limit(3000); }},
      {{{"activateLpp", false}}, [](PV& pv) { pv.set_max_production_power(2500); }},
      {{{"powerLimitProducer", range}}, [](PV& pv) { pv.set_max_production_power(2500); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A new registered inverter per case, with a unique id, so no case sees another case's states.
    PV& odd = reg.manager->add<PV>("odd-inverter-" + std::to_string(i));
    json states = base;
    states.update(cases[i].states);
    tavrik::test::snapshot(odd, states);
    try {
      cases[i].command(odd);
      ADD_FAILURE() << "no AssertionError";
    } catch (const AssertionError& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
  // Not a single ExecuteAction call goes out, not even the switch-on.
  EXPECT_TRUE(reg.fake.calls("Integrations.ExecuteAction").empty());
}

TEST_F(PVTest, LimitsThatAreNoNumberAreRefused) {
  // Strings, booleans, null and NaN all raise ValueError for both limits.
  for (const json& bad : {json("3000"), json(true), json(nullptr), json(std::nan(""))}) {
    EXPECT_THROW(south->set_export_limit(bad), ValueError) << bad.dump();
    EXPECT_THROW(garage->set_max_production_power(bad), ValueError) << bad.dump();
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(PVTest, FailedSwitchOnSendsNoLimit) {
  reg.fake.inject_error("Integrations.ExecuteAction", "boom");
  // Exactly one call is attempted and none lands in the action log. After the first failure the
  // error propagates and nothing more is sent.
  EXPECT_THROW(south->set_export_limit(3000), NymeaError);
  EXPECT_TRUE(reg.fake.action_log().empty());
  EXPECT_EQ(reg.fake.calls("Integrations.ExecuteAction").size(), 1u);
}

TEST_F(PVTest, StatesOfBothInverterTypes) {
  const auto& s = south->states();
  // South's currentPower is read straight from the fixture, as -4200.
  EXPECT_DOUBLE_EQ(s.currentPower.value, -4200.0);
  EXPECT_TRUE(s.exportLimit && s.enableExportLimit);
  EXPECT_FALSE(s.activateLpp || s.powerLimitProducer);
  const auto& g = garage->states();
  ASSERT_TRUE(g.powerLimitProducer.has_value());
  EXPECT_DOUBLE_EQ(g.powerLimitProducer->maxValue, 5000.0);
  EXPECT_DOUBLE_EQ(g.powerLimitProducer->minValue, 0.0);
  EXPECT_FALSE(g.exportLimit || g.enableExportLimit);
  EXPECT_TRUE(south->has_interface("limitgridexport"));
  EXPECT_TRUE(garage->has_interface("limitableproducer"));
  EXPECT_FALSE(south->lpp_pv_limit.has_value());

  // A lone currentPower entry fails validation because the other required states are missing.
  EXPECT_THROW(PVStates::from_named({{"currentPower", val("x", -1.0)}}), ValidationError);
}

}  // namespace
