// The energy manager's planning: when a plan is due, the plan itself (period,
// slots, cloud optimizer, schedules), the evaluation of the charging
// configuration; the reaction to configuration, use-case and device-set
// changes; the heat pumps' place in the priority lists; the health report.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include "tavrik/controllers/charge_point_controller.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/core/thing_id.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/ems/ems.hpp"
#include "tavrik/power_flow/prio_power_flow_manager.hpp"

namespace tavrik {

using logging::Code;

namespace {


// The decimal text of an integer configuration field.
std::string digits_of(long long v) { return std::to_string(v); }

}  // namespace

// --- when a plan is due ----------------------------------------------------------------------

bool EMS::_is_time_to_reschedule() {
  // Checks four triggers in a fixed order: the timestamp deadline, the daily rule, the manual
  // flag, and a time with no current slot. The first one that holds returns true. Only the
  // deadline and the manual flag change state here.
  const double t = now();
  if (t > next_schedule_update_ts) {
    log().debug("Timestamp based rescheduling trigger detected.");
    // The deadline moves on from its old value, not from now, so a check made a few seconds late
    // keeps the cadence. For example, a deadline of 1000 checked at t = 1005 becomes 91000.
    next_schedule_update_ts += 90000.0;
    // A deadline passed by a whole interval or more (the clock was stepped
    // forward, or set from 1970 at boot): the next one counts from now, so
    // the step gives one plan and not one per interval jumped.
    if (next_schedule_update_ts <= t) next_schedule_update_ts = t + 90000.0;
    return true;
  }
  // The daily rule waits for the retry time of a failed plan, so a failing
  // optimizer is asked every 10 s and not in every cycle.
  if (t > last_schedule_update + 82800.0 + 2700.0 && t > _retry_not_before) {
    log().info("Automatic rescheduling after 23h 45m...");
    return true;
  }
  if (_should_trigger_rescheduling) {
    log().debug("Manual rescheduling trigger detected.");
    // The flag is cleared as it is read, so one request from _trigger_rescheduling gives exactly
    // one plan.
    _should_trigger_rescheduling = false;
    return true;
  }
  // A time outside the planning period (a plan that ran late, a short DST
  // day, a clock step, no slots yet) has no current slot: plan now.
  const long long idx = _get_current_slot_idx();
  // Without the retry gate, a plan that keeps failing would leave no current slot and be retried
  // in every cycle.
  if ((idx < 0 || idx >= static_cast<long long>(_slots.size())) && t > _retry_not_before) {
    log().info("The current time lies outside the planning period. Rescheduling.");
    return true;
  }
  return false;
}

// Publishes BUSY at once and leaves the flag for _is_time_to_reschedule. The plan itself is made
// later by _reschedule.
void EMS::_trigger_rescheduling() {
  check(tavrik_state_handler != nullptr, "the state handler exists");
  tavrik_state_handler->state.set_operating_state(OperatingState::BUSY);
  _should_trigger_rescheduling = true;
}

// The charging configuration is evaluated before the try block. A failure there only keeps the
// charge point out of this plan's schedules; it does not stop the plan.
void EMS::_reschedule() {
  log().info("Rescheduling");
  // Reset on each plan, so a failure in an earlier plan does not keep the charge point out now.
  _charging_eval_failed = false;
  if (use_case_charging()) {
    _charging_eval_failed = !_try_eval_charging_config();
  }
  try {
    check(tavrik_state_handler != nullptr, "the state handler exists");
    tavrik_state_handler->state.set_operating_state(OperatingState::BUSY);
    // The start is rounded down to a slot boundary. With 15-minute slots, 10:07 becomes 10:00, and
    // the period and slots are built from that start.
    start_time = round_time(DateTime::local_from_timestamp(now()), slot_length, "down");
    std::vector<DateTime> slots = _gen_slots(start_time);
    _set_new_period(start_time);
    _set_slots(std::move(slots));
    if (_needs_cloud_optimizer()) {
      log().debug("Using cloud optimizer for scheduling.");
      _run_optimizer();
    }
    _update_schedules(!_charging_eval_failed);
    // Stamped only after every step has succeeded, so the daily rule counts from the last
    // successful plan.
    last_schedule_update = now();
  } catch (const std::exception& e) {
    // Errors that end the connection go up to the caller. Every other error becomes a retry.
    if (ends_the_connection(e)) throw;
    log().error("{}:", e.what());
    log().warning(Code(15), "Updating schedules failed. Retrying in 10s...");
    // Both times are set to now + 10 s. The timestamp trigger fires after 10 s, and the daily and
    // out-of-period rules stay quiet until then.
    next_schedule_update_ts = now() + 10.0;
    _retry_not_before = next_schedule_update_ts;
  }
}

// Returns true only when a CP controller exists and one of two cases holds: charging with
// PV_OPTIMIZED mode, or avoid-zero-compensation with avoidZeroFeedInEnabled. _update_schedules
// asks this again to choose the charge point schedule.
bool EMS::_needs_cloud_optimizer() {
  controllers::CPController* cp = get_cp_controller();
  if (cp == nullptr) {
    log().debug("No CP controller found. Will not use cloud optimizer.");
    return false;
  }
  if (use_case_charging() && cp->get_opti_mode() == controllers::EvChargingMode::PV_OPTIMIZED) {
    return true;
  }
  if (use_case_avoid_zero_compensation() &&
      brenvolt_config().battery_config().avoidZeroFeedInEnabled.value_or(false)) {
    return true;
  }
  return false;
}

// Returns false after logging when evaluation throws anything that does not end the connection.
// _reschedule then plans without the charge point.
bool EMS::_try_eval_charging_config() {
  try {
    _eval_charging_config();
    return true;
  } catch (const std::exception& e) {
    if (ends_the_connection(e)) throw;
    log().warning(Code(23),
                  "Charging configuration could not be evaluated: {}. Planning without the "
                  "charge point.",
                  e.what());
    return false;
  }
}

void EMS::_hand_configs_to_optimizer() {
  // Only the first heat pump's configuration reaches the optimizer.
  std::optional<HeatingConfiguration> heating;
  // With no heat pumps, or no heating configuration for the first one, the optimizer gets an empty
  // optional.
  if (auto hps = get_hps()) {
    if (const HeatingConfiguration* conf =
            brenvolt_config().heating_configs.find(hps->front()->nymea_thing_id)) {
      heating = *conf;
    }
  }
  tavopt->set_heating_conf(heating);
  tavopt->set_charging_conf(brenvolt_config().charging_config());
  tavopt->set_photovoltaic_confs(brenvolt_config().pv_configs);
}

// The config pointer, the forecast start and the configurations are all set before update_all,
// which does the fetch.
void EMS::_run_optimizer() {
  log().info("Attempting to fetch 24h schedule starting at {}...", start_time.str());
  tavopt->brenvolt_config = &brenvolt_config();
  tavopt->set_forecast_start(start_time);
  _hand_configs_to_optimizer();
  tavopt->update_all();
}

// Gives each heat-pump and charge-point controller a fresh Schedule over the current period; other
// controllers are not touched. Heat pumps get a constant sg_ready default, and with several of
// them hp_schedule keeps the last one built.
void EMS::_update_schedules(bool include_cp) {
  log().info("Updating schedules...");
  for (const auto& entry : controllers_) {
    controllers::BaseController& controller = *entry.controller;
    if (auto* hp = dynamic_cast<controllers::HPController*>(&controller)) {
      auto schedule = std::make_shared<Schedule>(current_period_start, current_period_end);
      hp->set_schedule(schedule);
      schedule->add_default_schedule("sg_ready", Numeric(2));
      hp_schedule = schedule;
      log().info("Generated heatpump schedule.");
    } else if (auto* cp = dynamic_cast<controllers::CPController*>(&controller)) {
      // The controller keeps whatever schedule it already had, possibly one for an earlier period.
      if (!include_cp) {
        log().info("Charge point keeps its schedule: its configuration could not be evaluated.");
        continue;
      }
      const ChargingConfiguration conf = brenvolt_config().charging_config();
      Context context;
      // A missing identifier becomes an empty text and a missing end time becomes "00:00:00".
      context.uuid = conf.uniqueIdentifier.has_value() ? *conf.uniqueIdentifier : std::string();
      context.req_energy = brenvolt_config().charging_energy_needed;
      context.target_time = conf.endTime.has_value() ? *conf.endTime : std::string("00:00:00");
      auto schedule =
          std::make_shared<Schedule>(current_period_start, current_period_end, context);
      if (_needs_cloud_optimizer()) {
        schedule->add_schedule("max_curr", tavopt->gen_cp_schedule(), Numeric(6));
      } else {
        // Without the optimizer, max_curr is a constant 32 over the whole period.
        schedule->add_default_schedule("max_curr", Numeric(32));
        log().info("Using default chargepoint schedule.");
      }
      cp->set_schedule(schedule);
      log().info("Generated chargepoint schedule.");
    }
  }
  log().info("Applied new schedule covering {} until {} ", current_period_start.str(),
             current_period_end.str());
}

// --- the charging configuration -----------------------------------------------------------------

void EMS::_eval_charging_config() {
  // Resolves the configured car, registering it if it is new, and sets charging_energy_needed. It
  // then stores the charge point's power limits and phase count. Any problem throws TypeError,
  // KeyError or ValueError, which _try_eval_charging_config catches.
  BrenvoltEnergyConfigHandler& config = brenvolt_config();
  const ChargingConfiguration charging = config.charging_config();
  std::optional<std::string> car_id;
  // An empty car thing ID counts as no car at all.
  if (charging.carThingId.has_value() && !charging.carThingId->empty()) car_id = *charging.carThingId;

  devices::BaseDevice* car_device = nullptr;
  if (car_id) {
    car_device = device_manager().get_device_by_id(*car_id);
    if (car_device == nullptr) {
      log().info("Registering new car with thing ID {}.", *car_id);
      // The new device is added first so that update_devices fetches its states. The reference it
      // returns becomes car_device.
      car_device = &device_manager().add_device(std::make_unique<devices::Car>(*car_id));
      try {
        device_manager().update_devices();
      } catch (...) {
        // A car that nymea does not know, or a thing that gives no car
        // snapshot, is not kept: every later refresh would fail on it.
        device_manager().remove_device(*car_id);
        // After the car is removed, the original error is thrown again for the caller.
        throw;
      }
    }
  }

  if (car_device != nullptr) {
    // A thing ID that belongs to a device of another kind is refused here.
    auto* car = dynamic_cast<devices::Car*>(car_device);
    if (car == nullptr) {
      throw TypeError("The configured car " + *car_id + " is no car.");
    }
    config.current_car = car;
    devices::ChargePoint* cp = get_cp();
    if (cp == nullptr) throw KeyError("No charge point device for the charging configuration.");
    cp->assigned_car = car;
    // A missing mode counts as 0. Only texts of 1 or 4 digits pass, and only the first digit picks
    // the mode. For example, 2000 gives mode 2, while 25 throws.
    const long long mode_value = charging.optimizationMode.value_or(0);
    const std::string mode_text = digits_of(mode_value);
    if (mode_text.size() != 1 && mode_text.size() != 4) {
      throw ValueError("optimizationMode " + mode_text + " has neither 1 nor 4 digits.");
    }
    // Without a target percentage, the target is 100%.
    const Numeric target = charging.targetPercentage.has_value() ? Numeric(*charging.targetPercentage)
                                                                 : Numeric(100);
    const auto level = car->states().batteryLevel.value;
    // Here the needed energy is 0, but unlike the disabled branch the charging demand is not
    // cleared.
    if (static_cast<double>(level) > target.value()) {
      log().warning(Code(19),
                    "Target charging level ({}%) is smaller than current battery level ({}%) of car.",
                    py(target), level);
      config.charging_energy_needed = 0.0;
    } else if (!charging.optimizationEnabled.value_or(false)) {
      log().info("EV optimization disabled. No energy will be needed for charging.");
      config.charging_energy_needed = 0.0;
      _clear_charging_demand();
    } else {
      const controllers::EvChargingMode mode =
          controllers::ev_charging_mode_from(mode_text.front() - '0');
      log().debug("Charging mode: {}", controllers::to_text(mode));
      if (mode == controllers::EvChargingMode::PV_OPTIMIZED) {
        const double capacity = static_cast<double>(car->states().capacity.value);
        // Example: target 80, level 30 and capacity 60 give 50 × 0.01 × 60 = 30, which is divided
        // by Car::charging_efficiency to get kWh.
        config.charging_energy_needed = (target.value() - static_cast<double>(level)) * 0.01 *
                                        capacity / devices::Car::charging_efficiency;
        log().info("Energy needed for EV charging: {} kWh", py(config.charging_energy_needed));
      } else if (mode == controllers::EvChargingMode::SCHEDULED) {
        log().debug(
            "Scheduled charging mode. Energy needed for charging will be set to 1 kWh.");
        // The other modes do not size the energy; a fixed 1 kWh keeps a demand in place.
        config.charging_energy_needed = 1.0;
      } else {
        log().debug(
            "Simple PV excess or dynamic pricing mode. Energy needed for charging will be set to "
            "1 kWh.");
        config.charging_energy_needed = 1.0;
      }
    }
  } else {
    log().info("No car defined. EV optimization disabled. No energy will be needed for charging.");
    config.charging_energy_needed = 0.0;
    const auto& handler_use_cases = config.use_cases;
    // With no car, the demand is cleared only if the handler's use cases include Charging.
    if (std::find(handler_use_cases.begin(), handler_use_cases.end(),
                  value(HemsUseCase::Charging)) != handler_use_cases.end()) {
      _clear_charging_demand();
    }
  }

  // The charge point's limits are read on every path, with a car or without one.
  devices::ChargePoint* cp = get_cp();
  if (cp == nullptr) throw KeyError("No charge point device for the charging configuration.");
  const auto& cp_states = cp->states();
  const double phases = static_cast<double>(cp_states.phaseCount.value);
  const auto& current = cp_states.maxChargingCurrent;
  if (!current.minValue) throw ValueError("The charge point reports no minimum charging current.");
  // Example: 3 phases with a current range of 6 to 16 give 4.14 kW minimum and 11.04 kW maximum,
  // as logged below.
  config.cp_min_power = phases * static_cast<double>(*current.minValue) * 0.23;
  if (!current.maxValue) throw ValueError("The charge point reports no maximum charging current.");
  config.cp_max_power = phases * static_cast<double>(*current.maxValue) * 0.23;
  config.cp_phase_count = static_cast<int>(cp_states.phaseCount.value);

  controllers::CPController* cp_controller = get_cp_controller();
  if (cp_controller == nullptr) {
    log().warning(Code(90), "No CP controller found.");
    return;
  }
  // Called only after the energy and power limits above have been stored.
  cp_controller->evaluate_opti_mode();
  log().debug("Cp min power: {:.2f} kW", config.cp_min_power);
  log().debug("Cp max power: {:.2f} kW", config.cp_max_power);
  log().debug("Cp number of phases: {}", config.cp_phase_count);
}

// --- configuration, use-case and device-set changes ------------------------------------------------

void EMS::_delete_pv_cache_files() {
  namespace fs = std::filesystem;
  // Collects failures from the directory and from single removals, and turns them into one warning
  // at the end.
  bool failed = false;
  std::error_code ec;
  fs::directory_iterator it(files_dir(), ec);
  // A missing directory holds no cache; an unreadable one is a failure.
  if (ec && ec != std::errc::no_such_file_or_directory) failed = true;
  // increment(ec) ends the loop on an iteration error. That error is checked again after the loop.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name must start with "pv_forecast_cached_" and end with ".json". For example,
    // "pv_forecast_cached_x.json" matches but "pv_forecast_cached_x.json.bak" does not. The size
    // test guards the compare.
    if (name.rfind("pv_forecast_cached_", 0) != 0 || name.size() < 5 ||
        name.compare(name.size() - 5, 5, ".json") != 0) {
      continue;
    }
    // Only our own regular files: a planted link or a foreign file is left
    // alone (the optimizer client does not read it either), and one file
    // that cannot go does not keep the others.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    // A _remove_file hook, when set, replaces unlink and must return 0 on success, leaving errno
    // set on failure.
    const int removed =
        _remove_file ? _remove_file(it->path().c_str()) : ::unlink(it->path().c_str());
    // A file that disappeared between listing and removal (ENOENT) does not count as a failure.
    if (removed != 0 && errno != ENOENT) failed = true;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) failed = true;
  if (failed) {
    log().warning(Code(18), "Failed to delete cached PV forecasts");
  } else {
    log().debug("Deleted cached pv forecasts");
  }
}

