// Registering devices and controllers, the relays of the charge point's
// signals, the lookups of configured devices, the exchange-price data source
// and the solar excess.
#include <gtest/gtest.h>

#include "ems_test_support.hpp"
#include "fakes/controller_doubles.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/devices/epex_data_source.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"

namespace tavrik::ems_test {
namespace {

using logging::DEBUG;
using logging::ERROR;
using logging::WARNING;

// A UUID string, written with and without braces in the grid-support rows, that must match no
// registered device.
const std::string NIL = "00000000-0000-0000-0000-000000000000";

// Upper-cases byte by byte. The cast to `unsigned char` keeps `toupper` defined for bytes above
// 127.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds a device of kind D for thing(n) and registers it. The `static_cast` assumes that
// `add_device` returns a reference to the very object it was given.
template <class D>
D& add(EMS& ems, int n) {
  return static_cast<D&>(ems.add_device(std::make_unique<D>(thing(n))));
}

// The id of a lookup's result, or "none".
std::string id_of(const devices::BaseDevice* d) { return d ? d->nymea_thing_id : "none"; }

// All rows share one manager and one config handler. Each row overwrites only the field its getter
// reads, so earlier rows do not affect later ones. Ids are matched as UUIDs: braces and case are
// ignored. An id that belongs to a device of another kind finds nothing, for example thing(4), a
// battery, asked for as the grid meter.
TEST(EmsLookups, SingleDevicesByTheConfiguredIdMatchedAsUuids) {
  EmsEnv env;
  auto ems = env.make_ems();
  add<devices::EnergyMeter>(*ems, 1);
  add<devices::Battery>(*ems, 4);
  add<devices::ChargePoint>(*ems, 9);
  add<devices::Car>(*ems, 10);
  add<devices::GridSupport>(*ems, 11);
  add<devices::DynamicElectricityPricing>(*ems, 12);
  // A reference to the manager's own handler, so each setter's change is seen by the next lookup.
  BrenvoltEnergyConfigHandler& config = ems->brenvolt_config();

  using Set = std::function<void(BrenvoltEnergyConfigHandler&)>;
  using Get = std::function<const devices::BaseDevice*(const EMS&)>;
  const Get ntp = [](const EMS& e) { return e.get_ntp(); };
  const Get grid = [](const EMS& e) { return e.get_grid_support(); };
  const Get pricing = [](const EMS& e) { return e.get_dyn_e_pricing(); };
  const Get battery = [](const EMS& e) { return e.get_battery(); };
  const Get cp = [](const EMS& e) { return e.get_cp(); };
  const Get car = [](const EMS& e) { return e.get_car(); };
  // Each factory returns a setter that keeps its argument by value, so a row's value outlives the
  // call that made it.
  const auto root = [](std::optional<std::string> id) -> Set {
    return [id](BrenvoltEnergyConfigHandler& c) { c.root_meter_id = id; };
  };
  const auto grid_id = [](json id) -> Set {
    return [id](BrenvoltEnergyConfigHandler& c) { c.grid_support_thing_id = id; };
  };
  const auto pricing_record = [](json record) -> Set {
    return [record](BrenvoltEnergyConfigHandler& c) { c.dyn_e_pricing_config = record; };
  };
  const auto battery_record = [](json record) -> Set {
    return [record](BrenvoltEnergyConfigHandler& c) {
      // Emptied before storing, so the one record under "key" is the only battery configuration.
      c._battery_configs = {};
      c._battery_configs.store("key", record);
    };
  };
  const auto charging_record = [](json record) -> Set {
    return [record](BrenvoltEnergyConfigHandler& c) {
      c._charging_configs = {};
      c._charging_configs.store("key", record);
    };
  };
  struct Row {
    std::string name;
    Set set;
    Get get;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"meter: none", root(std::nullopt), ntp, "none"},
      {"meter: empty", root(""), ntp, "none"},
      {"meter: as registered", root(thing(1)), ntp, thing(1)},
      {"meter: braces, upper case", root("{" + upper(thing(1)) + "}"), ntp, thing(1)},
      {"meter: unknown id", root(thing(99)), ntp, "none"},
      {"meter: the id of a device of another kind", root(thing(4)), ntp, "none"},
      {"grid support: none", grid_id(nullptr), grid, "none"},
      {"grid support: empty", grid_id(""), grid, "none"},
      {"grid support: {}", grid_id("{}"), grid, "none"},
      {"grid support: nil UUID", grid_id(NIL), grid, "none"},
      {"grid support: nil UUID in braces", grid_id("{" + NIL + "}"), grid, "none"},
      {"grid support: braces", grid_id("{" + thing(11) + "}"), grid, thing(11)},
      {"grid support: upper case", grid_id(upper(thing(11))), grid, thing(11)},
      {"pricing: no record", pricing_record(json::object()), pricing, "none"},
      {"pricing: empty id", pricing_record({{"dynamicElectricPricingThingId", ""}}), pricing, "none"},
      {"pricing: braces", pricing_record({{"dynamicElectricPricingThingId", "{" + thing(12) + "}"}}),
       pricing, thing(12)},
      {"battery: no record", [](BrenvoltEnergyConfigHandler& c) { c._battery_configs = {}; },
       battery, "none"},
      {"battery: empty id", battery_record({{"batteryThingId", ""}}), battery, "none"},
      {"battery: upper case", battery_record({{"batteryThingId", upper(thing(4))}}), battery,
       thing(4)},
      {"charge point: none", charging_record(json::object()), cp, "none"},
      {"charge point: braces", charging_record({{"evChargerThingId", "{" + thing(9) + "}"}}), cp,
       thing(9)},
      {"car: empty", charging_record({{"carThingId", ""}}), car, "none"},
      {"car: as registered", charging_record({{"carThingId", thing(10)}}), car, thing(10)},
  };
  // The capture covers every lookup. None of them may log anything.
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.set(config);
    EXPECT_EQ(id_of(row.get(*ems)), row.expected);
  }
  EXPECT_TRUE(capture->entries().empty()) << "lookups log nothing";
}

