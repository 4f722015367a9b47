/*
 * Implements the PID controller: compute() reads the active clock on each call, integrates the
 * error over the elapsed time, and clamps both the integral and the summed output to the limits.
 * reset(), set_auto_mode() and set_output_limits() keep the stored state within those limits.
 */
#include "tavrik/core/pid.hpp"

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"

namespace tavrik {

PID::PID(double kp, double ki, double kd, double setpoint_, Limits output_limits)
    : Kp(kp), Ki(ki), Kd(kd), setpoint(setpoint_), last_time_(active_clock().monotonic()) {
  set_output_limits(output_limits);
}

double PID::clamp(double v) const {
  if (limits_.second && v > *limits_.second) return *limits_.second;
  if (limits_.first && v < *limits_.first) return *limits_.first;
  return v;
}

std::optional<double> PID::compute(double input) {
  if (!auto_mode_) return last_output_;
  const double now = active_clock().monotonic();
  double dt = now - last_time_;
  // A zero or negative interval would make the derivative divide by zero; 1e-16 keeps it finite.
  if (dt <= 0.0) dt = 1e-16;
  const double error = setpoint - input;
  // With no previous input, the first call gets a d_input of 0 and so a zero derivative.
  const double d_input = input - (last_input_ ? *last_input_ : input);
  proportional_ = Kp * error;
  integral_ = clamp(integral_ + Ki * error * dt);
  derivative_ = -Kd * d_input / dt;
  const double output = clamp(proportional_ + integral_ + derivative_);
  last_output_ = output;
  last_input_ = input;
  last_time_ = now;
  return output;
}

void PID::reset() {
  proportional_ = 0.0;
  // clamp(0.0) keeps the integral inside limits that exclude zero; limits (2, 5) give 2.
  integral_ = clamp(0.0);
  derivative_ = 0.0;
  last_time_ = active_clock().monotonic();
  last_output_.reset();
  last_input_.reset();
}

void PID::set_output_limits(Limits limits) {
  if (limits.first && limits.second && *limits.first > *limits.second)
    throw ValueError("lower output limit must be less than upper output limit");
  limits_ = limits;
  integral_ = clamp(integral_);
  if (last_output_) last_output_ = clamp(*last_output_);
}

void PID::set_auto_mode(bool enabled) {
  if (enabled && !auto_mode_) reset();
  auto_mode_ = enabled;
}

}  // namespace tavrik
