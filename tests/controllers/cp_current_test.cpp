// Charge-point controller: the current of each mode, the PV-excess and
// price-driven currents, the low-current rule, the current write and the
// weekly charging window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "cp_home.hpp"
#include "fakes/device_snapshot.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::controllers::cptest {
namespace {

using ::testing::ElementsAre;
using M = EvChargingMode;


// --- current of the mode -----------------------------------------------------------------

TEST(CPControllerCurrent, EveryModeHasItsCurrent) {
  // Monday 10:00; a grid limit of 1000 W on one phase gives a maximum of 4 A.
  const std::string window =
      R"([{"day": "monday", "startTime": "08:00", "endTime": "12:00"},)"
      R"( {"day": "tuesday", "startTime": "00:00", "endTime": "00:00"},)"
      R"( {"day": "wednesday", "startTime": "00:00", "endTime": "00:00"},)"
      R"( {"day": "thursday", "startTime": "00:00", "endTime": "00:00"},)"
      R"( {"day": "friday", "startTime": "00:00", "endTime": "00:00"},)"
      R"( {"day": "saturday", "startTime": "00:00", "endTime": "00:00"},)"
      R"( {"day": "sunday", "startTime": "00:00", "endTime": "00:00"}])";
  // Each row runs the mode number in mode at clock value at; limited adds a 1000 W grid limit
  // after refresh, and current is the value get_curr_schedule_vals must give.
  struct Row {
    int mode;
    double at;  // local time
    bool limited;
    double current;
  };
  // Traced: maxChargingCurrent is set to 12 on one phase, yet NO_OPTIMIZATION gives 16, the top of
  // the charger's range, while UNSET keeps the 12. Under the limit, 1000 / 230 / 1 ≈ 4.35 A is
  // expected as 4. At 12:00 the scheduled mode gives 0 because the window end is excluded.
  const std::vector<Row> rows = {
      {0, MONDAY_10, false, 16},                    // NO_OPTIMIZATION: the maximum
      {0, MONDAY_10, true, 4},                      // ... under the grid limit
      {5, MONDAY_10, true, 4},                      // SCHEDULED inside the window
      {5, local_ts(2026, 3, 2, 12, 0), true, 0},    // ... outside it
      {9, MONDAY_10, true, 12},                     // UNSET: the present set-point
      {2100, MONDAY_10, false, 0},                  // PV_EXCESS without surplus, option 1
      {2000, MONDAY_10, false, 6},                  // ... option 0: the minimum
  };
  // A fresh Home per row keeps state from crossing rows; SCOPED_TRACE tags each failure with the
  // mode number.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    Home h(json{{"optimizationMode", r.mode}, {"chargingSchedule", window}}, r.at);
    h.set("phaseCount", 1);
    h.set("maxChargingCurrent", 12);
    h.refresh();
    // The limit is written straight into the charge point's field after refresh rather than
    // through a device state.
    if (r.limited) h.cp->lpc_charging_power_limit = 1000.0;
    EXPECT_EQ(h.ctrl->get_curr_schedule_vals().value(), r.current);
  }
}

// Mode 1 reads the plan's max_curr steps: at +600 s the first step gives 10.5, and at exactly +900
// s the second already gives 7.0, so a step applies from its own start second.
TEST(CPControllerCurrent, PvOptimizedFollowsThePlanSteps) {
  Home h(json{{"optimizationMode", 1}});
  const DateTime start = DateTime::local_from_timestamp(MONDAY_10);
  auto plan = std::make_shared<Schedule>(start, start.add_days(1),
                                         Context{"u", 5.0, "07:30:00"});
  plan->add_schedule("max_curr",
                     {{start, Numeric(10.5)}, {start.add_seconds(900), Numeric(7.0)}}, 6);
  h.ctrl->set_schedule(plan);
  h.clock.set(MONDAY_10 + 600);
  EXPECT_EQ(h.ctrl->get_curr_schedule_vals().value(), 10.5);
  h.clock.set(MONDAY_10 + 900);
  EXPECT_EQ(h.ctrl->get_curr_schedule_vals().value(), 7.0);
  // Six hours on, still inside the plan's one-day span, the expected value is 6, matching the
  // trailing argument of add_schedule; it stays an integer Numeric and comes with warning code 53.
  h.clock.set(MONDAY_10 + 6 * 3600);
  // The capture starts only here, so warning 53 is tied to the fallback read and not to the two
  // earlier ones.
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  const Numeric fallback = h.ctrl->get_curr_schedule_vals();
  EXPECT_EQ(fallback.value(), 6);
  EXPECT_TRUE(fallback.is_integer());
  EXPECT_TRUE(cap->has_code(53, logging::WARNING));
}

