// The base device: building the states record from nymea's state values, the
// first snapshot and the diff with their change signals, failures that keep
// the previous snapshot, get_signal and identity.
#include <gtest/gtest.h>

#include <unordered_set>

#include "device_test_support.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/core/log.hpp"

using namespace tavrik;
using namespace tavrik::devices;
using namespace tavrik::devtest;

namespace {

// A switch thing: t1 totalEnergyConsumed, t2 currentPower, t3 power, t4 an
// undeclared state.
const json SWITCH_TYPES = state_types(
    {{"t1", "totalEnergyConsumed"}, {"t2", "currentPower"}, {"t3", "power"}, {"t4", "connected"}});

// The values are listed as power, connected, currentPower, totalEnergyConsumed, which is not the
// declared order, so signal order can be checked against nymea's order. The connected value (t4)
// is delivered, but SwitchStates does not declare it.
json switch_vals(bool power, json current_power, double total = 150.0) {
  return json::array({val("t3", power), val("t4", true), val("t2", std::move(current_power)),
                      val("t1", total)});
}

// A tariff thing with its integer and dict states.
const json PRICING_TYPES =
    state_types({{"p1", "priceSeries"}, {"p2", "currentSlot"}, {"p3", "currentSlotISO"},
                 {"p4", "currentTotalCost"}, {"p5", "averageDeviation"},
                 {"p6", "averageTotalCost"}, {"p7", "lowestPrice"}, {"p8", "highestPrice"}});

// Only p1 to p6 get values. lowestPrice and highestPrice are declared among the types but never
// delivered, so those optional fields stay empty.
json pricing_vals(json series, json slot, double cost = 30.3) {
  return json::array({val("p1", std::move(series)), val("p2", std::move(slot)),
                      val("p3", "2023-11-14T22:00:00Z"), val("p4", cost), val("p5", 8),
                      val("p6", 28.0)});
}

// A kind derived from the grid meter, for identity.
class SubMeter : public EnergyMeter {
  // The test below expects class_name() and the logger name to report "SubMeter", not the base
  // kind.
  TAVRIK_DEVICE_KIND(SubMeter)
  using EnergyMeter::EnergyMeter;
};

// from_named maps each state name to its value record. Names the record does not declare are
// dropped. Integers given to float states are converted, so lpcValue 4200 is printed as 4200.0 in
// the repr.
TEST(StatesRecord, DeclaresFieldsByNameAndKeepsOptionalNone) {
  const json named = {{"totalEnergyConsumed", val("t1", 1)},
                      {"currentPower", val("t2", 2.5)},
                      {"power", val("t3", false)},
                      {"unknownState", val("t9", 1)}};
  const auto states = SwitchStates::from_named(named);
  EXPECT_DOUBLE_EQ(states.totalEnergyConsumed.value, 1.0);
  EXPECT_EQ(states.power.stateTypeId, "t3");
  EXPECT_TRUE(states.has_state("power"));
  EXPECT_FALSE(states.has_state("unknownState"));
  // field() throws KeyError for an undeclared name, while has_state simply returns false.
  EXPECT_THROW(states.field("unknownState"), KeyError);

  const auto meter = GridSupportStates::from_named({{"isLpcActive", val("g1", true)},
                                                    {"lpcValue", val("g2", 4200)},
                                                    {"isLppActive", val("g3", false)},
                                                    {"lppValue", val("g4", 5000.0)}});
  EXPECT_EQ(meter.repr(),
            "GridSupportStates(isLpcActive=BoolStateVal(value=True, filter='StateValueFilterNone', "
            "stateTypeId='g1'), lpcValue=FloatStateVal(value=4200.0, "
            "filter='StateValueFilterNone', stateTypeId='g2'), isLppActive=BoolStateVal("
            "value=False, filter='StateValueFilterNone', stateTypeId='g3'), lppValue="
            "FloatStateVal(value=5000.0, filter='StateValueFilterNone', stateTypeId='g4'))");
}

// A single ValidationError lists all bad fields at once: the missing required totalEnergyConsumed
// and the currentPower whose value is a string.
TEST(StatesRecord, FailedBuildNamesEveryOffendingField) {
  const json named = {{"currentPower", val("t2", "much")}, {"power", val("t3", false)}};
  try {
    SwitchStates::from_named(named);
    FAIL() << "no ValidationError";
  } catch (const ValidationError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("SwitchStates: invalid fields"), std::string::npos) << what;
    EXPECT_NE(what.find("totalEnergyConsumed: field required"), std::string::npos) << what;
    EXPECT_NE(what.find("currentPower: FloatStateVal"), std::string::npos) << what;
  }
  // An optional state whose value does not fit fails the build too.
  EXPECT_THROW(EnergyMeterStates::from_named({{"connected", val("m0", 1)},
                                              {"totalEnergyConsumed", val("m1", 1)},
                                              {"totalEnergyProduced", val("m2", 1)},
                                              {"currentPower", val("m3", 1)},
                                              {"currentPhaseA", val("m4", 1)},
                                              {"voltagePhaseA", val("m5", 230)}}),
               ValidationError);
}

