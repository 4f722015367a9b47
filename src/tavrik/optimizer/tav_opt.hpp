// The cloud optimizer client: PV and demand forecasts of the planning period,
// the day-ahead optimisation and the charge point's current schedule from it.
//
// The energy manager builds one `TavOpt` per run of its control loop and, for
// every plan that needs the cloud optimizer, in its planning step:
//
//   tavopt.brenvolt_config = &handler;
//   tavopt.set_forecast_start(start_time);
//   tavopt.set_heating_conf(first_heat_pump_conf_or_none);
//   tavopt.set_charging_conf(handler.charging_config());
//   tavopt.set_photovoltaic_confs(handler.pv_configs);
//   tavopt.update_all();                        // throws: plan failed
//   ScheduledValues amps = tavopt.gen_cp_schedule();
//
// `update_all` runs, in order: the slots of the period (taken from the energy
// manager), the hourly weather slots, the PV forecast (public PV service with
// its disk cache, the cloud's expected-peak forecast as fallback, or the test
// forecast file; published on `forecast_changed`), the thermal demand (legacy
// mode only), the electric demand (standard load profile, or the test file),
// the request records, and the optimisation request (dumped to files first).
// Each step runs only when the one before returned; the pass catches nothing
// of its own and stops at the first exception, which the energy manager logs
// before it plans again 10 s later. A failed optimisation request is no
// exception: `opti_out` is none and `gen_cp_schedule` fails afterwards.
//
// Kept between plans: the request part records (with their uuids), the PV
// forecast (`pv_conf.forecast`, kW per slot) and the electric demand
// (`e_demand_conf.forecast`, kW per slot) that the forecast provider reads,
// the last answer `opti_out`, and whether the PV cache files may be read.
// Process-wide: the result cache of `POST`, keyed by this client's own id,
// path and body. It keeps only answers that passed their caller's checks and
// can be asked for again (the standard load profile, floor heating: the
// caller hands them to `keep_answer`); optimisation and expected-peak bodies
// carry a new uuid each time, so their answers are never kept. At most 32
// answers and MAX_RESULT_CACHE_BYTES in all, least recently used first out.
// Failures are never kept, so a retry really asks again.
//
// Requests: `POST` to `base_url` + a path of `TavOptUrls`, basic
// authentication with `user`/`password` (none given: no authentication), a
// JSON body, 20 s; GETs to the public PV service without authentication, 4 s.
// An interrupt (SIGINT/SIGTERM) ends a request at once: KeyboardInterrupt
// passes through every step and its fallbacks and ends the pass.
// Files, in `files_dir` (default /tmp), written privately (see
// core/private_file.hpp): pv_forecast_cached_<i>.json (read back only when it
// is a regular file of ours), last_tavrik_opti_pv_data.json,
// last_tavrik_opti_heatdemand_data.json, last_tavrik_opti_edemand_data.json,
// last_tavrik_cp_schedule.csv, last_tavrik_sg_ready_schedule.csv.
//
// Times exchanged with the cloud service are local wall-clock times written as
// slot texts ("...+00:00" is a label, not a conversion). Units: powers kW,
// energies kWh, currents A (0.23 kW per ampere and phase).
//
// Names with a leading underscore are internal steps; they stay public for
// tests and inspection. Everything runs on the control thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/nymea/tavrik_state.hpp"
#include "tavrik/optimizer/http_client.hpp"
#include "tavrik/optimizer/opti_confs.hpp"
#include "tavrik/records/configurations.hpp"
#include "tavrik/records/schedule.hpp"

namespace tavrik {
class BrenvoltEnergyConfigHandler;
}

