// The shipped scenarios in closed loop: the simulate program (built with
// optimisation) runs the real energy manager against the plant model in
// simulated time, and each test checks its summary line against what the
// system's own rules promise. Every test prints its scenario's summary line,
// so the figures can be compared across changes.
//
// Promised in every scenario: no load switched off before its minimum
// on-time, no SG-Ready level left before its dwell time (both unless the grid
// operator's import limit forces it), no error logged, no crash.
//
// The import limit (import_limit.json: 4200 W while the car charges at 11 kW
// and the heat pump runs). The grid-limit tier does not hold the grid import
// but the summed draw of the controllable local systems less the PV
// production, at 99 % of the operator's value; base load and other loads come
// on top. How many cycles its rules need to get there:
//   - one cycle per lower-priority device in front of the charge point: a
//     limit first capped at the device's present draw frees at least the
//     device's room (battery 5000 W, heating rod 3000 W), more than the
//     largest PID output (MAX_DOWN_LIMIT, 2000 W), and so ends the pass;
//     the SG-Ready heat pump takes two steps (none -> 2 -> 1), each ending
//     its pass: 4 cycles;
//   - then the charge point's limit falls by the PID output each cycle. With
//     Ki = 0 the output is Kp (0.05) times the excess of the measured draw
//     over the set-point, less the derivative term (Kd 0.005 over the 0.5 s
//     cycle: at most 1 % of the draw's fall per cycle). As the measured draw
//     trails a falling limit from above, the limit's excess over the charge
//     point's share shrinks at least by the factor 1 - 0.99 Kp per cycle.
//     The charger draws whole amperes, so the draw is at the set-point once
//     that excess is below one ampere on three phases (690 W): from
//     11040 W - 4158 W plus the heat pump's 1200 W still drawn, 8082 W,
//     that is ceil(ln(690 / 8082) / ln(1 - 0.99 Kp)) = 49 cycles;
//   - the devices follow with the plant's first-order lag (2 s): five time
//     constants, 20 cycles.
// Bound: 4 + 49 + 20 = 73 cycles (36.5 s). After that the quantity stays at
// its set-point (within a watt) while the limit is in force.
//
// A heating rod whose set-point starts at 500 W under an import limit of
// 300 W (heating_rod_below_min.json: the rod draws 3 kW of PV surplus when
// clouds and the limit come together; base load 100 W). The rod can only be
// off: the tier lowers its limit by the PID output each cycle, from the 3000 W
// it draws, and once the limit falls below 500 W the rod's external control
// goes off. By the reasoning above the limit's excess over the set-point
// (297 W) shrinks at least by 1 - 0.99 Kp per cycle, from 2703 W to the
// 203 W that separate the set-point from the rod's minimum: 51 cycles; then
// the rod runs down with the plant's lag, 20 cycles. The grid import (the
// base load alone) then stays below the limit; once the limit is lifted the
// rod takes the surplus again.
//
// The export limit with nothing to take the surplus
// (export_limit_loads_off.json: 8 kW PV, full battery, the loads' use cases
// off, 5400 W): the tier gives the export-limiting inverter the set-point
// (99 % of the limit) in the first cycle that reads the control box; the next
// cycle's poll is the earliest the write can show, and the inverter follows
// with the plant's lag: 2 cycles + 20 cycles.
//
// EV phase switching under clouds (cloud_phase_switching.json): every phase
// decision restarts the minimum on-time lock (durationMinAfterTurnOn, 300 s),
// and a decision to 1 or 3 phases while charging on surplus waits for it; a
// decision from 0 phases does not. So at most two decisions, and with them
// phase changes of the charger, per lock and one more: 2 * 3600 / 300 + 1.
//
// A full car and a limit below the charger's minimum
// (full_car_import_limit.json: an hour, the car plugged in at 100 %, no
// optimisation; 4000 W from minute 20 to 30, the charger takes 4140 W at
// least): the charger is switched on when the car is plugged in (nothing
// tells yet that it is full) and off when the car has drawn nothing for two
// minutes, and stays off: at most one switch-on, one session, and never on
// at a set-point above the limit while it holds.
//
// Memory (quiet_day.json, shortened to two hours here; the full day is a run
// of the simulate program): the resident size after the second hour may
// exceed the one after the first hour by at most 256 kB, which a leak of
// 36 bytes per cycle would pass.
//
// Known faults of the control are listed in KNOWN_FAULTS: the checks they
// break are reported and skipped while the fault shows, and the test fails
// once the fault is gone, so the entry is removed and the checks run again.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/child_process.hpp"
#include "fakes/scratch_dir.hpp"
#include "sim/paths.hpp"
#include "tavrik/power_flow/limit_tier.hpp"

