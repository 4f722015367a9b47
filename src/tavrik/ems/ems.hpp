// The energy manager: one object per run of the control loop.
//
// The daemon's runner builds an `EMS` (which connects to nymea, retrying every
// 5 s without end, and reads the thing classes and the whole energy
// configuration once), registers the configured devices (`add_device`) and one
// controller per managed device (`add_controller`), calls `run()` until it
// returns, calls `cleanup()` and drops the object; the next run gets a new
// `EMS` with a new nymea connection.
//
// One cycle of `run()`, about every 0.5 s plus the work time:
//   first cycle only: `_initialize()` (charging-session handler, published
//     state, first plan, `ems_initialized` true, grid-limit tier, power-flow
//     manager, default priority list, heat-pump assignment);
//   update step: configuration poll, device refresh, grid-limit tier,
//     power-flow manager;
//   a plan when one is due (`_is_time_to_reschedule`, `_reschedule`);
//   operating state RUNNING, heartbeat, health report;
//   charging-session record, every controller's inputs and `update()`,
//     publication of the runtime-exceeded and switch-down-blocked things;
//   use-case and configuration change checks, per-slot PV-excess mean,
//     `slot_changed`;
//   a fixed 0.5 s sleep (never shortened) and the cycle's duration (on the
//     clock's monotonic reading: a step of the wall clock is no duration).
//
// When a run ends (`run()` returns): a configured thing missing in nymea (at
// once), any other failure of the update step or a nymea transport failure
// (refused, lost, time-out) in any step, the first cycle's included (after
// 1 s, with the reconnect message), a change of the configured device set
// (also when the first cycle's own poll finds it), of the grid meter or of the
// pricing thing (as a failed update step), or of the enabled use cases (after
// the controllers ran). Everything else that a cycle raises leaves `run()` and
// ends the process: a configured thing missing at the first cycle, a
// controller's error, an internal check.
//
// Lookups (`get_ntp`, `get_cp`, `get_hps`, ...) read the configured thing ids
// from the configuration handler on every call and match them with the
// registered devices as UUIDs (braces and letter case ignored); an absent or
// empty id, and for the grid-support thing also "{}" and the nil UUID, names
// no device. They cost no nymea request (`get_epex_datasource` excepted while
// the data source is unknown).
//
// Kept between cycles: the planning period and its 96 slot start times (local
// wall-clock, 15 min apart; a current time outside them has no current slot
// and makes a plan due), the slot of the last `slot_changed` check, the
// rescheduling rule state, the per-slot PV-excess means of the current
// period only, the mean cycle duration, the health report's due time, the
// grid meter and pricing thing the run started with, the priority lists last
// written for heat-pump moves.
//
// Ownership: the `EMS` owns the nymea client, the registry (and through it the
// devices), the handlers, the optimizer client, the tier, the power-flow
// manager and the controllers; controllers are destroyed before the registry.
// Its receivers on `device_added`/`device_removed` and on the heat pumps'
// `assigned_changed` are weak (they lapse with the object); the relays on the
// charge point's `charging_changed`/`pluggedIn_changed` are connected once per
// process and capture nothing.
//
// Time: `now()` (epoch seconds, the injectable clock); local wall-clock
// date-times for periods and slots. Units: W for powers, kWh for energies,
// kW for the charge point's min/max power handed to the optimizer.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/forecast_provider.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/helpers.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/nymea/battery_config_handler.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/nymea/nymea_client.hpp"
#include "tavrik/nymea/tavrik_state.hpp"
#include "tavrik/optimizer/tav_opt.hpp"
#include "tavrik/records/configurations.hpp"
#include "tavrik/records/hems_use_case.hpp"
#include "tavrik/records/schedule.hpp"

