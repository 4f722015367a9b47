// The tavrikd process: from the command line to the runner and back to an
// exit status.
//
// `main` calls `tavrikd_main` and returns its result; tests call it with
// their own configuration files, output streams and runner. In order:
//   1. the module loggers are made (so "--list-log-filters" lists them);
//   2. the options are read (options.hpp): help -> 0, usage error -> 2;
//   3. "--version" prints the version and gives 0, before any logging;
//   4. "--list-log-filters" prints the logger names and gives 0;
//   5. logging is set up (logging_setup.hpp);
//   6. without "-n" the process detaches (daemonize.hpp; the starter ends
//      with 0 there);
//   7. SIGINT/SIGTERM handlers go in (core/interrupt.hpp) and the runner runs.
// What leaves the runner becomes the status: KeyboardInterrupt -> 0 with the
// info line "Interrupted by user. Exiting gracefully..." on "tavrik";
// SystemExit -> its status; any other exception -> 1, its type and text on
// `err` (the null device once detached); a returned value is the status.
// An interrupt before step 7 (while parsing or setting up) ends the process by
// the signal's default action.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "tavrik/daemon/options.hpp"

namespace tavrik {

struct MainEnv {
  ConfigFiles config_files = ConfigFiles::defaults();
  std::function<int(const DaemonOptions&)> runner;  // empty: run_daemon
  std::ostream* out = nullptr;                        // null: std::cout
  std::ostream* err = nullptr;                        // null: std::cerr
};

int tavrikd_main(int argc, const char* const* argv, const MainEnv& env);
// With the real configuration files, streams and runner; first of all, any
// of the descriptors 0 to 2 that is closed is opened on /dev/null.
int tavrikd_main(int argc, char** argv);

// The version of this build.
std::string version();
// Writes version() and a line break.
void print_version(std::ostream& out);

}  // namespace tavrik
