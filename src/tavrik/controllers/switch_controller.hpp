// The switch controller: drives one switchable load (a `Switch` that is only
// on or off and meters what it draws) by the mode of its switch configuration.
//
//   PV_SURPLUS   one of the loads that switch in steps in the priority
//                power-flow manager: on when the smoothed and the present
//                surplus offered to it both reach `pvSurplusThreshold`, off when
//                both fall below it, but not before the minimum on-time
//                (`durationMinAfterTurnOn`, counted from the switch-on order)
//                has run out; a daily on-time budget (`durationMaxTotal`) can
//                hold it off or switch it off
//   MANUAL_ON    held on
//   MANUAL_OFF   held off
//   NO_CONTROL   (and a mode nymea left empty or unreadable) left alone
//
// Who calls what, within one control cycle:
//   1. the power-flow manager, in the energy manager's update step:
//      `is_pv_optimization_enabled()` (only PV_SURPLUS joins its active list),
//      `available_power_for_system()` and `device_can_be_switched_down()`, and
//      outside its dead time the decision `handle_shiftable_power_request()`;
//      later maybe `request_switch_off()` (a higher-priority load switched
//      on) or `set_device_pv_surplus_fault_state()` (grid meter not connected);
//   2. the energy manager assigns `switch_config` and calls `update()`, which
//      writes the decided state with `set_power` (the device sends an action
//      only when the switch's `power` state differs);
//   3. the energy manager reads `daily_runtime_exceeded()` and
//      `switch_down_blocked()` for publication.
// The decision only moves the wish `surplus_desired_switch`; `update()` of the
// same cycle writes it. Decision results, W: `maxElectricalPower` for a
// switch-on, minus the measured `currentPower` for a switch-off, 0.0 for no
// change.
//
// Kept between cycles: the wish; the on-time counted since the last daily
// reset (`_today_on_seconds`, s: the whole interval between two updates counts
// when the switch reads on in the later one, in every mode); the date of that
// reset (the day starts at 01:00 local time, so 00:00 to 00:59 still belongs
// to the day before); the time of the previous update; the minimum-on lock of
// the base (`last_switch_time`, stamped by PV_SURPLUS only, every cycle until
// the switch reports on). Nothing survives the run; cleanup leaves the switch
// as it is.
//
// Catches nothing: errors of the device command or the nymea client leave
// `update()`. A configuration field nymea sends empty or of the wrong type
// (besides `durationMaxTotal` empty, which means no daily limit) gives the
// record's default, with a warning with event code 103 when it turns unusable.
// Times in s (since the epoch for instants), powers in W.
#pragma once

#include <optional>

#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/controllers/config_fallback.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/records/configurations.hpp"

namespace tavrik::controllers {

class SwitchController : public Shiftable<TypedController<devices::Switch>>,
                         public PvSurplusFaultController {
  TAVRIK_CONTROLLER_CLASS(SwitchController)

 public:
  // TypeError "Device is not of class Switch." for a device of another kind.
  SwitchController(devices::BaseDevice& device, SwitchConfiguration switch_config);

  // --- attributes ---------------------------------------------------------------------
  // The switch's configuration; the energy manager assigns a fresh record
  // before every update().
  SwitchConfiguration switch_config;
  // On-time since the last daily reset, s.
  double _today_on_seconds = 0.0;
  // Time of the previous update(), s since the epoch.
  double _last_update_ts;
  // The local date (time fields 0) of the 01:00 boundary of the last reset;
  // none before the first update().
  std::optional<DateTime> _last_reset_date;
  // The on/off state PV-surplus mode wants.
  bool surplus_desired_switch = false;

  // --- daily budget -------------------------------------------------------------------
  // Whether the budget blocks or ends operation; false outside PV_SURPLUS.
  bool daily_runtime_exceeded() const override;
  // Whether switching on now would use up the budget: false without a budget
  // or while the wish is on; else today's on-time + durationMinAfterTurnOn >=
  // durationMaxTotal.
  bool _would_exceed_daily_runtime() const;
  // Today's on-time >= durationMaxTotal (false without a budget).
  bool _has_exceeded_daily_runtime() const;

  // --- power flow -------------------------------------------------------------------
  // Drops the wish (the minimum on-time is not asked) and logs error 101 when
  // the condition starts, at debug while it lasts; info once when it ends.
  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override;
  // duration_min_after_turn_on := durationMinAfterTurnOn.
  void update_duration_min_after_turn_on();
  // The budget test of the decision: with the wish on, _has_exceeded_daily_runtime,
  // else _would_exceed_daily_runtime.
  bool daily_duration_reached() const;
  // True exactly in PV_SURPLUS.
  bool is_pv_optimization_enabled() override;
  // False (nothing changed) while the minimum on-time blocks; else drops the
  // wish and answers true.
  bool request_switch_off() override;
  // The decision; see the top of this file.
  double handle_shiftable_power_request(double power_mean_for_device,
                                        double power_now_for_device) override;

  // --- cycle ------------------------------------------------------------------------
  // Resets the on-time at the first update() and at the first one after each
  // 01:00 local time.
  void _reset_today_on_seconds_if_needed();
  // Counts the on-time and writes the mode's state (see the top of this file).
  void update() override;

 private:
  // The configured mode; none when nymea's value is empty or no mode.
  std::optional<OptimizationMode> mode() const;
  double threshold() const;
  double max_electrical_power() const;
  double min_on_seconds() const;
  // durationMaxTotal; none means no daily limit.
  std::optional<double> daily_budget() const;

  mutable ConfigFallback config_;
  // The grid meter not connected (101), met every cycle while it lasts.
  logging_helpers::ConditionLog ntp_fault_log_{PV_SURPLUS_FAULT_HOLD_S};
};

}  // namespace tavrik::controllers
