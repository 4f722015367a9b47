// The configuration handler's poll: request sequence per use-case set,
// construction, change stamps, the device diff, the PV rules, the per-kind
// readers with their warnings and signals, and failures in the middle of a
// poll.
#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrik/core/log.hpp"

using namespace tavrik;
using namespace tavrik::testing;

namespace {

// This is the full poll order with every use case enabled: 14 requests. The tests compare against
// it exactly.
const std::vector<std::string> ALL_READS = {
    "get_hems_use_cases", "get_root_meter", "get_charging_configs",
    "get_charging_optimization_configs", "get_heating_configs", "get_switch_configs",
    "get_heating_rod_configs", "get_dynamic_e_pricing_configs", "get_pv_configs",
    "get_battery_configs", "get_phase_limit", "get_grid_support_thing_id", "get_ems_config",
    "get_dev_config_pv_surplus"};

// These six reads come after the use-case-dependent ones on every poll. A poll is therefore 8
// requests at least and 14 at most.
const std::vector<std::string> ALWAYS_READS = {
    "get_pv_configs", "get_battery_configs", "get_phase_limit", "get_grid_support_thing_id",
    "get_ems_config", "get_dev_config_pv_surplus"};

// Takes the first vector by value so it can be appended to and returned without altering the
// caller's vector.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Request sequence
// ---------------------------------------------------------------------------

struct UseCaseCase {
  const char* name;
  json use_cases;
  // These are the reads that the enabled use cases add after the root meter. They are listed in
  // the handler's fixed order, not nymea's.
  std::vector<std::string> between;  // reads between root meter and the PV read
};

// Google Test uses this to print the case name instead of raw bytes when a parameterized test
// fails.
void PrintTo(const UseCaseCase& c, std::ostream* os) { *os << c.name; }

class PollSequence : public HandlerTest, public ::testing::WithParamInterface<UseCaseCase> {};

TEST_P(PollSequence, ReadsWhatTheEnabledUseCasesNeedInTheHandlersOrder) {
  set_energy("availableUseCases", GetParam().use_cases);
  // The expected sequence is the use-case read, the root meter, the case's extra reads, and then
  // the six fixed reads.
  const auto expected = methods_of(concat(
      concat({"get_hems_use_cases", "get_root_meter"}, GetParam().between), ALWAYS_READS));

  auto& h = make();
  // Construction runs one full poll, so the first sequence comes from make().
  EXPECT_EQ(calls(), expected) << "construction runs one full poll";
  fake.clear_logs();
  h.update_all();
  EXPECT_EQ(calls(), expected);
  // These bounds follow from the two fixed parts, 2 plus 6, and from ALL_READS.
  EXPECT_GE(expected.size(), 8u);
  EXPECT_LE(expected.size(), 14u);
}

// The name generator turns each case's name into the test's suffix. Those names must therefore
// stay letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    UseCaseSets, PollSequence,
    ::testing::Values(
        UseCaseCase{"none", json::array(), {}},
        UseCaseCase{"pv_battery_only", {"HemsUseCasePv", "HemsUseCaseBattery"}, {}},
        UseCaseCase{"charging", {"HemsUseCaseCharging"},
                    {"get_charging_configs", "get_charging_optimization_configs"}},
        // nymea's order does not matter: the handler's order does.
        UseCaseCase{"pricing_then_heating",
                    {"HemsUseCaseDynamicEPricing", "HemsUseCaseHeating"},
                    {"get_heating_configs", "get_dynamic_e_pricing_configs"}},
        UseCaseCase{"switch_and_rod", {"HemsUseCaseHeatingRod", "HemsUseCaseSwitch"},
                    {"get_switch_configs", "get_heating_rod_configs"}},
        // Exact text equality: another spelling enables nothing.
        UseCaseCase{"wrong_case", {"hemsusecaseheating", "HemsUseCaseHeating "}, {}},
        UseCaseCase{"all",
                    {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating",
                     "HemsUseCaseHeatingRod", "HemsUseCaseSwitch", "HemsUseCaseCharging",
                     "HemsUseCaseDynamicEPricing"},
                    {"get_charging_configs", "get_charging_optimization_configs",
                     "get_heating_configs", "get_switch_configs", "get_heating_rod_configs",
                     "get_dynamic_e_pricing_configs"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, CleanupDropsTheEmsReadAndStopsTheReceiver) {
  auto& h = make();
  // cleanup clears system_initialized. From then on the poll leaves out only the EMS read, 13
  // requests in all.
  h.cleanup();
  EXPECT_FALSE(h.system_initialized);
  fake.clear_logs();
  logging::ScopedCapture cap("tavrik.nymea_plugin_interface", logging::DEBUG);
  h.update_all();
  auto expected = methods_of(ALL_READS);
  std::erase(expected, method_of("get_ems_config"));
  EXPECT_EQ(calls(), expected);
  const auto debug = cap->messages(logging::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "System not initialized yet. Skipping EMS config update."),
            debug.end());
  // Stored values stay readable.
  EXPECT_EQ(h.heating_configs.size(), 2u);
  // The last EMS configuration read before cleanup stays in place.
  EXPECT_EQ(h.ems_config.pv_surplus_priolist.size(), 6u);
}

// ---------------------------------------------------------------------------
// Construction and stamps
// ---------------------------------------------------------------------------

TEST_F(HandlerTest, ConstructionReadsEverythingStampsItAndReportsConfiguredThingsButNotPv) {
  Recorder rec;
  rec.listen(signals::device_removed);
  rec.listen(signals::device_added);
  // Construction reports devices through signals, so the recorder must listen before make().
  auto& h = make();

  // Every keyed reader reports its things as added on the first poll; PV
  // holds its diff back until the first poll is done.
  EXPECT_EQ(rec.names(), std::vector<std::string>(6, "device_added"));
  // The reports follow read order: charging, charging optimization, heating, switch, heating rod,
  // battery. The charger shows up twice, once for each of its two kinds.
  EXPECT_EQ(rec.ids("device_added"),
            (std::vector<std::vector<std::string>>{{CHARGER},
                                                   {CHARGER},
                                                   {SG_HEAT_PUMP, PV_HEAT_PUMP},
                                                   {SWITCH},
                                                   {HEATING_ROD},
                                                   {BATTERY}}));
  // Each delivery names the handler itself as sender.
  EXPECT_EQ(signal_value<const BrenvoltEnergyConfigHandler*>(rec.deliveries[0].sender, "sender"),
            &h);

  // The first poll stamps every kind with the fake clock's time, T0, because everything is new.
  for (double stamp : {h.heating_last_changed, h.switch_last_changed, h.heating_rod_last_changed,
                       h.charging_last_changed, h.charging_optimization_last_changed,
                       h.use_cases_last_changed, h.pv_last_changed, h.battery_last_changed,
                       h.dyn_e_pricing_last_changed})
    EXPECT_DOUBLE_EQ(stamp, T0);

  EXPECT_TRUE(h.first_update_done);
  EXPECT_TRUE(h.system_initialized);
  EXPECT_EQ(h.use_cases.size(), 7u);
  EXPECT_EQ(h.root_meter_id, GRID_METER);
  // The phase limit is kept as nymea's raw JSON value.
  EXPECT_EQ(h.phase_limit, json(25));
  EXPECT_EQ(h.grid_support_thing_id, json("{" + GRID_SUPPORT + "}"));
  EXPECT_EQ(h.pv_configs.size(), 2u);
  EXPECT_EQ(h._pv_configs.keys(), (std::vector<std::string>{PV_SOUTH, PV_EAST}));
  EXPECT_EQ(h.dyn_e_pricing_config, json({{"dynamicElectricPricingThingId", PRICING}}));
  EXPECT_EQ(h.heating_configs.keys(), (std::vector<std::string>{SG_HEAT_PUMP, PV_HEAT_PUMP}));
  EXPECT_EQ(h.heating_configs.at(PV_HEAT_PUMP).maxElectricalPower, 6.0);
  EXPECT_EQ(h.switch_configs.at(SWITCH).optimizationMode, OptimizationMode::PV_SURPLUS);
  EXPECT_EQ(h.charging_config().carThingId, thing(10));
  EXPECT_EQ(h.charging_config().charging_mode(), 3);
  EXPECT_EQ(h.charging_optimization_config().controllableLocalSystem, true);
  EXPECT_EQ(h.heating_rod_config().heatingRodThingId, HEATING_ROD);
  EXPECT_EQ(h.battery_config().maxElectricalPower, 5000.0);
  // The household's PV-surplus tuning equals the default record.
  EXPECT_EQ(h.dev_config_pv_surplus, DevConfigPvSurplus{});
  EXPECT_EQ(h.ems_config.default_pv_surplus_priolist.size(), 6u);
  EXPECT_EQ(h.current_car, nullptr);
  EXPECT_EQ(h.charging_energy_needed, 0.0);

  // The energy manager resets what it handled; an unchanged poll sets nothing
  // and sends nothing.
  reset_stamps();
  rec.clear();
  // Advancing the clock means a wrongly set stamp would show a value other than T0.
  clock.advance(1.5);
  h.update_all();
  EXPECT_TRUE(rec.deliveries.empty());
  // Stamps are compared as one sum, so any non-zero stamp fails the check.
  EXPECT_EQ(h.heating_last_changed + h.switch_last_changed + h.heating_rod_last_changed +
                h.charging_last_changed + h.charging_optimization_last_changed +
                h.use_cases_last_changed + h.pv_last_changed + h.battery_last_changed +
                h.dyn_e_pricing_last_changed,
            0.0);

  // The accessors hand out copies.
  auto cfg = h.battery_config();
  // This changes only the returned copy, and the stored record stays at 5000.
  cfg.maxElectricalPower = 1.0;
  EXPECT_EQ(h.battery_config().maxElectricalPower, 5000.0);
}

TEST_F(HandlerTest, UseCasesInAnotherOrderAreAChangeAndADisabledKindIsNoLongerRead) {
  auto& h = make();
  reset_stamps();
  Recorder rec;
  rec.listen(signals::device_removed);
  rec.listen(signals::device_added);

  json use_cases = energy("availableUseCases");
  // The same entries in reverse order count as a change, so the use-case stamp takes the advanced
  // time.
  std::reverse(use_cases.begin(), use_cases.end());
  set_energy("availableUseCases", use_cases);
  clock.advance(2.0);
  h.update_all();
  EXPECT_DOUBLE_EQ(h.use_cases_last_changed, T0 + 2.0);
  // After reversing, the last use case of the household comes first.
  EXPECT_EQ(h.use_cases.front(), "HemsUseCaseDynamicEPricing");

  // Heating off, and its records gone in nymea: nothing is read, nothing
  // removed, the stored records stay.
  json without_heating = json::array();
  // This keeps every use case except heating.
  for (const auto& u : use_cases)
    if (u != "HemsUseCaseHeating") without_heating.push_back(u);
  set_energy("availableUseCases", without_heating);
  set_energy("heatingConfigurations", json::array());
  fake.clear_logs();
  h.update_all();
  const auto called = calls();
  // With heating disabled, its read is skipped. The emptied heating list in nymea is never seen.
  EXPECT_EQ(std::count(called.begin(), called.end(), method_of("get_heating_configs")), 0);
  EXPECT_TRUE(rec.deliveries.empty());
  // Because nothing was read, no removal was sent and the two stored heating records stay.
  EXPECT_EQ(h.heating_configs.size(), 2u);
}

TEST_F(HandlerTest, MissingRootMeterPhaseLimitAndGridSupportBecomeNone) {
  fake.remove_energy_record("rootMeterThingId");
  fake.remove_energy_record("housholdPhaseLimit");
  fake.remove_energy_record("gridSupportThingId");
  // Missing records do not fail the poll. Each value just becomes empty.
  auto& h = make();
  EXPECT_EQ(h.root_meter_id, std::nullopt);
  EXPECT_TRUE(h.phase_limit.is_null());
  EXPECT_TRUE(h.grid_support_thing_id.is_null());
  EXPECT_TRUE(h.first_update_done);

  // Overwritten on every poll, without comparison.
  set_energy("rootMeterThingId", GRID_METER);
  set_energy("housholdPhaseLimit", 32);
  set_energy("gridSupportThingId", GRID_SUPPORT);
  // These values are taken as read on every poll, without a stamp or a signal.
  h.update_all();
  EXPECT_EQ(h.root_meter_id, GRID_METER);
  EXPECT_EQ(h.phase_limit, json(32));
  EXPECT_EQ(h.grid_support_thing_id, json(GRID_SUPPORT));
}

// ---------------------------------------------------------------------------
// Device diff
// ---------------------------------------------------------------------------

TEST_F(HandlerTest, RemovedGoesOutBeforeAddedWhileTheOldRecordsAreStillStored) {
  auto& h = make();
  reset_stamps();
  Recorder rec;
  rec.listen(signals::device_removed);
  rec.listen(signals::device_added);
  std::vector<bool> old_records_seen;
  // At each delivery the hook checks whether the old heating or PV record is still stored. So
  // receivers run before the new map replaces the old one.
  rec.hook = [&](const Delivery&) {
    old_records_seen.push_back(h.heating_configs.contains(SG_HEAT_PUMP) ||
                               h._pv_configs.contains(PV_EAST));
  };

  json heating = energy("heatingConfigurations");
  // The first heating record and the second PV record each get a new thing id. Each kind therefore
  // sees one removal and one addition.
  heating[0]["heatPumpThingId"] = thing(55);
  set_energy("heatingConfigurations", heating);
  json pv = energy("pvConfigurations");
  pv[1]["pvThingId"] = thing(33);
  set_energy("pvConfigurations", pv);
  clock.advance(3.0);
  h.update_all();

  // Within a kind, removal goes before addition, and heating comes before PV in read order.
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"device_removed", "device_added",
                                                   "device_removed", "device_added"}));
  EXPECT_EQ(rec.ids("device_removed"),
            (std::vector<std::vector<std::string>>{{SG_HEAT_PUMP}, {PV_EAST}}));
  EXPECT_EQ(rec.ids("device_added"),
            (std::vector<std::vector<std::string>>{{thing(55)}, {thing(33)}}));
  EXPECT_EQ(old_records_seen, std::vector<bool>(4, true));
  // The new id takes the old one's place, since the stored map follows nymea's list order.
  EXPECT_EQ(h.heating_configs.keys(), (std::vector<std::string>{thing(55), PV_HEAT_PUMP}));
  EXPECT_DOUBLE_EQ(h.heating_last_changed, T0 + 3.0);
  EXPECT_DOUBLE_EQ(h.pv_last_changed, T0 + 3.0);

  // A changed record under the same thing id sends nothing but is stored.
  rec.clear();
  // Only a value changes; the thing ids stay the same.
  heating[1]["meanSgr3"] = 1800;
  set_energy("heatingConfigurations", heating);
  h.update_all();
  EXPECT_TRUE(rec.deliveries.empty());
  EXPECT_EQ(h.heating_configs.at(PV_HEAT_PUMP).meanSgr3, 1800);
}

