/*
 * Keeps the handler's cached copy of nymea's energy configuration current and writes the EMS
 * priority lists back. The constructor hooks the priority-list receiver and runs a first
 * update_all. Each reader then does the same steps: one request, a check of the reply's shape, a
 * comparison with the cached value, and, only on a difference, a store, a time stamp and, for
 * records keyed by thing id, the added/removed diff. The four kinds of which only one record is
 * used share update_single_record_kind, which keeps raw records and builds the typed record only
 * when one is needed. EMS writes start from a nymea object and replace only the priority lists.
 */
#include "tavrik/nymea/energy_config_handler.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "tavrik/core/clock.hpp"
#include "tavrik/records/hems_use_case.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik {

namespace {

// The logger is looked up once, on the first call, and the reference is kept in a function-local
// static.
logging::Logger& log() {
  static logging::Logger& logger = logging::get_logger("tavrik.nymea_plugin_interface");
  return logger;
}

// Every change stamp in this file comes from here, so whichever clock active_clock() returns
// decides the stamped seconds.
double now() { return active_clock().now(); }

// The list under `key` of a reply: KeyError when missing, TypeError when it
// is no list.
const json& reply_list(const json& reply, std::string_view key) {
  return require_array(reply, key, "nymea reply");
}

// A record of a reply's list: TypeError when it is no JSON object.
const json& require_record(const json& record, std::string_view kind) {
  if (!record.is_object()) {
    throw TypeError(fmt::format("{} is not a record but {}", kind, json_type_name(record)));
  }
  return record;
}

// The thing id under `key_field` of a record: KeyError when missing,
// TypeError when it is not a text.
std::string record_thing_id(const json& record, std::string_view key_field) {
  return require_string(record, key_field, "configuration record");
}

// Builds the record type from a raw record, or the default record for none.
template <class R>
R record_from_raw(const json* raw) {
  // OrderedThingMap::first() yields nullptr for an empty map, so an empty kind gives the default
  // record instead of an error.
  if (raw == nullptr) return R{};
  return R::from_json(*raw);
}

}  // namespace

bool compare_config_elements(const json& old_config, const json& new_config) {
  // The inputs are copied so that the caller's records keep their "lastChanged". Example:
  // {"a":1,"lastChanged":5} and {"a":1,"lastChanged":9} compare equal, while {"a":2} differs from
  // both.
  json a = old_config;
  json b = new_config;
  // Erasing by key is applied only to objects; any other JSON value is compared as it is.
  if (a.is_object()) a.erase("lastChanged");
  if (b.is_object()) b.erase("lastChanged");
  return a == b;
}

// ---------------------------------------------------------------------------
// Construction, the poll, cleanup
// ---------------------------------------------------------------------------

BrenvoltEnergyConfigHandler::BrenvoltEnergyConfigHandler(NymeaClient& client) : nycli(client) {
  // A list that the power-flow manager published before this handler existed
  // (in an earlier run) is not written: no replay.
  signals::pv_surplus_priolist_updated.connect(
      this, &BrenvoltEnergyConfigHandler::_on_pv_surplus_priolist_updated, false);
  // An exception from this first poll ends construction. The receiver is already connected at that
  // point.
  update_all();
}

void BrenvoltEnergyConfigHandler::update_all() {
  // Use cases are read first because the gates below test use_cases as filled by this same poll.
  update_use_cases();
  update_root_meter();
  if (is_enabled(HemsUseCase::Charging, use_cases)) {
    update_charging_config();
    update_charging_optimization_config();
  }
  if (is_enabled(HemsUseCase::Heating, use_cases)) update_heating_configs();
  if (is_enabled(HemsUseCase::Switch, use_cases)) update_switch_configs();
  if (is_enabled(HemsUseCase::HeatingRod, use_cases)) update_heating_rod_config();
  if (is_enabled(HemsUseCase::DynamicEPricing, use_cases)) update_dyn_e_pricing_config();
  update_pv_config();
  update_battery_config();
  update_phase_limit();
  update_grid_support();
  update_ems_config();
  update_dev_config_pv_surplus();
  // This is set only when every step has succeeded. After a failed first poll it stays false, so
  // the next PV read is still treated as the first and reports no devices.
  first_update_done = true;
}

