// Avoiding zero feed-in compensation: the forecast energy balance, the
// control's steps with worked numbers, when the control runs, and how its
// limits reach the battery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "battery_support.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik::battery_test {
namespace {

using controllers::AlignedForecast;
using testing::ElementsAre;
using testing::IsEmpty;

// 24 slots of `pv_w` PV and no demand; the last `negative_slots` slots have a
// price of -1, the others 10.
AlignedForecast window_forecast(int negative_slots, double pv_w = 4000.0) {
  // Every slot gets the same PV and zero demand, so each slot's surplus is pv_w, and sunset_index
  // is set to the full 24 slots.
  AlignedForecast f;
  f.pv.assign(24, pv_w);
  f.demand.assign(24, 0.0);
  f.prices.assign(24, 10.0);
  // With negative_slots 4 the loop starts at 20 and marks slots 20 to 23; with 0 it does not run
  // and no price is negative.
  for (int i = 24 - negative_slots; i < 24; ++i) f.prices[i] = -1.0;
  f.sunset_index = 24;
  return f;
}

// Avoiding zero feed-in switched on and nothing else.
json azfi_battery(const json& more = json::object()) {
  // update() merges `more` over these defaults key by key, so a caller can switch another mode on
  // or override any of the three flags.
  json c = {{"optimizationEnabled", false},
            {"avoidZeroFeedInEnabled", true},
            {"fullymanagableBattery", false}};
  c.update(more);
  return c;
}

int count(logging::CaptureHandler& cap, const std::string& message) {
  int n = 0;
  // Each exact match adds 1 because true converts to 1; the tests expect exactly 1, so a line that
  // is logged twice also fails.
  for (const auto& m : cap.messages()) n += m == message;
  return n;
}

// --- the balance ----------------------------------------------------------------------------

TEST(AvoidZeroFeedInBalance, PvSurplusIsClippedToTheChargePowerAndPairedByPosition) {
  BatteryHousehold h;  // powerLimitConsumer maxValue 5000 W
  auto& c = *h.ctrl;
  // The 7000 W surplus counts as 4000 W here, and 4000 W divided by 4 slots per hour gives 1000
  // Wh.
  EXPECT_EQ(c._get_pv_surplus_of_the_day_in_wh({8000.0}, {1000.0}), 1000.0);
  EXPECT_EQ(c._get_pv_surplus_of_the_day_in_wh({}, {}), 0.0);
  // A deficit of 500 W PV against 800 W demand counts as zero, not as -75 Wh, and an exact balance
  // adds nothing.
  EXPECT_EQ(c._get_pv_surplus_of_the_day_in_wh({500.0, 3000.0}, {800.0, 3000.0}), 0.0);
  // The lists are paired by position, so only the 38 pairs count: 38 × 1000 / 4 = 9500 Wh, and the
  // two extra PV slots are ignored.
  EXPECT_EQ(c._get_pv_surplus_of_the_day_in_wh(std::vector<double>(40, 1000.0),
                                               std::vector<double>(38, 0.0)),
            9500.0);

  // Prices 3, 0, -1, 2, -4: the second, third and fifth slots count.
  const std::vector<double> prices = {3.0, 0.0, -1.0, 2.0, -4.0};
  // A price of 0 counts as negative. The surpluses 2000, 2000 and 7000 W are used, the last
  // counted as 4000 W as above, then summed and divided by 4.
  EXPECT_EQ(c._get_pv_surplus_in_neg_time_zone_in_wh({1000.0, 2000.0, 3000.0, 4000.0, 8000.0},
                                                     prices, {0.0, 0.0, 1000.0, 0.0, 1000.0}),
            (2000.0 + 2000.0 + 4000.0) / 4);

  // No powerLimitConsumer: no maximum charge power, no balance.
  BatteryHousehold bare(json::object(), json::object(), {"powerLimitConsumer", "activateLpc"});
  // The missing state is caught before any summing, so even a one-slot list throws AssertionError.
  EXPECT_THROW(bare.ctrl->_get_pv_surplus_of_the_day_in_wh({1000.0}, {0.0}), AssertionError);
}

TEST(AvoidZeroFeedInBalance, LimitsBeforeTheWindow) {
  // Each case is one call of the pre-window limit calculation, with the (W, %) pair it must
  // return.
  struct Case {
    std::string label;
    double clock;  // local time
    double max_value;
    double energy_bat_wh, surplus_neg_wh;
    int sunset_index, neg_slots;
    double capacity_wh;
    std::pair<std::int64_t, std::int64_t> limits;  // (W, %)
  };
  // This time lies 7 minutes into a slot, so the charging time is not a whole number of slots.
  const double at_14_37 = TEN_O_CLOCK + 4 * 3600 + 37 * 60;
  // The energy to charge before the window is capacity minus battery energy minus window surplus.
  // The SoC limit is (capacity − surplus) / capacity, rounded down. The power is rounded to a
  // multiple of 200 W, ties going to the even multiple. In the first case, 10000 − 4000 − 3333 =
  // 2667 Wh. The 3.883 h are 16 slots less the 7 minutes past 14:30, so 686.8 W becomes 600 W, and
  // 6667 / 10000 gives 66 %.
  const std::vector<Case> cases = {
      // 2667 Wh in 3.883 h is 686.8 W.
      {"worked example at 14:37", at_14_37, 5000.0, 4000.0, 3333.0, 20, 4, 10000.0, {600, 66}},
      {"no PV in the window", TEN_O_CLOCK, 5000.0, 4000.0, 0.0, 24, 4, 10000.0, {1200, 100}},
      {"4500 W rounds to the even step", TEN_O_CLOCK, 5000.0, 0.0, 1000.0, 12, 4, 10000.0,
       {4400, 90}},
      {"capped at maxValue, then rounded up", TEN_O_CLOCK, 4700.0, 0.0, 1000.0, 12, 4, 13000.0,
       {4800, 92}},
  };
  // Case two: 6000 Wh over 20 slots (5 h) is exactly 1200 W, with SoC 100 %. Case three: 9000 Wh
  // in 8 slots (2 h) is 4500 W, a tie between 4400 and 4600, so the even multiple 4400 wins. Case
  // four: 12000 Wh in 2 h is 6000 W, capped at 4700 W, then rounded to 4800 W, above the cap;
  // 12000 / 13000 rounds down to 92 %.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BatteryHousehold h;
    h.clock.set(c.clock);
    // The maximum of the powerLimitConsumer range is the cap the calculation reads, and refresh()
    // re-polls so the controller sees it.
    h.fake.set_state_range(BATTERY, "powerLimitConsumer", 0.0, c.max_value);
    h.refresh();
    EXPECT_EQ(h.ctrl->_get_max_battery_limits_w_and_soc(c.energy_bat_wh, c.surplus_neg_wh,
                                                         c.sunset_index, c.neg_slots,
                                                         c.capacity_wh),
              c.limits);
  }