// Handles each of the four configuration kinds whose change stamp is positive, and resets the
// stamp to 0 so each change is handled once. Rescheduling is asked for only after initialized(),
// so earlier changes are consumed without a plan.
void EMS::_check_configs_changed() {
  BrenvoltEnergyConfigHandler& config = brenvolt_config();

  if (config.heating_last_changed > 0) {
    log().info("Heating config changed.");
    log().debug("New config:");
    // The joined dump is built only when debug logging is on.
    if (log().is_enabled_for(logging::DEBUG)) {
      std::vector<std::string> parts;
      for (const auto& [id, conf] : config.heating_configs) {
        parts.push_back(fmt::format("'{}': {}", id, conf.repr()));
      }
      log().debug("{{{}}}", fmt::join(parts, ", "));
    }
    if (initialized()) _trigger_rescheduling();
    config.heating_last_changed = 0;
  }

  if (config.charging_last_changed > 0) {
    log().info("Charging config changed.");
    log().debug("New config:");
    log().debug("{}", config.charging_config().repr());
    // An evaluation failure is logged inside the call, and the configuration is still handed to
    // the controller.
    _try_eval_charging_config();
    controllers::CPController* cp = get_cp_controller();
    if (cp == nullptr) {
      // No controller can appear within a run: say it once and go on with
      // the other kinds. A plan would not use the change (without a
      // controller the optimizer is never asked), so none is requested.
      log().warning(Code(92), "No CP controller found.");
    } else {
      cp->apply_config(config.charging_config());
      if (initialized()) _trigger_rescheduling();
    }
    config.charging_last_changed = 0;
  }

  if (config.pv_last_changed > 0) {
    log().info("PV config changed.");
    log().debug("New config:");
    log().debug("{}", py(config.pv_configs));
    // Deleted so that the plan requested next does not start from forecasts cached for the
    // previous PV configuration.
    _delete_pv_cache_files();
    if (initialized()) _trigger_rescheduling();
    config.pv_last_changed = 0;
  }

  if (config.battery_last_changed > 0) {
    log().info("Battery config changed.");
    log().debug("New config:");
    log().debug("{}", config.battery_config().repr());
    if (initialized()) _trigger_rescheduling();
    config.battery_last_changed = 0;
  }
}

