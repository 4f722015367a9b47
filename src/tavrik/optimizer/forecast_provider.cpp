#include "tavrik/optimizer/forecast_provider.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/optimizer/slot_time.hpp"

namespace tavrik::optimizer {

namespace {

logging::Logger& log() { return logging::get_logger("tavrik.forecast_provider"); }

// Slots of a forecast beginning at `origin` that lie before the one holding
// the current time. The forecasts' slots are the energy manager's: quarter
// hours on the clock face, so they are counted as it counts them (on the days
// the clocks change, real time since the origin is an hour off).
std::size_t slots_elapsed(const std::optional<DateTime>& origin, int slot_length) {
  if (!origin || slot_length <= 0) return 0;
  const DateTime start =
      origin->utc_offset_s ? DateTime::local_from_timestamp(origin->timestamp()) : *origin;
  const long long index =
      wall_clock_slot_index(active_clock().local_now(), start, static_cast<double>(slot_length));
  return index > 0 ? static_cast<std::size_t>(index) : 0;
}

// `count` values of `values` from `from` on, times 1000 (kW to W).
template <class V>
std::vector<double> watts(const std::vector<V>& values, std::size_t from, std::size_t count) {
  std::vector<double> out;
  if (from >= values.size()) return out;
  const std::size_t n = std::min(count, values.size() - from);
  out.reserve(n);
  for (std::size_t i = from; i < from + n; ++i) out.push_back(static_cast<double>(values[i]) * 1000);
  return out;
}

}  // namespace

controllers::AlignedForecast OptimizerForecastProvider::get_aligned_forecast(int sundowner_factor) {
  if (_epex == nullptr) {
    log().warning(logging::Code(108), "EPEX datasource not available. Cannot retrieve forecast data.");
    throw ValueError("EPEX datasource not available.");
  }
  const auto& states = _epex->states();
  DateTime current_slot = parse_iso_datetime(states.currentSlotISO.value);
  // Without a written offset: local time at the offset the clock has now (in
  // the hour repeated when summer time ends, the occurrence we are in).
  if (!current_slot.utc_offset_s) current_slot.utc_offset_s = TavOpt::get_utc_offset();

  const std::optional<int> sunset = _optimizer->pv_conf.get_sunset_index();
  if (!sunset) {
    throw controllers::NoSunsetIndex(
        "('No sunset index found in forecast data. Data maybe currupted', '-> no zero values "
        "found during nighttime')");
  }
  // The sunset is counted on the PV forecast, from its first slot.
  const std::size_t pv_elapsed =
      slots_elapsed(_optimizer->pv_forecast_origin, _optimizer->slot_length);
  const std::size_t demand_elapsed =
      slots_elapsed(_optimizer->demand_forecast_origin, _optimizer->slot_length);
  const int sunset_index = *sunset - static_cast<int>(pv_elapsed) - sundowner_factor;
  const std::size_t keep = sunset_index > 0 ? static_cast<std::size_t>(sunset_index) : 0;

  controllers::AlignedForecast out;
  out.sunset_index = sunset_index;
  out.demand = watts(_optimizer->e_demand_conf.forecast, demand_elapsed, keep);
  out.pv = watts(_optimizer->pv_conf.forecast, pv_elapsed, keep);

  const json& series = states.priceSeries.value;
  if (!series.is_object() || series.empty()) {
    log().warning(logging::Code(51),
                  "No dynamic pricing data available. Check if EPEX datasource is configured "
                  "correctly.");
    throw ValueError("No dynamic pricing data available.");
  }
  const std::string key = utc_key(current_slot);
  const auto at = series.find(key);
  if (at == series.end()) {
    const std::string lookup = fmt::format("'{}' is not in list", key);
    log().warning(logging::Code(52), "Current time not found in dynamic pricing time series. {}",
                  lookup);
    throw ValueError(lookup);
  }
  for (auto it = at; it != series.end() && out.prices.size() < keep; ++it) {
    if (!it->is_number()) {
      throw TypeError(fmt::format("Price of {} is not a number: {}", it.key(), json_text(*it)));
    }
    out.prices.push_back(it->get<double>());
  }

  log().debug("Sunset index: {}\n PV forecast: {}\n prices {}\n", sunset_index, py(out.pv),
              py(out.prices));
  return out;
}

}  // namespace tavrik::optimizer
