// The battery controller's price decision: charge below the charge threshold,
// hold between the thresholds without PV surplus at the grid point, charge
// once until full, and the dynamic-price use case without a pricing device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "battery_support.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik::battery_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A battery that only charges on prices: dynamic charging on, avoiding zero
// feed-in and full management off.
json price_battery(const json& more = json::object()) {
  json c = {{"optimizationEnabled", true},
            {"avoidZeroFeedInEnabled", false},
            {"fullymanagableBattery", false},
            {"chargeOnce", false},
            {"relativePriceEnabled", false},
            {"priceThreshold", 10.0},
            {"dischargePriceThreshold", 30.0}};
  c.update(more);
  return c;
}

TEST(BatteryPricing, NetRequestAtTheThresholds) {
  struct Case {
    std::string label;
    json config;
    double price;
    int deviation;
    std::optional<double> ntp_power;
    double battery_power;
    std::optional<double> net;
  };
  const std::vector<Case> cases = {
      {"price at the charge threshold: hold", price_battery(), 10.0, 0, 300.0, 0.0, 0.0},
      {"price just below: charge", price_battery(), 9.99, 0, 300.0, 0.0, 5000.0},
      {"price at the discharge threshold: hold", price_battery(), 30.0, 0, 300.0, 0.0, 0.0},
      {"price just above: nothing", price_battery(), 30.01, 0, 300.0, 0.0, std::nullopt},
      {"relative: deviation below", price_battery({{"relativePriceEnabled", true},
                                                   {"priceThreshold", -20}}),
       50.0, -25, 300.0, 0.0, 5000.0},
      {"relative: deviation at the threshold, price ignored",
       price_battery({{"relativePriceEnabled", true}, {"priceThreshold", -20}}), -100.0, -20,
       300.0, 0.0, 0.0},
      {"absolute: deviation ignored", price_battery(), 12.0, -90, 300.0, 0.0, 0.0},
      {"relative switch null: absolute", price_battery({{"relativePriceEnabled", nullptr}}),
       9.99, 50, 300.0, 0.0, 5000.0},
      {"no charge threshold: -80 applies", price_battery({{"priceThreshold", nullptr}}), -81.0, 0,
       300.0, 0.0, 5000.0},
      {"no charge threshold: -80 is not below", price_battery({{"priceThreshold", nullptr}}),
       -80.0, 0, 300.0, 0.0, 0.0},
      {"no discharge threshold: always hold", price_battery({{"dischargePriceThreshold", nullptr}}),
       500.0, 0, 300.0, 0.0, 0.0},
      {"grid import exactly 50 W: no surplus", price_battery(), 20.0, 0, 50.0, 0.0, 0.0},
      {"49.9 W, battery idle: surplus", price_battery(), 20.0, 0, 49.9, 0.0, std::nullopt},
      {"49.9 W, battery discharging: no surplus", price_battery(), 20.0, 0, 49.9, -100.0, 0.0},
      {"exporting, battery charging: surplus", price_battery(), 20.0, 0, -800.0, 700.0,
       std::nullopt},
      {"no grid meter value: no surplus", price_battery(), 20.0, 0, std::nullopt, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BatteryHousehold h(c.config, {{"currentPower", c.battery_power}});
    h.use_cases = {DYN};
    h.ntp_power = c.ntp_power;
    h.set_price("currentTotalCost", c.price);
    h.set_price("averageDeviation", c.deviation);
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.cycle();
    ASSERT_TRUE(h.ctrl->enabled);
    EXPECT_EQ(h.ctrl->power_device_net, c.net);
    // Without a threshold the default is announced by each of the two tests.
    const bool defaulted = c.config["priceThreshold"].is_null();
    EXPECT_EQ(cap->count_code(49), defaulted ? 2u : 0u);
    // Null thresholds and a null relative switch have a meaning: no error.
    EXPECT_THAT(cap->messages(logging::ERROR), IsEmpty());
  }
}

TEST(BatteryPricing, ChargeOnceChargesUntilFullAndThenClearsTheRequest) {
  // Price above the discharge threshold: without the request nothing happens.
  BatteryHousehold h(price_battery({{"chargeOnce", true}}), {{"batteryLevel", 97}});
  h.use_cases = {DYN};
  h.set_price("currentTotalCost", 50.0);
  h.cycle();
  EXPECT_EQ(h.ctrl->power_device_net, 5000.0);
  EXPECT_THAT(h.actions(), ElementsAre(act("forcePower", 5000.0), act("enableForcePower", true),
                                       act("activateLpc", false)));
  EXPECT_THAT(h.config_writes(), IsEmpty());

  h.set("batteryLevel", 98);
  h.cycle();
  EXPECT_EQ(h.ctrl->power_device_net, std::nullopt);
  EXPECT_EQ(h.actions().front(), act("enableForcePower", false));
  const auto writes = h.config_writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["chargeOnce"], false);
  EXPECT_EQ(h.nymea_record()["chargeOnce"], false);

  // The next poll shows the request cleared: back to the prices, no more writes.
  h.cycle();
  EXPECT_EQ(h.ctrl->power_device_net, std::nullopt);
  EXPECT_THAT(h.config_writes(), IsEmpty());

  // On a battery without force power the request has no effect and stays set.
  BatteryHousehold plain(price_battery({{"chargeOnce", true}, {"avoidZeroFeedInEnabled", true}}),
                         {{"batteryLevel", 99}});
  plain.battery->interfaces = {"battery", "limitableconsumer"};
  plain.use_cases = {DYN};
  plain.cycle();
  plain.cycle();
  EXPECT_EQ(plain.ctrl->power_device_net, std::nullopt);
  EXPECT_THAT(plain.config_writes(), IsEmpty());
  EXPECT_EQ(plain.nymea_record()["chargeOnce"], true);
}