TEST_F(HandlerTest, ThrowingDeviceReceiverLeavesNothingStoredAndTheNextPollRepeatsTheDiff) {
  auto& h = make();
  reset_stamps();
  Recorder rec;
  rec.listen(signals::device_removed);
  rec.listen(signals::device_added);
  // Every delivery throws, so the first removal ends the poll.
  rec.hook = [](const Delivery& d) { throw DeviceAddedRemovedError("device set changed"); };

  json switches = energy("switchConfigurations");
  switches[0]["switchThingId"] = thing(88);
  set_energy("switchConfigurations", switches);
  fake.clear_logs();
  EXPECT_THROW(h.update_all(), DeviceAddedRemovedError);

  EXPECT_EQ(rec.names(), std::vector<std::string>{"device_removed"}) << "no device_added after";
  EXPECT_EQ(h.switch_configs.keys(), std::vector<std::string>{SWITCH});
  // Stamp and store happen together after the signals, so neither happens here.
  EXPECT_EQ(h.switch_last_changed, 0.0);
  // The switch read is the last request: the reads after it never ran.
  EXPECT_EQ(calls().back(), method_of("get_switch_configs")) << "later reads do not run";

  rec.hook = nullptr;
  rec.clear();
  // Nothing was stored, so the same difference is found and sent again.
  h.update_all();
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"device_removed", "device_added"}));
  EXPECT_EQ(h.switch_configs.keys(), std::vector<std::string>{thing(88)});
  // The clock still reads T0 because it has not advanced since construction.
  EXPECT_DOUBLE_EQ(h.switch_last_changed, T0);
}