void BrenvoltEnergyConfigHandler::cleanup() {
  // update_ems_config and write_pv_surplus_priolist test this flag.
  // write_default_pv_surplus_priolist does not.
  system_initialized = false;
  signals::pv_surplus_priolist_updated.disconnect(
      this, &BrenvoltEnergyConfigHandler::_on_pv_surplus_priolist_updated);
}

// ---------------------------------------------------------------------------
// Use cases, root meter, phase limit, grid support, PV, dynamic pricing
// ---------------------------------------------------------------------------

void BrenvoltEnergyConfigHandler::update_use_cases() {
  const json reply = nycli.get_hems_use_cases();
  const json& list = reply_list(reply, "availableUseCases");
  std::vector<std::string> fresh;
  fresh.reserve(list.size());
  for (const json& use_case : list) {
    // An entry that names no use case enables nothing; one bad entry must not
    // stop every poll.
    if (!use_case.is_string()) {
      log().warning("Ignoring an entry of availableUseCases that is no use-case text: {}",
                    json_type_name(use_case));
      continue;
    }
    fresh.push_back(use_case.get<std::string>());
  }
  // The comparison is element by element in order, so ["A","B"] after ["B","A"] counts as a change
  // and sets the stamp.
  if (fresh != use_cases) {
    use_cases = std::move(fresh);
    use_cases_last_changed = now();
  }
}

void BrenvoltEnergyConfigHandler::update_root_meter() {
  const json reply = nycli.get_root_meter();
  // find is only called on an object. A reply that is not an object, a missing key and a null key
  // all clear root_meter_id.
  const auto it = reply.is_object() ? reply.find("rootMeterThingId") : reply.end();
  if (!reply.is_object() || it == reply.end() || it->is_null()) {
    root_meter_id.reset();
    return;
  }
  if (!it->is_string()) {
    throw TypeError(fmt::format("rootMeterThingId is not a thing id but {}", json_type_name(*it)));
  }
  root_meter_id = it->get<std::string>();
}

void BrenvoltEnergyConfigHandler::update_phase_limit() {
  const json reply = nycli.get_phase_limit();
  // value() gives null when the key is absent, and a reply that is not an object also gives null.
  // No stamp is kept for this value.
  phase_limit = reply.is_object() ? reply.value("housholdPhaseLimit", json()) : json();
}

void BrenvoltEnergyConfigHandler::update_grid_support() {
  // The thing id is stored as nymea returns it, with no change detection or stamp.
  grid_support_thing_id = nycli.get_grid_support_thing_id();
}

void BrenvoltEnergyConfigHandler::update_pv_config() {
  const json reply = nycli.get_pv_configs();
  const json& list = reply_list(reply, "pvConfigurations");
  // Keyed by pvThingId for the device diff. When a thing id appears twice, store keeps the later
  // record in the earlier position.
  OrderedThingMap<json> fresh;
  for (const json& record : list) {
    require_record(record, "PV configuration");
    fresh.store(record_thing_id(record, "pvThingId"), record);
  }
  if (!(fresh == _pv_configs)) {
    // The first read reports nothing: the configured PV set is what the
    // energy manager builds its devices from.
    if (first_update_done) _check_for_changed_devices(_pv_configs, fresh);
    _pv_configs = std::move(fresh);
  }
  // The flat list in nymea's order drives the stamp. Reordering two records leaves _pv_configs
  // equal, so no device is reported, but pv_last_changed is still set.
  std::vector<json> records(list.begin(), list.end());
  if (records != pv_configs) {
    pv_configs = std::move(records);
    pv_last_changed = now();
  }
}

void BrenvoltEnergyConfigHandler::update_dyn_e_pricing_config() {
  const json reply = nycli.get_dynamic_e_pricing_configs();
  // The key must be present (KeyError otherwise). A null value or an empty list resets the cache
  // to an empty object without setting the stamp.
  const json& list = require_key(reply, "dynamicElectricPricingConfigurations", "nymea reply");
  if (list.is_null() || (list.is_array() && list.empty())) {
    dyn_e_pricing_config = json::object();
    return;
  }
  if (!list.is_array()) {
    throw TypeError(fmt::format("dynamicElectricPricingConfigurations is not a list but {}",
                                json_type_name(list)));
  }
  if (list.size() > 1) {
    log().warning(logging::Code(13),
                  "Multiple dynamic energy pricing configurations setup in nymea. Using first "
                  "configuration. This may not be the one you want.");
  }
  // Only the first entry is checked and kept. If it is not an object, a TypeError ends the poll.
  const json& first = require_record(list.front(), "Dynamic pricing configuration");
  if (first != dyn_e_pricing_config) {
    dyn_e_pricing_config = first;
    dyn_e_pricing_last_changed = now();
  }
}

