/*
 * Turns the plant's trace rows into the run's figures. The constructor looks up column positions
 * by name once, then `add_row` takes the rows in time order: three `LimitFigures` follow grid
 * import, the controllable-systems tier and export; surplus energy is summed; each watched load is
 * checked against its minimum on-time and dwell; EV sessions count phase switches. `finish` must
 * follow the last row, since it closes any limit activation still open. A missing optional column
 * reads as 0 or NaN, never as an error.
 */
#include "figures.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tavrik/core/errors.hpp"

namespace tavrik::simulate {

namespace {

// A switch-off this much before the minimum on-time still counts as on time:
// the trace has one row per second, the cycle runs every half second.
constexpr double TOLERANCE_S = 1.0;
// A quantity counts as above its limit when it exceeds it by more than this
// (the devices approach their set-points with a first-order lag).
constexpr double TOLERANCE_W = 1.0;
// The tier aims at the operator's value less 1 %.
constexpr double TIER_MARGIN = 0.99;

// Returns -1 for an absent column; `value_or_zero` and `cell` treat -1 as "no such column".
int find_column(const std::vector<std::string>& columns, const std::string& name) {
  const auto it = std::find(columns.begin(), columns.end(), name);
  return it == columns.end() ? -1 : static_cast<int>(it - columns.begin());
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An absent column or a NaN cell counts as 0, so sums such as production skip devices that report
// nothing.
double value_or_zero(const std::vector<double>& row, int column) {
  if (column < 0) return 0.0;
  const double v = row[static_cast<std::size_t>(column)];
  return std::isnan(v) ? 0.0 : v;
}

// Keeps NaN for an absent column, so a trace without a limit column reads as "no limit" to
// `LimitFigures::add`.
double cell(const std::vector<double>& row, int column) {
  return column < 0 ? std::numeric_limits<double>::quiet_NaN() : row[static_cast<std::size_t>(column)];
}

}  // namespace

// ---------------------------------------------------------------------------
// LimitFigures
// ---------------------------------------------------------------------------

void LimitFigures::add(double t, double quantity, double limit) {
  // NaN means no limit; `limit_` holds the previous row's limit, so comparing them finds a start,
  // an end or a change. Limits NaN, 5000, 5000, 4000 give two activations, the first closed on the
  // 4000 row.
  const bool active = !std::isnan(limit);
  const bool was_active = !std::isnan(limit_);
  if (was_active && (!active || limit != limit_)) close_activation();
  if (active && (!was_active || limit != limit_)) {
    ++activations;
    start_ = t;
    reached_at_.reset();
    last_above_.reset();
  }
  limit_ = limit;
  if (!active) return;
  last_t_ = t;
  // With the 1 W tolerance, 5001.5 W against 5000 W is above; 5000.8 W is not.
  const bool above = quantity > limit + TOLERANCE_W;
  last_row_above_ = above;
  if (above) {
    last_above_ = t;
    // Overshoot and time above count only after the quantity first got within the limit, so the
    // first descent is not an overshoot; each row adds 1 s.
    if (reached_at_) {
      overshoot_W = std::max(overshoot_W, quantity - limit);
      above_s += 1.0;
    }
  } else if (!reached_at_) {
    reached_at_ = t;
  }
}

void LimitFigures::finish() {
  if (!std::isnan(limit_)) close_activation();
  limit_ = std::numeric_limits<double>::quiet_NaN();
}

void LimitFigures::close_activation() {
  // Reach is the time to the first row within the limit. Settle is 1 s past the last row above, so
  // start 100 with the last row above at 130 gives 31; it is NEVER if it ends above or never got
  // within, and 0 if it never went above. Both keep the worst activation.
  const double reach = reached_at_ ? *reached_at_ - start_ : NEVER;
  double settle = 0.0;
  if (last_row_above_ || !reached_at_) {
    settle = NEVER;
  } else if (last_above_) {
    settle = *last_above_ + 1.0 - start_;
  }
  reach_s = std::max(reach_s, reach);
  settle_s = std::max(settle_s, settle);
  last_row_above_ = false;
}

// ---------------------------------------------------------------------------
// TraceFigures
// ---------------------------------------------------------------------------

TraceFigures::TraceFigures(const std::vector<std::string>& columns, std::vector<LoadWatch> watched,
                           const std::vector<std::string>& cls, std::string charge_point) {
  // Only time and grid are required; every other column may be missing.
  col_time_ = find_column(columns, "time");
  col_grid_ = find_column(columns, "grid");
  if (col_time_ < 0 || col_grid_ < 0) throw ValueError("the trace has no time or grid column");
  col_import_ = find_column(columns, "import_limit");
  col_export_ = find_column(columns, "export_limit");
  col_base_ = find_column(columns, "base_load");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (ends_with(columns[i], ".production")) col_production_.push_back(static_cast<int>(i));
  }
  for (const std::string& name : cls) {
    const int c = find_column(columns, name + ".power");
    if (c >= 0) col_cls_.push_back(c);
  }
  if (!charge_point.empty()) {
    col_phases_ = find_column(columns, charge_point + ".phases");
    col_cp_setpoint_ = find_column(columns, charge_point + ".setpoint");
  }
  // Loads without their column are dropped, keeping `loads` and `load_states_` aligned by index.
  for (LoadWatch& load : watched) {
    const std::string column =
        load.name + (load.kind == LoadWatch::Kind::SG_HEAT_PUMP ? ".level" : ".setpoint");
    const int c = find_column(columns, column);
    if (c < 0) continue;
    loads.push_back(std::move(load));
    load_states_.push_back(LoadState{c});
  }
}

void TraceFigures::add_row(const std::vector<double>& row, bool car_plugged) {
  const double t = row[static_cast<std::size_t>(col_time_)];
  // The first row has no interval, so it adds no energy.
  const double dt = first_row_ ? 0.0 : t - last_t_;
  first_row_ = false;
  last_t_ = t;
  const double grid = row[static_cast<std::size_t>(col_grid_)];
  const double import_limit = cell(row, col_import_);
  const bool limited = !std::isnan(import_limit);

  // Limits.
  double production = 0.0;
  for (int c : col_production_) production += value_or_zero(row, c);
  double cls_power = 0.0;
  for (int c : col_cls_) cls_power += value_or_zero(row, c);
  import_grid.add(t, grid, import_limit);
  // A NaN limit times 0.99 stays NaN, so the tier is inactive whenever import is unlimited.
  import_cls.add(t, cls_power - production, import_limit * TIER_MARGIN);
  export_grid.add(t, -grid, cell(row, col_export_));

  // Surplus, energy over the row's interval.
  const double surplus = std::max(0.0, production - value_or_zero(row, col_base_));
  // With 4000 W production, 1000 W base load, grid -2500 W over 3600 s: surplus 3 kWh, of which
  // 2.5 kWh is exported.
  if (surplus > 0.0) {
    const double hours = dt / 3600.0;
    surplus_kWh += surplus * hours / 1000.0;
    surplus_exported_kWh += std::min(surplus, std::max(0.0, -grid)) * hours / 1000.0;
    import_in_surplus_kWh += std::max(0.0, grid) * hours / 1000.0;
  }

  // Loads. A change under an import limit that breaks a minimum time counts
  // once as forced.
  for (std::size_t i = 0; i < loads.size(); ++i) {
    LoadWatch& load = loads[i];
    LoadState& state = load_states_[i];
    const double v = row[static_cast<std::size_t>(state.column)];
    bool on = !std::isnan(v) && v > 0.0;
    // A heat pump row with no level is skipped; level 3 or above counts as on.
    if (load.kind == LoadWatch::Kind::SG_HEAT_PUMP) {
      if (std::isnan(v)) continue;
      on = v >= 3;
    }
    // `on_known` stays false here, so a load on at the start never counts an early off when it
    // first goes off.
    if (!state.seen) {
      // What the run finds at its start has no known age.
      state.seen = true;
      state.on = on;
      state.level = v;
      continue;
    }
    bool dwell_broken = false;
    if (load.kind == LoadWatch::Kind::SG_HEAT_PUMP) {
      if (v != state.level) {
        // The first level change only starts the timer, since the level's age before it is
        // unknown.
        dwell_broken = state.level_known && t - state.level_since < load.min_dwell_s - TOLERANCE_S;
        state.level_known = true;
        state.level_since = t;
      }
      state.level = v;
    }
    bool on_time_broken = false;
    if (on && !state.on) {
      ++load.switch_ons;
      state.on_since = t;
      state.on_known = true;
    } else if (!on && state.on && state.on_known) {
      const double lasted = t - state.on_since;
      load.shortest_on_s = std::min(load.shortest_on_s, lasted);
      // With a 600 s minimum, on at 100 s and off at 650 s lasted 550 s, under 599 s: broken.
      on_time_broken = lasted < load.min_on_s - TOLERANCE_S;
    }
    state.on = on;
    // Under an import limit a break counts once as forced, even if both minimums broke.
    if (limited) {
      if (on_time_broken || dwell_broken) ++load.forced_offs;
    } else {
      if (on_time_broken) ++load.early_offs;
      if (dwell_broken) ++load.dwell_breaks;
    }
  }

  // EV sessions.
  if (limited && value_or_zero(row, col_cp_setpoint_) > import_limit + TOLERANCE_W) {
    ev_setpoint_above_limit_s += 1.0;
  }
  // A session begins on the row the car becomes plugged in.
  if (car_plugged && !plugged_) ev_sessions.push_back(EvSession{t, 0});
  plugged_ = car_plugged;
  const double phases = cell(row, col_phases_);
  // Needs the previous row's phases too, so only changes between consecutive readings count; the
  // interval is measured from the session's second switch on.
  if (car_plugged && !ev_sessions.empty() && !std::isnan(phases) && !std::isnan(phases_) &&
      phases != phases_) {
    EvSession& session = ev_sessions.back();
    if (session.phase_switches > 0) {
      session.shortest_phase_interval_s =
          std::min(session.shortest_phase_interval_s, t - session.last_phase_switch_s);
    }
    ++session.phase_switches;
    session.last_phase_switch_s = t;
  }
  phases_ = phases;
}

void TraceFigures::finish() {
  import_grid.finish();
  import_cls.finish();
  export_grid.finish();
}

double TraceFigures::surplus_used_pct() const {
  // With 3 kWh surplus and 2.5 kWh exported, 16.7 % was used; NaN when there was no surplus.
  if (surplus_kWh <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  return 100.0 * (surplus_kWh - surplus_exported_kWh) / surplus_kWh;
}

}  // namespace tavrik::simulate
