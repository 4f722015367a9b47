/*
 * Drives one battery each cycle. update() first matches the enabled flag to the configured modes.
 * It then refreshes the avoid-zero-feed-in (AZFI) limits from the forecast and the price-based net
 * target. _battery_actions() turns power_device_surplus, power_device_net, those limits and the EV
 * blocking rule into force-power and charge-limit commands. AZFI caps charging before a run of
 * non-positive prices so the battery still has room to soak up that window's PV surplus. Latch
 * flags make each reset happen once per transition, not every cycle.
 */
#include "tavrik/controllers/battery_controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/records/hems_use_case.hpp"

namespace tavrik::controllers {

namespace {

// Interface names tested with has_interface. A fully managed battery needs both the interface and
// the fullymanagableBattery setting. The two limitable interfaces choose how
// _configure_battery_charge_limit caps charging.
constexpr std::string_view FULLY_MANAGED = "fullymanagedbattery";
constexpr std::string_view CONTROLLABLE = "controllablebattery";
constexpr std::string_view LIMITABLE_CONSUMER = "limitableconsumer";
constexpr std::string_view LIMITABLE_SOC = "limitablesoc";

// Grid import below which the grid point counts as having PV surplus, W.
constexpr double NTP_SURPLUS_W = 50.0;

// Runs inside the constructor's initializer list, so a device of another kind throws before the
// base binds the device and sets its back-pointer.
devices::BaseDevice& battery_device(devices::BaseDevice& device) {
  if (dynamic_cast<devices::Battery*>(&device) == nullptr) {
    throw TypeError("Device is not of class Battery.");
  }
  return device;
}

// A power as nymea and the log get it: an integral value as an integer
// (the control's limits are whole watts), anything else as a real.
json as_number(double v) {
  // Integral values below 1e15 become integers: 1500.0 is sent as 1500 and 1500.5 stays a real.
  // NaN and infinities fail isfinite and stay reals, so the int64 cast never sees them.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return json(static_cast<std::int64_t>(v));
  }
  return json(v);
}

// A state the step needs; its absence is a failed assertion without message.
template <class V>
const V& required(const std::optional<V>& state) {
  // The empty message matches the bare assertion callers expect. In the AZFI path the exception
  // reaches update's generic catch and is logged with code 15.
  if (!state) throw AssertionError("");
  return *state;
}

// Slot surplus the battery could take: PV clipped to the battery's maximum
// charge power, less the demand, never negative. W.
double clipped_slot_surplus(double pv_w, double demand_w, double max_charge_w) {
  // Clips PV to the charge limit before subtracting demand. With pv 6000 W, max charge 5000 W and
  // demand 1000 W the slot gives 4000 W. With pv 800 W and demand 1000 W it gives 0.
  const double possible_charge_w = std::min(pv_w, max_charge_w);
  return possible_charge_w > demand_w ? possible_charge_w - demand_w : 0.0;
}

}  // namespace

// Returns the field's value when it is readable, otherwise the fallback. unreadable_settings_
// remembers each failing key, so the error is logged once per key rather than every cycle. A key
// is forgotten as soon as it reads again, so a later failure logs again. For example, an
// unreadable maxSoC logs once, then max_power silently uses 95 until the value is valid.
template <class F>
typename F::value_type BatteryController::setting(const F& field,
                                                  typename F::value_type fallback) const {
  const std::string_view key = F::key();
  if (field.has_value()) {
    if (!unreadable_settings_.empty()) {
      if (auto it = unreadable_settings_.find(key); it != unreadable_settings_.end()) {
        unreadable_settings_.erase(it);
      }
    }
    return field.value();
  }
  if (unreadable_settings_.emplace(key).second) {
    log().error("Battery configuration {} is {}; using {}.", key, field.repr(), py(fallback));
  }
  return fallback;
}

// --- construction -------------------------------------------------------------------------

BatteryController::BatteryController(devices::BaseDevice& device,
                                     BatteryConfiguration battery_config_,
                                     ForecastProvider* forecast_provider_, NymeaClient& nycli)
    : TypedController(battery_device(device)),
      battery_config(std::move(battery_config_)),
      forecast_provider(forecast_provider_),
      writeable_battery_config(nycli),
      last_zero_feedin_update(now()) {}

// --- capabilities -------------------------------------------------------------------------

double BatteryController::battery_power_rate_limit() const {
  // The headroom kept below the device maximum by preserve_battery_control_margin.
  return setting(battery_config.batteryPowerRateLimit, 50.0);
}

// Reads the snapshot directly; the device is already known to be a Battery, so no kind check is
// needed here.
double BatteryController::current_power() const { return device().states().currentPower.value; }

bool BatteryController::_is_fully_managed() const {
  return device().has_interface(FULLY_MANAGED) &&
         setting(battery_config.fullymanagableBattery, false);
}

