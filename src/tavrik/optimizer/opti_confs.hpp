// The request records of the cloud optimizer client and the service paths.
//
// Plain mutable records from which `TavOpt` builds the JSON bodies it sends:
// the day-ahead optimisation (`PVOptConf` of five parts), the expected-peak PV
// forecast of the fallback (`PVForecastConf`), the standard load profile
// (`ElectricDemandConf`) and the floor-heating demand of the legacy mode
// (`FloorHeatingConf`). Each record lists its fields once, in
// `for_each_field`, and that order is the key order of its JSON object on the
// wire and in the dump files. Numbers keep their kind: an integer field is
// written without a decimal point (`500`), a real one always with a fraction
// or an exponent (`12.0`, `0.5`). Write bodies with `json_text` (", " and
// ": " separators, non-ASCII escaped).
//
// Every record but `FloorHeatingConf` carries a `uuid` (random version 4,
// lower-case, made at construction and never changed). The client builds one
// record of each part per run and keeps it, so the parts keep their uuid; the
// optimisation request and each expected-peak request are new records.
//
// Units: powers in kW, energies in kWh, per-slot lists one value per slot
// text of `timestamps`, slot texts in the form of slot_time.hpp.
//
// Used only on the control thread, during planning.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/helpers.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik::optimizer {

// A new random version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string new_uuid4();

// One PV configuration record as nymea delivers it ("latitude", "longitude",
// "roofPitch", "alignment", "kwPeak", ...; all numbers).
using PhotovoltaicConf = json;

// A number of a PV configuration with its kind (integer or real). KeyError
// when missing, TypeError when not a number.
Numeric pv_number(const PhotovoltaicConf& conf, std::string_view key);

// Paths of the cloud optimizer service, relative to its base URL (which ends
// with "/"); used exactly as written.
struct TavOptUrls {
  static constexpr std::string_view SG_PV_OPTIMIZED = "api/hems-pv/v1/sg-pv-optimized/";
  static constexpr std::string_view EXPECTED_PV_PEAK = "api/forecast/v1/pv/expected-peak";
  static constexpr std::string_view FLOOR_HEATING = "api/forecast/v1/heating/floor-heating";
  static constexpr std::string_view STANDARD_ELECTRIC_LOAD_PROFILE =
      "api/forecast/v1/electric/standard-load-profile";
  static constexpr std::string_view LEGACY_PV_OPTIMIZED = "api/hems-pv/v1/pv-optimized/";
};

namespace detail {
inline ordered_json field_json(const std::string& v) { return v; }
inline ordered_json field_json(bool v) { return v; }
inline ordered_json field_json(double v) { return v; }
ordered_json field_json(const Numeric& v);
inline ordered_json field_json(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}
inline ordered_json field_json(const ordered_json& v) { return v; }
template <class T>
ordered_json field_json(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(field_json(item));
  return out;
}
}  // namespace detail

// The JSON object of a record: its fields in order.
template <class R>
ordered_json record_json(const R& record) {
  ordered_json out = ordered_json::object();
  record.for_each_field([&](const char* key, const auto& value) {
    out[key] = detail::field_json(value);
  });
  return out;
}

struct BaseConf {
  std::string uuid = new_uuid4();
};

// The grid connection point.
struct NtpConf : BaseConf {
  Numeric priority = 1;
  std::vector<std::string> timestamps;
  std::vector<Numeric> electric_power_in;   // kW per slot
  std::vector<Numeric> electric_power_out;  // kW per slot
  std::vector<Numeric> price;               // per slot

  template <class F>
  void for_each_field(F&& f) const {
    f("uuid", uuid);
    f("priority", priority);
    f("timestamps", timestamps);
    f("electric_power_in", electric_power_in);
    f("electric_power_out", electric_power_out);
    f("price", price);
  }
};

// The charge point.
struct CpConf : BaseConf {
  Numeric priority = 1;
  std::vector<std::string> timestamps;
  Numeric electric_power_max = 0;  // kW
  Numeric electric_power_min = 0;  // kW
  Numeric energy_needed = 0;       // kWh
  std::string finished_until = "2100-01-01T00:00:00+00:00";

  template <class F>
  void for_each_field(F&& f) const {
    f("uuid", uuid);
    f("priority", priority);
    f("timestamps", timestamps);
    f("electric_power_max", electric_power_max);
    f("electric_power_min", electric_power_min);
    f("energy_needed", energy_needed);
    f("finished_until", finished_until);
  }
};

// The PV plants of the household together.
struct PVConf : BaseConf {
  Numeric priority = 1;
  Numeric p_max = 10;  // kWp
  std::vector<std::string> timestamps;
  std::vector<double> forecast;  // kW per slot

  // The first index i with forecast[i] > 0 and forecast[i + 1] == 0: the last
  // producing slot before the first fall to exactly zero; none when there is
  // no such pair.
  std::optional<int> get_sunset_index() const;
  // The slot texts of `timestamps` as naive wall-clock times. ValueError for
  // a text of another form.
  std::vector<DateTime> get_timestamps_local() const;

