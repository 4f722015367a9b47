// Capabilities: the ways in which the power-flow manager and the energy
// manager drive controllers, without asking a controller for its class.
//
//   ControllableController    loads whose power is set continuously: the
//                             power-delta ramp (battery, charge point, heating rod)
//   ShiftableController       loads switched on and off as a block (switch, both
//                             heat-pump kinds, charge point)
//   PvSurplusFaultController  loads that go to a safe state when the grid
//                             meter's reading fails (all of the above)
//   BatteryPrioController     the battery whose state of charge has priority
//
// Each capability is an interface that a controller implements; it defines no
// behaviour of its own. Several members also exist on every controller
// (`request_switch_off`, `device_can_be_switched_down`, `switch_down_blocked`
// of BaseController) or on every continuously controllable one
// (`accumulate_power_delta`); a controller that implements a capability gets
// those from its base classes: ControllableBaseController implements
// ControllableController, and `Shiftable<Base>` (base_controller.hpp) gives the
// ShiftableController members that BaseController already has.
//
// A controller has a capability when it implements the interface AND every
// accessor of the interface can be read now. The tests below therefore read
// each accessor of the capability once (current_power, min_power, max_power,
// daily_runtime_exceeded, switch_down_blocked, battery_power_rate_limit):
//   - an accessor that fails because something it reads is missing means the
//     capability is missing. "Missing" is:
//       * AttributeError (a member or state the object does not hold, e.g. an
//         optional device state absent from the snapshot), and
//       * AssertionError while the controller's device has no snapshot yet
//         (`states()` before the first refresh);
//   - any other failure (an AssertionError of a device that has a snapshot
//     included) leaves the test and reaches its caller.
// PvSurplusFaultController lists operations only: its test is the type test.
// A null controller has no capability.
#pragma once

namespace tavrik::controllers {

class BaseController;

// Continuously power-controllable devices that participate in the ramp-rate
// control loop (accumulate_power_delta).
class ControllableController {
 public:
  virtual ~ControllableController() = default;

  // The power the device draws now, W.
  virtual double current_power() const = 0;
  // Lowest power target, W.
  virtual double min_power() const = 0;
  // Highest power target, W.
  virtual double max_power() const = 0;
  // Moves the power target by as much of the delta as the device can take and
  // gives back the part that was not applied, W.
  virtual double accumulate_power_delta(double control_output_power_delta,
                                        double power_now_to_steal) = 0;
};

// Devices the power-flow manager switches on/off as a block rather than
// modulating.
class ShiftableController {
 public:
  virtual ~ShiftableController() = default;

  // The change of consumption the controller's decision causes, W: positive
  // when it switches on (or up), negative when it switches off (or down), 0.0
  // when nothing changes. The controller applies the decision in its update().
  virtual double handle_shiftable_power_request(double power_mean_for_device,
                                                double power_now_for_device) = 0;
  virtual bool request_switch_off() = 0;
  virtual bool device_can_be_switched_down() = 0;
  virtual bool daily_runtime_exceeded() const = 0;
  virtual bool switch_down_blocked() const = 0;
};

// How long the grid meter must read again before the end of its fault is
// said: a meter on a weak link that drops every other cycle is one lasting
// fault, not one per drop.
inline constexpr double PV_SURPLUS_FAULT_HOLD_S = 20.0;

// Devices that must go to a safe state when the grid meter's (solar) reading
// fails.
class PvSurplusFaultController {
 public:
  virtual ~PvSurplusFaultController() = default;

  // The grid meter is not connected: puts the device in its safe state. The
  // power-flow manager calls it every cycle for as long as that lasts; the
  // controller logs the condition when it starts, at debug while it lasts.
  virtual void set_device_pv_surplus_fault_state() = 0;
  // The grid meter reads again after a fault state: the power-flow manager
  // calls it every cycle until the meter has read for
  // PV_SURPLUS_FAULT_HOLD_S; then the controller says once (info) that its
  // condition ended. The safe state needs no undoing: the next cycle's
  // sharing sets the device again.
  virtual void pv_surplus_fault_ended() = 0;
};

// The battery whose state of charge takes priority in PV-surplus sharing.
class BatteryPrioController {
 public:
  virtual ~BatteryPrioController() = default;

  // The battery's power, W (positive while charging).
  virtual double current_power() const = 0;
  // Whether the state of charge is at or above the priority threshold with
  // that index.
  virtual bool prio_soc_reached(int index_soc_threshold = 0) = 0;
  // The delta less the power the battery still wants to charge, W.
  virtual double preserve_battery_control_margin(double control_output_power_delta) = 0;
  // The configured charging rate limit, W.
  virtual double battery_power_rate_limit() const = 0;
};

// Capability tests: the controller as the capability, or nullptr when it
// lacks it (see the top of this file for what counts as missing).
ControllableController* is_controllable(BaseController* ctrl);
ShiftableController* is_shiftable(BaseController* ctrl);
PvSurplusFaultController* is_pv_surplus_fault(BaseController* ctrl);
BatteryPrioController* is_battery_prio(BaseController* ctrl);

}  // namespace tavrik::controllers
