// A small PID controller, as the grid-limit tier and the PV-surplus manager
// use it: error = set-point - input, proportional on the error, integral
// accumulated with the real time between calls and clamped to the output
// limits (anti-windup), derivative on the measurement, output clamped to the
// limits. No sample time: every call computes. Time comes from the daemon's
// clock (its monotonic seconds), so tests drive it by hand.
//
// `compute` is virtual so tests can put a scripted controller in its place.
#pragma once

#include <optional>
#include <utility>

namespace tavrik {

class PID {
 public:
  using Limits = std::pair<std::optional<double>, std::optional<double>>;

  PID(double kp = 1.0, double ki = 0.0, double kd = 0.0, double setpoint = 0.0,
      Limits output_limits = {std::nullopt, std::nullopt});
  virtual ~PID() = default;

  // Called once per cycle with the measured input; the clamped output, or
  // none while the controller is switched off (auto mode false).
  virtual std::optional<double> compute(double input);
  std::optional<double> operator()(double input) { return compute(input); }

  // Clears the accumulated state; the next call starts afresh.
  virtual void reset();

  // Gains and set-point may be changed at run time without a reset.
  double Kp, Ki, Kd;
  double setpoint;

  void set_tunings(double kp, double ki, double kd) {
    Kp = kp;
    Ki = ki;
    Kd = kd;
  }
  // Lower and upper output limit (none: unbounded). Clamps the integral and
  // the last output at once. Throws ValueError when lower > upper.
  void set_output_limits(Limits limits);
  const Limits& output_limits() const { return limits_; }

  // Switching auto mode off makes compute() answer the last output (none
  // before the first); switching it on again resets the state.
  void set_auto_mode(bool enabled);
  bool auto_mode() const { return auto_mode_; }

  // Components of the last output, for logging.
  double proportional() const { return proportional_; }
  double integral() const { return integral_; }
  double derivative() const { return derivative_; }
  std::optional<double> last_output() const { return last_output_; }

 private:
  double clamp(double v) const;

  Limits limits_;
  bool auto_mode_ = true;
  double proportional_ = 0.0;
  double integral_ = 0.0;
  double derivative_ = 0.0;
  double last_time_;
  std::optional<double> last_output_;
  std::optional<double> last_input_;
};

}  // namespace tavrik