// ---------------------------------------------------------------------------
// PV
// ---------------------------------------------------------------------------

TEST_F(HandlerTest, PvReorderAndValueChangesStampWithoutDeviceSignals) {
  auto& h = make();
  reset_stamps();
  Recorder rec;
  rec.listen(signals::device_removed);
  rec.listen(signals::device_added);

  json pv = energy("pvConfigurations");
  // This holds the same two PV records in reverse order.
  json reversed = json::array({pv[1], pv[0]});
  set_energy("pvConfigurations", reversed);
  clock.advance(4.0);
  h.update_all();
  EXPECT_TRUE(rec.deliveries.empty());
  // The list follows nymea's order, while the map keeps its old order because its content is
  // equal.
  EXPECT_EQ(h.pv_configs, (std::vector<json>{pv[1], pv[0]}));
  EXPECT_EQ(h._pv_configs.keys(), (std::vector<std::string>{PV_SOUTH, PV_EAST}))
      << "an equal map is not replaced";
  // The list differs, so PV is stamped even though no device changed.
  EXPECT_DOUBLE_EQ(h.pv_last_changed, T0 + 4.0);

  reset_stamps();
  // A changed value of one system is a PV change without a device signal.
  reversed[0]["kwPeak"] = 5.0;
  set_energy("pvConfigurations", reversed);
  h.update_all();
  EXPECT_TRUE(rec.deliveries.empty());
  EXPECT_EQ(h._pv_configs.at(PV_EAST)["kwPeak"], 5.0);
  // The clock did not move since the last advance, so the stamp takes the same time again.
  EXPECT_DOUBLE_EQ(h.pv_last_changed, T0 + 4.0);

  // Two records of one thing: the list holds both, the map the later one in
  // the earlier one's position.
  json twice = json::array({pv[0], pv[1], pv[0]});
  // The later copy of the same thing gets a different peak, so the map must show which record
  // wins.
  twice[2]["kwPeak"] = 12.0;
  set_energy("pvConfigurations", twice);
  h.update_all();
  EXPECT_EQ(h.pv_configs.size(), 3u);
  EXPECT_EQ(h._pv_configs.keys(), (std::vector<std::string>{PV_SOUTH, PV_EAST}));
  EXPECT_EQ(h._pv_configs.at(PV_SOUTH)["kwPeak"], 12.0);
}

