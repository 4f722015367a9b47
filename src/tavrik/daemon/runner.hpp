// The daemon runner: builds, runs and cleans up one energy manager after
// another, for the life of the process.
//
// `tavrikd_main` calls `run_daemon` once with the options record, in the
// foreground or in the detached daemon, after the logging set-up and the
// interrupt handlers are in place. The runner reads host, port, user,
// password, opti_user, opti_password, test_forecast, forecast_file,
// init_interpreter and nymea_cert_sha256 and hands them to every new energy
// manager.
//
// What leaves it ends the process: KeyboardInterrupt (status 0), SystemExit
// (its status), any other exception (status 1); a return value is the exit
// status.
#pragma once

#include "tavrik/daemon/options.hpp"

namespace tavrik {

int run_daemon(const DaemonOptions& args);

}  // namespace tavrik
