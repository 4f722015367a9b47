// The closed loop: the real energy manager against the plant model of the
// in-process fake nymea, in simulated time.
//
// `run_closed_loop` loads a scenario (sim/scenario.hpp) and its household,
// installs a ManualClock at the scenario's local start time on a fixed summer
// day (SIM_DATE), fires the scenario's first events and then builds the energy
// manager as the daemon's runner does (`set_up_ems` over an in-process client
// of the fake that hands it the request objects without a text encoding and
// answers Integrations.GetThings and Integrations.GetStateTypes, which no
// scenario event changes, from their first reply: the fake's own work per
// cycle would otherwise take most of a simulated day's run time). Each round is one `EMS::cycle()` (which ends with its 0.5 s
// sleep on the manual clock) followed by one plant step up to the new time,
// until the run's length has passed. When a cycle ends the run of the energy
// manager (a changed use case, a failed update), the manager is cleaned up and
// a new one is built, as the runner would. When a cycle throws what would end
// the daemon's process, the run does what a service manager would: the
// devices go back to neutral, and after a pause of 5 s a new energy manager is
// built; the crash is counted.
//
// Nothing leaves the machine: the cloud optimizer and the public PV forecast
// service are given http://127.0.0.1:1/ (refused at once; plans that need them
// fail and are retried as in production), and the optimizer's files go to a
// private temporary folder removed afterwards.
//
// The trace rows go to `TraceFigures` (figures.hpp) as they are made, and to a
// CSV file when asked. The fake's call and action logs are emptied every
// simulated minute so that the resident size measures the daemon and the
// plant, not the fake's test records. Log records of the "tavrik" logger at
// WARNING and above are counted (and kept, a few distinct ones, for the
// report); with `log_level` they are also written to standard error.
//
// Time: simulated s; sizes in kB (resident set from /proc/self/statm).
// Errors: SetupError for an unreadable or malformed scenario or household, a
// scenario without a household or without a length, a trace file that cannot
// be written; whatever the energy manager throws beyond what ends a run (as in
// the daemon, that ends the simulation).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "figures.hpp"
#include "tavrik/core/errors.hpp"

namespace tavrik::simulate {

// The run could not start: its inputs are at fault.
class SetupError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The simulated day (local date): a June day, long and without a DST change.
inline constexpr const char* SIM_DATE = "2026-06-15";

struct ClosedLoopOptions {
  std::string scenario;  // path of the scenario file
  std::string trace;     // CSV trace file; empty: none
  // Length of the run, s; none: the scenario's duration.
  std::optional<double> duration_s;
  // Level at which log lines also go to standard error; none: counted only.
  std::optional<int> log_level;
};

struct ClosedLoopResult {
  std::string name;  // the scenario file's stem
  double simulated_s = 0.0;
  double wall_s = 0.0;
  long long cycles = 0;
  int runs = 0;  // energy managers built
  // Exceptions that would have ended the daemon (each followed by a restart
  // after a pause), and the first one's text with its time.
  int crashes = 0;
  std::string crash_message;
  TraceFigures figures;
  long long rss_start_kB = 0;  // after the first cycle
  long long rss_hour_kB = 0;   // after the first simulated hour (0 for a shorter run)
  long long rss_end_kB = 0;    // after the last cycle
  std::size_t warnings = 0;
  std::size_t errors = 0;
  // Distinct log messages (the first few) with their counts.
  std::vector<std::pair<std::string, std::size_t>> messages;

  // One line of figures: "NAME key=value ...". Times in s, powers in W,
  // energies in kWh; "never" for a limit never reached.
  std::string summary_line() const;
};

ClosedLoopResult run_closed_loop(const ClosedLoopOptions& options);

// Resident set size of this process, kB (0 when /proc cannot be read).
long long resident_kB();

}  // namespace tavrik::simulate
