// The daemon's window on nymea's energy configuration: the configuration
// handler that polls it, the handlers that write the battery flags and the
// charging-session record back, and the published system state.
#pragma once

#include "tavrik/battery_config_handler.hpp"
#include "tavrik/energy_config_handler.hpp"
#include "tavrik/tavrik_state.hpp"
