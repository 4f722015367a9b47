// Figures of a closed-loop run, computed from the plant model's trace (the
// rows of sim/plant_model.hpp, one per simulated second) while the run goes
// on: nothing of the trace is kept, so a day of rows costs no memory.
//
// The closed-loop runner (closed_loop.hpp) builds one `TraceFigures` per run
// from the trace's column names and the loads it should watch, hands it every
// row through the plant's trace sink together with whether the car is
// plugged in, and calls `finish()` after the last row.
//
// What is measured (t in s since the scenario start, powers in W):
//   import limit   per activation (the control box's import limit coming into
//                  force or changing value): the time until the grid import
//                  first is at or below the limit (`reach_s`), the time until
//                  it stays there for the rest of the activation (`settle_s`),
//                  and after the first reach the largest excess over the limit
//                  (`overshoot_W`) and the seconds spent above it (`above_s`).
//                  The same for the quantity the grid-limit tier controls: the
//                  summed power of the controllable local systems less the PV
//                  production, against 99 % of the limit (`cls`).
//   export limit   the same for the grid export against the export limit.
//   surplus        PV surplus = PV production above the base load; the share
//                  of its energy that did not go to the grid (the loads and the
//                  battery took it), and the energy imported while there was
//                  surplus (loads drawing more than the surplus).
//   loads          per watched load: switch-ons, switch-offs before the
//                  minimum on-time while no import limit is in force
//                  (flapping), such switch-offs while one is (the grid
//                  operator's limit overrides the minimum on-time). A switch
//                  or charge point is on while its set-point is above 0; an
//                  SG-Ready heat pump is "on" while at level 3 or 4 (Standard,
//                  High; its minimum on-time counts from the step up to 3 or
//                  more), and a level change before its dwell time counts as
//                  a dwell break.
//                  A state the run found at its start has no known age: only
//                  periods that began during the run are judged.
//   EV             per session (the car plugged in): switches of the phase
//                  count the charge point charges on, and the shortest time
//                  between two of them. Over the run: the seconds in which an
//                  import limit was in force and the charge point was switched
//                  on at a set-point power above it (what it would draw from
//                  the grid beyond the limit with a car that takes it).
//
// Times are read at the trace's one-second resolution; a switch-off counts as
// early only when it comes more than a second before its minimum on-time. A
// quantity counts as above its limit when it exceeds it by more than 1 W (the
// devices approach their set-points with a first-order lag).
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavrik::simulate {

inline constexpr double NEVER = std::numeric_limits<double>::infinity();

// One limit (import or export, or the tier's own quantity) over a run.
class LimitFigures {
 public:
  // One row: the quantity and the limit in force (NaN: none).
  void add(double t, double quantity, double limit);
  // Ends an activation still open at the end of the run.
  void finish();

  int activations = 0;
  // Worst over the activations; NEVER when one did not get there.
  double reach_s = 0.0;
  double settle_s = 0.0;
  double overshoot_W = 0.0;
  double above_s = 0.0;

 private:
  void close_activation();

  double limit_ = std::numeric_limits<double>::quiet_NaN();
  double start_ = 0.0;
  double last_t_ = 0.0;
  std::optional<double> reached_at_;
  std::optional<double> last_above_;  // last row above the limit
  bool last_row_above_ = false;
};

struct LoadWatch {
  enum class Kind { SWITCH, CHARGE_POINT, SG_HEAT_PUMP };
  std::string name;  // the thing's trace name
  Kind kind = Kind::SWITCH;
  double min_on_s = 0.0;
  double min_dwell_s = 0.0;  // SG-Ready heat pump only

  // Filled in by the run.
  int switch_ons = 0;
  int early_offs = 0;   // before the minimum on-time, no limit in force
  // Switch-offs before the minimum on-time or level changes before the dwell
  // time while an import limit is in force.
  int forced_offs = 0;
  int dwell_breaks = 0;
  // Shortest completed on-period, s (NEVER when none ended).
  double shortest_on_s = NEVER;
};

struct EvSession {
  double start_s = 0.0;
  int phase_switches = 0;
  // Shortest time between two phase switches of the session, s (NEVER with
  // fewer than two).
  double shortest_phase_interval_s = NEVER;
  double last_phase_switch_s = 0.0;
};

class TraceFigures {
 public:
  TraceFigures() = default;  // no columns yet: fed no rows
  // `columns` as the plant's trace_columns(); `cls` the trace names of the
  // controllable local systems (the tier's controlled devices). Loads whose
  // columns are missing are dropped (ValueError for no "time" or "grid").
  TraceFigures(const std::vector<std::string>& columns, std::vector<LoadWatch> loads,
               const std::vector<std::string>& cls, std::string charge_point = {});

  void add_row(const std::vector<double>& row, bool car_plugged);
  void finish();

  double simulated_s() const { return last_t_; }

  LimitFigures import_grid;
  LimitFigures import_cls;
  LimitFigures export_grid;
  double surplus_kWh = 0.0;
  double surplus_exported_kWh = 0.0;
  double import_in_surplus_kWh = 0.0;
  std::vector<LoadWatch> loads;
  std::vector<EvSession> ev_sessions;
  double ev_setpoint_above_limit_s = 0.0;

  // Share of the PV surplus used in the house, % (NaN without surplus).
  double surplus_used_pct() const;

 private:
  struct LoadState {
    int column = -1;
    bool seen = false;  // a row was read
    bool on = false;
    bool on_known = false;  // the on-period began with a switch-on seen in the run
    double on_since = 0.0;
    double level = std::numeric_limits<double>::quiet_NaN();
    bool level_known = false;  // the level was set during the run
    double level_since = 0.0;
  };

  int col_time_ = -1, col_grid_ = -1, col_import_ = -1, col_export_ = -1, col_base_ = -1;
  std::vector<int> col_production_;
  std::vector<int> col_cls_;
  int col_phases_ = -1;
  int col_cp_setpoint_ = -1;
  std::vector<LoadState> load_states_;
  bool plugged_ = false;
  double phases_ = std::numeric_limits<double>::quiet_NaN();
  double last_t_ = 0.0;
  bool first_row_ = true;
};

}  // namespace tavrik::simulate
