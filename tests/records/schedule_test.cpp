#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/records/schedule.hpp"
#include "tavrik/core/text.hpp"

using namespace tavrik;

namespace {

const std::string REJECTED = "Start and end values not within start and end of Schedule instance";

class ScheduleTest : public ::testing::Test {
 protected:
  // A planning period of 24 h from 10:00 local time.
  DateTime start{2026, 12, 14, 10, 0};
  DateTime end = start.add_seconds(86400);
  logging::ScopedCapture cap{"tavrik", logging::DEBUG};

  static DateTime at(const DateTime& base, double seconds) { return base.add_seconds(seconds); }

  // The warnings 53 logged so far.
  std::vector<std::string> warnings53() {
    std::vector<std::string> out;
    for (const auto& e : cap->entries())
      if (e.record.code == 53) {
        EXPECT_EQ(e.record.levelno, logging::WARNING);
        EXPECT_EQ(e.record.name, "tavrik.schedule");
        out.push_back(e.record.message);
      }
    return out;
  }
};

// The message of warning 53 shows a one-entry mapping with the range error's text.
void expect_warning_text(const std::string& msg) {
  const std::string head = "Failed to interpolate schedule {'error': '";
  const std::string tail = "'}. Using default value.";
  ASSERT_GT(msg.size(), head.size() + tail.size()) << msg;
  EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
}

}  // namespace

TEST_F(ScheduleTest, ConstantSeriesCoversThePeriodPlusAnHourEachSide) {
  Schedule s(start, end);
  s.add_default_schedule("max_curr", 32);
  EXPECT_FALSE(s.has_fit("max_curr"));  // built at the first query
  EXPECT_EQ(s.max_curr_raw(), (ScheduledValues{{start, 32}, {end, 32}}));
  struct Case {
    double offset_from_start;
    bool warned;
  } cases[] = {{-3600, false}, {0, false}, {43200, false}, {86400, false}, {86400 + 3600, false},
               {86400 + 3601, true}, {-3601, true}};
  for (const auto& c : cases) {
    cap->clear();
    const Numeric v = s.get_schedule_val("max_curr", at(start, c.offset_from_start));
    EXPECT_EQ(v, 32.0) << c.offset_from_start;
    EXPECT_EQ(v.is_integer(), c.warned) << c.offset_from_start;  // default as stored
    EXPECT_EQ(warnings53().size(), c.warned ? 1u : 0u) << c.offset_from_start;
  }
  EXPECT_TRUE(s.has_fit("max_curr"));
  cap->clear();
  s.get_schedule_val("max_curr", at(end, 3601));
  ASSERT_EQ(warnings53().size(), 1u);
  expect_warning_text(warnings53()[0]);
  EXPECT_EQ(cap->entries()[0].line.find("max_curr"), std::string::npos);
}

TEST_F(ScheduleTest, StepValuesWithGuardPoints) {
  Schedule s(start, end);
  const DateTime t0 = at(start, 3600);
  s.add_schedule("max_curr", {{t0, 6}, {at(t0, 900), 16}}, 6);
  EXPECT_TRUE(s.has_fit("max_curr"));  // built when added
  struct Case {
    double offset;
    double want;
    bool warned;
  } cases[] = {
      {-3601, 6, true},  {-3600, 6, false}, {-1, 6, false},     {0, 6, false},
      {899, 6, false},   {900, 16, false},  {4500, 16, false},  {4501, 6, true},
  };
  for (const auto& c : cases) {
    cap->clear();
    const Numeric v = s.get_schedule_val("max_curr", at(t0, c.offset));
    EXPECT_EQ(v, c.want) << c.offset;
    // Points given as integers answer reals; the integer default comes back as it is.
    EXPECT_EQ(v.is_integer(), c.warned) << c.offset;
    EXPECT_EQ(warnings53().size(), c.warned ? 1u : 0u) << c.offset;
  }
  EXPECT_FALSE(cap->has_code(16));
}