// Tapers the charge ceiling linearly near the top of the SoC range, only for a fully managed
// battery. With device_max 5000 W, maxSoC 95 and taperSoC 10, the taper starts at 85. SoC 90 gives
// x = 0.5 and 2500 W, and SoC 95 or more gives 0.
double BatteryController::max_power() const {
  const double device_max = device().max_power().value_or(5000.0);
  if (!_is_fully_managed()) return device_max;
  const double soc = static_cast<double>(device().states().batteryLevel.value);
  const double max_soc = static_cast<double>(setting(battery_config.maxSoC, 95));
  if (soc >= max_soc) return 0.0;
  const double start_taper_soc = max_soc - static_cast<double>(setting(battery_config.taperSoC, 10));
  // With taperSoC 0 the start equals max_soc, and the earlier soc >= max_soc return keeps this
  // division from running over a zero-width band.
  if (soc >= start_taper_soc) {
    const double x = (soc - start_taper_soc) / (max_soc - start_taper_soc);
    return device_max * (1.0 - x);
  }
  return device_max;
}

// Mirror of max_power at the bottom of the range. With minSoC 5 and taperSoC 10 the taper ends at
// 15. SoC 10 gives x = 0.5 and half of device_min, and SoC 5 or less gives 0. A zero taper is
// guarded by the earlier return, as in max_power.
double BatteryController::min_power() const {
  const double device_min = device().min_power();
  if (!_is_fully_managed()) return device_min;
  const double soc = static_cast<double>(device().states().batteryLevel.value);
  const double min_soc = static_cast<double>(setting(battery_config.minSoC, 5));
  if (soc <= min_soc) return 0.0;
  const double start_taper_soc = min_soc + static_cast<double>(setting(battery_config.taperSoC, 10));
  if (soc <= start_taper_soc) {
    const double x = (start_taper_soc - soc) / (start_taper_soc - min_soc);
    return device_min * (1.0 - x);
  }
  return device_min;
}

void BatteryController::set_device_pv_surplus_fault_state() {
  // Dropping the surplus target to 0 means the next _battery_actions no longer charges from a
  // surplus that cannot be measured.
  power_device_surplus = 0.0;
  ntp_fault_log_.error(log(), logging::Code(96), "",
                       "NTP is not connected. Setting battery pv power to 0 W to avoid "
                       "overloading the grid.");
}

void BatteryController::pv_surplus_fault_ended() { ntp_fault_log_.clear(log()); }

bool BatteryController::is_pv_optimization_enabled() { return true; }

// Picks the threshold by index, clamped into the list. With thresholds {50, 80}, index -1 uses 50
// and index 5 uses 80. The info log fires once per crossing: _soc_reached_logged is set on
// reaching the threshold and cleared whenever the SoC is below it.
bool BatteryController::prio_soc_reached(int index_soc_threshold) {
  const std::vector<std::int64_t> thresholds =
      setting(battery_config.targetSocPvSurplus, std::vector<std::int64_t>{80});
  if (thresholds.empty()) {
    // No threshold: nothing to keep surplus back for.
    return true;
  }
  const std::size_t index =
      std::min(static_cast<std::size_t>(std::max(index_soc_threshold, 0)), thresholds.size() - 1);
  const std::int64_t soc_threshold = thresholds[index];
  const std::int64_t soc = device().states().batteryLevel.value;
  if (soc >= soc_threshold) {
    if (!_soc_reached_logged) {
      log().info("Battery has reached the priority SoC threshold of {}%. Current SoC: {}%",
                 soc_threshold, soc);
      _soc_reached_logged = true;
    }
    return true;
  }
  _soc_reached_logged = false;
  return false;
}

double BatteryController::preserve_battery_control_margin(double control_output_power_delta) {
  const double power = current_power();
  const double device_max = device().max_power().value_or(5000.0);
  // Room left before the device maximum less the rate limit. It is never negative, so an already
  // saturated battery subtracts nothing.
  const double power_gap = std::max(0.0, device_max - battery_power_rate_limit() - power);
  const double margin = setting(battery_config.batteryPowerMargin, 100.0);
  // Subtracts the smaller of the gap and the margin. With device_max 5000 W, rate limit 50 W and
  // power 4900 W the gap is 50 W and the delta shrinks by 50. At 3000 W the gap is 1950 W and the
  // delta shrinks by the 100 W margin.
  if (power_gap > margin) return control_output_power_delta - margin;
  return control_output_power_delta - power_gap;
}

// --- lifecycle ----------------------------------------------------------------------------

void BatteryController::enable() {
  log().debug("Enabling battery controller.");
  ControllableBaseController::enable();
}

void BatteryController::disable() {
  log().debug("Disabling battery controller.");
  // Clears the AZFI-active flag in nymea before the base sets enabled to false, so a disabled
  // controller does not leave the flag standing.
  _set_avoid_zero_feed_in_active(false);
  ControllableBaseController::disable();
}

// Order matters. disable() clears the AZFI flag, force power is released next, and the nullopt
// limit restores the battery's own charge maximum and turns limiting off. This leaves the battery
// unmanaged once the controller is gone.
void BatteryController::cleanup() {
  ControllableBaseController::cleanup();
  disable();
  exec_disable_force_power_action();
  _configure_battery_charge_limit(std::nullopt);
  log().debug("Disabling force power action and battery max charging current.");
}

