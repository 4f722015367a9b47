/*
 * Runs the priority-based PV-surplus control cycle. Each update first rebuilds the active list:
 * stored entries whose controllers have PV optimization enabled. It then updates a smoothed mean
 * and a current value of available power for each device and for the net, stored in surplus_mean
 * and surplus_now and keyed by thing id or NET_ID. Outside the post-switch dead time it first
 * tries to switch one shiftable load. Only if none switched does it feed the negated excesses
 * through two PID controllers and hand the resulting control power along the priority list to the
 * controllable loads. Signal receivers connected in the constructor merge the priority list and
 * retune the PIDs, the smoothing factor, the dead time and the battery SOC thresholds; cleanup
 * disconnects them.
 */
#include "tavrik/power_flow/prio_power_flow_manager.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "tavrik/core/clock.hpp"
#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/devices/base_device.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik {

namespace power_flow {

// Type order for the default priority list: charge points first, heating rods last.
const std::vector<TypePredicate<devices::BaseDevice>> DEFAULT_PV_SURPLUS_TYPE_ORDER = {
    is_instance<devices::ChargePoint>(), is_instance<devices::Switch>(),
    is_instance<devices::HeatPump>(),    is_instance<devices::Battery>(),
    is_instance<devices::HeatingRod>(),
};

// Only tested with any_of, so the order of this list has no effect.
const std::vector<TypePredicate<devices::BaseDevice>> ConsumerDevice = {
    is_instance<devices::Battery>(),    is_instance<devices::ChargePoint>(),
    is_instance<devices::HeatPump>(),   is_instance<devices::HeatingRod>(),
    is_instance<devices::Switch>(),
};

bool is_consumer_device(const devices::BaseDevice& device) {
  return std::any_of(ConsumerDevice.begin(), ConsumerDevice.end(),
                     [&](const auto& is_kind) { return is_kind(device); });
}

}  // namespace power_flow

using controllers::BaseController;
using controllers::BatteryPrioController;
using power_flow::NET_ID;

namespace {

constexpr std::string_view LOGGER_NAME =
    "tavrik.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager";

// The thing id of an entry, or nullptr when nymea sent something else than a
// text (such an entry names no device).
const std::string* entry_thing_id(const PriolistEntry& entry) {
  return entry.thingId.has_value() ? &entry.thingId.value() : nullptr;
}

// The thing id of an entry as a set key: the text, or the foreign JSON value
// as it was sent (so that odd entries still take part in the merge).
json entry_key(const PriolistEntry& entry) { return json(entry.thingId.to_json()); }

// Seconds as whole microseconds (rounded to the nearest; an absurdly long
// time saturates at about +-292000 years rather than wrapping around).
long long to_microseconds(double seconds) {
  // 9e18 stays below the long long maximum (about 9.22e18), so the casts stay defined; NaN fails
  // both comparisons and becomes the positive limit. Example: 1.5 s gives 1500000.
  constexpr double LIMIT = 9.0e18;
  const double us = seconds * 1e6;
  if (!(us < LIMIT)) return static_cast<long long>(LIMIT);
  if (!(us > -LIMIT)) return -static_cast<long long>(LIMIT);
  return std::llround(us);
}

// A setting of a record, or none (with an error) when it is absent or of the
// wrong type.
template <class F>
std::optional<typename F::value_type> readable(const F& field, std::string_view record,
                                                logging::Logger& log) {
  if (field.has_value()) return field.value();
  log.error("{} {} is {}; keeping the current setting.", record, field.key(), field.repr());
  return std::nullopt;
}

}  // namespace

// --- construction, cleanup, logger --------------------------------------------------------