// The lists follow the configured order, not the order of registration: heat pumps registered as
// 6, 5 come back as 5, 6, and PVs registered as 3, 2 come back as 2, 3. A list with no matching
// device comes back as nothing at all, not as an empty list.
TEST(EmsLookups, ListsFollowTheConfigurationAndAreNoneRatherThanEmpty) {
  EmsEnv env;
  {
    auto ems = env.make_ems();
    // Registered in the reverse order of the configuration.
    add<devices::HeatPump>(*ems, 6);
    add<devices::HeatPump>(*ems, 5);
    add<devices::PV>(*ems, 3);
    add<devices::PV>(*ems, 2);
    add<devices::Switch>(*ems, 8);
    ASSERT_TRUE(ems->get_hps());
    EXPECT_EQ(id_of(ems->get_hps()->at(0)), thing(5));
    EXPECT_EQ(id_of(ems->get_hps()->at(1)), thing(6));
    ASSERT_TRUE(ems->get_pvs());
    EXPECT_EQ(id_of(ems->get_pvs()->at(0)), thing(2));
    EXPECT_EQ(id_of(ems->get_pvs()->at(1)), thing(3));
    ASSERT_TRUE(ems->get_switches());
    EXPECT_EQ(ems->get_switches()->size(), 1u);
  }
  {
    auto ems = env.make_ems();
    // Configured ids registered as devices of other kinds, or not at all.
    add<devices::Switch>(*ems, 5);
    // Thing 2 is configured as a PV but is registered here as a heat pump, and thing 5 is a heat
    // pump id registered as a switch, so no lookup matches.
    add<devices::HeatPump>(*ems, 2);
    EXPECT_FALSE(ems->get_hps());
    EXPECT_FALSE(ems->get_pvs());
    EXPECT_FALSE(ems->get_switches());
    // With no PV found, the power total is 0.
    EXPECT_EQ(ems->get_pv_power(), 0.0);
    // With no PV configuration left, the configured peak total is 0.
    ems->brenvolt_config().pv_configs.clear();
    EXPECT_EQ(ems->get_pv_kwp(), 0.0);
  }
}