namespace tavrik {

class PrioPowerFlowManager;
namespace power_flow {
class LimitTier;
}

namespace devices {
class BaseDevice;
class EnergyMeter;
class Battery;
class ChargePoint;
class Car;
class GridSupport;
class DynamicElectricityPricing;
class EPEXDataSource;
class HeatPump;
class Switch;
class PV;
}  // namespace devices

namespace controllers {
class CPController;
}

// The fixed base URL of the cloud optimizer service.
extern const std::string opti_base_url;
// Threshold of the battery grid-discharge check, W.
inline constexpr double W_LIMIT_2MIN = 300.0;

// How to reach nymea; handed to the client factory for every attempt.
struct NymeaConnectOptions {
  std::string host;
  int port = 4444;
  // Both present and not empty: the client authenticates.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Pinned SHA-256 fingerprints of a nymea certificate (hex, ':' optional).
  std::vector<std::string> cert_sha256;
};

// Builds one nymea client for a connection attempt; the handshake is made by
// the caller. Throws NymeaConnectionRefused when nobody listens.
using NymeaClientFactory = std::function<std::unique_ptr<NymeaClient>(const NymeaConnectOptions&)>;

// A failure of the nymea connection: refused, lost, timed out, or a reply
// that could not be read (the client closes the connection then). It ends the
// run, wherever in a cycle or in the set-up it happens, and the daemon
// reconnects; it never ends the process.
bool ends_the_connection(const std::exception& e);

// The production factory: the websocket client.
NymeaClientFactory websocket_client_factory();

// What the energy manager is built with besides the nymea connection.
struct EmsOptions {
  std::optional<std::string> opti_user;
  std::optional<std::string> opti_pass;
  bool test_forecast = false;
  std::string test_forecast_file;
  bool init_interpreter = false;
  // The cloud optimizer's base URL (tests: a fake service on 127.0.0.1).
  std::string opti_url = opti_base_url;
  // Where the optimizer client keeps its cache, dumps and CSV files.
  std::string files_dir = "/tmp";
  // Further settings of the optimizer client (the public PV service's URL,
  // time-outs); `files_dir` above wins over the one in here.
  optimizer::TavOptOptions tavopt_options;
  // Pinned SHA-256 fingerprints of nymea's certificate (hex, ':' optional).
  std::vector<std::string> nymea_cert_sha256;
  // The interactive inspection shell; none: the one on the terminal.
  std::function<void(class EMS&)> inspection_shell;
};

class EMS : public optimizer::OptimizerEmsView, public Trackable {
 public:
  // Connects (retrying every 5 s without end), then builds the registry, the
  // configuration handler and the optimizer client, sets the first planning
  // period at the current full hour and looks for the exchange-price data
  // source. Sends `ems_initialized` false before connecting.
  EMS(std::string host, int port, std::optional<std::string> nymea_user,
      std::optional<std::string> nymea_pass, EmsOptions options = {},
      NymeaClientFactory client_factory = websocket_client_factory());
  ~EMS() override;
  EMS(const EMS&) = delete;
  EMS& operator=(const EMS&) = delete;

  // --- connection --------------------------------------------------------------------
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> password;
  int port;
  bool init_interpreter = false;

  // --- owned objects -----------------------------------------------------------------
  std::unique_ptr<NymeaClient> nycli_owner;
  NymeaClient& nycli() const { return *nycli_owner; }
  std::unique_ptr<DeviceManager> device_manager_owner;
  DeviceManager& device_manager() const { return *device_manager_owner; }
  std::unique_ptr<BrenvoltEnergyConfigHandler> brenvolt_config_owner;
  BrenvoltEnergyConfigHandler& brenvolt_config() const { return *brenvolt_config_owner; }
  std::unique_ptr<optimizer::TavOpt> tavopt;
  std::unique_ptr<ChargingSessionConfigHandler> charging_session_config;
  std::unique_ptr<TavrikStateHandler> tavrik_state_handler;
  std::unique_ptr<power_flow::LimitTier> limit_tier;
  std::unique_ptr<PrioPowerFlowManager> prio_power_flow_manager;

