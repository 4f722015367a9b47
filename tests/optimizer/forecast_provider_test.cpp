// The forecast provider: PV, demand and prices lined up at the current slot
// and cut before the forecast sunset; its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "controllers/battery_support.hpp"
#include "fakes/device_snapshot.hpp"
#include "support.hpp"
#include "tavrik/optimizer/answer_json.hpp"
#include "tavrik/optimizer/forecast_provider.hpp"

using namespace tavrik;
using namespace tavrik::opttest;
using fakes::FakeHttpServer;
using optimizer::OptimizerForecastProvider;

namespace {

class ForecastProviderTest : public OptimizerTest {
 protected:
  ForecastProviderTest() : epex("epex") {
    client = make_client();
    // Period from 10:00 local (08:00Z); production until slot 40 (20:00).
    ems.slot_list = period(PLAN_START);
    client->set_forecast_start(PLAN_START);
    client->gen_slots();
    for (int i = 0; i < 96; ++i) {
      client->pv_conf.forecast.push_back(i <= 40 ? (i + 1) * 0.05 : 0.0);
      client->e_demand_conf.forecast.emplace_back(i == 2 ? 1.25 : 0.5);
    }
    client->pv_forecast_origin = PLAN_START;
    client->demand_forecast_origin = PLAN_START;
    set_prices("2024-06-01T08:30:00Z", 96);
  }

  // `n` quarter-hour prices from 08:00Z (10:00 local), by default each its index.
  void set_prices(const std::string& current, int n,
                  const std::function<double(int)>& price = [](int i) { return i * 1.0; }) {
    json series = json::object();
    for (int i = 0; i < n; ++i) {
      const DateTime at = DateTime::from_timestamp(PLAN_START.timestamp() + i * 900.0, 0);
      series[optimizer::utc_key(at)] = price(i);
    }
    set_series(current, series);
  }
  void set_series(const std::string& current, const json& series) {
    test::snapshot(epex, {{"currentSlotISO", current}, {"priceSeries", {{"value", series}}}});
  }