TEST(EmsLookups, PvTotals) {
  EmsEnv env;
  // The fake reports production as negative power. The total of 4200 + 1300.5 = 5500.5 comes back
  // positive.
  env.fake.set_state_value(thing(2), "currentPower", -4200.0);
  env.fake.set_state_value(thing(3), "currentPower", -1300.5);
  auto ems = env.make_ems();
  add<devices::PV>(*ems, 2);
  add<devices::PV>(*ems, 3);
  // Reads the state values from the fake into the registered devices.
  ems->device_manager().update_devices();
  EXPECT_DOUBLE_EQ(ems->get_pv_power(), 5500.5);
  // The sum of the kwPeak values configured for the two PVs in the household.
  EXPECT_DOUBLE_EQ(ems->get_pv_kwp(), 9.8 + 4.2);
  ems->brenvolt_config().pv_configs.push_back({{"pvThingId", thing(99)}});  // no kwPeak
  // A configuration with no kwPeak adds nothing to the sum and raises no error.
  EXPECT_DOUBLE_EQ(ems->get_pv_kwp(), 9.8 + 4.2);
}

// With charging counted, the result is battery power minus grid power: 500 − 1000 = −500. Without
// it, a positive battery power is left out, giving −1000. A negative battery power counts either
// way: −300 − (−200) = −100 in both modes. With no battery, 0 − (−700) = 700.
TEST(EmsLookups, SolarExcessIsBatteryPowerMinusGridPower) {
  struct Row {
    double grid;
    std::optional<double> battery;  // none: no battery registered
    double with_charging;           // battery charge counted as surplus (the default)
    double without_charging;
  };
  const std::vector<Row> rows = {
      {1000.0, 500.0, -500.0, -1000.0},
      {-200.0, -300.0, -100.0, -100.0},
      {-700.0, std::nullopt, 700.0, 700.0},
      {0.0, 0.0, 0.0, 0.0},
  };
  for (const Row& row : rows) {
    // A missing battery shows as −1 in the trace.
    SCOPED_TRACE(fmt::format("grid {} battery {}", row.grid, row.battery.value_or(-1)));
    EmsEnv env;
    env.fake.set_state_value(thing(1), "currentPower", row.grid);
    // Set even when no battery is registered. The value is then never read.
    env.fake.set_state_value(thing(4), "currentPower", row.battery.value_or(0.0));
    auto ems = env.make_ems();
    add<devices::EnergyMeter>(*ems, 1);
    if (row.battery) add<devices::Battery>(*ems, 4);
    ems->device_manager().update_devices();
    EXPECT_EQ(ems->get_solar_excess(), row.with_charging);
    EXPECT_EQ(ems->get_solar_excess(false), row.without_charging);
  }
  EmsEnv env;
  auto ems = env.make_ems();
  // Without a registered grid meter the call throws `Error` with this message.
  try {
    ems->get_solar_excess();
    ADD_FAILURE() << "no error without a grid meter";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No NTP defined");
  }
}

