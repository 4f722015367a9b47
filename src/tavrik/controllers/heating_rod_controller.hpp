// The heating rod controller: drives one electric heating rod (`HeatingRod`)
// through its power set-point (`powerSetpointConsumer`, whole W) and its
// external-control switch (`activateControlConsumer`).
//
// In the priority power-flow manager the rod is a continuously controlled
// consumer: the manager moves the power target `power_device_surplus` (W)
// through the inherited `accumulate_power_delta` (bounded by `min_power`, the
// set-point's reported `minValue`, and `max_power`, the configured
// `maxElectricalPower` in kW times 1000), and `update()` turns the target into
// a set-point later in the same cycle.
//
// `update()`, once per cycle after the energy manager assigned
// `heating_rod_config`:
//   - grid operator's import limit active (`lpc_heating_power_limit` on the
//     device, W, put there by the grid-limit tier earlier in the cycle): when
//     the rod measures more than the limit, external control on and the limit
//     as the set-point; when it measures less but its held set-point lies above
//     the limit, the limit as the set-point (external control left as it is),
//     so the rod cannot climb back above the limit on its own set-point;
//     otherwise nothing. The limit is written in whole watts rounded down (the
//     set-point state is an integer) and no higher than the state's `maxValue`.
//     A limit below the rod's lowest set-point (`minValue` above 0), which
//     nymea would refuse, switches external control off instead (info line);
//     once the limit allows the lowest set-point again, the rod goes back on
//     at the lower of the limit and its held set-point.
//     Nothing else runs in such a cycle: the user's switch is not followed and
//     the target is not applied (the manager may still move it).
//   - no limit: follows the user's switch `optimizationEnabled` (disable() /
//     enable() on a change), then, while enabled, applies the target: the
//     target bounded by `max_power`; below `min_power` the target becomes 0 and,
//     while the rod draws power, external control off and 0 W written (only
//     where 0 W is a set-point the rod takes: `minValue` 0);
//     otherwise external control on and the bounded target, truncated to whole
//     watts and no higher than the state's `maxValue`, written every cycle.
// `enable()` starts the target at the measured power and switches external
// control on; `disable()` switches external control off and writes no
// set-point; `cleanup()` (end of a run) disables. `request_switch_off()` and the
// fault state (grid meter not connected, every cycle; error 100 when it starts,
// info when it ends) set the target to 0.
//
// The device sends the set-point action on every call and the external-control
// action only when the state differs; before the device's first snapshot both
// only warn (93, 94). Catches nothing: errors of the device commands or of the
// nymea client leave the caller. A `maxElectricalPower` or `optimizationEnabled`
// that nymea sends empty or of the wrong type gives the record's default, resp.
// disabled control, with a warning with event code 104 when it turns unusable.
// Keeps between cycles: the target, `enabled` and the configuration record.
#pragma once

#include <optional>

#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/controllers/config_fallback.hpp"
#include "tavrik/core/logging_helpers.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/records/configurations.hpp"

namespace tavrik::controllers {

class HeatingRodController
    : public TypedController<devices::HeatingRod, ControllableBaseController>,
      public PvSurplusFaultController {
  TAVRIK_CONTROLLER_CLASS(HeatingRodController)

 public:
  // TypeError "Device is not of class HeatingRod." for a device of another
  // kind. Starts enabled with target 0.
  HeatingRodController(devices::BaseDevice& device, HeatingRodConfiguration heating_rod_config);

  // The heating rod configuration; the energy manager assigns the current
  // record before every update().
  HeatingRodConfiguration heating_rod_config;

  // disable(): external control off at the end of a run.
  void cleanup() override;
  // The measured power (`currentPower`), W.
  double current_power() const override;
  // The set-point's lower bound that nymea reports (`minValue`), W.
  double min_power() const override;
  // `maxElectricalPower` (kW) x 1000, W.
  double max_power() const override;
  // The grid operator's limit on the device, W; none while no limit is active.
  std::optional<double> lpc_power_limit() const override;
  // Target 0, then error 100 when the condition starts (debug while it lasts).
  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override;
  // Base disable, then external control off.
  void disable() override;
  // Base enable, target := measured power, external control on.
  void enable() override;
  // `optimizationEnabled` of the configuration.
  bool is_optimization_enabled() override;
  bool is_pv_optimization_enabled() override;
  // Target 0; always true (there is no minimum on-time).
  bool request_switch_off() override;
  // set_external_control(value) on the device.
  void exec_set_external_control_action(bool value);
  // set_heating_power with the value truncated toward zero to whole watts.
  void _write_power(double value);
  // Turns the target into a set-point (see the top of this file).
  void _apply_power();
  void update() override;

  // Turns the rod's draw to nothing in a way nymea accepts: external control
  // off, and 0 W written only when 0 W is a set-point the rod takes.
  void _switch_draw_off();

 private:
  // The grid-limit path of update().
  void apply_grid_limit(double limit);
  // External control was switched off because the limit lay below the rod's
  // lowest set-point; it goes on again once the limit allows that one.
  bool _off_for_limit = false;
  // `value` bounded by the set-point state's maxValue.
  double within_state_max(double value) const;

  mutable ConfigFallback config_;
  // The grid meter not connected (100), met every cycle while it lasts.
  logging_helpers::ConditionLog ntp_fault_log_{PV_SURPLUS_FAULT_HOLD_S};
};

}  // namespace tavrik::controllers
