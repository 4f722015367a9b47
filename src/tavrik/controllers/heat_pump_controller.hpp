// The heat pump controllers: one controller per heat pump of the heating
// configuration, of one of two classes chosen by the heat pump's nymea
// interfaces.
//
//   SGReadyHPController     "smartgridheatpump" (wins when both are listed):
//                           the heat pump is switched between the four
//                           SG-Ready levels through its `sgReadyMode` text
//   PVSurplusHPController   "pvsurplusheatpump": the heat pump is told the PV
//                           surplus available to it (`actualPvSurplus`, W) and
//                           regulates itself
//
// Who calls what, and when in the cycle:
//   - Set-up (before the first cycle, after every device was refreshed once):
//     the energy manager asks `HPController::hp_controller_class_factory` which
//     class a heat pump gets, refuses a duplicate, then builds it with
//     `make_hp_controller(cls, device, heating_config, dyn_pricing)`.
//   - Update step: the pricing device's refresh sends `currentSlot_changed`;
//     an SG-Ready controller in the dynamic-price mode takes its price decision
//     there. The priority power-flow manager then drives both classes through
//     ShiftableController (`handle_shiftable_power_request`,
//     `request_switch_off`, ...) and PvSurplusFaultController.
//   - Control step: the energy manager assigns `heating_config` and
//     `dyn_pricing`, then calls `update()`, which writes the set-points.
//   - Publication: the energy manager reads `daily_runtime_exceeded` and
//     `switch_down_blocked`.
//   - End of the run: `cleanup()` disconnects the receivers, then returns the
//     heat pump to a neutral state (SG-Ready level 2; PV surplus 0 W).
//
// Signals: every controller receives the process-wide stateful signal
// `ems_initialized` (connected with replay, so one built after the energy
// manager's first cycle starts as initialised); an SG-Ready controller in the
// dynamic-price mode also receives `currentSlot_changed`. Both are weak
// connections of the controller (it is Trackable): cleanup ends them, and
// destroying the controller ends whatever is left.
//
// What an SG-Ready controller keeps between cycles: the desired level of the
// PV-surplus ladder and of the price mode (with the price level's expiry),
// the start of the current raised period (minimum on-time,
// `durationMinAfterTurnOn`), the time and origin of its last level write
// (dwell rule, `durationMinDwell`) and the raised-level seconds of the
// current local date (daily budget, `durationMaxTotal`). The PV-surplus
// controller keeps the last surplus handed to it by the power-flow manager.
//
// What is caught: an `optimizationMode` text that names no mode is logged as
// an error (event code 60, once per text) and the heat pump is treated as off
// (level 2); a price decision without a usable price threshold logs error 59
// and holds level 2. Conditions met every cycle (the grid meter not connected,
// an unknown SG-Ready standard, no `sgReadyMode`, a level above the
// operator's limit) are logged when they start or change, at debug while
// they last and once at info when they end. Everything else reaches the
// caller: device commands' failures (from `update` to the control step, from
// `cleanup` to the energy manager), a device of another kind, a heat pump
// with neither interface, and the dynamic-price mode without a pricing device
// at construction.
//
// Units: power in W (`maxElectricalPower` of the record in kW), durations in
// s, instants in seconds since the epoch from the active clock, prices in
// ct/kWh or, with `relativePriceEnabled`, deviations in %. A configuration
// number of the wrong kind counts as absent. Absent numbers take the record's
// defaults, except where absence has a meaning of its own: `durationMaxTotal`
// (no daily limit), `meanSgr2` (no offset, no freed power), `meanSgr3` (no
// power figure at a step up) and `priceThreshold` (no price decision).
//
// Names with a leading underscore are internal steps; they stay public for
// tests and inspection.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/records/configurations.hpp"

namespace tavrik::controllers {

// The heat pump's optimisation mode: the typed form of the heating
// configuration's `optimizationMode` text.
enum class HPOptimizationMode {
  OptimizationModePVSurplus,
  OptimizationModeDynamicPricing,
  OptimizationModeOff,
};

// The mode's text, equal to the member's name.
std::string_view value(HPOptimizationMode mode);
// The member whose text this is; ValueError for any other text.
HPOptimizationMode hp_optimization_mode_from(std::string_view text);

// The controller class a heat pump gets.
enum class HPControllerClass {
  SGReadyHPController,
  PVSurplusHPController,
};

// The class name, e.g. "SGReadyHPController".
std::string_view hp_controller_class_name(HPControllerClass cls);

// Base of both heat pump controllers. Never constructed itself.
class HPController : public TypedController<devices::HeatPump> {
  TAVRIK_CONTROLLER_CLASS(HPController)

