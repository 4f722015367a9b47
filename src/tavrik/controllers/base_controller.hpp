// The controller base classes.
//
// Every managed device gets exactly one controller. A controller reads its
// device's snapshot, decides set-points and writes them through the device's
// commands. `BaseController` is the common skeleton: the binding to the
// device, the `enabled` flag, the planning-period schedule, the power target
// `power_device_surplus` that the priority power-flow manager moves, the
// minimum-on lock, identity by the device's thing id and the hooks that the
// concrete controllers override. `ControllableBaseController` adds the three
// power accessors and the power-delta ramp `accumulate_power_delta` for the
// controllers whose device power is set continuously.
//
// A concrete controller:
//
//   class SwitchController
//       : public Shiftable<TypedController<devices::Switch>>,
//         public PvSurplusFaultController {
//     TAVRIK_CONTROLLER_CLASS(SwitchController)
//    public:
//     SwitchController(devices::BaseDevice& device, SwitchConfiguration config)
//         : Shiftable(device), config(std::move(config)) {}
//     ...
//   };
//
//   - `TypedController<TDevice, Base>` checks the device's kind before any base
//     constructor runs (TypeError for a device of another kind) and gives the
//     typed `device()`.
//   - `TAVRIK_CONTROLLER_CLASS(Name)` at the top of the body of every concrete
//     (and every intermediate) class: the class name for the logger and the
//     messages, and the kind test of the identity.
//   - `Shiftable<Base>` when the controller implements ShiftableController: it
//     answers the members that every controller already has.
//
// Ownership: the energy manager owns the controllers; a controller refers to
// its device (not owned) and the constructor sets the device's `controller`
// back-pointer, which the destructor clears again if it still points here.
// The device must therefore outlive its controller: drop the controllers
// before the registry that owns the devices.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/devices/base_device.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/signals.hpp"

namespace tavrik {
class Schedule;
}

namespace tavrik::controllers {

// Inside the body of every controller class: its class name and its kind test.
#define TAVRIK_CONTROLLER_CLASS(ClassName)                                                  \
 public:                                                                                    \
  static constexpr std::string_view CLASS_NAME = #ClassName;                                \
  std::string_view class_name() const override { return CLASS_NAME; }                      \
  bool has_instance(const ::tavrik::controllers::BaseController& other) const override {    \
    return dynamic_cast<const ClassName*>(&other) != nullptr;                               \
  }

// Tells a device what to do based on a schedule depending on optimization
// settings.
//
// Never constructed itself; every member has a body except the two that
// TAVRIK_CONTROLLER_CLASS supplies. Derives from Trackable so that a
// controller's operations can be connected weakly to signals.
class BaseController : public Trackable {
 public:
  explicit BaseController(devices::BaseDevice& device);
  virtual ~BaseController();
  BaseController(const BaseController&) = delete;
  BaseController& operator=(const BaseController&) = delete;

  // --- kind -------------------------------------------------------------------------
  // The controller's class name, e.g. "SwitchController".
  virtual std::string_view class_name() const = 0;
  // Whether `other` is an instance of this controller's class (a derived class
  // included).
  virtual bool has_instance(const BaseController& other) const = 0;

  // --- attributes -------------------------------------------------------------------
  // The controlled device (not owned).
  devices::BaseDevice& device() const { return *device_; }
  // The schedule of the current planning period; replaced by set_schedule.
  // Shared: the energy manager hands a fresh one per plan, a controller may
  // change its context in place.
  std::shared_ptr<Schedule> schedule;
  // The controller acts on its device; accumulate_power_delta hands the whole
  // delta back while it is false.
  bool enabled = true;
  // Set by disable() / enable(); the controllers that react to them clear them.
  bool was_disabled = false;
  bool was_enabled = false;
  // The controller's logger, "tavrik.controllers.base_controller.<ClassName>".
  logging::Logger& log() const { return get_logger(); }
  // The power target of the device, W; moved by accumulate_power_delta and set
  // directly by the subclasses.
  double power_device_surplus = 0.0;
  // Largest gap between target and measured power that the ramp lets grow, W.
  double gap_threshold = 1000.0;
  // Moment of the last switch-on (seconds since the epoch): start of the
  // minimum-on lock.
  double last_switch_time = 0.0;
  // Length of the minimum-on lock, s.
  double duration_min_after_turn_on = 0.0;