TEST(CPControllerCurrent, PvExcessCurrent) {
  // Fields: option picks the mode number 2000 + 100 * option. surplus_phases and target_w go into
  // the controller's surplus fields, phases_in_use is the charger's phaseCount state, and cp_min
  // is the bottom of the maxChargingCurrent range, whose top is 16.
  struct Row {
    std::string label;
    int option;
    int surplus_phases;
    double target_w;
    int phases_in_use;
    double cp_min;
    double current;
    std::optional<long long> code;
  };
  // Worked: 2300 W / 230 V / 1 phase = 10 A. On three phases, 2300 / 230 / 3 ≈ 3.33 A is returned
  // as is, below the 6 A minimum, so no lifting happens here. A 16..16 range yields 0. Without
  // surplus, option 0 gives the minimum, options 1 and 2 give 0, and option 5 gives 0 with code
  // 96. A phaseCount of 0 gives 0 with code 117.
  const std::vector<Row> rows = {
      {"one phase", 1, 1, 2300, 1, 6, 10.0, {}},
      {"three phases, unrounded", 1, 3, 2300, 3, 6, 2300.0 / 230 / 3, {}},
      {"range 16..16 leaves nothing to modulate", 1, 3, 9000, 3, 16, 0, {}},
      {"no surplus, option 0: the minimum", 0, 0, 0, 3, 6, 6, {}},
      {"no surplus, option 1", 1, 0, 0, 3, 6, 0, {}},
      {"no surplus, option 2", 2, 0, 0, 3, 6, 0, {}},
      {"no surplus, unknown option", 5, 0, 0, 3, 6, 0, 96},
      {"charger reports no phases", 1, 3, 4140, 0, 6, 0, 117},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", 2000 + 100 * r.option}});
    h.fake.set_state_range(CHARGER, "maxChargingCurrent", r.cp_min, 16.0);
    h.set("phaseCount", r.phases_in_use);
    h.refresh();
    // Assigned after refresh, straight on the controller, as the inputs the PV-excess computation
    // reads.
    h.ctrl->surplus_desired_phase_count = r.surplus_phases;
    h.ctrl->power_device_surplus = r.target_w;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_DOUBLE_EQ(h.ctrl->_handle_pv_excess_mode_vals().value(), r.current);
    // Rows with a code must log exactly one warning carrying it; rows without one must log none.
    EXPECT_EQ(cap->messages(logging::WARNING).size(), r.code ? 1u : 0u);
    if (r.code) { EXPECT_TRUE(cap->has_code(*r.code, logging::WARNING)); }
    if (r.code == 96) {
      EXPECT_EQ(cap->messages(logging::WARNING)[0],
                "Unknown option for PV excess mode: 5. Defaulting to 0 A.");
    }
  }
}

// The deviation is a percentage. Negative values move toward the lowest price by (average −
// lowest), positive ones toward the highest by (highest − average), with no clamp at ±100.
TEST(CPControllerCurrent, PriceThresholdFromDeviation) {
  Home h;
  h.set_price("averageTotalCost", 30.0);
  h.set_price("lowestPrice", 20.0);
  h.set_price("highestPrice", 50.0);
  h.refresh();
  struct Row {
    double deviation, price;
  };
  // With average 30, lowest 20 and highest 50: −50 → 30 − 0.5 × 10 = 25; 25 → 30 + 0.25 × 20 = 35;
  // 150 → 30 + 1.5 × 20 = 60; −150 → 15; 33 → 30 + 6.6 = 36.6, all compared exactly.
  for (const Row& r : {Row{-100, 20.0}, Row{-50, 25.0}, Row{0, 30.0}, Row{25, 35.0},
                       Row{100, 50.0}, Row{150, 60.0}, Row{-150, 15.0}, Row{33, 36.6}}) {
    EXPECT_EQ(h.ctrl->_rel_price_to_abs_price(*h.pricing, r.deviation), r.price) << r.deviation;
  }
  // The household's own prices: two decimals.
  h.set_price("averageTotalCost", 28.004);
  h.set_price("lowestPrice", 21.97);
  h.set_price("highestPrice", 36.21);
  h.refresh();
  // An average of 28.004 at deviation 0 comes back as 28.0, so the result is rounded rather than
  // passed through.
  EXPECT_EQ(h.ctrl->_rel_price_to_abs_price(*h.pricing, 0), 28.0);
  // An average equal to the lowest price: the average, whatever the deviation.
  h.set_price("averageTotalCost", 21.97);
  h.refresh();
  // Even deviation 100, which would otherwise reach the highest price of 36.21, returns 21.97 once
  // the average equals the lowest price.
  for (double d : {-100.0, 0.0, 100.0}) {
    EXPECT_EQ(h.ctrl->_rel_price_to_abs_price(*h.pricing, d), 21.97);
  }
}