  // --- planning state ----------------------------------------------------------------
  int slot_length = 900;           // s
  double update_interval = 0.5;    // s, the sleep at the end of every cycle
  bool _should_trigger_rescheduling = false;
  double last_schedule_update = 0.0;     // epoch s, end of the last successful plan
  double next_schedule_update_ts = 0.0;  // epoch s, deadline of the timer rule
  // Epoch s before which the daily rule waits after a failed plan.
  double _retry_not_before = 0.0;
  bool use_cases_changed = false;
  std::vector<std::string> use_cases;
  double next_health_report_time = 0.0;
  int health_report_interval = 300;  // s
  std::vector<DateTime> _slots;
  DateTime current_period_start;
  DateTime current_period_end;
  // Per slot start of the current period: the PV-excess mean, W.
  std::vector<std::pair<DateTime, MeanAggregator>> energy_logs;
  std::optional<DateTime> _current_slot;
  std::shared_ptr<Schedule> hp_schedule;
  DateTime start_time;
  std::optional<std::string> _epex_datasource_thing_id;
  // Cycle durations in s, measured on the clock's monotonic reading so that a
  // step of the wall clock is not taken for a long or negative cycle.
  MeanAggregator loop_duration_monitor;
  double loop_start_time = 0.0;  // epoch s
  double loop_end_time = 0.0;    // epoch s
  double _loop_start_monotonic = 0.0;

  // --- the optimizer's view --------------------------------------------------------------
  const std::vector<DateTime>& slots() const override { return _slots; }
  bool use_case_charging() const override { return has_use_case(HemsUseCase::Charging); }

  // --- flag and time -------------------------------------------------------------------
  bool initialized() const { return _initialized; }
  void set_initialized(bool value);
  double now() const;
  static std::string ts2string(double ts);

  bool use_case_heating() const { return has_use_case(HemsUseCase::Heating); }
  bool use_case_heating_rod() const { return has_use_case(HemsUseCase::HeatingRod); }
  bool use_case_battery() const { return has_use_case(HemsUseCase::Battery); }
  bool use_case_pv() const { return has_use_case(HemsUseCase::Pv); }
  bool use_case_dyn_pricing() const { return has_use_case(HemsUseCase::DynamicEPricing); }
  bool use_case_avoid_zero_compensation() const {
    return has_use_case(HemsUseCase::AvoidZeroCompensation);
  }

  // --- registration ----------------------------------------------------------------------
  // Registers the device with the registry (the registry owns it); for a
  // charge point the two process-wide relays are connected first, once per
  // process. Returns the registered device.
  devices::BaseDevice& add_device(std::unique_ptr<devices::BaseDevice> device);

  // Builds a controller of class T for the device, unless the device is not
  // registered (error, none) or a controller of T's class, of a class derived
  // from it or of one it derives from already drives the device (warning 28,
  // none): both are refused before anything is constructed. A constructor's
  // exception reaches the caller.
  template <class T, class... A>
  T* add_controller(devices::BaseDevice& device, A&&... args) {
    static_assert(std::is_base_of_v<controllers::BaseController, T>);
    if (!_device_registered(device)) {
      log().error("Error: Cannot add controller. Please register device first.");
      return nullptr;
    }
    if (_has_related_controller(device, &throw_null_as<T>,
                                [](const controllers::BaseController& c) {
                                  return dynamic_cast<const T*>(&c) != nullptr;
                                })) {
      log().warning(logging::Code(28), "Warning: You already added this controller for the device");
      return nullptr;
    }
    auto controller = std::make_unique<T>(device, std::forward<A>(args)...);
    T* raw = controller.get();
    controllers_.push_back({std::move(controller), &catches_as<T>});
    return raw;
  }

  // The registered controllers in registration order.
  std::vector<controllers::BaseController*> controllers() const;