// ---------------------------------------------------------------------------
// Per-kind readers
// ---------------------------------------------------------------------------

void BrenvoltEnergyConfigHandler::update_heating_configs() {
  const json reply = nycli.get_heating_configs();
  const json& list = reply_list(reply, "heatingConfigurations");
  log().debug("Found number of heating configs: {}", list.size());
  // Typed records are built while the reply is read, so a record that cannot be built throws
  // before anything is stored.
  OrderedThingMap<HeatingConfiguration> fresh;
  for (const json& record : list) {
    require_record(record, "Heating configuration");
    fresh.store(record_thing_id(record, "heatPumpThingId"), HeatingConfiguration::from_json(record));
  }
  if (fresh == heating_configs) return;
  // The diff runs even on the first poll. heating_configs starts empty, so the first read sends
  // device_added with every heat pump.
  _check_for_changed_devices(heating_configs, fresh);
  heating_configs = std::move(fresh);
  heating_last_changed = now();
}

void BrenvoltEnergyConfigHandler::update_switch_configs() {
  const json reply = nycli.get_switch_configs();
  const json& list = reply_list(reply, "switchConfigurations");
  log().debug("Found number of switch configs: {}", list.size());
  OrderedThingMap<SwitchConfiguration> fresh;
  for (const json& record : list) {
    require_record(record, "Switch configuration");
    fresh.store(record_thing_id(record, "switchThingId"),
                SwitchConfiguration::from_nymea_record(record));
  }
  if (fresh == switch_configs) return;
  _check_for_changed_devices(switch_configs, fresh);
  switch_configs = std::move(fresh);
  switch_last_changed = now();
}

template <class R>
void BrenvoltEnergyConfigHandler::update_single_record_kind(const json& records,
                                                            std::string_view key_field,
                                                            OrderedThingMap<json>& configs,
                                                            double& stamp) {
  // A compile-time switch: only battery records without batteryThingId are skipped. For the other
  // kinds, a missing thing id throws through record_thing_id.
  constexpr bool IS_BATTERY = std::is_same_v<R, BatteryConfiguration>;
  OrderedThingMap<json> fresh;
  for (const json& record : records) {
    require_record(record, R::KIND);
    if constexpr (IS_BATTERY) {
      const auto it = record.find(key_field);
      if (it == record.end() || it->is_null()) {
        log().debug(
            "Battery configuration is missing 'batteryThingId'. This configuration will be "
            "ignored.");
        continue;
      }
    }
    fresh.store(record_thing_id(record, key_field), record);
  }
  // Raw records are compared with every key, "lastChanged" included. Any difference there leads to
  // a diff and a store.
  if (fresh == configs) return;

  _check_for_changed_devices(configs, fresh);
  // The record in use before the change. A stored record that cannot be built
  // (the previous poll failed on it) counts as no record, so that a mended
  // record is taken up instead of failing on the old one forever.
  std::optional<R> before;
  // The typed record is built from the previous first entry while configs still holds it, so it
  // must happen before the move below.
  try {
    before = record_from_raw<R>(configs.first());
  } catch (const Error&) {
    before.reset();
  }
  configs = std::move(fresh);
  R after = record_from_raw<R>(configs.first());
  // The stamp follows the typed record. A raw change that R's equality does not see is stored
  // without a stamp. A failed or absent "before" always sets the stamp.
  if (!before || !(*before == after)) stamp = now();
  // The battery signal goes out on every raw change, with or without a stamp. When the list has
  // emptied, it carries the default record.
  if constexpr (IS_BATTERY) signals::battery_config_changed.send(sender(), std::move(after));
}