// ---------------------------------------------------------------------------
// Warnings
// ---------------------------------------------------------------------------

struct WarningCase {
  const char* key;
  const char* key_field;
  // This is the code that the warning's log record carries. It identifies the entry without
  // matching text.
  long long code;
  const char* text;
};

// These are the five kinds that use one record and warn when nymea holds more than one.
const WarningCase WARNINGS[] = {
    {"heatingRodConfigurations", "heatingRodThingId", 9,
     "Multiple heating rod configurations setup in nymea. Using first configuration. This may "
     "not be the one you want."},
    {"chargingConfigurations", "evChargerThingId", 10,
     "Multiple charging configurations setup in nymea. Using first configuration. This may not "
     "be the one you want. Please ensure there's only one charging configuration in nymea."},
    {"chargingOptimizationConfigurations", "evChargerThingId", 11,
     "Multiple charging_optimization configurations setup in nymea. Using first configuration. "
     "This may not be the one you want. Please ensure there's only one charging_optimization "
     "configuration in nymea."},
    {"batteryConfigurations", "batteryThingId", 12,
     "Multiple battery configurations setup in nymea. Using first configuration. This may not be "
     "the one you want."},
    {"dynamicElectricPricingConfigurations", "dynamicElectricPricingThingId", 13,
     "Multiple dynamic energy pricing configurations setup in nymea. Using first configuration. "
     "This may not be the one you want."},
};

