// The optimisation request and answer of the optimizer client, and the
// schedules made from the answer.
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/helpers.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/private_file.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/optimizer/slot_time.hpp"
#include "tavrik/optimizer/tav_opt.hpp"

namespace tavrik::optimizer {

namespace {

logging::Logger& log() { return logging::get_logger("tavrik.optimizer"); }

// kW per ampere and phase (230 V).
constexpr double KW_PER_AMPERE = 0.23;

// A real field of a configuration record as a number of its kind.
template <class F>
Numeric numeric(const F& f) {
  return f.int_kind() ? Numeric(static_cast<std::int64_t>(f.value())) : Numeric(f.value());
}

// A value of the configuration handler (kW, kWh); its untouched default 0 is
// the integer 0.
Numeric handler_number(double v) { return v == 0.0 ? Numeric(0) : Numeric(v); }

// An hour or minute text of the charging end time; ValueError otherwise.
int whole_number(std::string_view text) {
  // Only spaces are trimmed and one leading plus dropped; from_chars still takes a minus. ' 07 '
  // gives 7, while '7a', '' or a value beyond int throws with the untrimmed text.
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  std::string_view t = text.substr(b, e - b);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", text));
  }
  return v;
}

// Empty pieces are kept: '08::00' gives '08', '' and '00', and a text without colons gives one
// part, so the caller's count check sees every colon.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(':', start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// The `timestamps` and `schedule` lists of one part of the answer.
std::pair<const ordered_json*, const ordered_json*> plan_of(const ordered_json& answer,
                                                            const char* part) {
  // The returned pointers point into the answer and stay valid only while it is neither changed
  // nor replaced.
  if (!answer.is_object()) throw TypeError("optimisation answer is not an object");
  const auto p = answer.find(part);
  if (p == answer.end()) throw KeyError(fmt::format("'{}'", part));
  if (!p->is_object()) throw TypeError(fmt::format("'{}' of the answer is not an object", part));
  const auto ts = p->find("timestamps");
  if (ts == p->end()) throw KeyError("'timestamps'");
  const auto sched = p->find("schedule");
  if (sched == p->end()) throw KeyError("'schedule'");
  if (!ts->is_array() || !sched->is_array()) {
    throw TypeError(fmt::format("'{}' timestamps and schedule must be lists", part));
  }
  return {&*ts, &*sched};
}

DateTime slot_of(const ordered_json& v) {
  if (!v.is_string()) throw TypeError("answer timestamp is not a text");
  return parse_slot_text(v.get_ref<const std::string&>());
}

double power_of(const ordered_json& v) {
  if (!v.is_number()) throw TypeError(fmt::format("answer value is not a number: {}", json_text(v)));
  return v.get<double>();
}

}  // namespace

