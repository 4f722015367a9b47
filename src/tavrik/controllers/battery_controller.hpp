// The battery controller: drives the home battery.
//
// The energy manager builds one `BatteryController` for the `Battery` device
// when the battery use case is configured, assigns its inputs at the start of
// every control cycle and then calls `update()`. Earlier in the same cycle the
// priority power-flow manager has driven it through its capabilities
// (ControllableController, BatteryPrioController, PvSurplusFaultController):
// it moved `power_device_surplus` of a fully managed battery, or asked how
// much surplus to keep back for a battery that charges on its own.
//
// Inputs assigned before every update() (public members):
//   ev_charging_status   the charge point's status, none without a charge point
//   battery_config       the battery's configuration record as polled this cycle
//   dyn_pricing          the dynamic-tariff device, nullptr when there is none
//   solar_excess         battery power minus grid power, W (none: unknown)
//   use_cases            the enabled use-case strings
//   ntp_power            the grid meter's power, W, positive while importing
//
// update(), in this order:
//   1. copies maxElectricalPower to the battery (its last max-power fallback);
//   2. enables or disables itself: wanted while dynamic-price charging
//      applies, avoiding zero feed-in compensation is switched on, or the
//      battery is configured as fully managed;
//   3. while enabled: checks that a pricing device exists when the dynamic-
//      price use case is on (warning 50 and no price step otherwise); runs the
//      avoid-zero-feed-in control when due (at once when the user's switch goes
//      on, then every `call_interval` s, every cycle on the test forecast); turns
//      the price decision (charge at full power / hold at 0 W / nothing) into
//      the net request `power_device_net`;
//      while just disabled: withdraws the net request and both charge limits;
//   4. every cycle, enabled or not, `_battery_actions()`: a fully managed battery
//      gets force power = its surplus budget (or the net request when larger),
//      capped by the avoid-zero-feed-in limit, 0 W while an EV charges from the
//      grid, within SoC-tapered bounds; a controllable battery gets the net
//      request as force power (0 W while blocked without one) and force power
//      off otherwise; then the avoid-zero-feed-in charge limit is applied or
//      lifted through the battery's limit states ("limitableconsumer": charge
//      power limit, else "limitablesoc": maximum state of charge).
//
// Avoiding zero feed-in compensation: from the aligned forecast (PV, demand,
// prices up to 2 h before the forecast sunset) the control works out whether
// the day's PV surplus fills the battery and how much of it falls into slots
// with a price <= 0; when both, the battery's charging before those slots is
// limited so that room is left for them (power limit in 200 W steps over the
// hours left, and the matching state of charge), or stopped when the window's
// surplus alone fills the battery.
//
// Kept between cycles: the net request, the two charge limits and the
// control's timer, the last seen state of the dynamic-charging and avoid-zero-
// feed-in switches, and whether the priority-SoC message was logged.
//
// nymea writes: battery actions through the device (force power, its mode,
// charge power limit and its switch, maximum SoC and its switch), written only
// when the polled state differs from what is wanted (the charge-limit switch
// when lifting excepted: it is sent every cycle); the battery configuration
// flags "chargeOnce" (cleared once a charge-once request is fulfilled) and
// "avoidZeroFeedInActive" (true while a charge limit is applied). cleanup()
// leaves the battery without force power and without charge limit, and clears
// "avoidZeroFeedInActive"; the user's "avoidZeroFeedInEnabled" stays as it is.
//
// Caught here: every error of the avoid-zero-feed-in control (error 15, limits
// kept, next try after `call_interval`); errors of the force-power commands
// (errors 12, 13; 76, 77 for a battery without force power: logged when it
// is first met, at debug while it lasts). Everything else (a failing write of
// the battery configuration, a failing limit command) leaves update() and
// reaches the energy manager.
//
// Units: power in W (positive charges the battery), energy in Wh inside the
// balance, capacity in kWh, state of charge in %, prices in the tariff's unit
// (ct/kWh) or % deviation from the average, times in seconds since the epoch.
//
// Names with a leading underscore are internal steps; they stay public for
// tests and inspection.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/controllers/ev_charging.hpp"
#include "tavrik/controllers/forecast_provider.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/nymea/battery_config_handler.hpp"
#include "tavrik/records/configurations.hpp"

