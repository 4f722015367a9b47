// Controller doubles for the tests of the grid-limit tier, the power-flow
// manager and the energy manager.
//
// One double per controller kind, each over its real device kind and with
// exactly the capabilities of that kind:
//
//   double                       device      Controllable Shiftable Fault BatteryPrio
//   BatteryControllerDouble      Battery     yes          -         yes   yes
//   PVControllerDouble           PV          -            -         -     -
//   SwitchControllerDouble       Switch      -            yes       yes   -
//   CPControllerDouble           ChargePoint yes          yes       yes   -
//   SGReadyHPControllerDouble    HeatPump    -            yes       yes   -
//   PVSurplusHPControllerDouble  HeatPump    -            yes       yes   -
//   HeatingRodControllerDouble   HeatingRod  yes          -         yes   -
//
// Every double is scriptable through public fields (ControllerScript and the
// kind's own) and records the calls it receives. Unless scripted, a double
// behaves like the real controller in the points the power-flow manager
// relies on:
//   - the controllable ones run the real power-delta ramp of
//     ControllableBaseController on `power_device_surplus` (script
//     `accumulate_rule` to replace it), with `current_power` read from the
//     device's `currentPower` state unless `current_power_w` is set, and
//     `min_power`/`max_power` from `min_power_w`/`max_power_w`;
//   - `device_can_be_switched_down()` and `switch_down_blocked` follow the
//     real minimum-on lock (`last_switch_time`, `duration_min_after_turn_on`);
//   - `request_switch_off()`: the switch, charge-point and SG-Ready doubles
//     refuse while `device_can_be_switched_down()` is false; the battery and
//     PV-surplus heat-pump doubles answer true doing nothing; the heating-rod
//     and charge-point doubles set `power_device_surplus` to 0 when they accept;
//   - `available_power_for_system()`: the device's `currentPower` (battery,
//     PV, switch, heating rod), the double's `current_power` (charge point),
//     0.0 (both heat-pump kinds);
//   - the fault state sets the kind's safe value (power target 0, switch
//     wish off, SG-Ready level default, heat-pump surplus -500 W) and logs the
//     kind's error with its event code (96 battery, 97 charge point, 98
//     PV-surplus heat pump, 99 SG-Ready heat pump, 100 heating rod, 101 switch).
//
// `accessor_hook`, when set, runs at the start of every capability accessor
// (current_power, min_power, max_power, daily_runtime_exceeded,
// switch_down_blocked, battery_power_rate_limit) with the member's name; a
// test throws from it to make an accessor fail.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"

namespace tavrik::fakes {

// Scripted answers and recorded calls common to every double.
struct ControllerScript {
  // --- scripted -----------------------------------------------------------------------
  bool pv_optimization_enabled = true;   // is_pv_optimization_enabled()
  bool optimization_enabled = false;     // is_optimization_enabled()
  std::optional<double> lpc_limit;       // lpc_power_limit()
  // available_power_for_system(); none: the kind's rule (see the top).
  std::optional<double> available_power;
  // request_switch_off(); none: the kind's rule.
  std::optional<bool> switch_off_result;
  // device_can_be_switched_down() and switch_down_blocked; none: the lock.
  std::optional<bool> can_be_switched_down;
  std::optional<bool> blocked;
  // Runs at the start of every capability accessor with the member's name.
  std::function<void(std::string_view member)> accessor_hook;

  // --- recorded -----------------------------------------------------------------------
  int update_calls = 0;
  int cleanup_calls = 0;
  int fault_state_calls = 0;         // set_device_pv_surplus_fault_state()
  int fault_ended_calls = 0;         // pv_surplus_fault_ended()
  int switch_off_requests = 0;       // request_switch_off() calls
  int switch_offs_accepted = 0;      // ... that answered true
  int can_be_switched_down_calls = 0;

 protected:
  void touch(std::string_view member) const {
    if (accessor_hook) accessor_hook(member);
  }
};

// Scripted answers and recorded calls of a controllable double.
struct ControllableScript {
  std::optional<double> current_power_w;  // none: the device's currentPower state
  double min_power_w = 0.0;
  double max_power_w = 3000.0;
  // Replaces the ramp when set: (delta, power to steal) -> rest.
  std::function<double(double, double)> accumulate_rule;
  // Every accumulate_power_delta call: (delta, power to steal).
  std::vector<std::pair<double, double>> deltas_offered;
};

// Scripted answers and recorded calls of a shiftable double.
struct ShiftableScript {
  // Answer of handle_shiftable_power_request: `shiftable_rule` when set, else
  // the front of `shiftable_results` (consumed), else `shiftable_result`.
  std::function<double(double mean, double now)> shiftable_rule;
  std::deque<double> shiftable_results;
  double shiftable_result = 0.0;
  bool runtime_exceeded = false;  // daily_runtime_exceeded
  // Every handle_shiftable_power_request call: (mean, now).
  std::vector<std::pair<double, double>> shiftable_requests;
};

namespace doubles_detail {

// The members every double shares, over the controller base `Base`.
template <class Base>
class DoubleBase : public Base, public ControllerScript {
 public:
  using Base::Base;

