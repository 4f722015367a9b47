/*
 * Drives the PID controller against a manual clock so that the time between calls is set exactly.
 * The tests check the proportional sign, the output and integral clamps, derivative on
 * measurement, reset against retune, and manual mode.
 */
#include <gtest/gtest.h>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/pid.hpp"

using namespace tavrik;

class PidTest : public ::testing::Test {
 protected:
  // The clock starts at 1000 s; only the advances between calls feed the integral and derivative
  // terms.
  ManualClock mc{1000.0};
  ScopedClock scope{mc};
};

TEST_F(PidTest, ProportionalSignAndClamp) {
  PID pid(0.5, 0.0, 0.0, 100.0, {-10.0, 10.0});
  EXPECT_DOUBLE_EQ(*pid(96.0), 2.0);    // error 4 -> +2
  EXPECT_DOUBLE_EQ(*pid(104.0), -2.0);  // error -4 -> -2
  EXPECT_DOUBLE_EQ(*pid(0.0), 10.0);    // clamped above
  EXPECT_DOUBLE_EQ(*pid(500.0), -10.0); // clamped below
}

TEST_F(PidTest, IntegralUsesClockTimeAndIsClampedToLimits) {
  PID pid(0.0, 1.0, 0.0, 10.0, {std::nullopt, 25.0});
  mc.advance(2.0);
  EXPECT_DOUBLE_EQ(*pid(0.0), 20.0);  // 1 * 10 * 2 s
  mc.advance(2.0);
  EXPECT_DOUBLE_EQ(*pid(0.0), 25.0);  // would be 40, integral clamped
  EXPECT_DOUBLE_EQ(pid.integral(), 25.0);
  mc.advance(1.0);
  // Error is 10 - 20 = -10 over 1 s, so the clamped integral of 25 falls by 10 to 15 at once.
  EXPECT_DOUBLE_EQ(*pid(20.0), 15.0);  // no wind-up: unwinds at once
}

TEST_F(PidTest, DerivativeOnMeasurementNotOnSetpointChanges) {
  PID pid(0.0, 0.0, 2.0, 0.0);
  mc.advance(1.0);
  EXPECT_DOUBLE_EQ(*pid(5.0), 0.0);  // first call: no derivative kick
  pid.setpoint = 1000.0;
  mc.advance(1.0);
  EXPECT_DOUBLE_EQ(*pid(5.0), 0.0);  // set-point jump gives no kick
  mc.advance(0.5);
  EXPECT_DOUBLE_EQ(*pid(6.0), -4.0);  // -Kd * 1 / 0.5
}

TEST_F(PidTest, ResetClearsStateRetuneKeepsIt) {
  PID pid(0.0, 1.0, 0.0, 10.0);
  mc.advance(1.0);
  pid(0.0);
  EXPECT_DOUBLE_EQ(pid.integral(), 10.0);
  pid.set_tunings(0.0, 2.0, 0.0);  // retune: integral kept
  EXPECT_DOUBLE_EQ(pid.integral(), 10.0);
  mc.advance(1.0);
  // With Ki now 2, one more second at error 10 adds 20 to the kept 10, giving 30.
  EXPECT_DOUBLE_EQ(*pid(0.0), 30.0);
  pid.reset();
  EXPECT_DOUBLE_EQ(pid.integral(), 0.0);
  EXPECT_FALSE(pid.last_output().has_value());
  mc.advance(1.0);
  EXPECT_DOUBLE_EQ(*pid(0.0), 20.0);
}

TEST_F(PidTest, LimitsAndAutoMode) {
  PID pid(1.0);
  EXPECT_THROW(pid.set_output_limits({5.0, 1.0}), ValueError);
  pid.set_auto_mode(false);
  EXPECT_FALSE(pid(3.0).has_value());
  pid.set_auto_mode(true);
  // The set-point defaults to 0 here, so Kp 1 at measurement 3 gives -3.
  EXPECT_DOUBLE_EQ(*pid(3.0), -3.0);
}