bool BatteryController::is_optimization_enabled() {
  // All three flags are computed before the early returns, so a missing dynamicChargingEnabled or
  // avoid_zero_feed_in key is logged even when another mode already decides the result.
  const bool fully_managed = setting(battery_config.fullymanagableBattery, false);
  const bool dynamic = _is_dynamic_charging_enabled();
  const bool azfi = is_avoid_zero_feed_in_enabled();
  if (dynamic) return true;
  if (azfi) return true;
  return fully_managed;
}

bool BatteryController::_update_dyn_e_pricing() {
  if (dyn_pricing != nullptr) {
    no_pricing_log_.clear(log());
    return true;
  }
  // no_pricing_log_ reports the missing pricing thing, and the success branch above clears it once
  // a pricing thing appears.
  no_pricing_log_.warning(log(), logging::Code(50), "",
                          "Dynamic price mode selected for battery but no dynamic pricing thing "
                          "available.");
  return false;
}

void BatteryController::update() {
  // Copied every cycle so that clearing the configured value also clears the device's override.
  device().max_electrical_power_from_config =
      battery_config.maxElectricalPower.has_value()
          ? std::optional<double>(battery_config.maxElectricalPower.value())
          : std::nullopt;

  // Keeps enabled in step with the configuration: any of dynamic charging, AZFI or fully managed
  // keeps the controller on.
  if (!is_optimization_enabled() && enabled) {
    log().debug("Battery controller optimization disabled by user. Disabling controller.");
    disable();
  }
  if (is_optimization_enabled() && !enabled) {
    log().debug("Battery controller optimization enabled by user. Enabling controller.");
    enable();
  }

  if (enabled) {
    // was_enabled is only acknowledged here; the battery needs no action on enabling beyond the
    // normal cycle.
    if (was_enabled) was_enabled = false;

    bool pricing_available = true;
    // Without the DynamicEPricing use case, pricing counts as available and no warning is raised.
    if (is_enabled(HemsUseCase::DynamicEPricing, use_cases)) {
      pricing_available = _update_dyn_e_pricing();
    }

    const bool current_azfi_enabled = is_avoid_zero_feed_in_enabled();
    if (_should_update_avoid_zero_feedin()) {
      log().debug("AZFI: is enabled - lets check the battery!");
      // Two failure kinds are reported differently. A missing sunset index goes through
      // no_sunset_log_, so the repeated error is kept under one entry. Any other error clears that
      // entry and is logged directly.
      try {
        avoid_zero_feedin_control();
        no_sunset_log_.clear(log());
      } catch (const NoSunsetIndex& e) {
        // With the test forecast this runs every cycle: a forecast without a
        // night stays so until the file changes.
        no_sunset_log_.error(log(), logging::Code(15), "",
                             "AZFI: Error in avoid_zero_feedin_control: {}", e.what());
      } catch (const std::exception& e) {
        no_sunset_log_.clear(log());
        log().error(logging::Code(15), "AZFI: Error in avoid_zero_feedin_control: {}", e.what());
      }
      // Set even after a failure, so the next attempt waits a full call_interval unless a test
      // forecast or a toggle forces it earlier.
      last_zero_feedin_update = now();
    } else if (!current_azfi_enabled) {
      no_sunset_log_.forget();
      log().debug("AZFI: not enabled or not needed.");
    } else {
      log().debug("AZFI: enabled but not time yet.");
    }

    // A decision is only made while both the use case and the setting are on.
    if (_should_update_dynamic_charging()) {
      if (!pricing_available) {
        // No prices: no price decision, and no stale request left standing.
        power_device_net.reset();
      } else {
        const double force_power = get_curr_schedule_vals("force_power");
        const double hold = get_curr_schedule_vals("hold");
        // Both zero means no price decision, so the net target is dropped. A hold with no charge
        // gives net 0 W, which _battery_actions writes as force power 0 instead of releasing the
        // battery.
        if (force_power == 0 && hold == 0) {
          power_device_net.reset();
        } else {
          power_device_net = force_power;
        }
      }
    } else if (dyn_was_disabled) {
      // dyn_was_disabled is set by _should_update_dynamic_charging on the on-to-off transition.
      // Clearing the net target here happens once after that transition.
      power_device_net.reset();
      dyn_was_disabled = false;
    }
  } else if (was_disabled) {
    // Runs once after disable(): drops every target the controller set, and resets the AZFI latch
    // so re-enabling counts as a toggle and runs AZFI at once.
    power_device_net.reset();
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
    was_disabled = false;
    avoid_zero_feedin_control_previously_enabled = false;
  }

  // Runs even when disabled, so the cleared targets reach the battery. Force power is released and
  // the charge limits are restored on the same cycle.
  _battery_actions();
}

// --- whether a mode applies ---------------------------------------------------------------

bool BatteryController::_is_dynamic_charging_enabled() {
  // Checks in order: interface, use case, then key. A missing key is only logged for a battery
  // where it could matter.
  if (!device().has_interface(CONTROLLABLE)) return false;
  if (!is_enabled(HemsUseCase::DynamicEPricing, use_cases)) return false;
  if (!battery_config.optimizationEnabled.has_value()) {
    log().error(logging::Code(10), "No dynamicChargingEnabled key found in battery config.");
    return false;
  }
  return battery_config.optimizationEnabled.value();
}