  void update() override { ++update_calls; }
  void cleanup() override { ++cleanup_calls; }
  bool is_optimization_enabled() override { return optimization_enabled; }
  bool is_pv_optimization_enabled() override { return pv_optimization_enabled; }
  std::optional<double> lpc_power_limit() const override { return lpc_limit; }

  bool switch_down_blocked() const override {
    touch("switch_down_blocked");
    return blocked ? *blocked : Base::switch_down_blocked();
  }
  bool device_can_be_switched_down() override {
    ++can_be_switched_down_calls;
    return can_be_switched_down ? *can_be_switched_down : Base::device_can_be_switched_down();
  }
  bool request_switch_off() override {
    ++switch_off_requests;
    const bool accepted = switch_off_result ? *switch_off_result : default_switch_off();
    if (accepted) {
      ++switch_offs_accepted;
      on_switched_off();
    }
    return accepted;
  }
  double available_power_for_system() override {
    return available_power ? *available_power : default_available_power();
  }

 protected:
  virtual bool default_switch_off() { return Base::request_switch_off(); }
  virtual void on_switched_off() {}
  virtual double default_available_power() { return Base::available_power_for_system(); }
};

// A controllable double: the real ramp unless scripted.
template <class Base>
class ControllableDouble : public DoubleBase<Base>, public ControllableScript {
 public:
  using DoubleBase<Base>::DoubleBase;

  double current_power() const override {
    this->touch("current_power");
    return current_power_w ? *current_power_w : controllers::current_power_state(this->device());
  }
  double min_power() const override {
    this->touch("min_power");
    return min_power_w;
  }
  double max_power() const override {
    this->touch("max_power");
    return max_power_w;
  }
  double accumulate_power_delta(double control_output_power_delta,
                                double power_now_to_steal) override {
    deltas_offered.emplace_back(control_output_power_delta, power_now_to_steal);
    if (accumulate_rule) return accumulate_rule(control_output_power_delta, power_now_to_steal);
    return Base::accumulate_power_delta(control_output_power_delta, power_now_to_steal);
  }
};

// The shiftable members of a double.
template <class Base>
class ShiftableDouble : public Base, public ShiftableScript {
 public:
  using Base::Base;

