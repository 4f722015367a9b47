// The daemon's log output: one handler on the logger "tavrik", set up once by
// `tavrikd_main` right after the options are read and before the process
// detaches; every energy manager of every run logs through it.
//
// Lines go to standard error. On a colour terminal they are coloured by level
// and carry a time stamp:
//   2026-05-04 14:37:12,345,tavrik.ems WARNING WTAVRIK0015 message
// on anything else (a file, a pipe, the journal, /dev/null once detached) they
// are plain:
//   tavrik.ems WARNING WTAVRIK0015 message
// (the code field is "-" for a record without event code). The choice is made
// once, here. Records below the chosen level never reach the handler; of the
// others, with "--log-filters", only those of the named loggers and the
// loggers below them ("tavrik.ems" passes "tavrik.ems" and "tavrik.ems.x",
// not "tavrik.emsx" nor "tavrik").
//
// "--list-log-filters" prints the names of the loggers known at start:
// "tavrik" and the module loggers of MODULE_LOGGERS (made at start, so the
// list does not depend on what has run yet). Loggers that objects make for
// themselves later (devices, controllers, the grid-limit tier, the power-flow
// manager) are not among them, but their names continue a listed one.
//
// Nothing here catches: a failure while setting up leaves to the caller.
#pragma once

#include <array>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik/core/log.hpp"
#include "tavrik/daemon/options.hpp"

namespace tavrik {

class BrenvoltEnergyConfigHandler;

// The module loggers of the daemon's modules. A module that makes a logger of
// its own (not one per object) adds its name here.
inline constexpr std::array<std::string_view, 15> MODULE_LOGGERS = {
    "tavrik.schedule",          "tavrik.nymea_client",     "tavrik.ws_nymea_client",
    "tavrik.nymea_plugin_interface", "tavrik.device_manager", "tavrik.devices.battery",
    "tavrik.devices.car",       "tavrik.devices.heat_pump", "tavrik.devices.heating_rod",
    "tavrik.devices.pv",        "tavrik.devices.switch",   "tavrik.ems",
    "tavrik.charging",          "tavrik.optimizer",        "tavrik.forecast_provider",
};

// The daemon's own logger, "tavrik", the root of the tree.
logging::Logger& daemon_log();

// Makes "tavrik" and the module loggers, in that order (idempotent).
void make_module_loggers();

// Writes the known logger names that begin with "tavrik" (a plain prefix
// test), in the order they became known, one per line.
void print_log_filters(std::ostream& out);

// Passes a record whose logger is named by one of the names, or lies below
// one ("name."); an empty name passes every record.
class Whitelist : public logging::Filter {
 public:
  // One name filter: the logging facility's rule for a single name.
  struct NameFilter {
    std::string name;
    bool filter(const logging::LogRecord& record) const;
  };

  explicit Whitelist(const std::vector<std::string>& names);
  bool filter(const logging::LogRecord& record) const override;

  std::vector<NameFilter> whitelist;
};

// True when standard error is a terminal that shows colours (TERM set and not
// "dumb", NO_COLOR unset).
bool stderr_is_colour_terminal();

// The handler prepare_logger installed. Going out of scope removes it and puts
// back the logger's level, so a test (or tavrikd_main on its way out) leaves
// logging as it found it.
class LoggerSetup {
 public:
  LoggerSetup(std::shared_ptr<logging::Handler> handler, int previous_level);
  ~LoggerSetup();
  LoggerSetup(LoggerSetup&& other) noexcept;
  LoggerSetup& operator=(LoggerSetup&&) = delete;
  LoggerSetup(const LoggerSetup&) = delete;
  LoggerSetup& operator=(const LoggerSetup&) = delete;

  logging::Handler& handler() const { return *handler_; }

 private:
  std::shared_ptr<logging::Handler> handler_;
  int previous_level_;
};

// Installs the handler on "tavrik" with `args.loglevel` (logger and handler),
// the coloured formatter (via the code-aware formatter installed by
// monkey_patch_formatter) when `colour_terminal`, the plain code-aware one
// otherwise, and a Whitelist when `args.log_filters` is not empty.
// ("--list-log-filters" is answered by the caller with print_log_filters.)
[[nodiscard]] LoggerSetup prepare_logger(const DaemonOptions& args, bool colour_terminal);
[[nodiscard]] LoggerSetup prepare_logger(const DaemonOptions& args);

// Debug dump of the configuration handler: one line per attribute, "name: "
// and the value's text form, in ascending order of the names, on "tavrik".
void print_brenvolt_config(const BrenvoltEnergyConfigHandler& brenvolt_config);

}  // namespace tavrik
