#include <gtest/gtest.h>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"

using namespace tavrik;

TEST(Clock, ManualClockIsTheCurrentClockWhileScoped) {
  ManualClock mc(1000.0);
  {
    ScopedClock scope(mc);
    EXPECT_EQ(active_clock().now(), 1000.0);
    active_clock().sleep(2.5);
    EXPECT_EQ(mc.now(), 1002.5);
    EXPECT_EQ(mc.slept(), 2.5);
  }
  EXPECT_GT(active_clock().now(), 1.6e9);
}

TEST(Clock, AStepMovesTheWallClockAloneWhilePassingTimeMovesBoth) {
  ManualClock mc(1000.0);
  EXPECT_EQ(mc.monotonic(), 1000.0);
  mc.advance(1.5);
  mc.sleep(0.5);
  mc.set(1010.0);
  EXPECT_EQ(mc.now(), 1010.0);
  EXPECT_EQ(mc.monotonic(), 1010.0);
  mc.step(86400.0);
  mc.step(-30.0);
  EXPECT_EQ(mc.now(), 1010.0 + 86400.0 - 30.0);
  EXPECT_EQ(mc.monotonic(), 1010.0);
  mc.sleep(0.5);
  EXPECT_EQ(mc.monotonic(), 1010.5);
}

TEST(DateTime, LocalConversionAcrossDaylightSaving) {
  // 2026-03-29 02:00 CET -> 03:00 CEST; 2026-10-25 03:00 CEST -> 02:00 CET.
  DateTime before{2026, 3, 29, 1, 30};
  DateTime after = before.add_seconds(3600);
  EXPECT_EQ(after.hour, 3);
  EXPECT_EQ(after.minute, 30);
  EXPECT_EQ(after.timestamp() - before.timestamp(), 3600.0);
  // Same wall time next day across the change: 23 h of real time.
  DateTime d{2026, 3, 28, 12, 0};
  EXPECT_EQ(d.add_days(1).timestamp() - d.timestamp(), 23 * 3600.0);
  // The ambiguous 02:30 on 2026-10-25 is read as its first occurrence (CEST).
  DateTime amb{2026, 10, 25, 2, 30};
  EXPECT_EQ(amb.timestamp(), (DateTime{2026, 10, 25, 0, 30, 0, 0, 0}.timestamp()));
  EXPECT_EQ(DateTime::local_from_timestamp(amb.timestamp()), amb);
  // The second 02:30 has fold 1 and converts back to its own instant.
  const DateTime second = DateTime::local_from_timestamp(amb.timestamp() + 3600);
  EXPECT_EQ(second.hour, 2);
  EXPECT_EQ(second.fold, 1);
  EXPECT_EQ(second.timestamp(), amb.timestamp() + 3600);
  EXPECT_EQ(second.add_seconds(1800).hour, 3);
}

TEST(DateTime, Comparison) {
  // Offsets: by instant. 10:00+01:00 is 09:00 UTC, before 09:30+00:00.
  const DateTime a = DateTime::from_timestamp(DateTime{2026, 12, 14, 9, 0, 0, 0, 0}.timestamp(), 3600);
  const DateTime b{2026, 12, 14, 9, 30, 0, 0, 0};
  EXPECT_LT(a, b);
  EXPECT_EQ(a, DateTime::from_timestamp(a.timestamp(), 0));
  // Naive: by wall-clock fields; fold does not make two readings unequal.
  DateTime n1{2026, 10, 25, 2, 30};
  DateTime n2 = n1;
  n2.fold = 1;
  EXPECT_EQ(n1, n2);
  EXPECT_LT(n1, (DateTime{2026, 10, 25, 2, 31}));
  // A naive and an aware value are never equal.
  EXPECT_NE(b, (DateTime{2026, 12, 14, 9, 30}));
}

TEST(DateTime, ValidateAndFormat) {
  DateTime dt{2026, 12, 14, 10, 15, 0, 5};
  EXPECT_EQ(dt.isoformat(), "2026-12-14T10:15:00.000005");
  EXPECT_EQ(DateTime::from_timestamp(0, 19800).isoformat(), "1970-01-01T05:30:00+05:30");
  EXPECT_THROW((DateTime{2026, 2, 29}.validate()), ValueError);
  EXPECT_THROW((DateTime{2026, 1, 1, 24}.validate()), ValueError);
}
