// The configuration handler: a polled cache of the energy configuration that
// nymea keeps for the daemon.
//
// nymea pushes nothing. The energy manager calls `update_all()` once per
// control cycle (and the daemon's start-up while it waits for a usable set of
// use cases); each call re-reads every part that the enabled use cases need,
// replaces what changed, stamps each change with the current time and, for
// records that name devices, signals the thing ids that appeared or
// disappeared. The rest of the daemon reads the configuration through the
// handler's attributes and record accessors.
//
// One poll, in this order (8 to 14 requests, one after the other):
//   use cases, root meter,
//   [charging + charging optimisation]  when "HemsUseCaseCharging" is enabled,
//   [heating]                           when "HemsUseCaseHeating" is enabled,
//   [switch]                            when "HemsUseCaseSwitch" is enabled,
//   [heating rod]                       when "HemsUseCaseHeatingRod" is enabled,
//   [dynamic pricing]                   when "HemsUseCaseDynamicEPricing" is enabled,
//   PV, battery, phase limit, grid-support thing, EMS configuration (skipped
//   after cleanup), PV-surplus tuning.
// A failing step ends the poll with its error: the steps before it have taken
// effect, the later ones do not run. The handler catches nothing.
//
// Change detection compares whole values (every key of every record; maps by
// content in any order; lists element by element in order). Only on a
// difference does a reader act: it runs the device diff (removed first, then
// added, each at most once, with the previous records still stored), stores
// the new value and sets its stamp. A receiver that throws inside the diff
// leaves the reader before anything is stored, so the next poll repeats the
// diff.
//
// Signals sent (sender: `const BrenvoltEnergyConfigHandler*` in the std::any):
//   device_removed, device_added       data: std::vector<std::string> (thing ids)
//   battery_config_changed             data: BatteryConfiguration (the record in use)
//   dev_config_pv_surplus_changed      data: DevConfigPvSurplus
//   default_limit_priolist_changed,
//   limit_priolist_changed             data: json (the polled list as nymea sent it;
//                                            null when nymea holds none)
//   pv_surplus_priolist_changed        data: PvSurplusPriolists (default list first,
//                                            then the active list)
// Received: pv_surplus_priolist_updated with data std::vector<PriolistEntry>
// (the power-flow manager's merged active list), connected weakly and without
// replay at construction, disconnected at cleanup; the list is written to
// nymea.
//
// Writes of the EMS configuration read nymea's object, replace the four
// priority lists and send the object whole: keys the daemon does not model
// survive. A nymea without any EMS configuration yet counts as one with four
// empty lists; the first write creates it.
//
// Names with a leading underscore are internal to the handler; they stay
// public for tests and inspection.
#pragma once

#include <algorithm>
#include <any>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrik/records/configurations.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/nymea/nymea_client.hpp"
#include "tavrik/core/signals.hpp"

namespace tavrik {

namespace devices {
class Car;
}

// A map from thing id to value that iterates in the order in which each
// thing id was first stored; storing under a present thing id replaces the
// value in its position. Two maps are equal when they hold the same thing ids
// with equal values, in any order. Sized for a household's handful of
// devices: lookups are linear.
template <class V>
class OrderedThingMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  void store(std::string thing_id, V value) {
    for (auto& entry : entries_) {
      if (entry.first == thing_id) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(thing_id), std::move(value));
  }

  const V* find(std::string_view thing_id) const {
    for (const auto& entry : entries_) {
      if (entry.first == thing_id) return &entry.second;
    }
    return nullptr;
  }
  bool contains(std::string_view thing_id) const { return find(thing_id) != nullptr; }
  // KeyError naming the thing id when it is not there.
  const V& at(std::string_view thing_id) const {
    if (const V* v = find(thing_id)) return *v;
    throw KeyError("No configuration for thing '" + std::string(thing_id) + "'");
  }

  // The first entry's value, or nullptr when empty.
  const V* first() const { return entries_.empty() ? nullptr : &entries_.front().second; }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const OrderedThingMap& a, const OrderedThingMap& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.entries_.begin(), a.entries_.end(), [&](const value_type& entry) {
      const V* other = b.find(entry.first);
      return other != nullptr && *other == entry.second;
    });
  }

 private:
  std::vector<value_type> entries_;
};

// The payload of pv_surplus_priolist_changed: both PV-surplus priority lists.
struct PvSurplusPriolists {
  std::vector<PriolistEntry> default_priolist;
  std::vector<PriolistEntry> priolist;
  friend bool operator==(const PvSurplusPriolists&, const PvSurplusPriolists&) = default;
};

// Whether two raw records are equal apart from their "lastChanged" entries.
bool compare_config_elements(const json& old_config, const json& new_config);

class BrenvoltEnergyConfigHandler : public Trackable {
 public:
  // Takes a connected client (it must outlive the handler; the handler never
  // connects or closes it) and returns only after a first complete poll; an
  // error of that poll fails the construction.
  explicit BrenvoltEnergyConfigHandler(NymeaClient& nycli);
  BrenvoltEnergyConfigHandler(const BrenvoltEnergyConfigHandler&) = delete;
  BrenvoltEnergyConfigHandler& operator=(const BrenvoltEnergyConfigHandler&) = delete;

  // --- the poll ---------------------------------------------------------------
  void update_all();

