// Event codes on log records and the code-aware formatters.
//
// A log call hands its event code over with the record; these formatters
// render it into the record field `codemsg`: "E"/"W"/"I" (level exactly
// error, exactly warning, anything else) + "TAVRIK" + the code zero-padded to
// at least four digits, or "-" when the record has no code.
#pragma once

#include <string>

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

}  // namespace tavrik::logging_helpers