 public:
  // The heat pump's heating configuration record; replaced by the current
  // record before every cycle.
  HeatingConfiguration heating_config;
  // The dynamic electricity pricing device (not owned), or nullptr; replaced
  // before every cycle.
  devices::DynamicElectricityPricing* dyn_pricing = nullptr;
  // Whether the energy manager has announced that it is initialised.
  bool _ems_initialized = false;

  // Receiver of `ems_initialized`: the payload is the flag (none reads false).
  void _on_ems_initialized(const std::any& sender, const std::any& data);

  // A heat pump frees no power that the power-flow manager could share: 0.0.
  double available_power_for_system() override;
  bool is_optimization_enabled() override;
  bool is_pv_optimization_enabled() override;

  // Disconnects this controller's receivers; errors are ignored.
  virtual void _disconnect_signals();
  // Disconnects the receivers, then resets the heat pump. A failed device
  // command leaves here and reaches the caller.
  void cleanup() final;
  // Leaves the heat pump in a defined state; the base does nothing.
  virtual void _reset_device_on_cleanup() {}

  // Which class drives this heat pump; creates nothing. TypeError "Device is
  // not of class HeatPump." for a device of another kind; ValueError when the
  // interfaces hold neither "smartgridheatpump" nor "pvsurplusheatpump".
  static HPControllerClass hp_controller_class_factory(devices::BaseDevice& device);

 protected:
  // TypeError "Device is not of class HeatPump." for a device of another kind
  // (checked before the device is bound). Connects `ems_initialized` with
  // replay.
  HPController(devices::BaseDevice& device, HeatingConfiguration heating_config,
               devices::DynamicElectricityPricing* dyn_pricing = nullptr);
};

// Builds the controller of class `cls` for the heat pump.
std::unique_ptr<HPController> make_hp_controller(HPControllerClass cls,
                                                 devices::BaseDevice& device,
                                                 HeatingConfiguration heating_config,
                                                 devices::DynamicElectricityPricing* dyn_pricing =
                                                     nullptr);

// An SG-Ready heat pump. Levels (devices::SGReady) and nymea's texts:
//   1 Off "Off", 2 Standard "Low", 3 Increased "Standard", 4 High "High"
// Level 4 exists only with SG-Ready standard "1.0" (`sgReadyStandard`); with
// "1.1", an absent or an unknown standard the highest level is 3.
//
// Per cycle `update` picks the desired level of the mode in force:
//   PV surplus        the ladder's level (moved one step per offer of the
//                     power-flow manager, down only after the minimum on-time)
//   dynamic pricing   the price level (3 for 1200 s when the price is below the
//                     threshold, else 2 for 900 s; back to 2 when it expires)
//   off               2
// clamps it to the standard's maximum and to the grid operator's level limit
// (`lpc_sg_ready_limit`), and applies it through the dwell rule: levels 1, 3
// and 4 are left only `durationMinDwell` after the last write, 3 <-> 4 moves
// at once, and level 2 is left at once except back to the level just left
// (4 counted as 3) within the dwell time.
class SGReadyHPController : public Shiftable<HPController>, public PvSurplusFaultController {
  TAVRIK_CONTROLLER_CLASS(SGReadyHPController)

 public:
  using SGReady = devices::SGReady;

  // Hold times of the price levels, s.
  static constexpr double DYN_PRICE_HIGH_HOLD_S = 1200.0;
  static constexpr double DYN_PRICE_DEFAULT_HOLD_S = 900.0;

  // ValueError "Dynamic pricing device required for
  // OptimizationModeDynamicPricing" in that mode without a pricing device.
  SGReadyHPController(devices::BaseDevice& device, HeatingConfiguration heating_config,
                      devices::DynamicElectricityPricing* dyn_pricing = nullptr);

