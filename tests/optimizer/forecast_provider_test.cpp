// The forecast provider: PV, demand and prices lined up at the current slot
// and cut before the forecast sunset; its failures.
#include <gtest/gtest.h>

#include "fakes/device_snapshot.hpp"
#include "support.hpp"
#include "tavrik/optimizer/forecast_provider.hpp"

using namespace tavrik;
using namespace tavrik::opttest;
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
    set_prices("2024-06-01T08:30:00Z", 96);
  }

  // `n` quarter-hour prices from 08:00Z, each its index.
  void set_prices(const std::string& current, int n) {
    json series = json::object();
    for (int i = 0; i < n; ++i) {
      const DateTime at = DateTime::from_timestamp(PLAN_START.timestamp() + i * 900.0, 0);
      series[fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00Z", at.year, at.month, at.day, at.hour,
                         at.minute)] = i * 1.0;
    }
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
  client->forecast_origin = DateTime{2024, 6, 1, 10, 15, 0};
  clock.set(DateTime{2024, 6, 1, 10, 31, 0}.timestamp());
  EXPECT_DOUBLE_EQ(provider.get_aligned_forecast(8).pv.at(0), 100.0);  // index 1
}

}  // namespace