  // --- lookups ---------------------------------------------------------------------------
  devices::EnergyMeter* get_ntp() const;
  devices::Battery* get_battery() const;
  devices::ChargePoint* get_cp() const;
  devices::Car* get_car() const;
  devices::GridSupport* get_grid_support() const;
  devices::DynamicElectricityPricing* get_dyn_e_pricing() const;
  // Each none when no configured device of the kind is registered (never empty).
  std::optional<std::vector<devices::HeatPump*>> get_hps() const;
  std::optional<std::vector<devices::Switch*>> get_switches() const;
  std::optional<std::vector<devices::PV*>> get_pvs() const;
  controllers::CPController* get_cp_controller() const;
  devices::EPEXDataSource* get_epex_datasource();
  void _set_epex_datasource();
  // A new forecast provider over the exchange-price data source and `tavopt`;
  // the energy manager keeps it for its lifetime.
  controllers::ForecastProvider* get_forecast_provider();
  // Battery power minus grid power, W; Error "No NTP defined" without a grid meter.
  double get_solar_excess(bool battery_charge_is_surplus = true) const;
  double get_pv_power() const;
  double get_pv_kwp() const;

  // --- the loop ----------------------------------------------------------------------------
  // Cycles until the run has to start over.
  void run();
  // One cycle of `run()`; false when the run ends.
  bool cycle();
  bool _should_run() const { return true; }
  void _update();
  void _initialize();

  // --- controller inputs and publication ---------------------------------------------------
  void _update_charging_session();
  void _apply_controllers();
  void _publish_controller_status();
  std::set<std::string> _collect_runtime_exceeded_things() const;
  std::set<std::string> _collect_switch_down_blocked_things() const;
  void _clear_charging_demand();

  // --- period and slots ----------------------------------------------------------------------
  void _set_new_period(const DateTime& start);
  void _set_slots(std::vector<DateTime> slots);
  std::vector<DateTime> _gen_slots(const DateTime& start_time) const;
  static std::vector<DateTime> _gen_timestamps(const DateTime& start, int duration = 24,
                                               int len_intervals = 60);
  // The wall-clock quarter hours since the period start (may lie outside the
  // slot list: before the first plan, after a clock step, late in a period).
  long long _get_current_slot_idx() const;
  // None when the current time lies outside the slot list.
  std::optional<DateTime> _get_current_slot() const;
  std::optional<DateTime> _get_previous_slot() const;
  std::optional<DateTime> _get_next_slot() const;
  void _check_slot_changed();
  void _write_energy_logs();
  // The PV-excess mean record of a slot, or none.
  const MeanAggregator* energy_log(const DateTime& slot) const;

  // --- planning ------------------------------------------------------------------------------
  // Due when (the first rule wins): the timer deadline passed (moved on by
  // 25 h from its old value, or from now when that is still not later than
  // now: a clock stepped forward gives one plan), more than 23 h 45 min passed since the last
  // successful plan, a plan was requested, or now lies outside the period.
  // After a failed plan the daily and outside-period rules wait for the 10 s
  // retry as the timer does.
  bool _is_time_to_reschedule();
  // BUSY, and a plan at the next check; several requests give one plan.
  void _trigger_rescheduling();
  // One plan. A charging configuration that cannot be evaluated is logged
  // (warning 23) and the charge point keeps its schedule; any other failure
  // is logged (warning 15) and retried after 10 s. nymea transport failures
  // pass (they end the run).
  void _reschedule();
  bool _needs_cloud_optimizer();
  void _run_optimizer();
  // `include_cp` false: the charge point keeps its last schedule.
  void _update_schedules(bool include_cp = true);
  // Energy need (kWh), the charge point's power range (kW) and phase count
  // onto the configuration handler. Throws when the configuration cannot be
  // evaluated; a car registered for it is then removed again.
  void _eval_charging_config();
  // The evaluation with its failure logged (warning 23); false when it failed.
  // A lost connection goes through.
  bool _try_eval_charging_config();
  // The first heat pump's heating, the charging and the PV configurations to
  // the optimizer client.
  void _hand_configs_to_optimizer();