void EMS::_check_use_cases_changed() {
  const std::vector<std::string>& current = brenvolt_config().use_cases;
  // Compared as sets, so order and duplicates do not matter: [a, b] equals [b, a, a]. Only the
  // flag is set here; use_cases itself is not updated.
  const std::set<std::string> now_set(current.begin(), current.end());
  const std::set<std::string> ref_set(use_cases.begin(), use_cases.end());
  if (now_set != ref_set) {
    log().info("Use cases changed: {}", py(current));
    use_cases_changed = true;
  }
}

// Always throws, so any change in the device set ends this run.
void EMS::on_device_added__or_removed(const std::any&, const std::any&) {
  log().info("Devices added or removed. Triggering rescheduling.");
  throw DeviceAddedRemovedError(
      "Device added or removed. Tavrik will shut down and restart to reinitialize EMS.");
}

// Compares the grid meter and the pricing thing with the IDs fixed for this run, using
// same_thing_id. A pricing ID that is not a string counts as absent, and an ID that appears or
// disappears counts as a change.
void EMS::_check_key_things_changed() {
  const BrenvoltEnergyConfigHandler& config = brenvolt_config();
  std::optional<std::string> pricing;
  if (auto it = config.dyn_e_pricing_config.find("dynamicElectricPricingThingId");
      it != config.dyn_e_pricing_config.end() && it->is_string()) {
    pricing = it->get<std::string>();
  }
  const auto differs = [](const std::optional<std::string>& a,
                          const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return true;
    return a.has_value() && !same_thing_id(*a, *b);
  };
  if (differs(config.root_meter_id, _run_root_meter_id) ||
      differs(pricing, _run_pricing_thing_id)) {
    log().info("Grid meter or pricing thing changed in nymea.");
    throw DeviceAddedRemovedError(
        "Device added or removed. Tavrik will shut down and restart to reinitialize EMS.");
  }
}

