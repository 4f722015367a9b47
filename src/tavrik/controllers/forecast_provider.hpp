// What the battery controller's avoid-zero-feed-in control reads of the
// forecasts: PV, demand and prices per 15-minute slot, lined up and cut a
// margin before the forecast sunset.
//
// The controllers own this interface; the optimizer folder implements it over
// the cloud optimizer client and the exchange-price data source, and the
// energy manager hands one to each battery controller. Tests give the battery
// controller a stand-in.
//
// Units: `demand` and `pv` in W per slot, `prices` in the price source's unit
// (ct/kWh), `sunset_index` in slots; index 0 of every list, and the count of
// `sunset_index`, is the slot that holds the current time.
#pragma once

#include <vector>

#include "tavrik/core/errors.hpp"

namespace tavrik::controllers {

// The PV forecast has no sunset (no producing slot followed by one without):
// a lasting state of the forecast, not a fault of one attempt.
class NoSunsetIndex : public ValueError {
 public:
  using ValueError::ValueError;
};

// PV, demand and prices per slot; the three lists are paired by position.
struct AlignedForecast {
  std::vector<double> demand;
  std::vector<double> pv;
  std::vector<double> prices;
  int sunset_index = 0;

  friend bool operator==(const AlignedForecast&, const AlignedForecast&) = default;
};

class ForecastProvider {
 public:
  virtual ~ForecastProvider() = default;
  // Whether PV and demand come from the test forecast file.
  virtual bool is_test_forecast() const = 0;
  // The aligned forecast, cut `sundowner_factor` slots before the sunset
  // index. ValueError when no exchange-price data source, no sunset in the PV
  // forecast (NoSunsetIndex), or no price for the current slot is known.
  virtual AlignedForecast get_aligned_forecast(int sundowner_factor) = 0;
};

}  // namespace tavrik::controllers
