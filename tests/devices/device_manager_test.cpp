// The device registry against the fake nymea: registration, the refresh with
// its requests and its failures, lookups by kind, and the full household
// through the websocket fake.
#include <gtest/gtest.h>

#include <functional>

#include "device_test_support.hpp"
#include "sim/fake_nymea_server.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/epex_data_source.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/nymea/ws_nymea_client.hpp"

using namespace tavrik;
using namespace tavrik::devices;
using namespace tavrik::devtest;

namespace {

const std::string GET_THINGS = "Integrations.GetThings";
const std::string GET_TYPES = "Integrations.GetStateTypes";
const std::string GET_VALUES = "Integrations.GetStateValues";

// Registers one device of every kind for the household's things.
void register_household(DeviceManager& dm) {
  dm.add<EnergyMeter>(GRID_METER);
  dm.add<PV>(PV_SOUTH);
  dm.add<PV>(PV_GARAGE);
  dm.add<Battery>(BATTERY);
  dm.add<HeatPump>(SG_HEAT_PUMP);
  dm.add<HeatPump>(PV_HEAT_PUMP);
  dm.add<HeatingRod>(HEATING_ROD);
  dm.add<Switch>(SWITCH);
  dm.add<ChargePoint>(CHARGER);
  dm.add<Car>(CAR);
  dm.add<GridSupport>(GRID_SUPPORT);
  dm.add<DynamicElectricityPricing>(PRICING);
  dm.add<EPEXDataSource>(EPEX);
}

// Building a DeviceManager reads the thing classes from nymea exactly once, and later interface
// lookups are answered from that table; an error from that read comes out of the constructor.
TEST(DeviceManagerTest, ConstructionReadsTheThingClassesOnce) {
  fakes::FakeNymea fake = fakes::FakeNymea::from_household_file(FULL_HOUSEHOLD);
  fakes::InProcessNymeaClient client(fake);
  client.handshake();
  // The handshake's requests are cleared here, so the count below covers only what the constructor
  // sent.
  fake.clear_logs();
  DeviceManager dm(client);
  EXPECT_EQ(fake.calls("Integrations.GetThingClasses").size(), 1u);
  EXPECT_EQ(&dm.nycli(), &client);
  // thing_class(8) is the household switch's class, and its interfaces come back in the order the
  // class lists them.
  EXPECT_EQ(dm.get_interfaces_for_thingclass(thing_class(8)),
            (std::vector<std::string>{"powersocket", "power", "smartmeterconsumer", "smartmeter"}));
  EXPECT_THROW(dm.get_interfaces_for_thingclass("no-such-class"), KeyError);
  // The classes were already read at construction, yet the flag stays false until
  // sync_nymea_schemas is called.
  EXPECT_FALSE(dm.nymea_schemas_synced);
  dm.sync_nymea_schemas();
  EXPECT_TRUE(dm.nymea_schemas_synced);

  // With the next GetThingClasses made to fail, construction throws NymeaError, so no
  // DeviceManager exists without its class table.
  fake.inject_error("Integrations.GetThingClasses", "down");
  EXPECT_THROW(DeviceManager{client}, NymeaError);
}

// With nothing registered, a refresh still fetches the thing list and fills available_thing_ids
// with all 13 fixture things, but sends no per-device request.
TEST(DeviceManagerTest, EmptyRegistry) {
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  dm.update_devices();
  EXPECT_EQ(reg.methods(), std::vector<std::string>{GET_THINGS});
  // The lookups by kind answer nullptr or an empty list, rather than throwing, when no device of
  // that kind is registered.
  EXPECT_EQ(dm.get_ntp(), nullptr);
  EXPECT_EQ(dm.get_battery(), nullptr);
  EXPECT_TRUE(dm.get_all_controllable_consumers().empty());
  EXPECT_EQ(dm.get_device_by_id(SWITCH), nullptr);
  EXPECT_TRUE(dm.devices().empty());
  EXPECT_EQ(dm.available_thing_ids.size(), 13u);
}

// Equality for registration is kind plus thing id. A second Switch on SWITCH is refused with
// Error("Device is already registered") and leaves the registry at two devices.
TEST(DeviceManagerTest, RegistrationRefusesAnEqualDeviceAndKeepsOrder) {
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  auto& meter = dm.add<EnergyMeter>(GRID_METER);
  auto& sw = dm.add<Switch>(SWITCH);
  // add sets the device's back pointer to the registry that now holds it.
  EXPECT_EQ(meter.device_manager, &dm);
  // The container's address is kept so a later check can show that every add works on the same
  // vector that devices() hands out.
  const auto* container = &dm.devices();

  auto dup = std::make_unique<Switch>(SWITCH);
  const Switch* dup_ptr = dup.get();
  try {
    dm.add_device(std::move(dup));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Device is already registered");
  }
  (void)dup_ptr;
  ASSERT_EQ(dm.devices().size(), 2u);
  EXPECT_EQ(dm.get_device_by_id(SWITCH), &sw);

  // Another kind with the same thing id is another device; the later one
  // answers the lookup by id.
  auto& other = dm.add<GridSupport>(SWITCH);
  // A GridSupport on the switch's id is a different kind, so it is accepted.
  EXPECT_EQ(dm.devices().size(), 3u);
  // When two devices share an id, get_device_by_id answers with the one registered last.
  EXPECT_EQ(dm.get_device_by_id(SWITCH), &other);
  EXPECT_EQ(&dm.devices(), container);
  // Registration order is kept, and the refused duplicate leaves no entry behind.
  EXPECT_EQ(dm.devices()[0].get(), &meter);
  EXPECT_EQ(dm.devices()[1].get(), &sw);
  EXPECT_EQ(dm.get_device_by_id("unknown"), nullptr);
}

// Every refresh sends one GetThings, then for each device in registration order a GetStateTypes
// with its class id and a GetStateValues with its thing id. For two devices that is 1 + 2×2 = 5
// calls, and the second round shows nothing is cached between refreshes.
TEST(DeviceManagerTest, RefreshSendsOnePlusTwoRequestsPerDeviceInOrder) {
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  auto& meter = dm.add<EnergyMeter>(GRID_METER);
  auto& sw = dm.add<Switch>(SWITCH);

  for (int round = 0; round < 2; ++round) {
    reg.fake.clear_logs();
    dm.update_devices();
    const auto calls = reg.fake.call_log();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].method, GET_THINGS);
    EXPECT_EQ(calls[1].method, GET_TYPES);
    EXPECT_EQ(calls[1].params["thingClassId"], thing_class(1));
    EXPECT_EQ(calls[2].method, GET_VALUES);
    EXPECT_EQ(calls[2].params["thingId"], GRID_METER);
    EXPECT_EQ(calls[3].params["thingClassId"], thing_class(8));
    EXPECT_EQ(calls[4].params["thingId"], SWITCH);
  }
  // The class id is taken from nymea's thing list during the refresh; the meter's class is
  // thing_class(1).
  EXPECT_EQ(meter.nymea_thing_class_id, thing_class(1));
  EXPECT_TRUE(meter.initialized && sw.initialized);
  EXPECT_EQ(sw.interfaces,
            (std::vector<std::string>{"powersocket", "power", "smartmeterconsumer", "smartmeter"}));
  // The fixture's switch reports power off.
  EXPECT_FALSE(sw.states().power.value);
}

