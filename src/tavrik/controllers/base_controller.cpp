/*
 * Links a controller to its device and supplies the defaults its subclasses build on. The
 * constructor points the device's controller field at this object, and the destructor clears it
 * only if the field still points here. The logger is created on first use and cached in log_. The
 * minimum-on-duration test decides whether a device may be switched down, and current_power_state
 * reads a device's "currentPower" or throws a typed error for each way it can be missing.
 * ControllableBaseController::accumulate_power_delta moves the device's surplus target by a
 * requested delta and returns the part the device could not take.
 */
#include "tavrik/controllers/base_controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tavrik/core/clock.hpp"
#include "tavrik/records/schedule.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::controllers {

// --- BaseController ----------------------------------------------------------------------

BaseController::BaseController(devices::BaseDevice& device) : device_(&device) {
  device.controller = this;
  // The remaining attributes take their initial values from their declarations;
  // the logger is made on first use (the class name is known only then).
}

// The link is left alone when another controller has since registered itself on the same device.
BaseController::~BaseController() {
  if (device_->controller == this) device_->controller = nullptr;
}

logging::Logger& BaseController::get_logger() const {
  if (log_ == nullptr) {
    log_ = &logging::get_logger(std::string("tavrik.controllers.base_controller.") +
                                std::string(class_name()));
  }
  return *log_;
}

void BaseController::set_schedule(std::shared_ptr<Schedule> new_schedule) {
  schedule = std::move(new_schedule);
}

double BaseController::now() const { return active_clock().now(); }

void BaseController::disable() {
  log().debug("Disabling {}", class_name());
  enabled = false;
  was_disabled = true;
}

void BaseController::enable() {
  log().debug("Enabling {}", class_name());
  enabled = true;
  was_enabled = true;
}

bool BaseController::is_optimization_enabled() { return false; }

bool BaseController::is_pv_optimization_enabled() { throw NotImplementedError(""); }

std::optional<double> BaseController::lpc_power_limit() const { return std::nullopt; }

bool BaseController::request_switch_off() { return true; }

// Hashes the thing id, the same field operator== compares, so objects that compare equal get equal
// hashes.
std::size_t BaseController::hash() const {
  return std::hash<std::string>{}(device_->nymea_thing_id);
}

bool operator==(const BaseController& a, const BaseController& b) {
  if (&a == &b) return true;
  if (a.has_instance(b) || b.has_instance(a)) {
    return a.device().nymea_thing_id == b.device().nymea_thing_id;
  }
  return false;
}

// Worked case: last switched at 100 s with a 300 s minimum on-duration, at 250 s this gives 150 s
// still blocked; zero or less means free.
double BaseController::_seconds_until_switch_down() const {
  return last_switch_time + duration_min_after_turn_on - now();
}

bool BaseController::switch_down_blocked() const { return _seconds_until_switch_down() > 0; }

bool BaseController::device_can_be_switched_down() {
  const double remaining = _seconds_until_switch_down();
  if (remaining <= 0) return true;
  // Throttled: only while the whole seconds left are a multiple of 10.
  if (static_cast<long long>(std::trunc(remaining)) % 10 == 0) {
    log().info("Switchoff blocked by minimum on duration. Time left: {:.1f} seconds", remaining);
  }
  return false;
}

double BaseController::available_power_for_system() { return current_power_state(*device_); }

std::string BaseController::repr() const {
  return fmt::format("<{} nymea_thing_id={}>", class_name(), tavrik::repr(device_->nymea_thing_id));
}

// The checks run in this order: states set, "currentPower" declared, a value held, the value
// numeric; each failure throws its own error type.
double current_power_state(const devices::BaseDevice& device) {
  const devices::BaseStates* states = device.states_base();
  if (states == nullptr) throw AssertionError("set_states not yet called");
  if (!states->has_state("currentPower")) {
    throw AttributeError(fmt::format("{} has no state 'currentPower'", states->class_name()));
  }
  const StateValRecord* record = states->field("currentPower");
  if (record == nullptr) {
    throw AttributeError(
        fmt::format("{} holds no value for 'currentPower'", device.repr()));
  }
  const json value = record->value_json();
  if (!value.is_number()) {
    throw TypeError(fmt::format("currentPower of {} is not a number: {}", device.repr(),
                                tavrik::repr(value)));
  }
  return value.get<double>();
}

// --- ControllableBaseController -------------------------------------------------------------

double ControllableBaseController::accumulate_power_delta(double control_output_power_delta,
                                                          double power_now_to_steal) {
  const double d = control_output_power_delta;
  const double s = power_now_to_steal;
  if (!enabled) return d;

  const double p = current_power();
  const double g = gap_threshold;
  double step;
  if (d >= 0) {
    // Raising.
    if (power_device_surplus > p + g) {
      power_device_surplus = p + g;
      return d;
    }
    const double headroom_up = max_power() - power_device_surplus;
    if (headroom_up <= 0) {
      power_device_surplus = max_power();
      return d;
    }
    step = std::min(d, headroom_up);
    if (d < SMALL_DELTA_W) step = std::max(step, step + std::min(s, MAX_STEAL_W));
  } else {
    // Lowering.
    if (power_device_surplus < p - g) return d;
    const double headroom_down = min_power() - power_device_surplus;
    step = std::max(d, headroom_down);
  }

  const double old_target = power_device_surplus;
  // The new target is always clamped into min_power..max_power, and the returned leftover reflects
  // that clamp.
  const double new_target = std::min(max_power(), std::max(old_target + step, min_power()));
  power_device_surplus = new_target;
  return d - (new_target - old_target);
}

}  // namespace tavrik::controllers
