/*
 * Sets up the daemon's logging under the "tavrik" root logger: creating module loggers, listing
 * their names, filtering records by a whitelist of logger names and installing one standard-error
 * handler tied to the returned LoggerSetup. prepare_logger saves the root's level, then attaches a
 * coloured or plain handler with the requested level, filters and formatter; the LoggerSetup
 * destructor detaches that handler and restores the level. print_brenvolt_config writes the text
 * form of each listed attribute of an energy configuration handler as debug lines on the same root
 * logger.
 */
#include "tavrik/daemon/logging_setup.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <typeinfo>
#include <utility>

#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"

namespace tavrik {

namespace {

constexpr std::string_view ROOT_LOGGER = "tavrik";

// {'id': value, ...} in the map's order.
template <class V>
std::string map_repr(const OrderedThingMap<V>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    // Keys and values use their own repr, so a string key comes out quoted.
    out += repr(key) + ": " + repr(value);
  }
  return out + "}";
}

// <Type object> for what has no text form of its own.
std::string object_repr(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // When demangling fails the raw implementation name is used, and free accepts the null pointer
  // returned then.
  std::string out = std::string("<") + (status == 0 && name ? name : type.name()) + " object>";
  std::free(name);
  return out;
}

}  // namespace

logging::Logger& daemon_log() {
  // A function-local static, looked up once on the first call and shared by every later call.
  static logging::Logger& log = logging::get_logger(ROOT_LOGGER);
  return log;
}

void make_module_loggers() {
  daemon_log();
  for (std::string_view name : MODULE_LOGGERS) logging::get_logger(name);
}

void print_log_filters(std::ostream& out) {
  std::string text;
  for (const std::string& name : logging::logger_names())
    if (name.starts_with(ROOT_LOGGER)) text += name + "\n";
  out << text << std::flush;
}

bool Whitelist::NameFilter::filter(const logging::LogRecord& record) const {
  // An empty name passes every record; otherwise the record's logger must be this one or a dotted
  // descendant: "tavrik" passes "tavrik.car" but not "tavrikd".
  if (name.empty() || record.name == name) return true;
  return record.name.size() > name.size() && record.name.starts_with(name) &&
         record.name[name.size()] == '.';
}

Whitelist::Whitelist(const std::vector<std::string>& names) {
  for (const std::string& name : names) whitelist.push_back(NameFilter{name});
}

bool Whitelist::filter(const logging::LogRecord& record) const {
  // A record passes when any one name matches; an empty whitelist passes nothing, which is why
  // prepare_logger adds it only for a non-empty list.
  return std::any_of(whitelist.begin(), whitelist.end(),
                     [&](const NameFilter& f) { return f.filter(record); });
}

bool stderr_is_colour_terminal() {
  if (!logging::stderr_is_terminal()) return false;
  // A set, non-empty NO_COLOR turns colour off; an unset, empty or "dumb" TERM does too.
  if (const char* no_color = std::getenv("NO_COLOR"); no_color && *no_color) return false;
  const char* term = std::getenv("TERM");
  return term && *term && std::string_view(term) != "dumb";
}

LoggerSetup::LoggerSetup(std::shared_ptr<logging::Handler> handler, int previous_level)
    : handler_(std::move(handler)), previous_level_(previous_level) {}

// The moved-from object keeps an empty handler, so its destructor returns at once and only the new
// owner detaches the handler.
LoggerSetup::LoggerSetup(LoggerSetup&& other) noexcept
    : handler_(std::move(other.handler_)), previous_level_(other.previous_level_) {}

LoggerSetup::~LoggerSetup() {
  if (!handler_) return;
  daemon_log().remove_handler(handler_);
  // Restores the level read before prepare_logger changed it.
  daemon_log().set_level(previous_level_);
}

LoggerSetup prepare_logger(const DaemonOptions& args, bool colour_terminal) {
  logging::Logger& log = daemon_log();
  // Read before either branch may change the logger's level, so the destructor can put it back.
  const int previous_level = log.level();
  logging_helpers::monkey_patch_formatter();
  std::shared_ptr<logging::Handler> handler;
  if (colour_terminal) {
    handler = logging::install_colored_output(log, args.loglevel,
                                              logging_helpers::COLOR_LINE_FORMAT);
  } else {
    handler = std::make_shared<logging::StreamHandler>();
    log.set_level(args.loglevel);
    log.add_handler(handler);
  }
  // Set on the handler in both branches, so records the logger lets through are cut to the same
  // level at the handler.
  handler->set_level(args.loglevel);
  // Any handler not already carrying the coloured safe formatter, such as the plain stream
  // handler, gets the plain safe formatter.
  if (!dynamic_cast<const logging_helpers::SafeColoredFormatter*>(handler->formatter()))
    handler->set_formatter(
        std::make_unique<logging_helpers::SafeFormatter>(logging_helpers::PLAIN_LINE_FORMAT));
  if (!args.log_filters.empty()) handler->add_filter(std::make_shared<Whitelist>(args.log_filters));
  return LoggerSetup(std::move(handler), previous_level);
}