// A missing key is logged on every call and treated as off.
bool BatteryController::is_avoid_zero_feed_in_enabled() {
  if (battery_config.avoidZeroFeedInEnabled.has_value()) {
    return battery_config.avoidZeroFeedInEnabled.value();
  }
  log().error(logging::Code(11), "No avoid_zero_feed_in key found in battery config.");
  return false;
}

// --- avoid zero feed-in -------------------------------------------------------------------

void BatteryController::_set_avoid_zero_feed_in_active(bool value) {
  // Compared with the record as polled at the start of the cycle: a second
  // call in the same cycle (disable() and then the lift) writes again.
  if (battery_config.avoidZeroFeedInActive == value) return;
  writeable_battery_config.set_avoid_zero_feed_in_active(value);
}

void BatteryController::_disable_avoid_zero_compensation() {
  writeable_battery_config.set_avoid_zero_feed_in_enabled(false);
}

void BatteryController::_configure_battery_charge_limit(std::optional<double> power_limit,
                                                        std::optional<std::int64_t> soc_limit) {
  devices::Battery& battery = device();
  // A battery with both interfaces is only power-limited; the SoC branch runs only without
  // limitableconsumer.
  if (battery.has_interface(LIMITABLE_CONSUMER)) {
    // Lifting a limit first raises the consumer limit back to its maxValue, then turns limiting
    // off. This way the battery is not left capped at an old value once limiting is switched on
    // again.
    if (!power_limit) {
      const auto& limit_state = required(battery.states().powerLimitConsumer);
      const double power_limit_consumer = limit_state.value;
      const double max_value_of_power_limit_consumer = limit_state.maxValue;
      if (power_limit_consumer < max_value_of_power_limit_consumer) {
        log().debug(
            "Battery max power({} W) is lower than the maximum value({} W). Setting it to the "
            "maximum value.",
            py(power_limit_consumer), py(max_value_of_power_limit_consumer));
        battery.set_max_charging_power(max_value_of_power_limit_consumer);
      }
      battery.enable_power_limit_consumer(false);
      _set_avoid_zero_feed_in_active(false);
    } else {
      const auto& lpc_active = battery.states().activateLpc;
      // Limiting is enabled only when the battery reports activateLpc and it is off. Without that
      // state, only the value is written.
      if (lpc_active && !lpc_active->value) battery.enable_power_limit_consumer(true);
      _set_avoid_zero_feed_in_active(true);
      // The battery caps a limit above its maxValue; compared with what it
      // will hold, a capped limit is written (and warned about) once.
      const auto& limit_state = required(battery.states().powerLimitConsumer);
      // Example: a limit of 6000 W on a battery with maxValue 5000 W compares against 5000. While
      // the battery already holds 5000, nothing is written.
      const double wanted = std::min(*power_limit, limit_state.maxValue);
      if (limit_state.value != wanted) battery.set_max_charging_power(as_number(*power_limit));
      log().debug("Setting battery max current to {} W.", py(as_number(*power_limit)));
    }
  } else if (battery.has_interface(LIMITABLE_SOC)) {
    if (!soc_limit) {
      const std::int64_t soc_limit_consumer = required(battery.states().setMaxSoC).value;
      // Restores 100 % before turning the SoC limit off, as the power branch does with maxValue.
      if (soc_limit_consumer < 100) {
        log().debug(
            "Battery max SoC({} %) is lower than the maximum value(100 %). Setting it to the "
            "maximum value.",
            soc_limit_consumer);
        battery.set_max_soc(100);
      }
      battery.enable_max_soc(false);
      _set_avoid_zero_feed_in_active(false);
    } else {
      const auto& soc_active = battery.states().activateMaxSoC;
      if (soc_active && !soc_active->value) battery.enable_max_soc(true);
      _set_avoid_zero_feed_in_active(true);
      // The SoC limit is written on every call, with no comparison against the current value.
      battery.set_max_soc(*soc_limit);
      log().debug("Setting battery max SoC to {} %.", *soc_limit);
    }
  } else {
    log().debug("Battery is not limitable.");
  }
}

bool BatteryController::_should_update_avoid_zero_feedin() {
  const bool current_enabled = is_avoid_zero_feed_in_enabled();
  const bool uc_active = is_enabled(HemsUseCase::AvoidZeroCompensation, use_cases);
  // last_zero_feedin_update starts at construction time, so the interval is counted from then.
  const bool interval_due = (now() - last_zero_feedin_update) >= call_interval;
  const bool test_forecast = forecast_provider != nullptr && forecast_provider->is_test_forecast();
  const bool toggle_changed = current_enabled != avoid_zero_feedin_control_previously_enabled;
  // Computed before the latch below is updated, so the cycle on which AZFI is turned on sees
  // toggle_changed and runs at once. The use case is not part of the latch.
  const bool decision =
      current_enabled && uc_active && (interval_due || test_forecast || toggle_changed);
  log().debug(
      "AZFI conditions: config={} uc_active={} interval_due={} test_forecast={} "
      "toggleChanged={} -> decision={}",
      py(current_enabled), py(uc_active), py(interval_due), py(test_forecast), py(toggle_changed),
      py(decision));

  if (current_enabled && !avoid_zero_feedin_control_previously_enabled) {
    log().debug("Transition: DISABLED → ENABLED");
    avoid_zero_feedin_control_previously_enabled = true;
  } else if (!current_enabled && avoid_zero_feedin_control_previously_enabled) {
    // Turning AZFI off drops both limits here. The next _battery_actions then gets nullopt limits
    // and lifts the battery's cap.
    log().debug("Transition: ENABLED → DISABLED");
    avoid_zero_feedin_control_previously_enabled = false;
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
  }
  return decision;
}

