// The closed-loop figures on hand-made traces: when a limit counts as reached
// and held, which switch-offs count as flapping, phase switches per session,
// the share of surplus used.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "figures.hpp"
#include "tavrik/core/errors.hpp"

namespace tavrik::simulate {
namespace {

constexpr double NONE = std::numeric_limits<double>::quiet_NaN();

struct LimitCase {
  const char* name;
  std::vector<std::vector<double>> rows;  // t, quantity, limit
  int activations;
  double reach_s, settle_s, overshoot_W, above_s;
};

TEST(LimitFiguresTest, ReachSettleAndOvershootPerActivation) {
  const std::vector<LimitCase> cases = {
      {"below from the start", {{0, 50, 100}, {1, 60, 100}}, 1, 0, 0, 0, 0},
      {"down after 3 s and held", {{0, 300, 100}, {1, 200, 100}, {2, 150, 100}, {3, 90, 100}, {4, 95, 100}},
       1, 3, 3, 0, 0},
      {"a second excursion after the first reach",
       {{0, 300, 100}, {1, 80, 100}, {2, 180, 100}, {3, 150, 100}, {4, 100, 100}, {5, 90, 100}},
       1, 1, 4, 80, 2},
      {"within a watt of the limit counts as held", {{0, 100.5, 100}, {1, 100.9, 100}}, 1, 0, 0, 0, 0},
      {"never down", {{0, 300, 100}, {1, 200, 100}}, 1, NEVER, NEVER, 0, 0},
      {"up again at the end", {{0, 50, 100}, {1, 150, 100}}, 1, 0, NEVER, 50, 1},
      {"no limit in force", {{0, 300, NONE}, {1, 300, NONE}}, 0, 0, 0, 0, 0},
      {"two activations, the worst counts",
       {{0, 300, 100}, {1, 90, 100}, {2, 500, NONE}, {3, 500, 200}, {4, 400, 200}, {5, 300, 200},
        {6, 150, 200}},
       2, 3, 3, 0, 0},
      {"a new value starts a new activation",
       {{0, 90, 100}, {1, 90, 100}, {2, 90, 50}, {3, 90, 50}, {4, 40, 50}}, 2, 2, 2, 0, 0},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    LimitFigures f;
    for (const auto& r : c.rows) f.add(r[0], r[1], r[2]);
    f.finish();
    EXPECT_EQ(f.activations, c.activations);
    EXPECT_EQ(f.reach_s, c.reach_s);
    EXPECT_EQ(f.settle_s, c.settle_s);
    EXPECT_DOUBLE_EQ(f.overshoot_W, c.overshoot_W);
    EXPECT_EQ(f.above_s, c.above_s);
  }
}

// A trace with one of each watched kind, rows built by column name.
class TraceFiguresTest : public ::testing::Test {
 protected:
  const std::vector<std::string> columns = {
      "time",         "grid",          "import_limit", "export_limit", "base_load",
      "pv.production", "pv.setpoint",  "bat.power",    "bat.setpoint", "sw.power",
      "sw.setpoint",  "hp.power",      "hp.setpoint",  "hp.level",     "cp.power",
      "cp.setpoint",  "cp.phases",     "cp.current"};

  TraceFigures make() {
    std::vector<LoadWatch> loads = {
        {"sw", LoadWatch::Kind::SWITCH, 30.0},
        {"hp", LoadWatch::Kind::SG_HEAT_PUMP, 900.0, 600.0},
        {"cp", LoadWatch::Kind::CHARGE_POINT, 300.0},
        {"gone", LoadWatch::Kind::SWITCH, 30.0},  // no columns: dropped
    };
    return TraceFigures(columns, loads, {"bat", "hp", "cp"}, "cp");
  }

