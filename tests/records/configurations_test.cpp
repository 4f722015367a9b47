/*
 * Tests the configuration record types and the enums that go with them. Each record kind first
 * passes one shared check: its default text form, the JSON round trip, rejection of unknown keys
 * and non-object input, and the rule that every field counts in equality. The later tests cover
 * several edge cases. Numeric fields keep their integer or real kind for output but compare by
 * value. Null, non-finite and wrongly typed input is held as absent or foreign and fails only when
 * read. The switch record's mode enum travels as text through its own reader. The charging mode
 * value splits into a mode digit and option digits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <concepts>
#include <limits>
#include <string>

#include "tavrik/records/configurations.hpp"

using namespace tavrik;

namespace tavrik {
// Failures print records in their text form.
template <HasReprMember T>
void PrintTo(const T& v, std::ostream* os) {
  *os << v.repr();
}
}  // namespace tavrik

namespace {

// Runs the shared checks for one record type R. R needs KIND, a default constructor, from_json,
// to_json, repr and for_each_field. default_text is the expected repr of a default-built record.
template <class R>
void check_record_kind(const std::string& default_text) {
  // Labels every failure with the record's kind, so the seven calls in the test below can be told
  // apart.
  SCOPED_TRACE(std::string(R::KIND));
  const R def{};
  // Defaults, their int/real kind and the declaration order, all in one view.
  EXPECT_EQ(tavrik::repr(def), default_text);
  // An empty object gives the default record; JSON output round-trips,
  // integer kinds included.
  EXPECT_EQ(R::from_json(json::object()), def);
  // (The switch record's mode goes out as text; its reader turns it back.)
  const json out = to_unordered(def.to_json());
  // The writer's output is turned by to_unordered into the json type that the readers take, so
  // this is a true write-then-read round trip.
  R back;
  // The switch record must go through from_nymea_record, because plain from_json would hold the
  // written mode text as foreign (shown in OptimizationModeMembersAreNotTheirTexts), and the round
  // trip would then fail.
  if constexpr (std::same_as<R, SwitchConfiguration>) back = R::from_nymea_record(out);
  else back = R::from_json(out);
  EXPECT_EQ(back, def);
  EXPECT_EQ(back.repr(), default_text);
  // A key that names no field is a type error naming the key.
  try {
    // Only the key matters here: the error text must quote the unknown key in single quotes,
    // whatever its value.
    R::from_json(json{{"lastChanged", 1700000000}});
    // Reached only when from_json returned normally instead of throwing.
    ADD_FAILURE() << "unknown key accepted";
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("'lastChanged'"), std::string::npos) << e.what();
  }
  // Input that is not a JSON object is rejected with TypeError. This includes an array, a number,
  // null and a string whose text merely looks like an object.
  for (const json& bad : {json::array(), json(5), json(nullptr), json("{}")})
    EXPECT_THROW(R::from_json(bad), TypeError) << bad.dump();
  // Every field takes part in equality: a record with one field changed
  // differs from the default and equals the same change made again.
  std::size_t fields = 0;
  // Counts the fields through the visitor, so a field added to a record is covered by the loop
  // below without changing this test.
  def.for_each_field([&](const auto&) { ++fields; });
  // For each index i, the loop builds records whose field i alone is set from JSON, and compares
  // them with the default and with each other.
  for (std::size_t i = 0; i < fields; ++i) {
    // Each call builds a fresh default record and sets only the k-th visited field to the JSON
    // string "changed". The lambda is called separately so that two independent records are
    // compared.
    auto changed = [i] {
      R r;
      std::size_t k = 0;
      r.for_each_field([&](auto& f) {
        if (k++ == i) f.set_json(json("changed"));
      });
      return r;
    };
    // Fails for any field index whose change leaves the record equal to the default, that is, a
    // field that takes no part in equality.
    EXPECT_NE(changed(), def) << "field " << i;
    // Two records given the same string in the same field must compare equal, so a held foreign
    // value is compared by its content.
    EXPECT_EQ(changed(), changed()) << "field " << i;
  }
  // A record is not comparable with JSON at all.
  static_assert(!std::equality_comparable_with<R, json>);
  // Neither JSON flavour compares with a record; records compare only with records.
  static_assert(!std::equality_comparable_with<R, ordered_json>);
}

}  // namespace

// Each expected text lists the fields in declaration order. It writes None, True and False for
// null and booleans, strings in single quotes, integers without a decimal point and reals with
// one.
TEST(ConfigRecords, DefaultsKindsOrderRoundTripAndUnknownKeys) {
  // Integer-kind defaults such as filterTimeConstant=600 print bare, while real defaults such as
  // pidKi=0.0 print with ".0".
  check_record_kind<DevConfigPvSurplus>(
      "DevConfigPvSurplus(filterTimeConstant=600, postSwitchTimeout=60, pidKp=0.001, pidKi=0.0, "
      "pidKd=0.0, pidSetpoint=0.0)");
  check_record_kind<ChargingConfiguration>(
      "ChargingConfiguration(optimizationEnabled=False, carThingId=None, endTime='00:00:00', "
      "evChargerThingId=None, targetPercentage=100, optimizationMode=0, "
      "uniqueIdentifier='default_charging_unique_identifier', controllableLocalSystem=False, "
      "priceThreshold=0.0, relativePriceEnabled=True, desiredPhaseCount=3, chargingSchedule='', "
      "durationMinAfterTurnOn=0, switchDelayPhase=0)");
  check_record_kind<ChargingOptimizationConfiguration>(
      "ChargingOptimizationConfiguration(evChargerThingId=None, reenableChargepoint=False, "
      "p_value=0.0001, i_value=0.0001, d_value=0, setpoint=0, controllableLocalSystem=False)");
  check_record_kind<BatteryConfiguration>(
      "BatteryConfiguration(batteryThingId=None, optimizationEnabled=False, "
      "controllableLocalSystem=False, priceThreshold=0.0, relativePriceEnabled=False, "
      "chargeOnce=False, avoidZeroFeedInEnabled=False, avoidZeroFeedInActive=False, "
      "dischargePriceThreshold=0.0, blockBatteryOnGridConsumption=0, maxElectricalPower=0.0, "
      "targetSocPvSurplus=[80], batteryPowerMargin=100.0, batteryPowerRateLimit=50.0, "
      "fullymanagableBattery=False, maxSoC=95, minSoC=5, taperSoC=10)");
  check_record_kind<HeatingRodConfiguration>(
      "HeatingRodConfiguration(heatingRodThingId=None, optimizationEnabled=True, "
      "maxElectricalPower=3.0, controllableLocalSystem=False)");
  // This record's mode default prints as an enum member, OptimizationMode.NO_CONTROL.
  // HeatingConfiguration's optimizationMode below is a plain text, 'OptimizationModeOff'.
  check_record_kind<SwitchConfiguration>(
      "SwitchConfiguration(switchThingId=None, optimizationMode=OptimizationMode.NO_CONTROL, "
      "maxElectricalPower=0.0, pvSurplusThreshold=500.0, durationMinAfterTurnOn=900, "
      "durationMaxTotal=14400, controllableLocalSystem=False)");
  check_record_kind<HeatingConfiguration>(
      "HeatingConfiguration(heatPumpThingId=None, optimizationEnabled=False, "
      "maxElectricalPower=10.0, maxThermalEnergy=5.0, priceThreshold=0.3, "
      "relativePriceEnabled=False, houseType='HouseTypeSince1984', "
      "optimizationMode='OptimizationModeOff', floorHeatingArea=100.0, heatMeterThingId=None, "
      "controllableLocalSystem=False, meanSgr2=500, meanSgr3=1500, pvSurplusThreshold=1400.0, "
      "durationMinAfterTurnOn=900, durationMaxTotal=14400, durationMinDwell=600)");
}

TEST(ConfigRecords, JsonOutputKeepsOrderNumberKindsAndWritesNonFiniteAsNull) {
  // Brace initialisation fills heatingRodThingId, optimizationEnabled and maxElectricalPower in
  // that order. The integer 2 keeps the integer kind although the field's default is the real 3.0.
  HeatingRodConfiguration rod{"rod-1", false, 2};  // values in declaration order
  // json_text separates with ", " and ": ", and the keys come out in declaration order, not
  // alphabetically.
  EXPECT_EQ(json_text(rod.to_json()),
            R"({"heatingRodThingId": "rod-1", "optimizationEnabled": false, )"
            R"("maxElectricalPower": 2, "controllableLocalSystem": false})");
  // A NaN real and an emptied optional id are both written as null.
  rod.maxElectricalPower = std::numeric_limits<double>::quiet_NaN();
  rod.heatingRodThingId = std::nullopt;
  EXPECT_EQ(json_text(rod.to_json()),
            R"({"heatingRodThingId": null, "optimizationEnabled": false, )"
            R"("maxElectricalPower": null, "controllableLocalSystem": false})");
}

TEST(ConfigRecords, NumbersCompareByValueWhileTheTextFormKeepsTheirKind) {
  // An integer 0 from nymea equals the real default 0.0.
  const auto pv = DevConfigPvSurplus::from_json(json{{"pidKi", 0}, {"pidKp", 1}});
  // The 0 arrived as a JSON integer, so the field records the integer kind.
  EXPECT_TRUE(pv.pidKi.int_kind());
  // The integer kind still compares equal to the real default 0.0.
  EXPECT_EQ(pv.pidKi, DevConfigPvSurplus{}.pidKi);
  EXPECT_NE(pv, DevConfigPvSurplus{});  // pidKp differs
  // With only pidKi given as integer 0, the whole record equals the default, although its text
  // would show pidKi=0 instead of pidKi=0.0.
  EXPECT_EQ(DevConfigPvSurplus::from_json(json{{"pidKi", 0}}), DevConfigPvSurplus{});
  // The text form keeps what was read: pidKp=1 and pidKi=0 print as integers.
  EXPECT_EQ(pv.repr(),
            "DevConfigPvSurplus(filterTimeConstant=600, postSwitchTimeout=60, pidKp=1, pidKi=0, "
            "pidKd=0.0, pidSetpoint=0.0)");
  // A real field given 500.0 shows 500.0 but equals the integral default 500.
  const auto hp = HeatingConfiguration::from_json(json{{"meanSgr2", 500.0}});
  EXPECT_EQ(hp, HeatingConfiguration{});
  // The value was read as the real 500.0 and keeps that kind in its text.
  EXPECT_EQ(hp.meanSgr2.repr(), "500.0");
  EXPECT_EQ(HeatingConfiguration{}.meanSgr2.repr(), "500");
  // Assigning a real drops the integer kind.
  HeatingConfiguration h;
  // Assignment takes its kind from the C++ type assigned. A double gives the real kind and is
  // written as "750.0"; an integer gives the integer kind and is written as "750".
  h.meanSgr2 = 750.0;
  EXPECT_EQ(json_text(h.to_json()["meanSgr2"]), "750.0");
  h.meanSgr2 = 750;
  EXPECT_EQ(json_text(h.to_json()["meanSgr2"]), "750");
}

TEST(ConfigRecords, IntegerFieldsTakeIntegralDoublesAndHoldFractionsForeign) {
  struct Case {
    json given;
    bool has_value;
    std::string text;
  };
  // Each case gives the input, whether it reads as an integer, and the expected text. Integral
  // doubles within the std::int64_t range are accepted. A fraction (600.5), 1e19 and 2^64-1 beyond
  // that range, infinity, a string and a boolean are all held foreign.
  const Case cases[] = {
      {json(600), true, "600"},
      // nymea sometimes sends integers as doubles: read as 600, shown as given
      {json(600.0), true, "600.0"},
      {json(-5), true, "-5"},
      {json(-5.0), true, "-5.0"},
      {json(600.5), false, "600.5"},
      {json(1e19), false, "1e+19"},
      {json(18446744073709551615ull), false, "18446744073709551615"},
      {json(std::numeric_limits<double>::infinity()), false, "inf"},
      {json("600"), false, "'600'"},
      {json(true), false, "True"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    // durationMinDwell is an integer field of HeatingConfiguration.
    const auto r = HeatingConfiguration::from_json(json{{"durationMinDwell", c.given}});
    EXPECT_EQ(r.durationMinDwell.has_value(), c.has_value);
    EXPECT_EQ(r.durationMinDwell.is_foreign(), !c.has_value);
    EXPECT_EQ(r.durationMinDwell.repr(), c.text);
    // Held and written back unchanged, number kind included.
    EXPECT_EQ(json_text(r.to_json()["durationMinDwell"]), json_text(c.given));
    if (c.has_value) {
      // For the accepted cases, value() gives the integer and its kind follows the JSON number
      // type. 600.0 and -5.0 report the real kind.
      EXPECT_EQ(r.durationMinDwell.value(), c.given.get<double>());
      EXPECT_EQ(r.durationMinDwell.real_kind(), c.given.is_number_float());
      // The kind takes no part in equality.
      EXPECT_EQ(r, HeatingConfiguration{.durationMinDwell = c.given.get<std::int64_t>()});
    }
  }
}

// A real field holds NaN, +inf and -inf as foreign, since JSON output has no way to write them as
// numbers.
TEST(ConfigRecords, NonFiniteRealsAreHeldForeignAndFailWhenRead) {
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    const auto bat = BatteryConfiguration::from_json(json{{"maxElectricalPower", bad}});
    EXPECT_TRUE(bat.maxElectricalPower.is_foreign());
    try {
      (void)bat.maxElectricalPower.value();
      ADD_FAILURE() << "non-finite value read";
    } catch (const TypeError& e) {
      // The read fails with a TypeError naming the field in quotes.
      EXPECT_NE(std::string(e.what()).find("'maxElectricalPower'"), std::string::npos) << e.what();
    }
    // A held non-finite value never equals the default 0.0.
    EXPECT_NE(bat, BatteryConfiguration{});
    // Unlike other foreign values, which are written back unchanged, a non-finite value goes out
    // as null.
    EXPECT_EQ(json_text(bat.to_json()["maxElectricalPower"]), "null");
  }
}

TEST(ConfigRecords, NullIsAbsentAndForeignValuesFailOnlyWhenRead) {
  const auto hp = HeatingConfiguration::from_json(
      json{{"priceThreshold", nullptr}, {"maxElectricalPower", "9 kW"}, {"heatPumpThingId", "hp"}});
  // JSON null makes the field absent rather than foreign. The text "9 kW" in a real field is held
  // foreign.
  EXPECT_TRUE(hp.priceThreshold.is_absent());
  EXPECT_EQ(hp.priceThreshold, std::nullopt);
  // value_or replaces only an absent value with the fallback.
  EXPECT_EQ(hp.priceThreshold.value_or(0.25), 0.25);
  // A present string field compares directly with a string literal.
  EXPECT_EQ(hp.heatPumpThingId, "hp");
  EXPECT_EQ(hp.heatPumpThingId.value(), "hp");

  // Reading an absent value throws MissingValueError naming the field.
  try {
    (void)hp.priceThreshold.value();
    ADD_FAILURE() << "absent value read";
  } catch (const MissingValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'priceThreshold'"), std::string::npos) << e.what();
  }
  // Reading a foreign value throws before the multiplication happens. The TypeError quotes both
  // the field name and the held value.
  try {
    (void)(hp.maxElectricalPower.value() * 1000);
    ADD_FAILURE() << "foreign value read";
  } catch (const TypeError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("'maxElectricalPower'"), std::string::npos) << what;
    EXPECT_NE(what.find("'9 kW'"), std::string::npos) << what;
  }
  // value_or does not hide a foreign value; it throws like value().
  EXPECT_THROW((void)hp.maxElectricalPower.value_or(1.0), TypeError);
  // foreign() hands back the held JSON. On an absent field it raises AssertionError.
  EXPECT_EQ(hp.maxElectricalPower.foreign(), json("9 kW"));
  EXPECT_THROW((void)hp.priceThreshold.foreign(), AssertionError);

  // Absent and foreign take part in equality like any value.
  auto same = HeatingConfiguration::from_json(
      json{{"priceThreshold", nullptr}, {"maxElectricalPower", "9 kW"}, {"heatPumpThingId", "hp"}});
  // Two reads of the same input compare equal, including their absent and foreign fields.
  EXPECT_EQ(hp, same);
  // The real 9.0 differs from the held text "9 kW", and absent differs from foreign.
  same.maxElectricalPower = 9.0;
  EXPECT_NE(hp, same);
  same.maxElectricalPower = std::nullopt;
  EXPECT_NE(hp, same);
  // An absent field is written back as null.
  EXPECT_EQ(json_text(hp.to_json()["priceThreshold"]), "null");

  // A list with an item of another type is held foreign as a whole.
  const auto bat = BatteryConfiguration::from_json(json{{"targetSocPvSurplus", {80, "x"}}});
  // A list field with an item of the wrong type is held foreign as a whole, and its text shows the
  // list as given.
  EXPECT_TRUE(bat.targetSocPvSurplus.is_foreign());
  EXPECT_EQ(bat.targetSocPvSurplus.repr(), "[80, 'x']");
  // Integral doubles are accepted as list items: 80.0 reads as 80.
  EXPECT_EQ(BatteryConfiguration::from_json(json{{"targetSocPvSurplus", {80.0, 90}}})
                .targetSocPvSurplus.value(),
            (std::vector<std::int64_t>{80, 90}));
}

// Each record gets its own default list: appending to a's list leaves b and a fresh default at
// [80].
TEST(ConfigRecords, DefaultListsAreNotShared) {
  BatteryConfiguration a;
  const BatteryConfiguration b;
  // value() on a non-const record gives a reference the caller can change in place.
  a.targetSocPvSurplus.value().push_back(90);
  EXPECT_EQ(a.targetSocPvSurplus.value(), (std::vector<std::int64_t>{80, 90}));
  EXPECT_EQ(b.targetSocPvSurplus.value(), (std::vector<std::int64_t>{80}));
  EXPECT_EQ(BatteryConfiguration{}.targetSocPvSurplus, b.targetSocPvSurplus);
  // Assigning a braced list replaces the whole held value.
  a.targetSocPvSurplus = {70};
  EXPECT_EQ(a.targetSocPvSurplus.repr(), "[70]");
}

TEST(ConfigRecords, BlockBatteryMaskKeepsThePlainInteger) {
  // The mask field holds a plain std::int64_t, not an enum member, so combined bits survive.
  const auto bat = BatteryConfiguration::from_json(json{{"blockBatteryOnGridConsumption", 3}});
  const std::int64_t mask = bat.blockBatteryOnGridConsumption.value();
  EXPECT_EQ(mask, 3);
  EXPECT_FALSE(mask == BlockBatteryOnGridConsumption::NoBlocking);
  EXPECT_TRUE(has_flag(mask, BlockBatteryOnGridConsumption::EVCharger));
  EXPECT_TRUE(has_flag(mask, BlockBatteryOnGridConsumption::HeatPump));
  EXPECT_FALSE(has_flag(mask, BlockBatteryOnGridConsumption::HeatingRod));
  EXPECT_EQ(mask & BlockBatteryOnGridConsumption::HeatPump, 2);
  EXPECT_EQ(BlockBatteryOnGridConsumption::EVCharger | BlockBatteryOnGridConsumption::HeatPump, mask);
  // Integer fields compare directly with enum members: the default mask equals NoBlocking, and the
  // default desiredPhaseCount equals StayIn3Phases.
  EXPECT_TRUE(BatteryConfiguration{}.blockBatteryOnGridConsumption ==
              BlockBatteryOnGridConsumption::NoBlocking);
  EXPECT_TRUE(ChargingConfiguration{}.desiredPhaseCount == PhaseMode::StayIn3Phases);
  // value() gives a PhaseMode member's number, and repr gives "PhaseMode.Member".
  EXPECT_EQ(value(PhaseMode::StayIn1Phase), 1);
  EXPECT_EQ(repr(PhaseMode::AutomaticPhaseSwitching), "PhaseMode.AutomaticPhaseSwitching");
}

TEST(ConfigRecords, OptimizationModeMembersAreNotTheirTexts) {
  // Each member's value is its text, which differs from the member's name.
  const std::pair<OptimizationMode, const char*> members[] = {
      {OptimizationMode::PV_SURPLUS, "OptimizationModePvSurplus"},
      {OptimizationMode::MANUAL_ON, "OptimizationModeManualOn"},
      {OptimizationMode::MANUAL_OFF, "OptimizationModeManualOff"},
      {OptimizationMode::NO_CONTROL, "OptimizationModeNoControl"},
  };
  for (const auto& [member, text] : members) {
    EXPECT_EQ(value(member), text);
    // optimization_mode_from_text maps each text back to its member.
    EXPECT_EQ(optimization_mode_from_text(text), member);
  }
  // Matching is exact and case-sensitive. The empty text, a member name, a lower-cased text and
  // the heating record's 'OptimizationModeOff' all raise ValueError.
  for (const char* bad : {"", "NO_CONTROL", "optimizationmodenocontrol", "OptimizationModeOff"})
    EXPECT_THROW(optimization_mode_from_text(bad), ValueError) << bad;
  // optimization_mode_from_json accepts only text: an integer or null raises ValueError.
  EXPECT_THROW(optimization_mode_from_json(json(3)), ValueError);
  EXPECT_THROW(optimization_mode_from_json(json(nullptr)), ValueError);

  // Neither the enum nor the switch record's mode field compares with a string, so a mode cannot
  // be tested against its text by mistake.
  static_assert(!std::equality_comparable_with<OptimizationMode, std::string>);
  static_assert(
      !std::equality_comparable_with<decltype(SwitchConfiguration{}.optimizationMode), std::string>);

  // A record built with NO_CONTROL equals the default, so NO_CONTROL is the default mode.
  EXPECT_EQ(SwitchConfiguration{.optimizationMode = OptimizationMode::NO_CONTROL},
            SwitchConfiguration{});
  const auto from_text =
      SwitchConfiguration::from_json(json{{"optimizationMode", "OptimizationModeNoControl"}});
  // Plain from_json does not convert the text: it holds it foreign. The record then differs from
  // the default although the text names the default member, and reading the field throws.
  EXPECT_TRUE(from_text.optimizationMode.is_foreign());
  EXPECT_NE(from_text, SwitchConfiguration{});
  EXPECT_THROW((void)from_text.optimizationMode.value(), TypeError);

  // The reader's way: text turned into the member first.
  const json raw{{"switchThingId", "sw-1"}, {"optimizationMode", "OptimizationModePvSurplus"},
                 {"maxElectricalPower", 2000}};
  // from_nymea_record turns the mode text into its member before the rest of the record is read.
  const auto sw = SwitchConfiguration::from_nymea_record(raw);
  // Brace order is switchThingId, optimizationMode, maxElectricalPower.
  EXPECT_EQ(sw, (SwitchConfiguration{"sw-1", OptimizationMode::PV_SURPLUS, 2000}));
  EXPECT_EQ(sw.optimizationMode, OptimizationMode::PV_SURPLUS);
  // On output the member goes back to its text.
  EXPECT_EQ(json_text(sw.to_json()["optimizationMode"]), R"("OptimizationModePvSurplus")");
  // A missing mode key gives the default NO_CONTROL.
  EXPECT_EQ(SwitchConfiguration::from_nymea_record(json{{"switchThingId", "sw-2"}}).optimizationMode,
            OptimizationMode::NO_CONTROL);
  // An unknown text or null raises ValueError here instead of being held foreign.
  EXPECT_THROW(SwitchConfiguration::from_nymea_record(json{{"optimizationMode", "Bogus"}}),
               ValueError);
  EXPECT_THROW(SwitchConfiguration::from_nymea_record(json{{"optimizationMode", nullptr}}),
               ValueError);
  // Unknown keys still raise TypeError, even when the mode text itself is valid.
  EXPECT_THROW(SwitchConfiguration::from_nymea_record(
                   json{{"optimizationMode", "OptimizationModeManualOn"}, {"lastChanged", 1}}),
               TypeError);
}

TEST(ChargingConfiguration, ModeAndOptionDigits) {
  struct Case {
    json mode;  // as nymea sends it
    int charging_mode;
    std::vector<int> options;
  };
  // The mode is the first character of the value's decimal text. The options are the next three
  // characters at most, padded with 0. Example: 41200 gives "41200", mode 4 and options 1, 2, 0,
  // with the last 0 dropped. For 3120.0 the options are 1, 2, 0 and the trailing ".0" is never
  // read. A string such as "3120" reads the same as the number.
  const Case cases[] = {
      {json(0), 0, {0, 0, 0}},        {json(3), 3, {0, 0, 0}},
      {json(31), 3, {1, 0, 0}},       {json(312), 3, {1, 2, 0}},
      {json(3100), 3, {1, 0, 0}},     {json(3120), 3, {1, 2, 0}},
      {json(41200), 4, {1, 2, 0}},    {json("3120"), 3, {1, 2, 0}},
      {json(3120.0), 3, {1, 2, 0}},   {json(3100.0), 3, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.dump());
    const auto cfg = ChargingConfiguration::from_json(json{{"optimizationMode", c.mode}});
    EXPECT_EQ(cfg.charging_mode(), c.charging_mode);
    EXPECT_EQ(cfg.charging_options(), c.options);
  }
  EXPECT_EQ(ChargingConfiguration{}.charging_mode(), 0);
  EXPECT_EQ(ChargingConfiguration{}.charging_options(), (std::vector<int>{0, 0, 0}));
}

TEST(ChargingConfiguration, DigitErrors) {
  auto with_mode = [](const json& mode) {
    return ChargingConfiguration::from_json(json{{"optimizationMode", mode}});
  };
  // The mode digit.
  for (const json& bad : {json(-3), json(nullptr), json("x31"), json(true), json({3})})
    EXPECT_THROW(with_mode(bad).charging_mode(), ValueError) << bad.dump();
  // The empty text has no first character, so it raises IndexError rather than ValueError.
  EXPECT_THROW(with_mode("").charging_mode(), IndexError);
  // The option digits: a one-character value never fails, the empty text
  // neither (all three pad to "0").
  EXPECT_EQ(with_mode("").charging_options(), (std::vector<int>{0, 0, 0}));
  // Options look only past the first character, so "x" gives 0, 0, 0 although its mode fails.
  EXPECT_EQ(with_mode("x").charging_options(), (std::vector<int>{0, 0, 0}));
  // A real: its decimal text is read, so the "." of "3.5" or "5.0" is no
  // option digit.
  for (const auto& [real, mode] : {std::pair{3.5, 3}, std::pair{5.0, 5}, std::pair{31.0, 3}}) {
    const auto cfg = with_mode(real);
    EXPECT_EQ(cfg.charging_mode(), mode) << real;
    // For the real 31.0 the text is "31.0": mode 3, but the option characters "1.0" include "."
    // and raise ValueError.
    EXPECT_THROW(cfg.charging_options(), ValueError) << real;
  }
  // A non-digit option character raises ValueError.
  EXPECT_THROW(with_mode("31x").charging_options(), ValueError);
  // A sign is not treated apart: "-31" has no mode digit, but options 3, 1, 0.
  EXPECT_EQ(with_mode(-31).charging_options(), (std::vector<int>{3, 1, 0}));
}
