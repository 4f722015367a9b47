// The daemon's window on nymea's energy configuration: the configuration
// handler that polls it, the handlers that write the battery flags and the
// charging-session record back, and the published system state.
#pragma once

#include "tavrik/nymea/battery_config_handler.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/nymea/tavrik_state.hpp"