PrioPowerFlowManager::PrioPowerFlowManager(DeviceManager& device_manager_)
    : PowerFlowManager(device_manager_), log_(get_logger()) {
  signals::pv_surplus_priolist_changed.connect(this, &PrioPowerFlowManager::on_priolist_changed);

  log().debug(
      "Starting PrioPowerFlowManager net+battery Controller due to activation of pv surplus "
      "control");
  // Both controllers start with the same parameters and output limits; the PV surplus settings
  // signal can later replace the gains and setpoint of both.
  const PID::Limits limits{-power_flow::MAX_DOWN_LIMIT, power_flow::MAX_UP_LIMIT};
  pid_surplus = std::make_unique<PID>(0.05, 0.0, 0.0, 0.0);
  pid_surplus->set_output_limits(limits);
  log().debug(
      "Starting PrioPowerFlowManager net Controller due to activation of pv surplus control");
  pid_surplus_net_only = std::make_unique<PID>(0.05, 0.0, 0.0, 0.0);
  pid_surplus_net_only->set_output_limits(limits);

  // An unset last switching time makes update treat the dead time as already over, so the first
  // cycle is never held back.
  _switching_dead_time = 60.0;
  _last_switching_time.reset();
  surplus_mean.clear();
  surplus_now.clear();
  _active_priolist.clear();
  // Weight of a new sample in the smoothed means until a filter time constant arrives from the
  // settings signal.
  alpha = 0.005;
  fully_managed_battery = false;

  signals::dev_config_pv_surplus_changed.connect(
      this, &PrioPowerFlowManager::on_dev_config_pv_surplus_changed);
  signals::battery_config_changed.connect(this, &PrioPowerFlowManager::on_battery_config_changed);
}

// Undoes exactly the three connections made in the constructor.
void PrioPowerFlowManager::cleanup() {
  signals::pv_surplus_priolist_changed.disconnect(this, &PrioPowerFlowManager::on_priolist_changed);
  signals::dev_config_pv_surplus_changed.disconnect(
      this, &PrioPowerFlowManager::on_dev_config_pv_surplus_changed);
  signals::battery_config_changed.disconnect(this,
                                             &PrioPowerFlowManager::on_battery_config_changed);
}

logging::Logger& PrioPowerFlowManager::get_logger() const {
  return logging::get_logger(LOGGER_NAME);
}

// --- controllable pass --------------------------------------------------------------------

double PrioPowerFlowManager::_prio_distribute_controllable_power(
    const std::vector<std::string>& priolist, double control_power,
    double control_power_net_only) {
  // The loop stops once the remaining control power crosses zero from the sign it started with.
  const bool starts_positive = control_power > 0.0;
  const double start_control_power = control_power;
  // Counts the priority batteries met while the power is positive; it selects which SOC threshold
  // each of them is checked against.
  int k = 0;

  for (std::size_t i = 0; i < priolist.size(); ++i) {
    const std::string& thing_id = priolist[i];
    devices::BaseDevice* device = device_manager.get_device_by_id(thing_id);
    if (device == nullptr || !power_flow::is_consumer_device(*device) ||
        device->controller == nullptr) {
      log().error(logging::Code(87),
                  "Device with ID {} not found in device manager. Or not a consumer device",
                  thing_id);
      continue;
    }
    BaseController* ctrl = device->controller;
    BatteryPrioController* battery = controllers::is_battery_prio(ctrl);
    // With a fully managed battery, a battery-prio controller is treated like any other controller
    // rather than as a priority battery.
    const bool prio_battery = battery != nullptr && !fully_managed_battery;

    // A priority battery is not driven here. If its threshold is not yet reached, the control
    // power is recomputed from the battery's margin on the net-only power, minus what earlier
    // loads already took. Example: start 1000, earlier loads took 300, margin 400: the new control
    // power is 400 - 300 = 100.
    if (control_power > 0.0 && prio_battery) {
      const bool reached = _prio_soc_reached(*battery, k);
      ++k;
      if (!reached) {
        const double new_net = battery->preserve_battery_control_margin(control_power_net_only);
        const double already_shared = start_control_power - control_power;
        control_power = new_net - already_shared;
      }
      // Skips the sign check below, so a battery entry never ends the pass.
      continue;
    }

    // With negative control power a priority battery falls through, is not adjusted, but still
    // reaches the sign check.
    if (!prio_battery) {
      if (auto* controllable = controllers::is_controllable(ctrl)) {
        double power_now_to_steal = 0.0;
        // Sums the current switchable power of the lower-priority controllable loads that this
        // load may take over; non-switchable loads read 0 in surplus_now.
        for (std::size_t j = i + 1; j < priolist.size(); ++j) {
          devices::BaseDevice* lower = device_manager.get_device_by_id(priolist[j]);
          if (lower != nullptr && controllers::is_controllable(lower->controller) != nullptr) {
            power_now_to_steal += _now_of(priolist[j]);
          }
        }
        control_power = controllable->accumulate_power_delta(control_power, power_now_to_steal);
      }
    }

    // Example: starting at +500, a result of 0 or less ends the pass; starting at -500, only a
    // result above 0 does.
    if ((control_power > 0.0 && !starts_positive) || (control_power <= 0.0 && starts_positive)) {
      break;
    }
  }
  return control_power;
}

