// The exchange-price data source: both states required, the series kept whole.
#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "tavrik/devices/epex_data_source.hpp"

using namespace tavrik;
using namespace tavrik::devices;
using namespace tavrik::devtest;

namespace {

TEST(EPEXDataSourceTest, BothStatesRequiredAndUndeclaredStatesIgnored) {
  FakeRegistry reg;
  auto& epex = reg.manager->add<EPEXDataSource>(EPEX);
  SignalRecorder rec;
  rec.watch("currentMarketPrice_changed");  // nymea has it; the record does not declare it
  reg.manager->update_devices();
  EXPECT_TRUE(rec.deliveries.empty());
  EXPECT_EQ(epex.states().currentSlotISO.value, "2023-11-14T22:00:00Z");
  const json& series = epex.states().priceSeries.value;
  ASSERT_EQ(series.size(), 96u);
  EXPECT_DOUBLE_EQ(series.at("2023-11-14T22:00:00Z").get<double>(), 110.31);
  EXPECT_THROW(epex.get_signal("currentMarketPrice_changed"), KeyError);

  const json named = {{"priceSeries", val("e1", json::object())},
                      {"currentSlotISO", val("e2", "2023-11-14T22:00:00Z")}};
  EXPECT_NO_THROW(EpexDataSourceStates::from_named(named));
  for (const char* missing : {"priceSeries", "currentSlotISO"}) {
    json less = named;
    less.erase(missing);
    EXPECT_THROW(EpexDataSourceStates::from_named(less), ValidationError) << missing;
  }
  // A series that is not a map does not fit.
  EXPECT_THROW(EpexDataSourceStates::from_named(
                   {{"priceSeries", val("e1", json::array({1, 2}))},
                    {"currentSlotISO", val("e2", "2023-11-14T22:00:00Z")}}),
               ValidationError);
}

}  // namespace
