// simulate: runs the energy manager against the simulated household of a
// scenario, in simulated time, and prints one line of figures.
//
//   simulate sim/scenarios/import_limit.json [--trace import.csv] [--hours 2]
//   import_limit simulated_s=1800 cycles=3600 runs=1 wall_s=0.9 import_reach_s=...
//
// The run (closed_loop.hpp) lasts the scenario's duration, or --hours. The
// summary line (the figures of figures.hpp) goes to standard output; the
// most frequent warnings and errors the energy manager logged go to standard
// error after it, and with --log LEVEL its log lines as they come.
//
// Exit status: 0 after the run, 2 for bad arguments or an unreadable
// scenario or household, 1 when the energy manager ended the simulation with
// an error.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "closed_loop.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tools/common/command_line.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Runs the energy manager against a simulated household in simulated time.",
               "simulate"};
  tavrik::simulate::ClosedLoopOptions options;
  double hours = 0.0;
  std::string log_level;
  app.add_option("scenario", options.scenario, "scenario file (JSON)")->required();
  app.add_option("--trace", options.trace, "write the plant's trace (CSV) to this file");
  app.add_option("--hours", hours, "length of the run in hours (default: the scenario's)")
      ->check(CLI::PositiveNumber);
  app.add_option("--log", log_level, "also write log lines at this level to standard error");
  if (const auto status = tavrik::tools::parse_command_line(app, argc, argv)) return *status;
  if (hours > 0.0) options.duration_s = hours * 3600.0;
  if (!log_level.empty()) {
    try {
      options.log_level = tavrik::logging::parse_level(log_level);
    } catch (const std::exception& e) {
      std::cerr << "simulate: " << e.what() << "\n";
      return 2;
    }
  }

  tavrik::simulate::ClosedLoopResult result;
  try {
    result = tavrik::simulate::run_closed_loop(options);
  } catch (const tavrik::simulate::SetupError& e) {
    std::cerr << "simulate: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "simulate: the energy manager stopped: " << e.what() << "\n";
    return 1;
  } catch (const tavrik::SystemExit& e) {
    std::cerr << "simulate: the energy manager ended the process with status " << e.status
              << "\n";
    return 1;
  }
  std::cout << result.summary_line() << std::endl;
  if (result.crashes > 0) {
    std::cerr << "simulate: the energy manager crashed " << result.crashes
              << " time(s), first at " << result.crash_message << "\n";
  }
  for (const auto& [text, count] : result.messages) {
    std::cerr << fmt::format("{:>7} x {}\n", count, text);
  }
  return 0;
}