  // Row at time t: every cell empty but the ones given.
  std::vector<double> row(double t, std::initializer_list<std::pair<const char*, double>> cells) {
    std::vector<double> r(columns.size(), NONE);
    r[0] = t;
    r[1] = 0.0;
    for (const auto& [name, value] : cells) {
      const auto it = std::find(columns.begin(), columns.end(), name);
      r[static_cast<std::size_t>(it - columns.begin())] = value;
    }
    return r;
  }
};

TEST_F(TraceFiguresTest, NeedsTimeAndGrid) {
  EXPECT_THROW(TraceFigures({"time", "import_limit"}, {}, {}), ValueError);
}

TEST_F(TraceFiguresTest, SwitchOffsBeforeTheMinimumOnTimeAreFlappingUnlessALimitForcesThem) {
  TraceFigures f = make();
  ASSERT_EQ(f.loads.size(), 3u);
  const auto sw = [&](double t, double setpoint, double limit = NONE) {
    f.add_row(row(t, {{"sw.setpoint", setpoint}, {"import_limit", limit}}), false);
  };
  sw(0, 1000);  // on when the run starts: its age is unknown
  sw(5, 0);     // not judged
  sw(10, 1000);
  sw(20, 0);  // 10 s of 30: flapping
  sw(30, 1000);
  sw(70, 0);  // 40 s: fine
  sw(80, 1000);
  sw(90, 0, 4200);  // under an import limit: forced
  sw(100, 1000);
  sw(129, 0);  // 29 s: within the second of tolerance
  f.finish();
  const LoadWatch& s = f.loads[0];
  EXPECT_EQ(s.switch_ons, 4);
  EXPECT_EQ(s.early_offs, 1);
  EXPECT_EQ(s.forced_offs, 1);
  EXPECT_EQ(s.shortest_on_s, 10.0);
}

TEST_F(TraceFiguresTest, HeatPumpRaisedPeriodsAndDwellTimes) {
  TraceFigures f = make();
  const auto hp = [&](double t, double level) { f.add_row(row(t, {{"hp.level", level}}), false); };
  hp(0, 2);
  hp(1, 3);     // from the level found at the start: no dwell judged
  hp(700, 2);   // raised for 699 s of 900: early
  hp(800, 4);   // 100 s at 2: dwell break
  hp(1500, 3);  // 700 s at 4
  hp(1700, 2);  // 200 s at 3: dwell break; raised for 900 s
  f.finish();
  const LoadWatch& h = f.loads[1];
  EXPECT_EQ(h.switch_ons, 2);
  EXPECT_EQ(h.early_offs, 1);
  EXPECT_EQ(h.dwell_breaks, 2);
  EXPECT_EQ(h.shortest_on_s, 699.0);
}

TEST_F(TraceFiguresTest, PhaseSwitchesCountPerPluggedSession) {
  TraceFigures f = make();
  const auto cp = [&](double t, double phases, bool plugged) {
    f.add_row(row(t, {{"cp.phases", phases}}), plugged);
  };
  cp(0, 3, false);
  cp(1, 3, true);
  cp(10, 1, true);
  cp(40, 3, true);
  cp(50, 1, false);  // unplugged: not counted
  cp(60, 1, true);
  cp(70, 3, true);
  f.finish();
  ASSERT_EQ(f.ev_sessions.size(), 2u);
  EXPECT_EQ(f.ev_sessions[0].phase_switches, 2);
  EXPECT_EQ(f.ev_sessions[0].shortest_phase_interval_s, 30.0);
  EXPECT_EQ(f.ev_sessions[1].phase_switches, 1);
  EXPECT_EQ(f.ev_sessions[1].shortest_phase_interval_s, NEVER);
}

TEST_F(TraceFiguresTest, ChargerOnAboveTheImportLimit) {
  TraceFigures f = make();
  const auto cp = [&](double t, double setpoint, double limit) {
    f.add_row(row(t, {{"cp.setpoint", setpoint}, {"import_limit", limit}}), true);
  };
  cp(0, 11040, NONE);   // no limit in force
  cp(1, 11040, 4000);   // on above it
  cp(2, 4140, 4000);    // the minimum is above it too
  cp(3, 4000.5, 4000);  // within a watt
  cp(4, 0, 4000);       // off
  cp(5, 4140, 4200);
  f.finish();
  EXPECT_EQ(f.ev_setpoint_above_limit_s, 2.0);
}

TEST_F(TraceFiguresTest, SurplusShareAndTheTiersQuantity) {
  TraceFigures f = make();
  // An hour of 600 W surplus (1000 W PV, 400 W base load), half of it exported.
  f.add_row(row(0, {{"pv.production", 1000}, {"base_load", 400}}), false);
  std::vector<double> r = row(3600, {{"pv.production", 1000}, {"base_load", 400}});
  r[1] = -300.0;
  f.add_row(r, false);
  // Then an import limit: 4000 W of controllable load and 1000 W of PV
  // against 99 % of 3000 W is 30 W above it.
  f.add_row(row(3601, {{"import_limit", 3000}, {"pv.production", 1000}, {"base_load", 1000},
                       {"bat.power", -500},
                       {"hp.power", 1500}, {"cp.power", 3000}}),
            false);
  f.finish();
  EXPECT_DOUBLE_EQ(f.surplus_kWh, 0.6);
  EXPECT_DOUBLE_EQ(f.surplus_exported_kWh, 0.3);
  EXPECT_DOUBLE_EQ(f.surplus_used_pct(), 50.0);
  EXPECT_EQ(f.import_cls.activations, 1);
  EXPECT_EQ(f.import_cls.reach_s, NEVER);
  EXPECT_EQ(f.import_grid.reach_s, 0.0);  // the grid row itself reads 0 W
}

}  // namespace
}  // namespace tavrik::simulate