// "abc" is not in nymea's list, so the refresh fails while matching class ids. The error text
// lists the class id (None, since it was never known), the thing id and the kind, and the same
// text is logged at DEBUG just before the throw.
TEST(DeviceManagerTest, MissingThingFailsBeforeAnyStateRequest) {
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  dm.add<Switch>(SWITCH);
  dm.add<EnergyMeter>("abc");
  logging::ScopedCapture cap("tavrik.device_manager", logging::DEBUG);
  try {
    dm.update_devices();
    FAIL() << "no ThingNotFoundError";
  } catch (const ConfiguredThingNotFoundError& e) {
    const std::string text =
        "{'nymea_thing_class_id': None, 'nymea_thing_id': 'abc', 'type': 'EnergyMeter'}";
    EXPECT_EQ(e.what(), text);
    // The metadata carries nullopt as its class id because "abc" never got one.
    EXPECT_EQ(e.metadata, (ThingMetadata{std::nullopt, "abc", "EnergyMeter"}));
    EXPECT_EQ(cap->messages(logging::DEBUG),
              std::vector<std::string>{"Configured device not available in Nymea " + text});
  }
  // Only GetThings went out, so the class-id pass finishes, or fails, before any state request.
  EXPECT_EQ(reg.methods(), std::vector<std::string>{GET_THINGS});
  // The device before the missing one already carries this call's class id.
  EXPECT_EQ(dm.get_device_by_id(SWITCH)->nymea_thing_class_id, thing_class(8));
  // ConfiguredThingNotFoundError is caught as ThingNotFoundError, and every later refresh fails
  // the same way.
  EXPECT_THROW(dm.update_devices(), ThingNotFoundError);
}

