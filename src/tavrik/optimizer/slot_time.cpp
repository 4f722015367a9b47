/*
 * Parses and formats the optimizer's date-time texts by hand at fixed character positions.
 * fixed_datetime reads the shared date-and-time head of the slot and sample forms, and checked
 * then runs DateTime::validate and reports any range error as the same format mismatch.
 * parse_iso_datetime instead advances a position through optional parts. The add_wall helpers do
 * their arithmetic with the offset cleared and then put the input's offset back; utc_key renders
 * an instant after converting it to UTC.
 */
#include "tavrik/optimizer/slot_time.hpp"

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"

namespace tavrik::optimizer {

namespace {

// Reads exactly n ASCII digits at pos; signs and blanks fail, and out is left unchanged when the
// text is too short or a character is not a digit.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char ch = text[i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

// Bounds-checked, so a short text fails the match instead of reading past its end.
bool at(std::string_view text, std::size_t pos, char ch) { return pos < text.size() && text[pos] == ch; }

// "YYYY-MM-DD<sep>HH:MM:SS" at the start of `text`; true when it matches.
bool fixed_datetime(std::string_view text, char sep, DateTime& dt) {
  // Fields are only read here, not range-checked; month 13 passes this step and is left to
  // validate.
  return digits(text, 0, 4, dt.year) && at(text, 4, '-') && digits(text, 5, 2, dt.month) &&
         at(text, 7, '-') && digits(text, 8, 2, dt.day) && at(text, 10, sep) &&
         digits(text, 11, 2, dt.hour) && at(text, 13, ':') && digits(text, 14, 2, dt.minute) &&
         at(text, 16, ':') && digits(text, 17, 2, dt.second);
}

[[noreturn]] void no_match(std::string_view text, std::string_view format) {
  throw ValueError(fmt::format("time data '{}' does not match format '{}'", text, format));
}

// A ValueError from validate is reported as a format mismatch naming the original text.
DateTime checked(DateTime dt, std::string_view text, std::string_view format) {
  try {
    dt.validate();
  } catch (const ValueError&) {
    no_match(text, format);
  }
  return dt;
}

[[noreturn]] void bad_iso(std::string_view text) {
  throw ValueError(fmt::format("Invalid isoformat string: '{}'", text));
}

}  // namespace

std::string slot_text(const DateTime& dt) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", dt.year, dt.month, dt.day,
                     dt.hour, dt.minute, dt.second);
}

std::string sample_text(const DateTime& dt) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", dt.year, dt.month, dt.day, dt.hour,
                     dt.minute, dt.second);
}

DateTime parse_slot_text(std::string_view text) {
  DateTime dt;
  // The length of 25 and the fixed tail refuse any other offset and any fraction:
  // "2024-06-01T14:15:00+02:00" fails although it is valid ISO 8601.
  if (text.size() != 25 || !fixed_datetime(text, 'T', dt) || text.substr(19) != "+00:00") {
    no_match(text, SLOT_TEXT_FORMAT);
  }
  return checked(dt, text, SLOT_TEXT_FORMAT);
}

DateTime parse_sample_text(std::string_view text) {
  DateTime dt;
  // Exactly 19 characters with a blank separator; a 'T' or any trailing text fails.
  if (text.size() != 19 || !fixed_datetime(text, ' ', dt)) no_match(text, SAMPLE_TEXT_FORMAT);
  return checked(dt, text, SAMPLE_TEXT_FORMAT);
}

DateTime parse_iso_datetime(std::string_view text) {
  DateTime dt;
  if (!(digits(text, 0, 4, dt.year) && at(text, 4, '-') && digits(text, 5, 2, dt.month) &&
        at(text, 7, '-') && digits(text, 8, 2, dt.day))) {
    bad_iso(text);
  }
  // A bare date of 10 characters skips the time part and keeps the DateTime default time fields.
  std::size_t pos = 10;
  if (pos < text.size()) {
    // After the separator the hour is required and minutes and seconds are optional in that order,
    // so "2024-06-01T14" parses.
    if (text[pos] != 'T' && text[pos] != ' ') bad_iso(text);
    ++pos;
    if (!digits(text, pos, 2, dt.hour)) bad_iso(text);
    pos += 2;
    if (at(text, pos, ':')) {
      if (!digits(text, pos + 1, 2, dt.minute)) bad_iso(text);
      pos += 3;
      if (at(text, pos, ':')) {
        if (!digits(text, pos + 1, 2, dt.second)) bad_iso(text);
        pos += 3;
        if (at(text, pos, '.') || at(text, pos, ',')) {
          ++pos;
          std::size_t n = 0;
          int micro = 0;
          // Only the first six fraction digits count and shorter fractions are padded: ".5" gives
          // 500000 microseconds and ".1234567" gives 123456.
          while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (n < 6) micro = micro * 10 + (text[pos] - '0');
            ++n;
            ++pos;
          }
          if (n == 0) bad_iso(text);
          for (std::size_t i = n; i < 6; ++i) micro *= 10;
          dt.microsecond = micro;
        }
      }
    }
    if (pos < text.size()) {
      const char sign = text[pos];
      // 'Z' is accepted only as the last character.
      if (sign == 'Z' && pos + 1 == text.size()) {
        dt.utc_offset_s = 0;
        pos += 1;
      } else if (sign == '+' || sign == '-') {
        int oh = 0;
        int om = 0;
        ++pos;
        if (!digits(text, pos, 2, oh)) bad_iso(text);
        pos += 2;
        // The colon and the minutes are optional, so "+0200", "+02:00" and "+02" all give 7200 s.
        if (at(text, pos, ':')) ++pos;
        if (pos < text.size()) {
          if (!digits(text, pos, 2, om)) bad_iso(text);
          pos += 2;
        }
        // Offsets up to 23:59 either way; "-05:30" gives -19800 s.
        if (pos != text.size() || oh > 23 || om > 59) bad_iso(text);
        const int off = oh * 3600 + om * 60;
        dt.utc_offset_s = sign == '-' ? -off : off;
      } else {
        // Any other character after the time, such as a second separator, fails.
        bad_iso(text);
      }
    }
  }
  try {
    dt.validate();
  } catch (const ValueError& e) {
    // Range errors from validate are reported with the text in the ISO message.
    throw ValueError(fmt::format("Invalid isoformat string: '{}' ({})", text, e.what()));
  }
  return dt;
}

// Offset and fold are cleared so the sum is taken on the clock fields alone; the input's offset is
// then copied back unchanged, even when the new time lies across a DST change.
DateTime add_wall_seconds(const DateTime& dt, double seconds) {
  DateTime face = dt;
  face.utc_offset_s = 0;
  face.fold = 0;
  DateTime out = face.add_seconds(seconds);
  out.utc_offset_s = dt.utc_offset_s;
  return out;
}

DateTime add_wall_minutes(const DateTime& dt, long long minutes) {
  return add_wall_seconds(dt, static_cast<double>(minutes) * 60.0);
}

// from_timestamp with offset 0 gives the instant's UTC fields: 16:30:00.25 at -05:00 gives
// "...T21:30:00.250000Z".
std::string utc_key(const DateTime& dt) {
  const DateTime u = DateTime::from_timestamp(dt.timestamp(), 0);
  std::string key = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", u.year, u.month, u.day,
                                u.hour, u.minute, u.second);
  if (u.microsecond) key += fmt::format(".{:06}", u.microsecond);
  key.push_back('Z');
  return key;
}

}  // namespace tavrik::optimizer
