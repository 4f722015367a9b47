// One EV charging session between a car and the charge point: its lifecycle
// and its energy accounting.
//
// The charge-point controller creates a session when its schedule asks for
// charging energy and it holds none, starts it when charging begins, pauses
// and resumes it once per cycle while it waits (PV surplus, a price, a
// schedule window), and finishes it when it disables itself. The energy
// manager reads `needs_reschedule` and `is_finished` once per cycle before the
// controllers run (a rescheduling, or dropping the session) and writes
// `sync_dict` into nymea's charging-session record every cycle while the
// controller holds the session.
//
// Lifecycle. The stored state moves along a fixed table:
//   INITIALIZED -> RUNNING, SUCCESS, INTERRUPTED, FAILED
//   RUNNING     -> SUCCESS, INTERRUPTED, FAILED
//   SUCCESS, INTERRUPTED, FAILED, INACTIVE: terminal (no way out)
// Pausing is a flag beside the state: a paused session is stored RUNNING and
// reads PENDING through `state()`; PENDING is never stored. A refused
// transition is logged (error 111) and ignored, pausing a finished session is
// logged (error 112) and ignored: no lifecycle operation throws, so one
// misbehaving charge point cannot stop the control loop. An accepted (or
// unchanged) assignment clears the pause flag; a refused one leaves the
// session exactly as it was, paused or not.
//
// Energy accounting, kWh. The car's level is not measured while it charges;
// the session estimates it from two baselines fixed at creation:
//   initial_battery_energy    = car batteryLevel % x capacity kWh x 0.01
//   cp_initial_battery_energy = the charge point's totalEnergyConsumed (0 without it)
//   energy_charged  = (meter now - meter baseline) x Car::charging_efficiency
//   energy_battery  = initial_battery_energy + energy_charged
//   battery_level   = energy_battery / capacity x 100, in % and kept within 0..100
// `update()` writes the rounded level (half to even) to the car whenever the
// car reports another value, so the next session starts from the estimate.
// A car capacity of 0 or less gives no estimate: the level reads as the car's
// own report (nothing is written) and a warning (113) is logged once. A meter
// that reads less than it read before (restarted or replaced) starts a new
// baseline at that reading, keeping what it had counted (warning 114 once):
// charging never lowers the estimate below the level of creation.
//
// Everything but the baselines, the state, the pause flag and the start and
// finish times is derived on each read (meter, capacity, clock). Times are
// local wall-clock date-times; the duration counts the seconds that passed on
// the clock's monotonic reading, whatever steps the wall clock takes.
//
// Messages go to the logger "tavrik.charging". The session reads its devices'
// snapshots without guarding them: the controller creates it only with an
// assigned car whose states are known. Device command failures (the car's
// `set_battery_level`) reach the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik {

namespace devices {
class Car;
class ChargePoint;
}  // namespace devices

// The session's state; the value is the wire value of the record's "state".
enum class ChargingState : int {
  INITIALIZED = 1,  // created, not yet running
  RUNNING = 2,      // charging, or waiting with the pause flag
  SUCCESS = 3,      // terminal: target reached or marked successful
  INTERRUPTED = 4,  // terminal: target missed; asks for a new plan
  FAILED = 5,       // terminal; nothing in the system assigns it
  PENDING = 6,      // never stored: how a paused session reads
  INACTIVE = 7,     // nothing leads into it
};

constexpr int value(ChargingState s) { return static_cast<int>(s); }
// The member's name ("RUNNING").
std::string_view name(ChargingState s);
// Whether the stored state `from` may be followed by `to`.
bool transition_allowed(ChargingState from, ChargingState to);
// SUCCESS, INTERRUPTED and FAILED.
bool is_terminal(ChargingState s);