// Once a thing has been matched, its class id stays on the device. If nymea drops the thing later,
// the error reports that last class id instead of None.
TEST(DeviceManagerTest, ThingGoneAfterGoodRefreshesReportsTheLastClassId) {
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  auto& sw = dm.add<Switch>(SWITCH);
  dm.update_devices();
  ASSERT_TRUE(reg.fake.remove_thing(SWITCH));
  reg.fake.clear_logs();
  try {
    dm.update_devices();
    FAIL() << "no ThingNotFoundError";
  } catch (const ConfiguredThingNotFoundError& e) {
    EXPECT_EQ(e.metadata.nymea_thing_class_id, thing_class(8));
    EXPECT_EQ(std::string(e.what()),
              "{'nymea_thing_class_id': '" + thing_class(8) + "', 'nymea_thing_id': '" + SWITCH +
                  "', 'type': 'Switch'}");
  }
  EXPECT_EQ(reg.methods(), std::vector<std::string>{GET_THINGS});
  // The failed refresh leaves the states from the earlier snapshot in place.
  EXPECT_TRUE(sw.is_initialized());  // the old snapshot stays
}

// A NymeaError part way through the state pass aborts the whole refresh. The meter keeps its
// fixture value of 350.0, and the switch after it never sees nymea's new power value of true.
TEST(DeviceManagerTest, FailureInTheStatePassLeavesLaterDevicesUnrefreshed) {
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  auto& meter = dm.add<EnergyMeter>(GRID_METER);
  auto& sw = dm.add<Switch>(SWITCH);
  dm.update_devices();
  reg.fake.set_state_value(GRID_METER, "currentPower", -100.0);
  reg.fake.set_state_value(SWITCH, "power", true);
  // The injected error hits the next GetStateValues, which is the meter's because the meter was
  // registered first.
  reg.fake.inject_error(GET_VALUES, "busy");  // the meter's values
  EXPECT_THROW(dm.update_devices(), NymeaError);
  EXPECT_DOUBLE_EQ(meter.states().currentPower.value, 350.0);
  EXPECT_FALSE(sw.states().power.value);

  // The next refresh starts over and refreshes every device.
  dm.update_devices();
  EXPECT_DOUBLE_EQ(meter.states().currentPower.value, -100.0);
  EXPECT_TRUE(sw.states().power.value);
}

// The registry's class table was read in its constructor, so it does not contain c-new. The states
// are stored, which makes is_initialized() true, but the interface lookup throws KeyError, so
// initialized stays false. is_initialized() therefore means a snapshot exists, and initialized
// means a refresh completed.
TEST(DeviceManagerTest, SnapshotFailureKeepsTheDeviceUninitialised) {
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  // A thing class that nymea gains after the registry was made: the snapshot
  // is taken, but the interfaces cannot be read.
  reg.fake.add_thing_class({{"id", "c-new"},
                            {"name", "New socket"},
                            {"interfaces", {"power"}},
                            {"stateTypes",
                             {{{"id", "n1"}, {"name", "power"}, {"type", "Bool"}},
                              {{"id", "n2"}, {"name", "currentPower"}, {"type", "Double"}},
                              {{"id", "n3"}, {"name", "totalEnergyConsumed"}, {"type", "Double"}}}}});
  reg.fake.add_thing({{"id", "new-socket"}, {"name", "New"}, {"thingClassId", "c-new"}});
  auto& sw = dm.add<Switch>("new-socket");
  EXPECT_THROW(dm.update_devices(), KeyError);
  EXPECT_TRUE(sw.is_initialized());
  EXPECT_FALSE(sw.initialized);
  EXPECT_TRUE(sw.interfaces.empty());
}

// Interfaces are filled only on a device's first complete refresh, and later refreshes leave them
// alone, so even a hand edit survives. A device added between refreshes joins the next one and
// gets its own interfaces.
TEST(DeviceManagerTest, InterfacesAreReadOnceAndLateDevicesJoinTheNextRefresh) {
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  auto& sw = dm.add<Switch>(SWITCH);
  dm.update_devices();
  sw.interfaces = {"changed by hand"};
  dm.update_devices();
  EXPECT_EQ(sw.interfaces, std::vector<std::string>{"changed by hand"});

  auto& meter = dm.add<EnergyMeter>(GRID_METER);
  EXPECT_FALSE(meter.initialized);
  dm.update_devices();
  EXPECT_TRUE(meter.initialized);
  EXPECT_EQ(meter.interfaces,
            (std::vector<std::string>{"energymeter", "smartmeter", "connectable"}));
  EXPECT_EQ(sw.interfaces, std::vector<std::string>{"changed by hand"});
}