// --- smoothing ----------------------------------------------------------------------------

void PrioPowerFlowManager::update_mean() {
  // A device that cannot be switched down still feeds its mean, but its current value is stored as
  // 0.
  for (const std::string& thing_id : _active_priolist) {
    devices::BaseDevice* device = device_manager.get_device_by_id(thing_id);
    if (device == nullptr || device->controller == nullptr ||
        !power_flow::is_consumer_device(*device)) {
      log().error(logging::Code(91), "Device with ID {} not found in device manager.", thing_id);
      continue;
    }
    BaseController* ctrl = device->controller;
    const double power = ctrl->available_power_for_system();
    const bool can_be_switched = ctrl->device_can_be_switched_down();
    update_pv_power_measurement(thing_id, power, can_be_switched);
  }

  // A charging battery is not counted as surplus here; a discharging one is still added back.
  const std::optional<double> net = get_solar_excess(/*battery_charge_is_surplus=*/false);
  // Without a meter reading no net sample is taken this cycle, so the net mean keeps its previous
  // value.
  if (!net) {
    _set_prio_power_flow_manager_fault_state();
    return;
  }
  // Every cycle until the meter has read for the hold time: a meter that
  // drops again before stays one fault.
  if (ntp_fault_log_.holds()) _end_prio_power_flow_manager_fault_state();
  // The net is always counted as switchable.
  update_pv_power_measurement(std::string(NET_ID), *net, true);
}

void PrioPowerFlowManager::update_pv_power_measurement(const std::string& device_id,
                                                       double current_value,
                                                       bool can_be_switched) {
  // A new id starts its mean at 0 and climbs toward the readings. Example: alpha 0.005 and a first
  // reading of 1000 W give a mean of 5 W.
  double& mean = surplus_mean.try_emplace(device_id, 0.0).first->second;
  mean = _get_mean(current_value, mean);
  surplus_now[device_id] = can_be_switched ? current_value : 0.0;
}

// Exponentially weighted mean. Example: previous 100, current 300, alpha 0.005 gives 101.
double PrioPowerFlowManager::_get_mean(double current_value, double previous_mean) {
  return previous_mean * (1.0 - alpha) + current_value * alpha;
}

// An id with no sample yet reads as 0, here and in _now_of.
double PrioPowerFlowManager::_mean_of(std::string_view id) const {
  auto it = surplus_mean.find(id);
  return it == surplus_mean.end() ? 0.0 : it->second;
}

double PrioPowerFlowManager::_now_of(std::string_view id) const {
  auto it = surplus_now.find(id);
  return it == surplus_now.end() ? 0.0 : it->second;
}

// --- shiftable pass -----------------------------------------------------------------------

