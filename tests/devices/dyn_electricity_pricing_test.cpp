// The dynamic tariff: optional price bounds and the currentSlot_changed rule.
#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"

using namespace tavrik;
using namespace tavrik::devices;
using namespace tavrik::devtest;

namespace {

// Only lowestPrice and highestPrice may be absent. Removing any one of the six listed states makes
// from_named throw ValidationError.
TEST(DynamicElectricityPricingTest, PriceBoundsAreOptionalTheRestRequired) {
  const json named = {{"priceSeries", val("p1", json{{"2023-11-14T22:00:00Z", 30.3}})},
                      {"currentSlot", val("p2", 0)},
                      {"currentSlotISO", val("p3", "2023-11-14T22:00:00Z")},
                      {"currentTotalCost", val("p4", 30.3)},
                      {"averageDeviation", val("p5", 8)},
                      {"averageTotalCost", val("p6", 28)}};
  const auto s = DynamicElectricityPricingStates::from_named(named);
  EXPECT_FALSE(s.lowestPrice || s.highestPrice);
  EXPECT_EQ(s.priceSeries.value.size(), 1u);
  for (auto it = named.begin(); it != named.end(); ++it) {
    json less = named;
    less.erase(it.key());
    EXPECT_THROW(DynamicElectricityPricingStates::from_named(less), ValidationError) << it.key();
  }
}

// On the first refresh every state counts as changed, so both signals fire, currentSlot first.
// After that, a signal fires only when its value differs: an unchanged refresh followed by a cost
// change yields currentTotalCost_changed alone.
TEST(DynamicElectricityPricingTest, CurrentSlotSignalledOnFirstRefreshThenOnlyOnChange) {
  FakeRegistry reg;
  auto& tariff = reg.manager->add<DynamicElectricityPricing>(PRICING);
  SignalRecorder rec;
  rec.watch("currentSlot_changed");
  rec.watch("currentTotalCost_changed");

  reg.manager->update_devices();
  ASSERT_EQ(rec.names(),
            (std::vector<std::string>{"currentSlot_changed", "currentTotalCost_changed"}));
  // The slot is delivered as std::int64_t because nymea's integer stays an integer.
  EXPECT_EQ(std::any_cast<std::int64_t>(rec.deliveries[0].value), 0);
  ASSERT_TRUE(tariff.states().lowestPrice.has_value());
  EXPECT_EQ(tariff.states().priceSeries.value.size(), 96u);

  rec.deliveries.clear();
  reg.manager->update_devices();
  reg.fake.set_state_value(PRICING, "currentTotalCost", 29.6);
  reg.manager->update_devices();
  EXPECT_EQ(rec.names(), std::vector<std::string>{"currentTotalCost_changed"});

  reg.fake.set_state_value(PRICING, "currentSlot", 1);
  reg.manager->update_devices();
  EXPECT_EQ(rec.names().back(), "currentSlot_changed");
  EXPECT_EQ(std::any_cast<std::int64_t>(rec.deliveries.back().value), 1);
  // The device's named signal is the same object as the global signal of that name.
  EXPECT_EQ(&tariff.get_signal("currentSlot_changed"), &signal("currentSlot_changed"));
}

}  // namespace