// The charge point's source signals are relayed to the `ev…_state_changed` signals. The signals
// live for the whole process, so the listener connects under the key "probe" and disconnects at
// the end. Connection counts are compared against a baseline rather than fixed numbers.
TEST(EmsRegistration, ChargePointRelaysAreConnectedOncePerProcessAndOutliveEveryManager) {
  Signal& charging = signal("charging_changed");
  Signal& plugged = signal("pluggedIn_changed");
  struct Listener : Trackable {
    std::vector<std::any> charging, plugged;
  } listener;
  signals::evcharging_state_changed.connect(
      listener, "probe", [&listener](const std::any& s, const std::any&) { listener.charging.push_back(s); });
  signals::evpluggedin_state_changed.connect(
      listener, "probe", [&listener](const std::any& s, const std::any&) { listener.plugged.push_back(s); });

  std::size_t relays = 0;
  {
    EmsEnv env;
    auto ems = env.make_ems();
    // The baseline before any charge point, since earlier tests in the same process may already
    // have connected relays.
    const std::size_t before = charging.receivers();
    add<devices::Switch>(*ems, 8);
    EXPECT_EQ(charging.receivers(), before) << "only a charge point brings the relays";
    add<devices::ChargePoint>(*ems, 9);
    // The relay count once the first charge point exists, which every later check compares
    // against.
    relays = charging.receivers();
    EXPECT_GE(relays, 1u);
    EXPECT_EQ(plugged.receivers(), relays);
  }
  // A second manager, built after the first one is destroyed.
  EmsEnv env;
  auto ems = env.make_ems();
  add<devices::ChargePoint>(*ems, 9);
  add<devices::Car>(*ems, 10);
  EXPECT_EQ(charging.receivers(), relays) << "a later run adds no second pair";
  EXPECT_EQ(plugged.receivers(), relays);

  // The first snapshot signals every state once: the charge point's charging
  // and pluggedIn, the car's pluggedIn.
  ems->device_manager().update_devices();
  // The first update signals each state once: one charging state from the charge point, and two
  // plugged-in states from the charge point and the car.
  EXPECT_EQ(listener.charging.size(), 1u);
  EXPECT_EQ(listener.plugged.size(), 2u);
  // The car unplugged: forwarded once, the new value in the sender's place.
  env.fake.set_state_value(thing(10), "pluggedIn", false);
  ems->device_manager().update_devices();
  // Exactly one more plugged-in forward, for the car's change only.
  ASSERT_EQ(listener.plugged.size(), 3u);
  EXPECT_FALSE(std::any_cast<bool>(listener.plugged.back()));
  ems.reset();
  // No energy manager left: the relays still forward.
  charging.send(std::any(), std::any(true));
  ASSERT_EQ(listener.charging.size(), 2u);
  EXPECT_TRUE(std::any_cast<bool>(listener.charging.back()));
  signals::evcharging_state_changed.disconnect(listener, "probe");
  signals::evpluggedin_state_changed.disconnect(listener, "probe");
}

// A controller class derived from the switch double, counting constructions.
class DerivedSwitchDouble : public fakes::SwitchControllerDouble {
  // Counts constructions so that a refused registration can be shown to have built nothing.
  TAVRIK_CONTROLLER_CLASS(DerivedSwitchDouble)
  explicit DerivedSwitchDouble(devices::BaseDevice& device) : SwitchControllerDouble(device) {
    ++constructed;
  }
  // Shared by every row, so the test compares totals before and after, not absolute values.
  static inline int constructed = 0;
};

// A switch controller related to neither.
class OtherSwitchController : public controllers::TypedController<devices::Switch> {
  // Derives from neither switch double, so it is not related to their classes.
  TAVRIK_CONTROLLER_CLASS(OtherSwitchController)
  explicit OtherSwitchController(devices::BaseDevice& device) : TypedController(device) {
    ++constructed;
  }
  bool is_pv_optimization_enabled() override { return false; }
  static inline int constructed = 0;
};

