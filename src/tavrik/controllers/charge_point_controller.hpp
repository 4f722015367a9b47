// The charge-point controller: drives the household's one EV charge point
// and, through it, the charging of the car assigned to it.
//
// Who calls it, in one control cycle:
//   1. The priority power-flow manager (update step), only while the mode takes
//      part in PV-surplus sharing (PV_EXCESS, SIMPLE_PV_EXCESS, DYN_PRICING):
//      `handle_shiftable_power_request` / `request_switch_off` decide the
//      surplus phase count (0 = no charging on surplus, 1 or 3);
//      `accumulate_power_delta` moves the power target `power_device_surplus`
//      (W); `available_power_for_system` and `set_device_pv_surplus_fault_state`.
//   2. The energy manager (control step): reads `session_sync_dict` (nymea's
//      charging-session record) and `charging_status` (for the battery
//      controller), assigns `dyn_pricing`, drops a finished `charging_session`,
//      then calls `update()`. At every plan it calls `set_schedule`, after its
//      charging evaluation `evaluate_opti_mode`, and `apply_config`,
//      `clear_charging_demand`, `report_running_session`, `cleanup` as its
//      events ask.
//
// `update()` runs read -> decide -> write over the cycle's device snapshot:
// no car or no schedule ends it (warnings 100, 43); the always-on modes arm a
// demand (schedule context "req_energy" := 1 kWh) while disabled and plugged
// in; a demand creates the session; then the unplug rule, the current of the
// mode (A), the low-current rule, the delayed phase change, the pause
// decision, the start, end and car-full rules, and last the current write
// (`exec_set_curr_action`: clamped to [min_cp_curr, max_cp_curr], sent only
// when it differs from the set-point by at least 0.99 A, rounded half to even).
//
// The mode is the first digit of the configuration's `optimizationMode`, the
// first option digit the second (0 = always at least the minimum current; 1,
// 2 = nothing without surplus, 2 also pauses instead of ending). A mode that
// cannot be decoded (digits 6 to 8, a negative or non-integer value) counts
// as UNSET with warning 115, at once also when it arrives with a new
// configuration during a run: the charger is switched off and stays off until
// a mode that can be run is configured. The minimum-current option never
// lifts the 0 A of the weekly window (SCHEDULED) or of a plan step
// (PV_OPTIMIZED): those modes stop charging there. After the car is unplugged
// the charger is switched on again for the next car only in NO_OPTIMIZATION,
// the one mode that charges at full current at once anyway.
//
// The grid operator's limit: while it leaves less than the lowest current
// the charger accepts, the charger is off (warning 122) and stays off for at
// least a minute; charging does not start and the charger is not switched on
// for the next car meanwhile, and no current below that lowest one is ever
// sent. This off is the controller's own: the car-full rule does not take it
// (nor a pause or a phase change) for a full car. A car found full (two
// minutes plugged in, running, drawing nothing) gets no new session until it
// is unplugged, the mode changes or a new configuration arrives. A
// PV-optimised session that reached its target spends its plan's demand: the
// charger stays off until a new plan asks for energy.
//
// Kept between cycles: the session, enabled / was_enabled / was_disabled, the
// mode and options (and whether the configured one can be run), the surplus
// phase count, the phase-change flag and its start, the car-full timer and
// whether the car was found full, the off under the grid limit and since
// when, the minimum-on lock (`last_switch_time`), the plan's charge window
// (`sch_charge_start`, `sch_charge_end`), and which lasting conditions were
// logged.
//
// Units: currents in A per phase, powers in W at 230 V per phase, energies in
// kWh, times in seconds since the epoch (local clock `now()`).
//
// Faults: a failed switch-off in `disable` (device without registry or
// snapshot) is logged (110) and absorbed; input that cannot be used (no
// lowest/highest price on the pricing device, a phase count of 0, a faulty
// weekly-window entry, a missing price threshold) gets a warning or error and
// a safe current. A charger that reports no `minValue` of maxChargingCurrent
// has the car's minimum current (0 A without a car; warning 119), one without
// `maxValue` a maximum of 0 A (warning 120), each warned once per absence.
// Every other error of a device command leaves `update()` to the energy
// manager. A warning or error about a condition that the cycle finds again
// and again (no car, no plan, a current clamped to the charger's range, a
// faulty setting, the grid meter not connected) is logged when the condition
// starts or changes and once when it ends; its repeats go to debug.
//
// Names with a leading underscore are the cycle's internal steps; they stay
// public for tests and inspection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tavrik/charging/charging_session.hpp"
#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/config_fallback.hpp"
#include "tavrik/controllers/ev_charging.hpp"
#include "tavrik/core/helpers.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/records/configurations.hpp"