// --- heat pumps in the priority lists ---------------------------------------------------------------

std::vector<PriolistEntry> EMS::generate_default_priolist() const {
  // All controllable consumers, ordered by the default PV-surplus type order, each unlocked.
  const std::vector<devices::BaseDevice*> consumers =
      device_manager().get_all_controllable_consumers();
  const std::vector<devices::BaseDevice*> sorted =
      sort_by_type_order(consumers, power_flow::DEFAULT_PV_SURPLUS_TYPE_ORDER);
  std::vector<PriolistEntry> out;
  out.reserve(sorted.size());
  for (const devices::BaseDevice* d : sorted) out.emplace_back(d->nymea_thing_id, false);
  return out;
}

// Only a bool false changes the list: the heat pump's entry moves to the front and is locked. For
// example, [A, B, HP] becomes [HP, A, B]. Any other value only logs, and thing_ids must be
// index-aligned with default_priolist.
void EMS::handle_heat_pump_assignment(const std::any& value, const devices::BaseDevice& hp,
                                      std::vector<PriolistEntry>& default_priolist,
                                      const std::vector<std::string>& thing_ids) const {
  const bool* flag = std::any_cast<bool>(&value);
  if (flag != nullptr && !*flag) {
    for (std::size_t i = 0; i < thing_ids.size(); ++i) {
      if (thing_ids[i] != hp.nymea_thing_id) continue;
      PriolistEntry entry = default_priolist[i];
      default_priolist.erase(default_priolist.begin() + static_cast<std::ptrdiff_t>(i));
      entry.locked = true;
      default_priolist.insert(default_priolist.begin(), entry);
      break;
    }
    log().debug("Heat pump {} unassigned. Moved to top of default priolist and locked.",
                hp.nymea_thing_id);
  } else {
    log().debug("Heat pump {} assigned. Regenerating default priolist by device order.",
                hp.nymea_thing_id);
  }
}