// The first snapshot sends one signal for each declared state that was delivered, in the order
// nymea delivered them. connected_changed is watched but never sent, because SwitchStates does not
// declare connected.
TEST(BaseDevice, FirstSnapshotSignalsEachDeclaredDeliveredStateOnceInNymeaOrder) {
  Switch sw("sw1");
  SignalRecorder rec;
  for (const char* name : {"power_changed", "currentPower_changed", "totalEnergyConsumed_changed",
                           "connected_changed"}) {
    rec.watch(name);
  }
  bool seen_inside = false;
  // The receiver runs while the signal is being sent and checks the device state from inside it.
  auto inside = signal("power_changed").connect_scoped([&](const std::any&, const std::any&) {
    // Inside a receiver the new snapshot is there; `initialized` is the
    // registry's and still false.
    EXPECT_TRUE(sw.is_initialized());
    EXPECT_FALSE(sw.initialized);
    EXPECT_TRUE(sw.states().power.value);
    seen_inside = true;
  });
  logging::ScopedCapture cap("tavrik", logging::DEBUG);

  // Debug capture starts before this call, so the log records exactly this first build.
  sw.set_states(SWITCH_TYPES, switch_vals(true, 5.0));

  EXPECT_TRUE(seen_inside);
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"power_changed", "currentPower_changed",
                                                   "totalEnergyConsumed_changed"}));
  for (const auto& d : rec.deliveries) EXPECT_EQ(d.sender, &sw);
  EXPECT_TRUE(std::any_cast<bool>(rec.deliveries[0].value));
  EXPECT_DOUBLE_EQ(std::any_cast<double>(rec.deliveries[1].value), 5.0);

  ASSERT_FALSE(cap->entries().empty());
  // The first record comes from a logger named after the device's class. The second is the change
  // line for power, logged before its signal.
  EXPECT_EQ(cap->entries()[0].record.name, "tavrik.devices.base_device.Switch");
  EXPECT_EQ(cap->entries()[0].record.message, "Constructing states for \"Switch\"");
  EXPECT_EQ(cap->entries()[1].record.message,
            "BoolStateVal(value=True, filter='StateValueFilterNone', stateTypeId='t3') changed. "
            "Sending signal power_changed.");
}

TEST(BaseDevice, UpdateSignalsOnlyChangedValuesComparedByValue) {
  Switch sw("sw1");
  sw.set_states(SWITCH_TYPES, switch_vals(false, 5.0));
  SignalRecorder rec;
  rec.watch("power_changed");
  rec.watch("currentPower_changed");
  rec.watch("totalEnergyConsumed_changed");

  // Values are compared numerically, so 5.0 followed by 5 counts as unchanged and sends no signal.
  sw.set_states(SWITCH_TYPES, switch_vals(false, 5));  // 5.0 -> 5: unchanged
  EXPECT_TRUE(rec.deliveries.empty());

  sw.set_states(SWITCH_TYPES, switch_vals(false, 7.5));
  ASSERT_EQ(rec.names(), std::vector<std::string>{"currentPower_changed"});
  EXPECT_EQ(rec.deliveries[0].sender, &sw);
  EXPECT_DOUBLE_EQ(std::any_cast<double>(rec.deliveries[0].value), 7.5);
  EXPECT_DOUBLE_EQ(sw.states().currentPower.value, 7.5);
}