  double handle_shiftable_power_request(double power_mean_for_device,
                                        double power_now_for_device) override {
    shiftable_requests.emplace_back(power_mean_for_device, power_now_for_device);
    if (shiftable_rule) return shiftable_rule(power_mean_for_device, power_now_for_device);
    if (!shiftable_results.empty()) {
      const double result = shiftable_results.front();
      shiftable_results.pop_front();
      return result;
    }
    return shiftable_result;
  }
  bool daily_runtime_exceeded() const override {
    this->touch("daily_runtime_exceeded");
    return runtime_exceeded;
  }
};

}  // namespace doubles_detail

// Battery: controllable, fault, battery priority.
class BatteryControllerDouble
    : public doubles_detail::ControllableDouble<
          controllers::TypedController<devices::Battery, controllers::ControllableBaseController>>,
      public controllers::PvSurplusFaultController,
      public controllers::BatteryPrioController {
  TAVRIK_CONTROLLER_CLASS(BatteryControllerDouble)
  explicit BatteryControllerDouble(devices::BaseDevice& device) : ControllableDouble(device) {}

  // prio_soc_reached(i) answers prio_soc[i]; an index beyond the end fails
  // with IndexError (like a too short targetSocPvSurplus list).
  std::vector<bool> prio_soc = {false};
  // preserve_battery_control_margin(d) answers d - margin_reserve.
  double margin_reserve = 0.0;
  double rate_limit = 50.0;  // battery_power_rate_limit

  std::vector<int> prio_soc_indices;    // every prio_soc_reached index
  std::vector<double> margin_requests;  // every preserve_battery_control_margin delta

  double current_power() const override { return ControllableDouble::current_power(); }
  bool prio_soc_reached(int index_soc_threshold = 0) override;
  double preserve_battery_control_margin(double control_output_power_delta) override;
  double battery_power_rate_limit() const override;
  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override { ++fault_ended_calls; }
};

// PV: no capability.
class PVControllerDouble
    : public doubles_detail::DoubleBase<controllers::TypedController<devices::PV>> {
  TAVRIK_CONTROLLER_CLASS(PVControllerDouble)
  explicit PVControllerDouble(devices::BaseDevice& device) : DoubleBase(device) {}
};

// Switch: shiftable, fault.
class SwitchControllerDouble
    : public doubles_detail::ShiftableDouble<doubles_detail::DoubleBase<
          controllers::Shiftable<controllers::TypedController<devices::Switch>>>>,
      public controllers::PvSurplusFaultController {
  TAVRIK_CONTROLLER_CLASS(SwitchControllerDouble)
  explicit SwitchControllerDouble(devices::BaseDevice& device) : ShiftableDouble(device) {}

  // The PV-surplus wish; cleared by an accepted switch-off and the fault state.
  bool surplus_desired_switch = false;

  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override { ++fault_ended_calls; }

 protected:
  bool default_switch_off() override { return device_can_be_switched_down(); }
  void on_switched_off() override { surplus_desired_switch = false; }
};

// Charge point: controllable, shiftable, fault.
class CPControllerDouble
    : public doubles_detail::ShiftableDouble<doubles_detail::ControllableDouble<
          controllers::Shiftable<controllers::TypedController<
              devices::ChargePoint, controllers::ControllableBaseController>>>>,
      public controllers::PvSurplusFaultController {
  TAVRIK_CONTROLLER_CLASS(CPControllerDouble)
  explicit CPControllerDouble(devices::BaseDevice& device) : ShiftableDouble(device) {}

  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override { ++fault_ended_calls; }

 protected:
  bool default_switch_off() override { return device_can_be_switched_down(); }
  void on_switched_off() override { power_device_surplus = 0.0; }
  double default_available_power() override { return current_power(); }
};

// SG-Ready heat pump: shiftable, fault (it has current_power but is not
// controllable).
class SGReadyHPControllerDouble
    : public doubles_detail::ShiftableDouble<doubles_detail::DoubleBase<
          controllers::Shiftable<controllers::TypedController<devices::HeatPump>>>>,
      public controllers::PvSurplusFaultController {
  TAVRIK_CONTROLLER_CLASS(SGReadyHPControllerDouble)
  explicit SGReadyHPControllerDouble(devices::BaseDevice& device) : ShiftableDouble(device) {}

  std::optional<double> current_power_w;  // none: the device's currentPower state
  // Set to Standard by an accepted switch-off and by the fault state.
  std::optional<devices::SGReady> desired_pv_sg_ready_level;

  double current_power() const;
  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override { ++fault_ended_calls; }

 protected:
  bool default_switch_off() override { return device_can_be_switched_down(); }
  void on_switched_off() override { desired_pv_sg_ready_level = devices::SGReady::Standard; }
  double default_available_power() override { return 0.0; }
};

// PV-surplus heat pump: shiftable, fault.
class PVSurplusHPControllerDouble
    : public doubles_detail::ShiftableDouble<doubles_detail::DoubleBase<
          controllers::Shiftable<controllers::TypedController<devices::HeatPump>>>>,
      public controllers::PvSurplusFaultController {
  TAVRIK_CONTROLLER_CLASS(PVSurplusHPControllerDouble)
  explicit PVSurplusHPControllerDouble(devices::BaseDevice& device) : ShiftableDouble(device) {}

  std::optional<double> current_power_w;  // none: the device's currentPower state
  // The surplus handed to the heat pump; -500 W after the fault state.
  std::optional<double> pv_surplus;

  double current_power() const;
  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override { ++fault_ended_calls; }

 protected:
  double default_available_power() override { return 0.0; }
};

// Heating rod: controllable, fault.
class HeatingRodControllerDouble
    : public doubles_detail::ControllableDouble<controllers::TypedController<
          devices::HeatingRod, controllers::ControllableBaseController>>,
      public controllers::PvSurplusFaultController {
  TAVRIK_CONTROLLER_CLASS(HeatingRodControllerDouble)
  explicit HeatingRodControllerDouble(devices::BaseDevice& device) : ControllableDouble(device) {}

  void set_device_pv_surplus_fault_state() override;
  void pv_surplus_fault_ended() override { ++fault_ended_calls; }

 protected:
  bool default_switch_off() override { return true; }
  void on_switched_off() override { power_device_surplus = 0.0; }
};

}  // namespace tavrik::fakes
