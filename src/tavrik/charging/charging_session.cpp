/*
 * Implements the session's lifecycle and its energy estimate. Every guarded state change goes
 * through set_state, which checks transition_allowed and handles the pause flag; start and finish
 * build on it. pause sets the flag directly and can move INITIALIZED to RUNNING itself. Every
 * energy figure comes from energy_charged, which re-reads the charge point's meter on each call
 * and moves the mutable meter baseline forward. So energy_battery, battery_level,
 * target_level_reached, sync_dict and report each see the latest reading. finish stamps the
 * wall-clock and monotonic times, picks SUCCESS or INTERRUPTED from the target test, and logs the
 * final report.
 */
#include "tavrik/charging/charging_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"

namespace tavrik {

namespace {

// Looked up on the first call only and kept in a function-local static reference.
logging::Logger& module_log() {
  static logging::Logger& l = logging::get_logger("tavrik.charging");
  return l;
}

double car_capacity(const devices::Car& car) {
  return static_cast<double>(car.states().capacity.value);
}

// The car's reported level in % times its capacity in kWh: 40 % of a 60 kWh battery gives 24 kWh.
double initial_energy(const devices::Car& car) {
  return static_cast<double>(car.states().batteryLevel.value) * car_capacity(car) * 0.01;
}

// Without a meter state the baseline is 0, and energy_charged then reports 0 however the baseline
// was set.
double meter_baseline(const devices::ChargePoint& cp) {
  const auto& meter = cp.states().totalEnergyConsumed;
  return meter ? meter->value : 0.0;
}

// A target of +infinity means no target, and aims at a full battery. Otherwise the level is
// rounded half to even and not capped: a 66 kWh target on a 60 kWh battery gives 110.
int initial_target_level(double target_energy, double capacity) {
  if (std::isinf(target_energy)) return 100;
  // Without a capacity there is no level to aim at but a full battery.
  if (!(capacity > 0.0)) return 100;
  return static_cast<int>(std::nearbyint(target_energy / capacity * 100.0));
}

// A level (%) rounded half to even; the level is already within 0..100.
int rounded_level(double level) { return static_cast<int>(std::nearbyint(level)); }

}  // namespace

// A value outside the listed members falls through to "?".
std::string_view name(ChargingState s) {
  switch (s) {
    case ChargingState::INITIALIZED: return "INITIALIZED";
    case ChargingState::RUNNING: return "RUNNING";
    case ChargingState::SUCCESS: return "SUCCESS";
    case ChargingState::INTERRUPTED: return "INTERRUPTED";
    case ChargingState::FAILED: return "FAILED";
    case ChargingState::PENDING: return "PENDING";
    case ChargingState::INACTIVE: return "INACTIVE";
  }
  return "?";
}

bool is_terminal(ChargingState s) {
  return s == ChargingState::SUCCESS || s == ChargingState::INTERRUPTED ||
         s == ChargingState::FAILED;
}

// Only INITIALIZED and RUNNING have ways out; every other stored state refuses every target. A
// state followed by itself is not in this table; set_state handles that case before asking.
bool transition_allowed(ChargingState from, ChargingState to) {
  switch (from) {
    case ChargingState::INITIALIZED:
      return to == ChargingState::RUNNING || is_terminal(to);
    case ChargingState::RUNNING:
      return is_terminal(to);
    default:
      return false;
  }
}

std::string timedelta_text(double seconds) {
  // Whole microseconds, split into days (floored, so a negative span reads
  // "-1 day, 23:59:59") and the time of day.
  const auto us = static_cast<std::int64_t>(std::nearbyint(seconds * 1e6));
  constexpr std::int64_t US_PER_DAY = 86400LL * 1000000LL;
  // Integer division truncates toward zero. For -1 s, days is 0 and rest is -1000000; the
  // correction below turns that into -1 day and 86399 s.
  std::int64_t days = us / US_PER_DAY;
  std::int64_t rest = us % US_PER_DAY;
  if (rest < 0) {
    rest += US_PER_DAY;
    --days;
  }
  const std::int64_t micro = rest % 1000000;
  const std::int64_t secs = rest / 1000000;
  std::string out;
  // Worked case: 90061.25 s gives 1 day and a rest of 3661.25 s, which reads "1 day,
  // 1:01:01.250000"; the plural "s" is dropped only for 1 and -1.
  if (days != 0) out = fmt::format("{} day{}, ", days, (days == 1 || days == -1) ? "" : "s");
  out += fmt::format("{}:{:02d}:{:02d}", secs / 3600, (secs / 60) % 60, secs % 60);
  if (micro != 0) out += fmt::format(".{:06d}", micro);
  return out;
}

// --- construction ----------------------------------------------------------------------

ChargingSession::ChargingSession(devices::Car& car_, devices::ChargePoint& cp_, std::string uuid_,
                                 double req_energy_, std::string target_time_)
    : car(&car_),
      cp(&cp_),
      uuid(std::move(uuid_)),
      req_energy(req_energy_),
      target_time(std::move(target_time_)),
      initial_battery_energy(initial_energy(car_)),
      cp_initial_battery_energy(meter_baseline(cp_)),
      target_battery_energy(initial_battery_energy +
                            req_energy_ * devices::Car::charging_efficiency),
      target_battery_level(initial_target_level(target_battery_energy, car_capacity(car_))),
      meter_baseline_(cp_initial_battery_energy),
      last_meter_reading_(cp_initial_battery_energy) {}

// --- lifecycle -------------------------------------------------------------------------

ChargingState ChargingSession::state() const { return paused_ ? ChargingState::PENDING : state_; }

// The order of checks matters. PENDING never reaches state_. The equality test runs before the
// table because the table refuses RUNNING -> RUNNING, and that repeated assignment is how start()
// un-pauses a running session.
void ChargingSession::set_state(ChargingState new_state) {
  if (new_state == ChargingState::PENDING) {
    pause();
    return;
  }
  if (state_ == new_state) {
    paused_ = false;
    return;
  }
  if (!transition_allowed(state_, new_state)) {
    // Refused: the session stays as it was, paused or not.
    module_log().error(logging::Code(111),
                       "Illegal charging state transition {} -> {} (session {}). Ignoring.",
                       name(state_), name(new_state), uuid);
    return;
  }
  paused_ = false;
  module_log().debug("Charging session {}: {} -> {}", uuid, name(state_), name(new_state));
  state_ = new_state;
}

// A paused INITIALIZED session moves to RUNNING here without set_state, so no transition is logged
// for that step.
void ChargingSession::pause() {
  if (is_terminal(state_)) {
    module_log().error(logging::Code(112),
                       "Cannot pause a finished charging session (state={}, session {}).",
                       name(state_), uuid);
    return;
  }
  // Waiting before the first start is not charging time: `started` stays absent.
  if (state_ == ChargingState::INITIALIZED) state_ = ChargingState::RUNNING;
  paused_ = true;
}

void ChargingSession::resume() { paused_ = false; }

// Only the first call stamps the start times, so duration keeps counting from the first start
// across pauses. On a terminal session the RUNNING assignment is refused with error 111, while the
// start time is still stamped if none was set.
void ChargingSession::start() {
  if (!started) {
    started = active_clock().local_now();
    started_monotonic_ = active_clock().monotonic();
  }
  set_state(ChargingState::RUNNING);
}

// Each call overwrites the finish times, so started/finished always hold the latest finish.
// Because finished is set before report(), report prints its final form.
void ChargingSession::finish() {
  finished = active_clock().local_now();
  finished_monotonic_ = active_clock().monotonic();
  module_log().info("Charging session finished");
  if (target_level_reached()) {
    module_log().info("Planned charging target was reached");
    set_state(ChargingState::SUCCESS);
  } else {
    module_log().warning(logging::Code(1), "Charging target not reached");
    set_state(ChargingState::INTERRUPTED);
  }
  report();
}

bool ChargingSession::is_finished() const { return is_terminal(state_); }

bool ChargingSession::is_active_charging() const {
  return state_ == ChargingState::RUNNING && !paused_;
}

bool ChargingSession::needs_reschedule() const { return state_ == ChargingState::INTERRUPTED; }

// --- energy accounting -----------------------------------------------------------------

bool ChargingSession::has_meter() const { return cp->states().totalEnergyConsumed.has_value(); }

double ChargingSession::capacity() const { return car_capacity(*car); }

// Worked case: baseline 100, readings 105 then 2 (meter restarted) then 3. The drop adds 105 - 100
// = 5 kWh to metered_before_restart_ and moves the baseline to 2. The reading of 3 then yields (5
// + 3 - 2) = 6 kWh before the efficiency factor. Because this const read mutates the counters,
// every caller advances them.
double ChargingSession::energy_charged() const {
  const auto& meter = cp->states().totalEnergyConsumed;
  if (!meter) return 0.0;
  const double reading = meter->value;
  if (reading < last_meter_reading_) {
    // The meter counts again from a lower reading (restarted, replaced):
    // what it had counted stays charged, and the count goes on from here.
    if (!meter_restart_warned_) {
      meter_restart_warned_ = true;
      module_log().warning(logging::Code(114),
                           "The charge point's meter reads {} kWh, less than the {} kWh it read "
                           "before (charging session {}). Counting the energy of the session on "
                           "from the new reading.",
                           py(reading), py(last_meter_reading_), uuid);
    }
    metered_before_restart_ += last_meter_reading_ - meter_baseline_;
    meter_baseline_ = reading;
  }
  // Remembered only while the meter state exists, so a meter that vanishes and returns is compared
  // with its last seen reading.
  last_meter_reading_ = reading;
  return (metered_before_restart_ + reading - meter_baseline_) *
         devices::Car::charging_efficiency;
}

double ChargingSession::energy_battery() const {
  return initial_battery_energy + energy_charged();
}

double ChargingSession::battery_level() const {
  const double cap = capacity();
  // Written as a negated comparison so a NaN capacity also takes this branch.
  if (!(cap > 0.0)) {
    // No capacity, no estimate: the car's own report stands.
    if (!capacity_warned_) {
      capacity_warned_ = true;
      module_log().warning(logging::Code(113),
                           "Car capacity is {} kWh. Cannot estimate the battery level of "
                           "charging session {}; using the level the car reports.",
                           py(cap), uuid);
    }
    const double reported = static_cast<double>(car->states().batteryLevel.value);
    return std::clamp(reported, 0.0, 100.0);
  }
  // Worked case: 24 kWh at creation plus 6 kWh charged on a 60 kWh battery gives 50 %.
  const double level = energy_battery() / cap * 100.0;
  if (level > 100.0) {
    module_log().debug(
        "Car consumed more energy than assumed. This might be due to a low charging efficiency "
        "or a bug in the battery level prediction of Tavrik. Setting battery level to 100%.");
    return 100.0;
  }
  // Charging adds energy: the metered energy never counts below 0 (a lower
  // meter reading starts a new baseline), so the estimate stays at or above
  // the level of creation; that is 0 % or more.
  return std::max(level, 0.0);
}

bool ChargingSession::target_level_reached() const {
  return rounded_level(battery_level()) >= target_battery_level;
}

// Worked case: a target of 54 kWh with 30 kWh estimated in the battery leaves 24 kWh.
double ChargingSession::energy_left_to_charge() const {
  return target_battery_energy - energy_battery();
}

// The result is measured up to finished_monotonic_ once a finish is stamped, and up to the live
// monotonic reading before that.
double ChargingSession::duration() const {
  if (!started) return 0.0;
  // The time that passed, on the monotonic reading: a step of the wall clock
  // (time sync, the clocks going back) neither adds nor takes away.
  const double end = finished ? finished_monotonic_ : active_clock().monotonic();
  // Whole microseconds, as the date-times hold them.
  return std::max(0.0, std::nearbyint((end - started_monotonic_) * 1e6) / 1e6);
}

// Each call to battery_level re-reads the meter, so the value compared and the value written come
// from separate reads.
void ChargingSession::update_battery_level() {
  if (car->states().batteryLevel.value != rounded_level(battery_level())) {
    // Read again for the write, as every reader of the level does.
    car->set_battery_level(rounded_level(battery_level()));
  }
}

// --- record and report -----------------------------------------------------------------

json ChargingSession::sync_dict() const {
  // The record is built from live reads. "state" goes through state(), so a paused session writes
  // PENDING's value 6. "energyCharged" is 0 without a meter, and "startedAt" is an empty string
  // before the first start.
  json record = json::object();
  record["batteryLevel"] = rounded_level(battery_level());
  record["duration"] = duration();
  record["energyBattery"] = energy_battery();
  record["energyCharged"] = has_meter() ? json(energy_charged()) : json(0);
  record["finishedAt"] = "00:00";
  record["initialBatteryEnergy"] = initial_battery_energy;
  record["state"] = value(state());
  record["startedAt"] =
      started ? fmt::format("{:02d}:{:02d}", started->hour, started->minute) : std::string();
  return record;
}

// The form is chosen by whether a finish time exists, not by the state.
void ChargingSession::report() const {
  auto& log = module_log();
  log.info("Charging report:");
  log.info("UUID: {}", uuid);
  log.info("Charging state: {}", name(state()));
  if (!finished) {
    log.info("Charging since {}", timedelta_text(duration()));
    log.info("Started at {}", started ? started->str() : std::string("None"));
    log.info("Initial battery energy: {:.2f} kWh", initial_battery_energy);
    log.info("Energy charged: {:.2f} kWh", energy_charged());
    log.info("Current battery energy: {:.2f} kWh", energy_battery());
    log.info("Target battery energy: {:.2f} kWh", target_battery_energy);
    log.info("Battery level: {:.2f} %", battery_level());
    log.info("Target battery level: {:.2f} %", static_cast<double>(target_battery_level));
    log.info("Energy left to be charged: {:.2f} kWh", energy_left_to_charge());
    return;
  }
  if (started) log.info("Started at {}", started->str());
  if (state() == ChargingState::PENDING) log.info("Start pending...");
  log.info("Charging time: {}", timedelta_text(duration()));
  log.info("Initial battery energy: {:.2f} kWh", initial_battery_energy);
  log.info("Energy charged: {:.2f} kWh", energy_charged());
  log.info("Target battery energy: {:.2f} kWh", target_battery_energy);
  log.info("Reached battery energy: {:.2f} kWh", energy_battery());
  log.info("Target battery level: {:.2f} %", static_cast<double>(target_battery_level));
  log.info("Reached battery level: {:.2f} %", battery_level());
  log.info("To be charged energy remaining: {:.2f} kWh", energy_left_to_charge());
}

}  // namespace tavrik
