// The PV forecast of the optimizer client: public PV service with its disk
// cache, the cloud's expected-peak fallback, and the published record.
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/private_file.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/optimizer/interpolation.hpp"
#include "tavrik/optimizer/slot_time.hpp"
#include "tavrik/optimizer/tav_opt.hpp"

namespace tavrik::optimizer {

namespace {

logging::Logger& log() { return logging::get_logger("tavrik.optimizer"); }

// Samples are extended by this much, holding the first and last value.
constexpr double SAMPLE_EXTENSION_S = 14400.0;

// To the nearest tenth, halves to even on the exact binary value; an
// integer stays an integer.
Numeric round1(const Numeric& v) {
  if (v.is_integer()) return v;
  if (!std::isfinite(v.value())) throw ValueError("cannot round a non-finite number");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v.value());
  return Numeric(std::strtod(buf, nullptr));
}

const ordered_json& watts_of(const ordered_json& answer) {
  if (!answer.is_object()) throw TypeError("PV forecast answer is not an object");
  const auto result = answer.find("result");
  if (result == answer.end()) throw KeyError("'result'");
  if (!result->is_object()) throw TypeError("PV forecast 'result' is not an object");
  const auto watts = result->find("watts");
  if (watts == result->end()) throw KeyError("'watts'");
  if (!watts->is_object()) throw TypeError("PV forecast 'watts' is not an object");
  return *watts;
}

double number_of(const ordered_json& v, std::string_view what) {
  if (!v.is_number()) throw TypeError(fmt::format("{} is not a number: {}", what, json_text(v)));
  return v.get<double>();
}

}  // namespace

std::string TavOpt::pv_cache_path(std::size_t index) const {
  return join_path(options_.files_dir, fmt::format("pv_forecast_cached_{}.json", index));
}

Forecast TavOpt::forecast_record(std::string_view source) const {
  Forecast record;
  record.source = std::string(source);
  const std::vector<double> ts = slots_forecast_ts();
  const std::size_t n = std::min(ts.size(), pv_conf.forecast.size());
  record.data.reserve(n);
  for (std::size_t k = 0; k < n; ++k) record.data.emplace_back(ts[k], pv_conf.forecast[k]);
  return record;
}

void TavOpt::update_pv_forecast() {
  if (!_needs_pv_forecast()) {
    pv_conf.forecast.assign(slots_forecast_dt.size(), 0.0);
    return;
  }
  bool primary_failed = false;
  try {
    if (test_forecast) {
      _load_test_forecast_from_file();
    } else {
      update_pv_forecast_public();
    }
    signals::forecast_changed.send(std::any(forecast_record(PUBLIC_PV_SOURCE_LABEL)));
  } catch (const std::exception& e) {
    log().warning(logging::Code(34), "Fetching PV forecast from {} failed: {}",
                  PUBLIC_PV_SOURCE_LABEL, e.what());
    primary_failed = true;
  }
  if (!primary_failed) return;
  log().warning(logging::Code(35), "Using Brenvolt fallback for PV forecast");
  update_pv_forecast_brenv();
  signals::forecast_changed.send(std::any(forecast_record(FALLBACK_PV_SOURCE_LABEL)));
}