namespace {

using namespace tavrik::power_flow::power_flow_constrains;

const std::string TOOL = tavrik::sim::binary_dir() + "/simulate";
const std::string SCENARIOS = tavrik::sim::source_dir() + "/sim/scenarios";
constexpr double CYCLE_S = 0.5;

// One summary line: "NAME key=value ...".
struct Summary {
  std::string line;
  std::map<std::string, std::string> fields;

  bool has(const std::string& key) const { return fields.count(key) > 0; }
  // The value as a number ("never" is infinity); fails the test when absent.
  double operator[](const std::string& key) const {
    const auto it = fields.find(key);
    if (it == fields.end()) {
      ADD_FAILURE() << "no " << key << " in: " << line;
      return std::nan("");
    }
    if (it->second == "never") return INFINITY;
    return std::stod(it->second);
  }
  // The names of the watched loads ("<name>_early_off" keys).
  std::vector<std::string> loads() const {
    std::vector<std::string> out;
    const std::string suffix = "_early_off";
    for (const auto& [key, value] : fields) {
      if (key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(key.substr(0, key.size() - suffix.size()));
      }
    }
    return out;
  }
};

struct ToolRun {
  int status = -1;  // exit status
  std::string out, err;
};

// Runs simulate with the arguments to its end.
ToolRun run_tool(std::vector<std::string> args) {
  const tavrik::testing::ScratchDir dir("closed-loop");
  tavrik::testing::ChildProcess tool(TOOL, std::move(args), dir, "simulate");
  ToolRun run;
  run.status = tool.wait();
  run.out = tool.out();
  run.err = tool.err();
  return run;
}

// Runs simulate on a shipped scenario; the parsed summary line, its standard
// error in `err`.
std::optional<Summary> simulate(const std::string& scenario, std::optional<double> hours,
                                std::string& err) {
  std::vector<std::string> args = {SCENARIOS + "/" + scenario + ".json"};
  if (hours) {
    args.push_back("--hours");
    args.push_back(fmt::format("{}", *hours));
  }
  const ToolRun run = run_tool(args);
  err = run.err;
  if (run.status != 0) return std::nullopt;
  Summary s;
  s.line = run.out.substr(0, run.out.find('\n'));
  std::istringstream words(s.line);
  std::string word;
  words >> word;  // the scenario's name
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) s.fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return s;
}

// A fault of the control that a scenario shows today: `shows` tells whether
// the run still shows it, `breaks` names the checks it makes fail.
struct KnownFault {
  std::string scenario;
  std::string what;
  std::function<bool(const Summary&)> shows;
  std::vector<std::string> breaks;
};

// How long the charger stays off when the limit leaves it less than its
// minimum current (the charge-point controller's hold).
constexpr double CP_OFF_HOLD_S = 60.0;

const std::vector<KnownFault>& known_faults() {
  static const std::vector<KnownFault> faults = {
  };
  return faults;
}

struct Case {
  std::string scenario;
  std::optional<double> hours;  // none: the scenario's own length
  std::function<void(const Summary&)> check;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.scenario; }

class ClosedLoop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(TOOL)) << TOOL << " is missing: build the simulate target";
  }
};

// The import-limit bound of the header comment, from the tier's constants.
double import_bound_cycles() {
  const double structural = 4;
  const double excess = 11040.0 - 4200.0 * SAFETY_MARGIN + 1200.0;
  const double step = 690.0;
  const double proportional =
      std::ceil(std::log(step / excess) / std::log(1.0 - 0.99 * PID_KP));
  const double lag = 5 * 2.0 / CYCLE_S;
  return structural + proportional + lag;
}

