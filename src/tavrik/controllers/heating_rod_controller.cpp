/*
 * Turns the power target that the power-flow manager moves into set-point and external-control
 * commands for one heating rod. Each cycle, `update()` takes one of two paths. While the device
 * carries a grid-operator limit, only `apply_grid_limit` runs, and `_off_for_limit` carries a
 * limit-caused switch-off across cycles. Otherwise the user switch is followed through
 * `enable()`/`disable()` and `_apply_power` writes the bounded target. Bounds come from the
 * set-point state's `minValue`/`maxValue` and from the configured `maxElectricalPower`, read
 * through `config_`, which falls back to the record defaults.
 */
#include "tavrik/controllers/heating_rod_controller.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::controllers {

namespace {

// Called from the member initialiser list, so a device of the wrong kind throws before
// `TypedController` binds it; it returns the same reference unchanged.
devices::BaseDevice& heating_rod_kind(devices::BaseDevice& device) {
  if (dynamic_cast<devices::HeatingRod*>(&device) == nullptr) {
    throw TypeError("Device is not of class HeatingRod.");
  }
  return device;
}

// The record's defaults, used for fields nymea sent empty or unreadable.
const HeatingRodConfiguration DEFAULTS{};

}  // namespace

// 104 is the event code that `config_` gives its warnings about empty or unreadable configuration
// fields.
HeatingRodController::HeatingRodController(devices::BaseDevice& device,
                                           HeatingRodConfiguration config)
    : TypedController(heating_rod_kind(device)),
      heating_rod_config(std::move(config)),
      config_(104) {}

// The base cleanup runs first; the `disable()` that follows switches the rod's external control
// off.
void HeatingRodController::cleanup() {
  ControllableBaseController::cleanup();
  disable();
}

double HeatingRodController::current_power() const {
  return device().states().currentPower.value;
}

double HeatingRodController::min_power() const {
  return static_cast<double>(device().states().powerSetpointConsumer.minValue);
}

// For example, `maxElectricalPower` 3.5 kW gives 3500 W; an empty or unreadable field gives the
// record's default instead.
double HeatingRodController::max_power() const {
  return config_.get(heating_rod_config.maxElectricalPower, DEFAULTS.maxElectricalPower.value(),
                     log()) *
         1000.0;
}

std::optional<double> HeatingRodController::lpc_power_limit() const {
  return device().lpc_heating_power_limit;
}

void HeatingRodController::set_device_pv_surplus_fault_state() {
  power_device_surplus = 0;
  ntp_fault_log_.error(log(), logging::Code(100), "",
                       "NTP is not connected. Setting heating rod pv surplus power to 0 W to "
                       "avoid overloading the grid.");
}

void HeatingRodController::pv_surplus_fault_ended() { ntp_fault_log_.clear(log()); }

void HeatingRodController::disable() {
  ControllableBaseController::disable();
  exec_set_external_control_action(false);
}

void HeatingRodController::enable() {
  ControllableBaseController::enable();
  // The target starts at the measured draw, so the next `_apply_power` holds a rod drawing 1800 W
  // at 1800 W instead of dropping it to 0.
  power_device_surplus = current_power();
  device().set_external_control(true);
}

bool HeatingRodController::is_optimization_enabled() {
  // An empty or unreadable switch counts as off.
  return config_.get(heating_rod_config.optimizationEnabled, false, log());
}

bool HeatingRodController::is_pv_optimization_enabled() { return is_optimization_enabled(); }

bool HeatingRodController::request_switch_off() {
  power_device_surplus = 0;
  return true;
}

void HeatingRodController::exec_set_external_control_action(bool value) {
  device().set_external_control(value);
}

void HeatingRodController::_write_power(double value) {
  // Truncation toward zero: 1499.9 gives 1499, and -0.5 gives 0.
  device().set_heating_power(static_cast<std::int64_t>(std::trunc(value)));
}

