// A scripted ForecastProvider for the battery controller's tests: answers a
// fixed aligned forecast (or fails like the real provider without an
// exchange-price data source) and records the calls it gets.
#pragma once

#include <optional>
#include <vector>

#include "tavrik/controllers/forecast_provider.hpp"
#include "tavrik/core/errors.hpp"

namespace tavrik::fakes {

class FakeForecastProvider : public controllers::ForecastProvider {
 public:
  // is_test_forecast()
  bool test_forecast = false;
  // The answer of get_aligned_forecast; none: ValueError "EPEX datasource not
  // available.".
  std::optional<controllers::AlignedForecast> forecast;
  // The sundowner factor of every get_aligned_forecast call.
  std::vector<int> requests;

  bool is_test_forecast() const override { return test_forecast; }

  controllers::AlignedForecast get_aligned_forecast(int sundowner_factor) override {
    requests.push_back(sundowner_factor);
    if (!forecast) throw ValueError("EPEX datasource not available.");
    return *forecast;
  }
};

}  // namespace tavrik::fakes