  template <class F>
  void for_each_field(F&& f) const {
    f("uuid", uuid);
    f("priority", priority);
    f("p_max", p_max);
    f("timestamps", timestamps);
    f("forecast", forecast);
  }
};

// The body of one expected-peak PV forecast request.
struct PVForecastConf : BaseConf {
  Numeric longitude = 12.0;  // degrees
  Numeric latitude = 49.0;   // degrees
  Numeric altitude = 500;
  Numeric azimuth = 0;       // degrees
  Numeric tilt = 45;         // degrees
  std::string start = "2021-09-01 00:00:00+00:00";
  std::string end = "2021-09-05 00:00:00+00:00";
  std::string freq = "00:15:00";

  template <class F>
  void for_each_field(F&& f) const {
    f("uuid", uuid);
    f("longitude", longitude);
    f("latitude", latitude);
    f("altitude", altitude);
    f("azimuth", azimuth);
    f("tilt", tilt);
    f("start", start);
    f("end", end);
    f("freq", freq);
  }
};

// The heat pump.
struct HeatpumpConf : BaseConf {
  Numeric priority = 1;
  std::vector<std::string> timestamps;
  bool is_on = false;
  Numeric electric_power_max = 5;   // kW
  Numeric soc = 0.5;                // fraction of a full heat store
  Numeric thermal_energy_max = 20;  // unit of the heating configuration
  std::vector<double> thermal_demand_forecast;
  std::vector<Numeric> cop_forecast;

  template <class F>
  void for_each_field(F&& f) const {
    f("uuid", uuid);
    f("priority", priority);
    f("timestamps", timestamps);
    f("is_on", is_on);
    f("electric_power_max", electric_power_max);
    f("soc", soc);
    f("thermal_energy_max", thermal_energy_max);
    f("thermal_demand_forecast", thermal_demand_forecast);
    f("cop_forecast", cop_forecast);
  }
};

// The building standard; no request carries it.
struct HouseConf : BaseConf {
  std::vector<std::string> choices = {"Passive",   "LowEnergy", "EnEV2016",  "Before1949",
                                      "Since1949", "Since1969", "Since1979", "Since1984"};
  std::string house_type = "Since1984";

  // AssertionError (no message) for a type that is not among `choices`.
  explicit HouseConf(std::string_view type = "Since1984") { set_type(type); }
  void set_type(std::string_view type);
};

// The household's electric demand; body of the standard-load-profile request.
struct ElectricDemandConf : BaseConf {
  Numeric priority = 1;
  Numeric annual_demand = 5000;  // kWh
  std::vector<std::string> timestamps;
  std::optional<std::string> start;  // never set
  std::vector<Numeric> forecast;     // kW per slot

  explicit ElectricDemandConf(Numeric annual = 5000) : annual_demand(annual) {}
  void set_annual_demand(Numeric annual) { annual_demand = annual; }
  void set_slots(std::vector<std::string> slots) { timestamps = std::move(slots); }
  // All fields but `start`, as an independent value.
  ordered_json to_dict() const;

  template <class F>
  void for_each_field(F&& f) const {
    f("uuid", uuid);
    f("priority", priority);
    f("annual_demand", annual_demand);
    f("timestamps", timestamps);
    f("start", start);
    f("forecast", forecast);
  }
};

// The floor heating of the house; body of the legacy floor-heating request.
struct FloorHeatingConf {
  std::string house_type;  // taken from the HouseConf once, at construction
  Numeric area = 100;      // m²
  ordered_json temperature_past = ordered_json::object();
  ordered_json temperature_forecast = ordered_json::object();

  explicit FloorHeatingConf(const HouseConf& house) : house_type(house.house_type) {}
  // 0 gives warning 29 and 100 m²; any other value is stored as given.
  void set_area(Numeric area);
  void set_temperature_past(ordered_json temperatures) { temperature_past = std::move(temperatures); }
  void set_temperature_forecast(ordered_json temperatures) {
    temperature_forecast = std::move(temperatures);
  }
  ordered_json to_dict() const { return record_json(*this); }

  template <class F>
  void for_each_field(F&& f) const {
    f("house_type", house_type);
    f("area", area);
    f("temperature_past", temperature_past);
    f("temperature_forecast", temperature_forecast);
  }
};

// The whole optimisation request over the client's five part records (not
// copies: the JSON shows their fields at the moment of `get_json`).
struct PVOptConf : BaseConf {
  PVOptConf(const NtpConf& ntp, const PVConf& pv, const ElectricDemandConf& e_demand,
            const HeatpumpConf& hp, const CpConf& cp)
      : ntp(&ntp), photovoltaic(&pv), electric_demand(&e_demand), heatpump(&hp), chargepoint(&cp) {}

  const NtpConf* ntp;
  const PVConf* photovoltaic;
  const ElectricDemandConf* electric_demand;
  const HeatpumpConf* heatpump;
  const CpConf* chargepoint;

  ordered_json get_json() const;
};

}  // namespace tavrik::optimizer
