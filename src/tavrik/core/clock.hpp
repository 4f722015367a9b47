// The daemon's one clock, and local wall-clock date-times.
//
// Nothing else reads the system time. Code asks `active_clock()` for the current
// clock; production uses the system clock, tests install a ManualClock with
// `ScopedClock` and drive time by hand (`advance`, `set`), so no test sleeps.
//
// Instants are seconds since the Unix epoch as double. DateTime is a calendar
// date and wall-clock time to the microsecond, either naive (local time, read
// through the process's TZ) or with a fixed UTC offset.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <tuple>
#include <optional>
#include <string>

namespace tavrik {

struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // Offset from UTC in seconds; none for a naive local date-time.
  std::optional<int> utc_offset_s;
  // For a naive wall-clock time that occurs twice (the hour repeated when
  // daylight saving ends): 0 the first occurrence, 1 the second.
  int fold = 0;

  // Naive local date-time of an instant (DST as the local zone has it).
  static DateTime local_from_timestamp(double ts);
  // Date-time of an instant at a fixed UTC offset.
  static DateTime from_timestamp(double ts, int utc_offset_s);

  // Seconds since the epoch. A naive value is read as local time; for a
  // wall-clock time that occurs twice (DST end) `fold` picks the occurrence,
  // a time skipped by DST start is read with the offset before the change.
  double timestamp() const;

  // Same wall-clock time `n` calendar days later (naive: local, DST-aware;
  // the result's fold is 0).
  DateTime add_days(int n) const;
  // Instant plus `seconds` of real time, in this value's zone (or local).
  DateTime add_seconds(double seconds) const;

  // Validates field ranges; throws ValueError naming the field.
  void validate() const;

  // "2026-12-14T10:15:00" (microseconds when non-zero, offset when aware).
  std::string isoformat() const;
  // "2026-12-14 10:15:00" (Python's str of a datetime).
  std::string str() const;

  // Two naive values compare by their wall-clock fields (fold aside); two
  // values with offsets, or a mix, compare by the instant they stand for.
  std::partial_ordering operator<=>(const DateTime& o) const;
  bool operator==(const DateTime& o) const;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch.
  virtual double now() const = 0;
  // Blocks for `seconds` (a manual clock just advances). Raises
  // KeyboardInterrupt at once when the process is interrupted before or
  // during the sleep (see interrupt.hpp).
  virtual void sleep(double seconds) = 0;
  // Monotonic seconds for measuring durations.
  virtual double monotonic() const { return now(); }

  DateTime local_now() const { return DateTime::local_from_timestamp(now()); }
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  void sleep(double seconds) override;
  double monotonic() const override;
};

// A clock that only moves when told to. `sleep` advances it.
//
// It has two readings, like the system's: `now()`, the wall clock, and
// `monotonic()`, which starts equal to it. `advance`, `set` and `sleep` let
// time pass: both move alike. `step` moves the wall clock alone, as a time
// sync or an operator setting the clock does; durations stay as they were.
// Safe to share between threads: a test moves it while a server thread of
// the fake nymea reads it (its lock-out runs on the active clock).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1700000000.0) : now_(start), monotonic_(start) {}
  double now() const override { return now_.load(); }
  double monotonic() const override { return monotonic_.load(); }
  // Instant; raises KeyboardInterrupt (without advancing) when interrupted.
  void sleep(double seconds) override;
  void advance(double seconds) {
    now_.fetch_add(seconds);
    monotonic_.fetch_add(seconds);
  }
  // Time passes up to `ts` (both readings move by the same amount).
  void set(double ts) { advance(ts - now_.load()); }
  // The wall clock jumps by `seconds` (either way); monotonic() stays.
  void step(double seconds) { now_.fetch_add(seconds); }
  // Total seconds slept through `sleep`.
  double slept() const { return slept_.load(); }

 private:
  std::atomic<double> now_;
  std::atomic<double> monotonic_;
  std::atomic<double> slept_{0.0};
};

// The current clock (the system clock unless a test installed another).
Clock& active_clock();

// Installs `c` as the current clock for the lifetime of this object (other
// threads see the change; the clock must outlive their reads).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// Seconds from `earlier` to `later` counted on the clock face: their
// wall-clock fields as if both were UTC (a DST change in between adds or
// removes nothing; offsets are ignored).
double wall_clock_difference(const DateTime& later, const DateTime& earlier);

// Index of the slot of `slot_s` seconds that holds `at`, counted on the clock
// face from `origin` (the wall-clock difference divided by the slot length,
// rounded down; negative before the origin). A day on which the clocks
// change still has its quarter hours at the same indices as any other day:
// this is how the energy manager numbers its slots.
long long wall_clock_slot_index(const DateTime& at, const DateTime& origin, double slot_s);

// Sets the process's time zone (e.g. "Europe/Berlin") for local time
// conversions; used by tests. Restores nothing by itself.
void set_time_zone(const std::string& tz);

}  // namespace tavrik
