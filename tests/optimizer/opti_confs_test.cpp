// Request records: byte-exact bodies, uuids, house types and floor area, the
// sunset index, and the time texts of the cloud service.
#include <gtest/gtest.h>

#include <regex>

#include "support.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/optimizer/opti_confs.hpp"
#include "tavrik/optimizer/slot_time.hpp"

using namespace tavrik;
using namespace tavrik::optimizer;

namespace {

// The JSON text with every uuid value replaced by "U".
std::string body(const ordered_json& j) {
  // The 36-character uuid value is replaced, so bodies compare equal even though every record gets
  // a random uuid.
  return std::regex_replace(json_text(j), std::regex(R"("uuid": "[0-9a-f-]{36}")"), R"("uuid": "U")");
}

// The records are default-built. The expected texts show two rules: fields appear in declaration
// order, and integers print without a fraction while reals keep theirs (12.0, 21.0).
TEST(OptiConfsTest, BodiesAreWrittenInFieldOrderWithNumberKinds) {
  NtpConf ntp;
  PVConf pv;
  ElectricDemandConf demand;
  HeatpumpConf hp;
  CpConf cp;
  EXPECT_EQ(body(record_json(cp)),
            R"({"uuid": "U", "priority": 1, "timestamps": [], "electric_power_max": 0, )"
            R"("electric_power_min": 0, "energy_needed": 0, "finished_until": "2100-01-01T00:00:00+00:00"})");
  // The combined body nests each record under its own key, in the fixed order ntp, photovoltaic,
  // electric_demand, heatpump, chargepoint, and it also has a uuid of its own.
  EXPECT_EQ(body(PVOptConf(ntp, pv, demand, hp, cp).get_json()),
            R"({"uuid": "U", )"
            R"("ntp": {"uuid": "U", "priority": 1, "timestamps": [], "electric_power_in": [], "electric_power_out": [], "price": []}, )"
            R"("photovoltaic": {"uuid": "U", "priority": 1, "p_max": 10, "timestamps": [], "forecast": []}, )"
            R"("electric_demand": {"uuid": "U", "priority": 1, "annual_demand": 5000, "timestamps": [], "start": null, "forecast": []}, )"
            R"("heatpump": {"uuid": "U", "priority": 1, "timestamps": [], "is_on": false, "electric_power_max": 5, "soc": 0.5, )"
            R"("thermal_energy_max": 20, "thermal_demand_forecast": [], "cop_forecast": []}, )"
            R"("chargepoint": {"uuid": "U", "priority": 1, "timestamps": [], "electric_power_max": 0, "electric_power_min": 0, )"
            R"("energy_needed": 0, "finished_until": "2100-01-01T00:00:00+00:00"}})");
  EXPECT_EQ(body(record_json(PVForecastConf())),
            R"({"uuid": "U", "longitude": 12.0, "latitude": 49.0, "altitude": 500, "azimuth": 0, "tilt": 45, )"
            R"("start": "2021-09-01 00:00:00+00:00", "end": "2021-09-05 00:00:00+00:00", "freq": "00:15:00"})");

  // The standard-load-profile body leaves `start` out; reals keep a fraction.
  demand.set_slots({"2024-06-01T10:00:00+00:00"});
  // The number kind follows the Numeric it was built from: Numeric(1) prints as 1, not 1.0.
  demand.forecast = {Numeric(0.25), Numeric(1)};
  EXPECT_EQ(body(demand.to_dict()),
            R"({"uuid": "U", "priority": 1, "annual_demand": 5000, "timestamps": ["2024-06-01T10:00:00+00:00"], )"
            R"("forecast": [0.25, 1]})");

  // The floor-heating body has no uuid; text outside ASCII is escaped.
  FloorHeatingConf floor(HouseConf{});
  floor.set_temperature_past(ordered_json{{"Küche", 21.0}});
  EXPECT_EQ(json_text(floor.to_dict()),
            R"({"house_type": "Since1984", "area": 100, "temperature_past": {"K\u00fcche": 21.0}, )"
            R"("temperature_forecast": {}})");
}

// The regex demands version nibble 4 and a variant digit from 8 to b. Two records built one after
// the other must still differ.
TEST(OptiConfsTest, RecordsCarryFreshVersion4Uuids) {
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const CpConf a;
  const CpConf b;
  EXPECT_TRUE(std::regex_match(a.uuid, v4)) << a.uuid;
  EXPECT_TRUE(std::regex_match(b.uuid, v4)) << b.uuid;
  EXPECT_NE(a.uuid, b.uuid);
}

TEST(OptiConfsTest, HouseTypeMustBeAChoiceAndFloorAreaZeroFallsBack) {
  EXPECT_EQ(HouseConf().house_type, "Since1984");
  EXPECT_EQ(HouseConf("Passive").house_type, "Passive");
  // The house type is checked case-sensitively, so "passive" is refused while "Passive" is
  // accepted.
  EXPECT_THROW(HouseConf("passive"), AssertionError);
  HouseConf house;
  EXPECT_THROW(house.set_type("HouseTypePassive"), AssertionError);
  // A refused set_type leaves the earlier house type in place.
  EXPECT_EQ(house.house_type, "Since1984");

  struct Case {
    Numeric area;
    std::string stored;
    bool warned;
  };
  // Only a zero area, whether integer or real, is replaced by 100, with warning 29. A negative
  // area such as -3 is stored as given and raises no warning.
  for (const Case& c : {Case{Numeric(0), "100", true}, Case{Numeric(0.0), "100", true},
                        Case{Numeric(-3), "-3", false}, Case{Numeric(1), "1", false},
                        Case{Numeric(120.5), "120.5", false}}) {
    logging::ScopedCapture cap;
    FloorHeatingConf floor(house);
    floor.set_area(c.area);
    EXPECT_EQ(floor.area.repr(), c.stored) << c.area.repr();
    EXPECT_EQ(cap->has_code(29, logging::WARNING), c.warned) << c.area.repr();
  }
}

// The index is the last producing slot before the first drop to exactly 0: in {0, 1.5, 2.0, 0.4,
// 0, 0} that is 0.4 at index 3. A tiny value such as 0.0001 is not 0, and a negative value does
// not count as production.
TEST(OptiConfsTest, SunsetIndexIsTheFirstFallToExactlyZero) {
  struct Case {
    std::vector<double> forecast;
    std::optional<int> index;
  };
  const std::vector<Case> cases = {
      {{0, 1.5, 2.0, 0.4, 0, 0}, 3},
      {{1.0, 0, 2.0, 0}, 0},  // the first fall wins
      {{0.3, 0.2}, std::nullopt},
      {{0.3, 0.0001}, std::nullopt},
      {{0, 0}, std::nullopt},
      {{}, std::nullopt},
      {{2.0}, std::nullopt},
      {{-0.1, 0}, std::nullopt},  // negative is no production
  };
  for (const Case& c : cases) {
    PVConf pv;
    pv.forecast = c.forecast;
    EXPECT_EQ(pv.get_sunset_index(), c.index) << repr(c.forecast);
  }
}

// A slot time must be exactly YYYY-MM-DDTHH:MM:SS+00:00. It is read as local wall-clock time
// without an offset, and slot_text writes the same fixed +00:00 label back.
TEST(OptiConfsTest, SlotTextsAreLocalWallClockWithAFixedLabel) {
  PVConf pv;
  pv.timestamps = {"2024-06-01T14:15:00+00:00"};
  const DateTime local = pv.get_timestamps_local().at(0);
  EXPECT_EQ(local, (DateTime{2024, 6, 1, 14, 15, 0}));
  EXPECT_FALSE(local.utc_offset_s.has_value());
  EXPECT_EQ(slot_text(local), "2024-06-01T14:15:00+00:00");

  // Refused here are a Z suffix, any other offset, a fraction, a space separator, month 13 and a
  // trailing space.
  for (const char* bad : {"2024-06-01T14:15:00Z", "2024-06-01T14:15:00+02:00",
                          "2024-06-01T14:15:00.5+00:00", "2024-06-01 14:15:00+00:00",
                          "2024-13-01T14:15:00+00:00", "2024-06-01T14:15:00+00:00 "}) {
    pv.timestamps = {bad};
    EXPECT_THROW(pv.get_timestamps_local(), ValueError) << bad;
  }
  // Sample texts use a space separator instead, and the T form is refused.
  EXPECT_EQ(parse_sample_text("2024-06-01 05:12:00"), (DateTime{2024, 6, 1, 5, 12, 0}));
  EXPECT_THROW(parse_sample_text("2024-06-01T05:12:00"), ValueError);
}

TEST(OptiConfsTest, IsoTextsAndUtcKeys) {
  struct Case {
    std::string text;
    std::string key;  // UTC key under Europe/Berlin
  };
  // Naive times count as Berlin local time: UTC+1 in March and UTC+2 in June, so 14:15 becomes
  // 13:15Z and 12:15Z. A bare date means local midnight, which is 23:00Z the day before. A
  // fraction is kept with six digits.
  const std::vector<Case> cases = {
      {"2024-03-05T14:15:00", "2024-03-05T13:15:00Z"},        // naive: local (CET)
      {"2024-06-05T14:15:00", "2024-06-05T12:15:00Z"},        // naive: local (CEST)
      {"2024-03-05T14:15:00Z", "2024-03-05T14:15:00Z"},
      {"2024-03-05T14:15:00+05:00", "2024-03-05T09:15:00Z"},  // offset applied
      {"2024-03-05 14:15:00.250000+00:00", "2024-03-05T14:15:00.250000Z"},
      {"2024-03-05", "2024-03-04T23:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_key(parse_iso_datetime(c.text)), c.key) << c.text;
  // Refused here are an empty text, a wrong separator, hour 25, a time alone, a one-digit offset
  // and trailing text after Z.
  for (const char* bad : {"", "2024-03-05X14:15", "2024-03-05T25:00:00", "14:15:00",
                          "2024-03-05T14:15:00+5", "2024-03-05T14:15:00Zulu"}) {
    EXPECT_THROW(parse_iso_datetime(bad), ValueError) << bad;
  }
}

}  // namespace