// Every part gets the same slot list, then opti_conf is rebuilt over the parts;
// update_optimization checks that this has run.
void TavOpt::prepare_confs() {
  const std::vector<std::string> slots = slots_forecast();
  const std::size_t n = slots.size();
  ntp_conf.timestamps = slots;
  pv_conf.timestamps = slots;
  e_demand_conf.timestamps = slots;
  hp_conf.timestamps = slots;
  cp_conf.timestamps = slots;

  double kw_peak = 0.0;
  // The plants' kwPeak values are summed and 0.1 added, e.g. 4.5 and 3.0 give 7.6; a plant without
  // kwPeak raises KeyError, and no plants give 0.1.
  for (const auto& conf : photovoltaic_confs) kw_peak += pv_number(conf, "kwPeak").value();
  pv_conf.p_max = Numeric(kw_peak + 0.1);

  // Each slot gets the same fixed figures for power in, power out and price.
  ntp_conf.electric_power_in.assign(n, Numeric(40));
  ntp_conf.electric_power_out.assign(n, Numeric(40));
  ntp_conf.price.assign(n, Numeric(20));

  e_demand_conf.forecast = e_demand;
  demand_forecast_origin = e_demand_origin;

  hp_conf.is_on = false;
  // Without a heating configuration is_on stays false, and the other heat-pump fields keep their
  // values from earlier runs or their defaults.
  if (heating_conf) {
    hp_conf.is_on = true;
    if (heating_conf->maxElectricalPower.value() > 0) {
      hp_conf.electric_power_max = numeric(heating_conf->maxElectricalPower);
    } else {
      // A value of 0 or below keeps the record's current value, which is what the warning reports.
      log().warning(logging::Code(30),
                    "Max electrical power retrieved from nymea is 0 kW. Using default value {} kW "
                    "instead.",
                    py(hp_conf.electric_power_max));
    }
    hp_conf.soc = Numeric(0.5);
    if (heating_conf->maxThermalEnergy.value() > 0) {
      hp_conf.thermal_energy_max = numeric(heating_conf->maxThermalEnergy);
    } else {
      log().warning(logging::Code(31),
                    "Max thermal energy retrieved from nymea is 0 kW. Using default value {} kW "
                    "instead.",
                    py(hp_conf.thermal_energy_max));
    }
  }
  // Thermal demand is passed on even when no heating is configured; the COP is the same fixed
  // value for each slot.
  hp_conf.thermal_demand_forecast = thermal_demand;
  hp_conf.cop_forecast.assign(n, Numeric(3));

  check(ems_instance != nullptr, "The optimizer client has no energy manager");
  if (ems_instance->use_case_charging()) {
    check(brenvolt_config != nullptr, "");
    cp_conf.electric_power_max = handler_number(brenvolt_config->cp_max_power);
    cp_conf.electric_power_min = handler_number(brenvolt_config->cp_min_power);
    const double needed = brenvolt_config->charging_energy_needed;
    // A positive need is raised by 0.5 kWh, e.g. 10 kWh becomes 10.5; zero or less passes through
    // handler_number.
    cp_conf.energy_needed = needed > 0 ? Numeric(needed + 0.5) : handler_number(needed);

    const std::string end_time = brenvolt_config->charging_config().endTime.value();
    const std::vector<std::string_view> parts = split_colons(end_time);
    // Exactly three colon-separated parts are needed, but only hour and minute are read; the
    // seconds part is not checked.
    if (parts.size() != 3) {
      throw ValueError(fmt::format("Charging end time '{}' is not of the form HH:MM:SS", end_time));
    }
    const int hour = whole_number(parts[0]);
    const int minute = whole_number(parts[1]);
    const DateTime finish = next_datetime(active_clock().local_now(), hour, {.minute = minute});
    cp_conf.finished_until = slot_text(finish);
    // The slot count is checked only in the charging case, after the end time is parsed, since
    // slots[1] is read next.
    if (n < 2) throw IndexError("list index out of range");
    // The comparison is on texts, so it relies on both sides being slot texts of the same form.
    if (cp_conf.finished_until < slots[1]) {
      log().warning(logging::Code(32),
                    "Chargepoint finished until time is before the second forecast slot. Using the "
                    "second forecast slot instead - so a schedule can be generated.");
      cp_conf.finished_until = slots[1];
    }
  }

  // The new PVOptConf gets a new uuid each run, while the parts keep theirs.
  opti_conf.emplace(ntp_conf, pv_conf, e_demand_conf, hp_conf, cp_conf);
}

void TavOpt::update_optimization() {
  check(opti_conf.has_value(), "prepare_confs must run before update_optimization");
  const std::string body = json_text(opti_conf->get_json());
  // The dump files are written before the request, so they exist even when it fails.
  if (dump_opti_data) {
    const std::string& dir = options_.files_dir;
    write_private_file(join_path(dir, "last_tavrik_opti_pv_data.json"), body);
    write_private_file(join_path(dir, "last_tavrik_opti_heatdemand_data.json"),
                       json_text(floor_heating_conf.to_dict()));
    write_private_file(join_path(dir, "last_tavrik_opti_edemand_data.json"),
                       json_text(e_demand_conf.to_dict()));
  }
  const std::string_view path =
      legacy_endpoint ? TavOptUrls::LEGACY_PV_OPTIMIZED : TavOptUrls::SG_PV_OPTIMIZED;
  // Every request carries a new uuid, so its answer is never asked for again
  // and is not kept in the result cache.
  opti_out = POST(path, body);
  // A failed request leaves opti_out empty, so both schedule generators' has_value checks fail
  // until the next success.
  if (opti_out) {
    log().debug("Updated optimization");
  } else {
    log().error("Optimization failed: the cloud optimizer gave no answer.");
  }
}