// The integer state currentSlot stores 5.4 as 5, so a later 5.3 (also 5) counts as unchanged. The
// dict state priceSeries is compared as JSON, so a different key order or 30 versus 30.0 does not
// count as a change.
TEST(BaseDevice, IntegerStateDiffsOnTheCoercedValueAndDictStatesIgnoreKeyOrder) {
  DynamicElectricityPricing tariff("tariff");
  const json series = parse_json(R"({"2023-11-14T22:00:00Z": 30, "2023-11-14T22:15:00Z": 29.6})");
  tariff.set_states(PRICING_TYPES, pricing_vals(series, 5.4));
  EXPECT_EQ(tariff.states().currentSlot.value, 5);
  EXPECT_FALSE(tariff.states().lowestPrice.has_value());

  SignalRecorder rec;
  rec.watch("currentSlot_changed");
  rec.watch("priceSeries_changed");
  rec.watch("currentTotalCost_changed");
  // Same series written in another key order and number kind; 5.3 rounds to 5.
  const json reordered =
      parse_json(R"({"2023-11-14T22:15:00Z": 29.6, "2023-11-14T22:00:00Z": 30.0})");
  tariff.set_states(PRICING_TYPES, pricing_vals(reordered, 5.3));
  EXPECT_TRUE(rec.deliveries.empty());

  // A price change alone does not announce a new slot.
  tariff.set_states(PRICING_TYPES, pricing_vals(reordered, 5, 31.0));
  EXPECT_EQ(rec.names(), std::vector<std::string>{"currentTotalCost_changed"});

  tariff.set_states(PRICING_TYPES, pricing_vals(reordered, 6, 31.0));
  ASSERT_EQ(rec.names().back(), "currentSlot_changed");
  // The signal carries the stored integer as std::int64_t.
  EXPECT_EQ(std::any_cast<std::int64_t>(rec.deliveries.back().value), 6);

  json changed = reordered;
  changed["2023-11-14T22:30:00Z"] = 28.9;
  tariff.set_states(PRICING_TYPES, pricing_vals(changed, 6, 31.0));
  ASSERT_EQ(rec.names().back(), "priceSeries_changed");
  // Adding a key counts as a change, and the signal carries the whole new dict.
  EXPECT_EQ(std::any_cast<json>(rec.deliveries.back().value), changed);
}

TEST(BaseDevice, SnapshotThatCannotBeBuiltKeepsThePreviousOneAndSignalsNothing) {
  Switch sw("sw1");
  const json missing_power =
      json::array({val("t2", 1.0), val("t1", 150.0)});  // required `power` absent

  // A failed first build leaves the device uninitialized. states() then throws AssertionError
  // instead of returning an empty record.
  EXPECT_THROW(sw.set_states(SWITCH_TYPES, missing_power), ValidationError);
  EXPECT_FALSE(sw.is_initialized());
  try {
    sw.states();
    FAIL() << "no AssertionError";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "set_states not yet called");
  }

  sw.set_states(SWITCH_TYPES, switch_vals(true, 1.0));
  SignalRecorder rec;
  rec.watch("currentPower_changed");
  rec.watch("power_changed");
  const json bad_value = json::array({val("t3", false), val("t2", "n/a"), val("t1", 150.0)});
  // After a good snapshot, a missing required state or an invalid value leaves the earlier
  // snapshot in place and sends no signal.
  for (const json& vals : {missing_power, bad_value}) {
    EXPECT_THROW(sw.set_states(SWITCH_TYPES, vals), ValidationError);
    EXPECT_TRUE(sw.states().power.value);
    EXPECT_DOUBLE_EQ(sw.states().currentPower.value, 1.0);
  }
  EXPECT_TRUE(rec.deliveries.empty());

  // A state type id that is not among the thing class's types: KeyError.
  const json stray = json::array({val("t3", false), val("zz", 1), val("t2", 2.0), val("t1", 1.0)});
  // An unknown state type id fails with KeyError, not ValidationError, and likewise keeps the
  // previous snapshot.
  EXPECT_THROW(sw.set_states(SWITCH_TYPES, stray), KeyError);
  EXPECT_TRUE(sw.states().power.value);
  EXPECT_TRUE(rec.deliveries.empty());
}