void BrenvoltEnergyConfigHandler::update_heating_rod_config() {
  const json reply = nycli.get_heating_rod_configs();
  const json& list = reply_list(reply, "heatingRodConfigurations");
  // With several records the poll still goes on, and update_single_record_kind uses whichever
  // record comes first.
  if (list.size() > 1) {
    log().warning(logging::Code(9),
                  "Multiple heating rod configurations setup in nymea. Using first configuration. "
                  "This may not be the one you want.");
  }
  update_single_record_kind<HeatingRodConfiguration>(list, "heatingRodThingId",
                                                     _heating_rod_configs,
                                                     heating_rod_last_changed);
}

void BrenvoltEnergyConfigHandler::update_charging_config() {
  const json reply = nycli.get_charging_configs();
  const json& list = reply_list(reply, "chargingConfigurations");
  if (list.size() > 1) {
    log().warning(logging::Code(10),
                  "Multiple charging configurations setup in nymea. Using first configuration. "
                  "This may not be the one you want. Please ensure there's only one charging "
                  "configuration in nymea.");
  }
  // Charging and charging optimisation records are both keyed by evChargerThingId.
  update_single_record_kind<ChargingConfiguration>(list, "evChargerThingId", _charging_configs,
                                                   charging_last_changed);
}

void BrenvoltEnergyConfigHandler::update_charging_optimization_config() {
  const json reply = nycli.get_charging_optimization_configs();
  const json& list = reply_list(reply, "chargingOptimizationConfigurations");
  if (list.size() > 1) {
    log().warning(logging::Code(11),
                  "Multiple charging_optimization configurations setup in nymea. Using first "
                  "configuration. This may not be the one you want. Please ensure there's only one "
                  "charging_optimization configuration in nymea.");
  }
  update_single_record_kind<ChargingOptimizationConfiguration>(
      list, "evChargerThingId", _charging_optimization_configs,
      charging_optimization_last_changed);
}

void BrenvoltEnergyConfigHandler::update_battery_config() {
  const json reply = nycli.get_battery_configs();
  const json& list = reply_list(reply, "batteryConfigurations");
  if (list.size() > 1) {
    log().warning(logging::Code(12),
                  "Multiple battery configurations setup in nymea. Using first configuration. This "
                  "may not be the one you want.");
  }
  update_single_record_kind<BatteryConfiguration>(list, "batteryThingId", _battery_configs,
                                                  battery_last_changed);
}

void BrenvoltEnergyConfigHandler::update_dev_config_pv_surplus() {
  const json reply = nycli.get_dev_config_pv_surplus();
  DevConfigPvSurplus fresh =
      DevConfigPvSurplus::from_json(require_key(reply, "devConfigPvSurplus", "nymea reply"));
  // No stamp exists for this kind, so receivers of dev_config_pv_surplus_changed are the only ones
  // told about a change.
  if (fresh == dev_config_pv_surplus) return;
  dev_config_pv_surplus = fresh;
  signals::dev_config_pv_surplus_changed.send(sender(), std::move(fresh));
}

// ---------------------------------------------------------------------------
// Record accessors
// ---------------------------------------------------------------------------

HeatingRodConfiguration BrenvoltEnergyConfigHandler::heating_rod_config() const {
  // The typed record is rebuilt from the stored raw record on every call. Errors from from_json
  // reach the caller.
  return record_from_raw<HeatingRodConfiguration>(_heating_rod_configs.first());
}

ChargingConfiguration BrenvoltEnergyConfigHandler::charging_config() const {
  return record_from_raw<ChargingConfiguration>(_charging_configs.first());
}

ChargingOptimizationConfiguration BrenvoltEnergyConfigHandler::charging_optimization_config()
    const {
  return record_from_raw<ChargingOptimizationConfiguration>(
      _charging_optimization_configs.first());
}

BatteryConfiguration BrenvoltEnergyConfigHandler::battery_config() const {
  return record_from_raw<BatteryConfiguration>(_battery_configs.first());
}

// ---------------------------------------------------------------------------
// EMS configuration and priority lists
// ---------------------------------------------------------------------------