// Classes are compared before anything is built. The same class, a subclass or a base class of a
// controller already on the device is refused with warning 28. An unrelated class is accepted and
// becomes the device's controller.
TEST(EmsRegistration, ASecondRelatedControllerIsRefusedBeforeItIsBuilt) {
  using Add = std::function<controllers::BaseController*(EMS&, devices::BaseDevice&)>;
  const Add base = [](EMS& e, devices::BaseDevice& d) {
    return e.add_controller<fakes::SwitchControllerDouble>(d);
  };
  const Add derived = [](EMS& e, devices::BaseDevice& d) {
    return e.add_controller<DerivedSwitchDouble>(d);
  };
  const Add other = [](EMS& e, devices::BaseDevice& d) {
    return e.add_controller<OtherSwitchController>(d);
  };
  struct Row {
    std::string name;
    Add first;
    Add second;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"the same class", base, base, false},
      {"a class derived from the first one's", base, derived, false},
      {"a class the first one's derives from", derived, base, false},
      {"an unrelated class", base, other, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EmsEnv env;
    auto ems = env.make_ems();
    auto& sw = add<devices::Switch>(*ems, 8);
    controllers::BaseController* first = row.first(*ems, sw);
    ASSERT_NE(first, nullptr);
    // Counted after the first controller exists, so only the second one's construction could
    // change the sum.
    const int built = DerivedSwitchDouble::constructed + OtherSwitchController::constructed;
    logging::ScopedCapture capture("tavrik.ems", DEBUG);

    controllers::BaseController* second = row.second(*ems, sw);

    EXPECT_EQ(second != nullptr, row.accepted);
    EXPECT_EQ(ems->controllers().size(), row.accepted ? 2u : 1u);
    if (!row.accepted) {
      EXPECT_EQ(DerivedSwitchDouble::constructed + OtherSwitchController::constructed, built)
          << "nothing was constructed";
      EXPECT_EQ(sw.controller, first) << "the device keeps its controller";
      EXPECT_TRUE(capture->has_code(28, WARNING));
      EXPECT_EQ(count_message(*capture, "Warning: You already added this controller for the device"),
                1u);
    } else {
      EXPECT_EQ(sw.controller, second);
      EXPECT_EQ(capture->count_code(28), 0u);
    }
  }
}

// A device that was never registered gets no controller. The refusal logs one ERROR line without
// an event code.
TEST(EmsRegistration, ControllersNeedARegisteredDeviceAndKeepTheirOrder) {
  EmsEnv env;
  auto ems = env.make_ems();
  devices::Switch unregistered(thing(8));
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  EXPECT_EQ(ems->add_controller<OtherSwitchController>(unregistered), nullptr);
  EXPECT_EQ(unregistered.controller, nullptr);
  ASSERT_EQ(capture->entries().size(), 1u);
  EXPECT_EQ(capture->entries()[0].record.levelno, ERROR);
  EXPECT_FALSE(capture->entries()[0].record.code);
  EXPECT_EQ(capture->entries()[0].record.message,
            "Error: Cannot add controller. Please register device first.");

  // Registered in the order pv3, sw, pv2. The controller list follows the order in which
  // controllers were added.
  auto& pv3 = add<devices::PV>(*ems, 3);
  auto& sw = add<devices::Switch>(*ems, 8);
  auto& pv2 = add<devices::PV>(*ems, 2);
  auto* a = ems->add_controller<fakes::PVControllerDouble>(pv3);
  auto* b = ems->add_controller<fakes::SwitchControllerDouble>(sw);
  auto* c = ems->add_controller<fakes::PVControllerDouble>(pv2);  // same class, another device
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(ems->controllers(), (std::vector<controllers::BaseController*>{a, b, c}));
  // A controller's constructor refusing the device reaches the caller.
  EXPECT_THROW(ems->add_controller<fakes::SwitchControllerDouble>(pv2), TypeError);
}

// The lookup logs a different message when there is no charge point at all than when there is a
// charge point without a controller.
TEST(EmsRegistration, TheChargePointControllerLookupSaysWhatIsMissing) {
  EmsEnv env;
  auto ems = env.make_ems();
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  EXPECT_EQ(ems->get_cp_controller(), nullptr);
  EXPECT_EQ(count_message(*capture,
                          "No ChargePoint device found. Please add a ChargePoint device and set its "
                          "thing ID in the charging config to use the charging use case."),
            1u);
  add<devices::ChargePoint>(*ems, 9);
  EXPECT_EQ(ems->get_cp_controller(), nullptr);
  EXPECT_EQ(count_message(*capture, "No CPController found for the charge point. Returning None."),
            1u);
}