TEST_F(HandlerTest, MultipleRecordWarningsAreLoggedOnEveryPoll) {
  for (const auto& w : WARNINGS) {
    // The copy of the first record gets another thing id, so the list holds two distinct records.
    json list = energy(w.key);
    json second = list[0];
    second[w.key_field] = thing(90);
    list.push_back(second);
    set_energy(w.key, list);
  }
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  auto& h = make();
  // Together with construction these make three polls, and each one logs every warning again.
  h.update_all();
  h.update_all();

  for (const auto& w : WARNINGS) {
    SCOPED_TRACE(w.key);
    std::size_t n = 0;
    for (const auto& e : cap->entries()) {
      if (e.record.code != w.code) continue;
      ++n;
      EXPECT_EQ(e.record.levelno, logging::WARNING);
      EXPECT_EQ(e.record.name, "tavrik.nymea_plugin_interface");
      EXPECT_EQ(e.record.message, w.text);
    }
    EXPECT_EQ(n, 3u) << "once per poll, three polls";
  }
  // The first record is the one in use.
  EXPECT_EQ(h.charging_config().evChargerThingId, CHARGER);
  EXPECT_EQ(h.battery_config().batteryThingId, BATTERY);
  EXPECT_EQ(h.dyn_e_pricing_config["dynamicElectricPricingThingId"], PRICING);
  // The battery map keeps both records in order, even though only the first is in use.
  EXPECT_EQ(h._battery_configs.keys(), (std::vector<std::string>{BATTERY, thing(90)}));
}

// Heating and switch keep every record, so they log a count instead of a warning.
TEST_F(HandlerTest, HeatingAndSwitchLogTheirCountAtDebugLevel) {
  logging::ScopedCapture cap("tavrik.nymea_plugin_interface", logging::DEBUG);
  make();
  const auto debug = cap->messages(logging::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Found number of heating configs: 2"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Found number of switch configs: 1"), debug.end());
  // With one record per kind, the household logs none of the five warnings.
  EXPECT_FALSE(cap->has_code(9) || cap->has_code(10) || cap->has_code(11) || cap->has_code(12) ||
               cap->has_code(13));
}

// ---------------------------------------------------------------------------
// Single-record kinds (battery as the example with a signal)
// ---------------------------------------------------------------------------

TEST_F(HandlerTest, BatteryRecordsFollowTheRecordInUse) {
  Recorder rec;
  rec.listen(signals::battery_config_changed);
  auto& h = make();
  // The first poll sends the record in use once, even though nothing was stored before.
  ASSERT_EQ(rec.deliveries.size(), 1u) << "the first poll announces the first record";
  const BatteryConfiguration first = h.battery_config();
  EXPECT_EQ(rec.data_of<BatteryConfiguration>("battery_config_changed")[0], first);
  reset_stamps();
  rec.clear();

  // The same records in another order, a second record appended: the record
  // in use stays; the map is stored without a stamp, and the signal still
  // carries the unchanged record.
  const json original = energy("batteryConfigurations");
  // The appended record differs in thing id and power, so the map changes while the first record
  // stays the same.
  json second = original[0];
  second["batteryThingId"] = thing(40);
  second["maxElectricalPower"] = 3000.0;
  set_energy("batteryConfigurations", json::array({original[0], second}));
  h.update_all();
  // The record in use did not change, so there is no stamp. The signal is still sent with it.
  EXPECT_EQ(h.battery_last_changed, 0.0);
  EXPECT_EQ(rec.data_of<BatteryConfiguration>("battery_config_changed"),
            std::vector<BatteryConfiguration>{first});
  // Changing the second record again changes the map, which sends the signal again without a
  // stamp.
  second["maxElectricalPower"] = 2500.0;
  set_energy("batteryConfigurations", json::array({original[0], second}));
  rec.clear();
  h.update_all();
  EXPECT_EQ(h.battery_last_changed, 0.0);
  EXPECT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(h._battery_configs.at(thing(40))["maxElectricalPower"], 2500.0);

  // Same records, other order: equal maps, nothing happens.
  set_energy("batteryConfigurations", json::array({second, original[0]}));
  // The same records in another order compare equal as maps, so nothing happens.
  rec.clear();
  h.update_all();
  EXPECT_TRUE(rec.deliveries.empty());
  // The stored map keeps its earlier key order.
  EXPECT_EQ(h._battery_configs.keys(), (std::vector<std::string>{BATTERY, thing(40)}));

  // Every record gone: the default record is in use, stamped and announced.
  Recorder devices;
  devices.listen(signals::device_removed);
  // With the list emptied, both batteries are gone.
  set_energy("batteryConfigurations", json::array());
  clock.advance(5.0);
  h.update_all();
  // Both ids go out in one removal, in stored order.
  EXPECT_EQ(devices.ids("device_removed"),
            (std::vector<std::vector<std::string>>{{BATTERY, thing(40)}}));
  EXPECT_TRUE(h._battery_configs.empty());
  EXPECT_EQ(h.battery_config(), BatteryConfiguration{});
  // The default record now in use differs from the old one, so it is stamped with the advanced
  // time.
  EXPECT_DOUBLE_EQ(h.battery_last_changed, T0 + 5.0);
  EXPECT_EQ(rec.data_of<BatteryConfiguration>("battery_config_changed").back(),
            BatteryConfiguration{});
}