// get_ntp returns the EnergyMeter and get_battery the Battery. The controllable consumers come
// back in registration order: the battery, both heat pumps, the heating rod, the switch and the
// charger. Meter, PV, car, grid support, pricing and EPEX are left out.
TEST(DeviceManagerTest, LookupsByKind) {
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  register_household(dm);
  EXPECT_EQ(dm.get_ntp(), dm.get_device_by_id(GRID_METER));
  EXPECT_EQ(dm.get_battery(), dm.get_device_by_id(BATTERY));
  std::vector<std::string> consumers;
  for (const auto* d : dm.get_all_controllable_consumers()) consumers.push_back(d->nymea_thing_id);
  EXPECT_EQ(consumers, (std::vector<std::string>{BATTERY, SG_HEAT_PUMP, PV_HEAT_PUMP, HEATING_ROD,
                                                 SWITCH, CHARGER}));
}

// nymea_handshake writes exactly one INFO line to the device_manager logger, and the text is
// matched verbatim.
TEST(DeviceManagerTest, HandshakeLogsItsSuccess) {
  FakeRegistry reg;
  logging::ScopedCapture cap("tavrik.device_manager", logging::INFO);
  reg.manager->nymea_handshake();
  EXPECT_EQ(cap->messages(logging::INFO), std::vector<std::string>{"Nymea handshake sucessful."});
}

// When the thing-list reply is not JSON, the refresh throws NymeaError and available_thing_ids
// keeps the 13 entries from the previous refresh.
TEST(DeviceManagerTest, MalformedThingListKeepsThePreviousMap) {
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  dm.update_devices();
  const auto before = dm.available_thing_ids;
  ASSERT_EQ(before.size(), 13u);
  reg.fake.inject_raw_text(GET_THINGS, "not json");
  EXPECT_THROW(dm.update_devices(), NymeaError);
  EXPECT_EQ(dm.available_thing_ids, before);
}

// A client whose thing list a test rewrites: nymea oddities that the fake
// does not produce itself.
class EditedThingListClient : public fakes::InProcessNymeaClient {
 public:
  using InProcessNymeaClient::InProcessNymeaClient;
  // Takes the fake's real thing list and lets the test's edit rewrite the "things" array before
  // DeviceManager reads it; with no edit set, the reply passes through unchanged.
  json get_things() override {
    json reply = InProcessNymeaClient::get_things();
    if (edit) edit(reply["things"]);
    return reply;
  }
  // Set by a test after construction, it then applies to every later get_things call.
  std::function<void(json& things)> edit;
};

// Returns a reference, so an edit changes the reply in place. KeyError is thrown when the id is
// not listed, so a wrong fixture id fails loudly.
json& listed(json& things, const std::string& thing_id) {
  for (json& t : things) {
    if (t["id"] == thing_id) return t;
  }
  throw KeyError("not listed: " + thing_id);
}

using EditedRegistry = BasicFakeRegistry<EditedThingListClient>;

// A copy of the switch's entry, carrying class 7, is listed before the real one. The map keeps the
// later entry's class 8, and only one GetStateTypes goes out, for class 8.
TEST(DeviceManagerTest, ThingListedTwiceTakesTheLaterClassId) {
  EditedRegistry reg;
  auto& sw = reg.manager->add<Switch>(SWITCH);
  reg.client.edit = [](json& things) {
    json earlier = listed(things, SWITCH);
    earlier["thingClassId"] = thing_class(7);
    things.insert(things.begin(), earlier);
  };
  reg.manager->update_devices();
  EXPECT_EQ(reg.manager->available_thing_ids.at(SWITCH), thing_class(8));
  EXPECT_EQ(sw.nymea_thing_class_id, thing_class(8));
  const auto types = reg.fake.calls(GET_TYPES);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].params["thingClassId"], thing_class(8));
  EXPECT_TRUE(sw.initialized);
}