  BatteryHousehold h;
  try {
    // Here sunset_index equals neg_slots, so no slot is left before the window to charge in.
    h.ctrl->_get_max_battery_limits_w_and_soc(4000.0, 1000.0, 4, 4, 10000.0);
    FAIL() << "no ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No available hours for charging.");
  }
}

// --- the control ----------------------------------------------------------------------------

TEST(AvoidZeroFeedInControl, StepsWithWorkedNumbers) {
  // Each case is one run of the control from a given battery level and forecast, with the limits
  // it must leave and a debug line it must log exactly once.
  struct Case {
    std::string label;
    int battery_level;  // of 10 kWh
    AlignedForecast forecast;
    std::optional<double> power_limit;
    std::optional<std::int64_t> soc_limit;
    std::string line;  // one debug line of the step
  };
  // One slot of 2000 W is 500 Wh. At 90 % of 10 kWh only 1000 Wh is missing, so the day's PV
  // cannot fill the battery and the control stops at that step.
  AlignedForecast small;  // 500 Wh of surplus
  small.pv = {2000.0};
  small.demand = {0.0};
  small.prices = {-5.0};
  small.sunset_index = 1;
  AlignedForecast negative_now = window_forecast(4);
  // Slot 0 is the current slot, and a price of exactly 0 already counts as negative, so charging
  // is not limited.
  negative_now.prices[0] = 0.0;
  // In the fourth case, six negative slots at 4000 W give 6000 Wh. Added to the 5000 Wh already
  // stored, this exceeds 10000 Wh, so charging is held at 0 W and the SoC limit is the current 50
  // %.
  const std::vector<Case> cases = {
      {"the day's PV does not fill the battery", 90, small, {}, {},
       "Pv surplus of the day (500.0 Wh) wound not charge battery (1000.0 Wh) full today"},
      {"no negative prices", 50, window_forecast(0), {}, {},
       "No negative prices found, no shift of battery capacity needed"},
      {"the current price is 0", 50, negative_now, {}, {},
       "Current price is negative (0.0), charge with 100%"},
      {"the window's PV fills the battery", 50, window_forecast(6), 0.0, 50,
       "Pv surplus and battery energy (6000.0, 5000.0) are higher than battery capacity (10000.0), "
       "shift battery charge to neg price range"},
      // 2000 Wh to charge in (24 - 4) / 4 = 5 h: 400 W; 6000 Wh of 10000 Wh: 60 %.
      {"limited before the window", 40, window_forecast(4), 400.0, 60,
       "Capacity to charge in positive price zone: 2000.0 Wh\n PV Surplus in neg price zone:4000.0 "
       "Wh,\nsoc_limit:60 %, power limit:400.0 W, rounded: 400 A, in 5.0 hours and 4 neg_slots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BatteryHousehold h(azfi_battery(), {{"batteryLevel", c.battery_level}});
    h.forecast.forecast = c.forecast;
    // Limits of an earlier run: every step replaces both.
    h.ctrl->avoid_zero_feedin_power_limit = 1000.0;
    h.ctrl->avoid_zero_feedin_soc_limit = 70;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.ctrl->avoid_zero_feedin_control();
    EXPECT_EQ(h.ctrl->avoid_zero_feedin_power_limit, c.power_limit);
    EXPECT_EQ(h.ctrl->avoid_zero_feedin_soc_limit, c.soc_limit);
    // Each run asks the forecast provider exactly once, with the argument 8.
    EXPECT_THAT(h.forecast.requests, ElementsAre(8));
    // On failure, the streamed message names the line that was expected.
    EXPECT_EQ(count(*cap, c.line), 1) << c.line;
  }
}

// The interval is 300 s. The first cycle runs only because the switch changed; 299 s later the
// control is not due, and at 300 s it is.
TEST(AvoidZeroFeedInControl, RunsAtOnceWhenSwitchedOnThenEveryInterval) {
  BatteryHousehold h(azfi_battery(), {{"batteryLevel", 40}});
  h.use_cases = {AZFI};
  h.forecast.forecast = window_forecast(4);
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.cycle();
  EXPECT_EQ(h.forecast.requests.size(), 1u);
  EXPECT_EQ(count(*cap, "Transition: DISABLED → ENABLED"), 1);
  EXPECT_EQ(count(*cap, "AZFI conditions: config=True uc_active=True interval_due=False "
                        "test_forecast=False toggleChanged=True -> decision=True"),
            1);

  h.clock.advance(299);
  h.cycle();
  EXPECT_EQ(h.forecast.requests.size(), 1u);
  EXPECT_EQ(count(*cap, "AZFI: enabled but not time yet."), 1);
  // One more second makes 300 s since the last run, so the control runs again.
  h.clock.advance(1);
  h.cycle();
  EXPECT_EQ(h.forecast.requests.size(), 2u);

  // On the test forecast: every cycle.
  h.forecast.test_forecast = true;
  // With test_forecast set the interval is bypassed, so both cycles run.
  h.cycle();
  h.cycle();
  EXPECT_EQ(h.forecast.requests.size(), 4u);
}

// Without the AZFI use case the control does not run, but the switch change is still recorded, so
// that change cannot trigger a run later.
TEST(AvoidZeroFeedInControl, WithoutItsUseCaseTheSwitchIsOnlyMarkedSeen) {
  BatteryHousehold h(azfi_battery(), {{"batteryLevel", 40}});
  h.forecast.forecast = window_forecast(4);
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.cycle();
  EXPECT_THAT(h.forecast.requests, IsEmpty());
  EXPECT_TRUE(h.ctrl->avoid_zero_feedin_control_previously_enabled);
  EXPECT_EQ(count(*cap, "AZFI conditions: config=True uc_active=False interval_due=False "
                        "test_forecast=False toggleChanged=True -> decision=False"),
            1);

  // Adding the use case 10 s later gives no run, because toggleChanged is already consumed and the
  // interval is not due.
  h.use_cases = {AZFI};
  h.clock.advance(10);
  h.cycle();
  EXPECT_THAT(h.forecast.requests, IsEmpty());
  // 290 s more makes 300 s since the first cycle, so the interval counts from that cycle even
  // though nothing ran then.
  h.clock.advance(290);
  h.cycle();
  EXPECT_EQ(h.forecast.requests.size(), 1u);
}

// A run that throws is logged with code 15 and absorbed. The limits from the last good run stay in
// force, and the next try waits a full interval.
TEST(AvoidZeroFeedInControl, AFailedRunKeepsTheLimitsAndWaitsForTheInterval) {
  BatteryHousehold h(azfi_battery(), {{"batteryLevel", 40}});
  h.use_cases = {AZFI};
  h.forecast.forecast = window_forecast(4);
  h.cycle();
  // A battery at 40 % with four negative slots gives the 400 W / 60 % of the worked numbers above.
  ASSERT_EQ(h.ctrl->avoid_zero_feedin_power_limit, 400.0);

  h.forecast.forecast.reset();  // no exchange prices
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // This run fails. It is not retried 100 s later, so a failed attempt restarts the 300 s
  // interval.
  h.clock.advance(300);
  h.cycle();
  h.clock.advance(100);
  h.cycle();
  EXPECT_EQ(h.forecast.requests.size(), 2u);
  EXPECT_EQ(cap->count_code(15), 1u);
  EXPECT_THAT(cap->messages(logging::ERROR),
              ElementsAre("AZFI: Error in avoid_zero_feedin_control: EPEX datasource not available."));
  EXPECT_EQ(h.ctrl->avoid_zero_feedin_power_limit, 400.0);
  EXPECT_EQ(h.ctrl->avoid_zero_feedin_soc_limit, 60);
  // 200 s more is 300 s after the failed run, so the control is tried again and fails again,
  // giving the second code 15.
  h.clock.advance(200);
  h.cycle();
  EXPECT_EQ(h.forecast.requests.size(), 3u);

  // No provider at all fails the same way.
  h.ctrl->forecast_provider = nullptr;
  h.clock.advance(300);
  EXPECT_NO_THROW(h.cycle());
  // With no provider no request is counted, but the error is still caught and logged, giving the
  // third code 15.
  EXPECT_EQ(cap->count_code(15), 3u);
}

// Switching the AZFI option off clears both limits and lifts the limit on the battery, while
// dynamic charging keeps the controller enabled.
TEST(AvoidZeroFeedInControl, SwitchingOffLiftsTheLimitWhileAnotherModeKeepsTheController) {
  // Dynamic charging keeps the controller enabled.
  BatteryHousehold h(azfi_battery({{"optimizationEnabled", true}, {"priceThreshold", 0.0}}),
                     {{"batteryLevel", 40}});
  h.use_cases = {AZFI, DYN};
  h.forecast.forecast = window_forecast(4);
  h.cycle();
  ASSERT_EQ(h.nymea_record()["avoidZeroFeedInActive"], true);
  // Draining the recorded actions and config writes leaves only the next cycle's to check.
  h.actions();
  h.config_writes();

  h.configure({{"avoidZeroFeedInEnabled", false}});
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.cycle();
  EXPECT_TRUE(h.ctrl->enabled);
  EXPECT_EQ(count(*cap, "Transition: ENABLED → DISABLED"), 1);
  EXPECT_EQ(h.ctrl->avoid_zero_feedin_power_limit, std::nullopt);
  EXPECT_EQ(h.ctrl->avoid_zero_feedin_soc_limit, std::nullopt);
  // Lifting writes the 5000 W maximum back before turning the charge limit off.
  EXPECT_THAT(h.actions(),
              ElementsAre(act("powerLimitConsumer", 5000.0), act("activateLpc", false)));
  const auto writes = h.config_writes();
  ASSERT_EQ(writes.size(), 1u);
  // Only the active flag is written back, and only once.
  EXPECT_EQ(writes[0]["avoidZeroFeedInActive"], false);
}

// A battery offering limitablesoc gets the SoC limit. 5000 Wh stored plus 6000 Wh of window
// surplus exceeds 10 kWh, so the limit is the current 50 %.
TEST(AvoidZeroFeedInControl, ASocLimitedBatteryIsReleasedWhenTheWindowIsGone) {
  BatteryHousehold h(azfi_battery(), {{"batteryLevel", 50}});
  h.battery->interfaces = {"battery", "controllablebattery", "limitablesoc"};
  h.use_cases = {AZFI};
  h.forecast.forecast = window_forecast(6);
  h.cycle();
  // Applying switches the SoC limit on before setting it; lifting reverses that order and restores
  // 100 %.
  EXPECT_THAT(h.actions(), ElementsAre(act("activateMaxSoC", true), act("setMaxSoC", 50)));
  EXPECT_EQ(h.nymea_record()["avoidZeroFeedInActive"], true);

  // The forecast no longer has negative prices: no limit of either kind.
  h.forecast.forecast = window_forecast(0);
  h.clock.advance(300);
  h.cycle();
  EXPECT_EQ(h.ctrl->avoid_zero_feedin_soc_limit, std::nullopt);
  EXPECT_THAT(h.actions(), ElementsAre(act("setMaxSoC", 100), act("activateMaxSoC", false)));
  EXPECT_EQ(h.nymea_record()["avoidZeroFeedInActive"], false);
}

}  // namespace
}  // namespace tavrik::battery_test