namespace tavrik::optimizer {

// A placeholder until the service's address is settled: ".invalid" never
// resolves, so nothing (credentials included) leaves the house by accident.
inline constexpr std::string_view DEFAULT_OPTIMIZER_BASE_URL = "https://optimizer.brenvolt.invalid/";
// The public PV forecast service (paths "estimate/lat/lon/tilt/azimuth/kWp").
inline constexpr std::string_view PUBLIC_PV_FORECAST_URL = "https://api.forecast.solar/";
// Source labels of the published forecast record.
inline constexpr std::string_view PUBLIC_PV_SOURCE_LABEL = "forecast.solar";
inline constexpr std::string_view FALLBACK_PV_SOURCE_LABEL = "Brenvolt";

// Cache files larger than this are not read.
inline constexpr std::size_t MAX_PV_CACHE_BYTES = 4 * 1024 * 1024;

// Bounds of POST's result cache: answers, and the memory they hold in all
// (about; keys included). Real answers hold a few kB each.
inline constexpr std::size_t MAX_RESULT_CACHE_ENTRIES = 32;
inline constexpr std::size_t MAX_RESULT_CACHE_BYTES = 4 * 1024 * 1024;

// What the result cache holds.
struct ResultCacheUse {
  std::size_t entries = 0;
  std::size_t bytes = 0;  // about
};

// What the client reads of the energy manager (which implements it).
class OptimizerEmsView {
 public:
  virtual ~OptimizerEmsView() = default;
  // Start datetimes (naive local) of the slots of the current planning
  // period, earliest first.
  virtual const std::vector<DateTime>& slots() const = 0;
  // Whether the charging use case is enabled.
  virtual bool use_case_charging() const = 0;
};

// Where the client's services and files are; the defaults are production's.
struct TavOptOptions {
  std::string files_dir = "/tmp";
  std::string public_pv_url = std::string(PUBLIC_PV_FORECAST_URL);  // ends with "/"
  double post_timeout_s = 20.0;
  double get_timeout_s = 4.0;
};

// What the client reads of a public PV service answer: `result.watts`, the
// expected power in W per sample time ("%Y-%m-%d %H:%M:%S", local wall-clock
// time), in the answer's order. The rest of the answer is kept only in the
// cache file.
struct PvWatts {
  std::vector<std::string> times;
  std::vector<double> watts;
  bool operator==(const PvWatts&) const = default;
};

// One (slot start, SG-Ready level) of the heat-pump plan.
using SgReadySchedule = std::vector<std::pair<DateTime, int>>;

class TavOpt {
 public:
  TavOpt(std::string base_url, std::optional<std::string> user, std::optional<std::string> password,
         int slot_length, OptimizerEmsView* ems_instance, bool test_forecast,
         std::string test_forecast_file, TavOptOptions options = {});
  TavOpt(const TavOpt&) = delete;
  TavOpt& operator=(const TavOpt&) = delete;

  // --- configuration (energy manager) ---------------------------------------------
  void set_forecast_start(const DateTime& start) { schedule_start = start; }
  // Stores the configuration; with one, the house type without "HouseType"
  // and the floor area (0 gives warning 29 and 100 m²); without, 1 m².
  void set_heating_conf(const std::optional<HeatingConfiguration>& conf);
  void set_charging_conf(const ChargingConfiguration& conf);
  void set_photovoltaic_confs(std::vector<PhotovoltaicConf> configs);

  // --- slots ---------------------------------------------------------------------------
  // `duration` hours of `len_intervals`-minute steps from `start` (start
  // included, end excluded), counted on the clock face.
  static std::vector<DateTime> gen_timestamps(const DateTime& start, int duration = 24,
                                              int len_intervals = 60);
  // Takes the energy manager's slots. Error without a planning start.
  void gen_slots();
  // Slot texts and epoch seconds of `slots_forecast_dt`.
  std::vector<std::string> slots_forecast() const;
  std::vector<double> slots_forecast_ts() const;
  // Seconds east of UTC of the local zone at the current time of the clock.
  static int get_utc_offset();
  bool _needs_pv_forecast() const { return !photovoltaic_confs.empty(); }

  // --- the update pass -------------------------------------------------------------------
  void update_all();

  // --- cloud service transport -------------------------------------------------------------
  // The parsed answer, or none after a failure (logged here, never thrown).
  // An answer kept for this client, path and body is returned at once.
  std::optional<ordered_json> POST(std::string_view endpoint, const std::string& data,
                                   bool debug = true);
  // Keeps `answer` of `POST(endpoint, data)` for later calls of this client,
  // once the caller has checked it (not kept when it alone is over the
  // cache's bytes).
  void keep_answer(std::string_view endpoint, const std::string& data, ordered_json answer);
  // The whole process's result cache.
  static ResultCacheUse result_cache_use();
  std::optional<ordered_json> GET(std::string_view endpoint);