TEST_F(HandlerTest, BatteryRecordWithoutThingIdIsSkippedWithADebugLine) {
  json record = energy("batteryConfigurations")[0];
  record.erase("batteryThingId");
  json null_id = record;
  null_id["batteryThingId"] = nullptr;
  // The first record lacks the key, and the second has it set to null. Both are skipped.
  set_energy("batteryConfigurations", json::array({record, null_id}));
  logging::ScopedCapture cap("tavrik.nymea_plugin_interface", logging::DEBUG);
  auto& h = make();
  EXPECT_TRUE(h._battery_configs.empty());
  EXPECT_EQ(h.battery_config(), BatteryConfiguration{});
  const auto debug = cap->messages(logging::DEBUG);
  // Each skipped record logs one debug line, so there are two lines for two records.
  EXPECT_EQ(std::count(debug.begin(), debug.end(),
                       "Battery configuration is missing 'batteryThingId'. This configuration "
                       "will be ignored."),
            2);
  // The warning counts the raw list of two records, even though none is kept.
  EXPECT_TRUE(cap->has_code(12, logging::WARNING)) << "skipped records count for the warning";
}

TEST_F(HandlerTest, BatteryRecordsWithOneThingIdKeepTheFirstPositionAndTheLaterValue) {
  const json original = energy("batteryConfigurations")[0];
  json other = original;
  other["batteryThingId"] = thing(40);
  json later = original;
  later["maxSoC"] = 70;
  // The first and third records share a thing id, and the third has another maxSoC.
  set_energy("batteryConfigurations", json::array({original, other, later}));
  Recorder rec;
  rec.listen(signals::battery_config_changed);
  logging::ScopedCapture cap("tavrik.nymea_plugin_interface", logging::DEBUG);
  auto& h = make();
  // The shared id keeps the place where it first appeared, ahead of the other battery.
  EXPECT_EQ(h._battery_configs.keys(), (std::vector<std::string>{BATTERY, thing(40)}));
  // The record in use is the map's first, which now holds the later record's values.
  EXPECT_EQ(*h._battery_configs.first(), later);
  EXPECT_EQ(h.battery_config().maxSoC, 70);
  // One announcement goes out with the merged record in use.
  EXPECT_EQ(rec.data_of<BatteryConfiguration>("battery_config_changed"),
            std::vector<BatteryConfiguration>{h.battery_config()});
  EXPECT_TRUE(cap->has_code(12, logging::WARNING)) << "the list holds more than one record";
}

// Unlike the device difference, the new battery record is stored before its signal is sent. A
// throwing receiver therefore does not block the update.
TEST_F(HandlerTest, ThrowingBatteryReceiverLeavesTheNewRecordStored) {
  auto& h = make();
  Recorder rec;
  rec.listen(signals::battery_config_changed);
  rec.hook = [](const Delivery&) { throw ValueError("receiver failed"); };
  json list = energy("batteryConfigurations");
  list[0]["maxSoC"] = 90;
  set_energy("batteryConfigurations", list);
  EXPECT_THROW(h.update_all(), ValueError);
  EXPECT_EQ(h.battery_config().maxSoC, 90);
  rec.clear();
  // The record is already stored, so the next poll finds no change and sends nothing.
  h.update_all();
  EXPECT_TRUE(rec.deliveries.empty());
}

TEST_F(HandlerTest, UnbuildableRecordFailsAfterTheStoreAndAMendedOneIsTakenUp) {
  auto& h = make();
  reset_stamps();
  json list = energy("chargingConfigurations");
  // A key the record type lacks lets the raw record be stored but not built.
  list[0]["lastChanged"] = "2026-06-09T10:00:00";  // no field of the record
  set_energy("chargingConfigurations", list);
  // Building fails with TypeError after the raw record is stored, and before the stamp is set.
  EXPECT_THROW(h.update_all(), TypeError);
  EXPECT_EQ(*h._charging_configs.first(), list[0]) << "the raw record is stored";
  EXPECT_EQ(h.charging_last_changed, 0.0);
  // The accessor builds from the raw record on each call, so it throws every time.
  EXPECT_THROW(h.charging_config(), TypeError);
  EXPECT_THROW(h.charging_config(), TypeError);
  // The stored raw record equals nymea's, so no change is found and nothing is built.
  EXPECT_NO_THROW(h.update_all()) << "the next poll sees no change";

  // nymea mended: the broken record in use does not block the change.
  list[0].erase("lastChanged");
  // With the bad key removed and a value changed, the difference is found again and the record can
  // be built.
  list[0]["targetPercentage"] = 90;
  set_energy("chargingConfigurations", list);
  clock.advance(6.0);
  EXPECT_NO_THROW(h.update_all());
  EXPECT_EQ(h.charging_config().targetPercentage, 90);
  EXPECT_DOUBLE_EQ(h.charging_last_changed, T0 + 6.0);
}

