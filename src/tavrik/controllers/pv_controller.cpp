/*
 * Implements the PV limit controller. The constructor checks the device kind before the base is
 * built. update() picks the export-limit or production-limit path by the inverter's interfaces.
 * Before each command, has_states checks that the states it needs exist in the device's state
 * snapshot.
 */
#include "tavrik/controllers/pv_controller.hpp"

#include "tavrik/core/errors.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::controllers {

namespace {

// Called inside the constructor's initializer list, so a wrong device kind throws before
// TypedController is built; the reference passes through unchanged.
devices::BaseDevice& pv_kind(devices::BaseDevice& device) {
  if (dynamic_cast<devices::PV*>(&device) == nullptr) {
    throw TypeError("Device is not of class PV.");
  }
  return device;
}

}  // namespace

PVController::PVController(devices::BaseDevice& device) : TypedController(pv_kind(device)) {}

bool PVController::is_optimization_enabled() { return true; }

bool PVController::is_pv_optimization_enabled() { return true; }

bool PVController::has_states(std::string_view interface_name,
                              std::initializer_list<std::string_view> names) {
  const devices::PVStates& states = device().states();
  for (std::string_view name : names) {
    if (states.field(name) != nullptr) continue;
    // Comparing with the remembered name keeps a state that stays missing from logging every
    // cycle, while a different missing state logs again.
    if (missing_reported_ != name) {
      missing_reported_ = std::string(name);
      log().error(logging::Code(102),
                  "PV {} lists the interface {} but has no {} state. Cannot apply its limit.",
                  device().nymea_thing_id, interface_name, name);
    }
    return false;
  }
  // Cleared once every state is present, so a state that goes missing later is reported anew.
  missing_reported_.clear();
  return true;
}

void PVController::update() {
  devices::PV& pv = device();
  const std::optional<double>& limit = pv.lpp_pv_limit;
  if (pv.has_interface("limitgridexport")) {
    if (limit) {
      // A limit needs both the switch and the value state; without a limit only the switch state
      // is needed, since it is only turned off.
      if (!has_states("limitgridexport", {"enableExportLimit", "exportLimit"})) return;
      log().debug("PV is limited to {} W.", py(*limit));
      pv.set_export_limit(*limit);
    } else {
      if (!has_states("limitgridexport", {"enableExportLimit"})) return;
      pv.set_enable_pv_limit(false);
    }
  } else if (pv.has_interface("limitableproducer")) {
    if (limit) {
      if (!has_states("limitableproducer", {"activateLpp", "powerLimitProducer"})) return;
      log().debug("PV {} is limited to {} W.", pv.nymea_thing_id, py(*limit));
      pv.set_max_production_power(*limit);
    } else {
      if (!has_states("limitableproducer", {"activateLpp"})) return;
      pv.enable_power_limit_producer(false);
    }
  }
}

}  // namespace tavrik::controllers
