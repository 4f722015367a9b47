// The time texts the optimizer client reads and writes.
//
//   slot text    "2024-06-01T14:15:00+00:00"  a local wall-clock time with a
//                fixed "+00:00" label (no conversion): every time exchanged
//                with the cloud optimizer service has this form
//   sample text  "2024-06-01 14:15:00"        the public PV service's keys,
//                local wall-clock time
//   ISO 8601     "2024-06-01T14:15:00", "...Z", "...+02:00", fractions of a
//                second, a blank for the "T": the test forecast file and the
//                exchange-price source's current slot
//   UTC key      "2024-06-01T12:15:00Z"       the keys of the price series
//
// Parsers are strict about the fixed forms (two-digit fields, nothing
// trailing) and throw ValueError naming the text and the expected form. The
// date-times they give are naive (local) unless the text carried an offset.
#pragma once

#include <string>
#include <string_view>

#include "tavrik/core/clock.hpp"

namespace tavrik::optimizer {

inline constexpr std::string_view SLOT_TEXT_FORMAT = "%Y-%m-%dT%H:%M:%S+00:00";
inline constexpr std::string_view SAMPLE_TEXT_FORMAT = "%Y-%m-%d %H:%M:%S";

// Slot text of a wall-clock time (seconds kept, fractions dropped).
std::string slot_text(const DateTime& dt);
// The naive wall-clock time of a slot text.
DateTime parse_slot_text(std::string_view text);
// The naive wall-clock time of a sample text.
DateTime parse_sample_text(std::string_view text);
// "2024-06-01 14:15:00" (the date-time columns of the schedule files).
std::string sample_text(const DateTime& dt);

// An ISO 8601 date or date-time; an offset ("Z", "+HH:MM", "+HHMM", "+HH")
// makes the result aware, none leaves it naive.
DateTime parse_iso_datetime(std::string_view text);

// The wall-clock time `minutes` later, counted on the clock face (a DST change
// in between does not shift it), as adding a duration to a naive time does.
DateTime add_wall_minutes(const DateTime& dt, long long minutes);
DateTime add_wall_seconds(const DateTime& dt, double seconds);

// The UTC key of an instant: "2024-06-01T12:15:00Z", with ".ffffff" before
// the "Z" when the instant has a fraction of a second.
std::string utc_key(const DateTime& aware_or_local);

}  // namespace tavrik::optimizer