void PrioPowerFlowManager::_switch_off_lower_priority_devices(double changed_power_impact,
                                                              int device_prio) {
  // Exported net power already available reduces what lower loads must free. Example: an impact of
  // 2000 with a net mean of 800 leaves 1200 to free.
  if (auto net = surplus_mean.find(NET_ID); net != surplus_mean.end()) {
    changed_power_impact -= net->second;
  }
  // Walks from the lowest priority upward, stopping above device_prio. Each accepted switch-off of
  // a device with a positive mean subtracts that mean, until nothing remains to free.
  for (int j = static_cast<int>(_active_priolist.size()) - 1; j > device_prio; --j) {
    const std::string& thing_id = _active_priolist[static_cast<std::size_t>(j)];
    devices::BaseDevice* device = device_manager.get_device_by_id(thing_id);
    if (device == nullptr || !power_flow::is_consumer_device(*device)) {
      log().error(logging::Code(89), "Device with ID {} not found in device manager.", thing_id);
      continue;
    }
    BaseController* ctrl = device->controller;
    const double mean = _mean_of(thing_id);
    // The controller may be null here, so it is checked before use; the request is only made when
    // the earlier conditions hold.
    if (ctrl != nullptr && mean > 0.0 && ctrl->device_can_be_switched_down() &&
        ctrl->request_switch_off()) {
      changed_power_impact -= mean;
    }
    if (changed_power_impact <= 0.0) break;
  }
}

std::pair<double, double> PrioPowerFlowManager::_check_battery_prio_and_adjust_surplus(
    int device_prio, double power_mean_for_device, double power_now_for_device,
    const devices::BaseDevice* /*device*/) {
  // Only entries ranked above device_prio are examined; k counts the batteries among them to
  // select each one's SOC threshold.
  double mean_gap = 0.0;
  double now_gap = 0.0;
  int k = 0;
  // A negative prio clamps to 0 and one past the list end clamps to its size.
  const auto end = std::min<std::size_t>(static_cast<std::size_t>(std::max(device_prio, 0)),
                                         _active_priolist.size());
  for (std::size_t j = 0; j < end; ++j) {
    const std::string& thing_id = _active_priolist[j];
    devices::BaseDevice* device = device_manager.get_device_by_id(thing_id);
    if (device == nullptr) continue;
    BatteryPrioController* battery = controllers::is_battery_prio(device->controller);
    if (battery == nullptr) continue;
    // A battery that reached its threshold gives its power to this device. Otherwise its headroom
    // is reserved. Example: max 5000, mean 2000 subtracts 3000 from the mean gap.
    if (_prio_soc_reached(*battery, k)) {
      mean_gap += _mean_of(thing_id);
      now_gap += _now_of(thing_id);
    } else {
      // The battery's bound is read for each gap (a fallback bound warns on
      // every read).
      mean_gap -= device->max_power().value_or(0.0) - _mean_of(thing_id);
      now_gap -= device->max_power().value_or(0.0) - _now_of(thing_id);
    }
    ++k;
  }
  return {power_mean_for_device + mean_gap, power_now_for_device + now_gap};
}

bool PrioPowerFlowManager::_prio_distribute_shiftable_power() {
  // Walks from the highest priority down; at most one load switches per call.
  for (std::size_t i = 0; i < _active_priolist.size(); ++i) {
    const std::string& thing_id = _active_priolist[i];
    devices::BaseDevice* device = device_manager.get_device_by_id(thing_id);
    if (device == nullptr || !power_flow::is_consumer_device(*device)) {
      log().error(logging::Code(90), "Device with ID {} not found in device manager.", thing_id);
      continue;
    }

    // The offer set: this load, every lower one (each id once) and the net.
    std::set<std::string_view> offer(_active_priolist.begin() + static_cast<std::ptrdiff_t>(i),
                                     _active_priolist.end());
    offer.insert(NET_ID);
    double power_mean_for_device = 0.0;
    double power_now_for_device = 0.0;
    for (std::string_view id : offer) {
      power_mean_for_device += _mean_of(id);
      power_now_for_device += _now_of(id);
    }
    std::tie(power_mean_for_device, power_now_for_device) = _check_battery_prio_and_adjust_surplus(
        static_cast<int>(i), power_mean_for_device, power_now_for_device, device);

    // Non-shiftable devices are skipped after the sums are built; the sums are rebuilt per device.
    auto* shiftable = controllers::is_shiftable(device->controller);
    if (shiftable == nullptr) continue;
    const double changed_power_impact =
        shiftable->handle_shiftable_power_request(power_mean_for_device, power_now_for_device);
    // Any nonzero result counts as a switch: it stamps the time and ends the pass. Only a positive
    // one first frees power from lower-priority devices.
    if (changed_power_impact == 0.0) continue;
    if (changed_power_impact > 0.0) {
      _switch_off_lower_priority_devices(changed_power_impact, static_cast<int>(i));
    }
    // Starts the dead time that update waits out.
    _last_switching_time = active_clock().now();
    return true;
  }
  return false;
}