std::pair<EmsConfiguration, json> BrenvoltEnergyConfigHandler::read_ems_config() {
  // The reply is kept non-const because the chosen record is moved out of it.
  json reply = nycli.get_ems_config();
  const auto it = reply.is_object() ? reply.find("emsConfigurations") : reply.end();
  // A nymea that holds no EMS configuration yet: the default configuration,
  // which the first write creates.
  if (!reply.is_object() || it == reply.end() || it->is_null() ||
      (it->is_array() && it->empty())) {
    log().debug("No EMS configuration in nymea yet. Using the default configuration.");
    return {EmsConfiguration{}, json::object()};
  }
  if (!it->is_array()) {
    throw TypeError(
        fmt::format("emsConfigurations is not a list but {}", json_type_name(*it)));
  }
  // Only the first entry is used; any further entries are ignored without a warning. The record is
  // built before the raw object is moved into the result.
  json& raw = it->front();
  EmsConfiguration config = EmsConfiguration::from_nymea_data(raw);
  return {std::move(config), std::move(raw)};
}

void BrenvoltEnergyConfigHandler::write_ems_record(const EmsConfiguration& config,
                                                   const json& base) {
  // A base that is not an object is replaced by an empty object. Every key apart from the lists
  // from to_nymea_dict goes back to nymea unchanged.
  json record = base.is_object() ? base : json::object();
  const ordered_json lists = config.to_nymea_dict();
  // The lists come out of to_nymea_dict as ordered_json and are converted to plain json before
  // being merged.
  for (const auto& [key, value] : lists.items()) record[key] = to_unordered(value);
  nycli.set_ems_config(json{{"emsConfiguration", std::move(record)}});
}

void BrenvoltEnergyConfigHandler::update_ems_config() {
  if (!system_initialized) {
    log().debug("System not initialized yet. Skipping EMS config update.");
    return;
  }
  // The freshly read configuration is compared list by list with the cached one from the previous
  // poll.
  auto [polled, raw] = read_ems_config();
  if (polled.default_limit_priolist != ems_config.default_limit_priolist) {
    log().debug("Default limit priolist changed");
    signals::default_limit_priolist_changed.send(
        sender(), to_unordered(polled.default_limit_priolist.to_json()));
  }
  if (polled.limit_priolist != ems_config.limit_priolist) {
    log().debug("Limit priolist changed");
    signals::limit_priolist_changed.send(sender(), to_unordered(polled.limit_priolist.to_json()));
  }
  // A change to either PV-surplus list sends one signal, which carries both lists.
  if (polled.default_pv_surplus_priolist != ems_config.default_pv_surplus_priolist ||
      polled.pv_surplus_priolist != ems_config.pv_surplus_priolist) {
    log().debug("PV surplus priolist changed");
    signals::pv_surplus_priolist_changed.send(
        sender(), PvSurplusPriolists{polled.default_pv_surplus_priolist,
                                     polled.pv_surplus_priolist});
  }
  // The cache is replaced only after all signals have been sent. If a receiver throws, the old
  // cache stays, and the next poll sends the same signals again.
  ems_config = std::move(polled);
  _ems_config_raw = std::move(raw);
}

void BrenvoltEnergyConfigHandler::write_default_pv_surplus_priolist(
    const std::vector<PriolistEntry>& default_priolist) {
  // nymea is read again rather than relying on the cache, so lists changed in nymea since the last
  // poll are written back unchanged.
  auto [config, raw] = read_ems_config();
  // An active list that was never set up starts as the default list.
  if (config.pv_surplus_priolist.empty()) config.pv_surplus_priolist = default_priolist;
  config.default_pv_surplus_priolist = default_priolist;
  write_ems_record(config, raw);
}

void BrenvoltEnergyConfigHandler::write_pv_surplus_priolist(
    const std::vector<PriolistEntry>& priolist) {
  // Once cleanup has run, the call returns without any request.
  if (!system_initialized) return;
  auto [config, raw] = read_ems_config();
  config.pv_surplus_priolist = priolist;
  write_ems_record(config, raw);
}

void BrenvoltEnergyConfigHandler::_write_ems_config(const std::optional<EmsConfiguration>& config) {
  // No fresh read happens here. The base is the object stored by the last update_ems_config, or an
  // empty object if none has run.
  write_ems_record(config ? *config : ems_config, _ems_config_raw);
}

void BrenvoltEnergyConfigHandler::_on_pv_surplus_priolist_updated(const std::any& /*sender*/,
                                                                  const std::any& data) {
  // The signal's data is converted to the list type, then written through the same path as a
  // direct write_pv_surplus_priolist call.
  write_pv_surplus_priolist(
      signal_value<std::vector<PriolistEntry>>(data, "pv_surplus_priolist_updated data"));
}

}  // namespace tavrik
