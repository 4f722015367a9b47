/*
 * Implements the PV inverter's four limit commands. The two switch commands pass their value
 * straight to the action. The two limit commands first check that both of their optional states
 * exist and that the value is a finite number. When their limit is off and the new limit is not
 * negative, they call their own switch command first, so the switch-on and the limit go out as two
 * actions in that order.
 */
#include "tavrik/devices/pv.hpp"

#include <cmath>

#include "tavrik/core/text.hpp"

namespace tavrik::devices {

namespace {

logging::Logger& module_log() {
  static logging::Logger& log = logging::get_logger("tavrik.devices.pv");
  return log;
}

// A limit is a finite JSON number (a bool is not); ValueError otherwise.
double limit_number(const json& value, const char* what) {
  // is_number is tested before get<double>, so a string or a bool never reaches the conversion.
  // NaN and infinity then fail isfinite.
  if (!value.is_number() || !std::isfinite(value.get<double>())) {
    throw ValueError(std::string(what) + " value must be a number, got " + tavrik::repr(value) +
                     ".");
  }
  return value.get<double>();
}

}  // namespace

void PV::set_enable_pv_limit(const json& value) {
  module_log().debug("Setting enablePVLimit to {}.", py(value));
  _check_registered();
  const auto& enable = states().enableExportLimit;
  // An inverter without this optional state fails the check here, after the registration check and
  // before anything is sent.
  check(enable.has_value(), "");
  _execute_action(*enable, value);
}

void PV::set_export_limit(const json& value) {
  module_log().debug("Setting exportLimit to {}.", py(value));
  _check_registered();
  const PVStates& s = states();
  check(s.enableExportLimit.has_value(), "");
  check(s.exportLimit.has_value(), "");
  const double limit = limit_number(value, "Export limit");
  // Worked: with the export limit off, a limit of 0 first sends enableExportLimit true and then
  // 0.0. A limit of -1 sends only -1.0 and leaves the switch off.
  if (!s.enableExportLimit->value && limit >= 0) set_enable_pv_limit(true);
  // The switch-on's action may not change the snapshot; still read it afresh.
  _execute_action(*states().exportLimit, json(limit));
}

void PV::enable_power_limit_producer(const json& value) {
  module_log().debug("Setting activateLpp to {}.", py(value));
  _check_registered();
  const auto& activate = states().activateLpp;
  check(activate.has_value(), "");
  _execute_action(*activate, value);
}

void PV::set_max_production_power(const json& value) {
  module_log().debug("Setting maxProductionPower to {}.", py(value));
  _check_registered();
  const PVStates& s = states();
  check(s.powerLimitProducer.has_value(), "");
  check(s.activateLpp.has_value(), "");
  const double limit = limit_number(value, "Production limit");
  // Worked: activateLpp false with a limit of 3000 sends activateLpp true, then powerLimitProducer
  // 3000. With activateLpp already true, only the limit is sent.
  if (!s.activateLpp->value && limit >= 0) enable_power_limit_producer(true);
  _execute_action(*states().powerLimitProducer, value);
}

}  // namespace tavrik::devices
