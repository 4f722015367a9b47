// The energy manager's object: construction and the nymea connection, the
// registration of devices and controllers, the lookups, the controller inputs
// and the publication of their flags, the planning period and its slots, and
// the cleanup at the end of a run. The loop, the first cycle, planning and the
// change checks are in the other ems_*.cpp files.
#include "tavrik/ems/ems.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavrik/controllers/battery_controller.hpp"
#include "tavrik/controllers/charge_point_controller.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"
#include "tavrik/controllers/heating_rod_controller.hpp"
#include "tavrik/controllers/switch_controller.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/core/thing_id.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/epex_data_source.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/nymea/ws_nymea_client.hpp"
#include "tavrik/optimizer/forecast_provider.hpp"
#include "tavrik/optimizer/slot_time.hpp"
#include "tavrik/power_flow/limit_tier.hpp"
#include "tavrik/power_flow/prio_power_flow_manager.hpp"

namespace tavrik {

using logging::Code;

// Built once, at static initialization, from the optimizer's default base URL.
const std::string opti_base_url = std::string(optimizer::DEFAULT_OPTIMIZER_BASE_URL);

namespace {

logging::Logger& ems_log() {
  static logging::Logger& log = logging::get_logger("tavrik.ems");
  return log;
}

constexpr int MINUTE_S = 60;

// The id without every leading and trailing brace.
std::string strip_braces(std::string id) {
  // Example: "{{abc}}" becomes "abc". A string made only of braces, such as "{}", has no other
  // character, so the result is empty.
  const auto first = id.find_first_not_of("{}");
  if (first == std::string::npos) return {};
  const auto last = id.find_last_not_of("{}");
  return id.substr(first, last - first + 1);
}

bool is_nil_uuid(std::string_view id) {
  return canonical_thing_id(id) == "00000000-0000-0000-0000-000000000000";
}

// The relays forward the change of any device's `charging` / `pluggedIn`
// state as the plain signals; the changed value stands in the sender place.
// They capture nothing and are connected once per process.
void connect_charge_point_relays() {
  // The static flag turns every call after the first into a no-op. Without it, each added charge
  // point would connect another pair of relays, and each state change would be sent once per pair.
  static bool connected = false;
  if (connected) return;
  connected = true;
  signal("charging_changed").connect([](const std::any&, const std::any& value) {
    signals::evcharging_state_changed.send(value);
  });
  signal("pluggedIn_changed").connect([](const std::any&, const std::any& value) {
    signals::evpluggedin_state_changed.send(value);
  });
}

// Why nymea, which asks for a log-in, got none: the client was made without
// credentials because one of the two is missing; the client's own text says
// neither was given, so the configured one is named here.
std::string missing_credentials(const std::optional<std::string>& user,
                                const std::optional<std::string>& password,
                                const std::exception& e) {
  // An empty string counts as not configured, the same rule _connect uses when it decides whether
  // to send credentials.
  const bool has_user = user && !user->empty();
  const bool has_password = password && !password->empty();
  // When both are given or both are missing, the client's own text is accurate and is returned.
  // Example: a user name is set and the password is empty, so has_user is true and has_password is
  // false, and the text naming the missing password is chosen.
  if (has_user == has_password) return e.what();
  return has_user ? "nymea requires authentication, but a user name is configured and no password: "
                    "the password is not given, empty or only a comment"
                  : "nymea requires authentication, but a password is configured and no user name: "
                    "the user name is not given, empty or only a comment";
}

}  // namespace

bool ends_the_connection(const std::exception& e) {
  // Only these four exception types, and types derived from them, count as ending the connection.
  // Any other exception, such as a refused request, returns false.
  return dynamic_cast<const NymeaConnectionRefused*>(&e) != nullptr ||
         dynamic_cast<const NymeaConnectionLost*>(&e) != nullptr ||
         dynamic_cast<const NymeaTimeout*>(&e) != nullptr ||
         dynamic_cast<const NymeaProtocolError*>(&e) != nullptr;
}

NymeaClientFactory websocket_client_factory() {
  // The factory maps the generic connect options onto the websocket client's own options. The
  // configured certificate fingerprint becomes the pinned SHA-256.
  return [](const NymeaConnectOptions& o) -> std::unique_ptr<NymeaClient> {
    WsNymeaClient::Options options;
    options.user = o.user;
    options.password = o.password;
    options.pinned_sha256 = o.cert_sha256;
    return std::make_unique<WsNymeaClient>(o.host, o.port, std::move(options));
  };
}

logging::Logger& EMS::log() const { return ems_log(); }

// --- construction ----------------------------------------------------------------------------

EMS::EMS(std::string host_, int port_, std::optional<std::string> nymea_user,
         std::optional<std::string> nymea_pass, EmsOptions options,
         NymeaClientFactory client_factory)
    : host(std::move(host_)),
      user(std::move(nymea_user)),
      password(std::move(nymea_pass)),
      port(port_),
      init_interpreter(options.init_interpreter),
      options_(std::move(options)),
      client_factory_(std::move(client_factory)) {
  _initialized = false;
  // Sent although nothing changed: the stored value is false from here on,
  // whatever an earlier run left in it.
  signals::ems_initialized.send(std::any(static_cast<const EMS*>(this)), std::any(false));

  // _connect blocks until a handshake succeeds. It must come first, because the device manager and
  // the config handler below are built with the connected client.
  _connect();

  device_manager_owner = std::make_unique<DeviceManager>(nycli());
  brenvolt_config_owner = std::make_unique<BrenvoltEnergyConfigHandler>(nycli());

  // slot_length is set before TavOpt is constructed, because TavOpt receives it as an argument.
  slot_length = 900;
  update_interval = 0.5;
  _should_trigger_rescheduling = false;
  last_schedule_update = now() - 3600.0;
  use_cases_changed = false;
  use_cases.clear();

  optimizer::TavOptOptions tavopt_options = options_.tavopt_options;
  tavopt_options.files_dir = options_.files_dir;
  tavopt = std::make_unique<optimizer::TavOpt>(options_.opti_url, options_.opti_user,
                                                options_.opti_pass, slot_length, this,
                                                options_.test_forecast,
                                                options_.test_forecast_file, tavopt_options);

  // 90000 s is 25 hours after now.
  next_schedule_update_ts = now() + 90000.0;
  next_health_report_time = 0.0;
  health_report_interval = 300;
  _slots.clear();

  // The period starts at the current local hour rounded down, so 14:37 gives 14:00, and
  // _set_new_period makes the period one day long.
  _set_new_period(round_time(DateTime::local_from_timestamp(now()), 3600, "down"));

  energy_logs.clear();
  _current_slot.reset();
  hp_schedule.reset();
  tavrik_state_handler.reset();
  _epex_datasource_thing_id.reset();

  // Needs the connected client, because it asks nymea for its datasource plugins and may register
  // the EPEX device.
  _set_epex_datasource();

  loop_duration_monitor = MeanAggregator();

  signals::device_added.connect(this, &EMS::on_device_added__or_removed);
  signals::device_removed.connect(this, &EMS::on_device_added__or_removed);
}

EMS::~EMS() {
  // Controllers go before the registry that owns their devices, and before
  // the client they may still use in their destructors.
  end_connections();
  controllers_.clear();
  prio_power_flow_manager.reset();
  limit_tier.reset();
  tavrik_state_handler.reset();
  forecast_providers_.clear();
}

void EMS::_connect() {
  // A TLS failure is logged when its cause changes, not at every attempt.
  std::string tls_cause;
  bool authenticating = false;
  while (true) {
    log().debug("Connecting to nymea server {} port {}", host_text(host), port);
    try {
      NymeaConnectOptions o;
      o.host = host;
      o.port = port;
      o.cert_sha256 = options_.nymea_cert_sha256;
      // Credentials go to the client only when both are non-empty. When only one is set, it is
      // dropped and the connection is tried without a log-in.
      authenticating = user && !user->empty() && password && !password->empty();
      if (authenticating) {
        o.user = user;
        o.password = password;
      } else {
        log().debug("Connecting to nymea without authentication");
      }
      // The new client replaces any earlier one, so a client from a failed attempt is destroyed on
      // the next try.
      nycli_owner = client_factory_(o);
      nycli_owner->handshake();
      break;
    } catch (const NymeaConnectionRefused&) {
      // Clearing the remembered TLS cause means the next TLS failure is logged at error level
      // again, even if its text repeats the earlier one.
      tls_cause.clear();
      log().error(Code(6), "Connection Refused. Is the nymea deamon running? ");
    } catch (const NymeaTlsError& e) {
      // Retried like a refused connection: nymea may be restarted with
      // another certificate or scheme.
      if (e.what() != tls_cause) {
        tls_cause = e.what();
        log().error(Code(7), "An unexpected error occured while trying to connect to nymea: {} ",
                    tls_cause);
      } else {
        log().debug("An unexpected error occured while trying to connect to nymea: {} ",
                    tls_cause);
      }
    } catch (const NymeaAuthenticationError& e) {
      // Wrong or missing credentials are a configuration error: nymead locks
      // every client out for a while after a refused password, so the next
      // try waits as long as the client says (a minute), not 5 s.
      log().error(Code(7), "An unexpected error occured while trying to connect to nymea: {} ",
                  authenticating ? std::string(e.what()) : missing_credentials(user, password, e));
      // Example: a retry_after_s of 60 waits 60 s, while 0 or 2 waits 5 s. The continue skips the
      // common 5 s sleep below, so the wait is not doubled.
      const double pause = std::max(5.0, e.retry_after_s);
      log().info("Trying to reconnect in {}s.", py(pause));
      active_clock().sleep(pause);
      continue;
    } catch (const std::exception& e) {
      tls_cause.clear();
      log().error(Code(7), "An unexpected error occured while trying to connect to nymea: {} ",
                  e.what());
    }
    // Reached from the refused, TLS and other-error branches. Nothing limits the number of
    // attempts.
    log().info("Trying to reconnect in 5s.");
    active_clock().sleep(5.0);
  }
  log().info("Connection to nymea sucessful.");
}

void EMS::set_initialized(bool value) {
  // Only a change is stored and signalled, so setting the same value again sends no
  // ems_initialized.
  if (value == _initialized) return;
  _initialized = value;
  signals::ems_initialized.send(std::any(static_cast<const EMS*>(this)), std::any(value));
}

double EMS::now() const { return active_clock().now(); }

std::string EMS::ts2string(double ts) { return DateTime::local_from_timestamp(ts).str(); }

bool EMS::has_use_case(HemsUseCase uc) const {
  const std::string_view name = value(uc);
  // The use case is matched by its text value against the stored names.
  return std::find(use_cases.begin(), use_cases.end(), name) != use_cases.end();
}

// --- registration ----------------------------------------------------------------------------

devices::BaseDevice& EMS::add_device(std::unique_ptr<devices::BaseDevice> device) {
  // Only a charge point needs the relays. The first charge point added connects them for the whole
  // process.
  if (dynamic_cast<devices::ChargePoint*>(device.get()) != nullptr) {
    connect_charge_point_relays();
  }
  return device_manager().add_device(std::move(device));
}

bool EMS::_device_registered(const devices::BaseDevice& device) const {
  for (const auto& d : device_manager().devices()) {
    // Devices are matched with their operator==, not by address.
    if (*d == device) return true;
  }
  return false;
}

bool EMS::_has_related_controller(
    const devices::BaseDevice& device, void (*thrower)(),
    const std::function<bool(const controllers::BaseController&)>& is_t) const {
  for (const auto& entry : controllers_) {
    const auto& c = *entry.controller;
    // Only controllers whose device has the same thing id are considered at all.
    if (!same_thing_id(c.device().nymea_thing_id, device.nymea_thing_id)) continue;
    // The existing one is of class T or derived from it, or T derives from
    // the existing one's class.
    if (is_t(c) || entry.catches_class(thrower)) return true;
  }
  return false;
}

std::vector<controllers::BaseController*> EMS::controllers() const {
  // These are non-owning pointers into controllers_. They stay valid only as long as the entries
  // are kept there.
  std::vector<controllers::BaseController*> out;
  out.reserve(controllers_.size());
  for (const auto& e : controllers_) out.push_back(e.controller.get());
  return out;
}

// --- lookups ---------------------------------------------------------------------------------

devices::BaseDevice* EMS::_lookup(const std::optional<std::string>& id) const {
  // A missing or empty configured id gives nullptr without asking the registry.
  if (!id || id->empty()) return nullptr;
  return _device_by_id(*id);
}

devices::BaseDevice* EMS::_device_by_id(std::string_view id) const {
  if (devices::BaseDevice* exact = device_manager().get_device_by_id(id)) return exact;
  // An id of the configuration may differ from the registered one in braces
  // or letter case and still name the same thing; like the registry, the
  // device registered later wins when two kinds share the id.
  const auto& registered = device_manager().devices();
  for (auto it = registered.rbegin(); it != registered.rend(); ++it) {
    if (same_thing_id((*it)->nymea_thing_id, id)) return it->get();
  }
  return nullptr;
}

devices::EnergyMeter* EMS::get_ntp() const {
  return dynamic_cast<devices::EnergyMeter*>(_lookup(brenvolt_config().root_meter_id));
}

devices::Battery* EMS::get_battery() const {
  const BatteryConfiguration config = brenvolt_config().battery_config();
  std::optional<std::string> id;
  if (config.batteryThingId.has_value()) id = *config.batteryThingId;
  return dynamic_cast<devices::Battery*>(_lookup(id));
}

devices::ChargePoint* EMS::get_cp() const {
  const ChargingConfiguration config = brenvolt_config().charging_config();
  std::optional<std::string> id;
  if (config.evChargerThingId.has_value()) id = *config.evChargerThingId;
  return dynamic_cast<devices::ChargePoint*>(_lookup(id));
}

devices::Car* EMS::get_car() const {
  const ChargingConfiguration config = brenvolt_config().charging_config();
  std::optional<std::string> id;
  if (config.carThingId.has_value()) id = *config.carThingId;
  return dynamic_cast<devices::Car*>(_lookup(id));
}

devices::GridSupport* EMS::get_grid_support() const {
  const json& raw = brenvolt_config().grid_support_thing_id;
  // A configured value that is not a JSON string, such as null or a number, names no device.
  if (!raw.is_string()) return nullptr;
  const std::string id = strip_braces(raw.get<std::string>());
  // "{}" and the nil UUID name no thing.
  if (id.empty() || is_nil_uuid(id)) return nullptr;
  return dynamic_cast<devices::GridSupport*>(_device_by_id(id));
}

devices::DynamicElectricityPricing* EMS::get_dyn_e_pricing() const {
  const json& record = brenvolt_config().dyn_e_pricing_config;
  if (!record.is_object()) return nullptr;
  auto it = record.find("dynamicElectricPricingThingId");
  // A missing field or a non-string field gives nullptr. An empty string does too, through
  // _lookup.
  if (it == record.end() || !it->is_string()) return nullptr;
  return dynamic_cast<devices::DynamicElectricityPricing*>(_lookup(it->get<std::string>()));
}

std::optional<std::vector<devices::HeatPump*>> EMS::get_hps() const {
  std::vector<devices::HeatPump*> out;
  // Each configured heating id is looked up. An id with no registered HeatPump, or one registered
  // as another kind, is skipped without a message.
  for (const auto& [id, conf] : brenvolt_config().heating_configs) {
    if (auto* hp = dynamic_cast<devices::HeatPump*>(_lookup(id))) out.push_back(hp);
  }
  // An empty result is returned as nullopt, not as an empty vector, so callers test for absence in
  // one way. get_switches and get_pvs follow the same rule.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<devices::Switch*>> EMS::get_switches() const {
  std::vector<devices::Switch*> out;
  for (const auto& [id, conf] : brenvolt_config().switch_configs) {
    if (auto* sw = dynamic_cast<devices::Switch*>(_lookup(id))) out.push_back(sw);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<devices::PV*>> EMS::get_pvs() const {
  std::vector<devices::PV*> out;
  // Records that are not objects, or that lack a string pvThingId, are skipped.
  for (const json& record : brenvolt_config().pv_configs) {
    if (!record.is_object()) continue;
    auto it = record.find("pvThingId");
    if (it == record.end() || !it->is_string()) continue;
    if (auto* pv = dynamic_cast<devices::PV*>(_lookup(it->get<std::string>()))) out.push_back(pv);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

controllers::CPController* EMS::get_cp_controller() const {
  devices::ChargePoint* cp = get_cp();
  if (cp == nullptr) {
    log().info(
        "No ChargePoint device found. Please add a ChargePoint device and set its thing ID in the "
        "charging config to use the charging use case.");
    return nullptr;
  }
  if (cp->controller == nullptr) {
    log().info("No CPController found for the charge point. Returning None.");
    return nullptr;
  }
  // A controller of another class gives nullptr here, without the info message.
  return dynamic_cast<controllers::CPController*>(cp->controller);
}

void EMS::_set_epex_datasource() {
  // nymea is asked again on each call. An empty reply, or one that is not an object, also forgets
  // the remembered id.
  const json plugins = nycli().get_datasource_plugins();
  if (!plugins.is_object() || plugins.empty()) {
    log().warning(Code(20), "No datasource plugins found.");
    _epex_datasource_thing_id.reset();
    return;
  }
  std::optional<std::string> entry;
  if (auto it = plugins.find("epexdatasource"); it != plugins.end() && it->is_string()) {
    entry = it->get<std::string>();
  }
  log().debug("Found EPEX Data Source plugin: {}", entry ? *entry : std::string("None"));
  if (!entry || entry->empty()) {
    log().warning(Code(21), "EPEX Data Source plugin not found in nymea.");
    _epex_datasource_thing_id.reset();
    return;
  }
  // The same plugin id seen again is not added to the device manager a second time.
  if (_epex_datasource_thing_id && *_epex_datasource_thing_id == *entry) {
    log().debug("EPEX Data Source plugin already registered.");
    return;
  }
  // A different plugin id adds another device. The earlier EPEX device is not removed here and
  // stays registered under its old id.
  device_manager().add_device(std::make_unique<devices::EPEXDataSource>(*entry));
  _epex_datasource_thing_id = entry;
  log().info("Registered EPEX Data Source plugin {}", *entry);
}

devices::EPEXDataSource* EMS::get_epex_datasource() {
  // With a remembered id, only the lookup runs. Without one, the plugins are queried, the devices
  // are read, and the lookup is tried once more.
  if (_epex_datasource_thing_id && !_epex_datasource_thing_id->empty()) {
    return dynamic_cast<devices::EPEXDataSource*>(_device_by_id(*_epex_datasource_thing_id));
  }
  _set_epex_datasource();
  device_manager().update_devices();
  if (_epex_datasource_thing_id && !_epex_datasource_thing_id->empty()) {
    return dynamic_cast<devices::EPEXDataSource*>(_device_by_id(*_epex_datasource_thing_id));
  }
  return nullptr;
}

controllers::ForecastProvider* EMS::get_forecast_provider() {
  devices::EPEXDataSource* epex = get_epex_datasource();
  // Each call makes and keeps a new provider. The EMS owns it, and the returned pointer stays
  // valid until forecast_providers_ is cleared.
  forecast_providers_.push_back(
      std::make_unique<optimizer::OptimizerForecastProvider>(epex, *tavopt));
  return forecast_providers_.back().get();
}

double EMS::get_solar_excess(bool battery_charge_is_surplus) const {
  devices::EnergyMeter* ntp = get_ntp();
  devices::Battery* battery = get_battery();
  // Throws when no root meter is configured or found, unlike the getters, which return nullptr.
  if (ntp == nullptr) throw Error("No NTP defined");
  double net = ntp->states().currentPower.value;
  if (battery != nullptr) {
    const double battery_power = battery->states().currentPower.value;
    // A negative battery power is always taken out; a positive one only when
    // battery_charge_is_surplus is set. Worked: meter -2000 W and battery 1500 W give 2000 W, or
    // 3500 W with the flag. Meter -2000 W and battery -500 W give 1500 W.
    if (battery_charge_is_surplus || battery_power < 0) net -= battery_power;
  }
  return -net;
}

double EMS::get_pv_power() const {
  auto pvs = get_pvs();
  if (!pvs) return 0.0;
  double total = 0.0;
  for (const devices::PV* pv : *pvs) total += pv->states().currentPower.value;
  // The sum is negated, so the result has the opposite sign of the PVs' currentPower. With no PVs
  // the result is 0.
  return -total;
}

double EMS::get_pv_kwp() const {
  double total = 0.0;
  for (const json& record : brenvolt_config().pv_configs) {
    if (!record.is_object()) continue;
    auto it = record.find("kwPeak");
    // Records without a numeric kwPeak add nothing. Example: 5.2 and 3.0 give 8.2.
    if (it != record.end() && it->is_number()) total += it->get<double>();
  }
  return total;
}

// --- controller inputs and publication --------------------------------------------------------

void EMS::_update_charging_session() {
  controllers::CPController* cp_controller = get_cp_controller();
  if (cp_controller == nullptr) {
    log().warning(Code(86), "No CP controller found.");
    return;
  }
  // Without a session record nothing is written, and the config keeps its earlier data.
  std::optional<json> record = cp_controller->session_sync_dict();
  if (!record) return;
  charging_session_config->set_data(*record);
  charging_session_config->write_charging_session();
}

void EMS::_apply_controllers() {
  // Read once before the loop, so every battery controller gets the same status. It stays empty
  // unless the charging use case is on and a CP controller exists.
  std::optional<controllers::EvChargingStatus> charging_status;
  if (use_case_charging()) {
    if (controllers::CPController* cp = get_cp_controller()) charging_status = cp->charging_status();
  }
  devices::DynamicElectricityPricing* dyn_pricing = get_dyn_e_pricing();

  for (const auto& entry : controllers_) {
    controllers::BaseController& controller = *entry.controller;
    if (auto* hp = dynamic_cast<controllers::HPController*>(&controller)) {
      if (const HeatingConfiguration* conf =
              brenvolt_config().heating_configs.find(hp->device().nymea_thing_id)) {
        hp->heating_config = *conf;
      }
      hp->dyn_pricing = dyn_pricing;
    }
    if (auto* cp = dynamic_cast<controllers::CPController*>(&controller)) {
      cp->dyn_pricing = dyn_pricing;
      if (cp->charging_session) {
        // The reschedule is triggered before a finished session is dropped, so both can happen in
        // the same cycle.
        if (cp->charging_session->needs_reschedule()) _trigger_rescheduling();
        if (cp->charging_session->is_finished()) cp->charging_session.reset();
      }
    }
    if (auto* battery = dynamic_cast<controllers::BatteryController*>(&controller)) {
      battery->ev_charging_status = charging_status;
      battery->battery_config = brenvolt_config().battery_config();
      battery->dyn_pricing = dyn_pricing;
      battery->solar_excess = get_solar_excess();
      battery->use_cases = use_cases;
      // Without a root meter, ntp_power is reset rather than left at an old reading.
      if (devices::EnergyMeter* ntp = get_ntp()) {
        battery->ntp_power = ntp->states().currentPower.value;
      } else {
        battery->ntp_power.reset();
      }
    }
    if (auto* sw = dynamic_cast<controllers::SwitchController*>(&controller)) {
      if (const SwitchConfiguration* conf =
              brenvolt_config().switch_configs.find(sw->device().nymea_thing_id)) {
        sw->switch_config = *conf;
      }
    }
    if (auto* rod = dynamic_cast<controllers::HeatingRodController*>(&controller)) {
      rod->heating_rod_config = brenvolt_config().heating_rod_config();
    }
    // Only NymeaRequestError is caught. Any other exception leaves this loop, and the controllers
    // after this one are not updated in this call.
    try {
      controller.update();
    } catch (const NymeaRequestError& e) {
      // nymea refused one of the controller's commands (a thing error, a
      // value the device does not take): the controller tries again next
      // cycle; the other controllers and the run go on.
      log().error(Code(25), "{}: nymea refused a command: {}", controller.repr(), e.what());
    }
  }
}

// Each thing appears once, even when several shiftable controllers on it report an exceeded
// runtime, because the result is a set.
std::set<std::string> EMS::_collect_runtime_exceeded_things() const {
  std::set<std::string> out;
  for (const auto& entry : controllers_) {
    auto* shiftable = dynamic_cast<controllers::ShiftableController*>(entry.controller.get());
    if (shiftable != nullptr && shiftable->daily_runtime_exceeded()) {
      out.insert(entry.controller->device().nymea_thing_id);
    }
  }
  return out;
}

std::set<std::string> EMS::_collect_switch_down_blocked_things() const {
  std::set<std::string> out;
  for (const auto& entry : controllers_) {
    auto* shiftable = dynamic_cast<controllers::ShiftableController*>(entry.controller.get());
    if (shiftable != nullptr && shiftable->switch_down_blocked()) {
      out.insert(entry.controller->device().nymea_thing_id);
    }
  }
  return out;
}

void EMS::_publish_controller_status() {
  // Requires the state handler. Once cleanup has reset it, this check fails.
  check(tavrik_state_handler != nullptr, "the state handler exists");
  std::set<std::string> exceeded = _collect_runtime_exceeded_things();
  std::set<std::string> blocked = _collect_switch_down_blocked_things();
  TavrikState& state = tavrik_state_handler->state;
  // batch stays alive until the function returns, so it spans both setters.
  auto batch = state.batch_changes();
  state.set_runtime_exceeded_things(std::move(exceeded));
  state.set_switch_down_blocked_things(std::move(blocked));
}

void EMS::_clear_charging_demand() {
  controllers::CPController* cp = get_cp_controller();
  if (cp == nullptr) {
    log().warning(Code(91), "No CP controller found.");
    return;
  }
  cp->clear_charging_demand();
}

// --- period and slots --------------------------------------------------------------------------

void EMS::_set_new_period(const DateTime& start) {
  current_period_start = start;
  // The period ends one calendar day after its start.
  current_period_end = start.add_seconds(0).add_days(1);
}

std::vector<DateTime> EMS::_gen_timestamps(const DateTime& start, int duration,
                                           int len_intervals) {
  return optimizer::TavOpt::gen_timestamps(start, duration, len_intervals);
}

std::vector<DateTime> EMS::_gen_slots(const DateTime& start_time) const {
  // Passes a duration of 24 with intervals of slot_length / 60 minutes: with 900 s, these are
  // 15-minute slots.
  return _gen_timestamps(start_time, 24, slot_length / MINUTE_S);
}

void EMS::_set_slots(std::vector<DateTime> slots) {
  // The slot texts are built only when debug logging is enabled.
  if (log().is_enabled_for(logging::DEBUG)) {
    std::vector<std::string> texts;
    texts.reserve(slots.size());
    for (const auto& s : slots) texts.push_back(s.str());
    log().debug("Setting new slots: {}", py(texts));
  }
  _slots = std::move(slots);
  // Only the current period's slots are kept: memory stays flat over months.
  energy_logs.clear();
  // Without the PV use case energy_logs stays empty, and _write_energy_logs then does nothing.
  if (use_case_pv()) {
    energy_logs.reserve(_slots.size());
    for (const auto& slot : _slots) energy_logs.emplace_back(slot, MeanAggregator());
  }
  // The first plan stores the slot that is current now, so it announces
  // nothing. A later plan leaves the slot of the last check in place: a plan
  // in the cycle that crosses a quarter-hour boundary must not swallow that
  // boundary's `slot_changed` (in the same quarter hour it sends none).
  if (!_current_slot) _current_slot = _get_current_slot();
}

long long EMS::_get_current_slot_idx() const {
  // Whole wall-clock quarter hours since the period start, rounded down.
  return wall_clock_slot_index(DateTime::local_from_timestamp(now()), current_period_start,
                               15.0 * MINUTE_S);
}

std::optional<DateTime> EMS::_get_current_slot() const {
  const long long idx = _get_current_slot_idx();
  // A negative index, before the period start, or one past the last slot means there is no current
  // slot.
  if (idx < 0 || idx >= static_cast<long long>(_slots.size())) return std::nullopt;
  return _slots[static_cast<std::size_t>(idx)];
}

std::optional<DateTime> EMS::_get_previous_slot() const {
  const long long idx = _get_current_slot_idx();
  // None at the first slot, and outside the slot list (no current slot).
  if (idx <= 0 || idx >= static_cast<long long>(_slots.size())) return std::nullopt;
  return _slots[static_cast<std::size_t>(idx - 1)];
}

std::optional<DateTime> EMS::_get_next_slot() const {
  const long long idx = _get_current_slot_idx();
  // Example: with 96 slots and index 95, idx + 1 is 96, so the warning is logged and nullopt
  // returned. An index of -1 gives slot 0.
  if (idx + 1 >= static_cast<long long>(_slots.size()) || idx + 1 < 0) {
    log().warning(Code(22), "End of period reached");
    return std::nullopt;
  }
  return _slots[static_cast<std::size_t>(idx + 1)];
}

void EMS::_check_slot_changed() {
  const std::optional<DateTime> current = _get_current_slot();
  // Optionals are compared, so leaving the slot list, where the current slot becomes empty, also
  // sends slot_changed once.
  if (_current_slot != current) {
    log().debug("Sending signal slot_changed");
    signals::slot_changed.send();
    _current_slot = current;
  }
}

void EMS::_write_energy_logs() {
  if (energy_logs.empty()) return;
  const long long idx = _get_current_slot_idx();
  // Index into energy_logs, which lines up with _slots only when the PV use case filled it in
  // _set_slots.
  if (idx < 0 || idx >= static_cast<long long>(energy_logs.size())) return;
  energy_logs[static_cast<std::size_t>(idx)].second.add(get_solar_excess());
}

const MeanAggregator* EMS::energy_log(const DateTime& slot) const {
  // Linear search by slot start. A slot outside the current period gives nullptr.
  for (const auto& [start, mean] : energy_logs) {
    if (start == slot) return &mean;
  }
  return nullptr;
}

// --- cleanup -------------------------------------------------------------------------------------

void EMS::cleanup_controllers() {
  // The devices skip a write that their snapshot shows done already: read
  // them first, so a set-point written in the last cycle is undone too. A
  // connection that is gone fails here and in the writes alike.
  try {
    device_manager().update_devices();
  } catch (const std::exception& e) {
    log().debug("Reading the devices before returning them to neutral failed: {}", e.what());
  }
  for (const auto& entry : controllers_) {
    // Each controller is cleaned up on its own, so one failure is logged and the others still run.
    try {
      entry.controller->cleanup();
    } catch (const std::exception& e) {
      log().error("While cleanup controller \"{}\", {}", entry.controller->repr(), e.what());
    }
  }
}

void EMS::cleanup() {
  // Disconnect failures are swallowed, so cleanup goes on with the remaining steps.
  try {
    signals::device_added.disconnect(this, &EMS::on_device_added__or_removed);
  } catch (...) {
  }
  try {
    signals::device_removed.disconnect(this, &EMS::on_device_added__or_removed);
  } catch (...) {
  }
  tavrik_state_handler.reset();
  brenvolt_config().cleanup();
  if (prio_power_flow_manager) prio_power_flow_manager->cleanup();
  cleanup_controllers();

  int attempts = 0;
  // Each round sleeps 0.1 s, counts the receivers, and if any remain sleeps 1 s more. The eleventh
  // unfinished round, after about 12 s, ends with SystemExit 1.
  while (true) {
    ++attempts;
    log().debug("Waiting for signals to be removed...");
    active_clock().sleep(0.1);
    const std::size_t count = signals::all_signals_receivers();
    if (log().is_enabled_for(logging::DEBUG)) {
      std::vector<std::string> parts;
      for (const auto& s : signals::all_signals) {
        parts.push_back(fmt::format("{}: {}", s.name(), s.receivers()));
      }
      log().debug("Currently {} signals registered: {}", count, py(parts));
    }
    if (count == 0) return;
    active_clock().sleep(1.0);
    if (attempts > 10) {
      log().error(Code(5), "Timeout while waiting for signals to be removed.");
      throw SystemExit{1};
    }
  }
}

}  // namespace tavrik