  // --- PV forecast ---------------------------------------------------------------------------
  // Fills `pv_conf.forecast` and publishes it; throws only when the fallback
  // (or its publication) fails.
  void update_pv_forecast();
  void update_pv_forecast_public();
  // One GET of the public service; throws HttpError on any failure.
  static HttpResponse fetch_public_pv_forecast(Numeric lat, Numeric lon, Numeric tilt,
                                               Numeric alignment, Numeric kwp,
                                               std::string_view base_url = PUBLIC_PV_FORECAST_URL,
                                               double timeout_s = 4.0);
  // `result.watts` of an answer (the whole text must be JSON). ValueError,
  // KeyError or TypeError for an answer of another form.
  static PvWatts read_pv_watts(std::string_view answer_text);
  // The sums per sample time of the first answer's times (times the first
  // lacks are dropped, a time another answer lacks adds nothing).
  static PvWatts merge_pv_forecasts(const std::vector<PvWatts>& forecasts);
  // The cloud's expected-peak forecast, summed over the configurations.
  void update_pv_forecast_brenv();
  // PV forecast and electric demand from the test forecast file.
  void _load_test_forecast_from_file();
  std::string pv_cache_path(std::size_t index) const;
  // The record sent on `forecast_changed`.
  Forecast forecast_record(std::string_view source) const;
  // The first slot of the period (none without slots): the origin of the
  // forecasts made for it.
  std::optional<DateTime> period_origin() const;

  // --- demand ------------------------------------------------------------------------------------
  void gen_slots_weather();
  void update_thermal_demand();
  void update_electric_demand();

  // --- optimisation ----------------------------------------------------------------------------
  void prepare_confs();
  void update_optimization();

  // --- schedules ---------------------------------------------------------------------------------
  // (slot start, charging current in A) per planned slot; written to
  // last_tavrik_cp_schedule.csv. Empty without the charging use case.
  ScheduledValues gen_cp_schedule();
  SgReadySchedule gen_sg_ready_schedule();

  // This client's key in the result cache (unique in the process).
  std::uint64_t client_id() const { return client_id_; }
  const TavOptOptions& options() const { return options_; }

  // --- attributes ------------------------------------------------------------------------------
  OptimizerEmsView* ems_instance;  // not owned
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string base_url;
  bool legacy_endpoint = false;
  std::vector<double> thermal_demand;
  std::optional<DateTime> schedule_start;
  std::vector<Numeric> e_demand;  // kW per slot
  int slot_length;                // s
  std::vector<DateTime> slots_forecast_dt;
  std::vector<DateTime> slots_history;
  std::vector<DateTime> slots_forecast_weather;
  std::vector<DateTime> slots_history_weather;
  HouseConf house;
  FloorHeatingConf floor_heating_conf;
  PVConf pv_conf;
  std::vector<PhotovoltaicConf> photovoltaic_confs;
  NtpConf ntp_conf;
  ElectricDemandConf e_demand_conf;
  HeatpumpConf hp_conf;
  CpConf cp_conf;
  bool use_cached_pv_forecast = true;
  std::int64_t last_optimized_ts = 0;
  BrenvoltEnergyConfigHandler* brenvolt_config = nullptr;  // not owned
  std::optional<HeatingConfiguration> heating_conf;
  std::optional<ChargingConfiguration> charging_conf;
  bool dump_opti_data = true;
  bool test_forecast;
  std::string test_forecast_file;

  // The wall-clock times that index 0 of the forecasts stands for: the first
  // slot of the period they were made for, or with the test forecast file the
  // first row at or after the time it was read. Each is set together with its
  // list, so a pass that stops half-way (a new PV forecast, the demand of the
  // pass before) leaves every list with its own origin. Read by the forecast
  // provider to line the lists up at the current slot.
  std::optional<DateTime> pv_forecast_origin;      // of pv_conf.forecast
  std::optional<DateTime> e_demand_origin;         // of e_demand
  std::optional<DateTime> demand_forecast_origin;  // of e_demand_conf.forecast

  std::optional<ordered_json> opti_out;            // last answer, none after a failure
  std::optional<PVOptConf> opti_conf;              // last optimisation request
  std::optional<PVForecastConf> pv_forecast_conf;  // last expected-peak request

 private:
  std::uint64_t client_id_;
  TavOptOptions options_;
  // The test forecast file holds no rows: said once, not at every reading.
  logging_helpers::ConditionLog empty_test_file_log_;
};

}  // namespace tavrik::optimizer