double HeatingRodController::within_state_max(double value) const {
  return std::min(value, static_cast<double>(device().states().powerSetpointConsumer.maxValue));
}

void HeatingRodController::_switch_draw_off() {
  exec_set_external_control_action(false);
  // nymea refuses a set-point below the rod's lowest one.
  if (min_power() <= 0) _write_power(0);
}

void HeatingRodController::_apply_power() {
  if (!enabled) return;
  // Example with `max_power` 3000 W and `minValue` 500 W: a target of 3600 W becomes 3000 W, which
  // is then capped by the state's `maxValue`; a target of 300 W resets the target to 0 and turns
  // the draw off only if the rod is drawing.
  const double target = std::min(power_device_surplus, max_power());
  if (target < min_power()) {
    power_device_surplus = 0;
    if (current_power() > 0) _switch_draw_off();
    return;
  }
  exec_set_external_control_action(true);
  _write_power(within_state_max(target));
}

void HeatingRodController::apply_grid_limit(double limit) {
  log().debug("PLim is limited to {} W.", py(limit));
  const double measured = current_power();
  log().debug("currentPower: {} W", static_cast<std::int64_t>(std::trunc(measured)));
  // Whole watts at or below the limit: the set-point state takes integers.
  const auto setpoint = static_cast<std::int64_t>(within_state_max(std::floor(limit)));
  if (static_cast<double>(setpoint) < min_power()) {
    // The rod takes no set-point this low: its draw goes off instead, until
    // the limit allows its lowest set-point again.
    if (device().states().activateControlConsumer.value) {
      log().info("PLim {} W lies below the heating rod's lowest set-point {} W. Switching its "
                 "external control off.",
                 py(limit), device().states().powerSetpointConsumer.minValue);
      _switch_draw_off();
      _off_for_limit = true;
    }
    return;
  }
  const std::int64_t held = device().states().powerSetpointConsumer.value;
  if (_off_for_limit) {
    // Back under control, at most at the limit (the set-point first, so the
    // rod never starts on a higher one).
    _off_for_limit = false;
    // With a held set-point of 2000 W and a limit of 1500 W, the rod resumes at 1500 W; with a
    // held 1200 W, it resumes at 1200 W.
    const std::int64_t back = std::min(setpoint, held);
    log().info("PLim {} W allows the heating rod's lowest set-point again. Switching its "
               "external control on at {} W.",
               py(limit), back);
    device().set_heating_power(back);
    exec_set_external_control_action(true);
    return;
  }
  // Measured 2100 W against a limit of 1800.5 W: external control on and set-point 1800 W.
  if (measured > limit) {
    log().debug("PLim active. Reducing heating power to {} W.", py(limit));
    exec_set_external_control_action(true);
    device().set_heating_power(setpoint);
    return;
  }
  // The rod draws less than the limit, but its set-point would let it climb above it; only the
  // set-point is lowered.
  if (held > limit) {
    log().debug("PLim active. Lowering heating power set-point from {} W to {} W.", held, setpoint);
    device().set_heating_power(setpoint);
  }
}

void HeatingRodController::update() {
  if (const std::optional<double> limit = device().lpc_heating_power_limit) {
    apply_grid_limit(*limit);
    return;
  }
  // Reached only without a limit, so a rod switched off for a limit that has since ended is
  // handled by the user switch and `_apply_power` below, not resumed at a limit-bounded set-point.
  _off_for_limit = false;
  const bool wanted = is_optimization_enabled();
  if (!wanted && enabled) {
    log().debug("HeatingRod controller optimization disabled by user. Disabling controller.");
    disable();
  }
  if (wanted && !enabled) {
    log().debug("HeatingRod controller optimization enabled by user. Enabling controller.");
    enable();
  }
  if (enabled) _apply_power();
  // The base update runs after this cycle's device writes.
  ControllableBaseController::update();
}

}  // namespace tavrik::controllers