TEST(CPControllerCurrent, DynamicPricingCurrent) {
  // Threshold deviation 0: the average price, 28.0.
  struct Row {
    std::string label;
    double price;
    json threshold;  // priceThreshold
    bool device;
    double current;
    std::vector<long long> codes;
  };
  // At threshold 0 the limit is 28.0; a price equal to it still charges at 16 while 28.01 gives 0,
  // so equality counts as under. With a null threshold the lowest price, 21.97, becomes the limit
  // and code 8 is logged; 21.98 already stops charging.
  const std::vector<Row> rows = {
      {"price at the threshold", 28.0, 0.0, true, 16, {}},
      {"one hundredth above", 28.01, 0.0, true, 0, {}},
      {"no pricing device", 10.0, 0.0, false, 0, {98}},
      {"no threshold: the lowest price", 21.97, nullptr, true, 16, {8}},
      {"no threshold, above the lowest", 21.98, nullptr, true, 0, {8}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", 4100}, {"priceThreshold", r.threshold}});
    h.set_price("currentTotalCost", r.price);
    h.refresh();
    // Replaces the device pointer after refresh; nullptr makes the mode give 0 with the single
    // warning 98.
    h.ctrl->dyn_pricing = r.device ? h.pricing : nullptr;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_EQ(h.ctrl->get_curr_schedule_vals().value(), r.current);
    // Codes are collected from all captured records, so the exact vector also proves that no other
    // coded record appears.
    std::vector<long long> codes;
    for (const auto& e : cap->entries()) {
      if (e.record.code) codes.push_back(*e.record.code);
    }
    EXPECT_EQ(codes, r.codes);
    if (!r.codes.empty() && r.codes[0] == 98) {
      EXPECT_THAT(cap->messages(logging::WARNING),
                  ElementsAre("EvChargingMode.DYN_PRICING mode selected but no dynamic pricing "
                              "thing available."));
    }
  }
  // A pricing device without its lowest and highest price: surplus only.
  Home h(json{{"optimizationMode", 4100}});
  // This snapshot has an average and a current cost but no lowest or highest price. Even a current
  // cost of 1.0 against the 28.0 average then gives 0 A with code 116, and the threshold check
  // with no deviation returns false with code 99.
  devices::DynamicElectricityPricing partial("partial");
  test::snapshot(partial, {{"priceSeries", {{"value", json::object()}}},
                           {"currentSlot", 0},
                           {"currentSlotISO", "2026-03-02T09:00:00Z"},
                           {"currentTotalCost", 1.0},
                           {"averageDeviation", 0},
                           {"averageTotalCost", 28.0}});
  h.ctrl->dyn_pricing = &partial;
  // One capture spans both calls, so codes 116 and 99 are both looked up in it.
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  EXPECT_EQ(h.ctrl->get_curr_schedule_vals().value(), 0);
  EXPECT_TRUE(cap->has_code(116, logging::WARNING));
  EXPECT_FALSE(h.ctrl->is_under_dyn_pricing_threshold(std::nullopt, 1.0));
  EXPECT_TRUE(cap->has_code(99, logging::WARNING));
}

// --- low-current rule --------------------------------------------------------------------

TEST(CPControllerCurrent, LowCurrentRule) {
  // enabled goes to the controller's enabled flag, and session decides whether one cycle runs to
  // open a charging session. in is passed to _handle_low_computed_current, and out is its expected
  // result.
  struct Row {
    std::string label;
    bool enabled;
    bool session;
    int mode;  // optimizationMode
    int surplus_phases;
    double in;
    double out;
    std::optional<long long> code;
  };
  // Worked with a 6 A minimum: a disabled rule or a missing session leaves 2.0 as is, the latter
  // with error 42. Option 0 lifts both 2.0 and 0.0 to 6. Without surplus phases, option 1 turns
  // 2.0 into 0 to pause; with 3 surplus phases, option 2 lifts it to 6.
  const std::vector<Row> rows = {
      {"disabled passes anything", false, true, 2100, 0, 2.0, 2.0, {}},
      {"no session", true, false, 2100, 0, 2.0, 2.0, 42},
      {"at the minimum", true, true, 2100, 0, 6.0, 6.0, {}},
      {"option 0 lifts to the minimum", true, true, 2000, 0, 2.0, 6.0, {}},
      {"option 0 lifts 0 A of a pv mode", true, true, 2000, 0, 0.0, 6.0, {}},
      {"no surplus phases: 0 to pause", true, true, 2100, 0, 2.0, 0.0, {}},
      {"surplus phases held: the minimum", true, true, 2200, 3, 2.0, 6.0, {}},
      // The 0 A outside the weekly window or of a plan step is kept.
      {"scheduled, option 0: 0 A stays", true, true, 5, 0, 0.0, 0.0, {}},
      {"scheduled, phases left from a pv mode: 0 A stays", true, true, 5100, 3, 0.0, 0.0, {}},
      {"pv optimized, option 0: 0 A stays", true, true, 1, 0, 0.0, 0.0, {}},
      {"pv optimized, option 0: a small step is lifted", true, true, 1, 0, 2.0, 6.0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", r.mode}});
    // give_plan(1) runs before the optional cycle for every row, whatever the mode.
    h.give_plan(1);
    if (r.session) {
      h.cycle();
      // Every later expectation of a session row assumes an open session, so the row stops here if
      // the cycle did not open one.
      ASSERT_TRUE(h.ctrl->charging_session);
    }
    // The enabled flag and the surplus phase count are set after the cycle, so the cycle itself
    // ran with the Home's own values.
    h.ctrl->enabled = r.enabled;
    h.ctrl->surplus_desired_phase_count = r.surplus_phases;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_EQ(h.ctrl->_handle_low_computed_current(Numeric(r.in)).value(), r.out);
    // Error 42 must appear exactly in the no-session row.
    EXPECT_EQ(cap->has_code(42, logging::ERROR), r.code == 42);
  }
}

// --- writing the current -----------------------------------------------------------------

TEST(CPControllerCurrent, WriteClampsAndSkipsSmallChanges) {
  // present is the maxChargingCurrent state before the write, and car_min is the car's
  // minChargingCurrent. written is the single integer action expected, or none. warnings holds the
  // exact warning texts in order.
  struct Row {
    std::string label;
    std::int64_t present;
    Numeric value;
    int car_min;
    std::optional<double> limit_w;  // 5520 W on 3 phases: 8 A
    std::optional<std::int64_t> written;
    std::vector<std::string> warnings;
  };
  // Traced: the minimum is applied before the maximum, so with minimum 10 and a limit of 5520 /
  // 230 / 3 = 8 A both warnings appear and 8 is written. Against a present 10, 10.98 writes
  // nothing while 10.99 writes 11. 6.5 rounds to 6 and 7.5 to 8, half to even. The texts print 5
  // and 0.0 in the form the Numeric was built with.
  const std::vector<Row> rows = {
      {"below the minimum", 16, Numeric(5), 6, {}, 6, {"5 A is too small. Using minimum value 6"}},
      {"minimum above maximum: the maximum", 16, Numeric(5), 10, 5520.0, 8,
       {"5 A is too small. Using minimum value 10", "10 A is too high. Using maximum value 8"}},
      {"above the maximum", 10, Numeric(20.5), 6, {}, 16,
       {"20.5 A is too high. Using maximum value 16"}},
      {"0.98 A apart", 10, Numeric(10.98), 6, {}, {}, {}},
      {"0.99 A apart", 10, Numeric(10.99), 6, {}, 11, {}},
      {"half to even, down", 16, Numeric(6.5), 6, {}, 6, {}},
      {"half to even, up", 16, Numeric(7.5), 6, {}, 8, {}},
      {"0 A becomes the minimum", 10, Numeric(0.0), 6, {}, 6,
       {"0.0 A is too small. Using minimum value 6"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h;
    h.set("maxChargingCurrent", r.present);
    h.set_car("minChargingCurrent", r.car_min);
    h.refresh();
    // An empty optional is assigned too, which leaves those rows without a grid limit.
    h.cp->lpc_charging_power_limit = r.limit_w;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.ctrl->exec_set_curr_action(r.value);
    EXPECT_EQ(cap->messages(logging::WARNING), r.warnings);
    // take_actions returns the queued device writes: one write of maxChargingCurrent is expected,
    // or none when the change is too small.
    const auto actions = h.take_actions();
    if (r.written) {
      ASSERT_EQ(actions.size(), 1u);
      EXPECT_EQ(actions[0].state, "maxChargingCurrent");
      EXPECT_EQ(actions[0].value, json(*r.written));
      // After rounding, the value must be a JSON integer rather than a floating-point number.
      EXPECT_TRUE(actions[0].value.is_number_integer());
    } else {
      EXPECT_TRUE(actions.empty());
    }
  }
}

// --- weekly window -----------------------------------------------------------------------

// Seven entries: the given ones first, the rest "00:00" to "00:00" on Sunday.
std::string week(std::vector<json> entries) {
  // Pads with Sunday entries whose start and end are both "00:00" until there are seven; longer
  // lists are left as they are. The result is JSON text because the configuration carries
  // chargingSchedule as text.
  while (entries.size() < 7) {
    entries.push_back({{"day", "sunday"}, {"startTime", "00:00"}, {"endTime", "00:00"}});
  }
  return json(entries).dump();
}

// start and end are json, so rows can pass null or other non-text times.
json entry(const std::string& day, json start, json end) {
  return {{"day", day}, {"startTime", std::move(start)}, {"endTime", std::move(end)}};
}

TEST(CPControllerWindow, BoundariesAndDayNames) {
  struct Row {
    std::string label;
    std::string day;
    double at;
    bool inside;
  };
  // Times are compared to the second in local time: 08:00:00 is inside, 07:59:59 is not,
  // 11:59:59.5 is still inside and 12:00:00 is outside. Day names match in any case, but not with
  // a leading blank or in another language. The Sunday after the clock change is matched by its
  // local hour.
  const std::vector<Row> rows = {
      {"before", "monday", local_ts(2026, 3, 2, 7, 59, 59), false},
      {"first minute", "monday", local_ts(2026, 3, 2, 8, 0, 0), true},
      {"last second", "monday", local_ts(2026, 3, 2, 11, 59, 59) + 0.5, true},
      {"end excluded", "monday", local_ts(2026, 3, 2, 12, 0, 0), false},
      {"capitals", "MONDAY", MONDAY_10, true},
      {"title case", "Monday", MONDAY_10, true},
      {"surrounding blank", " monday", MONDAY_10, false},
      {"other language", "montag", MONDAY_10, false},
      {"other day", "monday", local_ts(2026, 3, 3, 10, 0), false},
      {"after the clock change", "sunday", local_ts(2026, 3, 29, 9, 0), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", 5},
                {"chargingSchedule", week({entry(r.day, "08:00", "12:00")})}},
           r.at);
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_EQ(h.ctrl->_is_in_schedule_window(), r.inside);
    // None of these rows warns: an unknown day name simply matches no day.
    EXPECT_TRUE(cap->messages(logging::WARNING).empty());
  }
}

TEST(CPControllerWindow, FaultyConfigurationsAreOutside) {
  struct Row {
    std::string label;
    json schedule;  // the configuration's chargingSchedule
    long long code;
    std::string message;
  };
  // Codes by fault: empty or missing text gives 80, and text that is not a seven-entry array gives
  // 81. A start not before its end gives 84, even for "0:00" to "0:00", since only the exact
  // "00:00" pair means no window. An invalid time such as 24:00, or one with seconds, gives 83; a
  // missing start prints empty and a null one prints None. A non-object entry or a non-text day
  // gives 118.
  const std::vector<Row> rows = {
      {"empty", "", 80, "No chargingSchedule found in charging config."},
      {"missing", nullptr, 80, "No chargingSchedule found in charging config."},
      {"an object", "{}", 81, "Invalid chargingSchedule: must be a JSON array with 7 entries."},
      {"null", "null", 81, "Invalid chargingSchedule: must be a JSON array with 7 entries."},
      {"six entries", json(std::vector<json>(6, entry("monday", "08:00", "12:00"))).dump(), 81,
       "Invalid chargingSchedule: must be a JSON array with 7 entries."},
      {"midnight crossing", week({entry("monday", "22:00", "06:00")}), 84,
       "Invalid schedule entry for monday: startTime (22:00) must be before endTime (06:00). "
       "Midnight-crossing windows are not supported."},
      {"empty window", week({entry("monday", "08:00", "08:00")}), 84, ""},
      {"0:00 is not the text 00:00", week({entry("monday", "0:00", "0:00")}), 84, ""},
      {"24:00", week({entry("monday", "08:00", "24:00")}), 83,
       "Invalid time format in schedule entry for monday: startTime=08:00, endTime=24:00"},
      {"seconds", week({entry("monday", "08:00:00", "12:00")}), 83, ""},
      {"missing start", week({{{"day", "monday"}, {"endTime", "12:00"}}}), 83,
       "Invalid time format in schedule entry for monday: startTime=, endTime=12:00"},
      {"null start", week({entry("monday", nullptr, "12:00")}), 83,
       "Invalid time format in schedule entry for monday: startTime=None, endTime=12:00"},
      {"entry that is no object", week({json(5)}), 118, ""},
      {"day that is no text", week({{{"day", 1}, {"startTime", "08:00"}, {"endTime", "12:00"}}}),
       118, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", 5}, {"chargingSchedule", r.schedule}});
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_FALSE(h.ctrl->_is_in_schedule_window());
    EXPECT_TRUE(cap->has_code(r.code, logging::WARNING));
    if (!r.message.empty()) {
      // When a message is given, it must be the only warning of the row.
      EXPECT_THAT(cap->messages(logging::WARNING), ElementsAre(r.message));
    }
  }
  // Not JSON at all: the reader's own error text follows.
  Home h(json{{"optimizationMode", 5}, {"chargingSchedule", "[{"}});
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  EXPECT_FALSE(h.ctrl->_is_in_schedule_window());
  ASSERT_EQ(cap->messages(logging::WARNING).size(), 1u);
  EXPECT_THAT(cap->messages(logging::WARNING)[0],
              ::testing::StartsWith("Failed to parse chargingSchedule JSON: "));
}

TEST(CPControllerWindow, HostileScheduleTextsAreBadEntriesCycleAfterCycle) {
  // Whoever may write the charging configuration writes this text; the
  // controller reads it in every cycle of the scheduled mode.
  auto deep = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Seven entries, the first one `levels` deep in all.
  auto week_with_deep_entry = [&](std::size_t levels) {
    // The outer bracket plus deep(levels - 1) makes the first entry reach levels in total; six
    // valid Sunday entries follow it.
    std::string text = "[" + deep(levels - 1);
    for (int i = 0; i < 6; ++i) text += R"(, {"day": "sunday", "startTime": "00:00", "endTime": "00:00"})";
    return text + "]";
  };
  struct Row {
    std::string label;
    std::string schedule;
    long long code;
    std::string message_part;
  };
  // 64 levels still parse, so the first entry is merely not an object (code 118, printed as
  // deep(63)). 65 levels and beyond fail with code 82, whether closed or not. The NUL text is 11
  // bytes, and its NUL sits at zero-based byte 8, after the bracket, the quote and monday.
  const std::vector<Row> rows = {
      {"64 levels: an entry that is no object", week_with_deep_entry(64), 118,
       "Invalid schedule entry " + deep(63) + ": not an object. Skipping it."},
      {"65 levels", week_with_deep_entry(65), 82,
       "Failed to parse chargingSchedule JSON: malformed chargingSchedule: nested deeper than 64 levels"},
      {"100,000 levels", week_with_deep_entry(100000), 82, "nested deeper than 64 levels"},
      {"100,000 levels, never closed", std::string(100000, '['), 82, "nested deeper than 64 levels"},
      {"NUL inside", std::string("[\"monday\0\"]", 11), 82,
       "Failed to parse chargingSchedule JSON: malformed chargingSchedule: not JSON at byte 8"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Home h(json{{"optimizationMode", 5}, {"chargingSchedule", r.schedule}});
    // Three cycles run on the same Home, and each returns 0.0. Only the first warns and carries
    // the code; later cycles repeat the text at DEBUG, so the controller keeps track of which bad
    // text it already reported.
    for (int cycle = 0; cycle < 3; ++cycle) {
      logging::ScopedCapture cap("tavrik", logging::DEBUG);
      EXPECT_EQ(h.ctrl->_handle_scheduled_mode_vals().value(), 0.0);
      // The lasting bad entry is warned about in the first cycle, then
      // repeated at debug.
      const auto warnings = cap->messages(logging::WARNING);
      // The message part is searched among the first cycle's warnings and among the later cycles'
      // debug messages.
      const auto said = cycle == 0 ? warnings : cap->messages(logging::DEBUG);
      ASSERT_EQ(warnings.size(), cycle == 0 ? 1u : 0u);
      EXPECT_EQ(cap->has_code(r.code, logging::WARNING), cycle == 0);
      EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& m) {
        return m.find(r.message_part) != std::string::npos;
      }));
    }
  }
}

// Entries are scanned in order at the Home's default time. The "00:00" pair only logs its debug
// line, and a matching window ends the scan before the bad entry, so no warning appears. The
// padded Sunday entries add no debug line.
TEST(CPControllerWindow, EntriesOfTheSameDayInOrder) {
  // All seven for Monday: the first window containing the time wins; a faulty
  // later entry is reported only while no earlier one matched.
  std::vector<json> all_monday = {entry("monday", "08:00", "09:00"),
                                  entry("monday", "00:00", "00:00"),
                                  entry("monday", "09:30", "11:00"),
                                  entry("monday", "bad", "12:00")};
  const std::string text = week(all_monday);
  {
    Home h(json{{"optimizationMode", 5}, {"chargingSchedule", text}});
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_TRUE(h.ctrl->_is_in_schedule_window());
    EXPECT_TRUE(cap->messages(logging::WARNING).empty());
    EXPECT_THAT(cap->messages(logging::DEBUG),
                ElementsAre("No charging window configured for monday (startTime=00:00, "
                            "endTime=00:00)"));
  }
  // At 11:30 no window matches, so the scan reaches "bad", reports code 83 and returns outside.
  Home h(json{{"optimizationMode", 5}, {"chargingSchedule", text}},
         local_ts(2026, 3, 2, 11, 30));
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  EXPECT_FALSE(h.ctrl->_is_in_schedule_window());
  EXPECT_TRUE(cap->has_code(83, logging::WARNING));
}

}  // namespace
}  // namespace tavrik::controllers::cptest