// Reacts only when the sender holds a non-null const BaseDevice*. It rebuilds and writes the
// default list with every unassigned heat pump on top, then applies this heat pump's move to the
// active list.
void EMS::_on_hp_assigned_changed(const std::any& sender, const std::any& value) {
  const devices::BaseDevice* const* hp_ptr = std::any_cast<const devices::BaseDevice*>(&sender);
  if (hp_ptr == nullptr || *hp_ptr == nullptr) return;
  const devices::BaseDevice& hp = **hp_ptr;

  std::vector<PriolistEntry> default_priolist = generate_default_priolist();
  std::vector<std::string> thing_ids;
  thing_ids.reserve(default_priolist.size());
  for (const auto& e : default_priolist) thing_ids.push_back(*e.thingId);
  if (std::find(thing_ids.begin(), thing_ids.end(), hp.nymea_thing_id) == thing_ids.end()) {
    log().warning(Code(109),
                  "Heat pump {} not found in default priolist. Cannot update priolist based on "
                  "assigned state change.",
                  hp.nymea_thing_id);
    return;
  }

  const bool* flag = std::any_cast<bool>(&value);
  const bool unassigned = flag != nullptr && !*flag;
  // The heat pumps that are unassigned now, the latest first: every one of
  // them stays on top of the default list, not only the last one moved.
  std::erase(_unassigned_hps, hp.nymea_thing_id);
  if (unassigned) _unassigned_hps.insert(_unassigned_hps.begin(), hp.nymea_thing_id);
  // Walks from the oldest to the newest, moving each one to the front, so the newest ends highest.
  // For example, [H3, H2, H1] moves H1, then H2, and the current H3 is moved last at the call
  // below.
  for (auto it = _unassigned_hps.rbegin(); it != _unassigned_hps.rend(); ++it) {
    if (*it == hp.nymea_thing_id) continue;
    // Heat pumps no longer known to the device manager are skipped, but they stay in
    // _unassigned_hps.
    const devices::BaseDevice* other = device_manager().get_device_by_id(*it);
    if (other == nullptr) continue;
    // The IDs are rebuilt on each pass because every move reorders default_priolist.
    std::vector<std::string> ids;
    for (const auto& e : default_priolist) ids.push_back(*e.thingId);
    if (std::find(ids.begin(), ids.end(), *it) == ids.end()) continue;
    handle_heat_pump_assignment(std::any(false), *other, default_priolist, ids);
  }
  thing_ids.clear();
  for (const auto& e : default_priolist) thing_ids.push_back(*e.thingId);
  handle_heat_pump_assignment(value, hp, default_priolist, thing_ids);
  brenvolt_config().write_default_pv_surplus_priolist(default_priolist);

  // The active list: the one this run wrote last when nymea was not polled
  // since, so two moves in one cycle build on each other.
  std::vector<PriolistEntry> active =
      (_last_written_priolist && _last_written_generation == _poll_generation)
          ? *_last_written_priolist
          : brenvolt_config().ems_config.pv_surplus_priolist;
  // An empty active list is filled by nymea's handler with a default list
  // (the first cycle writes one just before): the heat pump's move goes into
  // that copy instead of being lost.
  if (active.empty()) active = default_priolist;
  // If the heat pump is not in the active list, nothing is written. Assigning a heat pump only
  // unlocks it and keeps its position.
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (*active[i].thingId != hp.nymea_thing_id) continue;
    if (unassigned) {
      PriolistEntry entry = active[i];
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
      entry.locked = true;
      active.insert(active.begin(), entry);
    } else {
      active[i].locked = false;
    }
    _write_active_priolist(std::move(active));
    return;
  }
}