// In order: types that are not an array, values that are not an array, a type entry with only an
// id, a value entry with no type id, and a value entry that is not an object. Each one fails
// before anything is stored.
TEST(BaseDevice, MalformedNymeaListsFailClearly) {
  Switch sw("sw1");
  EXPECT_THROW(sw.set_states(json::object(), json::array()), TypeError);
  EXPECT_THROW(sw.set_states(SWITCH_TYPES, json("values")), TypeError);
  EXPECT_THROW(sw.set_states(json::array({{{"id", "t1"}}}), json::array()), KeyError);
  EXPECT_THROW(sw.set_states(SWITCH_TYPES, json::array({json{{"value", 1}}})), KeyError);
  EXPECT_THROW(sw.set_states(SWITCH_TYPES, json::array({42})), TypeError);
  EXPECT_FALSE(sw.is_initialized());
}

// When t3 appears twice, the later value false replaces the earlier true, but power keeps its
// first position, so its signal still comes first and carries false.
TEST(BaseDevice, DuplicateStateKeepsItsFirstPositionWithTheLaterValue) {
  Switch sw("sw1");
  SignalRecorder rec;
  rec.watch("power_changed");
  rec.watch("currentPower_changed");
  rec.watch("totalEnergyConsumed_changed");
  const json vals =
      json::array({val("t3", true), val("t2", 1.0), val("t3", false), val("t1", 150.0)});
  sw.set_states(SWITCH_TYPES, vals);
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"power_changed", "currentPower_changed",
                                                   "totalEnergyConsumed_changed"}));
  EXPECT_FALSE(std::any_cast<bool>(rec.deliveries[0].value));
  EXPECT_FALSE(sw.states().power.value);
}

// An optional state that is missing leaves its field empty. When it appears later, that counts as
// a change and is signalled.
TEST(BaseDevice, OptionalStateAbsentThenPresentIsSignalled) {
  const json types = state_types({{"m0", "connected"}, {"m1", "totalEnergyConsumed"},
                                  {"m2", "totalEnergyProduced"}, {"m3", "currentPower"},
                                  {"m4", "currentPhaseA"}, {"m5", "voltagePhaseA"}});
  json vals = json::array({val("m1", 1.0), val("m2", 2.0), val("m3", 350.0), val("m4", 0.5),
                           val("m5", 230.0)});
  EnergyMeter meter("meter");
  meter.set_states(types, vals);
  EXPECT_FALSE(meter.states().connected.has_value());
  EXPECT_FALSE(meter.states().currentPhaseB.has_value());

  SignalRecorder rec;
  rec.watch("connected_changed");
  vals.push_back(val("m0", false));
  meter.set_states(types, vals);
  ASSERT_EQ(rec.names(), std::vector<std::string>{"connected_changed"});
  EXPECT_FALSE(std::any_cast<bool>(rec.deliveries[0].value));

  // Gone again: not compared, not signalled; the field holds none.
  vals.erase(vals.size() - 1);
  meter.set_states(types, vals);
  EXPECT_EQ(rec.deliveries.size(), 1u);
  EXPECT_FALSE(meter.states().connected.has_value());
}

// The signal for a state name is shared by the whole process, so both switches get the same Signal
// object. Receivers tell the devices apart by the sender passed with each delivery: b first, then
// a, in the order they were updated.
TEST(BaseDevice, DevicesShareTheChangeSignalOfAStateNameWithTheirOwnSender) {
  Switch a("sw-a");
  Switch b("sw-b");
  a.set_states(SWITCH_TYPES, switch_vals(false, 0.0));
  b.set_states(SWITCH_TYPES, switch_vals(false, 0.0));
  EXPECT_EQ(&a.get_signal("power_changed"), &b.get_signal("power_changed"));

  std::vector<const BaseDevice*> senders;
  auto conn = a.get_signal("power_changed").connect_scoped([&](const std::any& s, const std::any&) {
    senders.push_back(signal_value<const BaseDevice*>(s, "sender"));
  });
  b.set_states(SWITCH_TYPES, switch_vals(true, 0.0));
  a.set_states(SWITCH_TYPES, switch_vals(true, 0.0));
  EXPECT_EQ(senders, (std::vector<const BaseDevice*>{&b, &a}));
}