// --- fault state --------------------------------------------------------------------------

template <class F>
void PrioPowerFlowManager::_each_pv_surplus_fault_controller(F&& f) {
  // Goes over the full stored list rather than the active one, so devices with optimization
  // disabled are also told. Entries without a text id and unknown devices are skipped.
  for (const PriolistEntry& entry : _priolist) {
    const std::string* thing_id = entry_thing_id(entry);
    if (thing_id == nullptr) continue;
    devices::BaseDevice* device = device_manager.get_device_by_id(*thing_id);
    if (device == nullptr) continue;
    if (auto* fault = controllers::is_pv_surplus_fault(device->controller)) f(*fault);
  }
}

void PrioPowerFlowManager::_set_prio_power_flow_manager_fault_state() {
  _each_pv_surplus_fault_controller(
      [](controllers::PvSurplusFaultController& c) { c.set_device_pv_surplus_fault_state(); });
  ntp_fault_log_.error(log(), logging::Code(95), "",
                       "PrioPowerFlowManager: NTP is not connected. Cannot calculate solar "
                       "excess.");
}

void PrioPowerFlowManager::_end_prio_power_flow_manager_fault_state() {
  _each_pv_surplus_fault_controller(
      [](controllers::PvSurplusFaultController& c) { c.pv_surplus_fault_ended(); });
  ntp_fault_log_.clear(log());
}

// --- cycle --------------------------------------------------------------------------------

void PrioPowerFlowManager::update() {
  // The active list must be rebuilt first so that update_mean samples the current set of devices.
  update_active_priolist();
  update_mean();

  // The dead time is counted in whole microseconds, the resolution of a time
  // stamp: the rounding noise of epoch seconds must neither shift the 10 s
  // rhythm of the message nor show in the seconds it reports.
  const long long dead_time_us = to_microseconds(_switching_dead_time);
  // Without any switch yet, the elapsed time is set one second past the dead time so the cycle
  // proceeds.
  const long long elapsed_us =
      _last_switching_time
          ? to_microseconds(active_clock().now()) - to_microseconds(*_last_switching_time)
          : dead_time_us + 1'000'000;
  if (elapsed_us < dead_time_us) {
    // Logs during each whole-second window that is a multiple of ten. Example: dead time 60 s,
    // 30.4 s elapsed: 30 % 10 is 0, so it reports 1.0 min and 29.6 s left.
    if ((elapsed_us / 1'000'000) % 10 == 0) {
      log().info(
          "In switching dead time ({} min), skipping update for {} sec more to stabilize the "
          "system.",
          py(static_cast<double>(dead_time_us) / 1e6 / 60.0),
          py(static_cast<double>(dead_time_us - elapsed_us) / 1e6));
    }
    return;
  }

  if (_prio_distribute_shiftable_power()) {
    log().info("while handling shiftable loads, a load has switched, wait for next update to "
               "continue.");
    return;
  }

  // With a fully managed battery only the grid meter counts; otherwise a charging battery counts
  // as surplus.
  const std::optional<double> solar_excess =
      fully_managed_battery ? get_solar_excess(/*battery_charge_is_surplus=*/false,
                                               /*net_only=*/true)
                            : get_solar_excess();
  if (!solar_excess) {
    _set_prio_power_flow_manager_fault_state();
    return;
  }
  // A second reading, excluding battery charge, drives the net-only controller that priority
  // batteries use for their margin.
  const std::optional<double> net_excess = get_solar_excess(/*battery_charge_is_surplus=*/false);
  if (!net_excess) {
    _set_prio_power_flow_manager_fault_state();
    return;
  }

  const std::optional<double> control_power_net_only = pid_surplus_net_only->compute(-*net_excess);
  const std::optional<double> control_power = pid_surplus->compute(-*solar_excess);
  if (!control_power || !control_power_net_only) {
    log().error(logging::Code(86), "PrioPowerFlowManager: control_power is None!");
    return;
  }
  // Zero control power leaves nothing to distribute.
  if (*control_power == 0.0) return;

  std::vector<std::string> priolist = _get_battery_checked_priolist(*solar_excess);
  // Negative control power walks from the lowest priority up, so reductions reach the least
  // important loads first.
  if (*control_power < 0.0) std::reverse(priolist.begin(), priolist.end());
  _prio_distribute_controllable_power(priolist, *control_power, *control_power_net_only);
}