// ---------------------------------------------------------------------------
// Heating, switch, PV-surplus tuning, dynamic pricing
// ---------------------------------------------------------------------------

TEST_F(HandlerTest, RecordErrorsLeaveThePollBeforeAnythingIsStored) {
  struct Case {
    const char* key;
    std::function<void(json&)> spoil;
    bool value_error;
  };
  // Unknown keys, missing or wrongly typed ids and entries that are not records raise some Error.
  // An unknown optimization mode raises ValueError specifically.
  const Case cases[] = {
      {"heatingConfigurations", [](json& l) { l[1]["unknownKey"] = 1; }, false},
      {"heatingConfigurations", [](json& l) { l[1].erase("heatPumpThingId"); }, false},
      {"heatingConfigurations", [](json& l) { l[1]["heatPumpThingId"] = 5; }, false},
      {"heatingConfigurations", [](json& l) { l.push_back("not a record"); }, false},
      {"switchConfigurations", [](json& l) { l[0]["optimizationMode"] = "OptimizationModeBogus"; },
       true},
      {"pvConfigurations", [](json& l) { l[0].erase("pvThingId"); }, false},
  };
  auto& h = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    reset_stamps();
    // These snapshots show that a failed record leaves every stored list as it was.
    const auto heating_before = h.heating_configs;
    const auto switch_before = h.switch_configs;
    const auto pv_before = h.pv_configs;
    const json original = energy(c.key);
    json list = original;
    c.spoil(list);
    set_energy(c.key, list);
    if (c.value_error)
      EXPECT_THROW(h.update_all(), ValueError);
    else
      EXPECT_THROW(h.update_all(), Error);
    EXPECT_EQ(h.heating_configs, heating_before);
    EXPECT_EQ(h.switch_configs, switch_before);
    EXPECT_EQ(h.pv_configs, pv_before);
    EXPECT_EQ(h.heating_last_changed + h.switch_last_changed + h.pv_last_changed, 0.0);
    // nymea's data goes back to the original before the next case, so each case spoils only one
    // list.
    set_energy(c.key, original);
  }
}

TEST_F(HandlerTest, SwitchWithoutOptimizationModeTakesTheDefault) {
  json list = energy("switchConfigurations");
  list[0].erase("optimizationMode");
  set_energy("switchConfigurations", list);
  auto& h = make();
  // A switch without a mode gets NO_CONTROL.
  EXPECT_EQ(h.switch_configs.at(SWITCH).optimizationMode, OptimizationMode::NO_CONTROL);
}

TEST_F(HandlerTest, PvSurplusTuningIsStoredBeforeItIsAnnounced) {
  Recorder rec;
  rec.listen(signals::dev_config_pv_surplus_changed);
  auto& h = make();
  EXPECT_TRUE(rec.deliveries.empty()) << "nymea's tuning equals the default record";

  std::vector<std::int64_t> seen;
  // The hook reads the stored tuning at delivery time. So the new value is stored before it is
  // announced.
  rec.hook = [&](const Delivery&) { seen.push_back(h.dev_config_pv_surplus.filterTimeConstant.value()); };
  json tuning = energy("devConfigPvSurplus");
  tuning["filterTimeConstant"] = 300;
  set_energy("devConfigPvSurplus", tuning);
  h.update_all();
  // The second poll sees no change, so there is exactly one announcement.
  h.update_all();
  ASSERT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(seen, std::vector<std::int64_t>{300});
  EXPECT_EQ(rec.data_of<DevConfigPvSurplus>("dev_config_pv_surplus_changed")[0].filterTimeConstant,
            300);

  // An unknown key fails building with TypeError, and the stored tuning stays at 300.
  tuning["bogus"] = 1;
  set_energy("devConfigPvSurplus", tuning);
  EXPECT_THROW(h.update_all(), TypeError);
  EXPECT_EQ(h.dev_config_pv_surplus.filterTimeConstant, 300);
}