namespace tavrik::controllers {

class CPController
    : public Shiftable<TypedController<devices::ChargePoint, ControllableBaseController>>,
      public PvSurplusFaultController {
  TAVRIK_CONTROLLER_CLASS(CPController)

 public:
  // Relative half-width of the band around a phase count's minimum power.
  static constexpr double POWER_BUFFER_FACTOR = 0.1;
  // V per phase: power = current x 230 x phases.
  static constexpr int VOLTAGE = 230;
  // How long a plugged-in car must draw nothing before it counts as full, s.
  static constexpr double CAR_FULL_WAIT_S = 120.0;
  // Fraction of `switchDelayPhase` after which the new phase count is written.
  static constexpr double PHASE_WRITE_POINT = 0.75;
  // A current within this distance of 0 counts as zero for pausing, A.
  static constexpr double ZERO_TOLERANCE_A = 1e-6;

  // TypeError "Charge point device is not of class ChargePoint." for another
  // device kind. The new controller is disabled and has evaluated its mode.
  CPController(devices::BaseDevice& device, ChargingConfiguration charging_config);

  // --- inputs and state --------------------------------------------------------------
  // The configuration in force; replaced only by apply_config.
  ChargingConfiguration charging_config;
  // Smallest set-point change that is written, A.
  double current_precision = 0.99;
  std::unique_ptr<ChargingSession> charging_session;
  // Never set by the system; its tests take their false branch.
  bool reenable_cp = false;
  // The pricing device, assigned by the energy manager before every update
  // (nullptr = none).
  devices::DynamicElectricityPricing* dyn_pricing = nullptr;
  // The mode digit in force (always a member of EvChargingMode) and the three
  // option digits.
  int opti_mode = 0;
  std::vector<int> opti_options{0, 0, 0};
  // A delayed phase change is under way, since this instant.
  bool started_phase_switching_hysteresis = false;
  double phase_switching_hysteresis_start = 0.0;
  // Phases the surplus logic wants: 0 (no charging on surplus), 1 or 3.
  int surplus_desired_phase_count = 0;
  // The plan's charge window (local date-times): from the first "max_curr"
  // point above 0 A to the end of the last such step (the next point, or the
  // end of the period); none before the first plan and for a plan without
  // charging. Derived by set_schedule; nothing in the cycle reads it.
  std::optional<DateTime> sch_charge_start;
  std::optional<DateTime> sch_charge_end;
  // Start of the car-full wait (seconds since the epoch), none while not waiting.
  std::optional<double> _start_time_stop_charging;

  // --- accessors ----------------------------------------------------------------------
  bool is_surplus_charging() const { return surplus_desired_phase_count > 0; }
  // Lowest current of car and charge point, A; warning 79 without a car.
  std::int64_t min_cp_curr() const;
  // Highest current, lowered to the grid operator's limit, A.
  std::int64_t max_cp_curr() const;
  double current_power() const override;
  double max_power() const override;
  double min_power() const override;
  double min_cp_power() const;
  std::optional<json> session_sync_dict() const;
  EvChargingStatus charging_status() const;
  bool daily_runtime_exceeded() const override { return false; }

  // --- capabilities -------------------------------------------------------------------
  // Power target 0 W; error 97 when the condition starts.
  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override;
  bool is_optimization_enabled() override;
  bool is_pv_optimization_enabled() override;
  double available_power_for_system() override;
  void _update_config() override;
  // Sets the surplus phase count and the power target to the new count's
  // minimum power, starts the minimum-on lock; the change of power, W.
  double _switch_phase(int new_phase, Numeric surplus_mean);
  bool request_switch_off() override;
  double _evaluate_fixed_phase_switch(double power_mean_for_device, double power_now_for_device,
                                      int desired_phase_count);
  double _evaluate_auto_phase_switch(double power_mean_for_device, double power_now_for_device);
  double handle_shiftable_power_request(double power_mean_for_device,
                                        double power_now_for_device) override;
  double accumulate_power_delta(double control_output_power_delta,
                                double power_now_to_steal) override;

  // --- plan, mode, lifecycle ------------------------------------------------------------
  // Stores the plan and derives its charge window; disables when it asks for
  // no energy; re-evaluates the mode. AssertionError after storing a plan
  // without a context.
  void set_schedule(std::shared_ptr<Schedule> schedule) override;
  void evaluate_opti_mode();
  void cleanup() override;
  // Disables, finishes a held session, switches the charger off.
  void disable() override { disable(true); }
  void disable(bool finish_session);
  EvChargingMode get_opti_mode() const;
  int get_opti_mode_opts() const;
  void apply_config(ChargingConfiguration new_config);
  void clear_charging_demand();
  void report_running_session();

  // --- current of the cycle (A) --------------------------------------------------------
  Numeric get_curr_schedule_vals();
  Numeric _handle_pv_excess_mode_vals();
  // The price of a deviation (-100 lowest, 0 average, 100 highest), rounded to
  // 2 decimals; none when the device reports no lowest or highest price.
  std::optional<double> _rel_price_to_abs_price(const devices::DynamicElectricityPricing& dynamic_price,
                                                double threshold_deviation) const;
  Numeric _handle_dyn_pricing_mode_vals();
  bool is_under_dyn_pricing_threshold(std::optional<double> threshold_price,
                                      double current_price) const;
  Numeric dynamic_pricing2grid_consumption(std::optional<double> threshold_price,
                                           double current_price);
  Numeric _handle_pv_optimized_mode_vals();
  // The configured weekly window: a JSON array of 7 entries, or an empty array.
  json _parse_charging_schedule() const;
  bool _is_in_schedule_window() const;
  Numeric _handle_scheduled_mode_vals();
  Numeric _handle_low_computed_current(Numeric curr_val);
  // Holds the current at 0 A while a surplus-driven phase change runs.
  Numeric _handle_phase_switching(Numeric curr_val);

  // --- sessions ------------------------------------------------------------------------
  void _arm_always_on_mode(bool guard_success, bool reset_paused_session,
                           std::string_view log_msg = "Car plugged in");
  void _handle_scheduled_mode();
  void _handle_optimization_modes();
  void _handle_simple_pv_excess_mode();
  void _log_mode(EvChargingMode chargingmode);
  void _handle_dyn_pricing_mode();
  void _handle_no_optimization_mode();
  void _create_charging_session();
  void _handle_no_scheduled_energy_demand();
  bool _should_be_paused(double curr_val);
  void _reconcile_pause_state(double curr_val);
  void _handle_start_of_charging_session(double curr_val);
  void _handle_end_of_charging_session(double curr_val);
  void _handle_car_full();
  void _handle_car_unplugged();
  void _handle_controller_enabled(Numeric curr_val);
  void _reset_odefault();
  // Writes the current within [min_cp_curr, max_cp_curr] when it differs by
  // 0.99 A or more from the charger's. When the allowed maximum lies below
  // the lowest current the charger accepts (a tight grid limit), switches the
  // charger off instead (no accepted current would keep within the limit)
  // and on again once that minimum fits while the controller is enabled, but
  // not before it has been off for a minute.
  void exec_set_curr_action(Numeric value);

  // The control cycle.
  void update() override;

 private:
  using ConditionLog = logging_helpers::ConditionLog;

  // The schedule context's requested energy, kWh; 0 without a context.
  double scheduled_demand() const;
  // The lowest current the charger accepts when the allowed maximum lies
  // below it (a tight grid limit), or when the charger was switched off for
  // that less than `OFF_BELOW_MINIMUM_HOLD_S` ago: it must stay off then.
  // None while it may be switched on.
  std::optional<std::int64_t> held_off_by_limit() const;
  // A PV-optimised session reached its target: the plan's demand is spent.
  void spend_plan_demand();
  // The held session; AssertionError without one.
  ChargingSession& held_session() const;
  // Phases in use, with warning 117 when the charger reports none; nullopt then.
  std::optional<std::int64_t> phases_in_use(std::string_view what) const;
  // sch_charge_start / sch_charge_end from the stored plan.
  void derive_charge_window();

  // The charger reports no minValue / maxValue of maxChargingCurrent: warned
  // once each time a bound goes missing (119, 120), not on every read.
  mutable bool min_value_missing_ = false;
  mutable bool max_value_missing_ = false;

  // The new phase count of the phase change under way has been written.
  bool phase_count_written_ = false;
  // The charger was switched off because the allowed current lies below its
  // minimum (warning 122); switched on again once the minimum fits.
  bool off_below_minimum_ = false;
  double off_below_minimum_since_ = 0.0;  // epoch s
  static constexpr double OFF_BELOW_MINIMUM_HOLD_S = 60.0;

  // Integer fields of the charging configuration that nymea sent empty or of
  // another type read as their defaults, with warning 121 once.
  mutable ConfigFallback config_fields_{121};

  // The configured mode digit names no mode (warning 115): the charger stays
  // off until a mode it can run is configured.
  bool mode_unusable_ = false;
  // The car-full rule ended the session: no new one for this car until it is
  // unplugged, the mode changes or a new configuration arrives.
  bool car_found_full_ = false;

  // Conditions found every cycle, logged when they start, change and end
  // (the per-cycle repeats at debug).
  ConditionLog below_minimum_log_;     // 46
  ConditionLog above_maximum_log_;     // 47
  mutable ConditionLog min_no_car_log_;  // 79
  ConditionLog no_car_log_;            // 100
  ConditionLog no_schedule_log_;       // 43
  ConditionLog pv_option_log_;         // 96
  ConditionLog no_pricing_log_;        // 98
  ConditionLog no_threshold_log_;      // 8
  ConditionLog no_price_range_log_;    // 116
  mutable ConditionLog phases_log_;    // 117
  ConditionLog limit_hold_log_;        // the start or re-enable held off by the limit
  ConditionLog mode_log_;              // 115
  ConditionLog ntp_fault_log_{PV_SURPLUS_FAULT_HOLD_S};  // 97
  mutable ConditionLog window_log_;    // 80, 81, 82
  // One per entry of the weekly window (83, 84, 118).
  mutable std::array<ConditionLog, 7> window_entry_logs_;
};

}  // namespace tavrik::controllers
