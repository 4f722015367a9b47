// The tools' command-line parse: help and usage errors end the program the
// same way in each of them.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>

namespace tavrik::tools {

// Parses the command line into `app`'s options. None when the program goes
// on; else its exit status: 0 after --help, 2 after a usage error (CLI11's
// message on standard error).
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return std::nullopt;
}

}  // namespace tavrik::tools