  // --- changes ---------------------------------------------------------------------------------
  // Heating, charging, PV, battery. A charging configuration that cannot be
  // evaluated: warning 23, the controller takes it all the same; no
  // charge-point controller: warning 92, the mark is cleared all the same.
  // PV: our own cache files are deleted (warning 18 when one cannot go).
  void _check_configs_changed();
  void _check_use_cases_changed();
  void on_device_added__or_removed(const std::any& sender, const std::any& data);
  // Ends the run like a changed device set when the grid meter or the
  // pricing thing named in nymea differs from the one the run started with.
  void _check_key_things_changed();

  // --- heat-pump assignment ---------------------------------------------------------------------
  std::vector<PriolistEntry> generate_default_priolist() const;
  void _on_hp_assigned_changed(const std::any& sender, const std::any& value);
  void handle_heat_pump_assignment(const std::any& value, const devices::BaseDevice& hp,
                                   std::vector<PriolistEntry>& default_priolist,
                                   const std::vector<std::string>& thing_ids) const;

  // --- health report ------------------------------------------------------------------------------
  void _health_report();
  // A failing power-log request is logged (warning 24) and skipped, as is an
  // entry without a numeric "currentPower".
  void check_battery_grid_discharge();

  // --- end of the run ------------------------------------------------------------------------------
  void cleanup();
  // Every controller's cleanup (devices back to neutral), after one refresh
  // of the devices; a failing one is logged and the next one goes on. Part of `cleanup()`; the runner also
  // calls it alone before the process ends.
  void cleanup_controllers();

  logging::Logger& log() const;

  // The directory of the optimizer client's files (cache, dumps, CSV).
  const std::string& files_dir() const { return options_.files_dir; }
  // Removes one PV cache file, as unlink(2) answers; empty: unlink(2) itself
  // (tests make single files fail).
  std::function<int(const char*)> _remove_file;

 private:
  struct ControllerEntry {
    std::unique_ptr<controllers::BaseController> controller;
    // Whether a class-T pointer converts to this controller's class.
    bool (*catches_class)(void (*thrower)());
  };
  template <class T>
  static void throw_null_as() {
    throw static_cast<const T*>(nullptr);
  }
  template <class C>
  static bool catches_as(void (*thrower)()) {
    try {
      thrower();
    } catch (const C*) {
      return true;
    } catch (...) {
    }
    return false;
  }

  bool has_use_case(HemsUseCase uc) const;
  bool _device_registered(const devices::BaseDevice& device) const;
  bool _has_related_controller(const devices::BaseDevice& device, void (*thrower)(),
                               const std::function<bool(const controllers::BaseController&)>& is_t) const;
  void _connect();
  // The registered device of a configured id (none for an absent or empty
  // id); ids match as UUIDs (braces and letter case ignored).
  devices::BaseDevice* _lookup(const std::optional<std::string>& id) const;
  devices::BaseDevice* _device_by_id(std::string_view id) const;
  void _end_run_after_failure(const std::string& what);
  void _delete_pv_cache_files();
  void _write_active_priolist(std::vector<PriolistEntry> priolist);

  EmsOptions options_;
  NymeaClientFactory client_factory_;
  std::vector<std::unique_ptr<controllers::ForecastProvider>> forecast_providers_;
  bool _initialized = false;
  std::vector<ControllerEntry> controllers_;
  // Thing ids the run started with (grid meter, pricing thing).
  std::optional<std::string> _run_root_meter_id;
  std::optional<std::string> _run_pricing_thing_id;
  // The lists last written by a heat-pump move in this run (so two moves in
  // one cycle build on each other); none: start from the last poll.
  std::optional<std::vector<PriolistEntry>> _last_written_priolist;
  long long _last_written_generation = -1;
  // Counts the configuration polls of the update step.
  long long _poll_generation = 0;
  // Heat pumps that reported themselves unassigned, the latest first.
  std::vector<std::string> _unassigned_hps;
  // The charging configuration could not be evaluated for this plan.
  bool _charging_eval_failed = false;
};

}  // namespace tavrik