void TavOpt::update_pv_forecast_public() {
  log().debug("Fetching PV forecast from {}...", PUBLIC_PV_SOURCE_LABEL);
  const std::vector<std::string> slots = slots_forecast();
  std::vector<ordered_json> answers;
  answers.reserve(photovoltaic_confs.size());

  // Cache pass: usable only when every configuration's file covers the period.
  if (use_cached_pv_forecast) {
    for (std::size_t i = 0; i < photovoltaic_confs.size(); ++i) {
      log().debug("Loading cached PV forecast...");
      try {
        ordered_json cached =
            parse_ordered_json(read_private_file(pv_cache_path(i), MAX_PV_CACHE_BYTES),
                               "cached PV forecast");
        const ordered_json& watts = watts_of(cached);
        if (watts.empty()) throw ValueError("cached PV forecast holds no sample");
        if (slots.empty()) throw IndexError("no slots to cover");
        const DateTime first = parse_sample_text(watts.begin().key());
        const DateTime last = parse_sample_text(std::prev(watts.end()).key());
        const DateTime first_slot = parse_slot_text(slots.front());
        const DateTime last_slot = parse_slot_text(slots.back());
        if (first < first_slot && last > last_slot) {
          answers.push_back(std::move(cached));
        } else {
          log().debug("Forecast out of date.");
          use_cached_pv_forecast = false;
        }
      } catch (const std::exception& e) {
        log().warning(logging::Code(33), "Failed to load cached PV forecast: {}", e.what());
        use_cached_pv_forecast = false;
      }
    }
  }

  // Fetch pass: all configurations anew.
  if (!use_cached_pv_forecast) {
    answers.clear();
    for (std::size_t i = 0; i < photovoltaic_confs.size(); ++i) {
      const PhotovoltaicConf& conf = photovoltaic_confs[i];
      const HttpResponse response = fetch_public_pv_forecast(
          round1(pv_number(conf, "latitude")), round1(pv_number(conf, "longitude")),
          pv_number(conf, "roofPitch"), pv_number(conf, "alignment"), pv_number(conf, "kwPeak"),
          options_.public_pv_url, options_.get_timeout_s);
      ordered_json answer = parse_ordered_json(response.body, "PV forecast answer");
      write_private_file(pv_cache_path(i), json_text(answer));
      log().debug("{} response: {}", PUBLIC_PV_SOURCE_LABEL, response.body);
      answers.push_back(std::move(answer));
    }
  }

  // Merge, convert to kW and interpolate at the slot starts.
  try {
    const ordered_json merged = merge_pv_forecasts(answers);
    const ordered_json& watts = watts_of(merged);
    if (watts.empty()) throw ValueError("PV forecast holds no sample");
    std::vector<double> xs;
    std::vector<double> ys;
    xs.reserve(watts.size() + 2);
    ys.reserve(watts.size() + 2);
    for (auto it = watts.begin(); it != watts.end(); ++it) {
      xs.push_back(parse_sample_text(it.key()).timestamp());
      ys.push_back(number_of(it.value(), "PV forecast sample") * 0.001);
    }
    const double first_x = xs.front();
    const double first_y = ys.front();
    const double last_x = xs.back();
    const double last_y = ys.back();
    xs.insert(xs.begin(), first_x - SAMPLE_EXTENSION_S);
    ys.insert(ys.begin(), first_y);
    xs.push_back(last_x + SAMPLE_EXTENSION_S);
    ys.push_back(last_y);
    const LinearInterpolator interpolate(std::move(xs), std::move(ys));
    std::vector<double> forecast;
    forecast.reserve(slots.size());
    for (const auto& slot : slots) forecast.push_back(interpolate(parse_slot_text(slot).timestamp()));
    pv_conf.forecast = std::move(forecast);
    use_cached_pv_forecast = true;
  } catch (const std::exception& e) {
    log().error("{}: fetching the PV forecast from {} failed", e.what(), PUBLIC_PV_SOURCE_LABEL);
    throw;
  }
}

HttpResponse TavOpt::fetch_public_pv_forecast(Numeric lat, Numeric lon, Numeric tilt,
                                              Numeric alignment, Numeric kwp,
                                              std::string_view base_url, double timeout_s) {
  log().debug("Fetching new forecast...");
  const double a = alignment.value();
  if (!std::isfinite(a) || std::fabs(a) > 1e9) throw ValueError("alignment out of range");
  const long long azimuth = static_cast<long long>(std::trunc(a)) - 180;
  HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("{}estimate/{}/{}/{}/{}/{}", base_url, lat.repr(), lon.repr(),
                            tilt.repr(), azimuth, kwp.repr());
  request.timeout_s = timeout_s;
  log().debug("URL: {}", request.url);
  return http_request(request);
}

