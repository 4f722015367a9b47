/*
 * Fills a record's codemsg before the base formatters expand the line, makes the coloured factory
 * produce such formatters, and says when a ConditionLog condition has ended, waiting out its hold
 * time.
 */
#include "tavrik/core/logging_helpers.hpp"

#include <fmt/format.h>

#include "tavrik/core/clock.hpp"

namespace tavrik::logging_helpers {

// Only exactly ERROR or WARNING get "E"/"W": code 53 at warning gives "WTAVRIK0053", code 12345 at
// critical "ITAVRIK12345".
std::string render_codemsg(int levelno, const std::optional<long long>& code) {
  if (!code) return "-";
  const char* letter = levelno == logging::ERROR ? "E" : levelno == logging::WARNING ? "W" : "I";
  return fmt::format("{}TAVRIK{:04}", letter, *code);
}

logging::LogRecord& _error_code_format(const logging::Formatter*, logging::LogRecord& record) {
  record.codemsg = render_codemsg(record.levelno, record.code);
  return record;
}

// Writes codemsg into the shared record, so later handlers see it set too.
std::string SafeFormatter::format(logging::LogRecord& record) const {
  return logging::Formatter::format(_error_code_format(this, record));
}

std::string SafeColoredFormatter::format(logging::LogRecord& record) const {
  return logging::ColoredFormatter::format(_error_code_format(this, record));
}

void monkey_patch_formatter() {
  logging::set_colored_formatter_factory(
      [](const std::string& fmt) { return std::make_unique<SafeColoredFormatter>(fmt); });
}

void ConditionLog::clear(logging::Logger& log) {
  if (!key_) return;
  // With a 5 s hold, a first clear at 100 s marks the start; clears until 105 s stay silent, then
  // the line is logged. Any report in between resets the mark.
  if (hold_s_ > 0.0) {
    const double now = active_clock().monotonic();
    if (!gone_since_) gone_since_ = now;
    if (now - *gone_since_ < hold_s_) return;
  }
  log.info("No longer the case: {}", message_);
  forget();
}

}  // namespace tavrik::logging_helpers