// Sets or clears both AZFI limits from the forecast and never writes to the device.
// _battery_actions applies the limits. A throw anywhere leaves the previous limits in place.
void BatteryController::avoid_zero_feedin_control() {
  const auto& states = device().states();
  // Capacity is in kWh; everything below works in Wh.
  const double battery_capacity_wh = states.capacity.value * 1000.0;
  if (forecast_provider == nullptr) throw ValueError("No forecast provider available.");
  const AlignedForecast forecast = forecast_provider->get_aligned_forecast(SUNDOWNER_FACTOR);

  const double energy_pv_surplus_wh = _get_pv_surplus_of_the_day_in_wh(forecast.pv, forecast.demand);
  const std::int64_t battery_level = device().states().batteryLevel.value;
  const double energy_bat_wh = static_cast<double>(battery_level) / 100.0 * battery_capacity_wh;

  // Nothing to do: no limit of either kind.
  auto lift = [this] {
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
  };

  // Example: capacity 10000 Wh at 40 % holds 4000 Wh. A day surplus of 5000 Wh gives 9000 Wh,
  // short of full, so no cap is needed and charging stays free.
  if (energy_pv_surplus_wh + energy_bat_wh < battery_capacity_wh) {
    log().debug("Pv surplus of the day ({} Wh) wound not charge battery ({} Wh) full today",
                py(energy_pv_surplus_wh), py(battery_capacity_wh - energy_bat_wh));
    lift();
    return;
  }

  const int neg_price_slots = static_cast<int>(
      std::count_if(forecast.prices.begin(), forecast.prices.end(), [](double p) { return p <= 0; }));
  // Returning here when no slot has a non-positive price also guarantees that prices is non-empty
  // for front() below.
  if (neg_price_slots == 0) {
    lift();
    log().debug("No negative prices found, no shift of battery capacity needed");
    return;
  }

  // The current slot already has a non-positive price, so charging is left unlimited.
  if (forecast.prices.front() <= 0) {
    log().debug("Current price is negative ({}), charge with 100%", py(forecast.prices.front()));
    lift();
    return;
  }

  const double energy_pv_surplus_neg =
      _get_pv_surplus_in_neg_time_zone_in_wh(forecast.pv, forecast.prices, forecast.demand);
  // The non-positive-price window alone can fill the battery. Charge power is set to 0 and the SoC
  // limit is pinned at the current level until then.
  if (energy_pv_surplus_neg + energy_bat_wh >= battery_capacity_wh) {
    log().debug(
        "Pv surplus and battery energy ({}, {}) are higher than battery capacity ({}), shift "
        "battery charge to neg price range",
        py(energy_pv_surplus_neg), py(energy_bat_wh), py(battery_capacity_wh));
    avoid_zero_feedin_power_limit = 0.0;
    avoid_zero_feedin_soc_limit = battery_level;
    return;
  }

  // Otherwise charging is spread over the hours before the window so the battery reaches only the
  // SoC that leaves room for the window's surplus.
  const auto [p_bat_new_max, soc_bat_new_limit] = _get_max_battery_limits_w_and_soc(
      energy_bat_wh, energy_pv_surplus_neg, forecast.sunset_index, neg_price_slots,
      battery_capacity_wh);
  avoid_zero_feedin_power_limit = static_cast<double>(p_bat_new_max);
  avoid_zero_feedin_soc_limit = soc_bat_new_limit;
}

double BatteryController::_get_pv_surplus_of_the_day_in_wh(
    const std::vector<double>& forecast_pv, const std::vector<double>& forecast_demand) {
  const double max_charge_w = required(device().states().powerLimitConsumer).maxValue;
  double pv_surplus_per_slot_w = 0.0;
  const std::size_t n = std::min(forecast_pv.size(), forecast_demand.size());
  for (std::size_t i = 0; i < n; ++i) {
    pv_surplus_per_slot_w += clipped_slot_surplus(forecast_pv[i], forecast_demand[i], max_charge_w);
  }
  // The per-slot watts add up to a sum of W over slots. Dividing by the slots per hour gives Wh.
  const double pv_surplus_day_wh = pv_surplus_per_slot_w / datapoints_per_hour;
  log().debug("pv_surplus day: {} Wh", py(pv_surplus_day_wh));
  return pv_surplus_day_wh;
}