ordered_json TavOpt::merge_pv_forecasts(const std::vector<ordered_json>& forecasts) {
  if (forecasts.empty()) throw ValueError("No PV forecasts to merge");
  const ordered_json& first = watts_of(forecasts.front());
  const std::size_t rows = first.size();
  std::vector<double> sums;
  std::vector<bool> integral;
  std::vector<std::string_view> keys;
  sums.reserve(rows);
  integral.reserve(rows);
  keys.reserve(rows);
  std::unordered_map<std::string_view, std::size_t> row_of;
  row_of.reserve(rows);
  for (auto it = first.begin(); it != first.end(); ++it) {
    row_of.emplace(it.key(), keys.size());
    keys.push_back(it.key());
    sums.push_back(number_of(it.value(), "PV forecast sample"));
    integral.push_back(it.value().is_number_integer());
  }
  // Cells per answer, for the debug table only.
  const bool debug = log().is_enabled_for(logging::DEBUG);
  std::vector<std::vector<std::optional<double>>> table;
  if (debug) {
    table.assign(rows, std::vector<std::optional<double>>(forecasts.size()));
    for (std::size_t r = 0; r < rows; ++r) table[r][0] = sums[r];
  }
  for (std::size_t k = 1; k < forecasts.size(); ++k) {
    const ordered_json& watts = watts_of(forecasts[k]);
    for (auto it = watts.begin(); it != watts.end(); ++it) {
      const auto row = row_of.find(std::string_view(it.key()));
      if (row == row_of.end()) continue;
      const double v = number_of(it.value(), "PV forecast sample");
      sums[row->second] += v;
      integral[row->second] = integral[row->second] && it.value().is_number_integer();
      if (debug) table[row->second][k] = v;
    }
  }
  if (debug) {
    log().debug("Merging the following PV forecasts:");
    std::string text;
    for (std::size_t r = 0; r < rows; ++r) {
      if (r) text += "\n";
      text += std::string(keys[r]);
      for (const auto& cell : table[r]) text += "  " + (cell ? repr(*cell) : std::string("NaN"));
    }
    log().debug("{}", text);
  }
  ordered_json merged = forecasts.front();
  ordered_json summed = ordered_json::object();
  for (std::size_t r = 0; r < rows; ++r) {
    if (integral[r] && std::fabs(sums[r]) < 9e15) {
      summed[std::string(keys[r])] = static_cast<std::int64_t>(sums[r]);
    } else {
      summed[std::string(keys[r])] = sums[r];
    }
  }
  merged["result"]["watts"] = std::move(summed);
  return merged;
}

void TavOpt::update_pv_forecast_brenv() {
  const std::vector<std::string> slots = slots_forecast();
  const long long slot_minutes = slot_length / 60;
  std::vector<std::vector<double>> per_conf;
  per_conf.reserve(photovoltaic_confs.size());
  for (const PhotovoltaicConf& conf : photovoltaic_confs) {
    pv_forecast_conf.emplace();
    PVForecastConf& request = *pv_forecast_conf;
    request.latitude = round1(pv_number(conf, "latitude"));
    request.longitude = round1(pv_number(conf, "longitude"));
    request.tilt = pv_number(conf, "roofPitch");
    request.azimuth = Numeric(0);
    if (slots.empty()) throw IndexError("list index out of range");
    request.start = slot_text(add_wall_seconds(parse_slot_text(slots.front()), -get_utc_offset()));
    request.end = slot_text(add_wall_seconds(
        add_wall_minutes(parse_slot_text(slots.back()), slot_minutes), -get_utc_offset()));
    request.freq = fmt::format("00:{}:00", slot_minutes);
    try {
      const std::optional<ordered_json> answer =
          POST(TavOptUrls::EXPECTED_PV_PEAK, json_text(record_json(request)), true);
      check(answer.has_value(), "");
      if (!answer->is_object()) throw TypeError("expected-peak answer is not an object");
      const double kw_peak = pv_number(conf, "kwPeak").value();
      std::vector<double> values;
      values.reserve(answer->size());
      for (const auto& v : *answer) values.push_back(number_of(v, "expected-peak value") * kw_peak);
      log().debug("Brenvolt response: {}", py(values));
      per_conf.push_back(std::move(values));
    } catch (const std::exception&) {
      log().error("Failed to fetch PV forecast from Brenvolt.");
      throw;
    }
  }
  std::size_t n = per_conf.empty() ? 0 : per_conf.front().size();
  for (const auto& values : per_conf) n = std::min(n, values.size());
  std::vector<double> forecast(n, 0.0);
  for (const auto& values : per_conf) {
    for (std::size_t k = 0; k < n; ++k) forecast[k] += values[k];
  }
  pv_conf.forecast = std::move(forecast);
  log().debug("Updated PV forecast");
}

}  // namespace tavrik::optimizer
