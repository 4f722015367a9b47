/*
 * Implements the switch controller. Configuration getters read switch_config through
 * ConfigFallback, which logs with event code 103, and fall back to the default record. The budget
 * helpers compare the counted on-time with durationMaxTotal. handle_shiftable_power_request moves
 * only surplus_desired_switch. update() resets and counts the on-time, then writes the state the
 * mode demands, so a decision reaches the switch only through the update() that follows it.
 */
#include "tavrik/controllers/switch_controller.hpp"

#include <algorithm>
#include <cstdint>

#include "tavrik/core/errors.hpp"

namespace tavrik::controllers {

namespace {

// Checked in the initializer list, so the Shiftable base is never built on a device of another
// kind.
devices::BaseDevice& switch_kind(devices::BaseDevice& device) {
  if (dynamic_cast<devices::Switch*>(&device) == nullptr) {
    throw TypeError("Device is not of class Switch.");
  }
  return device;
}

// The record's defaults, used for fields nymea sent empty or unreadable.
const SwitchConfiguration DEFAULTS{};

// The hour at which the daily on-time budget starts afresh (local time).
constexpr int DAY_START_HOUR = 1;

}  // namespace

SwitchController::SwitchController(devices::BaseDevice& device, SwitchConfiguration config)
    : Shiftable(switch_kind(device)),
      switch_config(std::move(config)),
      _last_update_ts(now()),
      config_(103) {
  // Zero until the first update() copies durationMinAfterTurnOn into it.
  duration_min_after_turn_on = 0;
}

// --- configuration --------------------------------------------------------------------

std::optional<OptimizationMode> SwitchController::mode() const {
  if (!switch_config.optimizationMode.has_value()) return std::nullopt;
  return switch_config.optimizationMode.value();
}

double SwitchController::threshold() const {
  return config_.get(switch_config.pvSurplusThreshold, DEFAULTS.pvSurplusThreshold.value(), log());
}

double SwitchController::max_electrical_power() const {
  return config_.get(switch_config.maxElectricalPower, DEFAULTS.maxElectricalPower.value(), log());
}

double SwitchController::min_on_seconds() const {
  return static_cast<double>(config_.get(switch_config.durationMinAfterTurnOn,
                                         DEFAULTS.durationMinAfterTurnOn.value(), log()));
}

std::optional<double> SwitchController::daily_budget() const {
  const auto& field = switch_config.durationMaxTotal;
  // Only an absent field means no budget; a field that is present but unusable still falls back to
  // the default.
  if (field.is_absent()) return std::nullopt;
  return static_cast<double>(config_.get(field, DEFAULTS.durationMaxTotal.value(), log()));
}

// --- daily budget -----------------------------------------------------------------------

bool SwitchController::daily_runtime_exceeded() const {
  if (mode() != OptimizationMode::PV_SURPLUS) return false;
  return _would_exceed_daily_runtime() || _has_exceeded_daily_runtime();
}

bool SwitchController::_would_exceed_daily_runtime() const {
  const std::optional<double> budget = daily_budget();
  if (!budget) return false;
  if (surplus_desired_switch) return false;
  // Example: 3000 s on today, minimum on-time 600 s, budget 3600 s gives 3600 >= 3600, so a start
  // is refused because its minimum run would reach the budget.
  return _today_on_seconds + min_on_seconds() >= *budget;
}

bool SwitchController::_has_exceeded_daily_runtime() const {
  const std::optional<double> budget = daily_budget();
  if (!budget) return false;
  return _today_on_seconds >= *budget;
}

// --- power flow ---------------------------------------------------------------------------

void SwitchController::set_device_pv_surplus_fault_state() {
  surplus_desired_switch = false;
  ntp_fault_log_.error(log(), logging::Code(101), "",
                       "NTP is not connected. Setting switch to off to avoid overloading the "
                       "grid.");
}

void SwitchController::pv_surplus_fault_ended() { ntp_fault_log_.clear(log()); }

void SwitchController::update_duration_min_after_turn_on() {
  duration_min_after_turn_on = min_on_seconds();
}

bool SwitchController::daily_duration_reached() const {
  // With the wish on, only the budget actually used counts, so a running switch is not stopped by
  // the look-ahead; with the wish off, a start whose minimum run would reach the budget is
  // refused.
  return surplus_desired_switch ? _has_exceeded_daily_runtime() : _would_exceed_daily_runtime();
}

bool SwitchController::is_pv_optimization_enabled() {
  return mode() == OptimizationMode::PV_SURPLUS;
}

bool SwitchController::request_switch_off() {
  if (!device_can_be_switched_down()) return false;
  surplus_desired_switch = false;
  return true;
}

double SwitchController::handle_shiftable_power_request(double power_mean_for_device,
                                                        double power_now_for_device) {
  // The minimum on-time holds on what the switch measures; the rest works on
  // the wish.
  if (device().states().power.value && !device_can_be_switched_down()) {
    log().debug("Device cannot be switched off yet due to duration limit.");
    return 0.0;
  }
  if (daily_duration_reached()) {
    log().debug("Device has reached its daily duration limit, cannot switch on anymore today.");
    if (surplus_desired_switch) {
      surplus_desired_switch = false;
      log().debug("Device has reached its daily duration limit, switching off now.");
      // The negative measured power hands the freed power back to the manager.
      return -device().states().currentPower.value;
    }
    return 0.0;
  }
  const double limit = threshold();
  if (surplus_desired_switch) {
    // Both values must fall below the threshold: with threshold 500 W, mean 450 W and present 520
    // W, the switch stays on.
    if (power_mean_for_device < limit && power_now_for_device < limit) {
      surplus_desired_switch = false;
      log().debug("PV surplus is below threshold, switching off to give back power to the system.");
      return -device().states().currentPower.value;
    }
    return 0.0;
  }
  // Switching on likewise needs both values at or above the threshold, so one spike alone does not
  // start the load.
  if (power_mean_for_device >= limit && power_now_for_device >= limit) {
    log().debug("PV surplus is above threshold, switching on to consume surplus power.");
    surplus_desired_switch = true;
    return max_electrical_power();
  }
  return 0.0;
}

// --- cycle ----------------------------------------------------------------------------------

void SwitchController::_reset_today_on_seconds_if_needed() {
  const DateTime local = active_clock().local_now();
  DateTime day{local.year, local.month, local.day};
  // Before 01:00 the time still belongs to the previous date: 00:30 on the 5th counts as the 4th.
  if (local.hour < DAY_START_HOUR) {
    // Midday of the day before, then its date: no DST change near 12:00.
    DateTime noon = day;
    noon.hour = 12;
    const DateTime before = noon.add_days(-1);
    day = DateTime{before.year, before.month, before.day};
  }
  // Also true at the first update(), when no date is stored yet.
  if (_last_reset_date != day) {
    _today_on_seconds = 0.0;
    _last_reset_date = day;
  }
}

void SwitchController::update() {
  update_duration_min_after_turn_on();
  const std::optional<OptimizationMode> current_mode = mode();
  _reset_today_on_seconds_if_needed();

  const double t = now();
  // A clock set back counts nothing rather than taking on-time away.
  const double elapsed = std::max(0.0, t - _last_update_ts);
  _last_update_ts = t;
  const bool is_on = device().states().power.value;
  // The whole interval is credited when the later reading is on, in every mode, including
  // NO_CONTROL and an empty mode.
  if (is_on) _today_on_seconds += elapsed;

  // Without a mode, counting still happened above, but nothing is written to the switch.
  if (!current_mode) return;
  switch (*current_mode) {
    case OptimizationMode::PV_SURPLUS:
      // The lock starts with the order and restarts until the switch reports on.
      if (surplus_desired_switch && !is_on) last_switch_time = now();
      device().set_power(surplus_desired_switch);
      break;
    case OptimizationMode::MANUAL_ON:
      device().set_power(true);
      break;
    case OptimizationMode::MANUAL_OFF:
      device().set_power(false);
      break;
    case OptimizationMode::NO_CONTROL:
      break;
  }
}

}  // namespace tavrik::controllers