  devices::EPEXDataSource epex;
  std::unique_ptr<TavOpt> client;
};

TEST_F(ForecastProviderTest, ListsStartAtTheCurrentSlotAndStopBeforeSunset) {
  clock.set(DateTime{2024, 6, 1, 10, 37, 0}.timestamp());  // two slots into the period
  OptimizerForecastProvider provider(&epex, *client);
  const controllers::AlignedForecast f = provider.get_aligned_forecast(8);

  EXPECT_EQ(f.sunset_index, 40 - 2 - 8);
  ASSERT_EQ(f.pv.size(), 30u);
  ASSERT_EQ(f.demand.size(), 30u);
  ASSERT_EQ(f.prices.size(), 30u);
  EXPECT_DOUBLE_EQ(f.pv[0], 150.0);  // slot 2: 0.15 kW
  EXPECT_DOUBLE_EQ(f.demand[0], 1250.0);
  EXPECT_DOUBLE_EQ(f.prices[0], 2.0);  // the 10:30 price
  EXPECT_DOUBLE_EQ(f.pv[29], (31 + 1) * 0.05 * 1000);
  EXPECT_EQ(provider.get_aligned_forecast(8), f);

  // A series that ends earlier gives what it has.
  set_prices("2024-06-01T08:30:00Z", 12);
  EXPECT_EQ(provider.get_aligned_forecast(8).prices.size(), 10u);
}

TEST_F(ForecastProviderTest, AtOrAfterTheMarginTheListsAreEmpty) {
  clock.set(DateTime{2024, 6, 1, 19, 5, 0}.timestamp());  // 36 slots in
  set_prices("2024-06-01T17:00:00Z", 96);
  OptimizerForecastProvider provider(&epex, *client);
  const controllers::AlignedForecast f = provider.get_aligned_forecast(8);
  EXPECT_EQ(f.sunset_index, 40 - 36 - 8);
  EXPECT_TRUE(f.pv.empty());
  EXPECT_TRUE(f.demand.empty());
  EXPECT_TRUE(f.prices.empty());
}

TEST_F(ForecastProviderTest, TheCurrentSlotTextIsReadWithItsOffset) {
  clock.set(DateTime{2024, 6, 1, 10, 31, 0}.timestamp());
  OptimizerForecastProvider provider(&epex, *client);
  for (const char* text : {"2024-06-01T08:30:00Z", "2024-06-01T10:30:00", "2024-06-01T10:30:00+02:00",
                           "2024-06-01T13:30:00+05:00"}) {
    set_prices(text, 96);
    EXPECT_DOUBLE_EQ(provider.get_aligned_forecast(8).prices.at(0), 2.0) << text;
  }
}

TEST_F(ForecastProviderTest, ALocalSlotTextIsReadAtTheOffsetTheClockHasNow) {
  // 2024-10-27: 02:00 to 03:00 local time comes twice (summer time ends at 01:00Z).
  client->pv_forecast_origin = DateTime{2024, 10, 27, 0, 0, 0};
  const json series = {{"2024-10-27T00:15:00Z", 1.0}, {"2024-10-27T01:15:00Z", 2.0}};
  struct Case {
    const char* name;
    double now;
    double price;
  };
  const std::vector<Case> cases = {
      {"first 02:15 (summer time)", DateTime{2024, 10, 27, 0, 20, 0, 0, 0}.timestamp(), 1.0},
      {"second 02:15 (winter time)", DateTime{2024, 10, 27, 1, 20, 0, 0, 0}.timestamp(), 2.0},
  };
  OptimizerForecastProvider provider(&epex, *client);
  set_series("2024-10-27T02:15:00", series);
  for (const Case& c : cases) {
    clock.set(c.now);
    EXPECT_DOUBLE_EQ(provider.get_aligned_forecast(8).prices.at(0), c.price) << c.name;
  }
}

TEST_F(ForecastProviderTest, OnClockChangeDaysTheListsStartAtTheWallClockSlot) {
  // Plans from 00:00 on the two days of 2024 the clocks change (02:00 -> 03:00
  // on 31 March, 03:00 -> 02:00 on 27 October). The energy manager's slots are
  // wall-clock quarter hours: 04:07 lies in slot 16 on both days, although 3 h
  // 7 min and 5 h 7 min of real time have passed since midnight.
  struct Case {
    const char* name;
    DateTime day;
    double now;
    int slot;  // the energy manager's slot index of `now`
  };
  const DateTime march{2024, 3, 31, 0, 0, 0};
  const DateTime october{2024, 10, 27, 0, 0, 0};
  const std::vector<Case> cases = {
      {"31 March, 01:30", march, DateTime{2024, 3, 31, 1, 30, 0}.timestamp(), 6},
      {"31 March, 04:07", march, DateTime{2024, 3, 31, 4, 7, 0}.timestamp(), 16},
      {"31 March, 12:59", march, DateTime{2024, 3, 31, 12, 59, 0}.timestamp(), 51},
      {"27 October, 01:30", october, DateTime{2024, 10, 27, 1, 30, 0}.timestamp(), 6},
      {"27 October, the second 02:20", october,
       DateTime{2024, 10, 27, 1, 20, 0, 0, 0}.timestamp(), 9},
      {"27 October, 04:07", october, DateTime{2024, 10, 27, 4, 7, 0}.timestamp(), 16},
      {"27 October, 12:59", october, DateTime{2024, 10, 27, 12, 59, 0}.timestamp(), 51},
  };
  // Production up to the slot of 19:45 (79), slot i holding (i + 1) / 100 kW;
  // demand i / 100 kW.
  client->pv_conf.forecast.clear();
  client->e_demand_conf.forecast.clear();
  for (int i = 0; i < 96; ++i) {
    client->pv_conf.forecast.push_back(i <= 79 ? (i + 1) / 100.0 : 0.0);
    client->e_demand_conf.forecast.push_back(i / 100.0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->pv_forecast_origin = c.day;
    client->demand_forecast_origin = c.day;
    clock.set(c.now);
    // Prices every quarter hour of the day in UTC, the current one named in UTC.
    json series = json::object();
    for (double t = c.day.timestamp(); t < c.day.timestamp() + 26 * 3600; t += 900) {
      series[optimizer::utc_key(DateTime::from_timestamp(t, 0))] = t;
    }
    const double slot_start = std::floor(c.now / 900) * 900;
    set_series(optimizer::utc_key(DateTime::from_timestamp(slot_start, 0)), series);

    OptimizerForecastProvider provider(&epex, *client);
    const controllers::AlignedForecast f = provider.get_aligned_forecast(8);
    EXPECT_EQ(f.sunset_index, 79 - c.slot - 8);
    ASSERT_FALSE(f.pv.empty());
    EXPECT_NEAR(f.pv[0], (c.slot + 1) * 10.0, 1e-9);
    EXPECT_NEAR(f.demand.at(0), c.slot * 10.0, 1e-9);
    EXPECT_EQ(f.pv.size(), static_cast<std::size_t>(f.sunset_index));
    EXPECT_DOUBLE_EQ(f.prices.at(0), slot_start);
  }
}

TEST_F(ForecastProviderTest, EachListIsLinedUpFromThePlanThatMadeIt) {
  // A plan at 10:07 with a demand that names its slot (slot i: i / 100 kW).
  ordered_json demand = ordered_json::object();
  for (int i = 0; i < 96; ++i) optimizer::append_member(demand, std::to_string(i), i / 100.0);
  opti.server.inject("api/forecast/v1/electric", FakeHttpServer::json_reply(demand));
  auto planned = planned_client();
  planned->update_all();

  // The plan at 16:02 gets a new PV forecast but stops at the demand.
  clock.set(DateTime{2024, 6, 1, 16, 2, 0}.timestamp());
  ems.slot_list = period({2024, 6, 1, 16, 0, 0});
  planned->set_forecast_start({2024, 6, 1, 16, 0, 0});
  opti.server.inject("api/forecast/v1/electric", FakeHttpServer::status(502));
  EXPECT_THROW(planned->update_all(), AssertionError);

  clock.set(DateTime{2024, 6, 1, 16, 7, 0}.timestamp());
  set_prices("2024-06-01T14:00:00Z", 96);
  OptimizerForecastProvider provider(&epex, *planned);
  const controllers::AlignedForecast f = provider.get_aligned_forecast(8);
  // Production ends with the 19:45 slot, 15 slots after 16:00.
  EXPECT_EQ(f.sunset_index, 15 - 8);
  ASSERT_EQ(f.pv.size(), 7u);
  EXPECT_DOUBLE_EQ(f.pv[0], planned->pv_conf.forecast[0] * 1000);
  EXPECT_DOUBLE_EQ(planned->pv_conf.forecast[0],
                   pv.forecast(9.8)["result"]["watts"]["2024-06-01 16:00:00"].get<double>() / 1000);
  ASSERT_EQ(f.demand.size(), 7u);
  EXPECT_DOUBLE_EQ(f.demand[0], 240.0);  // the first plan's 16:00 slot
  EXPECT_DOUBLE_EQ(f.prices[0], 24.0);
}

TEST_F(ForecastProviderTest, TheBatteryControllerPlansTheHoursFromNowToTheNegativePrices) {
  battery_test::BatteryHousehold h;  // its clock is the active one from here on
  h.clock.set(DateTime{2024, 6, 1, 12, 7, 0}.timestamp());  // 8 slots and 7 minutes in
  // From 10:00 local on; the prices of 17:00 to 18:00 (slots 28 to 31) are negative.
  set_prices("2024-06-01T10:00:00Z", 96, [](int i) { return i >= 28 && i < 32 ? -1.0 : 10.0; });
  OptimizerForecastProvider provider(&epex, *client);
  const controllers::AlignedForecast f =
      provider.get_aligned_forecast(controllers::SUNDOWNER_FACTOR);

  // Index 0 of every list is the 12:00 slot; the lists end 2 h before the
  // last producing slot (20:00), with the 17:45 slot.
  EXPECT_EQ(f.sunset_index, 24);
  ASSERT_EQ(f.prices.size(), 24u);
  EXPECT_DOUBLE_EQ(f.pv.at(0), 450.0);  // slot 8 of the plan: 0.45 kW
  EXPECT_DOUBLE_EQ(f.prices[19], 10.0);
  EXPECT_DOUBLE_EQ(f.prices[20], -1.0);
  EXPECT_DOUBLE_EQ(f.prices[23], -1.0);

  // The controller spreads what is left to charge over the time from now to
  // 17:00, the first negative price: 4800 W for 4 h 53 min of charge. One
  // slot more or less would give 4600 W or the 5000 W cap.
  const double hours = (DateTime{2024, 6, 1, 17, 0, 0}.timestamp() - h.clock.now()) / 3600;
  const int neg_slots = static_cast<int>(std::count(f.prices.begin(), f.prices.end(), -1.0));
  EXPECT_EQ(
      h.ctrl->_get_max_battery_limits_w_and_soc(0.0, 0.0, f.sunset_index, neg_slots, 4800 * hours),
      (std::pair<std::int64_t, std::int64_t>{4800, 100}));
}

TEST_F(ForecastProviderTest, FailuresAreLoggedAndRaised) {
  logging::ScopedCapture cap("tavrik", logging::WARNING);
  OptimizerForecastProvider without(nullptr, *client);
  for (int i = 0; i < 2; ++i) {
    try {
      without.get_aligned_forecast(8);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "EPEX datasource not available.");
    }
  }
  EXPECT_EQ(cap->count_code(108), 2u);

  OptimizerForecastProvider provider(&epex, *client);
  set_prices("2024-06-01T07:45:00Z", 96);  // before the series
  cap->clear();
  try {
    provider.get_aligned_forecast(8);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'2024-06-01T07:45:00Z' is not in list");
  }
  EXPECT_EQ(coded(*cap, 52), std::vector<std::string>{
                                 "Current time not found in dynamic pricing time series. "
                                 "'2024-06-01T07:45:00Z' is not in list"});

  set_prices("2024-06-01T08:30:00Z", 0);
  cap->clear();
  EXPECT_THROW(provider.get_aligned_forecast(8), ValueError);
  EXPECT_TRUE(cap->has_code(51, logging::WARNING));

  set_prices("yesterday", 96);
  EXPECT_THROW(provider.get_aligned_forecast(8), ValueError);

  // No sunset in the forecast (no plan yet, or no fall to zero): no log line.
  set_prices("2024-06-01T08:30:00Z", 96);
  for (std::vector<double> pv : {std::vector<double>{}, std::vector<double>(96, 1.0)}) {
    client->pv_conf.forecast = pv;
    cap->clear();
    try {
      provider.get_aligned_forecast(8);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("No sunset index found in forecast data"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("-> no zero values found during nighttime"), std::string::npos);
    }
    EXPECT_TRUE(cap->entries().empty());
  }
}

TEST_F(ForecastProviderTest, TestForecastFlagAndOriginComeFromTheClient) {
  OptimizerForecastProvider provider(&epex, *client);
  EXPECT_FALSE(provider.is_test_forecast());
  client->test_forecast = true;
  EXPECT_TRUE(provider.is_test_forecast());

  // With the test file, index 0 is the row the file was read at (10:15 here).
  client->pv_forecast_origin = DateTime{2024, 6, 1, 10, 15, 0};
  clock.set(DateTime{2024, 6, 1, 10, 31, 0}.timestamp());
  EXPECT_DOUBLE_EQ(provider.get_aligned_forecast(8).pv.at(0), 100.0);  // index 1
}

}  // namespace