LoggerSetup prepare_logger(const DaemonOptions& args) {
  return prepare_logger(args, stderr_is_colour_terminal());
}

void print_brenvolt_config(const BrenvoltEnergyConfigHandler& c) {
  // Each attribute read only when its turn comes: one that cannot be read
  // ends the dump with its error.
  std::vector<std::pair<std::string, std::function<std::string()>>> attributes = {
      {"_battery_configs", [&] { return map_repr(c._battery_configs); }},
      {"_charging_configs", [&] { return map_repr(c._charging_configs); }},
      {"_charging_optimization_configs",
       [&] { return map_repr(c._charging_optimization_configs); }},
      {"_ems_config_raw", [&] { return repr(c._ems_config_raw); }},
      {"_heating_rod_configs", [&] { return map_repr(c._heating_rod_configs); }},
      {"_pv_configs", [&] { return map_repr(c._pv_configs); }},
      {"battery_config", [&] { return repr(c.battery_config()); }},
      {"battery_last_changed", [&] { return repr(c.battery_last_changed); }},
      {"charging_config", [&] { return repr(c.charging_config()); }},
      {"charging_energy_needed", [&] { return repr(c.charging_energy_needed); }},
      {"charging_last_changed", [&] { return repr(c.charging_last_changed); }},
      {"charging_optimization_config", [&] { return repr(c.charging_optimization_config()); }},
      {"charging_optimization_last_changed",
       [&] { return repr(c.charging_optimization_last_changed); }},
      {"cp_max_power", [&] { return repr(c.cp_max_power); }},
      {"cp_min_power", [&] { return repr(c.cp_min_power); }},
      {"cp_phase_count", [&] { return repr(c.cp_phase_count); }},
      {"current_car",
       [&] { return c.current_car ? c.current_car->repr() : repr(std::nullopt); }},
      {"dev_config_pv_surplus", [&] { return repr(c.dev_config_pv_surplus); }},
      {"dyn_e_pricing_config", [&] { return repr(c.dyn_e_pricing_config); }},
      {"dyn_e_pricing_last_changed", [&] { return repr(c.dyn_e_pricing_last_changed); }},
      {"ems_config", [&] { return repr(c.ems_config); }},
      {"first_update_done", [&] { return repr(c.first_update_done); }},
      {"grid_support_thing_id", [&] { return repr(c.grid_support_thing_id); }},
      {"heating_configs", [&] { return map_repr(c.heating_configs); }},
      {"heating_last_changed", [&] { return repr(c.heating_last_changed); }},
      {"heating_rod_config", [&] { return repr(c.heating_rod_config()); }},
      {"heating_rod_last_changed", [&] { return repr(c.heating_rod_last_changed); }},
      {"nycli", [&] { return object_repr(typeid(c.nycli)); }},
      {"phase_limit", [&] { return repr(c.phase_limit); }},
      {"pv_configs", [&] { return repr(c.pv_configs); }},
      {"pv_last_changed", [&] { return repr(c.pv_last_changed); }},
      {"root_meter_id", [&] { return repr(c.root_meter_id); }},
      {"switch_configs", [&] { return map_repr(c.switch_configs); }},
      {"switch_last_changed", [&] { return repr(c.switch_last_changed); }},
      {"system_initialized", [&] { return repr(c.system_initialized); }},
      {"use_cases", [&] { return repr(c.use_cases); }},
      {"use_cases_last_changed", [&] { return repr(c.use_cases_last_changed); }},
  };
  // Sorted by name so the dump order does not depend on the list above; "_" sorts before
  // lower-case letters, putting the underscore attributes first.
  std::sort(attributes.begin(), attributes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  logging::Logger& log = daemon_log();
  // text() runs as an argument of debug, so every attribute's text is built even when the logger
  // drops debug records.
  for (const auto& [name, text] : attributes) log.debug("{}: {}", name, text());
}

}  // namespace tavrik