double BatteryController::_get_pv_surplus_in_neg_time_zone_in_wh(
    const std::vector<double>& forecast_pv, const std::vector<double>& forecast_da,
    const std::vector<double>& forecast_demand) {
  log().debug("PV:{}\n Demand:{}\n Prices:{}", py(forecast_pv), py(forecast_demand),
              py(forecast_da));
  std::vector<double> energy_pv_neg;
  // PV and demand are filtered by the same price test and then paired by position. Entries line up
  // when both series cover the same price slots.
  for (std::size_t i = 0; i < std::min(forecast_pv.size(), forecast_da.size()); ++i) {
    if (forecast_da[i] <= 0) energy_pv_neg.push_back(forecast_pv[i]);
  }
  std::vector<double> energy_demand_neg;
  for (std::size_t i = 0; i < std::min(forecast_demand.size(), forecast_da.size()); ++i) {
    if (forecast_da[i] <= 0) energy_demand_neg.push_back(forecast_demand[i]);
  }
  const double max_battery_charge_power_w = required(device().states().powerLimitConsumer).maxValue;
  double pv_surplus_neg_slot_w = 0.0;
  const std::size_t n = std::min(energy_pv_neg.size(), energy_demand_neg.size());
  for (std::size_t i = 0; i < n; ++i) {
    pv_surplus_neg_slot_w +=
        clipped_slot_surplus(energy_pv_neg[i], energy_demand_neg[i], max_battery_charge_power_w);
  }
  const double pv_surplus_neg_wh = pv_surplus_neg_slot_w / datapoints_per_hour;
  log().debug(
      "Energy in time with neg prices:\n PV: {} W Battery charge power {}\n Demand:{} W\nequals "
      ": {} Wh",
      py(energy_pv_neg), py(max_battery_charge_power_w), py(energy_demand_neg),
      py(pv_surplus_neg_wh));
  return pv_surplus_neg_wh;
}

std::pair<std::int64_t, std::int64_t> BatteryController::_get_max_battery_limits_w_and_soc(
    double energy_bat_wh, double energy_pv_surplus_neg_wh, int sunset_index, int neg_price_slots,
    double battery_capacity_wh) {
  const double remaining_capacity_wh =
      battery_capacity_wh - energy_bat_wh - energy_pv_surplus_neg_wh;
  // Equals (capacity - window surplus) / capacity, truncated. With capacity 10000 Wh, stored 4000
  // Wh and window surplus 3000 Wh, remaining is 3000 Wh and the SoC limit is 70 %.
  const auto soc_limit = static_cast<std::int64_t>(
      std::trunc((remaining_capacity_wh + energy_bat_wh) / battery_capacity_wh * 100.0));
  const int minutes_into_current_quarter = active_clock().local_now().minute % 15;
  // Hours from now to the start of the non-positive window, less the minutes already spent in the
  // current quarter hour. For example, sunset_index 40, 8 negative slots and 4 points per hour
  // give 8 h; at minute 7 of a quarter that becomes about 7.88 h.
  const double available_hours =
      static_cast<double>(sunset_index - neg_price_slots) / datapoints_per_hour -
      static_cast<double>(minutes_into_current_quarter) / 60.0;
  // This throw reaches update's generic catch, so the earlier limits remain.
  if (available_hours <= 0) throw ValueError("No available hours for charging.");
  const double power_limit_w = remaining_capacity_wh / available_hours;
  const double max_value = required(device().states().powerLimitConsumer).maxValue;
  // Capped at the battery's maxValue, then rounded to a multiple of current_precision. In the
  // example, 3000 Wh over 7.88 h is about 381 W, which becomes 400 W at a precision of 100.
  const auto rounded_current_limit_w = static_cast<std::int64_t>(
      std::nearbyint(std::min(max_value, power_limit_w) / current_precision) * current_precision);
  log().debug(
      "Capacity to charge in positive price zone: {} Wh\n PV Surplus in neg price zone:{} "
      "Wh,\nsoc_limit:{} %, power limit:{} W, rounded: {} A, in {} hours and {} neg_slots",
      py(remaining_capacity_wh), py(energy_pv_surplus_neg_wh), soc_limit, py(power_limit_w),
      rounded_current_limit_w, py(available_hours), neg_price_slots);
  return {rounded_current_limit_w, soc_limit};
}

// --- force power ----------------------------------------------------------------------------

void BatteryController::exec_force_power_action(double value) {
  devices::Battery& battery = device();
  // An active LPC limit caps the value before anything is compared or written.
  if (battery.lpc_battery_power_limit) value = std::min(value, *battery.lpc_battery_power_limit);
  try {
    const auto& states = battery.states();
    // Without both states the battery cannot take force power. The error goes through
    // no_force_power_log_, which the next successful call clears.
    if (!states.enableForcePower || !states.forcePower) {
      no_force_power_log_.error(log(), logging::Code(76), "",
                                "Battery does not support force power action.");
      return;
    }
    no_force_power_log_.clear(log());
    // The battery caps a value outside its range (with a warning); compared
    // with what it will hold, a capped value is written once.
    const auto& force_power = *states.forcePower;
    double wanted = value;
    if (wanted < force_power.minValue) {
      wanted = force_power.minValue;
    } else if (wanted > force_power.maxValue) {
      wanted = force_power.maxValue;
    }
    if (force_power.value != wanted) battery.set_force_power(value);
    // The value is written before force power is enabled, so enabling never applies a stale
    // set-point. All failures are logged with code 12 and not rethrown.
    if (!battery.states().enableForcePower->value) battery.enable_force_power(true);
  } catch (const std::exception& e) {
    log().error(logging::Code(12), "Error setting force power: {}", e.what());
  }
}

