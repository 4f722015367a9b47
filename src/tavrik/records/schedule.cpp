/*
 * Holds named series of time-stamped values within a fixed start–end window and answers the value
 * of a series at a given instant. Each series may have a default, a list of raw points and a
 * lazily built StepFunction fit. Adding points resets the fit, and the next query rebuilds it from
 * the raw points plus one guard point on each side. A query outside the fit's range, or on a
 * series that has a default but no points, logs a warning and returns the default instead of
 * failing.
 */
#include "tavrik/records/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik {

namespace {

// Function-local static, so the logger is looked up once, on first use.
logging::Logger& schedule_log() {
  static logging::Logger& logger = logging::get_logger("tavrik.schedule");
  return logger;
}

void warn_default_used(const std::string& reason) {
  schedule_log().warning(logging::Code(53), "Failed to interpolate schedule {}. Using default value.",
                py(json{{"error", reason}}));
}

}  // namespace

std::string Context::repr() const {
  return fmt::format("{{'uuid': {}, 'req_energy': {}, 'target_time': {}}}", tavrik::repr(uuid),
                     tavrik::repr(req_energy), tavrik::repr(target_time));
}

// Sorts the points by x through an index permutation so each y stays paired with its x; the stable
// sort keeps points with equal x in the order given. Both vectors must be non-empty and of equal
// length.
StepFunction::StepFunction(std::vector<double> x, std::vector<double> y) {
  if (x.size() != y.size()) {
    throw ValueError(fmt::format("step function: {} x values but {} y values", x.size(),
                                 y.size()));
  }
  if (x.empty()) throw ValueError("step function: no points");
  std::vector<std::size_t> order(x.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  x_.reserve(x.size());
  y_.reserve(y.size());
  for (std::size_t i : order) {
    x_.push_back(x[i]);
    y_.push_back(y[i]);
  }
}

double StepFunction::operator()(double t) const {
  // Written so that a NaN query is out of range too.
  if (!(t >= x_.front() && t <= x_.back())) {
    throw RangeError(fmt::format("{} is outside the interpolation range [{}, {}]",
                                 tavrik::repr(t), tavrik::repr(x_.front()),
                                 tavrik::repr(x_.back())));
  }
  // Returns the y of the last point whose x is not greater than t. With x {0, 10, 20} and y {1, 2,
  // 3}, t = 15 finds 20 and gives 2, while t = 20 finds end and gives 3. Among equal x values, the
  // one given last wins.
  const auto it = std::upper_bound(x_.begin(), x_.end(), t);
  return y_[static_cast<std::size_t>(it - x_.begin()) - 1];
}

Schedule::Schedule(DateTime start, DateTime end, std::optional<Context> context)
    : start_(start), end_(end), context_(std::move(context)) {}

// Replaces any earlier points of the series with a flat line from start to end at the default
// value.
void Schedule::add_default_schedule(const std::string& name, Numeric default_value) {
  Series& s = series_[name];
  s.default_value = default_value;
  s.raw = ScheduledValues{{start_, default_value}, {end_, default_value}};
  s.fit.reset();  // a step function of earlier points must not answer for these
}

void Schedule::add_schedule(const std::string& name, ScheduledValues values,
                            Numeric default_value) {
  // The default is stored, and the series created, even when the points are then rejected below.
  Series& s = series_[name];
  s.default_value = default_value;
  if (values.empty()) {
    throw IndexError(fmt::format("schedule {}: list of points is empty", tavrik::repr(name)));
  }
  // Only the first and last points are checked against the window. On failure the error is logged,
  // and any earlier points and fit of this series are kept.
  if (values.front().first.timestamp() >= start_.timestamp() &&
      values.back().first.timestamp() <= end_.timestamp()) {
    s.raw = std::move(values);
    s.fit.reset();
    _gen_fit(name);
  } else {
    schedule_log().error(logging::Code(16),
                "Start and end values not within start and end of Schedule instance");
  }
}

// Declared const yet stores a rebuilt fit, so get_schedule_val can build it on demand.
void Schedule::_gen_fit(const std::string& name) const {
  const auto it = series_.find(name);
  if (it == series_.end() || !it->second.raw) {
    throw MissingValueError(fmt::format("Schedule has no value {}", tavrik::repr(name + "_raw")));
  }
  Series& s = it->second;
  const ScheduledValues& raw = *s.raw;
  std::vector<double> x;
  std::vector<double> y;
  x.reserve(raw.size() + 2);
  y.reserve(raw.size() + 2);
  for (const auto& [when, value] : raw) {
    x.push_back(when.timestamp());
    y.push_back(value.value());
  }
  // Guard points relative to the first and the last point of the list.
  const double first_x = x.front(), last_x = x.back();
  const double first_y = y.front(), last_y = y.back();
  // The guard points widen the fit's range by GUARD_S on each side, so a query just before the
  // first point or just after the last one answers the nearest value instead of falling back to
  // the default.
  x.push_back(first_x - GUARD_S);
  y.push_back(first_y);
  x.push_back(last_x + GUARD_S);
  y.push_back(last_y);
  s.fit.emplace(std::move(x), std::move(y));
}

Numeric Schedule::get_schedule_val(const std::string& name, const DateTime& ts) const {
  const auto it = series_.find(name);
  if (it == series_.end()) {
    throw MissingValueError(fmt::format("Schedule has no value {}", tavrik::repr(name + "_raw")));
  }
  Series& s = it->second;
  if (!s.raw) {
    // Points rejected (or never given) but a default set: answer the default
    // rather than fail every cycle of the caller.
    if (!s.default_value) {
      throw MissingValueError(
          fmt::format("Schedule has no value {}", tavrik::repr(name + "_raw")));
    }
    warn_default_used(fmt::format("schedule {} has no points", name));
    return *s.default_value;
  }
  // The fit is absent after add_default_schedule or a reset, and it is built here from the raw
  // points.
  if (!s.fit) _gen_fit(name);
  const double t = ts.timestamp();
  try {
    return Numeric((*s.fit)(t));
  } catch (const RangeError& e) {
    warn_default_used(e.what());
    return get_default(name);
  }
}

Numeric Schedule::get_default(const std::string& name) const {
  const auto it = series_.find(name);
  if (it == series_.end() || !it->second.default_value) {
    throw MissingValueError(
        fmt::format("Schedule has no value {}", tavrik::repr(name + "_default")));
  }
  return *it->second.default_value;
}

const ScheduledValues& Schedule::get_raw(const std::string& name) const {
  const auto it = series_.find(name);
  if (it == series_.end() || !it->second.raw) {
    throw MissingValueError(fmt::format("Schedule has no value {}", tavrik::repr(name + "_raw")));
  }
  return *it->second.raw;
}

bool Schedule::has_default(const std::string& name) const {
  const auto it = series_.find(name);
  return it != series_.end() && it->second.default_value.has_value();
}

bool Schedule::has_raw(const std::string& name) const {
  const auto it = series_.find(name);
  return it != series_.end() && it->second.raw.has_value();
}

bool Schedule::has_fit(const std::string& name) const {
  const auto it = series_.find(name);
  return it != series_.end() && it->second.fit.has_value();
}

}  // namespace tavrik
