#include "tavrik/core/helpers.hpp"

#include <fmt/format.h>

#include <cmath>
#include <tuple>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik {

namespace {

// Instants a DateTime can hold (0001-01-01 to 9999-12-31), with a day of
// margin on each side for any UTC offset.
constexpr double MIN_TIMESTAMP = -62135596800.0 + 86400.0;
constexpr double MAX_TIMESTAMP = 253402300799.0 - 86400.0;

// Fields compared in calendar order; both values are in the same zone.
bool earlier_or_equal(const DateTime& a, const DateTime& b) {
  auto fields = [](const DateTime& d) {
    return std::tuple(d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond);
  };
  return fields(a) <= fields(b);
}

}  // namespace

std::string Numeric::repr() const {
  if (integer_) return tavrik::repr(static_cast<long long>(value_));
  return tavrik::repr(value_);
}

std::ostream& operator<<(std::ostream& os, const Numeric& n) { return os << n.repr(); }

DateTime round_time(const std::optional<DateTime>& dt, double round_to, std::string_view to) {
  if (round_to == 0) throw ZeroDivisionError("round_time: step of 0 seconds");
  if (!std::isfinite(round_to) || round_to < 0) {
    throw ValueError(fmt::format("round_time: step must be a positive number, got {}",
                                 tavrik::repr(round_to)));
  }

  double seconds = 0.0;
  std::optional<int> offset;
  if (dt) {
    dt->validate();
    seconds = dt->timestamp();
    offset = dt->utc_offset_s;
  } else {
    // The clock's instant to the microsecond, as the local time it names; taken
    // directly so the repeated hour at the end of DST is not misread.
    seconds = std::nearbyint(active_clock().now() * 1e6) / 1e6;
  }

  const double quotient = seconds / round_to;
  const double steps = to == "down" ? std::floor(quotient) : std::ceil(quotient);
  const double result = steps * round_to;
  if (!(result >= MIN_TIMESTAMP && result <= MAX_TIMESTAMP)) {
    throw ValueError("round_time: result is out of the range of a date-time");
  }
  return offset ? DateTime::from_timestamp(result, *offset) : DateTime::local_from_timestamp(result);
}

DateTime next_datetime(const DateTime& current, int hour, const TimeFields& fields) {
  DateTime candidate = current;
  candidate.hour = hour;
  if (fields.minute) candidate.minute = *fields.minute;
  if (fields.second) candidate.second = *fields.second;
  if (fields.microsecond) candidate.microsecond = *fields.microsecond;
  candidate.validate();
  current.validate();
  // Only time-of-day fields change, so at most one day is added.
  while (earlier_or_equal(candidate, current)) candidate = candidate.add_days(1);
  candidate.validate();  // the day after 9999-12-31 does not exist
  return candidate;
}

double next_timestamp(const DateTime& current, int hour, const TimeFields& fields) {
  return next_datetime(current, hour, fields).timestamp();
}

std::string MeanAggregator::repr() const {
  return fmt::format("MeanAggregator(total={}, samples={})", tavrik::repr(total_), count_);
}

}  // namespace tavrik