TEST(DeviceManagerTest, ClassIdChangeIsFollowedAtOnceButInterfacesStay) {
  EditedRegistry reg;
  auto& sw = reg.manager->add<Switch>(SWITCH);
  reg.manager->update_devices();
  const auto interfaces = sw.interfaces;
  ASSERT_FALSE(interfaces.empty());

  // nymea now files the socket under another class with the same states.
  json socket_class;
  // The new class is a copy of the switch's class, so its state types still fit the Switch states
  // record.
  for (const json& tc : reg.fake.thing_classes()) {
    if (tc["id"] == thing_class(8)) socket_class = tc;
  }
  socket_class["id"] = "c-socket-2";
  socket_class["name"] = "Power socket, new firmware";
  socket_class["interfaces"] = {"powersocket"};
  socket_class.erase("actionTypes");
  reg.fake.add_thing_class(socket_class);
  // From now on every thing list files SWITCH under the new class.
  reg.client.edit = [](json& things) { listed(things, SWITCH)["thingClassId"] = "c-socket-2"; };
  reg.fake.clear_logs();

  reg.manager->update_devices();
  EXPECT_EQ(sw.nymea_thing_class_id, "c-socket-2");
  const auto types = reg.fake.calls(GET_TYPES);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].params["thingClassId"], "c-socket-2");
  EXPECT_EQ(sw.interfaces, interfaces);  // read once, at the first complete refresh
}

// A null thingClassId gets through the thing list. The refresh then fails with an AssertionError
// that has an empty message when it reaches the switch. The meter ahead of it was fully refreshed
// to -800, and no request at all was sent for the switch.
TEST(DeviceManagerTest, NullClassIdFailsBeforeAnyRequestForThatDevice) {
  EditedRegistry reg;
  auto& meter = reg.manager->add<EnergyMeter>(GRID_METER);
  auto& sw = reg.manager->add<Switch>(SWITCH);
  reg.manager->update_devices();
  reg.fake.set_state_value(GRID_METER, "currentPower", -800.0);
  reg.fake.set_state_value(SWITCH, "power", true);
  reg.client.edit = [](json& things) { listed(things, SWITCH)["thingClassId"] = nullptr; };
  reg.fake.clear_logs();

  try {
    reg.manager->update_devices();
    FAIL() << "no AssertionError";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  // The meter before it was refreshed; nothing was asked for the switch.
  EXPECT_EQ(reg.methods(), (std::vector<std::string>{GET_THINGS, GET_TYPES, GET_VALUES}));
  EXPECT_DOUBLE_EQ(meter.states().currentPower.value, -800.0);
  // The null from the list replaced the switch's earlier class id before the assertion fired.
  EXPECT_EQ(sw.nymea_thing_class_id, std::nullopt);
  // The switch keeps power false from the earlier snapshot, even though nymea now reports true.
  EXPECT_FALSE(sw.states().power.value);
}

// An entry missing "thingClassId" or "id" makes the refresh throw KeyError right after GetThings,
// and available_thing_ids is left untouched. PV_SOUTH is not even registered, so a malformed entry
// fails the refresh for any thing in the list.
TEST(DeviceManagerTest, ThingWithoutIdOrClassIdKeepsThePreviousMap) {
  EditedRegistry reg;
  reg.manager->add<Switch>(SWITCH);
  reg.manager->update_devices();
  const auto before = reg.manager->available_thing_ids;
  for (const char* key : {"thingClassId", "id"}) {
    SCOPED_TRACE(key);
    reg.client.edit = [key](json& things) { listed(things, PV_SOUTH).erase(key); };
    reg.fake.clear_logs();
    EXPECT_THROW(reg.manager->update_devices(), KeyError);
    EXPECT_EQ(reg.manager->available_thing_ids, before);
    EXPECT_EQ(reg.methods(), std::vector<std::string>{GET_THINGS});
  }
}

// The same household over a real websocket. After the first refresh all 13 devices are
// initialised, and their interfaces are non-empty except possibly for classes 11, 12 and 13. Every
// device that has a currentPower state sends currentPower_changed exactly once, as its own sender,
// in registration order: 9 devices.
TEST(DeviceManagerTest, FullHouseholdThroughTheWebsocketFake) {
  fakes::FakeNymea fake = fakes::FakeNymea::from_household_file(FULL_HOUSEHOLD);
  fakes::FakeNymeaServer server(fake);
  WsNymeaClient client("127.0.0.1", server.port());
  client.handshake();
  DeviceManager dm(client);
  register_household(dm);
  // The recorder is connected before the first refresh so that the initial announcements are
  // caught.
  SignalRecorder rec;
  rec.watch("currentPower_changed");

  dm.update_devices();
  ASSERT_EQ(dm.devices().size(), 13u);
  for (const auto& d : dm.devices()) {
    EXPECT_TRUE(d->initialized) << d->repr();
    EXPECT_TRUE(d->is_initialized()) << d->repr();
    EXPECT_FALSE(d->interfaces.empty() && d->nymea_thing_class_id != thing_class(11) &&
                 d->nymea_thing_class_id != thing_class(12) &&
                 d->nymea_thing_class_id != thing_class(13))
        << d->repr();
  }
  // Every device with a currentPower state announced it once, as its own sender.
  std::vector<const BaseDevice*> with_power;
  for (const auto& d : dm.devices()) {
    if (d->states_base()->has_state("currentPower")) with_power.push_back(d.get());
  }
  std::vector<const BaseDevice*> senders;
  for (const auto& r : rec.deliveries) senders.push_back(r.sender);
  EXPECT_EQ(senders, with_power);
  EXPECT_EQ(senders.size(), 9u);
  EXPECT_DOUBLE_EQ(dm.get_ntp()->states().currentPower.value, 350.0);

  // Only the meter's power changes on the second refresh, from 350.0 to -1200.0, so exactly one
  // delivery follows. After the first refresh a signal fires only on a change.
  rec.deliveries.clear();
  fake.set_state_value(GRID_METER, "currentPower", -1200.0);
  fake.clear_logs();
  dm.update_devices();
  // One thing list, then state types and state values per device.
  EXPECT_EQ(fake.call_log().size(), 1u + 2u * 13u);
  ASSERT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(rec.deliveries[0].sender, dm.get_ntp());
  EXPECT_DOUBLE_EQ(std::any_cast<double>(rec.deliveries[0].value), -1200.0);
}

}  // namespace

