// The shiftable pass: switching loads claim the surplus in priority order,
// with the battery correction and lower loads switched off to cover a new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "power_flow/support.hpp"

namespace tavrik::pftest {
namespace {

using Offer = std::pair<double, double>;
using Offers = std::vector<Offer>;
// The net's samples live in surplus_mean and surplus_now under this id, next to the device ids, so
// sample() sets them like any other entry.
const std::string NET(power_flow::NET_ID);

class ShiftablePassTest : public PowerFlowTest {
 protected:
  // Writes both maps straight into the manager, skipping update_mean, so each test fixes exactly
  // the smoothed (mean) and current (now) values the shiftable pass reads for an id.
  static void sample(PrioPowerFlowManager& m, const std::string& id, double mean, double now) {
    m.surplus_mean[id] = mean;
    m.surplus_now[id] = now;
  }
};

// With no active ids the pass asks no device, returns false and never records a switching time.
TEST_F(ShiftablePassTest, EmptyActiveListSwitchesNothing) {
  Home home;
  PrioPowerFlowManager manager(home.dm());
  EXPECT_FALSE(manager._prio_distribute_shiftable_power());
  EXPECT_EQ(manager._last_switching_time, std::nullopt);
}

// A's rule claims 1200 only when both offered values reach 1000. Its offer is its own 0 plus B's
// 800 below plus the net's 300, so 1100/1100, and it claims. B is below A and switched on, so B is
// switched off to cover the claim.
TEST_F(ShiftablePassTest, WorkedExampleSwitchOnCoveredByLowerSwitch) {
  Home home;
  auto& a = home.sw("A");
  auto& b = home.sw("B", 800);
  // B starts as a switch the surplus logic wants on; once B is switched off to cover A, this flag
  // must be cleared.
  b.surplus_desired_switch = true;
  a.shiftable_rule = [](double mean, double now) {
    return mean >= 1000 && now >= 1000 ? 1200.0 : 0.0;
  };
  PrioPowerFlowManager manager(home.dm());
  // List order is priority order: A, first, is above B.
  manager._active_priolist = {"A", "B"};
  sample(manager, "A", 0, 0);
  sample(manager, "B", 800, 800);
  sample(manager, NET, 300, 300);
  // Moving the clock away from its start shows that the recorded switching time is read from the
  // clock when the switch happens.
  clock.advance(12.25);

  EXPECT_TRUE(manager._prio_distribute_shiftable_power());
  EXPECT_EQ(a.shiftable_requests, (Offers{{1100, 1100}}));
  EXPECT_EQ(b.switch_offs_accepted, 1);
  EXPECT_FALSE(b.surplus_desired_switch);
  EXPECT_TRUE(b.shiftable_requests.empty());  // nothing offered below the switching load
  EXPECT_EQ(manager._last_switching_time, clock.now());
}

// The walk that covers a switch-on: A (highest) claims `claim`; B and C below it.
struct WalkCase {
  const char* name;
  // What A's shiftable answer claims, in W; each row has a positive claim, so the pass always
  // reports a switch.
  double claim;
  // Used as the net's mean and now. Positive is export that already covers part of the claim;
  // negative is import that adds to it.
  double net_mean;
  double b_mean;
  double c_mean;
  // False makes C's can_be_switched_down report false.
  bool c_unlocked;    // C's minimum-on time has passed
  bool c_accepts;     // C's request_switch_off answer
  int b_requests, c_requests;  // request_switch_off calls
  int b_off, c_off;            // accepted ones
};

// Traced row: claim 700 and net 300 leave 400 uncovered. The walk starts at the lowest load, C
// (300), which leaves 100. It then goes up to B (500), which covers the rest, so both are switched
// off. With C at 450 the claim is covered after C and B is never asked.
TEST_F(ShiftablePassTest, SwitchOffWalkTable) {
  const WalkCase cases[] = {
      {"net covers the claim: the lowest load is still examined, then the walk stops", 200, 300,
       500, 400, true, true, 0, 1, 0, 1},
      {"walk goes up until the claim is covered", 700, 300, 500, 300, true, true, 1, 1, 1, 1},
      {"covered by the lowest load alone", 700, 300, 500, 450, true, true, 0, 1, 0, 1},
      {"import enlarges the uncovered power", 100, -300, 500, 300, true, true, 1, 1, 1, 1},
      {"a locked lower load is not switched off", 700, 300, 500, 450, false, true, 1, 0, 1, 0},
      {"a refusing lower load does not count", 700, 300, 500, 450, true, false, 1, 1, 1, 0},
      {"a lower load without smoothed power is not asked", 700, 300, 500, 0, true, true, 1, 0, 1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto& a = home.sw("A");
    // B is a heating-rod double, so an accepted switch-off shows as power_device_surplus going to
    // 0, not as a switch flag.
    auto& b = home.rod("B", c.b_mean);
    auto& lower = home.sw("C", c.c_mean);
    a.shiftable_result = c.claim;
    lower.can_be_switched_down = c.c_unlocked;
    lower.switch_off_result = c.c_accepts;
    PrioPowerFlowManager manager(home.dm());
    // A is highest and claims; B and C are the lower loads the switch-off walk may take.
    manager._active_priolist = {"A", "B", "C"};
    sample(manager, "A", 0, 0);
    sample(manager, "B", c.b_mean, c.b_mean);
    sample(manager, "C", c.c_mean, c.c_mean);
    sample(manager, NET, c.net_mean, c.net_mean);

    EXPECT_TRUE(manager._prio_distribute_shiftable_power());
    EXPECT_EQ(b.switch_off_requests, c.b_requests);
    EXPECT_EQ(lower.switch_off_requests, c.c_requests);
    EXPECT_EQ(b.switch_offs_accepted, c.b_off);
    EXPECT_EQ(lower.switch_offs_accepted, c.c_off);
    if (c.b_off) {
      EXPECT_EQ(b.power_device_surplus, 0.0);
    }
    // Each row ends its manager here, before the next row builds a new home and manager.
    manager.cleanup();
  }
}

// A answers with the double's default and the pass moves on to B. B answers -800, which ends the
// pass, so C is neither offered power nor asked to switch off, yet the pass still returns true and
// sets the time.
TEST_F(ShiftablePassTest, ZeroAnswerGoesOnNegativeAnswerEndsWithoutSwitchOffs) {
  Home home;
  auto& a = home.sw("A");
  auto& b = home.sg_hp("B");
  auto& c = home.sw("C", 900);
  // B is an SG-ready heat-pump double, whose shiftable answer is scripted like a switch's.
  b.shiftable_result = -800;
  PrioPowerFlowManager manager(home.dm());
  manager._active_priolist = {"A", "B", "C"};
  sample(manager, "C", 900, 900);

  EXPECT_TRUE(manager._prio_distribute_shiftable_power());
  EXPECT_EQ(a.shiftable_requests.size(), 1u);
  EXPECT_EQ(b.shiftable_requests.size(), 1u);
  EXPECT_TRUE(c.shiftable_requests.empty());
  EXPECT_EQ(c.switch_off_requests, 0);
  EXPECT_TRUE(manager._last_switching_time.has_value());

  // Nobody switches: false, and the time stays.
  b.shiftable_result = 0.0;
  // Cleared so the next check shows that a pass in which nobody switches leaves the time unset.
  manager._last_switching_time.reset();
  EXPECT_FALSE(manager._prio_distribute_shiftable_power());
  EXPECT_EQ(c.shiftable_requests.size(), 1u);
  EXPECT_EQ(manager._last_switching_time, std::nullopt);
}

// A sees every load once plus the net: 100+200+400+800+1000 = 2500 mean, 10+20+40+80+100 = 250
// now. B is asked at each of its two positions. At the first it gets B+R+C+net = 2400/240. At the
// second R is above it, so it gets B+C+net = 2000/200.
TEST_F(ShiftablePassTest, OfferSetIsThisLoadAndBelowEachIdOncePlusNet) {
  Home home;
  auto& a = home.sw("A");
  auto& b = home.pv_hp("B");
  auto& c = home.cp("C");
  home.rod("R");  // not shiftable: only passed over, but part of the offers above it
  PrioPowerFlowManager manager(home.dm());
  // B appears twice: it is asked at each position, but a sum never counts it twice.
  manager._active_priolist = {"A", "B", "R", "B", "C"};
  sample(manager, "A", 100, 10);
  sample(manager, "B", 200, 20);
  sample(manager, "R", 400, 40);
  sample(manager, "C", 800, 80);
  sample(manager, NET, 1000, 100);

  // No double claims anything by default, so the pass returns false.
  EXPECT_FALSE(manager._prio_distribute_shiftable_power());
  EXPECT_EQ(a.shiftable_requests, (Offers{{2500, 250}}));
  EXPECT_EQ(b.shiftable_requests, (Offers{{2400, 240}, {2000, 200}}));
  EXPECT_EQ(c.shiftable_requests, (Offers{{1800, 180}}));  // lowest: its own values + net
}

// An id without samples, the net here, adds 0 to the offer. A therefore sees only its own 100/50.
TEST_F(ShiftablePassTest, NoNetSampleYetCountsZero) {
  Home home;
  auto& a = home.sw("A");
  PrioPowerFlowManager manager(home.dm());
  manager._active_priolist = {"A", "unsampled"};
  home.sw("unsampled");
  sample(manager, "A", 100, 50);
  EXPECT_FALSE(manager._prio_distribute_shiftable_power());
  EXPECT_EQ(a.shiftable_requests, (Offers{{100, 50}}));
}

// The battery correction seen by a switch: `list` gives the order, batteries
// "bat" (mean 1200, now 1000, max 5000 W) and "bat2" (mean 300, now 200).
struct BatteryCase {
  // bat_reached and bat2_reached give each battery's prio_soc answers by threshold index;
  // bat_indices and bat2_indices are the indices the pass is expected to ask, in order, repeats
  // included.
  const char* name;
  std::vector<std::string> list;
  std::vector<bool> bat_reached;   // by threshold index
  std::vector<bool> bat2_reached;
  Offer offered;                   // to the switch "sw" (mean 0, now 0; net 0)
  std::vector<int> bat_indices, bat2_indices;
};

// Reserve rows: bat 1200 - 5000 = -3800 mean and 1000 - 5000 = -4000 now. In the last row bat has
// reached threshold 0 and hands down 1200/1000, while bat2, asked at index 1, is short and adds
// 300 - 5000 = -4700 mean and 200 - 5000 = -4800 now.
TEST_F(ShiftablePassTest, BatteryCorrectionTable) {
  const BatteryCase cases[] = {
      {"battery above, below its threshold: its missing charging power is reserved",
       {"bat", "sw"}, {false}, {false}, {-3800, -4000}, {0}, {}},
      {"battery above, threshold reached: its charging power is handed down",
       {"bat", "sw"}, {true}, {false}, {1200, 1000}, {0}, {}},
      {"battery below: part of the offer set with its own power",
       {"sw", "bat"}, {false}, {false}, {1200, 1000}, {}, {}},
      {"two batteries above: thresholds 0 and 1",
       {"bat", "bat2", "sw"}, {true, false}, {false, true}, {1200 + 300, 1000 + 200}, {0, 0},
       {1}},
      {"second battery below its second threshold",
       {"bat", "bat2", "sw"}, {true, true}, {false, false}, {1200 - 4700, 1000 - 4800}, {0, 0},
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto& bat = home.battery("bat", 1200, 5000);
    auto& bat2 = home.battery("bat2", 300, 5000);
    auto& sw = home.sw("sw");
    // prio_soc is the list of answers the battery double gives when asked about a threshold index.
    bat.prio_soc = c.bat_reached;
    bat2.prio_soc = c.bat2_reached;
    PrioPowerFlowManager manager(home.dm());
    manager._active_priolist = c.list;
    sample(manager, "bat", 1200, 1000);
    sample(manager, "bat2", 300, 200);
    sample(manager, "sw", 0, 0);

    // The switch double claims nothing, so the pass returns false, but its one recorded offer
    // shows the correction.
    EXPECT_FALSE(manager._prio_distribute_shiftable_power());
    ASSERT_EQ(sw.shiftable_requests.size(), 1u);
    EXPECT_EQ(sw.shiftable_requests[0], c.offered);
    EXPECT_EQ(bat.prio_soc_indices, c.bat_indices);
    EXPECT_EQ(bat2.prio_soc_indices, c.bat2_indices);
    manager.cleanup();
  }
}

TEST_F(ShiftablePassTest, FallbackBoundOfABatteryAboveIsReadForEachGap) {
  Home home;
  // Built without the home helpers, so its snapshot has no maxChargingRate and the device falls
  // back to 5000 W.
  auto& device = home.dm().add<devices::Battery>("bat");  // tells no charging bound
  test::snapshot(device, {{"currentPower", 1200.0},
                          {"capacity", 10.0},
                          {"batteryCritical", false},
                          {"batteryLevel", range(50, 0, 100)}});
  home.control<BatteryControllerDouble>(device);
  auto& sw = home.sw("sw");
  PrioPowerFlowManager manager(home.dm());
  manager._active_priolist = {"bat", "sw"};
  sample(manager, "bat", 1200, 1000);
  // Captures the devices module's log, where the fallback message is written.
  logging::ScopedCapture device_log("tavrik.devices", logging::DEBUG);

  EXPECT_FALSE(manager._prio_distribute_shiftable_power());
  // With the 5000 W fallback as the reserve: 1200 - 5000 mean and 1000 - 5000 now.
  EXPECT_EQ(sw.shiftable_requests, (Offers{{1200 - 5000, 1000 - 5000}}));
  // Read once for the mean gap, once for the now gap; the lasting fallback
  // is warned about once, the second read at debug.
  const auto read = device_log->messages();
  EXPECT_EQ(std::count(read.begin(), read.end(),
                       "Max power information is not available for battery. Assuming 5 kW."),
            2);
  EXPECT_EQ(device_log->count_code(97), 1u);
}

// The configuration gives one threshold and bat2 has one answer, so bat2, second of the batteries
// above, is asked at index 0 rather than 1. This holds on both passes, and the warning comes only
// once.
TEST_F(ShiftablePassTest, ShortThresholdListUsesItsLastValue) {
  Home home;
  auto& bat = home.battery("bat", 1200, 5000);
  auto& bat2 = home.battery("bat2", 300, 5000);
  home.sw("sw");
  bat.prio_soc = {true};
  bat2.prio_soc = {false};  // a second index would be out of range
  PrioPowerFlowManager manager(home.dm());
  BatteryConfiguration config;  // targetSocPvSurplus [80]
  signals::battery_config_changed.send(std::any{}, config);
  manager._active_priolist = {"bat", "bat2", "sw"};
  // Cleared so only warnings from the passes below are counted.
  cap->clear();

  EXPECT_FALSE(manager._prio_distribute_shiftable_power());
  EXPECT_FALSE(manager._prio_distribute_shiftable_power());
  EXPECT_EQ(bat2.prio_soc_indices, (std::vector<int>{0, 0}));
  EXPECT_EQ(messages(logging::WARNING).size(), 1u);  // once per battery configuration

  // No threshold at all: the battery takes no priority (counts as reached).
  config.targetSocPvSurplus = std::vector<std::int64_t>{};
  signals::battery_config_changed.send(std::any{}, config);
  bat.prio_soc_indices.clear();
  // The switch double was not kept when created, so it is reached through its device's controller
  // pointer.
  auto& sw = *static_cast<SwitchControllerDouble*>(home.dm().get_device_by_id("sw")->controller);
  sw.shiftable_requests.clear();
  // Only bat has a sample: bat takes no priority, its 1200 is handed down and becomes the switch's
  // mean offer.
  manager.surplus_mean["bat"] = 1200;
  EXPECT_FALSE(manager._prio_distribute_shiftable_power());
  EXPECT_TRUE(bat.prio_soc_indices.empty());
  EXPECT_EQ(sw.shiftable_requests.at(0).first, 1200.0);
  EXPECT_EQ(messages(logging::WARNING).size(), 2u);
}

// "ghost" is above A and is reported by the pass with code 90. "pv" is below A, so A's claim of
// 500 makes the switch-off walk reach it and report it with code 89.
TEST_F(ShiftablePassTest, UnknownIdsAreReportedInThePassAndInTheWalk) {
  Home home;
  auto& a = home.sw("A");
  home.pv("pv");
  PrioPowerFlowManager manager(home.dm());
  manager._active_priolist = {"ghost", "A", "pv"};
  a.shiftable_result = 500;

  EXPECT_TRUE(manager._prio_distribute_shiftable_power());
  EXPECT_EQ(cap->count_code(90), 1u);  // "ghost" in the pass
  EXPECT_EQ(cap->count_code(89), 1u);  // "pv" in the switch-off walk
  EXPECT_EQ(messages(logging::ERROR),
            (std::vector<std::string>{"Device with ID ghost not found in device manager.",
                                      "Device with ID pv not found in device manager."}));
}

}  // namespace
}  // namespace tavrik::pftest