std::vector<std::string> PrioPowerFlowManager::_get_battery_checked_priolist(double net_power) {
  // Without full battery management the active list is used unchanged.
  if (!fully_managed_battery) return _active_priolist;

  std::vector<std::string> front;
  std::vector<std::string> middle;
  std::vector<std::string> back;
  // Counts the batteries placed in front or back and selects their SOC threshold index; batteries
  // placed in the middle do not advance it.
  int b = 0;
  for (const std::string& thing_id : _active_priolist) {
    devices::BaseDevice* device = device_manager.get_device_by_id(thing_id);
    BatteryPrioController* battery =
        device == nullptr ? nullptr : controllers::is_battery_prio(device->controller);
    if (battery == nullptr) {
      middle.push_back(thing_id);
    } else if (net_power <= 0.0 && battery->current_power() <= battery->battery_power_rate_limit()) {
      front.push_back(thing_id);
      ++b;
    } else if (_prio_soc_reached(*battery, b) && battery->current_power() >= 0.0) {
      ++b;
      back.push_back(thing_id);
    } else {
      middle.push_back(thing_id);
    }
  }
  // Each group keeps its original relative order. Example: [A, Bat1, C] with Bat1 at the back
  // gives [A, C, Bat1].
  front.insert(front.end(), middle.begin(), middle.end());
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// --- priority lists -----------------------------------------------------------------------

std::vector<std::string> PrioPowerFlowManager::get_default_priolist() {
  // Thing ids of all controllable consumers, in the default type order.
  std::vector<std::string> ids;
  for (devices::BaseDevice* device :
       sort_device_list_by_prio(device_manager.get_all_controllable_consumers())) {
    ids.push_back(device->nymea_thing_id);
  }
  return ids;
}

std::vector<devices::BaseDevice*> PrioPowerFlowManager::sort_device_list_by_prio(
    const std::vector<devices::BaseDevice*>& devices) {
  return sort_by_type_order(devices, power_flow::DEFAULT_PV_SURPLUS_TYPE_ORDER);
}

void PrioPowerFlowManager::on_priolist_changed(const std::any& /*sender*/, const std::any& data) {
  const auto& lists = signal_value<PvSurplusPriolists>(data, "pv_surplus_priolist_changed data");
  const std::vector<PriolistEntry>& default_list = lists.default_priolist;
  const std::vector<PriolistEntry>& active_list = lists.priolist;

  // A copy kept to detect whether the merge changed anything.
  const std::vector<PriolistEntry> old_list = _priolist;
  std::vector<PriolistEntry> merged;
  // On the first list the default stands in for an empty active list; later an empty active list
  // is taken as it is.
  if (_priolist.empty()) {
    merged = active_list.empty() ? default_list : active_list;
  } else {
    merged = active_list;
  }

  // Keys are JSON values, so entries with non-text ids also take part in the comparison.
  std::set<json> default_ids;
  for (const auto& entry : default_list) default_ids.insert(entry_key(entry));
  std::set<json> current_ids;
  for (const auto& entry : merged) current_ids.insert(entry_key(entry));

  // With equal id sets the merged list is kept as it is, including its order and any duplicates.
  if (default_ids != current_ids) {
    std::vector<json> removed;  // in stored order, each once
    for (const auto& entry : merged) {
      json key = entry_key(entry);
      if (!default_ids.contains(key) &&
          std::find(removed.begin(), removed.end(), key) == removed.end()) {
        removed.push_back(std::move(key));
      }
    }
    std::vector<PriolistEntry> new_entries;
    // Default entries whose id is missing from the merged list, in default order.
    for (const auto& entry : default_list) {
      if (!current_ids.contains(entry_key(entry))) new_entries.push_back(entry);
    }

    std::erase_if(merged, [&](const PriolistEntry& entry) {
      return std::find(removed.begin(), removed.end(), entry_key(entry)) != removed.end();
    });
    for (const json& key : removed) log().debug("Removed device from priolist: {}", py(key));
    // Each locked entry is inserted at the front in turn, so a later locked one ends up first.
    // Example: new locked X then Y gives [Y, X, ...].
    for (const auto& entry : new_entries) {
      if (entry.locked == true) {
        log().debug("Locked device in default priolist, adding to priolist: {} in first place",
                    py(entry_key(entry)));
        merged.insert(merged.begin(), entry);
      } else {
        merged.push_back(entry);
      }
    }
    for (const auto& entry : new_entries) {
      log().debug("Added device to priolist: {}", py(entry_key(entry)));
    }
  }

  _priolist = std::move(merged);
  // Sends the update signal only on a real change, with this manager as sender.
  if (_priolist != old_list) {
    log().debug("Priolist changed. New priolist: {}", py(_priolist));
    signals::pv_surplus_priolist_updated.send(std::any(static_cast<const PrioPowerFlowManager*>(this)),
                                              _priolist);
  }
}

void PrioPowerFlowManager::update_active_priolist() {
  std::vector<std::string> active;
  // Keeps the stored order and any duplicates. Entries without a text id, unknown devices, devices
  // without a controller and devices with optimization disabled are dropped.
  for (const PriolistEntry& entry : _priolist) {
    const std::string* thing_id = entry_thing_id(entry);
    if (thing_id == nullptr) continue;
    devices::BaseDevice* device = device_manager.get_device_by_id(*thing_id);
    if (device != nullptr && device->controller != nullptr &&
        device->controller->is_pv_optimization_enabled()) {
      active.push_back(*thing_id);
    }
  }
  _active_priolist = std::move(active);
}

// --- tuning -------------------------------------------------------------------------------

void PrioPowerFlowManager::on_battery_config_changed(const std::any& /*sender*/,
                                                     const std::any& data) {
  const auto& config = signal_value<BatteryConfiguration>(data, "battery_config_changed data");
  // An unreadable flag keeps the current setting, after readable has logged it.
  if (auto flag = readable(config.fullymanagableBattery, "Battery configuration", log())) {
    if (*flag != fully_managed_battery) fully_managed_battery = *flag;
  }
  // The number of configured thresholds; without the setting, _prio_soc_reached passes the index
  // straight to the battery controller.
  if (config.targetSocPvSurplus.has_value()) {
    _soc_threshold_count = config.targetSocPvSurplus.value().size();
  } else {
    _soc_threshold_count.reset();  // the battery controller reports it on its own
  }
  // A new configuration may warn once again about its thresholds.
  soc_threshold_warned_ = false;
}

void PrioPowerFlowManager::on_dev_config_pv_surplus_changed(const std::any& /*sender*/,
                                                            const std::any& data) {
  const auto& config =
      signal_value<DevConfigPvSurplus>(data, "dev_config_pv_surplus_changed data");
  constexpr std::string_view RECORD = "PV surplus settings";

  // Each unreadable value falls back to the net+battery controller's current one.
  const double kp = readable(config.pidKp, RECORD, log()).value_or(pid_surplus->Kp);
  const double ki = readable(config.pidKi, RECORD, log()).value_or(pid_surplus->Ki);
  const double kd = readable(config.pidKd, RECORD, log()).value_or(pid_surplus->Kd);
  const double setpoint = readable(config.pidSetpoint, RECORD, log()).value_or(pid_surplus->setpoint);
  // Compared only against pid_surplus; any change is applied to both controllers and resets them.
  if (kd != pid_surplus->Kd || ki != pid_surplus->Ki || kp != pid_surplus->Kp ||
      setpoint != pid_surplus->setpoint) {
    for (PID* pid : {pid_surplus.get(), pid_surplus_net_only.get()}) {
      pid->Kp = kp;
      pid->Ki = ki;
      pid->Kd = kd;
      pid->setpoint = setpoint;
      pid->reset();
    }
  }

  if (auto filter_time_constant = readable(config.filterTimeConstant, RECORD, log())) {
    if (*filter_time_constant <= 0) {
      log().error("Invalid filterTimeConstant {} s for the PV surplus smoothing; keeping alpha {}.",
                  py(*filter_time_constant), py(alpha));
    } else {
      // Dividing by 3 makes the smoothed step response reach about 95% (1 - e^-3) after the
      // configured time constant. Example: 300 s gives a tau of 100 s, and a 1 s sample time would
      // give an alpha of about 0.00995.
      const double tau = static_cast<double>(*filter_time_constant) / 3.0;
      const double new_alpha = 1.0 - std::exp(-power_flow::SAMPLE_TIME_S / tau);
      if (new_alpha != alpha) {
        log().debug("Updated new alpha {} for EWMA: {}, filterTimeConstant: {}", py(new_alpha),
                    py(alpha), py(*filter_time_constant));
        alpha = new_alpha;
        // The old means were built with another weight, so every mean restarts at 0.
        surplus_mean.clear();
      }
    }
  }

  if (auto post_switch_timeout = readable(config.postSwitchTimeout, RECORD, log())) {
    if (static_cast<double>(*post_switch_timeout) != _switching_dead_time) {
      _switching_dead_time = static_cast<double>(*post_switch_timeout);
      log().debug("Updated switching dead time to {} seconds", py(*post_switch_timeout));
    }
  }
}

// --- battery thresholds -------------------------------------------------------------------

bool PrioPowerFlowManager::_prio_soc_reached(BatteryPrioController& battery,
                                             int index_soc_threshold) {
  // Without a configured count the index goes to the battery controller unchanged.
  if (_soc_threshold_count) {
    const std::size_t count = *_soc_threshold_count;
    // An empty threshold list counts as reached, so the battery takes no priority; the warning is
    // shown once per battery configuration.
    if (count == 0) {
      if (!soc_threshold_warned_) {
        log().warning(
            "targetSocPvSurplus holds no threshold: the battery takes no priority in the PV "
            "surplus sharing.");
        soc_threshold_warned_ = true;
      }
      return true;
    }
    // An index beyond the list uses the last threshold. Example: with 2 thresholds, index 3
    // becomes 1. Negative indices pass through.
    if (index_soc_threshold >= 0 && static_cast<std::size_t>(index_soc_threshold) >= count) {
      if (!soc_threshold_warned_) {
        log().warning(
            "targetSocPvSurplus holds {} threshold(s) but battery entry {} needs one; using its "
            "last value.",
            count, index_soc_threshold + 1);
        soc_threshold_warned_ = true;
      }
      index_soc_threshold = static_cast<int>(count) - 1;
    }
  }
  return battery.prio_soc_reached(index_soc_threshold);
}

}  // namespace tavrik