// Records the list together with the current poll generation. It is reused only until
// _poll_generation changes.
void EMS::_write_active_priolist(std::vector<PriolistEntry> priolist) {
  brenvolt_config().write_pv_surplus_priolist(priolist);
  _last_written_priolist = std::move(priolist);
  _last_written_generation = _poll_generation;
}

// --- health report ----------------------------------------------------------------------------------

void EMS::_health_report() {
  const double t = now();
  // Runs at most once per health_report_interval. The charge-point early returns also skip the
  // loop-duration and battery checks.
  if (!(t > next_health_report_time)) return;
  next_health_report_time = t + health_report_interval;
  if (use_case_charging()) {
    if (get_cp() == nullptr) {
      log().warning(Code(16), "No charging point found.");
      return;
    }
    controllers::CPController* cp = get_cp_controller();
    if (cp == nullptr) {
      log().warning(Code(85), "No CP controller found.");
      return;
    }
    cp->report_running_session();
  }
  const double mean = loop_duration_monitor.mean().value();
  log().info("Mean Loop Duration: {:.2f} seconds", mean);
  // A mean loop duration above 1.0 s is warned about.
  if (mean > 1.0) log().warning(Code(17), "Loop duration is high: {:.2f} seconds", mean);
  check_battery_grid_discharge();
}