TEST_F(ScheduleTest, AcceptsPointsOnTheBoundsAndRejectsPointsOutside) {
  struct Case {
    const char* what;
    double first_offset;  // from start
    double last_offset;   // from end
    bool accepted;
  } cases[] = {
      {"first on start, last on end", 0, 0, true},
      {"first one second before start", -1, 0, false},
      {"last one second after end", 0, 1, false},
      {"both inside", 900, -900, true},
  };
  for (const auto& c : cases) {
    cap->clear();
    Schedule s(start, end);
    s.add_schedule("max_curr", {{at(start, c.first_offset), 10}, {at(end, c.last_offset), 12}}, 6);
    EXPECT_EQ(s.has_raw("max_curr"), c.accepted) << c.what;
    EXPECT_EQ(s.max_curr_default(), 6.0) << c.what;  // set in either case
    EXPECT_EQ(cap->has_code(16, logging::ERROR), !c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(cap->messages(logging::ERROR), std::vector<std::string>{REJECTED}) << c.what;
      EXPECT_THROW(s.max_curr_raw(), MissingValueError) << c.what;
      EXPECT_FALSE(s.has_fit("max_curr")) << c.what;
    }
  }
}

TEST_F(ScheduleTest, RejectedPointsAnswerTheDefaultButANameWithoutDefaultFails) {
  Schedule s(start, end);
  s.add_schedule("max_curr", {{at(start, -1), 10}, {end, 12}}, 6);
  cap->clear();
  const Numeric v = s.get_schedule_val("max_curr", at(start, 600));
  EXPECT_EQ(v, 6.0);
  EXPECT_TRUE(v.is_integer());
  ASSERT_EQ(warnings53().size(), 1u);
  expect_warning_text(warnings53()[0]);

  // Neither points nor default.
  EXPECT_THROW(s.get_schedule_val("sg_ready", start), MissingValueError);
  EXPECT_THROW(s.sg_ready_default(), MissingValueError);
  EXPECT_THROW(s.get_raw("sg_ready"), MissingValueError);
  EXPECT_FALSE(s.has_default("sg_ready"));

  // An empty list: index error after the default took effect; queries then
  // answer that default like any rejected series.
  Schedule e(start, end);
  EXPECT_THROW(e.add_schedule("max_curr", {}, 7.5), IndexError);
  EXPECT_EQ(e.max_curr_default(), 7.5);
  EXPECT_FALSE(e.has_raw("max_curr"));
  EXPECT_EQ(e.get_schedule_val("max_curr", start), 7.5);
}

TEST_F(ScheduleTest, SecondAddReplacesOrKeepsEarlierPoints) {
  Schedule s(start, end);
  s.add_schedule("max_curr", {{start, 10}, {end, 10}}, 6);
  s.get_schedule_val("max_curr", start);

  // A valid second add: new points and default at once.
  s.add_schedule("max_curr", {{start, 14}, {at(start, 1800), 0}}, 8.0);
  EXPECT_EQ(s.get_schedule_val("max_curr", at(start, 60)), 14.0);
  EXPECT_EQ(s.get_schedule_val("max_curr", at(start, 7200)), 8.0);  // beyond the new points

  // A rejected add: the default changes, the earlier points stay.
  s.add_schedule("max_curr", {{at(start, -60), 20}, {end, 20}}, 9);
  EXPECT_EQ(s.get_schedule_val("max_curr", at(start, 60)), 14.0);
  const Numeric d = s.get_schedule_val("max_curr", at(start, 7200));
  EXPECT_EQ(d, 9.0);
  EXPECT_TRUE(d.is_integer());

  // A constant series replaces points and a step function already built.
  s.add_default_schedule("max_curr", 32);
  EXPECT_FALSE(s.has_fit("max_curr"));
  EXPECT_EQ(s.get_schedule_val("max_curr", at(start, 60)), 32.0);
  EXPECT_EQ(s.get_schedule_val("max_curr", at(end, 60)), 32.0);
}

TEST_F(ScheduleTest, PointsNotInTimeOrder) {
  Schedule s(start, end);
  const DateTime t0 = at(start, 7200);
  // Only the first and the last pair are compared with the period (the middle
  // one lies before start); the guard points follow the first and the last
  // pair of the list (t0 - 1800 with 8, t0 + 4500 with 16), and the lookup
  // orders all points by time, so the earliest point (t0 - 7800) opens the range.
  s.add_schedule("max_curr", {{at(t0, 1800), 8}, {at(start, -600), 6}, {at(t0, 900), 16}}, 1);
  ASSERT_TRUE(s.has_raw("max_curr"));
  struct Case {
    double offset;
    double want;
    bool warned;
  } cases[] = {
      {-7801, 1, true}, {-7800, 6, false}, {-1801, 6, false}, {-1800, 8, false},
      {899, 8, false},  {900, 16, false},  {1799, 16, false}, {1800, 8, false},
      {4499, 8, false}, {4500, 16, false}, {4501, 1, true},
  };
  for (const auto& c : cases) {
    cap->clear();
    EXPECT_EQ(s.get_schedule_val("max_curr", at(t0, c.offset)), c.want) << c.offset;
    EXPECT_EQ(cap->has_code(53), c.warned) << c.offset;
  }
}

