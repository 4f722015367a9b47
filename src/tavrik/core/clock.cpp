/*
 * Calendar and time-zone arithmetic for DateTime, plus the process-wide clock. Dates convert to
 * and from day counts since 1970-01-01. A naive local time becomes an instant by trying the
 * offsets in force a day before and a day after it, which yields none, one or two matches around
 * an offset change; `fold` chooses between two. active_clock returns the clock held in an atomic
 * slot. ScopedClock swaps a clock in and restores the previous one on destruction, so scopes must
 * nest.
 */
#include "tavrik/core/clock.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/interrupt.hpp"

namespace tavrik {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so the leap day ends it; eras of 400 years (146097 days) keep
  // remainders non-negative, and the last constant makes 1970-01-01 give 0: year 1969, era 4, yoe
  // 369, doy 306, doe 135080, 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // For negative counts the era is rounded toward minus infinity, so doe stays within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their calendar year is one more.
  y = static_cast<int>(yy + (m <= 2));
}

int days_in_month(int y, int m) {
  static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return dm[m - 1];
}

// Wall-clock fields as if UTC, in whole seconds since the epoch.
std::int64_t wall_seconds(const DateTime& dt) {
  return days_from_civil(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day)) *
             86400 +
         dt.hour * 3600 + dt.minute * 60 + dt.second;
}

DateTime from_wall_seconds(std::int64_t s, int micro) {
  DateTime dt;
  // Floor division: -1 s gives day -1 and remainder 86399, which is 1969-12-31 23:59:59.
  std::int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  std::int64_t rem = s - days * 86400;
  civil_from_days(days, dt.year, dt.month, dt.day);
  dt.hour = static_cast<int>(rem / 3600);
  dt.minute = static_cast<int>(rem % 3600 / 60);
  dt.second = static_cast<int>(rem % 60);
  dt.microsecond = micro;
  return dt;
}

// Local UTC offset in force at instant `t`.
long local_offset_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// The instants whose local wall-clock time is `wall` (wall-clock fields as
// seconds): none in a gap, two in the repeated hour (earlier first).
int local_candidates(std::int64_t wall, std::int64_t out[2]) {
  // Only the offsets a day before and a day after are tried, so at most one offset change within
  // that span is found.
  const long off_a = local_offset_at(static_cast<std::time_t>(wall - 86400));
  const long off_b = local_offset_at(static_cast<std::time_t>(wall + 86400));
  int n = 0;
  for (long off : {off_a, off_b}) {
    const std::int64_t cand = wall - off;
    // A candidate stands only if the offset used to build it is the one in force at it; this
    // rejects both in a skipped hour and keeps both in a repeated one.
    if (local_offset_at(static_cast<std::time_t>(cand)) != off) continue;
    // When both sides share one offset, the same instant would otherwise appear twice.
    if (n == 1 && out[0] == cand) continue;
    out[n++] = cand;
  }
  // Earliest first, so fold 0 selects the first occurrence of a repeated wall time.
  if (n == 2 && out[1] < out[0]) std::swap(out[0], out[1]);
  return n;
}

std::int64_t local_wall_to_utc(std::int64_t wall, int fold) {
  std::int64_t c[2];
  const int n = local_candidates(wall, c);
  if (n == 2) return fold ? c[1] : c[0];
  if (n == 1) return c[0];
  // A skipped wall time: read it with the offset before the change.
  return wall - local_offset_at(static_cast<std::time_t>(wall - 86400));
}

void split(double ts, std::int64_t& whole, int& micro) {
  // Round to the microsecond first, like Python's datetime.fromtimestamp.
  const double us_total = std::nearbyint(ts * 1e6);
  const auto us = static_cast<std::int64_t>(us_total);
  // Floor division again: -0.5 s gives whole -1 and micro 500000.
  whole = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  micro = static_cast<int>(us - whole * 1000000);
}

// Read by every thread that asks for the time (the fake nymea's server
// thread too), replaced by a test's ScopedClock.
std::atomic<Clock*>& clock_slot() {
  // Function-local statics initialise on first use, independent of static initialisation order
  // across files.
  static SystemClock system_clock;
  static std::atomic<Clock*> current{&system_clock};
  return current;
}

}  // namespace

DateTime DateTime::local_from_timestamp(double ts) {
  std::int64_t whole = 0;
  int micro = 0;
  split(ts, whole, micro);
  const long off = local_offset_at(static_cast<std::time_t>(whole));
  DateTime dt = from_wall_seconds(whole + off, micro);
  std::int64_t c[2];
  // fold marks the second reading of a wall time that occurs twice, so timestamp() maps it back to
  // the same instant.
  if (local_candidates(whole + off, c) == 2 && whole == c[1]) dt.fold = 1;
  return dt;
}