// Reads the last 150 s of 1-minute power logs for the battery and the root meter, and averages
// each. It logs an error only when both means are below -W_LIMIT_2MIN.
void EMS::check_battery_grid_discharge() {
  const BatteryConfiguration battery = brenvolt_config().battery_config();
  if (!battery.batteryThingId.has_value() || battery.batteryThingId->empty()) return;
  const std::string battery_id = *battery.batteryThingId;
  const std::string ntp_id = brenvolt_config().root_meter_id.value_or(std::string());
  const double start = now() - 150.0;

  json reply;
  try {
    reply = nycli().get_thing_power_logs({battery_id, ntp_id}, start, std::nullopt,
                                         "SampleRate1Min");
  } catch (const NymeaError& e) {
    if (ends_the_connection(e)) throw;
    log().warning(Code(24), "Could not read the power logs: {}", e.what());
    return;
  }
  std::vector<double> battery_values;
  std::vector<double> grid_values;
  const json* entries = nullptr;
  // Two reply shapes are accepted: an object with a thingPowerLogEntries array, or a bare array.
  // Any other shape leaves no values, and the empty-battery warning follows.
  if (reply.is_object()) {
    auto it = reply.find("thingPowerLogEntries");
    if (it != reply.end() && it->is_array()) entries = &*it;
  } else if (reply.is_array()) {
    entries = &reply;
  }
  if (entries != nullptr) {
    for (const json& entry : *entries) {
      // Entries that are not objects, that lack a string thingId, or whose power is not a finite
      // number are skipped.
      if (!entry.is_object()) continue;
      auto id = entry.find("thingId");
      auto power = entry.find("currentPower");
      if (id == entry.end() || !id->is_string()) continue;
      if (power == entry.end() || !power->is_number()) continue;
      const double p = power->get<double>();
      if (!std::isfinite(p)) continue;
      // Two separate tests, so an entry matching both IDs is counted in both lists.
      if (same_thing_id(id->get<std::string>(), battery_id)) battery_values.push_back(p);
      if (same_thing_id(id->get<std::string>(), ntp_id)) grid_values.push_back(p);
    }
  }
  if (battery_values.empty()) {
    log().warning(Code(54), "Battery logs are empty");
    return;
  }
  double battery_sum = 0.0;
  for (double v : battery_values) battery_sum += v;
  const double battery_mean = battery_sum / static_cast<double>(battery_values.size());
  if (grid_values.empty()) {
    log().warning(Code(55), "ntp powerlogs are empty");
    return;
  }
  double grid_sum = 0.0;
  for (double v : grid_values) grid_sum += v;
  const double grid_mean = grid_sum / static_cast<double>(grid_values.size());
  // Example: with a limit of 100, a battery mean of -500 and a grid mean of -400 give an error,
  // while a grid mean of -50 gives none.
  if (battery_mean < -W_LIMIT_2MIN && grid_mean < -W_LIMIT_2MIN) {
    log().error(Code(17),
                "Battery is discharging into the grid! Battery production in last 2 minutes: {} W, "
                "NTP surplus: {} W",
                py(battery_mean), py(grid_mean));
  }
}

}  // namespace tavrik
