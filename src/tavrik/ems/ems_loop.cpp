// The energy manager's control loop and its first cycle.
#include <cmath>

#include "tavrik/controllers/charge_point_controller.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/ems/ems.hpp"
#include "tavrik/ems/inspection_shell.hpp"
#include "tavrik/power_flow/limit_tier.hpp"
#include "tavrik/power_flow/prio_power_flow_manager.hpp"

namespace tavrik {

using logging::Code;

namespace {


// Looks for the exact name among the device's interface names; a device listing no interfaces has
// none of them.
bool has_interface(const devices::BaseDevice& d, std::string_view name) {
  for (const auto& i : d.interfaces) {
    if (i == name) return true;
  }
  return false;
}

}  // namespace

// The configuration is polled first so that the key-thing check compares fresh ids with those the
// run started with. The poll counter goes up with each poll, the first cycle's included. Devices
// are then refreshed before the tier and the power-flow manager read them.
void EMS::_update() {
  brenvolt_config().update_all();
  ++_poll_generation;
  _check_key_things_changed();
  device_manager().update_devices();
  // The tier is null when the grid support or the grid meter was missing at the first cycle.
  if (limit_tier) limit_tier->update_limits();
  prio_power_flow_manager->update();
}

// Pauses 1 s, then logs the failure with the reconnect message; the caller returns false
// afterwards, which ends `run()`.
void EMS::_end_run_after_failure(const std::string& what) {
  active_clock().sleep(1.0);
  log().error("{}: Trying to reconnect to nymea...", what);
}

// `_should_run()` is always true, so only a false cycle ends the loop; an exception that `cycle()`
// rethrows leaves `run()` as well.
void EMS::run() {
  while (_should_run()) {
    if (!cycle()) return;
  }
}

bool EMS::cycle() {
  try {
    // Wall-clock start for the record; the monotonic reading alone gives the duration.
    loop_start_time = now();
    _loop_start_monotonic = active_clock().monotonic();
    log().debug("=================================================");
    // Once per object; a failure inside `_initialize()` reaches the outer handler below.
    if (!initialized()) _initialize();
    check(tavrik_state_handler != nullptr, "the state handler exists");
    if (log().is_enabled_for(logging::DEBUG)) {
      log().debug("{}", py(use_cases));
      log().debug("State: {}", repr(tavrik_state_handler->state.get_operating_state()));
    }

    try {
      _update();
    } catch (const ThingNotFoundError& e) {
      log().error("{}: Error updating devices. Exiting.", e.what());
      return false;
    } catch (const std::exception& e) {
      _end_run_after_failure(e.what());
      return false;
    }

    // A due plan runs before the state goes RUNNING and before the controllers get their inputs.
    if (_is_time_to_reschedule()) _reschedule();
    tavrik_state_handler->state.set_operating_state(OperatingState::RUNNING);
    tavrik_state_handler->heartbeat();
    _health_report();
    if (use_case_charging()) _update_charging_session();
    _apply_controllers();
    _publish_controller_status();

    // A use-case change ends the run only after the controllers have run in this cycle.
    _check_use_cases_changed();
    if (use_cases_changed) {
      log().info("Use cases changed. Reinitializing...");
      return false;
    }
    try {
      _check_configs_changed();
    } catch (const ThingNotFoundError& e) {
      log().error("{}: Error updating devices. Exiting.", e.what());
      return false;
    }
    if (use_case_pv()) _write_energy_logs();
    _check_slot_changed();
    if (use_case_pv() && log().is_enabled_for(logging::DEBUG)) {
      if (auto slot = _get_current_slot()) {
        if (const MeanAggregator* mean = energy_log(*slot)) {
          log().debug("{{'pv_excess': {}}}", mean->repr());
        }
      }
    }
  } catch (const std::exception& e) {
    // A lost nymea connection in any step ends the run; the runner
    // reconnects. So does a changed device set that the first cycle's own
    // poll finds (the update step handles it in later cycles). Everything
    // else goes on to end the process.
    if (!ends_the_connection(e) && dynamic_cast<const DeviceAddedRemovedError*>(&e) == nullptr) {
      throw;
    }
    _end_run_after_failure(e.what());
    return false;
  }

  // Fixed sleep, never shortened, so the recorded duration includes it: 0.2 s of work plus 0.5 s
  // of sleep records 0.7 s.
  active_clock().sleep(update_interval);
  loop_end_time = now();
  const double duration = active_clock().monotonic() - _loop_start_monotonic;
  loop_duration_monitor.add(duration);
  log().debug("Last loop took {} seconds", py(duration));
  return true;
}

void EMS::_initialize() {
  log().debug("Initializing...");
  charging_session_config = std::make_unique<ChargingSessionConfigHandler>(nycli());

  _hand_configs_to_optimizer();

  // Taken once per run; later changes are found by `_check_use_cases_changed()`.
  use_cases = brenvolt_config().use_cases;
  // The grid meter and pricing thing the runner built the devices from: a
  // later poll that names others ends the run.
  _run_root_meter_id = brenvolt_config().root_meter_id;
  // Reset first, so a run whose pricing configuration has no string id records none.
  _run_pricing_thing_id.reset();
  if (auto it = brenvolt_config().dyn_e_pricing_config.find("dynamicElectricPricingThingId");
      it != brenvolt_config().dyn_e_pricing_config.end() && it->is_string()) {
    _run_pricing_thing_id = it->get<std::string>();
  }
  device_manager().update_devices();
  brenvolt_config().update_all();
  ++_poll_generation;

  // Built here, so the check in `cycle()` after `_initialize()` holds; `write()` publishes the
  // first state.
  tavrik_state_handler = std::make_unique<TavrikStateHandler>(nycli());
  tavrik_state_handler->write();

  // Configuration changes are handled before the first plan, and the flag is set only after that
  // plan.
  _check_configs_changed();
  _reschedule();
  set_initialized(true);

  if (init_interpreter) {
    // A shell given in the options is used instead of the one on the terminal.
    if (options_.inspection_shell) {
      options_.inspection_shell(*this);
    } else {
      run_inspection_shell(*this);
    }
  }

  devices::GridSupport* grid_support = get_grid_support();
  devices::EnergyMeter* ntp = get_ntp();
  // Without either thing no tier is built, and `_update()` then skips it.
  if (grid_support != nullptr && ntp != nullptr) {
    std::vector<devices::PV*> pvs;
    if (auto found = get_pvs()) pvs = *found;
    limit_tier = std::make_unique<power_flow::LimitTier>(device_manager(), *grid_support, *ntp, pvs,
                                             brenvolt_config());
  } else {
    log().error(Code(4), "Grid_support or NTP cant be found");
  }

  prio_power_flow_manager = std::make_unique<PrioPowerFlowManager>(device_manager());
  brenvolt_config().write_default_pv_surplus_priolist(generate_default_priolist());

  if (auto hps = get_hps()) {
    for (devices::HeatPump* hp : *hps) {
      const std::any sender(static_cast<const devices::BaseDevice*>(hp));
      // An assignable heat pump gets a weak receiver; one without an actual power value is
      // reported unassigned at once.
      if (has_interface(*hp, "smartmeterconsumerassignable")) {
        hp->get_signal("assigned_changed", true)
            .connect(*this, "ems_hp_assigned",
                     [this](const std::any& s, const std::any& v) { _on_hp_assigned_changed(s, v); });
        if (!hp->is_actual_power_value_available()) _on_hp_assigned_changed(sender, std::any(false));
      } else if (has_interface(*hp, "smartgridheatpump")) {
        _on_hp_assigned_changed(sender, std::any(false));
      }
    }
  }
}

}  // namespace tavrik