ScheduledValues TavOpt::gen_cp_schedule() {
  check(ems_instance != nullptr, "The optimizer client has no energy manager");
  // Without the charging use case no schedule and no CSV file are made.
  if (!ems_instance->use_case_charging()) return {};
  check(opti_out.has_value(), "");
  check(brenvolt_config != nullptr, "");
  const auto [timestamps, schedule] = plan_of(*opti_out, "chargepoint");

  int phases = brenvolt_config->cp_phase_count;
  if (phases <= 0) {
    log().warning(logging::Code(36),
                  "Charge point phase count is {}. Assuming 3 phases for the charging schedule.",
                  phases);
    phases = 3;
  }
  // With 3 phases one ampere carries 0.69 kW, so an 11 kW maximum gives a cap of about 15.94 A.
  const double kw_per_ampere = phases * KW_PER_AMPERE;
  // The charge point's highest current; no cap while the handler knows no
  // maximum power.
  const double cp_max_power = brenvolt_config->cp_max_power;
  const double max_current = cp_max_power > 0 && std::isfinite(cp_max_power)
                                 ? cp_max_power / kw_per_ampere
                                 : std::numeric_limits<double>::infinity();

  const std::size_t n = std::min(timestamps->size(), schedule->size());
  ScheduledValues out;
  out.reserve(n);
  std::string csv;
  csv.reserve(n * 40);
  for (std::size_t i = 0; i < n; ++i) {
    const DateTime at = slot_of((*timestamps)[i]);
    const double power = power_of((*schedule)[i]);
    // E.g. 7 kW at 3 phases gives about 10.14 A, cut to the cap when larger; a NaN power yields a
    // NaN current that the next check rejects.
    const double current = std::min(power / kw_per_ampere, max_current);
    // Not a number, infinite or negative: no plan a charger can follow.
    if (!std::isfinite(power) || power < 0 || !std::isfinite(current)) {
      throw ValueError(fmt::format("planned charging power {} kW is out of range", repr(power)));
    }
    out.emplace_back(at, Numeric(current));
  }
  // The file is written only after every slot passed the check, so a rejected answer leaves any
  // earlier CSV untouched.
  for (const auto& [at, current] : out) {
    csv += sample_text(at);
    csv += ',';
    csv += repr(current.value());
    csv += "\r\n";
  }
  write_private_file(join_path(options_.files_dir, "last_tavrik_cp_schedule.csv"), csv);
  return out;
}

SgReadySchedule TavOpt::gen_sg_ready_schedule() {
  check(opti_out.has_value(), "");
  const auto [timestamps, schedule] = plan_of(*opti_out, "heatpump");
  // As for charging, entries beyond the shorter list are dropped.
  const std::size_t n = std::min(timestamps->size(), schedule->size());
  SgReadySchedule out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const DateTime at = slot_of((*timestamps)[i]);
    const double value = power_of((*schedule)[i]);
    int level = 2;
    // In legacy mode only a value exactly equal to hp_conf's maximum power gives level 4; any
    // other value gives 2.
    if (legacy_endpoint) {
      level = value == hp_conf.electric_power_max.value() ? 4 : 2;
    } else if (value != 0) {
      // The bound keeps the cast to int defined, and a NaN fails it too.
      if (!(std::fabs(value) < 1e9)) throw ValueError("SG-Ready level out of range");
      level = static_cast<int>(std::trunc(value));
    }
    out.emplace_back(at, level);
  }
  std::string csv;
  // The CSV is written even when the answer has no slots.
  for (const auto& [at, level] : out) csv += fmt::format("{},{}\r\n", sample_text(at), level);
  write_private_file(join_path(options_.files_dir, "last_tavrik_sg_ready_schedule.csv"), csv);
  return out;
}

}  // namespace tavrik::optimizer
