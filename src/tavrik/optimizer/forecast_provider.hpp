// The forecast provider of the battery controller, over the cloud optimizer
// client and the exchange-price data source.
//
// The energy manager builds one `OptimizerForecastProvider` per run (with the
// `EPEXDataSource` device it knows then, or none, and its `TavOpt`) and hands
// it to the battery controller, which calls `get_aligned_forecast(8)` whenever
// its avoid-zero-feed-in control runs. Each call reads the device's present
// snapshot and the forecasts the client's last plan left; nothing is kept.
//
// The record it answers lines everything up at the current quarter hour, as
// the battery controller reads it (index 0 of every list, and the count of
// `sunset_index`, is the slot that holds the current time):
//   pv, demand     W per 15-minute slot, from the slot that holds the current
//                  time on (each of the client's forecasts begins at its own
//                  origin, the period start of the plan that made it; the
//                  slots elapsed since are skipped, counted as the energy
//                  manager counts its slots: wall-clock quarter hours, also
//                  on the days the clocks change);
//   prices         the price series' values from the current price slot on;
//   sunset_index   the last producing slot before the PV forecast's first fall
//                  to zero, counted from the current slot, less the caller's
//                  margin; may be zero or negative.
// Each list holds at most `sunset_index` entries (none when it is not
// positive). The current price slot is `currentSlotISO`: a written UTC offset
// (or "Z") is applied, a text without one is local time at the offset the
// clock has at the call; its UTC key ("2024-03-05T13:15:00Z") is looked up in
// `priceSeries`.
//
// Failures leave the call as exceptions (the battery controller catches and
// logs them): no data source (warning 108, ValueError), an unreadable
// `currentSlotISO` (ValueError), no sunset in the PV forecast (ValueError), an
// empty price series (warning 51, ValueError), the current slot missing from
// the series (warning 52, ValueError). Logger "tavrik.forecast_provider".
#pragma once

#include "tavrik/controllers/forecast_provider.hpp"
#include "tavrik/devices/epex_data_source.hpp"
#include "tavrik/optimizer/tav_opt.hpp"

namespace tavrik::optimizer {

class OptimizerForecastProvider : public controllers::ForecastProvider {
 public:
  // Neither is owned; `epexdatasource` may be null and stays so for the
  // provider's life.
  OptimizerForecastProvider(const devices::EPEXDataSource* epexdatasource, const TavOpt& optimizer)
      : _epex(epexdatasource), _optimizer(&optimizer) {}

  bool is_test_forecast() const override { return _optimizer->test_forecast; }
  controllers::AlignedForecast get_aligned_forecast(int sundowner_factor) override;

 private:
  const devices::EPEXDataSource* _epex;
  const TavOpt* _optimizer;
};

}  // namespace tavrik::optimizer