TEST_F(ScheduleTest, EqualInstantsKeepListOrderAndInstantsCompareAcrossZones) {
  Schedule s(start, end);
  s.add_schedule("max_curr", {{at(start, 600), 1}, {at(start, 600), 2}}, 0);
  EXPECT_EQ(s.get_schedule_val("max_curr", at(start, 599)), 1.0);
  EXPECT_EQ(s.get_schedule_val("max_curr", at(start, 600)), 2.0);
  EXPECT_EQ(s.get_schedule_val("max_curr", at(start, 4200)), 2.0);

  // The same instant given with a fixed offset answers the same value.
  Schedule d(start, end);
  d.add_schedule("max_curr", {{start, 6}, {at(start, 900), 16}}, 6);
  const DateTime aware = DateTime::from_timestamp(at(start, 900).timestamp(), 0);
  EXPECT_EQ(d.get_schedule_val("max_curr", aware), 16.0);
}

TEST_F(ScheduleTest, ScheduleAcrossDaylightSavingChange) {
  // Points on naive local quarter hours around the autumn change; the step
  // function works on real instants, so the repeated hour is not mixed up.
  const DateTime s0{2026, 10, 25, 0, 0};
  Schedule s(s0, s0.add_days(1));
  s.add_schedule("max_curr", {{DateTime{2026, 10, 25, 1, 0}, 6}, {DateTime{2026, 10, 25, 3, 0}, 16}},
                 0);
  // 02:30 (first occurrence, CEST) lies before 03:00 CET: 6; 03:00 and later: 16.
  EXPECT_EQ(s.get_schedule_val("max_curr", DateTime{2026, 10, 25, 2, 30}), 6.0);
  EXPECT_EQ(s.get_schedule_val("max_curr", DateTime{2026, 10, 25, 3, 0}), 16.0);
  // 00:00 CEST is an hour before 01:00 CEST: inside the guard.
  EXPECT_EQ(s.get_schedule_val("max_curr", s0), 6.0);
  EXPECT_FALSE(cap->has_code(53));
}

TEST_F(ScheduleTest, ContextIsHandedOutByReference) {
  Schedule s(start, end, Context{"uuid-1", 12.5, "07:30:00"});
  ASSERT_TRUE(s.context().has_value());
  s.context()->req_energy = 0;
  const Schedule& reader = s;
  EXPECT_EQ(reader.context()->req_energy, 0.0);
  EXPECT_EQ(reader.context()->uuid, "uuid-1");
  EXPECT_EQ(repr(*reader.context()),
            "{'uuid': 'uuid-1', 'req_energy': 0.0, 'target_time': '07:30:00'}");

  Schedule hp(start, end);
  EXPECT_FALSE(hp.context().has_value());
  hp.add_default_schedule("sg_ready", 2);
  EXPECT_EQ(hp.sg_ready_default(), 2.0);
  EXPECT_TRUE(hp.sg_ready_default().is_integer());
  EXPECT_EQ(hp.start(), start);
  EXPECT_EQ(hp.end(), end);
}

TEST(StepFunction, OrdersPointsAndRejectsQueriesOutsideTheRange) {
  StepFunction f({20, 0, 10, 10}, {4, 1, 2, 3});
  EXPECT_EQ(f.min_x(), 0.0);
  EXPECT_EQ(f.max_x(), 20.0);
  EXPECT_EQ(f(0), 1.0);
  EXPECT_EQ(f(9.999), 1.0);
  EXPECT_EQ(f(10), 3.0);  // equal x: the later one in list order
  EXPECT_EQ(f(20), 4.0);
  EXPECT_THROW(f(-0.001), RangeError);
  EXPECT_THROW(f(20.001), RangeError);
  EXPECT_THROW(f(std::numeric_limits<double>::quiet_NaN()), RangeError);
  EXPECT_THROW(StepFunction({1, 2}, {1}), ValueError);
  EXPECT_THROW(StepFunction({}, {}), ValueError);
}