namespace tavrik::controllers::cptest {
namespace {

// A grid limit that leaves less than the charger's minimum current: no
// current the charger accepts keeps within it, so the charger goes off (and
// nothing below its minimum is written), and comes on again with the limit.
TEST(CPControllerCurrent, ALimitBelowTheMinimumSwitchesTheChargerOff) {
  Home h;
  h.set("power", true);
  h.set("maxChargingCurrent", 10);
  h.refresh();
  h.cp->lpc_charging_power_limit = 3000.0;  // 3000 / 230 / 3 phases: 4 A < 6 A
  h.ctrl->enable();
  // take_actions discards whatever enable queued, so cp_actions below sees only the effects of the
  // write.
  h.take_actions();
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // The requested 10 A ends in power=false alone; no current is written, since 4 A is under the
  // minimum.
  h.ctrl->exec_set_curr_action(Numeric(10));
  EXPECT_EQ(h.cp_actions(), std::vector<std::string>{"power=false"});
  EXPECT_EQ(cap->count_code(122), 1u);
  // After refresh, a second request queues nothing and 122 is not logged again, so the off state
  // is reported once.
  h.refresh();
  h.ctrl->exec_set_curr_action(Numeric(10));
  EXPECT_TRUE(h.cp_actions().empty());
  EXPECT_EQ(cap->count_code(122), 1u);

  h.cp->lpc_charging_power_limit = 9000.0;  // 13 A
  // The limit now allows 9000 / 230 / 3 ≈ 13 A, yet 59 s later the charger stays off. One more
  // second reaches the hold, and the next request switches it on.
  h.clock.advance(59.0);
  h.ctrl->exec_set_curr_action(Numeric(10));
  EXPECT_TRUE(h.cp_actions().empty()) << "off for at least a minute";
  h.clock.advance(1.0);
  h.ctrl->exec_set_curr_action(Numeric(10));
  // On again at the lowest current (the charger held 10 A).
  EXPECT_EQ(h.cp_actions(), (std::vector<std::string>{"power=true", "maxChargingCurrent=6"}));
}

}  // namespace
}  // namespace tavrik::controllers::cptest