// The bound of the heating rod below its minimum, as above.
double rod_bound_cycles() {
  const double setpoint = 300.0 * SAFETY_MARGIN;
  const double proportional =
      std::ceil(std::log((500.0 - setpoint) / (3000.0 - setpoint)) / std::log(1.0 - 0.99 * PID_KP));
  const double lag = 5 * 2.0 / CYCLE_S;
  return proportional + lag;
}

bool fault_breaks(const Summary& s, const std::string& scenario, const std::string& check) {
  for (const KnownFault& f : known_faults()) {
    if (f.scenario != scenario || !f.shows(s)) continue;
    for (const std::string& b : f.breaks) {
      if (b == check) return true;
    }
  }
  return false;
}

// Checks `key` == 0 unless a known fault of the scenario breaks it.
void expect_zero(const Summary& s, const std::string& scenario, const std::string& key) {
  if (fault_breaks(s, scenario, key)) return;
  EXPECT_EQ(s[key], 0.0) << key << " in: " << s.line;
}

TEST_P(ClosedLoop, KeepsWhatTheRulesPromise) {
  const Case& c = GetParam();
  std::string err;
  const std::optional<Summary> s = simulate(c.scenario, c.hours, err);
  ASSERT_TRUE(s) << "simulate failed on " << c.scenario << ":\n" << err;
  std::cout << s->line << std::endl;

  for (const KnownFault& f : known_faults()) {
    if (f.scenario != c.scenario) continue;
    if (f.shows(*s)) {
      std::cout << "KNOWN FAULT (" << c.scenario << "): " << f.what << "\n" << err;
    } else {
      ADD_FAILURE() << "The known fault of " << c.scenario
                    << " no longer shows: remove it from known_faults() so its checks run again. "
                    << f.what;
    }
  }

  expect_zero(*s, c.scenario, "crashes");
  expect_zero(*s, c.scenario, "errors");
  for (const std::string& load : s->loads()) {
    expect_zero(*s, c.scenario, load + "_early_off");
    if (s->has(load + "_dwell_breaks")) expect_zero(*s, c.scenario, load + "_dwell_breaks");
  }
  if (c.check) c.check(*s);
}

const std::vector<Case> CASES = {
    {"import_limit", std::nullopt,
     [](const Summary& s) {
       EXPECT_LE(s["import_cls_reach_s"] / CYCLE_S, import_bound_cycles()) << s.line;
       // While the heat pump runs down, the charge point's share dips under
       // its minimum current and the charger goes off for a minute; the tier
       // relaxes the idle charger's limit meanwhile, so when it comes back the
       // tier enforces the limit once more, within the same bound. After that
       // the draw stays at or below the limit.
       EXPECT_LE(s["import_cls_settle_s"],
                 s["import_cls_reach_s"] + CP_OFF_HOLD_S + import_bound_cycles() * CYCLE_S)
           << s.line;
     }},
    {"heating_rod_below_min", std::nullopt,
     [](const Summary& s) {
       EXPECT_LE(s["import_settle_s"] / CYCLE_S, rod_bound_cycles()) << s.line;
       // Back on the surplus after the limit (else it would be about 44 %).
       EXPECT_GT(s["surplus_used_pct"], 80.0) << s.line;
     }},
    {"export_limit", std::nullopt,
     [](const Summary& s) {
       EXPECT_EQ(s["export_above_s"], 0.0) << s.line;
       EXPECT_GT(s["surplus_used_pct"], 90.0) << s.line;
     }},
    {"export_limit_loads_off", std::nullopt,
     [](const Summary& s) {
       EXPECT_LE(s["export_reach_s"] / CYCLE_S, 2 + 5 * 2.0 / CYCLE_S) << s.line;
       EXPECT_EQ(s["export_above_s"], 0.0) << s.line;
     }},
    {"cloud_phase_switching", std::nullopt,
     [](const Summary& s) {
       EXPECT_EQ(s["ev_sessions"], 1.0) << s.line;
       EXPECT_GE(s["ev_phase_switches"], 1.0) << "no phase switch under clouds: " << s.line;
       EXPECT_LE(s["ev_phase_switches_max"], 2 * 3600.0 / 300.0 + 1) << s.line;
     }},
    // The morning of the PV day: the three loads come on as the sun rises.
    {"pv_day", 5.0,
     [](const Summary& s) {
       EXPECT_GE(s["pool_pump_on"], 1.0) << s.line;
       EXPECT_GE(s["dehumidifier_on"], 1.0) << s.line;
       EXPECT_GT(s["surplus_used_pct"], 90.0) << s.line;
     }},
    {"full_car_import_limit", std::nullopt,
     [](const Summary& s) {
       EXPECT_LE(s["wallbox_on"], 1.0) << "the charger's relay cycles: " << s.line;
       EXPECT_EQ(s["ev_sessions"], 1.0) << s.line;
       EXPECT_EQ(s["ev_setpoint_above_limit_s"], 0.0) << s.line;
       EXPECT_EQ(s["import_above_s"], 0.0) << s.line;
     }},
    {"quiet_day", 2.0,
     [](const Summary& s) {
       EXPECT_LE(s["rss_end_kB"] - s["rss_1h_kB"], 256.0) << s.line;
     }},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, ClosedLoop, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.scenario;
                         });