namespace {

// ASCII upper-casing. The cast to unsigned char is needed because std::toupper is undefined for
// negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// nymea writes ids without braces in lower case; the energy configuration may
// name the same things in braces or upper case. They are the same things: the
// refresh finds them, the lookups answer for any form, and each device keeps
// (and sends) its id as configured.
TEST(DeviceManagerTest, ThingIdsMatchAsUuidsInRefreshAndLookups) {
  // Ids are compared as UUIDs, ignoring braces and letter case, while every request carries the id
  // in its configured form.
  FakeRegistry reg;
  DeviceManager& dm = *reg.manager;
  const std::vector<std::string> configured = {"{" + GRID_METER + "}", upper(SWITCH),
                                               "{" + upper(CHARGER) + "}"};
  auto& meter = dm.add<EnergyMeter>(configured[0]);
  auto& sw = dm.add<Switch>(configured[1]);
  auto& cp = dm.add<ChargePoint>(configured[2]);
  // SWITCH in nymea's lower-case form matches the upper-case switch already registered, so it is
  // refused as a duplicate.
  EXPECT_THROW(dm.add<Switch>(SWITCH), Error);  // the same switch in nymea's form
  EXPECT_EQ(dm.devices().size(), 3u);

  reg.fake.clear_logs();
  dm.update_devices();
  EXPECT_TRUE(meter.initialized && sw.initialized && cp.initialized);
  EXPECT_EQ(meter.nymea_thing_class_id, thing_class(1));
  EXPECT_EQ(meter.nymea_thing_id, configured[0]);
  const auto values = reg.fake.calls(GET_VALUES);
  ASSERT_EQ(values.size(), 3u);
  // GetStateValues sends each id exactly as configured, in registration order.
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(values[i].params["thingId"], configured[i]);

  for (const std::string& form : {SWITCH, upper(SWITCH), "{" + SWITCH + "}", "{" + upper(SWITCH) + "}"})
    EXPECT_EQ(dm.get_device_by_id(form), &sw) << form;
  EXPECT_EQ(dm.get_device_by_id(GRID_METER), &meter);
  EXPECT_EQ(dm.get_device_by_id(CHARGER), &cp);
  // The map was built from nymea's lower-case ids, yet the braced upper-case form is found in it.
  EXPECT_TRUE(dm.available_thing_ids.contains(configured[2]));
  // Not the same thing: a different id, a brace on one side only.
  EXPECT_EQ(dm.get_device_by_id(BATTERY), nullptr);
  // A brace on one side only does not match.
  EXPECT_EQ(dm.get_device_by_id("{" + SWITCH), nullptr);

  // A thing gone from nymea is still reported missing, in any form.
  reg.fake.remove_thing(SWITCH);
  // After removal the switch is still reported missing, even though it was configured in upper
  // case.
  EXPECT_THROW(dm.update_devices(), ThingNotFoundError);
}