  // Entries of "availableUseCases" that are no text are skipped with a warning.
  void update_use_cases();
  void update_root_meter();
  void update_phase_limit();
  void update_grid_support();
  void update_pv_config();
  void update_dyn_e_pricing_config();

  void update_heating_configs();
  void update_switch_configs();
  void update_heating_rod_config();
  void update_charging_config();
  void update_charging_optimization_config();
  void update_battery_config();
  void update_dev_config_pv_surplus();

  // --- EMS configuration and priority lists -------------------------------------
  // Reads the EMS configuration and announces each changed list; skipped
  // (with a debug line) after cleanup.
  void update_ems_config();
  // Sets nymea's default PV-surplus list (and its active list when that is
  // still empty). Works after cleanup too.
  void write_default_pv_surplus_priolist(const std::vector<PriolistEntry>& default_priolist);
  // Sets nymea's active PV-surplus list; does nothing after cleanup.
  void write_pv_surplus_priolist(const std::vector<PriolistEntry>& priolist);
  // Writes `config` (the cached `ems_config` when none) to nymea, over the
  // object last read by update_ems_config.
  void _write_ems_config(const std::optional<EmsConfiguration>& config = std::nullopt);
  // Receiver of pv_surplus_priolist_updated: writes the list.
  void _on_pv_surplus_priolist_updated(const std::any& sender, const std::any& data);

  // Ends the handler's participation in the signals: the EMS-configuration
  // read and the active-list write are skipped from now on. Clears nothing.
  void cleanup();

  // --- record accessors (built on each access; never call nymea) -----------------
  // The first record of the kind, or the default record when there is none.
  // The record type's error when the stored raw record cannot be built.
  HeatingRodConfiguration heating_rod_config() const;
  ChargingConfiguration charging_config() const;
  ChargingOptimizationConfiguration charging_optimization_config() const;
  BatteryConfiguration battery_config() const;

  // Sends device_removed with the thing ids of `old_configs` missing in
  // `new_configs`, then device_added with those of `new_configs` missing in
  // `old_configs` (each only when not empty).
  template <class V>
  void _check_for_changed_devices(const OrderedThingMap<V>& old_configs,
                                  const OrderedThingMap<V>& new_configs) {
    std::vector<std::string> removed;
    for (const auto& [thing_id, value] : old_configs) {
      if (!new_configs.contains(thing_id)) removed.push_back(thing_id);
    }
    if (!removed.empty()) signals::device_removed.send(sender(), std::move(removed));
    std::vector<std::string> added;
    for (const auto& [thing_id, value] : new_configs) {
      if (!old_configs.contains(thing_id)) added.push_back(thing_id);
    }
    if (!added.empty()) signals::device_added.send(sender(), std::move(added));
  }

  // --- state ----------------------------------------------------------------------
  NymeaClient& nycli;

  std::vector<std::string> use_cases;
  std::optional<std::string> root_meter_id;
  json phase_limit;            // as nymea reports it; null: none
  json grid_support_thing_id;  // as nymea reports it (braces kept); null: none
  std::vector<json> pv_configs;
  OrderedThingMap<json> _pv_configs;
  json dyn_e_pricing_config = json::object();

  OrderedThingMap<HeatingConfiguration> heating_configs;
  OrderedThingMap<SwitchConfiguration> switch_configs;
  OrderedThingMap<json> _heating_rod_configs;
  OrderedThingMap<json> _charging_configs;
  OrderedThingMap<json> _charging_optimization_configs;
  OrderedThingMap<json> _battery_configs;

  EmsConfiguration ems_config;
  DevConfigPvSurplus dev_config_pv_surplus;

  // Change stamps: epoch seconds of the last detected change, 0 for none. The
  // handler only sets them; a consumer that handled a change resets it to 0.
  double heating_last_changed = 0.0;
  double switch_last_changed = 0.0;
  double heating_rod_last_changed = 0.0;
  double charging_last_changed = 0.0;
  double charging_optimization_last_changed = 0.0;
  double use_cases_last_changed = 0.0;
  double pv_last_changed = 0.0;
  double battery_last_changed = 0.0;
  double dyn_e_pricing_last_changed = 0.0;

  bool first_update_done = false;
  bool system_initialized = true;

  // Held for the energy manager and the optimizer client; never read here.
  double charging_energy_needed = 0.0;       // kWh
  devices::Car* current_car = nullptr;       // not owned
  double cp_min_power = 0.0;                 // kW
  double cp_max_power = 0.0;                 // kW
  int cp_phase_count = 0;

  // nymea's EMS configuration object as last read by update_ems_config
  // (empty while nymea holds none); the base of _write_ems_config.
  json _ems_config_raw = json::object();

 private:
  std::any sender() const { return std::any(static_cast<const BrenvoltEnergyConfigHandler*>(this)); }

  // Reads nymea's EMS configuration: the record and the object it came from.
  std::pair<EmsConfiguration, json> read_ems_config();
  // Sends `config` over `base`: the four lists replaced, every other key kept.
  void write_ems_record(const EmsConfiguration& config, const json& base);

  // Steps shared by the readers of the kinds of which one record is used
  // (heating rod, charging, charging optimisation, battery), given the list
  // of nymea's reply.
  template <class R>
  void update_single_record_kind(const json& records, std::string_view key_field,
                                 OrderedThingMap<json>& configs, double& stamp);
};

}  // namespace tavrik