// Every scenario shipped in sim/scenarios runs in the suite.
TEST(ClosedLoopSuite, CoversEveryShippedScenario) {
  for (const auto& entry : std::filesystem::directory_iterator(SCENARIOS)) {
    if (entry.path().extension() != ".json") continue;
    const std::string name = entry.path().stem().string();
    EXPECT_TRUE(std::any_of(CASES.begin(), CASES.end(),
                            [&](const Case& c) { return c.scenario == name; }))
        << name << " has no case in the closed-loop suite";
  }
}

// The demo's sunny noon for 15 minutes: the car charges on surplus with two
// delayed phase changes of 300 s each. A condition that holds over many
// cycles is logged once when it starts, not every cycle: no warning comes
// more than a few times (simulate lists the most frequent ones on standard
// error, "<count> x <level> <message>").
TEST(SimulateTool, TheDemoLogsALastingConditionOnce) {
  ASSERT_TRUE(std::filesystem::exists(TOOL)) << TOOL << " is missing: build the simulate target";
  const ToolRun run =
      run_tool({tavrik::sim::source_dir() + "/sim/demo/scenario.json", "--hours", "0.25"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::cout << run.out.substr(0, run.out.find('\n')) << "\n" << run.err;
  std::istringstream lines(run.err);
  std::string line;
  int listed = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    long count = 0;
    std::string x;
    if (!(words >> count >> x) || x != "x") continue;
    ++listed;
    EXPECT_LE(count, 5) << line;
  }
  EXPECT_GT(listed, 0);
  const auto at = run.out.find(" warnings=");
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_LE(std::stol(run.out.substr(at + 10)), 30) << run.out;
}

TEST(SimulateTool, BadInputEndsWithStatus2) {
  ASSERT_TRUE(std::filesystem::exists(TOOL)) << TOOL << " is missing: build the simulate target";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("simulate-bad-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string open_ended = (dir / "open.json").string();
  std::ofstream(open_ended) << R"({"description": "x", "household": ")"
                            << tavrik::sim::households_dir() << R"(/household_sim.json", "events": []})";
  const std::string no_household = (dir / "alone.json").string();
  std::ofstream(no_household) << R"({"description": "x", "duration": 10, "events": []})";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/nonexistent/scenario.json"}, "simulate: "},
      {{open_ended}, "open-ended"},
      {{no_household}, "names no household"},
      {{SCENARIOS + "/import_limit.json", "--hours", "-1"}, "--hours"},
      {{SCENARIOS + "/import_limit.json", "--log", "LOUD"}, "simulate: "},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args.front());
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