// A device only knows signals it has obtained. set_states obtains them for declared states that
// were delivered. Without create, any other name throws KeyError, even when the global signal
// exists.
TEST(BaseDevice, GetSignalWithoutCreateOnlyForObtainedSignals) {
  Switch sw("sw1");
  try {
    sw.get_signal("power_changed");
    FAIL() << "no KeyError";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Signal power_changed not found.");
  }
  sw.set_states(SWITCH_TYPES, switch_vals(false, 0.0));
  EXPECT_EQ(&sw.get_signal("power_changed"), &signal("power_changed"));
  EXPECT_EQ(&sw.get_signal("totalEnergyConsumed_changed"), &signal("totalEnergyConsumed_changed"));
  // Undeclared state: the process-wide signal exists (another device made it)
  // but this device never obtained it.
  signal("connected_changed");
  EXPECT_THROW(sw.get_signal("connected_changed"), KeyError);
  // With create set to true, the device takes the existing global signal and keeps it, so a later
  // lookup without create succeeds.
  Signal& made = sw.get_signal("connected_changed", true);
  EXPECT_EQ(&made, &signal("connected_changed"));
  EXPECT_EQ(&sw.get_signal("connected_changed"), &made);
}

TEST(BaseDevice, ReceiverErrorsReachTheCallerWithTheNewSnapshotInPlace) {
  Switch sw("sw1");
  sw.set_states(SWITCH_TYPES, switch_vals(false, 0.0));
  auto conn = signal("power_changed").connect_scoped([](const std::any&, const std::any&) {
    throw ValueError("receiver failed");
  });
  // The receiver's exception comes out of set_states, but the new snapshot was stored before the
  // signals were sent, so power is already true.
  EXPECT_THROW(sw.set_states(SWITCH_TYPES, switch_vals(true, 0.0)), ValueError);
  EXPECT_TRUE(sw.states().power.value);
}

TEST(BaseDevice, IdentityByThingIdAndKind) {
  EnergyMeter m1("x");
  EnergyMeter m2("x");
  SubMeter sub("x");
  Switch sw("x");
  EnergyMeter other("y");
  struct Case {
    const BaseDevice& a;
    const BaseDevice& b;
    bool equal;
  };
  // Equality needs the same thing id and a related kind. A subclass equals its base in both
  // directions, but an EnergyMeter never equals a Switch with the same id.
  const Case cases[] = {
      {m1, m2, true}, {m1, sub, true}, {sub, m1, true}, {m1, sw, false},
      {sw, m1, false}, {m1, other, false}, {sw, sw, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.repr() << " vs " << c.b.repr();
  }
  EXPECT_EQ(m1.hash(), sub.hash());
  // The hash depends only on the thing id. The test expects the id "x" to hash the same as
  // ThingIdHash applied to "{X}".
  EXPECT_EQ(std::hash<BaseDevice>{}(m1), ThingIdHash{}("{X}"));
  EXPECT_EQ(sub.class_name(), "SubMeter");
  EXPECT_EQ(sub.get_logger().name(), "tavrik.devices.base_device.SubMeter");
}

// A new device has no limits, no power readings, no device manager or controller, and no thing
// class id. has_interface only reads the interfaces list, which can be set directly.
TEST(BaseDevice, FreshDeviceHasNoLimitsNoPowerAndNoRegistry) {
  Switch sw("sw1");
  EXPECT_FALSE(sw.lpc_battery_power_limit || sw.lpc_charging_power_limit ||
               sw.lpc_heating_power_limit || sw.lpc_sg_ready_limit || sw.lpp_pv_limit);
  EXPECT_FALSE(sw.current_power().has_value());
  EXPECT_FALSE(sw.max_power().has_value());
  EXPECT_EQ(sw.device_manager, nullptr);
  EXPECT_EQ(sw.controller, nullptr);
  EXPECT_FALSE(sw.nymea_thing_class_id.has_value());
  EXPECT_FALSE(sw.has_interface("power"));
  sw.interfaces = {"power", "smartmeter"};
  EXPECT_TRUE(sw.has_interface("power"));
}

}  // namespace
