// The controllable pass: the control power handed down a priority list to the
// continuously controllable loads, with the battery's reserve; and the
// battery-ordered list of a fully managed battery.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "power_flow/support.hpp"

namespace tavrik::pftest {
namespace {

using Deltas = std::vector<std::pair<double, double>>;  // (delta, power to steal)
using Ids = std::vector<std::string>;

// Every row uses the same household: heating rods A, B, C (controllable),
// battery "bat" and "bat2", switch "sw", SG-Ready heat pump "hp".
struct PassCase {
  const char* name;
  Ids list;                              // visiting order
  // Control power that starts the pass. Its sign picks the branch, and a positive value is the
  // first delta offered, as the 300 that reaches A in the first row.
  double control;
  // A battery below its threshold works from this net control power. With net 250 and reserve 100,
  // A after the battery is offered 250 - 100 = 150.
  double net;
  std::map<std::string, double> rests;   // scripted accumulate_power_delta answers
  std::set<std::string> disabled;        // run the real ramp with enabled = false
  // One flag per threshold index. A true entry at the index the pass reaches means the battery
  // reserves nothing, as in the row where A keeps the whole 400.
  std::vector<bool> bat_reached{false};  // by threshold index
  std::vector<bool> bat2_reached{false, false};
  double reserve = 100;                  // bat's preserve_battery_control_margin takes this
  bool fully_managed = false;
  std::map<std::string, Deltas> offered;  // expected accumulate calls (others: none)
  // What the pass returns: the rest left by the last load visited, or the whole control power when
  // no controllable load takes part (300 for the switch and heat pump row).
  double result = 0;
  std::vector<int> bat_indices{};
  std::vector<int> bat2_indices{};
};

class ControllablePassTest : public PowerFlowTest {};

TEST_F(ControllablePassTest, PassTable) {
  const PassCase cases[] = {
      {.name = "A takes everything: B gets nothing",
       .list = {"A", "B"}, .control = 300, .net = 0, .rests = {{"A", 0}, {"B", 0}},
       .offered = {{"A", {{300, 400}}}}, .result = 0},
      {.name = "a disabled load hands the delta on",
       .list = {"A", "B"}, .control = 300, .net = 0, .rests = {{"B", 0}}, .disabled = {"A"},
       .offered = {{"A", {{300, 400}}}, {"B", {{300, 0}}}}, .result = 0},
      {.name = "negative: a rest of 0 goes on, the next may steal from the one after it",
       .list = {"B", "A", "C"}, .control = -300, .net = 0,
       .rests = {{"B", 0}, {"A", -200}, {"C", 0}},
       .offered = {{"B", {{-300, 800}}}, {"A", {{0, 700}}}, {"C", {{-200, 0}}}}, .result = 0},
      {.name = "negative, nothing after the last load: it steals nothing",
       .list = {"B", "A"}, .control = -300, .net = 0, .rests = {{"B", 0}, {"A", 0}},
       .offered = {{"B", {{-300, 100}}}, {"A", {{0, 0}}}}, .result = 0},
      {.name = "switches and heat pumps only pass through",
       .list = {"sw", "hp"}, .control = 300, .net = 0, .result = 300},
      {.name = "stealable power counts controllable loads after the load only",
       .list = {"A", "sw", "B", "hp", "ghost", "C"}, .control = 10, .net = 0,
       .rests = {{"A", 5}, {"B", 0}},
       .offered = {{"A", {{10, 1100}}}, {"B", {{5, 700}}}}, .result = 0},
      {.name = "battery below its threshold reserves its margin from the net control power",
       .list = {"bat", "A", "B"}, .control = 400, .net = 250, .rests = {{"A", 0}},
       .offered = {{"A", {{150, 400}}}}, .result = 0, .bat_indices = {0}},
      {.name = "a large reserve turns the control power negative and the pass ends after A",
       .list = {"bat", "A", "B"}, .control = 400, .net = 250, .rests = {{"A", 0}}, .reserve = 600,
       .offered = {{"A", {{-350, 400}}}}, .result = 0, .bat_indices = {0}},
      {.name = "what was shared before the battery is taken off",
       .list = {"A", "bat", "B"}, .control = 400, .net = 250, .rests = {{"A", 300}, {"B", 0}},
       .offered = {{"A", {{400, 800}}}, {"B", {{50, 0}}}}, .result = 0, .bat_indices = {0}},
      {.name = "battery at its threshold reserves nothing; the next battery takes index 1 "
               "(no reserve of its own)",
       .list = {"bat", "A", "bat2", "B"}, .control = 400, .net = 250,
       .rests = {{"A", 300}, {"B", 0}}, .bat_reached = {true},
       .offered = {{"A", {{400, 400}}}, {"B", {{150, 0}}}}, .result = 0, .bat_indices = {0},
       .bat2_indices = {1}},
      {.name = "negative control power: the battery takes no part",
       .list = {"bat", "A"}, .control = -300, .net = 250, .rests = {{"A", -100}},
       .offered = {{"A", {{-300, 0}}}}, .result = -100},
      {.name = "fully managed battery is driven like the other loads",
       .list = {"bat", "A"}, .control = 400, .net = 250, .rests = {{"bat", 100}, {"A", 0}},
       .fully_managed = true, .offered = {{"bat", {{400, 100}}}, {"A", {{100, 0}}}},
       .result = 0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    std::map<std::string, controllers::BaseController*> ctrls;
    std::map<std::string, fakes::ControllableScript*> scripts;
    // Only the rods and batteries are scripted, so only they can record offers. The switch and the
    // heat pump must be passed over.
    auto& a = home.rod("A", 1000);
    auto& b = home.rod("B", 1000);
    auto& cc = home.rod("C", 1000);
    auto& bat = home.battery("bat", 500);
    auto& bat2 = home.battery("bat2", 500);
    home.sw("sw", 600);
    home.sg_hp("hp", 900);
    scripts = {{"A", &a}, {"B", &b}, {"C", &cc}, {"bat", &bat}, {"bat2", &bat2}};
    ctrls = {{"A", &a}, {"B", &b}, {"C", &cc}, {"bat", &bat}, {"bat2", &bat2}};
    // A listed rest replaces the load's answer for every call. Loads without one keep their
    // default rule.
    for (const auto& [id, rest] : c.rests) {
      // Copied into a plain local so the lambda holds its own double rather than capturing the
      // structured binding.
      const double r = rest;
      scripts.at(id)->accumulate_rule = [r](double, double) { return r; };
    }
    // A disabled load runs its real ramp, which hands the whole delta on: A passes (300, 0) to B.
    for (const auto& id : c.disabled) ctrls.at(id)->enabled = false;
    bat.prio_soc = c.bat_reached;
    bat2.prio_soc = c.bat2_reached;
    bat.margin_reserve = c.reserve;

    PrioPowerFlowManager manager(home.dm());
    manager.fully_managed_battery = c.fully_managed;
    // These per-device figures are the power-to-steal column. A listed before B and C may steal
    // 400 + 700 = 1100, and B before C may steal 700. Switches, the heat pump and unknown ids add
    // nothing; with negative control, B before A and C may steal 100 + 700 = 800.
    manager.surplus_now = {{"A", 100}, {"B", 400}, {"C", 700}, {"bat", 400},
                           {"bat2", 0},  {"sw", 600}, {"hp", 900}};

    EXPECT_EQ(manager._prio_distribute_controllable_power(c.list, c.control, c.net), c.result);
    // Every scripted load is checked, so one missing from offered must have received no call at
    // all.
    for (const auto& [id, script] : scripts) {
      SCOPED_TRACE(id);
      auto it = c.offered.find(id);
      EXPECT_EQ(script->deltas_offered, it == c.offered.end() ? Deltas{} : it->second);
    }
    // With negative control power, or when the battery is driven as a fully managed load, the
    // battery records no index.
    EXPECT_EQ(bat.prio_soc_indices, c.bat_indices);
    EXPECT_EQ(bat2.prio_soc_indices, c.bat2_indices);
    manager.cleanup();
  }
}

TEST_F(ControllablePassTest, RealRampTakesItsShareAndHandsOnTheRest) {
  Home home;
  auto& a = home.rod("A", 2700);
  auto& b = home.rod("B", 0);
  a.power_device_surplus = 2800;  // 200 W of headroom below max_power 3000
  PrioPowerFlowManager manager(home.dm());
  // Of the 500 W, A can take only its 200 W of headroom. The remaining 300 W go to B, which takes
  // them all, so the pass returns 0.
  EXPECT_EQ(manager._prio_distribute_controllable_power({"A", "B"}, 500, 0), 0);
  EXPECT_EQ(a.power_device_surplus, 3000);
  EXPECT_EQ(b.power_device_surplus, 300);
}

TEST_F(ControllablePassTest, UnknownNonConsumerAndUncontrolledIdsAreReported) {
  Home home;
  home.pv("pv");
  home.dm().add<devices::HeatingRod>("bare");
  auto& a = home.rod("A");
  a.accumulate_rule = [](double d, double) { return d; };
  PrioPowerFlowManager manager(home.dm());
  // ghost is unknown, pv is no consumer and bare has no controller. Each is skipped with code 87,
  // while A still gets the 300 W and, by its rule, returns all of it.
  EXPECT_EQ(manager._prio_distribute_controllable_power({"ghost", "pv", "bare", "A"}, 300, 0),
            300);
  EXPECT_EQ(cap->count_code(87), 3u);
  EXPECT_EQ(messages(logging::ERROR).front(),
            "Device with ID ghost not found in device manager. Or not a consumer device");
  EXPECT_EQ(a.deltas_offered.size(), 1u);
}

// The battery-ordered list. Household: batteries "bat" and "bat2", rod "A",
// switch "sw".
struct OrderCase {
  const char* name;
  bool fully_managed;
  double net_power;
  double bat_power, bat2_power;
  std::vector<bool> bat_reached, bat2_reached;
  Ids active;
  Ids expected;
  std::vector<int> bat_indices, bat2_indices;
};

// For a fully managed battery, the rows pin down these rules. With net power at most 0 and
// charging power at most the rate limit, it moves to the front and records no index. Otherwise it
// records the current threshold index and moves to the back only if that threshold is reached
// while charging. Only a front battery advances the index, so in the last row bat2 is compared
// with index 1.
TEST_F(ControllablePassTest, BatteryOrderedListTable) {
  const OrderCase cases[] = {
      {"not fully managed: the active list itself", false, -50, 800, 0, {true}, {true},
       {"A", "bat", "sw"}, {"A", "bat", "sw"}, {}, {}},
      {"nothing exported, charging within the rate limit: to the front", true, -50, 800, 0,
       {false}, {false}, {"A", "bat", "sw"}, {"bat", "A", "sw"}, {}, {}},
      {"net exactly 0 and power exactly the rate limit: front", true, 0, 1000, 0, {false}, {false},
       {"A", "bat", "sw"}, {"bat", "A", "sw"}, {}, {}},
      {"threshold reached and charging: to the back", true, 50, 800, 0, {true}, {false},
       {"bat", "A", "sw"}, {"A", "sw", "bat"}, {0}, {}},
      {"threshold reached but discharging: keeps its place", true, 50, -100, 0, {true}, {false},
       {"bat", "A", "sw"}, {"bat", "A", "sw"}, {0}, {}},
      {"below its threshold: keeps its place, the counter stays for the next battery", true, 50,
       800, 300, {false}, {true}, {"bat", "bat2", "A"}, {"bat", "A", "bat2"}, {0}, {0}},
      {"after a front battery the next one is compared with index 1", true, -50, 800, 1500,
       {false}, {false, true}, {"bat", "bat2", "A"}, {"bat", "A", "bat2"}, {}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // Each row sets its own battery powers. A positive value charges and a negative one
    // discharges, which decides between moving to the back and keeping its place.
    auto& bat = home.battery("bat", c.bat_power);
    auto& bat2 = home.battery("bat2", c.bat2_power);
    home.rod("A");
    home.sw("sw");
    // Both batteries share a 1000 W rate limit. The front rule compares charging power with it
    // inclusively: 1000 W still goes to the front.
    bat.rate_limit = bat2.rate_limit = 1000;
    bat.prio_soc = c.bat_reached;
    bat2.prio_soc = c.bat2_reached;
    PrioPowerFlowManager manager(home.dm());
    manager.fully_managed_battery = c.fully_managed;
    // The active list is set directly, so only the reordering is under test.
    manager._active_priolist = c.active;
    EXPECT_EQ(manager._get_battery_checked_priolist(c.net_power), c.expected);
    EXPECT_EQ(bat.prio_soc_indices, c.bat_indices);
    EXPECT_EQ(bat2.prio_soc_indices, c.bat2_indices);
    manager.cleanup();
  }
}

}  // namespace
}  // namespace tavrik::pftest