  // --- attributes -----------------------------------------------------------------
  // Level -> nymea text, this controller's own copy.
  std::map<SGReady, std::string> sg_ready2nymeaval;
  SGReady _desired_pv_sg_ready_level = SGReady::Standard;
  SGReady _desired_dyn_sg_ready_level = SGReady::Standard;
  // Expiry of the price level (s since the epoch).
  std::optional<double> _dyn_sg_ready_reset_at;
  // Start of the current raised period (minimum on-time).
  std::optional<double> _turn_high_time;
  // Time of the last ladder step that left the desired PV level above 2.
  std::optional<double> _sg_ready_level_since;
  // Raised-level seconds of the local date `_last_runtime_date`.
  double _today_high_seconds = 0.0;
  struct LocalDate {
    int year = 0;
    int month = 0;
    int day = 0;
    friend bool operator==(const LocalDate&, const LocalDate&) = default;
  };
  std::optional<LocalDate> _last_runtime_date;
  // Instant of the previous runtime accounting, and the clock's monotonic
  // reading then (the intervals are measured on the latter).
  double _last_update_ts = 0.0;
  double _last_update_monotonic = 0.0;
  // The level left by the last write of the dwell rule (4 recorded as 3).
  SGReady _level_before_current = SGReady::Standard;
  // Instant of the last write of the dwell rule.
  std::optional<double> _sg_ready_entered_at;

  // --- PvSurplusFaultController ----------------------------------------------------
  // The grid meter is not connected: desired PV level 2; error 99 when the
  // condition starts, at debug while it lasts, info once when it ends.
  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override;

  // --- ShiftableController ----------------------------------------------------------
  // The minimum on-time of a raised period is still running.
  bool switch_down_blocked() const override;
  // A raised period has lasted its minimum on-time (false at level 1 or 2,
  // without `sgReadyMode` or without a raised period). Logs nothing.
  bool device_can_be_switched_down() override;
  // Daily raised-level time used up (or would be by one more minimum
  // on-time); false outside the PV-surplus mode.
  bool daily_runtime_exceeded() const override;
  // Asks for level 2 in the PV-surplus mode when the minimum on-time allows.
  bool request_switch_off() override;
  // One step of the PV-surplus ladder; the change of the heat pump's power it
  // causes, W (positive: to raised operation, negative: back to 2, else 0.0).
  double handle_shiftable_power_request(double power_mean_for_device,
                                        double power_now_for_device) override;

  bool is_pv_optimization_enabled() override;
  bool is_optimization_enabled() override;
  // The power the heat pump frees by dropping back to level 2, W (>= 0).
  double available_power_for_system() override;

  // --- daily runtime ------------------------------------------------------------------
  bool _would_exceed_daily_runtime() const;
  bool _has_exceeded_daily_runtime() const;
  void _reset_daily_runtime_if_new_day();
  // Credits the interval since the previous accounting (the time that really
  // passed, on the clock's monotonic reading; never negative) to the
  // raised-level time when the heat pump reports level 3 or 4 now.
  void _accumulate_runtime(double now);

  // --- dynamic pricing ----------------------------------------------------------------
  // Receiver of `currentSlot_changed`; the payload is not read.
  void _on_price_slot_changed(const std::any& sender, const std::any& payload);
  void _connect_signals();
  void _disconnect_signals() override;
  // The pricing device, or nullptr after warning 61.
  devices::DynamicElectricityPricing* get_dyn_pricing_thing();
  // Whether the current price (or deviation) is strictly below the threshold;
  // none when the configuration has no usable threshold (error 59 logged).
  std::optional<bool> is_under_dyn_pricing_threshold();
  // One price decision.
  void _apply_dyn_pricing_level();