// The plugin map is read when the manager is built. No map, or an empty one, gives warning 20. A
// map without a usable exchange-price entry gives warning 21. In both cases no id is kept and no
// device is registered. With the plugin present, one data-source device is registered and its id
// is kept.
TEST(EmsExchangePriceSource, DiscoveryAtConstruction) {
  struct Row {
    std::string name;
    std::optional<json> plugins;  // none: nymea reports none
    std::optional<long long> warning;
  };
  const std::vector<Row> rows = {
      {"no plugins", std::nullopt, 20},
      {"an empty map", json::object(), 20},
      {"no exchange-price plugin", json{{"weather", thing(13)}}, 21},
      {"an empty id", json{{"epexdatasource", ""}}, 21},
      {"the plugin", json{{"epexdatasource", thing(13)}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EmsEnv env;
    env.fake.set_datasource_plugins(row.plugins);
    logging::ScopedCapture capture("tavrik.ems", DEBUG);
    auto ems = env.make_ems();
    // Read right after construction, so it counts only what discovery registered.
    const std::size_t devices = ems->device_manager().devices().size();
    if (row.warning) {
      EXPECT_TRUE(capture->has_code(*row.warning, WARNING));
      EXPECT_FALSE(ems->_epex_datasource_thing_id);
      EXPECT_EQ(devices, 0u);
    } else {
      EXPECT_EQ(ems->_epex_datasource_thing_id, thing(13));
      EXPECT_EQ(devices, 1u);
      EXPECT_EQ(count_message(*capture, "Registered EPEX Data Source plugin " + thing(13)), 1u);
      // Asked again: nothing registered twice.
      ems->_set_epex_datasource();
      EXPECT_EQ(count_message(*capture, "EPEX Data Source plugin already registered."), 1u);
      EXPECT_EQ(ems->device_manager().devices().size(), 1u);
      // The plugin gone: the id is forgotten (the device stays registered).
      env.fake.set_datasource_plugins(json{{"weather", thing(13)}});
      // With the plugin no longer listed, the kept id is cleared.
      ems->_set_epex_datasource();
      EXPECT_FALSE(ems->_epex_datasource_thing_id);
    }
  }
}

// While no data source is known, each lookup triggers one GetThings refresh. Once one is found,
// later lookups are answered from the registry with no calls to the fake.
TEST(EmsExchangePriceSource, LookupDiscoversAndRefreshesOnlyWhileAbsent) {
  EmsEnv env;
  env.fake.set_datasource_plugins(std::nullopt);
  auto ems = env.make_ems();
  env.fake.clear_logs();
  EXPECT_EQ(ems->get_epex_datasource(), nullptr);
  EXPECT_EQ(env.fake.calls("Integrations.GetThings").size(), 1u) << "a refresh while absent";

  env.fake.set_datasource_plugins(json{{"epexdatasource", thing(13)}});
  // The plugin now appears, so this lookup discovers it, registers it and refreshes it.
  devices::EPEXDataSource* found = ems->get_epex_datasource();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->nymea_thing_id, thing(13));
  EXPECT_TRUE(found->initialized) << "refreshed by the lookup";
  env.fake.clear_logs();
  EXPECT_EQ(ems->get_epex_datasource(), found);
  // The fake's call log is empty after the repeat lookup.
  EXPECT_TRUE(env.fake.call_log().empty()) << "answered from the registry";
  // Every forecast provider is a new one.
  EXPECT_NE(ems->get_forecast_provider(), ems->get_forecast_provider());
}

}  // namespace
}  // namespace tavrik::ems_test