TEST_F(HandlerTest, DynamicPricingUsesTheFirstRecordAndKeepsNoStampForNone) {
  auto& h = make();
  reset_stamps();
  const json first = energy("dynamicElectricPricingConfigurations")[0];

  // No record leaves an empty object. That equals the start state, so there is no stamp.
  set_energy("dynamicElectricPricingConfigurations", json::array());
  h.update_all();
  EXPECT_EQ(h.dyn_e_pricing_config, json::object());
  EXPECT_EQ(h.dyn_e_pricing_last_changed, 0.0);

  json other = {{"dynamicElectricPricingThingId", thing(99)}};
  // The first record differs from the empty object, so it is taken and stamped. The second record
  // is ignored.
  set_energy("dynamicElectricPricingConfigurations", json::array({first, other}));
  clock.advance(7.0);
  h.update_all();
  EXPECT_EQ(h.dyn_e_pricing_config, first);
  EXPECT_DOUBLE_EQ(h.dyn_e_pricing_last_changed, T0 + 7.0);

  reset_stamps();
  // A repeated first record leaves the record in use unchanged.
  set_energy("dynamicElectricPricingConfigurations", json::array({first, first}));
  h.update_all();
  EXPECT_EQ(h.dyn_e_pricing_last_changed, 0.0) << "only a change of the first record counts";
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(HandlerTest, AFailingReadEndsThePollAndKeepsTheEarlierReads) {
  auto& h = make();
  reset_stamps();
  json heating = energy("heatingConfigurations");
  heating[0]["priceThreshold"] = 0.25;
  set_energy("heatingConfigurations", heating);
  json use_cases = energy("availableUseCases");
  use_cases.erase(std::find(use_cases.begin(), use_cases.end(), "HemsUseCaseSwitch"));
  set_energy("availableUseCases", use_cases);
  json battery = energy("batteryConfigurations");
  battery[0]["maxSoC"] = 80;
  set_energy("batteryConfigurations", battery);
  // The PV response lacks its key, so the PV read throws KeyError partway through the poll.
  fake.inject_missing_key(method_of("get_pv_configs"), "pvConfigurations");
  fake.clear_logs();

  EXPECT_THROW(h.update_all(), KeyError);
  // The poll ends at the PV read.
  EXPECT_EQ(calls().back(), method_of("get_pv_configs"));
  // The use-case list, read before the failure, is already stored, with switch now removed.
  EXPECT_EQ(h.use_cases.size(), 6u);
  // Heating was read before PV, so its change is stored.
  EXPECT_EQ(h.heating_configs.at(SG_HEAT_PUMP).priceThreshold, 0.25);
  // PV keeps its two old records.
  EXPECT_EQ(h.pv_configs.size(), 2u);
  EXPECT_EQ(h.battery_config().maxSoC, 95) << "reads after the failure do not run";

  // The same error fails the construction.
  fake.inject_error(method_of("get_pv_configs"), "nymea is busy");
  // An error on any read during construction fails the whole constructor.
  EXPECT_THROW(BrenvoltEnergyConfigHandler{client}, NymeaRequestError);
}

TEST(CompareConfigElements, IgnoresOnlyLastChanged) {
  EXPECT_TRUE(compare_config_elements({{"a", 1}, {"lastChanged", "x"}}, {{"a", 1}, {"lastChanged", "y"}}));
  // lastChanged is ignored on either side, and 1 equals 1.0 under JSON number comparison.
  EXPECT_TRUE(compare_config_elements({{"a", 1}, {"lastChanged", "x"}}, {{"a", 1.0}}));
  // An extra key on one side is a difference.
  EXPECT_FALSE(compare_config_elements({{"a", 1}}, {{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(compare_config_elements({{"a", 1}}, {{"a", 2}, {"lastChanged", "y"}}));
}

TEST(OrderedThingMap, KeepsFirstInsertionOrderAndComparesByContent) {
  OrderedThingMap<int> a;
  a.store("x", 1);
  a.store("y", 2);
  // Storing an existing key replaces its value but keeps its first position.
  a.store("x", 3);
  EXPECT_EQ(a.keys(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a.at("x"), 3);
  // An unknown key throws KeyError.
  EXPECT_THROW(a.at("z"), KeyError);
  OrderedThingMap<int> b;
  b.store("y", 2);
  b.store("x", 3);
  // Equality compares content and ignores insertion order.
  EXPECT_EQ(a, b);
  b.store("x", 4);
  // A different value under the same key makes the maps unequal.
  EXPECT_FALSE(a == b);
}

}  // namespace

// An entry that is no text names no use case: it is skipped with a warning on
// every poll, and the others stay enabled.
TEST_F(HandlerTest, UseCaseEntriesThatAreNoTextAreSkippedWithAWarning) {
  auto& h = make();
  json use_cases = energy("availableUseCases");
  // This takes the plain texts before non-text entries are added, as the list the handler should
  // keep.
  const std::vector<std::string> texts = use_cases.get<std::vector<std::string>>();
  // A number, a null and an object are added around the texts. None of them names a use case.
  use_cases.insert(use_cases.begin(), 7);
  use_cases.push_back(nullptr);
  use_cases.push_back(json::object({{"useCase", "HemsUseCaseHeating"}}));
  set_energy("availableUseCases", use_cases);
  // Capturing starts after construction, so only the two polls below are counted.
  logging::ScopedCapture cap("tavrik.nymea_plugin_interface", logging::WARNING);
  h.update_all();
  h.update_all();
  EXPECT_EQ(h.use_cases, texts);
  // Three non-text entries, each warned about on each of two polls, make six warnings.
  EXPECT_EQ(cap->messages(logging::WARNING).size(), 6u);
  EXPECT_NE(cap->messages(logging::WARNING)[0].find("availableUseCases"), std::string::npos);
}
