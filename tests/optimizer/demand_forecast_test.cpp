// Demand forecasts (standard load profile, legacy floor heating, weather
// slots) and the test forecast file.
#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"
#include "tavrik/core/text.hpp"

using namespace tavrik;
using namespace tavrik::opttest;
using fakes::FakeHttpServer;

namespace {

using DemandTest = OptimizerTest;

// Copies a list of Numeric into plain doubles so EXPECT_EQ can compare it with a vector of
// doubles.
std::vector<double> values(const std::vector<Numeric>& v) { return {v.begin(), v.end()}; }

TEST_F(DemandTest, ElectricDemandTakesTheAnswerValuesInTheirOrder) {
  auto client = planned_client();
  client->gen_slots();
  client->e_demand_conf.set_slots(client->slots_forecast());
  // The answer names "b" before "a", so the expected {2.0, 1.0} shows the values are taken in
  // answer order, not sorted by key; the 1 of "a" is sent as an integer and stays one, as the
  // check on index 1 shows.
  opti.server.inject("", FakeHttpServer::json_reply({{"b", 2.0}, {"a", 1}}));
  client->update_electric_demand();
  EXPECT_EQ(values(client->e_demand), (std::vector<double>{2.0, 1.0}));
  EXPECT_TRUE(client->e_demand[1].is_integer());
}

TEST_F(DemandTest, TheBodyCarriesThePassSlotsAndTheDemandOfThePreviousPass) {
  auto client = planned_client();
  client->update_all();
  auto body = [&] {
    for (const auto& c : opti.server.calls()) {
      if (c.target == "api/forecast/v1/electric/standard-load-profile") return parse_ordered_json(c.body);
    }
    return ordered_json();
  };
  // The first pass has no earlier demand, so its body carries an empty forecast next to 96
  // quarter-hour timestamps and no "start" member.
  ordered_json first = body();
  EXPECT_EQ(first["forecast"], ordered_json::array());
  EXPECT_EQ(first["timestamps"].size(), 96u);
  EXPECT_EQ(first["timestamps"][0], "2024-06-01T10:00:00+00:00");
  EXPECT_FALSE(first.contains("start"));

  opti.server.clear_calls();
  // The second pass is answered with 0.7 kW, yet its body carries 0.5, the demand the first pass
  // got back, while the stored forecast becomes 0.7.
  opti.demand_kw = 0.7;
  client->update_all();
  ordered_json second = body();
  ASSERT_EQ(second["forecast"].size(), 96u);
  EXPECT_EQ(second["forecast"][0], 0.5);
  EXPECT_EQ(values(client->e_demand_conf.forecast), std::vector<double>(96, 0.7));
}

TEST_F(DemandTest, AFailedLoadProfileFailsThePassAndIsReallyAskedAgain) {
  auto client = planned_client();
  opti.server.inject("api/forecast/v1/electric", FakeHttpServer::status(502));
  // A 502 from the load profile makes the whole pass throw, and last_optimized_ts stays 0, so the
  // pass does not count as done.
  EXPECT_THROW(client->update_all(), AssertionError);
  EXPECT_EQ(opti.server.count("api/forecast/v1/electric"), 1u);
  EXPECT_EQ(client->last_optimized_ts, 0);

  // Ten seconds later, in the same period, the pass sends the request again, so the failure is not
  // kept as an answer.
  clock.advance(10);  // the energy manager's retry, same period
  client->update_all();
  EXPECT_EQ(opti.server.count("api/forecast/v1/electric"), 2u);
  EXPECT_EQ(client->e_demand.size(), 96u);
}

TEST_F(DemandTest, WeatherSlotsAreTheHoursFromThePlanningStartAndTheDayBefore) {
  auto client = make_client();
  // At 14:45 the weather slots start at the full hour, 14:00, and give 24 hourly slots up to 13:00
  // the next day; the history holds the same hours one day earlier.
  client->set_forecast_start(DateTime{2024, 6, 1, 14, 45, 0});
  client->gen_slots_weather();
  ASSERT_EQ(client->slots_forecast_weather.size(), 24u);
  EXPECT_EQ(client->slots_forecast_weather.front(), (DateTime{2024, 6, 1, 14, 0, 0}));
  EXPECT_EQ(client->slots_forecast_weather.back(), (DateTime{2024, 6, 2, 13, 0, 0}));
  EXPECT_EQ(client->slots_history_weather.front(), (DateTime{2024, 5, 31, 14, 0, 0}));
  EXPECT_EQ(client->slots_history_weather.back(), (DateTime{2024, 6, 1, 13, 0, 0}));

  auto unset = make_client();
  // Without a forecast start, neither slot generator can run and both throw.
  EXPECT_THROW(unset->gen_slots_weather(), Error);
  EXPECT_THROW(unset->gen_slots(), Error);
}

TEST_F(DemandTest, LegacyFloorHeatingIsResampledToTheSlots) {
  auto client = planned_client();
  client->gen_slots();
  client->update_thermal_demand();  // not legacy: nothing asked
  EXPECT_TRUE(client->thermal_demand.empty());
  EXPECT_EQ(opti.server.count(), 0u);

  client->legacy_endpoint = true;
  ordered_json hours = ordered_json::object();
  for (int h = 0; h < 24; ++h) hours[std::to_string(h)] = h * 1.0;
  // 24 hourly values 0 to 23 are stretched over 96 slots from the first value to the last, so slot
  // i holds i * 23 / 95: slot 1 is 23/95 and slot 95 is 23.
  opti.server.inject("", FakeHttpServer::json_reply(hours));
  client->update_thermal_demand();
  ASSERT_EQ(client->thermal_demand.size(), 96u);
  EXPECT_DOUBLE_EQ(client->thermal_demand[0], 0.0);
  EXPECT_DOUBLE_EQ(client->thermal_demand[1], 23.0 / 95.0);
  EXPECT_DOUBLE_EQ(client->thermal_demand[95], 23.0);
  EXPECT_EQ(opti.server.calls().back().body,
            R"({"house_type": "Since1984", "area": 100, "temperature_past": {}, "temperature_forecast": {}})");

  // The body holds no time: the same body is answered from the cache.
  client->update_thermal_demand();
  // Still one request, because the repeated body is served from the cache.
  EXPECT_EQ(opti.server.count(), 1u);

  // As many values as slots pass unchanged; one value cannot be interpolated.
  client->floor_heating_conf.set_area(Numeric(120));
  ordered_json quarters = ordered_json::object();
  for (int q = 0; q < 96; ++q) quarters[std::to_string(q)] = q * 0.5;
  opti.server.inject("", FakeHttpServer::json_reply(quarters));
  client->update_thermal_demand();
  EXPECT_DOUBLE_EQ(client->thermal_demand[37], 18.5);
  // Area 130 makes the body new once more, and a single value gives nothing to interpolate
  // between, so ValueError is thrown.
  client->floor_heating_conf.set_area(Numeric(130));
  opti.server.inject("", FakeHttpServer::json_reply({{"only", 1.0}}));
  EXPECT_THROW(client->update_thermal_demand(), ValueError);
}

// --- the test forecast file --------------------------------------------------------

class TestForecastFileTest : public OptimizerTest {
 protected:
  std::string write(const std::string& text) {
    const std::string path = dir.file("forecast.csv");
    // Opened in binary mode so the \r\n endings of day_rows reach the file as written; each call
    // overwrites the same forecast.csv.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Rows for every quarter hour of a day; PV is the row's number, demand a tenth of it.
  static std::string day_rows(const char* date = "2023-05-01") {
    std::string out;
    for (int q = 0; q < 96; ++q) {
      // Row q is at q / 4 hours and q % 4 * 15 minutes, with PV q and demand q / 10: row 57 is
      // 14:15 with PV 57 and demand 5.7.
      out += fmt::format("{}T{:02}:{:02}:00,{},{}\r\n", date, q / 4, q % 4 * 15, q, q / 10.0);
    }
    return out;
  }
};

TEST_F(TestForecastFileTest, TheDayIsRotatedToStartAtTheCurrentTime) {
  clock.set(DateTime{2024, 6, 1, 14, 7, 0}.timestamp());
  for (const char* date : {"2023-05-01", "2024-06-01"}) {  // the written date plays no part
    auto client = make_client(true, write(day_rows(date)));
    client->_load_test_forecast_from_file();
    const auto& pv = client->pv_conf.forecast;
    ASSERT_EQ(pv.size(), 96u);
    // At 14:07 the first row not before now is 14:15 (row 57), so rows 57 to 95 fill indices 0 to
    // 38 and rows 0 to 56 follow; only the time of day is compared.
    EXPECT_EQ(pv.front(), 57);  // 14:15
    EXPECT_EQ(pv[38], 95);      // 23:45
    EXPECT_EQ(pv[39], 0);       // 00:00
    EXPECT_EQ(pv.back(), 56);   // 14:00
    EXPECT_DOUBLE_EQ(client->e_demand.front().value(), 5.7);
    EXPECT_EQ(client->pv_forecast_origin, (DateTime{2024, 6, 1, 14, 15, 0}));
    EXPECT_EQ(client->e_demand_origin, client->pv_forecast_origin);
  }
}

TEST_F(TestForecastFileTest, BoundaryRowsAndEmptyFiles) {
  clock.set(DateTime{2024, 6, 1, 14, 15, 0}.timestamp());
  // The file given here is never loaded; each case below first points test_forecast_file at a new
  // file.
  auto client = make_client(true, write("x,1,1\n"));

  client->test_forecast_file = write("2023-05-01T14:00:00,1,0.1\n2023-05-01T14:15:00,2,0.2\n");
  client->_load_test_forecast_from_file();
  EXPECT_EQ(client->pv_conf.forecast, (std::vector<double>{2, 1}));  // equal to now counts as now

  client->test_forecast_file = write("\"2023-05-01T01:00:00\",\"3\",0.3\n2023-05-01T02:00:00,4,0.4\n");
  client->_load_test_forecast_from_file();
  // Quoted fields are read like bare ones; with every row before now, the file order is kept.
  EXPECT_EQ(client->pv_conf.forecast, (std::vector<double>{3, 4}));  // all earlier: file order

  client->test_forecast_file = write("");
  client->_load_test_forecast_from_file();
  // An empty file loads as empty lists rather than an error.
  EXPECT_TRUE(client->pv_conf.forecast.empty());
  EXPECT_TRUE(client->e_demand.empty());
}

TEST_F(TestForecastFileTest, ABadFileChangesNothing) {
  auto client = make_client(true, "");
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"header row", "time,pv,demand\n" + day_rows()},
      {"two fields", "2023-05-01T14:00:00,1\n"},
      {"four fields", "2023-05-01T14:00:00,1,2,3\n"},
      {"blank line", "2023-05-01T14:00:00,1,2\n\n"},
      {"not a time", "2023-05-01T14h00,1,2\n"},
      {"offset", "2023-05-01T14:00:00+02:00,1,2\n"},
      {"not a number", "2023-05-01T14:00:00,one,2\n"},
      {"not finite", "2023-05-01T14:00:00,nan,2\n"},
      {"open quote", "\"2023-05-01T14:00:00,1,2\n"},
  };
  for (const auto& [name, text] : bad) {
    // The lists are reset to known values before each case, so an unchanged list after the throw
    // shows the file is rejected before either list is written.
    client->pv_conf.forecast = {7.0};
    client->e_demand = {Numeric(8.0)};
    client->test_forecast_file = write(text);
    EXPECT_THROW(client->_load_test_forecast_from_file(), Error) << name;
    EXPECT_EQ(client->pv_conf.forecast, std::vector<double>{7.0}) << name;
    EXPECT_EQ(client->e_demand.size(), 1u) << name;
  }
  client->test_forecast_file = dir.file("missing.csv");
  EXPECT_THROW(client->_load_test_forecast_from_file(), FileError);
}

TEST_F(TestForecastFileTest, InTestModeNoLoadProfileIsAskedAndTheFileGivesTheDemand) {
  auto client = make_client(true, write(day_rows()));
  client->set_forecast_start(PLAN_START);
  client->update_all();
  EXPECT_EQ(opti.server.count("api/forecast/v1/electric"), 0u);
  EXPECT_EQ(client->e_demand.size(), 96u);
  // Row 41 is 10:15, so the demand starts at 41 / 10 = 4.1.
  EXPECT_DOUBLE_EQ(client->e_demand.front().value(), 4.1);  // the 10:15 row
}

}  // namespace