void BatteryController::exec_disable_force_power_action() {
  try {
    devices::Battery& battery = device();
    const auto& enable_state = battery.states().enableForcePower;
    if (!enable_state) {
      no_force_power_off_log_.error(log(), logging::Code(77), "",
                                    "Battery does not support force power action.");
      return;
    }
    no_force_power_off_log_.clear(log());
    // Writes only when force power is on, so repeated calls each cycle cost nothing.
    if (enable_state->value) battery.enable_force_power(false);
  } catch (const std::exception& e) {
    log().error(logging::Code(13), "Error disabling force power: {}", e.what());
  }
}

// --- dynamic pricing, charge once, hold ---------------------------------------------------

bool BatteryController::relative_prices() const {
  // A null switch means prices in ct/kWh, as false does: nothing to report.
  if (battery_config.relativePriceEnabled.is_absent()) return false;
  // Goes through setting(), so an unreadable switch is logged once and read as absolute prices.
  return setting(battery_config.relativePriceEnabled, false);
}

bool BatteryController::is_under_dyn_pricing_threshold(double deviation, double current_price) {
  log().debug("Current deviation: {:f} %", deviation);
  log().debug("Current price: {:f} ct/kWh", current_price);
  const bool is_relative = relative_prices();
  const std::string_view unit = is_relative ? "%" : "ct/kWh";
  log().debug("Price threshold: {} {}", battery_config.priceThreshold.repr(), unit);
  double price_threshold;
  // A missing threshold logs a warning on every call and uses default_price_threshold.
  if (battery_config.priceThreshold.has_value()) {
    price_threshold = battery_config.priceThreshold.value();
  } else {
    price_threshold = default_price_threshold;
    log().warning(logging::Code(49),
                  "Price threshold not found in battery config. Using default value of {}",
                  default_price_threshold);
  }
  // Relative mode compares the deviation from the average price; otherwise the absolute price in
  // ct/kWh is used.
  if (is_relative) return deviation < price_threshold;
  return current_price < price_threshold;
}

bool BatteryController::is_over_discharge_price_threshold(double deviation, double current_price) {
  log().debug("Current deviation: {:f} %", deviation);
  log().debug("Current price: {:f} ct/kWh", current_price);
  const bool is_relative = relative_prices();
  const std::string_view unit = is_relative ? "%" : "ct/kWh";
  log().debug("Discharge price threshold: {} {}", battery_config.dischargePriceThreshold.repr(),
              unit);
  // Without a discharge threshold the price never counts as high, so the hold condition is not
  // blocked by it.
  if (!battery_config.dischargePriceThreshold.has_value()) {
    log().debug("No discharge price threshold set.");
    return false;
  }
  const double threshold = battery_config.dischargePriceThreshold.value();
  if (is_relative) return deviation > threshold;
  return current_price > threshold;
}

bool BatteryController::charging_condition(double deviation, double current_price) {
  const bool under = is_under_dyn_pricing_threshold(deviation, current_price);
  if (!under) log().debug("Price condition not met.");
  return under;
}

bool BatteryController::is_surplus_on_ntp() {
  if (!ntp_power) return false;
  // Grid import below 50 W, which includes feed-in, together with a battery that is not
  // discharging, counts as surplus. A missing measurement never does.
  return *ntp_power < NTP_SURPLUS_W && current_power() >= 0;
}

bool BatteryController::hold_condition(double deviation, double current_price) {
  const bool below_discharge_threshold = !is_over_discharge_price_threshold(deviation, current_price);
  const bool above_charge_threshold = !is_under_dyn_pricing_threshold(deviation, current_price);
  const bool no_surplus_on_ntp = !is_surplus_on_ntp();
  // Holds only between the two thresholds and without surplus. With a charge threshold of 10 ct
  // and a discharge threshold of 30 ct, a price of 20 ct holds.
  return below_discharge_threshold && above_charge_threshold && no_surplus_on_ntp;
}

double BatteryController::dynamic_pricing2force_power(double deviation, double current_price) {
  if (charging_condition(deviation, current_price)) {
    log().debug("Charging condition met. Setting force power of battery.");
    // Charging is all or nothing: the device maximum, or 0.
    return device().max_power().value_or(5000.0);
  }
  log().debug("Charging condition not met.");
  return 0.0;
}

double BatteryController::get_curr_schedule_vals(std::string_view name) {
  if (name == "force_power") return _handle_forcepower_vals();
  if (name == "hold") return _handle_hold_vals();
  // An unknown name gives 0, which update reads as no request.
  return 0.0;
}

double BatteryController::_handle_hold_vals() {
  if (dyn_pricing == nullptr) return 0.0;
  const auto& prices = dyn_pricing->states();
  if (hold_condition(static_cast<double>(prices.averageDeviation.value),
                     prices.currentTotalCost.value)) {
    log().debug("Hold condition met. Setting force power to 0 W.");
    // Returns 1 as a flag. The hold itself comes from update setting the net target to 0.
    return 1.0;
  }
  return 0.0;
}