DateTime DateTime::from_timestamp(double ts, int utc_offset_s) {
  std::int64_t whole = 0;
  int micro = 0;
  split(ts, whole, micro);
  DateTime dt = from_wall_seconds(whole + utc_offset_s, micro);
  dt.utc_offset_s = utc_offset_s;
  return dt;
}

double DateTime::timestamp() const {
  const std::int64_t wall = wall_seconds(*this);
  // A fixed offset converts exactly; a naive value goes through the local zone and its fold.
  const std::int64_t utc = utc_offset_s ? wall - *utc_offset_s : local_wall_to_utc(wall, fold);
  return static_cast<double>(utc) + microsecond / 1e6;
}

DateTime DateTime::add_days(int n) const {
  // Adds calendar days to the wall-clock fields, so across a DST change the real time elapsed
  // differs from n × 86400 s.
  DateTime dt = from_wall_seconds(wall_seconds(*this) + static_cast<std::int64_t>(n) * 86400,
                                  microsecond);
  dt.utc_offset_s = utc_offset_s;
  dt.fold = 0;
  return dt;
}

DateTime DateTime::add_seconds(double seconds) const {
  // Unlike add_days, this adds real elapsed seconds through the instant.
  const double ts = timestamp() + seconds;
  return utc_offset_s ? from_timestamp(ts, *utc_offset_s) : local_from_timestamp(ts);
}

void DateTime::validate() const {
  auto bad = [](const char* field, int v) {
    throw ValueError(fmt::format("{} {} is out of range", field, v));
  };
  if (year < 1 || year > 9999) bad("year", year);
  if (month < 1 || month > 12) bad("month", month);
  if (day < 1 || day > days_in_month(year, month)) bad("day", day);
  if (hour < 0 || hour > 23) bad("hour", hour);
  if (minute < 0 || minute > 59) bad("minute", minute);
  if (second < 0 || second > 59) bad("second", second);
  if (microsecond < 0 || microsecond > 999999) bad("microsecond", microsecond);
}

std::partial_ordering DateTime::operator<=>(const DateTime& o) const {
  // Two naive values compare field by field; if either carries an offset, both go through
  // timestamp(), which reads a naive one as local time.
  if (!utc_offset_s && !o.utc_offset_s) {
    const auto a = std::tie(year, month, day, hour, minute, second, microsecond);
    const auto b = std::tie(o.year, o.month, o.day, o.hour, o.minute, o.second, o.microsecond);
    return a <=> b;
  }
  return timestamp() <=> o.timestamp();
}

bool DateTime::operator==(const DateTime& o) const {
  // A naive and an offset-carrying value never compare equal, even for the same instant.
  if (utc_offset_s.has_value() != o.utc_offset_s.has_value()) return false;
  return (*this <=> o) == 0;
}

std::string DateTime::isoformat() const {
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour,
                              minute, second);
  if (microsecond) s += fmt::format(".{:06}", microsecond);
  if (utc_offset_s) {
    const int off = *utc_offset_s;
    const int a = off < 0 ? -off : off;
    s += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return s;
}

std::string DateTime::str() const {
  std::string s = isoformat();
  // Index 10 holds the 'T' after YYYY-MM-DD.
  s[10] = ' ';
  return s;
}

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) { interrupt::interruptible_sleep(seconds); }

double SystemClock::monotonic() const {
  using namespace std::chrono;
  // The steady clock does not jump when the system time is set, so it suits measuring intervals.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void ManualClock::sleep(double seconds) {
  // Time moves instantly, but an interrupt request still stops a test loop of sleeps.
  interrupt::check_interrupt();
  slept_.fetch_add(seconds);
  advance(seconds);
}

Clock& active_clock() { return *clock_slot().load(); }

// exchange hands back the clock in place, which the destructor restores.
ScopedClock::ScopedClock(Clock& c) : previous_(clock_slot().exchange(&c)) {}
ScopedClock::~ScopedClock() { clock_slot().store(previous_); }

void set_time_zone(const std::string& tz) {
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

double wall_clock_difference(const DateTime& later, const DateTime& earlier) {
  // Wall-clock fields are compared as if UTC, so a day across a DST change counts 86400 s whatever
  // real time passed.
  const auto whole = static_cast<double>(wall_seconds(later) - wall_seconds(earlier));
  return whole + (later.microsecond - earlier.microsecond) / 1e6;
}

long long wall_clock_slot_index(const DateTime& at, const DateTime& origin, double slot_s) {
  // floor gives negative indices before the origin: with 60 s slots, 90 s after gives 1 and 30 s
  // before gives -1.
  return static_cast<long long>(std::floor(wall_clock_difference(at, origin) / slot_s));
}

}  // namespace tavrik