TEST(BatteryPricing, SwitchingDynamicChargingOffWithdrawsTheRequestOnce) {
  // Avoiding zero feed-in (without its use case) keeps the controller enabled.
  BatteryHousehold h(price_battery({{"avoidZeroFeedInEnabled", true}}));
  h.use_cases = {DYN};
  h.set_price("currentTotalCost", 5.0);
  h.cycle();
  ASSERT_EQ(h.ctrl->power_device_net, 5000.0);

  h.configure({{"optimizationEnabled", false}});
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.cycle();
  h.cycle();
  EXPECT_TRUE(h.ctrl->enabled);
  EXPECT_EQ(h.ctrl->power_device_net, std::nullopt);
  int lines = 0;
  for (const auto& m : cap->messages()) lines += m == "Dynamic charging was not disabled. Disabling it now.";
  EXPECT_EQ(lines, 1);
  // The force power set for the cheap price is handed back.
  EXPECT_EQ(h.actions(), (std::vector{act("forcePower", 5000.0), act("enableForcePower", true),
                                      act("activateLpc", false), act("enableForcePower", false),
                                      act("activateLpc", false), act("activateLpc", false)}));
}

TEST(BatteryPricing, WithoutAPricingDeviceThePriceStepIsSkippedNotFatal) {
  BatteryHousehold h(price_battery());
  h.use_cases = {DYN};
  h.set_price("currentTotalCost", 5.0);
  h.cycle();
  ASSERT_EQ(h.ctrl->power_device_net, 5000.0);
  h.actions();

  h.with_pricing = false;
  logging::ScopedCapture cap("tavrik", logging::INFO);
  EXPECT_NO_THROW(h.cycle());
  EXPECT_TRUE(cap->has_code(50, logging::WARNING));
  // No stale charge request: the battery goes back to its own control.
  EXPECT_EQ(h.ctrl->power_device_net, std::nullopt);
  EXPECT_THAT(h.actions(), ElementsAre(act("enableForcePower", false), act("activateLpc", false)));

  // A lasting condition: warned when it starts, once more (info) when it ends.
  for (int i = 0; i < 10; ++i) h.cycle();
  h.with_pricing = true;
  h.cycle();
  const std::string text =
      "Dynamic price mode selected for battery but no dynamic pricing thing available.";
  EXPECT_EQ(cap->messages(), (std::vector<std::string>{text, "No longer the case: " + text}));
}

}  // namespace
}  // namespace tavrik::battery_test
