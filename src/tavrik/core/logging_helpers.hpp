// Event codes on log records, the code-aware formatters, and the log of a
// condition that holds over many cycles.
//
// A log call hands its event code over with the record; these formatters
// render it into the record field `codemsg`: "E"/"W"/"I" (level exactly
// error, exactly warning, anything else) + "TAVRIK" + the code zero-padded to
// at least four digits, or "-" when the record has no code.
//
// `ConditionLog`: the control cycle runs every half second, so a warning
// about a condition that stays (a current below the charger's minimum, a
// level above the operator's limit, a setting that cannot be used) would be
// written twice a second for as long as it lasts. A `ConditionLog` kept by the
// code that finds the condition writes the message at its level when the
// condition starts and when it changes, at debug (without the code) while it
// holds unchanged, and one info line "No longer the case: <message>" when the
// caller reports it gone; the next report is a start again. What counts as a
// change is the caller's key: the values that define the condition (the
// minimum current, the operator's level), so that a message that also carries
// a value of the moment (the requested current) does not start over each
// cycle. One object per condition; it keeps the key and the last message
// only, and formats nothing for a repeat while debug is off.
//
// A condition that may flap (a device on a weak link, offline every other
// cycle) gets a hold time: its end is said only once it has stayed away that
// long, and a report within the hold time goes on with the same condition (a
// repeat at debug, or a change at its level). Its finder then reports the end
// every cycle while the condition stays away, and `holds()` stays true until
// the end is said.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrik/core/log.hpp"

namespace tavrik::logging_helpers {

// Line formats of the daemon: with time stamp on a colour terminal, without
// otherwise.
inline constexpr const char* COLOR_LINE_FORMAT =
    "%(asctime)s,%(name)s %(levelname)s %(codemsg)s %(message)s";
inline constexpr const char* PLAIN_LINE_FORMAT = "%(name)s %(levelname)s %(codemsg)s %(message)s";

// The text of `codemsg` for a level and an optional code.
std::string render_codemsg(int levelno, const std::optional<long long>& code);

// Sets `codemsg` on the record and returns it.
logging::LogRecord& _error_code_format(const logging::Formatter* formatter,
                                       logging::LogRecord& record);

class SafeFormatter : public logging::Formatter {
 public:
  using logging::Formatter::Formatter;
  std::string format(logging::LogRecord& record) const override;
};

class SafeColoredFormatter : public logging::ColoredFormatter {
 public:
  using logging::ColoredFormatter::ColoredFormatter;
  std::string format(logging::LogRecord& record) const override;
};

// Makes the coloured-output facility create SafeColoredFormatter from now on.
// Formatters made before keep their type. Idempotent.
void monkey_patch_formatter();

class ConditionLog {
 public:
  ConditionLog() = default;
  // With a hold time in seconds (of the monotonic clock).
  explicit ConditionLog(double hold_s) : hold_s_(hold_s) {}

  // The condition holds now: logs at `level` (with `code`) when it started or
  // its key changed since the last report, else at debug.
  template <class... A>
  void report(logging::Logger& log, int level, std::optional<long long> code, std::string_view key,
              fmt::format_string<A...> f, A&&... a) {
    gone_since_.reset();
    if (key_ && *key_ == key) {
      if (log.is_enabled_for(logging::DEBUG)) {
        log.log(logging::DEBUG, std::nullopt, fmt::format(f, std::forward<A>(a)...));
      }
      return;
    }
    key_.emplace(key);
    message_ = fmt::format(f, std::forward<A>(a)...);
    log.log(level, code, message_);
  }
  template <class... A>
  void warning(logging::Logger& log, logging::Code code, std::string_view key,
               fmt::format_string<A...> f, A&&... a) {
    report(log, logging::WARNING, code.value, key, f, std::forward<A>(a)...);
  }
  template <class... A>
  void error(logging::Logger& log, logging::Code code, std::string_view key,
             fmt::format_string<A...> f, A&&... a) {
    report(log, logging::ERROR, code.value, key, f, std::forward<A>(a)...);
  }

  // The condition no longer holds: says so once (info) when it was reported;
  // with a hold time, once it has been away for that long.
  void clear(logging::Logger& log);
  // Forgets the condition without a word (the code that found it stopped
  // looking, e.g. after a change of mode).
  void forget() {
    key_.reset();
    message_.clear();
    gone_since_.reset();
  }
  // Reported and its end not yet said.
  bool holds() const { return key_.has_value(); }

 private:
  std::optional<std::string> key_;
  std::string message_;
  double hold_s_ = 0.0;
  std::optional<double> gone_since_;  // monotonic time of the first clear() in a row
};

}  // namespace tavrik::logging_helpers