namespace tavrik {
class NymeaClient;
}

namespace tavrik::controllers {

// Forecast slots (2 h) by which the aligned forecast of the avoid-zero-feed-in
// control ends before the forecast sunset.
inline constexpr int SUNDOWNER_FACTOR = 8;

class BatteryController
    : public TypedController<devices::Battery, ControllableBaseController>,
      public PvSurplusFaultController,
      public BatteryPrioController {
  TAVRIK_CONTROLLER_CLASS(BatteryController)

 public:
  // TypeError "Device is not of class Battery." for a device of another kind
  // (before anything is bound). Builds the BatteryConfigHandler over `nycli`,
  // which reads nymea's battery record once. `forecast_provider` is not owned
  // and may be nullptr (then every avoid-zero-feed-in run fails with error 15).
  BatteryController(devices::BaseDevice& device, BatteryConfiguration battery_config,
                    ForecastProvider* forecast_provider, NymeaClient& nycli);

  // --- attributes (in the order the constructor sets them) ----------------------------
  BatteryConfiguration battery_config;
  ForecastProvider* forecast_provider;
  BatteryConfigHandler writeable_battery_config;
  devices::DynamicElectricityPricing* dyn_pricing = nullptr;
  // Dynamic charging went off; update() withdraws the net request once.
  bool dyn_was_disabled = false;
  bool dyn_previously_enabled = true;
  bool avoid_zero_feedin_control_previously_enabled = false;
  int soc_full_threshold = 98;        // %, a charge-once request ends here
  int default_price_threshold = -80;  // charge threshold when the record gives none
  double last_zero_feedin_update;     // s since the epoch: last control run
  int call_interval = 300;            // s between control runs
  int current_precision = 200;        // W, step of the charge power limit
  int datapoints_per_hour = 4;        // forecast slots per hour
  // Charge power limit of the avoid-zero-feed-in control, W; none: no limit.
  std::optional<double> avoid_zero_feedin_power_limit;
  // Maximum state of charge of the control, %; none: no limit.
  std::optional<std::int64_t> avoid_zero_feedin_soc_limit;
  // Net request of the price decision, W (0: hold); none: no request.
  std::optional<double> power_device_net;
  bool _soc_reached_logged = false;
  // Inputs, assigned by the energy manager before every update().
  std::optional<EvChargingStatus> ev_charging_status;
  std::optional<double> solar_excess = 0.0;
  std::vector<std::string> use_cases;
  std::optional<double> ntp_power;

  // --- capabilities -----------------------------------------------------------------
  // batteryPowerRateLimit of the configuration, W.
  double battery_power_rate_limit() const override;
  // The battery's currentPower, W.
  double current_power() const override;
  // Charging and discharging bounds, W: the battery's own, tapered towards 0
  // within `taperSoC` of maxSoC / minSoC for a fully managed battery.
  double max_power() const override;
  double min_power() const override;
  // Budget 0 W and error 96 (the grid meter is not connected): logged when
  // it starts, at debug while it lasts; info once when it ends.
  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override;
  // Always true: the battery always takes part in the PV-surplus sharing.
  bool is_pv_optimization_enabled() override;
  // The delta less what the battery keeps back: the smaller of its free
  // charging headroom (device maximum less rate limit less present power) and
  // batteryPowerMargin.
  double preserve_battery_control_margin(double control_output_power_delta) override;
  // Whether the state of charge is at or above targetSocPvSurplus[index]. An
  // index past the end uses the last threshold; an empty list means the
  // battery takes no priority (true); a null or foreign list counts as the
  // record's default [80].
  bool prio_soc_reached(int index_soc_threshold = 0) override;

  // --- lifecycle ----------------------------------------------------------------------
  void update() override;
  // Force power off, charge limit lifted, "avoidZeroFeedInActive" cleared.
  void cleanup() override;
  void disable() override;
  void enable() override;
  bool is_optimization_enabled() override;

  // --- whether a mode applies ---------------------------------------------------------
  bool _is_dynamic_charging_enabled();
  bool is_avoid_zero_feed_in_enabled();
  bool _is_fully_managed() const;
  // False (after warning 50) when the dynamic-price use case is on and no
  // pricing device exists.
  bool _update_dyn_e_pricing();

  // --- avoid zero feed-in -----------------------------------------------------------
  void _set_avoid_zero_feed_in_active(bool value);
  // Switches the mode off in nymea ("avoidZeroFeedInEnabled" false). Not part
  // of cleanup: the switch is the user's.
  void _disable_avoid_zero_compensation();
  // Applies a limit, or lifts it when none, through the battery's limit states.
  void _configure_battery_charge_limit(std::optional<double> power_limit,
                                       std::optional<std::int64_t> soc_limit = std::nullopt);
  bool _should_update_avoid_zero_feedin();
  // Sets both limits from the forecast balance; throws on any failure.
  void avoid_zero_feedin_control();
  // PV surplus the battery could take over the horizon, Wh.
  double _get_pv_surplus_of_the_day_in_wh(const std::vector<double>& forecast_pv,
                                          const std::vector<double>& forecast_demand);
  // PV surplus of the slots whose price is <= 0, Wh.
  double _get_pv_surplus_in_neg_time_zone_in_wh(const std::vector<double>& forecast_pv,
                                                const std::vector<double>& forecast_da,
                                                const std::vector<double>& forecast_demand);
  // (charge power limit in W, in current_precision steps; SoC limit in %).
  // ValueError "No available hours for charging." when no time is left.
  std::pair<std::int64_t, std::int64_t> _get_max_battery_limits_w_and_soc(
      double energy_bat_wh, double energy_pv_surplus_neg_wh, int sunset_index,
      int neg_price_slots, double battery_capacity_wh);

  // --- force power ----------------------------------------------------------------------
  // Force power `value` W (capped by the grid operator's limit) and the mode
  // on; each written only when the polled state differs. Failures: errors 76, 12.
  void exec_force_power_action(double value);
  // Force-power mode off when it is on. Failures: errors 77, 13.
  void exec_disable_force_power_action();

  // --- dynamic pricing, charge once, hold ------------------------------------------------
  bool is_under_dyn_pricing_threshold(double deviation, double current_price);
  bool is_over_discharge_price_threshold(double deviation, double current_price);
  bool charging_condition(double deviation, double current_price);
  // Grid import below 50 W while the battery is not discharging.
  bool is_surplus_on_ntp();
  bool hold_condition(double deviation, double current_price);
  // The battery's max_power when the charging condition holds, else 0.
  double dynamic_pricing2force_power(double deviation, double current_price);
  // "force_power" (W) or "hold" (1 or 0); any other name 0.
  double get_curr_schedule_vals(std::string_view name);
  double _handle_hold_vals();
  double _handle_forcepower_vals();
  bool _should_update_dynamic_charging();

  // --- set-points -------------------------------------------------------------------
  // True while an EV charges from the grid in a mode that does not follow PV
  // surplus and the user asked to block the battery for the EV charger.
  bool _check_blocking_for_charging_session();
  void _battery_actions();

 private:
  // A setting of the configuration, or `fallback` (logged once while it
  // stays so) when nymea sent none or a value of the wrong kind.
  template <class F>
  typename F::value_type setting(const F& field, typename F::value_type fallback) const;
  mutable std::set<std::string, std::less<>> unreadable_settings_;
  // Lasting conditions met every cycle: the grid meter not connected (96),
  // a battery without the force-power states (76 when setting, 77 when
  // switching it off).
  logging_helpers::ConditionLog ntp_fault_log_{PV_SURPLUS_FAULT_HOLD_S};
  logging_helpers::ConditionLog no_force_power_log_;
  logging_helpers::ConditionLog no_force_power_off_log_;
  // The dynamic-price use case without a pricing device (50), met every cycle.
  logging_helpers::ConditionLog no_pricing_log_;
  // The forecast has no sunset (15): with the test forecast file, met every
  // cycle for as long as the file stays so.
  logging_helpers::ConditionLog no_sunset_log_;
  // Whether both price thresholds are % deviations (relativePriceEnabled;
  // none counts as false without a report, a foreign value is reported).
  bool relative_prices() const;
};

}  // namespace tavrik::controllers
