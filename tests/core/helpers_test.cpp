/*
 * Checks, table by table, the time helpers round_time, next_datetime and next_timestamp, then
 * MeanAggregator, the Numeric text form and sort_by_type_order. A DateTime without an offset is
 * naive local time, and the cases sit on the local zone's daylight-saving changes, where a wall
 * time can be skipped or repeated. An aware DateTime carries a fixed offset in seconds and keeps
 * it through each helper. Equality on the results compares instants for aware values and
 * wall-clock fields for naive ones, so some cases also check timestamp() to pin down which
 * occurrence of a repeated hour came back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/helpers.hpp"
#include "tavrik/core/text.hpp"

using namespace tavrik;

namespace {

// 19800 seconds east of UTC, an offset that is not a whole number of hours, so UTC-aligned steps
// land on half past local hours.
constexpr int IST = 5 * 3600 + 30 * 60;  // UTC+05:30

// Builds an aware value at offset 0 with microsecond 0, used as an unambiguous reference instant
// next to naive local values.
DateTime utc(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return DateTime{y, mo, d, h, mi, s, 0, 0};
}

}  // namespace

// ---------------------------------------------------------------- round_time

TEST(RoundTime, TableOfSteps) {
  // Only the text "down" rounds down; every other `to` in the table, including "", "UP" and
  // "nearest", rounds up, and a value already on a multiple is returned unchanged either way.
  struct Case {
    const char* what;
    DateTime dt;
    double step;
    const char* to;
    DateTime want;
  } cases[] = {
      {"quarter down", {2026, 12, 14, 10, 17, 42}, 900, "down", {2026, 12, 14, 10, 15}},
      {"quarter up", {2026, 12, 14, 10, 17, 42}, 900, "up", {2026, 12, 14, 10, 30}},
      {"on a multiple, down", {2026, 12, 14, 10, 15}, 900, "down", {2026, 12, 14, 10, 15}},
      {"on a multiple, up", {2026, 12, 14, 10, 15}, 900, "up", {2026, 12, 14, 10, 15}},
      {"any other text rounds up", {2026, 12, 14, 10, 17, 42}, 900, "UP", {2026, 12, 14, 10, 30}},
      {"empty text rounds up", {2026, 12, 14, 10, 17, 42}, 900, "", {2026, 12, 14, 10, 30}},
      {"nearest still rounds up", {2026, 12, 14, 10, 1}, 3600, "nearest", {2026, 12, 14, 11, 0}},
      {"a microsecond counts", {2026, 12, 14, 12, 0, 0, 1}, 60, "up", {2026, 12, 14, 12, 1}},
      {"a microsecond, down", {2026, 12, 14, 12, 0, 0, 1}, 60, "down", {2026, 12, 14, 12, 0}},
      {"default step is a minute", {2026, 12, 14, 12, 0, 59, 999999}, 60, "down",
       {2026, 12, 14, 12, 0}},
      // A day counts from UTC midnight: 01:00 in Berlin winter, 02:00 in summer.
      {"a day in winter", {2026, 12, 14, 10, 0}, 86400, "down", {2026, 12, 14, 1, 0}},
      {"a day in summer", {2026, 7, 14, 10, 0}, 86400, "down", {2026, 7, 14, 2, 0}},
      // +05:30: whole UTC hours fall at half past a local hour, in the same zone.
      {"+05:30 down", {2026, 12, 14, 10, 17, 42, 0, IST}, 3600, "down",
       {2026, 12, 14, 9, 30, 0, 0, IST}},
      {"+05:30 up", {2026, 12, 14, 10, 17, 42, 0, IST}, 3600, "up",
       {2026, 12, 14, 10, 30, 0, 0, IST}},
      {"fixed offset 0", utc(2026, 12, 14, 10, 17, 42), 900, "down", utc(2026, 12, 14, 10, 15)},
      // Spring forward (02:00 CET -> 03:00 CEST): the next full hour after 01:59 is 03:00.
      {"DST start, up", {2026, 3, 29, 1, 59, 59}, 3600, "up", {2026, 3, 29, 3, 0}},
      {"DST start, down", {2026, 3, 29, 3, 10}, 900, "down", {2026, 3, 29, 3, 0}},
      {"DST start, down to 01:00", {2026, 3, 29, 1, 59}, 3600, "down", {2026, 3, 29, 1, 0}},
      // Fall back (03:00 CEST -> 02:00 CET): 01:59 rounds up to the first 02:00.
      {"DST end, up", {2026, 10, 25, 1, 59}, 3600, "up", {2026, 10, 25, 2, 0}},
      {"DST end, after the change", {2026, 10, 25, 3, 40}, 1800, "down", {2026, 10, 25, 3, 30}},
  };
  // The message names the case and prints the isoformat of what came back, since DateTime equality
  // alone does not show which field differed.
  for (const auto& c : cases) {
    const DateTime got = round_time(c.dt, c.step, c.to);
    EXPECT_EQ(got, c.want) << c.what << ": got " << got.isoformat();
  }
}

// Checks the defaults (60 s, down) and that rounding works on instants, not wall-clock arithmetic.
TEST(RoundTime, DefaultsAndResultInstants) {
  // Default step 60 s and direction "down".
  EXPECT_EQ(round_time(DateTime{2026, 12, 14, 10, 17, 42}), (DateTime{2026, 12, 14, 10, 17}));
  // Across the spring change two full hours are one hour of real time apart.
  const double a = round_time(DateTime{2026, 3, 29, 1, 30}, 3600).timestamp();
  // 01:30 rounds down to 01:00 before the change and 03:30 down to 03:00 after it; because 02:00
  // never exists locally, the two results are 3600 s apart, not 7200.
  const double b = round_time(DateTime{2026, 3, 29, 3, 30}, 3600).timestamp();
  EXPECT_EQ(b - a, 3600.0);
  // A fractional step keeps the fraction of the second.
  const DateTime half = round_time(DateTime{2026, 12, 14, 10, 0, 0, 700000}, 0.5, "down");
  // 0.7 s rounded down with a 0.5 s step gives 0.5 s, so the step is not truncated to whole
  // seconds.
  EXPECT_EQ(half, (DateTime{2026, 12, 14, 10, 0, 0, 500000}));
}

// With no DateTime given, round_time reads now() from the active clock and converts it to naive
// local time.
TEST(RoundTime, NoneMeansTheClocksLocalTime) {
  // The extra 0.25 s is a fraction below the 900 s step, so it changes nothing: down gives 10:15
  // and up gives 10:30.
  ManualClock mc((DateTime{2026, 12, 14, 10, 17, 42}.timestamp()) + 0.25);
  ScopedClock scope(mc);
  EXPECT_EQ(round_time(std::nullopt, 900), (DateTime{2026, 12, 14, 10, 15}));
  EXPECT_EQ(round_time(std::nullopt, 900, "up"), (DateTime{2026, 12, 14, 10, 30}));
  // In the repeated hour at the end of DST (02:50 CET, the second 02:50) the
  // next full hour is 03:00, not the first 02:00.
  mc.set(utc(2026, 10, 25, 1, 50).timestamp());
  // 01:50 UTC is 02:50 in the second, standard-time 02:00 hour, so the next full hour is 03:00
  // local (02:00 UTC), not a step back to the first 02:00.
  EXPECT_EQ(round_time(std::nullopt, 3600, "up"), (DateTime{2026, 10, 25, 3, 0}));
  // ...and rounding down stays in the second occurrence of that hour.
  const DateTime down = round_time(std::nullopt, 900, "down");
  // Equality of naive values ignores fold, so this passes for either occurrence; the next line
  // fixes the instant.
  EXPECT_EQ(down, (DateTime{2026, 10, 25, 2, 45, 0, 0, std::nullopt, 1}));
  // 02:45 with fold 1 must be 01:45 UTC, the second reading, one hour after the first 02:45.
  EXPECT_EQ(down.timestamp(), utc(2026, 10, 25, 1, 45).timestamp());
  // A naive time of the repeated hour rounds within its own occurrence.
  EXPECT_EQ(round_time(down, 3600, "up").timestamp(), utc(2026, 10, 25, 2, 0).timestamp());
}

// Zero and negative zero raise ZeroDivisionError; negative, NaN and infinite steps raise
// ValueError, as do a step whose result passes year 9999 and input dates with month 13 or
// microsecond 1000000.
TEST(RoundTime, BadStepsAndDates) {
  const DateTime dt{2026, 12, 14, 10, 17, 42};
  EXPECT_THROW(round_time(dt, 0), ZeroDivisionError);
  EXPECT_THROW(round_time(dt, -0.0), ZeroDivisionError);
  EXPECT_THROW(round_time(dt, -900), ValueError);
  EXPECT_THROW(round_time(dt, std::numeric_limits<double>::quiet_NaN()), ValueError);
  EXPECT_THROW(round_time(dt, std::numeric_limits<double>::infinity()), ValueError);
  EXPECT_THROW(round_time(dt, 1e300, "up"), ValueError);  // beyond year 9999
  EXPECT_THROW(round_time(DateTime{2026, 13, 1}, 60), ValueError);
  EXPECT_THROW(round_time(DateTime{2026, 12, 14, 10, 17, 42, 1000000}, 60), ValueError);
}

// ---------------------------------------------------------------- next_datetime

TEST(NextDatetime, Table) {
  // Fields left out of TimeFields keep the current value's minute, second and microsecond; when
  // the candidate on the same day is not later than current, even by equality, the result moves to
  // the next calendar day.
  struct Case {
    const char* what;
    DateTime current;
    int hour;
    TimeFields fields;
    DateTime want;
  } cases[] = {
      {"earlier hour: next day, minute and second kept", {2026, 12, 14, 14, 5, 30}, 13, {},
       {2026, 12, 15, 13, 5, 30}},
      {"later hour: same day", {2026, 12, 14, 14, 5, 30}, 15, {}, {2026, 12, 14, 15, 5, 30}},
      {"exactly on time: next day", {2026, 12, 14, 13, 0, 0}, 13, {.minute = 0, .second = 0},
       {2026, 12, 15, 13, 0, 0}},
      {"microsecond kept, equal: next day", {2026, 12, 14, 13, 0, 0, 500}, 13,
       {.minute = 0, .second = 0}, {2026, 12, 15, 13, 0, 0, 500}},
      {"microsecond set", {2026, 12, 14, 13, 0, 0, 500}, 13,
       {.minute = 0, .second = 0, .microsecond = 501}, {2026, 12, 14, 13, 0, 0, 501}},
      {"same hour, later minute", {2026, 12, 14, 13, 0, 0}, 13, {.minute = 1},
       {2026, 12, 14, 13, 1, 0}},
      {"over the year end", {2026, 12, 31, 23, 30}, 6, {}, {2027, 1, 1, 6, 30}},
      {"over a leap day", {2028, 2, 28, 20, 0}, 7, {.minute = 15}, {2028, 2, 29, 7, 15}},
      {"fixed offset kept", {2026, 12, 14, 14, 5, 30, 0, IST}, 13, {.minute = 0},
       {2026, 12, 15, 13, 0, 30, 0, IST}},
      // A day is a calendar day of wall-clock time, also over a DST change.
      {"over DST start", {2026, 3, 28, 12, 0}, 11, {.minute = 0}, {2026, 3, 29, 11, 0}},
      {"into the skipped hour", {2026, 3, 28, 2, 30}, 2, {}, {2026, 3, 29, 2, 30}},
      {"over DST end", {2026, 10, 24, 12, 0}, 12, {.minute = 0, .second = 0},
       {2026, 10, 25, 12, 0}},
  };
  for (const auto& c : cases) {
    const DateTime got = next_datetime(c.current, c.hour, c.fields);
    EXPECT_EQ(got, c.want) << c.what << ": got " << got.isoformat();
    // next_timestamp must give exactly the instant of the DateTime that next_datetime returns, for
    // naive and fixed-offset inputs alike.
    EXPECT_EQ(next_timestamp(c.current, c.hour, c.fields), c.want.timestamp()) << c.what;
  }
}

TEST(NextTimestamp, DaysAcrossDaylightSavingAreNot24Hours) {
  const DateTime spring{2026, 3, 28, 12, 0};
  // From 12:00 to the next day's 12:00 across the spring change is 23 hours of real time.
  EXPECT_EQ(next_timestamp(spring, 12, {.minute = 0, .second = 0}) - spring.timestamp(),
            23 * 3600.0);
  const DateTime autumn{2026, 10, 24, 12, 0};
  // Across the autumn change the same wall-clock step is 25 hours.
  EXPECT_EQ(next_timestamp(autumn, 12, {.minute = 0, .second = 0}) - autumn.timestamp(),
            25 * 3600.0);
  // A skipped wall time is read with the offset before the change: 02:30 CET.
  EXPECT_EQ(next_timestamp(DateTime{2026, 3, 28, 2, 30}, 2),
            (DateTime{2026, 3, 29, 1, 30}.timestamp() + 3600.0));
  // A fixed-offset result is read in its own zone.
  EXPECT_EQ(next_timestamp(DateTime{2026, 12, 14, 10, 0, 0, 0, IST}, 12, {.minute = 0}),
            utc(2026, 12, 14, 6, 30).timestamp());
}

// Each bad field makes both next_datetime and next_timestamp raise ValueError instead of wrapping
// into the next hour or day.
TEST(NextDatetime, OutOfRangeFieldsAreValueErrors) {
  const DateTime now{2026, 12, 14, 14, 5, 30};
  struct Case {
    int hour;
    TimeFields fields;
  } cases[] = {
      {24, {}},           {-1, {}},
      {13, {.minute = 60}}, {13, {.minute = -1}},
      {13, {.second = 60}}, {13, {.microsecond = 1000000}},
      {13, {.microsecond = -1}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(next_datetime(now, c.hour, c.fields), ValueError) << c.hour;
    EXPECT_THROW(next_timestamp(now, c.hour, c.fields), ValueError) << c.hour;
  }
  // The day after the last representable one.
  EXPECT_THROW(next_datetime(DateTime{9999, 12, 31, 23, 0}, 1), ValueError);
}

// ---------------------------------------------------------------- MeanAggregator

TEST(MeanAggregator, MeanTotalsAndTextForm) {
  // An empty aggregator reports a mean of integer kind 0, so its text is "0" rather than "0.0".
  MeanAggregator agg;
  EXPECT_EQ(agg.mean(), 0.0);
  EXPECT_TRUE(agg.mean().is_integer());
  EXPECT_EQ(repr(agg.mean()), "0");
  EXPECT_EQ(repr(agg), "MeanAggregator(total=0.0, samples=0)");
  EXPECT_EQ(str(agg), repr(agg));

  agg.add(2);
  agg.add(4);
  EXPECT_EQ(agg.mean(), 3.0);
  // After samples the mean is of floating kind even when its value is whole: 6 / 2 is 3 but prints
  // as "3.0".
  EXPECT_FALSE(agg.mean().is_integer());
  EXPECT_EQ(repr(agg.mean()), "3.0");
  EXPECT_EQ(agg.count(), 2);
  EXPECT_EQ(agg.total(), 6.0);
  EXPECT_EQ(repr(agg), "MeanAggregator(total=6.0, samples=2)");

  // The total becomes 6 - 0.5 = 5.5 over 3 samples, so the mean is 5.5 / 3.
  agg.add(-0.5);
  EXPECT_DOUBLE_EQ(agg.calculate_mean(), 5.5 / 3);
  EXPECT_EQ(repr(agg), "MeanAggregator(total=5.5, samples=3)");

  // Clearing brings back the empty state, including the integer-kind zero mean.
  agg.clear_values();
  EXPECT_EQ(agg.mean(), 0.0);
  EXPECT_TRUE(agg.mean().is_integer());
  EXPECT_EQ(agg.count(), 0);
  EXPECT_EQ(repr(agg), "MeanAggregator(total=0.0, samples=0)");
}

// Numeric remembers whether it was built from an integer or a floating value, and repr shows
// floats with a fractional part; mixed arithmetic yields a plain double.
TEST(Numeric, KeepsItsKindInText) {
  EXPECT_EQ(repr(Numeric(6)), "6");
  EXPECT_EQ(repr(Numeric(6.0)), "6.0");
  EXPECT_EQ(repr(Numeric(-2L)), "-2");
  EXPECT_EQ(repr(Numeric()), "0");
  EXPECT_EQ(repr(std::vector<Numeric>{1, 2.5}), "[1, 2.5]");
  const double sum = Numeric(6) + Numeric(0.5);
  EXPECT_EQ(sum, 6.5);
}

// ---------------------------------------------------------------- sort_by_type_order

namespace {

struct Device {
  explicit Device(std::string n) : name(std::move(n)) {}
  // The virtual destructor makes Device polymorphic, so a Device* can be tested for its dynamic
  // type.
  virtual ~Device() = default;
  std::string name;
};
struct ChargePoint : Device { using Device::Device; };
struct Switch : Device { using Device::Device; };
struct HeatPump : Device { using Device::Device; };
// Derives from HeatPump, so a HeatPump predicate matches it as well.
struct SmartHeatPump : HeatPump { using HeatPump::HeatPump; };
struct Battery : Device { using Device::Device; };

// Turns pointers into names, writing "null" for a null pointer so results with null entries can be
// compared.
std::vector<std::string> names(const std::vector<Device*>& v) {
  std::vector<std::string> out;
  for (const Device* d : v) out.push_back(d ? d->name : "null");
  return out;
}

}  // namespace

TEST(SortByTypeOrder, Table) {
  Battery bat("bat");
  SmartHeatPump shp("shp");
  Switch sw1("sw1"), sw2("sw2");
  ChargePoint cp("cp");
  HeatPump hp("hp");
  Device plain("plain");
  // Input order bat, shp, sw1, cp, plain, hp, sw2; unmatched items keep this relative order in
  // every result.
  const std::vector<Device*> items{&bat, &shp, &sw1, &cp, &plain, &hp, &sw2};
  const auto before = names(items);

  using Order = std::vector<TypePredicate<Device>>;
  // Each item goes under the first predicate in `order` that it matches; items matching none
  // follow, in input order. With Battery then Device first, Device catches every remaining item
  // and the later Switch predicate never applies.
  struct Case {
    const char* what;
    std::vector<Device*> items;
    Order order;
    std::vector<std::string> want;
  } cases[] = {
      {"empty order keeps the items", items, {}, before},
      {"empty items", {}, {is_instance<Switch>()}, {}},
      {"derived kind sorts with its base; unlisted last in input order", items,
       {is_instance<ChargePoint>(), is_instance<Switch>(), is_instance<HeatPump>()},
       {"cp", "sw1", "sw2", "shp", "hp", "bat", "plain"}},
      {"instance of two listed kinds sorts under the earlier", items,
       {is_instance<Switch>(), is_instance<HeatPump>(), is_instance<SmartHeatPump>()},
       {"sw1", "sw2", "shp", "hp", "bat", "cp", "plain"}},
      {"derived kind listed first", items,
       {is_instance<SmartHeatPump>(), is_instance<HeatPump>()},
       {"shp", "hp", "bat", "sw1", "cp", "plain", "sw2"}},
      {"base kind matches everything", items,
       {is_instance<Battery>(), is_instance<Device>(), is_instance<Switch>()},
       {"bat", "shp", "sw1", "cp", "plain", "hp", "sw2"}},
      {"null pointer goes last", {nullptr, &sw1, &cp}, {is_instance<ChargePoint>()},
       {"cp", "null", "sw1"}},
  };
  // A null pointer matches no predicate, so it stays among the unmatched items in its input
  // position, here ahead of sw1.
  for (const auto& c : cases) {
    EXPECT_EQ(names(sort_by_type_order(c.items, c.order)), c.want) << c.what;
  }
  // sort_by_type_order returns a new vector and leaves the one passed in untouched.
  EXPECT_EQ(names(items), before);  // the input is not changed
}

// The same ordering applies to shared_ptr and reference_wrapper elements, with the predicates
// tested through what each element refers to.
TEST(SortByTypeOrder, SmartPointersAndReferences) {
  std::vector<std::shared_ptr<Device>> shared{std::make_shared<Battery>("bat"),
                                              std::make_shared<ChargePoint>("cp")};
  auto sorted = sort_by_type_order(shared, {is_instance<ChargePoint>()});
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0]->name, "cp");
  EXPECT_EQ(sorted[1]->name, "bat");

  Battery bat("bat");
  Switch sw("sw");
  std::vector<std::reference_wrapper<const Device>> refs{bat, sw};
  auto by_ref = sort_by_type_order(refs, {is_instance<Switch>(), is_instance<Battery>()});
  EXPECT_EQ(by_ref[0].get().name, "sw");
  EXPECT_EQ(by_ref[1].get().name, "bat");
}