double BatteryController::_handle_forcepower_vals() {
  const bool charge_once_mode = setting(battery_config.chargeOnce, false);
  log().debug("Checking for charge once mode.{}", py(charge_once_mode));
  // update calls this only with a pricing thing present. There, reaching the lines below means
  // chargeOnce is set.
  if (dyn_pricing != nullptr && !charge_once_mode) {
    const auto& prices = dyn_pricing->states();
    return dynamic_pricing2force_power(static_cast<double>(prices.averageDeviation.value),
                                       prices.currentTotalCost.value);
  }
  log().debug("Charge once mode enabled.");
  // At soc_full_threshold the mode is switched off in nymea, and this cycle already returns 0.
  if (device().states().batteryLevel.value >= soc_full_threshold) {
    log().debug("Battery is full. Disabling charge once mode.");
    writeable_battery_config.set_charge_once(false);
    return 0.0;
  }
  return device().max_power().value_or(5000.0);
}

bool BatteryController::_should_update_dynamic_charging() {
  const bool dyn_enabled = _is_dynamic_charging_enabled();
  if (dyn_enabled && !dyn_previously_enabled) {
    log().debug("Dynamic charging was not enabled. Enabling it now.");
    dyn_previously_enabled = true;
  } else if (!dyn_enabled && dyn_previously_enabled) {
    log().debug("Dynamic charging was not disabled. Disabling it now.");
    dyn_previously_enabled = false;
    // Consumed once by update to clear the net target.
    dyn_was_disabled = true;
  }
  return is_enabled(HemsUseCase::DynamicEPricing, use_cases) && dyn_enabled;
}

// --- set-points -----------------------------------------------------------------------------

bool BatteryController::_check_blocking_for_charging_session() {
  // A bit-flag setting; NoBlocking turns the check off.
  const std::int64_t block_on_grid_consumption = setting(
      battery_config.blockBatteryOnGridConsumption,
      static_cast<std::int64_t>(BlockBatteryOnGridConsumption::NoBlocking));
  if (BlockBatteryOnGridConsumption::NoBlocking == block_on_grid_consumption) {
    log().debug("Battery blocking during charging session is disabled");
    return false;
  }
  if (!ev_charging_status) {
    log().debug("No charge point status available. Cannot check for active charging session.");
    return false;
  }
  // Only a known positive excess lifts blocking; a missing value does not.
  if (solar_excess && *solar_excess > 0) {
    log().debug("Solar excess detected. Not blocking battery actions during charging session.");
    return false;
  }
  if (!ev_charging_status->plugged_in) {
    log().debug("EV is not plugged in - not blocking battery actions during charging session.");
    return false;
  }
  const EvChargingMode mode = ev_charging_status->opti_mode;
  const bool grid_mode = mode == EvChargingMode::NO_OPTIMIZATION ||
                         mode == EvChargingMode::DYN_PRICING || mode == EvChargingMode::SCHEDULED;
  // Blocks only for the EVCharger flag, a grid-drawing charging mode and an active session.
  if (has_flag(block_on_grid_consumption, BlockBatteryOnGridConsumption::EVCharger) && grid_mode &&
      ev_charging_status->actively_charging) {
    log().debug("Charging session active - disabling force power action for battery.");
    return true;
  }
  return false;
}

void BatteryController::_battery_actions() {
  const bool battery_block = _check_blocking_for_charging_session();
  devices::Battery& battery = device();

  if (_is_fully_managed()) {
    // The larger of surplus and net wins. Then the AZFI cap applies, then EV blocking, then the
    // clamp to the tapered range. With surplus 800 W, net 3000 W and an AZFI limit of 0, the
    // result is 0 W.
    double power = power_device_net ? std::max(power_device_surplus, *power_device_net)
                                    : power_device_surplus;
    if (avoid_zero_feedin_power_limit) power = std::min(power, *avoid_zero_feedin_power_limit);
    if (battery_block) power = 0.0;
    power = std::max(std::min(power, max_power()), min_power());
    exec_force_power_action(power);
    log().debug(
        "Fully managed battery - setting power to {} W (surplus: {} W, net: {} W, AZFI limit: {} "
        "W, battery block: {}).",
        py(power), py(power_device_surplus), py(power_device_net),
        py(avoid_zero_feedin_power_limit), py(battery_block));
  } else if (battery.has_interface(CONTROLLABLE)) {
    std::optional<double> power = power_device_net;
    // Blocking forces 0 only when no price decision exists; a net target overrides it.
    if (!power_device_net && battery_block) power = 0.0;
    // A missing or negative target releases force power instead of writing it.
    if (power && *power >= 0) {
      exec_force_power_action(*power);
    } else {
      exec_disable_force_power_action();
    }
    log().debug("Controllable battery - setting power to {} W (net: {} W, battery block: {}).",
                py(power), py(power_device_net), py(battery_block));
  }

  // Always applied. nullopt limits restore the battery's own maximums and turn limiting off.
  _configure_battery_charge_limit(avoid_zero_feedin_power_limit, avoid_zero_feedin_soc_limit);
}

}  // namespace tavrik::controllers
