// Schedules: named value series over one planning period.
//
// A series holds points (instant, value) and answers, for any instant, the
// value of the latest point at or before it (a step function). It covers the
// time from one hour before its first point to one hour after its last point;
// outside that range the series' default is answered with warning 53.
//
//   Schedule s(start, end, Context{uuid, 12.5, "07:30:00"});
//   s.add_schedule("max_curr", points, 6);      // or add_default_schedule("max_curr", 32)
//   double amps = s.get_schedule_val("max_curr", active_clock().local_now());
//   s.context()->req_energy = 0;                 // the context is shared, not copied
//
// Values keep their number kind where it shows: the default comes back as it
// was given (`6` stays an integer), interpolated values are reals.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/helpers.hpp"

namespace tavrik {

// Points of a series: (wall-clock instant, value), normally in time order.
using ScheduledValue = std::pair<DateTime, Numeric>;
using ScheduledValues = std::vector<ScheduledValue>;

// What a charge-point schedule is for.
struct Context {
  std::string uuid;           // the charging configuration's unique identifier
  double req_energy = 0.0;    // energy the car still needs, kWh
  std::string target_time;    // charging target time of day, "HH:MM:SS"

  // "{'uuid': '...', 'req_energy': 12.5, 'target_time': '07:30:00'}"
  std::string repr() const;
  bool operator==(const Context&) const = default;
};

// Previous-value interpolation over points given in any order (ordered by x,
// stably). A query below the smallest or above the largest x throws RangeError.
class StepFunction {
 public:
  // `x` and `y` of equal length, at least one point; throws ValueError otherwise.
  StepFunction(std::vector<double> x, std::vector<double> y);

  // y of the last point (in x order) whose x <= t.
  double operator()(double t) const;

  double min_x() const { return x_.front(); }
  double max_x() const { return x_.back(); }

 private:
  std::vector<double> x_;
  std::vector<double> y_;
};

class Schedule {
 public:
  // Guard added before the first and after the last point of a series, s.
  static constexpr double GUARD_S = 3600.0;

  Schedule(DateTime start, DateTime end, std::optional<Context> context = std::nullopt);

  const DateTime& start() const { return start_; }
  const DateTime& end() const { return end_; }
  // The context, handed out by reference: changes are seen by every reader.
  std::optional<Context>& context() { return context_; }
  const std::optional<Context>& context() const { return context_; }

  // A constant series: points (start, value) and (end, value), default value.
  // Replaces an earlier series of that name; the step function is built at the
  // first query.
  void add_default_schedule(const std::string& name, Numeric default_value);

  // Sets the default, then installs `values` when the first point is not
  // before `start` and the last not after `end` (error 16 otherwise, earlier
  // points kept). An empty list throws IndexError after the default is set.
  void add_schedule(const std::string& name, ScheduledValues values, Numeric default_value);

  // The series' value at `ts` (a real), or its default as stored (warning 53)
  // when `ts` is outside the covered range or the series has no points.
  // Throws MissingValueError for a name with neither points nor default.
  Numeric get_schedule_val(const std::string& name, const DateTime& ts) const;

  // <name>_default and <name>_raw; MissingValueError when not stored.
  Numeric get_default(const std::string& name) const;
  const ScheduledValues& get_raw(const std::string& name) const;
  bool has_default(const std::string& name) const;
  bool has_raw(const std::string& name) const;
  // True once the step function of the name has been built.
  bool has_fit(const std::string& name) const;

  // The values other parts read by name.
  Numeric max_curr_default() const { return get_default("max_curr"); }
  const ScheduledValues& max_curr_raw() const { return get_raw("max_curr"); }
  Numeric sg_ready_default() const { return get_default("sg_ready"); }

 private:
  struct Series {
    std::optional<Numeric> default_value;
    std::optional<ScheduledValues> raw;
    std::optional<StepFunction> fit;
  };

  // Builds the step function of `name` from its points (with guard points).
  void _gen_fit(const std::string& name) const;

  DateTime start_;
  DateTime end_;
  std::optional<Context> context_;
  // The step function is a cache built on first query, hence mutable.
  mutable std::map<std::string, Series> series_;
};

}  // namespace tavrik
