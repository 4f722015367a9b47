/*
 * Drives one charge point from its charging configuration, the plan held as schedule and the
 * surplus power handed in by the shared power control. update() runs one cycle in a fixed order:
 * check car, plan and mode, arm a session for the always-on modes, create the session when energy
 * is demanded, then compute the mode's current and pass it through the low-current,
 * phase-switching, pause, start, end, car-full and enabled steps. The surplus calls
 * (handle_shiftable_power_request, accumulate_power_delta) set power_device_surplus and
 * surplus_desired_phase_count, which the PV excess current and the phase-switching step read.
 * exec_set_curr_action is where every current is clamped and written to the charger, and where it
 * is switched off while the grid operator's limit leaves less than the charger's minimum.
 */
#include "tavrik/controllers/charge_point_controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/records/schedule.hpp"

namespace tavrik::controllers {

using logging::Code;

namespace {

// Throws TypeError unless the device is a ChargePoint, and hands the same reference back so the
// check can run inside the base-class initializer before any member is built.
devices::BaseDevice& checked_charge_point(devices::BaseDevice& device) {
  if (dynamic_cast<devices::ChargePoint*>(&device) == nullptr) {
    throw TypeError("Charge point device is not of class ChargePoint.");
  }
  return device;
}

// DYN_PRICING counts here because, above the price threshold, it charges from PV excess like the
// two surplus modes.
bool is_pv_mode(EvChargingMode m) {
  return m == EvChargingMode::PV_EXCESS || m == EvChargingMode::SIMPLE_PV_EXCESS ||
         m == EvChargingMode::DYN_PRICING;
}

// Rounded to two decimals as the decimal text has it (half to even on exact
// ties), e.g. 25.005 -> 25.0 because that double lies just below the tie.
double round2(double v) {
  // NaN and infinities are returned unchanged and never go through the text round trip.
  if (!std::isfinite(v)) return v;
  return std::strtod(fmt::format("{:.2f}", v).c_str(), nullptr);
}

// "%H:%M" as a 24-hour time of day (one or two digits each): minutes since
// midnight, none when the text is anything else.
std::optional<int> parse_hour_minute(const json& text) {
  // Anything but a JSON string (a number, null, a missing key) gives none.
  if (!text.is_string()) return std::nullopt;
  const std::string& s = text.get_ref<const std::string&>();
  // Only the first colon splits, so "7:05:00" fails: its minute part "05:00" is longer than two
  // characters.
  const auto colon = s.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<int> {
    // Each part must be one or two ASCII digits; signs, spaces and empty parts are refused, so
    // "7:5" gives 425 minutes and " 7:05" gives none.
    if (part.empty() || part.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const auto h = number(std::string_view(s).substr(0, colon));
  const auto m = number(std::string_view(s).substr(colon + 1));
  // Bounds keep the result in 0 to 1439; "24:00" is refused, so a window cannot end at midnight
  // with this format.
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

// Only the ASCII letters A to Z change; other bytes, including those of multi-byte UTF-8 text, are
// kept as they are.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "monday" ... "sunday" of a local date.
std::string weekday_name(const DateTime& dt) {
  // Ordered from Sunday because weekday::c_encoding() numbers Sunday as 0 through Saturday as 6.
  static constexpr const char* NAMES[] = {"sunday",   "monday", "tuesday", "wednesday",
                                          "thursday", "friday", "saturday"};
  // The date is built from the local fields alone; converting it to sys_days only serves to find
  // its weekday, so no time zone enters here.
  const std::chrono::year_month_day ymd{std::chrono::year(dt.year),
                                        std::chrono::month(static_cast<unsigned>(dt.month)),
                                        std::chrono::day(static_cast<unsigned>(dt.day))};
  return NAMES[std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding()];
}

}  // namespace

// --- construction --------------------------------------------------------------------------

CPController::CPController(devices::BaseDevice& device, ChargingConfiguration config)
    : Shiftable(checked_charge_point(device)), charging_config(std::move(config)) {
  // A new controller starts disabled; the mode is read at once so opti_mode, opti_options and
  // mode_unusable_ are valid before the first plan or cycle.
  enabled = false;
  evaluate_opti_mode();
}

// --- accessors -----------------------------------------------------------------------------

std::int64_t CPController::min_cp_curr() const {
  // The result is the higher of the charger's and the car's minimum, e.g. 6 A for the charger and
  // 8 A for the car give 8 A.
  const auto& cp = device();
  const auto& reported = cp.states().maxChargingCurrent.minValue;
  // The missing-minimum warning is logged only on the cycle the value goes missing, not again each
  // call while it stays missing.
  if (!reported && !min_value_missing_) {
    log().warning(Code(119),
                  "Charge point reports no minimum charging current (minValue of "
                  "maxChargingCurrent). Using the car's minimum charging current.");
  }
  // Updated on every call, so a minimum that returns and is lost again is warned about a second
  // time.
  min_value_missing_ = !reported;
  // Without the charger's own lowest current the car's alone counts.
  const std::int64_t cp_min = reported.value_or(0);
  // Without a car only the charger's own minimum counts, which is 0 A when the charger reports
  // none either.
  if (cp.assigned_car == nullptr) {
    min_no_car_log_.warning(log(), Code(79), "", "Wallbox has no car assigned.");
    return cp_min;
  }
  min_no_car_log_.clear(log());
  return std::max(cp.assigned_car->states().minChargingCurrent.value, cp_min);
}

// A phase count of zero or below gives none and a warning keyed by that count, with the caller's
// consequence text appended; a positive count clears that warning.
std::optional<std::int64_t> CPController::phases_in_use(std::string_view what) const {
  const std::int64_t phases = device().states().phaseCount.value;
  if (phases > 0) {
    phases_log_.clear(log());
    return phases;
  }
  phases_log_.warning(log(), Code(117), fmt::format("{}", phases),
                      "Charge point reports {} phases in use. {}", phases, what);
  return std::nullopt;
}

// Starts from the charger's reported maximum (0 A when missing) and only ever lowers it by the
// local power limit.
std::int64_t CPController::max_cp_curr() const {
  const auto& cp = device();
  const auto& reported = cp.states().maxChargingCurrent.maxValue;
  if (!reported && !max_value_missing_) {
    log().warning(Code(120),
                  "Charge point reports no maximum charging current (maxValue of "
                  "maxChargingCurrent). Limiting max charge point current to 0 A.");
  }
  max_value_missing_ = !reported;
  // Nothing is allowed while the charger's highest current is unknown.
  std::int64_t max_curr = reported.value_or(0);
  if (cp.lpc_charging_power_limit) {
    // With no usable phase count the limited current is 0 A, so the local limit then allows no
    // charging at all.
    const auto phases = phases_in_use("Limiting max charge point current to 0 A.");
    // Truncated toward zero; a negative limit allows nothing.
    const double limited =
        phases ? std::max(std::trunc(*cp.lpc_charging_power_limit / VOLTAGE /
                                     static_cast<double>(*phases)),
                          0.0)
               : 0.0;
    // The limit only lowers the maximum; a power limit that would allow more than the charger's
    // maximum leaves it as reported.
    if (limited < static_cast<double>(max_curr)) max_curr = static_cast<std::int64_t>(limited);
    log().debug("Limiting max charge point current to {} A due to local power limit.", max_curr);
  }
  return max_curr;
}

// A charger that reports no present power counts as drawing 0 W.
double CPController::current_power() const {
  const auto& power = device().states().currentPower;
  return power ? static_cast<double>(power->value) : 0.0;
}

// Uses the reported phase count as it stands, so a count of 0 gives 0 W regardless of current.
double CPController::max_power() const {
  return static_cast<double>(max_cp_curr() * VOLTAGE * device().states().phaseCount.value);
}

double CPController::min_power() const {
  return static_cast<double>(min_cp_curr() * VOLTAGE * device().states().phaseCount.value);
}

// Computes the same product as min_power, only in another order of factors.
double CPController::min_cp_power() const {
  return static_cast<double>(device().states().phaseCount.value * min_cp_curr() * VOLTAGE);
}

// Gives none while no charging session is held.
std::optional<json> CPController::session_sync_dict() const {
  if (!charging_session) return std::nullopt;
  return charging_session->sync_dict();
}

EvChargingStatus CPController::charging_status() const {
  const ChargingSession* session = charging_session.get();
  // Active charging is false whenever no session is held.
  return EvChargingStatus{device().states().pluggedIn.value,
                          session != nullptr && session->is_active_charging(), get_opti_mode()};
}

// --- capabilities --------------------------------------------------------------------------

void CPController::set_device_pv_surplus_fault_state() {
  // Zeroing the surplus keeps the surplus logic from raising the current while the time source is
  // unreliable; the error stays logged through ntp_fault_log_ until pv_surplus_fault_ended clears
  // it.
  power_device_surplus = 0.0;
  ntp_fault_log_.error(log(), Code(97), "",
                       "NTP is not connected. Setting charge point pv surplus power to 0 W to "
                       "avoid overloading the grid.");
}

void CPController::pv_surplus_fault_ended() { ntp_fault_log_.clear(log()); }

// NO_OPTIMIZATION, SCHEDULED and UNSET are the modes that report no optimization.
bool CPController::is_optimization_enabled() {
  const EvChargingMode m = get_opti_mode();
  return m == EvChargingMode::DYN_PRICING || m == EvChargingMode::PV_OPTIMIZED ||
         m == EvChargingMode::SIMPLE_PV_EXCESS || m == EvChargingMode::PV_EXCESS;
}

bool CPController::is_pv_optimization_enabled() { return is_pv_mode(get_opti_mode()); }

// With any option other than 0, all power the charger draws can be handed back to the system.
double CPController::available_power_for_system() {
  const double power = current_power();
  if (get_opti_mode_opts() != 0) return power;
  // The minimum charging power is drawn anyway and cannot be released.
  const double power_min = static_cast<double>(min_cp_curr() * VOLTAGE *
                                               device().states().phaseCount.value);
  return power < power_min ? 0.0 : power - power_min;
}

// Read again every cycle so a changed minimum on-time takes effect without a new controller; a
// missing value counts as 0.
void CPController::_update_config() {
  duration_min_after_turn_on =
      static_cast<double>(config_fields_.get(charging_config.durationMinAfterTurnOn, std::int64_t{0}, log()));
}

// Records the wanted phase count and the switch time, and makes the new count's minimum power the
// device's surplus, so charging restarts from that floor.
double CPController::_switch_phase(int new_phase, Numeric surplus_mean) {
  surplus_desired_phase_count = new_phase;
  last_switch_time = now();
  const double new_min_power = static_cast<double>(new_phase * VOLTAGE * min_cp_curr());
  // The return is the change in draw this switch causes, e.g. drawing 2000 W and switching to a
  // minimum of 4140 W returns 2140 W; switching to 0 phases returns minus the present draw.
  const double power_impact = new_min_power - current_power();
  power_device_surplus = new_min_power;
  log().info("Switched to {} phases due to surplus power of {} W.", new_phase, py(surplus_mean));
  return power_impact;
}

bool CPController::request_switch_off() {
  // Refused while the base class forbids switching down, e.g. during the minimum on-time after a
  // switch on.
  if (!device_can_be_switched_down()) return false;
  _switch_phase(0, Numeric(0));
  return true;
}

double CPController::_evaluate_fixed_phase_switch(double power_mean_for_device,
                                                  double power_now_for_device,
                                                  int desired_phase_count) {
  // Option 0 keeps a charge running at the minimum current, so the fixed count is set whatever the
  // surplus.
  if (get_opti_mode_opts() == 0) {
    // Minimum-current mode: pinned to the fixed count whatever the surplus.
    if (surplus_desired_phase_count != desired_phase_count) {
      return _switch_phase(desired_phase_count, power_mean_for_device);
    }
    log().debug("Stayed at {} phases (fixed, minimum-current mode).", desired_phase_count);
    return 0.0;
  }
  // A hysteresis band of POWER_BUFFER_FACTOR around the fixed count's minimum power; were the
  // factor 0.1 and that minimum 4140 W, charging starts above 4554 W and stops below 3726 W.
  const double min_power_n =
      static_cast<double>(min_cp_curr() * VOLTAGE * desired_phase_count);
  const double high = min_power_n * (1 + POWER_BUFFER_FACTOR);
  const double low = min_power_n * (1 - POWER_BUFFER_FACTOR);
  const int current = surplus_desired_phase_count;
  // Both the mean and the present surplus must cross the threshold, so a short spike or dip does
  // not switch phases.
  if (current == 0 && power_mean_for_device > high && power_now_for_device > high) {
    return _switch_phase(desired_phase_count, power_mean_for_device);
  }
  if (current != 0 && power_mean_for_device < low && power_now_for_device < low) {
    return _switch_phase(0, power_mean_for_device);
  }
  log().debug("Stayed at {} phases (fixed mode) due to surplus power of {} W.", current,
              py(power_mean_for_device));
  return 0.0;
}

double CPController::_evaluate_auto_phase_switch(double power_mean_for_device,
                                                 double power_now_for_device) {
  // Phase changes walk 0 to 1 or 3, 1 to 3 or 0, and 3 only down to 1, each with the same buffered
  // thresholds around the one- and three-phase minimum powers.
  const bool min_current_mode = get_opti_mode_opts() == 0;
  const std::int64_t min_curr = min_cp_curr();
  const double p1 = static_cast<double>(min_curr * VOLTAGE * 1);
  const double p3 = static_cast<double>(min_curr * VOLTAGE * 3);
  const double high1 = p1 * (1 + POWER_BUFFER_FACTOR);
  const double low1 = p1 * (1 - POWER_BUFFER_FACTOR);
  const double high3 = p3 * (1 + POWER_BUFFER_FACTOR);
  const double low3 = p3 * (1 - POWER_BUFFER_FACTOR);
  auto both_above = [&](double t) {
    return power_mean_for_device > t && power_now_for_device > t;
  };
  auto both_below = [&](double t) {
    return power_mean_for_device < t && power_now_for_device < t;
  };

  const int current = surplus_desired_phase_count;
  std::optional<int> new_phase;
  if (current == 0) {
    if (both_above(high3)) {
      new_phase = 3;
    } else if (both_above(high1) || min_current_mode) {
      new_phase = 1;
    }
  } else if (current == 1) {
    if (both_above(high3)) {
      new_phase = 3;
    } else if (!min_current_mode && both_below(low1)) {
      new_phase = 0;
    }
  } else if (current == 3) {
    // Three phases drop to one, never straight to 0; a still lower surplus reaches 0 on a later
    // call from one phase.
    if (both_below(low3)) new_phase = 1;
  }
  if (new_phase) return _switch_phase(*new_phase, power_mean_for_device);

  // The stay message is logged only when the whole second of now() is a multiple of ten, which
  // thins it out to about one in ten cycles.
  if (static_cast<long long>(std::trunc(now())) % 10 == 0) {
    log().debug("Stayed at {} phases due to surplus power of {} W.", current,
                py(power_mean_for_device));
  }
  return 0.0;
}

double CPController::handle_shiftable_power_request(double power_mean_for_device,
                                                    double power_now_for_device) {
  // An unplugged charger forgets its surplus and phase wish, so a newly plugged car starts from 0
  // phases.
  if (!device().states().pluggedIn.value) {
    power_device_surplus = 0.0;
    surplus_desired_phase_count = 0;
    return 0.0;
  }
  // The minimum-on lock holds a running surplus charge; switching on is never delayed.
  if (is_surplus_charging() && !device_can_be_switched_down()) return 0.0;
  // A missing desiredPhaseCount counts as 3; only the AutomaticPhaseSwitching value selects the
  // automatic walk, any other number is taken as a fixed count.
  const auto desired = config_fields_.get(charging_config.desiredPhaseCount, std::int64_t{3}, log());
  if (desired != value(PhaseMode::AutomaticPhaseSwitching)) {
    return _evaluate_fixed_phase_switch(power_mean_for_device, power_now_for_device,
                                        static_cast<int>(desired));
  }
  return _evaluate_auto_phase_switch(power_mean_for_device, power_now_for_device);
}

double CPController::accumulate_power_delta(double control_output_power_delta,
                                            double power_now_to_steal) {
  // Outside surplus charging the controller's delta is passed through unchanged and the surplus is
  // zeroed so a later surplus start seeds afresh.
  if (!is_surplus_charging()) {
    power_device_surplus = 0.0;
    return control_output_power_delta;
  }
  // A surplus of exactly 0 marks the first surplus cycle; it is seeded from min_cp_curr, VOLTAGE
  // and the wanted phases, and no delta is reported for that cycle.
  if (power_device_surplus == 0.0) {
    // The ramp starts from the minimum power of the wanted phases.
    power_device_surplus =
        static_cast<double>(min_cp_curr() * VOLTAGE * surplus_desired_phase_count);
    return 0.0;
  }
  return ControllableBaseController::accumulate_power_delta(control_output_power_delta,
                                                            power_now_to_steal);
}

// --- plan, mode, lifecycle -----------------------------------------------------------------

void CPController::set_schedule(std::shared_ptr<Schedule> new_schedule) {
  // The base class stores the plan first, so the window and the context check below read the new
  // one.
  BaseController::set_schedule(std::move(new_schedule));
  derive_charge_window();
  // Throws when the plan has no context; the charge window has already been derived at that point.
  if (!schedule || !schedule->context()) throw AssertionError("Schedule context is None.");
  // A plan asking for no energy disables the controller, which also finishes any running session.
  if (schedule->context()->req_energy == 0) disable();
  evaluate_opti_mode();
}

// The window runs from the first point with a positive current to the point after the last one;
// e.g. 0, 16, 0, 16, 0 A at 10:00 to 14:00 give 11:00 to 14:00, the zero step inside included.
void CPController::derive_charge_window() {
  sch_charge_start.reset();
  sch_charge_end.reset();
  // Without a plan or a raw max_curr series both ends stay unset.
  if (!schedule || !schedule->has_raw("max_curr")) return;
  const ScheduledValues& points = schedule->max_curr_raw();
  std::optional<std::size_t> first;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Written as a negated comparison so NaN points are skipped like zero and negative ones.
    if (!(points[i].second > 0.0)) continue;
    if (!first) first = i;
    last = i;
  }
  if (!first) return;
  sch_charge_start = points[*first].first;
  // The last charging step lasts until the next point, the last point's
  // until the end of the period.
  sch_charge_end = *last + 1 < points.size() ? points[*last + 1].first : schedule->end();
}

void CPController::evaluate_opti_mode() {
  const auto& mode_field = charging_config.optimizationMode;
  log().debug("Optimization mode string: {}", mode_field.repr());

  int mode = value(EvChargingMode::UNSET);
  std::optional<std::vector<int>> options;
  bool unusable = false;
  // Any Error from reading or converting the mode makes the mode UNSET and unusable.
  try {
    mode = charging_config.charging_mode();
    (void)ev_charging_mode_from(mode);
    // Options are read only when the raw field exceeds 9; otherwise opti_options keep their
    // earlier value, since they are only assigned below when read.
    if (mode_field.has_value() && mode_field.value() > 9) {
      options = charging_config.charging_options();
    }
  } catch (const Error& e) {
    // A mode the controller cannot run keeps the charger off. Evaluated
    // again at every plan and configuration change: said once per value.
    mode_log_.warning(log(), Code(115), mode_field.repr(),
                      "Invalid optimizationMode {}: {}. Charging mode set to UNSET; the charge "
                      "point stays off until a valid mode is configured.",
                      mode_field.repr(), e.what());
    mode = value(EvChargingMode::UNSET);
    options.reset();
    unusable = true;
  }

  // Only a change of mode drops a completed session and resets the full-car flag and the
  // mode-specific warnings.
  if (mode != opti_mode) {
    if (charging_session && charging_session->state() == ChargingState::SUCCESS) {
      log().info("Charge mode changed. Resetting completed charging session.");
      charging_session.reset();
    }
    // Switching to UNSET disables (finishing the session) and then drops the session.
    if (mode == value(EvChargingMode::UNSET)) {
      log().info(
          "Charge mode changed to UNSET. Disabling charge point controller and clearing "
          "charging session.");
      disable();
      charging_session.reset();
    }
    // Another mode: a full car may charge in it, and the mode's own
    // conditions are looked at afresh.
    car_found_full_ = false;
    pv_option_log_.forget();
    no_pricing_log_.forget();
    no_threshold_log_.forget();
    no_price_range_log_.forget();
  } else if (unusable && (enabled || charging_session)) {
    // Already UNSET (which may charge from a plan): a mode that cannot be
    // run stops charging all the same.
    log().info("Disabling charge point controller and clearing charging session.");
    disable();
    charging_session.reset();
  }
  // update() checks mode_unusable_ and does nothing while it is set.
  mode_unusable_ = unusable;
  if (!unusable) mode_log_.clear(log());
  opti_mode = mode;
  log().debug("Optimization mode: {}", to_text(ev_charging_mode_from(mode)));
  if (options) {
    opti_options = *options;
    log().debug("Options: {}", tavrik::repr(opti_options));
  }
}

// The base cleanup runs first, then the charger is switched off through disable.
void CPController::cleanup() {
  BaseController::cleanup();
  disable();
}

// Pass false to leave the session unfinished, as the end-of-session step does for the PV and
// scheduled modes.
void CPController::disable(bool finish_session) {
  BaseController::disable();
  if (charging_session && finish_session) {
    charging_session->finish();
    // A PV_OPTIMIZED session that finished successfully has delivered the plan's energy, so the
    // plan's demand is cleared.
    if (opti_mode == value(EvChargingMode::PV_OPTIMIZED) &&
        charging_session->state() == ChargingState::SUCCESS) {
      spend_plan_demand();
    }
  }
  try {
    device().set_power(false);
  } catch (const AssertionError&) {
    // Not bound to the registry (or no snapshot yet): the disable stands.
    log().warning(Code(110),
                  "Failed to set charge point power to False while disabling controller");
  }
}

EvChargingMode CPController::get_opti_mode() const { return ev_charging_mode_from(opti_mode); }

// The first option selects the behaviour at low surplus: 0 keeps the minimum current, 1 and 2
// stop; at() throws std::out_of_range when no options are held.
int CPController::get_opti_mode_opts() const { return opti_options.at(0); }

void CPController::apply_config(ChargingConfiguration new_config) {
  // The charger goes off and the session is dropped before the new configuration is stored.
  disable();
  charging_session.reset();
  charging_config = std::move(new_config);
  car_found_full_ = false;
  // The plan's evaluation of the new mode comes later and fails on a digit
  // that names no mode: such a mode keeps the charger off from now on (and a
  // mode that can be run again ends that at once).
  bool usable = true;
  try {
    (void)ev_charging_mode_from(charging_config.charging_mode());
  } catch (const Error&) {
    usable = false;
  }
  // Otherwise the new mode is first evaluated by the next set_schedule, so a valid change of mode
  // waits for a new plan.
  if (!usable || mode_unusable_) evaluate_opti_mode();
}

void CPController::clear_charging_demand() {
  if (!schedule || !schedule->context()) return;
  // With no demand, update() skips session creation and returns early.
  schedule->context()->req_energy = 0;
  log().debug("Cleared scheduled energy demand for current session.");
}

void CPController::report_running_session() {
  // Only a session that has started and not finished is reported.
  if (charging_session && charging_session->started && !charging_session->finished) {
    charging_session->report();
  }
}

// --- current of the cycle ------------------------------------------------------------------

Numeric CPController::get_curr_schedule_vals() {
  // The current returned here may be fractional or out of range; exec_set_curr_action clamps and
  // rounds it.
  switch (get_opti_mode()) {
    case EvChargingMode::PV_EXCESS:
    case EvChargingMode::SIMPLE_PV_EXCESS:
      return _handle_pv_excess_mode_vals();
    case EvChargingMode::DYN_PRICING:
      return _handle_dyn_pricing_mode_vals();
    case EvChargingMode::PV_OPTIMIZED:
      return _handle_pv_optimized_mode_vals();
    case EvChargingMode::NO_OPTIMIZATION:
      return Numeric(max_cp_curr());
    case EvChargingMode::SCHEDULED:
      return _handle_scheduled_mode_vals();
    // UNSET falls through to the charger's present current, so it is written back unchanged.
    case EvChargingMode::UNSET:
      break;
  }
  return Numeric(device().states().maxChargingCurrent.value);
}

Numeric CPController::_handle_pv_excess_mode_vals() {
  const std::int64_t min_curr = min_cp_curr();
  // When the minimum is not below the maximum no current fits, so 0 A is asked.
  if (min_curr >= max_cp_curr()) {
    log().debug(
        "Minimum charge point current is greater than or equal to maximum charge point current.");
    return Numeric(0);
  }
  if (!is_surplus_charging()) {
    log().debug("Not enough solar excess for charge point available.");
    const int option = get_opti_mode_opts();
    if (option == 0) {
      log().debug("Returning minimum charge point current.");
      return Numeric(min_curr);
    }
    // Options 1 and 2 stop charging without surplus; the pause and end steps tell them apart.
    if (option == 1 || option == 2) return Numeric(0);
    pv_option_log_.warning(log(), Code(96), fmt::format("{}", option),
                           "Unknown option for PV excess mode: {}. Defaulting to 0 A.", option);
    return Numeric(0);
  }
  const auto phases = phases_in_use("No PV excess current: 0 A.");
  if (!phases) return Numeric(0);
  // The surplus is spread over the phases in use, e.g. a surplus of 3 × VOLTAGE × 7 W on three
  // phases gives 7 A.
  return Numeric(power_device_surplus / VOLTAGE / static_cast<double>(*phases));
}

std::optional<double> CPController::_rel_price_to_abs_price(
    const devices::DynamicElectricityPricing& dynamic_price, double threshold_deviation) const {
  const auto& states = dynamic_price.states();
  // Both the lowest and the highest price must be known; otherwise none, and the caller charges
  // from PV excess only.
  if (!states.lowestPrice || !states.highestPrice) return std::nullopt;
  const double avg = states.averageTotalCost.value;
  const double low = states.lowestPrice->value;
  const double high = states.highestPrice->value;
  // When the average equals either end the deviation is not used and the rounded average is the
  // threshold.
  if (avg == low || avg == high) return round2(avg);
  double threshold;
  // The deviation is in percent of the way from the average to the low or high price; with average
  // 30, low 20 and high 50, -50 gives 25, 0 gives 30 and 50 gives 40.
  if (threshold_deviation <= 0) {
    threshold = avg - (0.01 * threshold_deviation) * (low - avg);
  } else {
    threshold = (0.01 * threshold_deviation) * (high - avg) + avg;
  }
  return round2(threshold);
}

Numeric CPController::_handle_dyn_pricing_mode_vals() {
  // Without a pricing device the mode charges like PV excess.
  if (dyn_pricing == nullptr) {
    no_pricing_log_.warning(log(), Code(98), "",
                            "{} mode selected but no dynamic pricing thing available.",
                            to_text(EvChargingMode::DYN_PRICING));
    return _handle_pv_excess_mode_vals();
  }
  no_pricing_log_.clear(log());
  const auto& field = charging_config.priceThreshold;
  // A missing priceThreshold falls back to -100, which puts the threshold at the lowest price.
  double deviation = -100.0;
  if (field.has_value()) {
    no_threshold_log_.clear(log());
    deviation = field.value();
  } else {
    no_threshold_log_.error(log(), Code(8), "",
                            "Could not read priceThreshold from charging config using minimum "
                            "pricThreshold (-100)");
  }
  const auto threshold = _rel_price_to_abs_price(*dyn_pricing, deviation);
  if (!threshold) {
    no_price_range_log_.warning(log(), Code(116), "",
                                "Dynamic pricing thing reports no lowest or highest price. "
                                "Charging on PV excess only.");
    return _handle_pv_excess_mode_vals();
  }
  no_price_range_log_.clear(log());
  return dynamic_pricing2grid_consumption(threshold, dyn_pricing->states().currentTotalCost.value);
}

bool CPController::is_under_dyn_pricing_threshold(std::optional<double> threshold_price,
                                                  double current_price) const {
  if (!threshold_price) {
    log().warning(Code(99), "No price threshold found in charging config. Incompatible versions?");
    return false;
  }
  // A price equal to the threshold counts as under it.
  return current_price <= *threshold_price;
}

Numeric CPController::dynamic_pricing2grid_consumption(std::optional<double> threshold_price,
                                                       double current_price) {
  // At or under the threshold the full allowed current is asked; above it only PV excess is used.
  if (is_under_dyn_pricing_threshold(threshold_price, current_price)) {
    log().debug("Price is below threshold. Allowing grid consumption.");
    return Numeric(max_cp_curr());
  }
  log().debug("Price is above threshold. No grid consumption allowed.");
  return _handle_pv_excess_mode_vals();
}

Numeric CPController::_handle_pv_optimized_mode_vals() {
  // Reads the plan's max_curr at the present local time; throws without a plan.
  if (!schedule) throw AssertionError("Controller has no schedule.");
  return schedule->get_schedule_val("max_curr", DateTime::local_from_timestamp(now()));
}

json CPController::_parse_charging_schedule() const {
  // The same faulty setting is found twice a cycle: its warning is logged
  // when it appears or changes (keyed by the setting's text).
  const auto& field = charging_config.chargingSchedule;
  // An absent setting or an empty text gives an empty list, which means no window today.
  if (field.is_absent() || (field.has_value() && field.value().empty())) {
    window_log_.warning(log(), Code(80), "80", "No chargingSchedule found in charging config.");
    return json::array();
  }
  json parsed;
  // A value that is not text is reported with its held representation and treated as no schedule.
  if (field.is_foreign()) {
    const std::string held = tavrik::repr(field.foreign());
    window_log_.warning(log(), Code(82), "82 " + held, "Failed to parse chargingSchedule JSON: {}",
                        "chargingSchedule is not a text: " + held);
    return json::array();
  }
  try {
    parsed = parse_json(field.value(), "chargingSchedule");
  } catch (const ValueError& e) {
    // The key joins the code with the setting's text, so a new faulty text is warned about again.
    window_log_.warning(log(), Code(82), "82 " + field.value(),
                        "Failed to parse chargingSchedule JSON: {}", e.what());
    return json::array();
  }
  // Exactly seven entries are required; any other shape gives an empty list.
  if (!parsed.is_array() || parsed.size() != 7) {
    window_log_.warning(log(), Code(81), "81 " + field.value(),
                        "Invalid chargingSchedule: must be a JSON array with 7 entries.");
    return json::array();
  }
  window_log_.clear(log());
  return parsed;
}

bool CPController::_is_in_schedule_window() const {
  const json entries = _parse_charging_schedule();
  if (entries.empty()) return false;

  const DateTime local = DateTime::local_from_timestamp(now());
  const std::string today = weekday_name(local);
  // Seconds since local midnight, compared below against the entry's minutes times 60.
  const double time_of_day =
      local.hour * 3600.0 + local.minute * 60.0 + local.second + local.microsecond / 1e6;

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& entry = entries[i];
    // A faulty entry is found again at every test: keyed by its text.
    ConditionLog& entry_log = window_entry_logs_.at(i);
    if (!entry.is_object()) {
      entry_log.warning(log(), Code(118), json_text(entry),
                        "Invalid schedule entry {}: not an object. Skipping it.", json_text(entry));
      continue;
    }
    std::string day;
    // An entry without a day keeps day empty, never matches today and is skipped without a
    // warning.
    if (auto it = entry.find("day"); it != entry.end()) {
      if (!it->is_string()) {
        entry_log.warning(log(), Code(118), json_text(entry),
                          "Invalid schedule entry {}: day is not a text. Skipping it.",
                          json_text(entry));
        continue;
      }
      day = lower_ascii(it->get<std::string>());
    }
    if (day != today) continue;

    // A missing time becomes an empty text, which parse_hour_minute refuses, so it is warned
    // about.
    const json start_text = entry.value("startTime", json(""));
    const json end_text = entry.value("endTime", json(""));
    const auto start = parse_hour_minute(start_text);
    const auto end = parse_hour_minute(end_text);
    if (!start || !end) {
      entry_log.warning(log(), Code(83), json_text(entry),
                        "Invalid time format in schedule entry for {}: startTime={}, endTime={}",
                        day, str(start_text), str(end_text));
      continue;
    }
    // The check compares the texts, so only "00:00" both ways marks a free day; "0:00" to "0:00"
    // is warned about as start not before end.
    if (start_text == "00:00" && end_text == "00:00") {
      entry_log.clear(log());
      log().debug("No charging window configured for {} (startTime=00:00, endTime=00:00)", day);
      continue;
    }
    if (*start >= *end) {
      entry_log.warning(log(), Code(84), json_text(entry),
                        "Invalid schedule entry for {}: startTime ({}) must be before endTime "
                        "({}). Midnight-crossing windows are not supported.",
                        day, str(start_text), str(end_text));
      continue;
    }
    entry_log.clear(log());
    // The window is half-open: "08:00" to "17:30" covers 28800 s up to but not including 63000 s;
    // any matching entry for today suffices.
    if (*start * 60.0 <= time_of_day && time_of_day < *end * 60.0) return true;
  }
  return false;
}

Numeric CPController::_handle_scheduled_mode_vals() {
  if (_is_in_schedule_window()) {
    log().debug("Within schedule window - allowing charging");
    return Numeric(max_cp_curr());
  }
  log().debug("Outside schedule window - stopping charging");
  return Numeric(0);
}

Numeric CPController::_handle_low_computed_current(Numeric curr_val) {
  // Only a running charge is adjusted; while disabled the value is returned as it came.
  if (!enabled) return curr_val;
  if (!charging_session) {
    log().error(Code(42), "Charging session is None while handling low computed current.");
    return curr_val;
  }
  const std::int64_t min_curr = min_cp_curr();
  // Values at or above the minimum pass through; the steps below handle only those under it.
  if (curr_val >= static_cast<double>(min_curr)) return curr_val;
  const EvChargingMode opti_mode_now = get_opti_mode();
  const std::string_view mode = ev_charging_mode_name(opti_mode_now);
  if (curr_val == 0.0 && (opti_mode_now == EvChargingMode::SCHEDULED ||
                          opti_mode_now == EvChargingMode::PV_OPTIMIZED)) {
    // Outside the weekly window, or a plan step of 0 A: no charging now. Raised
    // to the minimum it would charge from the grid against the user's window or
    // the plan (and, paused, unseen by the battery controller).
    log().debug("Wallbox mode {} asks for no charging now. Returning 0 to stop charging.", mode);
    return curr_val;
  }
  // Option 0 keeps the minimum current instead of pausing.
  if (get_opti_mode_opts() == 0) {
    log().debug(
        "Wallbox mode {} would go in pending not enough Power available, but min current option "
        "enabled. Returning minimum charge point current.",
        mode);
    return Numeric(min_curr);
  }
  // Without surplus charging, 0 A lets the pause step pause the session.
  if (!is_surplus_charging()) {
    log().debug(
        "Wallbox mode {} would go in pending not enough Power available. Returning 0 to enter "
        "pending mode.",
        mode);
    return Numeric(0.0);
  }
  log().debug(
      "Wallbox mode {} would go in pending not enough Power available, but currently at {} "
      "phases. Returning minimum charge point current to stay at current phase count.",
      mode, surplus_desired_phase_count);
  // Running on surplus, the minimum keeps the present phase count until the surplus logic switches
  // it.
  return Numeric(min_curr);
}

Numeric CPController::_handle_phase_switching(Numeric curr_val) {
  // A disabled controller ends any phase change under way.
  if (!enabled) {
    started_phase_switching_hysteresis = false;
    return curr_val;
  }
  if (surplus_desired_phase_count <= 0) {
    log().debug("No surplus-based phase switching: surplus_desired_phase_count is 0.");
    started_phase_switching_hysteresis = false;
    return curr_val;
  }
  auto& cp = device();
  // Chargers without the phaseswitching interface keep their phases, and the value passes through.
  if (!cp.has_interface("phaseswitching")) return curr_val;
  if (config_fields_.get(charging_config.desiredPhaseCount, std::int64_t{3}, log()) !=
      value(PhaseMode::AutomaticPhaseSwitching)) {
    // A fixed phase count runs no surplus phase change: one left under way ends.
    started_phase_switching_hysteresis = false;
    return curr_val;
  }

  const std::int64_t phases = cp.states().phaseCount.value;
  const double delay = static_cast<double>(config_fields_.get(charging_config.switchDelayPhase, std::int64_t{0}, log()));
  // A phase change begins only with a session held and none already under way; the current is held
  // at 0 A for its whole duration.
  const bool differs = surplus_desired_phase_count != phases;
  if (differs && !started_phase_switching_hysteresis && charging_session) {
    log().debug("Adjusting phase count from {} to {} based on surplus power.", phases,
                surplus_desired_phase_count);
    started_phase_switching_hysteresis = true;
    phase_switching_hysteresis_start = now();
    phase_count_written_ = false;
    if (delay <= 0) {
      // Without a delay the new count goes out at once.
      cp.set_desired_phase_count(surplus_desired_phase_count);
      phase_count_written_ = true;
    }
    return Numeric(0.0);
  }
  if (started_phase_switching_hysteresis) {
    const double elapsed = now() - phase_switching_hysteresis_start;
    // Inside the delay the current stays 0 A; the count is written once elapsed reaches
    // PHASE_WRITE_POINT of the delay, and again each later cycle in the window while the reported
    // count still differs.
    if (elapsed <= delay) {
      log().info(
          "Adjusting phase count from {} to {} based on surplus power. Time to switch phases: {} "
          "s.",
          phases, surplus_desired_phase_count, py(delay - elapsed));
      if (elapsed >= PHASE_WRITE_POINT * delay && differs) {
        cp.set_desired_phase_count(surplus_desired_phase_count);
        phase_count_written_ = true;
      }
      return Numeric(0.0);
    }
    // A delay too short for any cycle to land in its write window still
    // switches the phases when it ends.
    if (!phase_count_written_ && differs) {
      cp.set_desired_phase_count(surplus_desired_phase_count);
      phase_count_written_ = true;
    }
  }
  started_phase_switching_hysteresis = false;
  return curr_val;
}

// --- sessions ------------------------------------------------------------------------------

double CPController::scheduled_demand() const {
  // No plan or no context means no demand.
  if (!schedule || !schedule->context()) return 0.0;
  return schedule->context()->req_energy;
}

// Throws AssertionError instead of dereferencing a missing session; callers use it where enabled
// implies a session.
ChargingSession& CPController::held_session() const {
  if (!charging_session) {
    throw AssertionError("The enabled charge-point controller holds no charging session.");
  }
  return *charging_session;
}

// Returns the charger's minimum while the allowed maximum is below it, or while the minimum hold
// after such an off still runs; none when the charger reports no minimum.
std::optional<std::int64_t> CPController::held_off_by_limit() const {
  const auto& accepted_min = device().states().maxChargingCurrent.minValue;
  if (!accepted_min) return std::nullopt;
  if (max_cp_curr() < *accepted_min) return *accepted_min;
  if (off_below_minimum_ && now() - off_below_minimum_since_ < OFF_BELOW_MINIMUM_HOLD_S) {
    return *accepted_min;
  }
  return std::nullopt;
}

void CPController::spend_plan_demand() {
  // The plan asked for the energy up to the target, and the car got it: a
  // new session from the same plan would charge that energy a second time.
  log().info("Charging target of the plan reached. No further charging until a new plan.");
  clear_charging_demand();
}

void CPController::_arm_always_on_mode(bool guard_success, bool reset_paused_session,
                                       std::string_view log_msg) {
  // Only a disabled, plugged-in controller is armed; guard_success also skips a session that
  // already ended in SUCCESS.
  if (enabled) return;
  if (guard_success && charging_session &&
      charging_session->state() == ChargingState::SUCCESS) {
    return;
  }
  if (!device().states().pluggedIn.value) return;
  log().debug("{}", log_msg);
  // A demand of 1 is enough for update() to create a session in these modes.
  if (schedule && schedule->context()) schedule->context()->req_energy = 1;
  // A paused session is replaced only when reset_paused_session asks for it; others are dropped so
  // a fresh one is created this cycle.
  if (charging_session && (reset_paused_session || !charging_session->is_paused())) {
    // A session that cannot start while the grid operator's limit leaves the
    // charger less than its minimum waits for it: replaced, a new session
    // would begin every cycle.
    if (!charging_session->is_finished() && held_off_by_limit()) return;
    charging_session.reset();
  }
}

void CPController::_handle_scheduled_mode() {
  _arm_always_on_mode(true, false, "Scheduled mode: Car plugged in");
}

void CPController::_handle_optimization_modes() {
  const EvChargingMode mode = get_opti_mode();
  _log_mode(mode);
  // PV_EXCESS, PV_OPTIMIZED and UNSET arm nothing here and depend on the demand their plan sets.
  switch (mode) {
    case EvChargingMode::SIMPLE_PV_EXCESS:
      log().debug("Detected simple pv excess mode...");
      _handle_simple_pv_excess_mode();
      break;
    case EvChargingMode::NO_OPTIMIZATION:
      log().debug("Detected no optimization mode");
      _handle_no_optimization_mode();
      break;
    case EvChargingMode::DYN_PRICING:
      log().debug("Detected dynamic pricing mode...");
      _handle_dyn_pricing_mode();
      break;
    case EvChargingMode::SCHEDULED:
      log().debug("Detected scheduled charging mode...");
      _handle_scheduled_mode();
      break;
    default:
      break;
  }
}

// Replaces even a completed session, unlike no-optimization and scheduled mode, so surplus
// charging can start again for the same car.
void CPController::_handle_simple_pv_excess_mode() { _arm_always_on_mode(false, false); }

void CPController::_log_mode(EvChargingMode chargingmode) {
  if (enabled) {
    log().debug("Controller enabled in {} mode...", to_text(chargingmode));
  } else {
    log().debug("Controller disabled in {} mode...", to_text(chargingmode));
  }
}

void CPController::_handle_dyn_pricing_mode() { _handle_simple_pv_excess_mode(); }

// Also replaces a paused session, so a new full-current session starts whenever the controller is
// disabled.
void CPController::_handle_no_optimization_mode() { _arm_always_on_mode(true, true); }

void CPController::_create_charging_session() {
  // An existing session is kept, so creation happens once per session.
  if (charging_session) return;
  log().info("Creating charging session...");
  auto& cp = device();
  if (!schedule || !schedule->context() || cp.assigned_car == nullptr) {
    throw AssertionError("A charging session needs a schedule with a context and a car.");
  }
  const Context& context = *schedule->context();
  // Only PV_OPTIMIZED limits the session to the plan's energy; the other modes charge with
  // unlimited demand until the car is full or unplugged.
  const double demand = get_opti_mode() == EvChargingMode::PV_OPTIMIZED
                            ? context.req_energy
                            : std::numeric_limits<double>::infinity();
  charging_session = std::make_unique<ChargingSession>(*cp.assigned_car, cp, context.uuid, demand,
                                                       context.target_time);
}

void CPController::_handle_no_scheduled_energy_demand() {
  log().debug("No energy demand scheduled for EV.");
}

bool CPController::_should_be_paused(double curr_val) {
  if (!charging_session) return false;
  const EvChargingMode mode = get_opti_mode();
  // Currents within ZERO_TOLERANCE_A of 0 count as zero.
  const bool zero = std::abs(curr_val - 0.0) <= ZERO_TOLERANCE_A;

  // Any one of five conditions pauses: too little power without option 0, waiting to start, a
  // phase change, outside the weekly window, or option 2 stopping short of the target.
  const bool insufficient_power = enabled && curr_val < static_cast<double>(min_cp_curr()) &&
                                  get_opti_mode_opts() != 0 && !is_surplus_charging();
  const bool waiting_to_start = !enabled && device().states().pluggedIn.value && schedule &&
                                schedule->context() && schedule->context()->req_energy > 0 &&
                                zero;
  const bool phase_switching = enabled && started_phase_switching_hysteresis;
  const bool outside_schedule_window =
      mode == EvChargingMode::SCHEDULED && !_is_in_schedule_window();
  const bool pv_schedule_end_pause = enabled && zero && is_pv_mode(mode) &&
                                     get_opti_mode_opts() == 2 &&
                                     !charging_session->target_level_reached();
  return insufficient_power || waiting_to_start || phase_switching || outside_schedule_window ||
         pv_schedule_end_pause;
}

void CPController::_reconcile_pause_state(double curr_val) {
  // Finished sessions are never paused or resumed; only a change of the wanted state calls the
  // session.
  if (!charging_session || charging_session->is_finished()) return;
  const bool should = _should_be_paused(curr_val);
  if (should && !charging_session->is_paused()) {
    log().debug("Pausing charging session.");
    charging_session->pause();
  } else if (!should && charging_session->is_paused()) {
    log().debug("Resuming charging session.");
    charging_session->resume();
  }
}

void CPController::_handle_start_of_charging_session(double curr_val) {
  if (!charging_session) return;
  auto& cp = device();
  // Starts only while disabled, plugged in, with positive demand, an unfinished session and a
  // positive current.
  if (enabled || !cp.states().pluggedIn.value || !(scheduled_demand() > 0) ||
      charging_session->is_finished() || !(curr_val > 0)) {
    return;
  }
  // While the limit holds the charger off, the start waits; the report is keyed by the charger's
  // minimum so it is logged again only when that changes.
  if (const auto minimum = held_off_by_limit()) {
    // Switched on now, the charger would draw at least its minimum against
    // the grid operator's limit. One left on for the next car goes off.
    limit_hold_log_.report(log(), logging::INFO, std::nullopt, fmt::format("{}", *minimum),
                           "Charging does not start: only {} A allowed, below the charger's "
                           "minimum current of {} A.",
                           max_cp_curr(), *minimum);
    if (cp.states().power.value) cp.set_power(false);
    return;
  }
  limit_hold_log_.forget();
  // Back from an off under the limit: the current of this cycle is the one
  // the limit allows now.
  off_below_minimum_ = false;
  if (cp.has_interface("phaseswitching")) {
    // PV_OPTIMIZED and SIMPLE_PV_EXCESS start on the configured count, one phase when automatic;
    // other modes start on the charger's maximum phase count.
    std::int64_t count;
    if (opti_mode == value(EvChargingMode::PV_OPTIMIZED) ||
        opti_mode == value(EvChargingMode::SIMPLE_PV_EXCESS)) {
      count = config_fields_.get(charging_config.desiredPhaseCount, std::int64_t{3}, log());
      if (count == value(PhaseMode::AutomaticPhaseSwitching)) count = 1;
    } else {
      count = cp.states().phaseCount.maxValue;
    }
    cp.set_desired_phase_count(count);
    log().debug("Set desired phase count to {}.", count);
  }
  log().info("Charging started. Enabling controller");
  // The session starts before power and enabling so the enabled step of this cycle finds it
  // running.
  charging_session->start();
  cp.set_power(true);
  enable();
}

void CPController::_handle_end_of_charging_session(double curr_val) {
  // Only an exact 0 A while enabled ends a session.
  if (!(curr_val == 0 && enabled)) return;
  if (started_phase_switching_hysteresis) {
    // The 0 A is the hold of a phase change under way, not the end of charging.
    log().debug("Charging current held at 0 A for a phase change. Charging goes on.");
    return;
  }
  ChargingSession& session = held_session();
  // With the target reached the session is finished and the controller disabled.
  if (session.target_level_reached()) {
    log().info("Schedule finished. Disabling controller");
    disable();
    return;
  }
  log().warning(Code(44), "Schedule finished. But target not reached.");
  const EvChargingMode mode = get_opti_mode();
  // PV modes keep the session unfinished; options 0 and 1 mark it SUCCESS, which makes update()
  // stop at its SUCCESS check in later cycles.
  if (is_pv_mode(mode)) {
    disable(false);
    const int option = get_opti_mode_opts();
    if (option == 0 || option == 1) session.set_state(ChargingState::SUCCESS);
  } else if (mode == EvChargingMode::SCHEDULED) {
    // Scheduled mode keeps the session unfinished so it can resume in the next window.
    disable(false);
  } else {
    disable();
  }
}

void CPController::_handle_car_full() {
  const EvChargingMode mode = get_opti_mode();
  auto& cp = device();
  // A charger this controller holds off (the grid operator's limit leaves
  // less than its minimum current) draws nothing whatever the car: no sign
  // of a full car. So is a paused session (waiting, a phase change).
  if (!enabled ||
      !(mode == EvChargingMode::SCHEDULED || mode == EvChargingMode::NO_OPTIMIZATION ||
        mode == EvChargingMode::DYN_PRICING) ||
      cp.states().charging.value || !cp.states().pluggedIn.value || off_below_minimum_ ||
      !held_session().is_active_charging()) {
    _start_time_stop_charging.reset();
    return;
  }
  const double now_s = now();
  // The first idle cycle only starts the timer; the car must stay idle CAR_FULL_WAIT_S seconds
  // before it counts as full.
  if (!_start_time_stop_charging) {
    _start_time_stop_charging = now_s;
    return;
  }
  const double deadline = *_start_time_stop_charging + CAR_FULL_WAIT_S;
  if (deadline > now_s) {
    log().debug("Car is not charging but plugged in. Waiting {} seconds to change to SUCCESS.",
                py(deadline - now_s));
    return;
  }
  log().info("Car is full before target time. Marking charging session as SUCCESS.");
  if (cp.assigned_car != nullptr) {
    // The factors cancel, so the initial energy is set to the car's full capacity.
    charging_session->initial_battery_energy =
        100 * static_cast<double>(cp.assigned_car->states().capacity.value) * 0.01;
  } else {
    log().error(Code(83), "Cannot set initial battery energy: no car assigned to device.");
  }
  // Finishes the session and switches the charger off.
  disable(true);
  _start_time_stop_charging.reset();
  // The car takes nothing more: no new session for it while it stays plugged in.
  car_found_full_ = true;
}

void CPController::_handle_car_unplugged() {
  auto& cp = device();
  // Only an unplugged charger is handled; while plugged in nothing happens.
  if (cp.states().pluggedIn.value) return;
  log().debug("Car is unplugged...");
  if (enabled) {
    if (held_session().target_level_reached()) {
      log().info("Schedule finished. Disabling controller");
    } else {
      log().warning(Code(45), "Schedule finished. But target not reached.");
    }
    disable();
  }
  // A completed session is dropped once the car leaves, so the next car gets a new one.
  if (charging_session && charging_session->state() == ChargingState::SUCCESS) {
    charging_session.reset();
  }
  // The charger is left on for the next car only where full current at once
  // is what the mode does anyway. In the other always-on modes (surplus, price,
  // weekly window) it would charge the next car from the grid at full current
  // while the controller, disabled, waits for its own start and never stops it.
  const bool full_current_mode = get_opti_mode() == EvChargingMode::NO_OPTIMIZATION;
  // The charger is switched back on only for a session that is not paused and a charger that is
  // off.
  if ((reenable_cp || full_current_mode) && charging_session && !cp.states().power.value &&
      !charging_session->is_paused()) {
    // Within the limit hold the charger stays off for the next car; the report is keyed by the
    // charger's minimum.
    if (const auto minimum = held_off_by_limit()) {
      // No current the charger accepts keeps within the grid operator's
      // limit (and a lower one is refused): it stays off until one does.
      limit_hold_log_.report(log(), logging::INFO, std::nullopt, fmt::format("{}", *minimum),
                             "Charger stays off for the next car: only {} A allowed, below its "
                             "minimum current of {} A.",
                             max_cp_curr(), *minimum);
      return;
    }
    limit_hold_log_.forget();
    log().info("Car was unplugged and controller was disabled.");
    log().info(
        "Re-enabling charger to allow automatic start of charging when car is plugged in again");
    // The maximum allowed current is written before power so the next car starts within the local
    // limit.
    cp.set_max_curr(max_cp_curr());
    cp.set_power(true);
  }
}

void CPController::_handle_controller_enabled(Numeric curr_val) {
  // A disabled controller writes the plan's default current once, when was_disabled is set.
  if (!enabled) {
    if (was_disabled) _reset_odefault();
    return;
  }
  ChargingSession& session = held_session();
  session.update();
  // A PV_OPTIMIZED session that reached its target disables the controller, yet the computed
  // current below is still written this cycle.
  if (get_opti_mode() == EvChargingMode::PV_OPTIMIZED && session.target_level_reached()) {
    log().info("Schedule finished. Disabling controller");
    disable();
  }
  // The first enabled cycle reports the session once.
  if (was_enabled) {
    session.report();
    was_enabled = false;
  }
  exec_set_curr_action(curr_val);
}

void CPController::_reset_odefault() {
  if (!schedule) throw AssertionError("Controller has no schedule.");
  // The plan's default current goes through the same clamping as any other.
  exec_set_curr_action(schedule->max_curr_default());
  if (charging_session) charging_session->report();
  was_disabled = false;
}

void CPController::exec_set_curr_action(Numeric value) {
  const std::int64_t min_curr = min_cp_curr();
  const std::int64_t max_curr = max_cp_curr();
  auto& charger = device();
  const auto& accepted_min = charger.states().maxChargingCurrent.minValue;
  // When the charger reports a minimum and the allowed maximum is below it, the charger is
  // switched off instead of given a current it would refuse.
  if (accepted_min && max_curr < *accepted_min) {
    // The grid operator's limit (or an unknown highest current) leaves less
    // than the lowest current the charger accepts: no current it takes keeps
    // within the limit (and a lower one would be refused), so the charger
    // goes off until its minimum fits again.
    if (!off_below_minimum_) {
      log().warning(Code(122),
                    "Only {} A allowed, below the charger's minimum current of {} A. Switching the "
                    "charge point off.",
                    max_curr, *accepted_min);
    }
    // The time is taken only when the off begins, so the hold counts from the first such cycle.
    if (!off_below_minimum_) off_below_minimum_since_ = now();
    off_below_minimum_ = true;
    if (charger.states().power.value) charger.set_power(false);
    return;
  }
  if (off_below_minimum_) {
    // Off for at least a minute: while a limit settles (a heat pump running
    // down slowly) the allowed current may dip under the minimum for a few
    // cycles at a time, and the charger must not be switched every second.
    if (now() - off_below_minimum_since_ < OFF_BELOW_MINIMUM_HOLD_S) return;
    off_below_minimum_ = false;
    if (enabled && !charger.states().power.value) {
      log().info("The minimum charging current is allowed again. Switching the charge point on.");
      // Back at the lowest current: the limit was relaxed while the charger
      // drew nothing, and the next cycles raise the current within it.
      value = Numeric(std::max<std::int64_t>(*accepted_min, min_curr));
      charger.set_power(true);
    }
  }
  // Asked every cycle while it lasts (the 0 A held during a phase change, a
  // plan above the charger's maximum): logged when it starts or the bound
  // changes.
  if (value < static_cast<double>(min_curr)) {
    below_minimum_log_.warning(log(), Code(46), fmt::format("{}", min_curr),
                               "{} A is too small. Using minimum value {}", py(value), min_curr);
    value = Numeric(min_curr);
  } else {
    below_minimum_log_.clear(log());
  }
  if (value > static_cast<double>(max_curr)) {
    above_maximum_log_.warning(log(), Code(47), fmt::format("{}", max_curr),
                               "{} A is too high. Using maximum value {}", py(value), max_curr);
    value = Numeric(max_curr);
  } else {
    above_maximum_log_.clear(log());
  }
  auto& cp = device();
  const std::int64_t present = cp.states().maxChargingCurrent.value;
  // A write happens only when the change reaches current_precision; were that 1 A, 16 A present
  // and 15.6 A asked would write nothing.
  if (std::abs(static_cast<double>(present) - value.value()) >= current_precision) {
    log().debug("Current value of charging current: {} A.", present);
    log().debug("New value of charging current: {} A.", py(value));
    // Rounded to a whole ampere under the current rounding mode, which by default rounds halves to
    // even.
    cp.set_max_curr(json(static_cast<std::int64_t>(std::nearbyint(value.value()))));
  }
}

// --- the control cycle ---------------------------------------------------------------------

void CPController::update() {
  log().debug("ChargePoint Update");
  // Configuration is reread before every check so this cycle's minimum on-time is current.
  _update_config();
  if (device().assigned_car == nullptr) {
    no_car_log_.warning(log(), Code(100), "", "Wallbox has no car assigned.");
    return;
  }
  no_car_log_.clear(log());
  if (!schedule) {
    no_schedule_log_.warning(log(), Code(43), "", "Controller has no schedule.");
    return;
  }
  no_schedule_log_.clear(log());
  // An unusable mode stops the cycle before any session or current handling.
  if (mode_unusable_) {
    log().debug("No charging mode that can be run is configured. The charge point stays off.");
    return;
  }
  // A car found full keeps the cycle idle until it is unplugged, then the flag is cleared and the
  // cycle goes on.
  if (car_found_full_) {
    if (device().states().pluggedIn.value) {
      log().debug("Car is full. No new charging session until it is unplugged.");
      return;
    }
    log().info("The full car was unplugged. The next car may charge.");
    car_found_full_ = false;
  }
  // Arming runs before the demand check because it sets the demand that creates the session.
  _handle_optimization_modes();
  if (!schedule->context()) {
    log().error(Code(92), "Schedule context is None.");
    return;
  }
  if (schedule->context()->req_energy > 0) {
    _create_charging_session();
  } else {
    _handle_no_scheduled_energy_demand();
    return;
  }
  if (!charging_session) {
    log().error(Code(93), "Charging session is None after handling scheduled energy demand.");
    return;
  }
  // A completed session stops the cycle; it is dropped by a change of mode or replaced by arming.
  if (charging_session->state() == ChargingState::SUCCESS) return;
  // Unplugging is handled before the current so a disabled controller does not compute a current
  // for an empty socket.
  _handle_car_unplugged();
  // Each step takes the previous step's current: mode value, low-current rule, then
  // phase-switching hold.
  Numeric curr_val = get_curr_schedule_vals();
  curr_val = _handle_low_computed_current(curr_val);
  curr_val = _handle_phase_switching(curr_val);
  // Pause state is settled before start and end so they see the session's paused state of this
  // cycle.
  _reconcile_pause_state(curr_val);
  _handle_start_of_charging_session(curr_val);
  _handle_end_of_charging_session(curr_val);
  _handle_car_full();
  _handle_controller_enabled(curr_val);
}

}  // namespace tavrik::controllers