  // --- levels -------------------------------------------------------------------------
  // The mode in force (read anew each time): none reads as PV surplus, a text
  // that names no mode as off (error 60, once per text).
  HPOptimizationMode get_opti_mode() const;
  // Sets `enabled` from the mode (disabled while off).
  void handle_enabling();
  // The heat pump's `currentPower`, W; none when it reports none.
  std::optional<double> current_power() const;
  // min(pvSurplusThreshold x 1.5, maxElectricalPower x 1000), W.
  double _pv_surplus_threshold_high() const;
  // "1.0" or "1.1" (warning 27 for any other reported text).
  std::string _sg_ready_version() const;
  // 4 with standard "1.0", else 3.
  SGReady _max_sg_ready_level() const;
  // The level clamped to the standard's maximum and the grid operator's limit.
  SGReady _sgr_within_max_value(SGReady value) const;
  // Writes the level (1 to 4) when it differs from the reported one; TypeError
  // for another number; warning 38 without `sgReadyMode`.
  void exec_sg_ready_action(int value);
  void exec_sg_ready_action(SGReady value) { exec_sg_ready_action(static_cast<int>(value)); }
  void exec_set_external_control_action(const json& value) {}
  // The dwell rule, then the write.
  void _apply_level_with_min_dwell(SGReady desired);
  // The ladder's target: 2, 3, 4, or the desired PV level (mixed figures).
  SGReady _compute_target_level(double power_mean, double power_now) const;
  // W added to both surplus figures before the ladder compares them:
  // `meanSgr2`, or 0 when it is none.
  double _level2_draw_offset() const;

  // Writes level 2, without the dwell rule.
  void _reset_device_on_cleanup() override;

  void update() override;

  // The reported level: `sgReadyMode` through the device's table, an unknown
  // text as 2; none without a snapshot or without the state.
  std::optional<SGReady> _actual_level() const;

 private:
  // The `sgReadyMode` text; none without a snapshot or without the state.
  std::optional<std::string> _sg_ready_mode_text() const;
  // The price mode in `update`: connects the slot receiver when it is missing
  // and a pricing device is known, and decides at once on entering the mode.
  void _enter_price_mode();

  // The unknown `optimizationMode` text reported last (reported once per text).
  mutable std::optional<std::string> _reported_unknown_mode;
  // A level above the grid operator's limit is asked for every cycle while
  // the limit holds: warning 37 when it starts or changes, then debug.
  mutable logging_helpers::ConditionLog _above_limit_log;
  // Lasting states met every cycle: the grid meter not connected (99), an
  // SG-Ready standard this controller does not know (27, per text) and a heat
  // pump that reports no `sgReadyMode` (39).
  logging_helpers::ConditionLog _ntp_fault_log{PV_SURPLUS_FAULT_HOLD_S};
  mutable logging_helpers::ConditionLog _unknown_standard_log;
  logging_helpers::ConditionLog _no_sg_ready_mode_log;
  // Whether `_on_price_slot_changed` is connected.
  bool _price_slot_connected = false;
  // Whether the previous `update` (or the construction) ran the price mode.
  bool _price_mode_active = false;
};

// A heat pump that regulates itself on the PV surplus it is told. Where it
// offers "limitableconsumer" it also gets its controllable-local-system flag
// and the grid operator's consumption limit.
class PVSurplusHPController : public Shiftable<HPController>, public PvSurplusFaultController {
  TAVRIK_CONTROLLER_CLASS(PVSurplusHPController)

 public:
  // The surplus told to a heat pump while the grid meter is not connected, W.
  static constexpr double FAULT_PV_SURPLUS_W = -500.0;

  PVSurplusHPController(devices::BaseDevice& device, HeatingConfiguration heating_config,
                        devices::DynamicElectricityPricing* dyn_pricing = nullptr);

  // The surplus to send at the next `update`, W.
  double _pv_surplus = 0.0;

  bool is_optimization_enabled() override { return true; }
  bool is_pv_optimization_enabled() override { return true; }
  // The grid meter is not connected: surplus -500 W; error 98 when the
  // condition starts, at debug while it lasts, info once when it ends.
  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override;
  // The heat pump's `currentPower`, W; none when it reports none.
  std::optional<double> current_power() const;
  void exec_set_external_control_action(const json& value) {}
  // Keeps the instantaneous figure for the next `update`; never a switch: 0.0.
  double handle_shiftable_power_request(double power_mean_for_device,
                                        double power_now_for_device) override;
  // No daily runtime limit.
  bool daily_runtime_exceeded() const override { return false; }

  void update() override;

  // Writes `actualPvSurplus` 0 so that the heat pump stops using a surplus
  // that nobody manages any more.
  void _reset_device_on_cleanup() override;

 private:
  logging_helpers::ConditionLog _ntp_fault_log{PV_SURPLUS_FAULT_HOLD_S};  // 98
};

}  // namespace tavrik::controllers