class ChargingSession {
 public:
  // `car` and `cp` must outlive the session. `req_energy` in kWh as the
  // charge point delivers it (before losses), +infinity for no target;
  // `target_time` "HH:MM:SS", stored only.
  ChargingSession(devices::Car& car, devices::ChargePoint& cp, std::string uuid,
                  double req_energy, std::string target_time);
  ChargingSession(const ChargingSession&) = delete;
  ChargingSession& operator=(const ChargingSession&) = delete;

  // --- lifecycle -----------------------------------------------------------------------
  // PENDING while paused, else the stored state.
  ChargingState state() const;
  // The guarded transition: PENDING pauses; the stored state again clears the
  // pause flag; another state is stored (clearing the flag) when the table
  // allows it, else refused with error 111.
  void set_state(ChargingState new_state);
  // Sets the pause flag (an INITIALIZED session becomes RUNNING first);
  // error 112 and nothing else on a finished session.
  void pause();
  // Clears the pause flag.
  void resume();
  // Records the first start time and assigns RUNNING.
  void start();
  // Records the finish time, assigns SUCCESS or INTERRUPTED by the target
  // test and logs the final report.
  void finish();

  bool is_finished() const;        // the stored state is terminal
  bool is_paused() const { return paused_; }
  bool is_active_charging() const; // RUNNING and not paused
  bool needs_reschedule() const;   // INTERRUPTED

  // --- energy accounting (kWh, %) --------------------------------------------------------
  double energy_charged() const;
  double energy_battery() const;
  // The estimate in %, within 0..100 (see the top of this file).
  double battery_level() const;
  // The rounded level is at or above target_battery_level.
  bool target_level_reached() const;
  // Not clamped: negative past the target, infinite without one.
  double energy_left_to_charge() const;
  // Seconds since the start (until the finish once finished); 0 before the
  // first start.
  double duration() const;

  // Writes the rounded level to the car when the car reports another value.
  void update_battery_level();
  // The per-cycle update (the level write).
  void update() { update_battery_level(); }

  // nymea's charging-session record: "batteryLevel", "duration",
  // "energyBattery", "energyCharged", "finishedAt", "initialBatteryEnergy",
  // "state", "startedAt". A new object on every read.
  json sync_dict() const;
  // Logs the report, one info line per item: the running form while not
  // finished, the final form afterwards.
  void report() const;

  // --- fields -------------------------------------------------------------------------
  devices::Car* const car;
  devices::ChargePoint* const cp;
  const std::string uuid;
  const double req_energy;
  const std::string target_time;
  // Battery energy at creation; the controller's car-full rule sets the full
  // capacity just before it finishes the session.
  double initial_battery_energy;
  // The charge point's meter at creation (0 without a meter state).
  const double cp_initial_battery_energy;
  // initial_battery_energy + req_energy x charging efficiency (infinite
  // without a target).
  const double target_battery_energy;
  // %, not capped: a request beyond the capacity gives more than 100.
  const int target_battery_level;
  // Local date-times of the first start and of the latest finish.
  std::optional<DateTime> started;
  std::optional<DateTime> finished;

 private:
  bool has_meter() const;
  // The car's capacity, kWh.
  double capacity() const;

  // The clock's monotonic reading at `started` and `finished`: the duration.
  double started_monotonic_ = 0.0;
  double finished_monotonic_ = 0.0;
  ChargingState state_ = ChargingState::INITIALIZED;
  bool paused_ = false;
  mutable bool capacity_warned_ = false;
  // The meter's count: a reading below the one before (a restarted or
  // replaced meter) keeps what was counted and counts on from that reading
  // (warning 114 once). Updated by every read of the energy.
  mutable double meter_baseline_;
  mutable double last_meter_reading_;
  mutable double metered_before_restart_ = 0.0;
  mutable bool meter_restart_warned_ = false;
};

// A time span as the daemon shows it: "1:02:03", "0:00:05.250000",
// "1 day, 0:00:05", "2 days, 3:04:05".
std::string timedelta_text(double seconds);

}  // namespace tavrik