  // --- operations (in the order of the class body) -----------------------------------
  // Cleanup controller to receive an unaffected system state after controller
  // is removed.
  virtual void cleanup() {}
  logging::Logger& get_logger() const;
  virtual void set_schedule(std::shared_ptr<Schedule> schedule);
  // The per-cycle hook.
  virtual void update() {}
  // Update controller config from EMS config. Called on init and when config
  // changes.
  virtual void _update_config() {}
  // Current time in seconds since the epoch (the active clock).
  double now() const;
  virtual void disable();
  virtual void enable();
  virtual bool is_optimization_enabled();
  // Check if PV surplus optimization is enabled. The base throws
  // NotImplementedError; every concrete controller overrides it.
  virtual bool is_pv_optimization_enabled();
  // Active LPC limit in Watts, or None if no limit is active.
  virtual std::optional<double> lpc_power_limit() const;
  // Request the device to switch off. Used by the PrioPowerFlowManager when it
  // wants to switch off shiftable devices. The base does nothing and gives true.
  virtual bool request_switch_off();

  // Identity: hash of the device's thing id; equal when one's class is the
  // other's or derived from it and both control the same thing.
  std::size_t hash() const;
  friend bool operator==(const BaseController& a, const BaseController& b);

  // Remaining seconds of the minimum-on-duration lock (<= 0 means unlocked).
  double _seconds_until_switch_down() const;
  virtual bool switch_down_blocked() const;
  // True once the minimum-on lock has run out; while it has not, logs the
  // remaining time when its whole seconds are a multiple of 10.
  virtual bool device_can_be_switched_down();
  // The power the device could give back to the system now, W: the value of
  // its `currentPower` state. Throws AssertionError before the device's first
  // snapshot and AttributeError when the snapshot has no `currentPower`.
  virtual double available_power_for_system();

  // Text form used in messages: <ClassName nymea_thing_id='...'>.
  std::string repr() const;

 private:
  devices::BaseDevice* device_;
  mutable logging::Logger* log_ = nullptr;
};

// The `currentPower` value of a device's snapshot as a number, W. AssertionError
// "set_states not yet called" before the first snapshot; AttributeError when
// the record does not declare the state or holds none for it; TypeError when
// the value is not a number.
double current_power_state(const devices::BaseDevice& device);

// The device as its kind; TypeError when it is of another kind.
template <class TDevice>
TDevice& require_device_kind(devices::BaseDevice& device) {
  static_assert(std::is_base_of_v<devices::BaseDevice, TDevice>);
  auto* typed = dynamic_cast<TDevice*>(&device);
  if (typed == nullptr) {
    throw TypeError(std::string("Expected a device of type ") + std::string(TDevice::CLASS_NAME) +
                    ", got " + device.repr());
  }
  return *typed;
}

// A controller over the device kind TDevice. The kind is checked before the
// base constructor binds the device.
template <class TDevice, class Base = BaseController>
class TypedController : public Base {
  static_assert(std::is_base_of_v<BaseController, Base>);

 public:
  using Device = TDevice;

  template <class... A>
  explicit TypedController(devices::BaseDevice& device, A&&... args)
      : Base(static_cast<devices::BaseDevice&>(require_device_kind<TDevice>(device)),
             std::forward<A>(args)...) {}

  TDevice& device() const { return static_cast<TDevice&>(BaseController::device()); }
};

// BaseController + continuously ramp control.
class ControllableBaseController : public BaseController, public ControllableController {
 public:
  using BaseController::BaseController;

  // The power the device draws now, W.
  double current_power() const override = 0;
  // Lowest power target, W.
  double min_power() const override = 0;
  // Highest power target, W.
  double max_power() const override = 0;

  // Smallest delta that does not count as small, W: a smaller non-negative
  // delta may also take power from lower-priority devices.
  static constexpr double SMALL_DELTA_W = 20.0;
  // The most that one call takes from lower-priority devices, W.
  static constexpr double MAX_STEAL_W = 200.0;

  // Moves `power_device_surplus` by as much of the delta as the device can take
  // (within `gap_threshold` of the measured power and within [min_power,
  // max_power]) and gives back the part of the delta it did not apply.
  double accumulate_power_delta(double control_output_power_delta,
                                double power_now_to_steal) override;
};

// For a controller that implements ShiftableController: answers the members
// of the capability that every controller already has with the base's
// behaviour (a derived class may override them again).
template <class Base>
class Shiftable : public Base, public ShiftableController {
  static_assert(std::is_base_of_v<BaseController, Base>);

 public:
  using Base::Base;

  bool request_switch_off() override { return Base::request_switch_off(); }
  bool device_can_be_switched_down() override { return Base::device_can_be_switched_down(); }
  bool switch_down_blocked() const override { return Base::switch_down_blocked(); }
};

// Hash and equality for containers of controller pointers (the energy
// manager's set: a second controller of the same class for the same device is
// refused).
struct ControllerPtrHash {
  std::size_t operator()(const BaseController* c) const noexcept { return c->hash(); }
};
struct ControllerPtrEqual {
  bool operator()(const BaseController* a, const BaseController* b) const { return *a == *b; }
};

}  // namespace tavrik::controllers

template <>
struct std::hash<tavrik::controllers::BaseController> {
  std::size_t operator()(const tavrik::controllers::BaseController& c) const noexcept {
    return c.hash();
  }
};
