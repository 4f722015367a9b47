#include "tavrik/daemon/runner.hpp"

#include "tavrik/daemon/logging_setup.hpp"

namespace tavrik {

// Stands in until the energy manager exists.
int run_daemon(const DaemonOptions&) {
  daemon_log().error("The energy manager is not built yet; nothing to run.");
  return 1;
}

}  // namespace tavrik
