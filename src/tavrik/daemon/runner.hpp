// The daemon runner: builds, runs and cleans up one energy manager after
// another, for the life of the process.
//
// `tavrikd_main` calls `run_daemon` once with the options record, in the
// foreground or in the detached daemon, after the logging set-up and the
// interrupt handlers are in place. One pass:
//   1. a new `EMS` (it connects to nymea, retrying every 5 s);
//   2. wait until the use cases form a minimal combination (PV alone, or
//      dynamic pricing with heating, battery or charging), polling every 0.5 s;
//   3. create and register the devices the configuration names (PV plants,
//      grid meter, heat pumps, switches, pricing device; then heating rod,
//      charge point and car, battery, grid-support thing) and one controller
//      per managed device (heat pumps, heating rod, switches, charge point,
//      battery, PV plants, in this order);
//   4. `EMS::run()` until it returns, then `EMS::cleanup()`, and the next pass.
//
// What ends a pass but not the process: a nymea transport failure during the
// set-up (refused, lost, time-out: a new pass after 5 s), a change of the
// configured device set or of the use cases while waiting or setting up (a new
// pass at once). Configuration errors of the set-up (no heat pump, switch or
// PV device for an enabled use case, the battery use case without a battery,
// a configured thing nymea does not know) end the process with status 1.
// So does a nymea without the energy plug-in (no TavrikEnergy namespace):
// an error line names the host and port and what is missing, and SystemExit
// ends the process with status 1 (no "unhandled" report).
// Before an exception ends the process (an interrupt included) the
// devices are read anew and the controllers' cleanup returns them to neutral;
// a second interrupt skips what is left of it.
//
// Configured ids: a car id that names no thing (empty, blanks, braces, the
// nil UUID) or that nymea does not list (warning 63) gives no car; a
// grid-support id that names no thing gives warning 5 and no grid-support
// device.
//
// Log lines go to the logger "tavrik".
#pragma once

#include <functional>
#include <memory>

#include "tavrik/daemon/options.hpp"
#include "tavrik/ems/ems.hpp"

namespace tavrik {

// What the runner builds the energy manager with besides the options: tests
// give the in-process fake nymea and a fake optimizer service.
struct RunnerEnv {
  NymeaClientFactory client_factory = websocket_client_factory();
  // Further energy-manager settings (optimizer URL, file directory, ...);
  // the options record fills in the rest.
  EmsOptions ems_options;
  // Asked before every pass; false ends the runner (tests). None: forever.
  std::function<bool()> keep_going;
};

// The energy manager options that the options record gives.
EmsOptions ems_options_from(const DaemonOptions& args, EmsOptions base = {});

// Steps 1 to 3 of a pass: a new energy manager with its devices and
// controllers registered. Throws what ends the pass or the process.
std::unique_ptr<EMS> set_up_ems(const DaemonOptions& args, const RunnerEnv& env);

// Polls the configuration every 0.5 s until a minimal use-case combination
// is enabled.
void wait_for_use_cases(BrenvoltEnergyConfigHandler& brenvolt_config);

// Passes until an exception ends the process (or `env.keep_going` says no).
void runner(const DaemonOptions& args, const RunnerEnv& env = {});

// The process's runner: `runner` with the websocket client; never returns
// normally.
int run_daemon(const DaemonOptions& args);

}  // namespace tavrik
