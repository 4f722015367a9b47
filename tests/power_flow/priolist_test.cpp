// The PV-surplus priority lists: merge, sending back, the active list, the
// default order and the module's constants.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "power_flow/support.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/devices/epex_data_source.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::pftest {
namespace {

using L = std::vector<PriolistEntry>;

// The second argument of entry marks an entry as locked; a locked and an unlocked entry with the
// same name compare unequal, which is why a changed flag alone counts as a change in the table
// below.
const PriolistEntry A = entry("A"), B = entry("B"), C = entry("C"), X = entry("X");
const PriolistEntry C_LOCKED = entry("C", true), D_LOCKED = entry("D", true),
                    E_LOCKED = entry("E", true), A_LOCKED = entry("A", true);

// One merge scenario: the manager's list is seeded from stored, the default and active lists are
// sent together, and the resulting list, the send-back and the debug log are checked.
struct MergeCase {
  const char* name;
  std::optional<L> stored;  // none: the first payload after construction
  L default_list;
  // The user's list as it arrives in the payload; when empty, the merge rebuilds from the default
  // list.
  L active_list;
  L expected;
  // Whether the merged list is sent back exactly once; when false, nothing may be sent at all.
  bool sent;
  std::vector<std::string> merge_messages;  // debug lines before "Priolist changed..."
};

class PriolistMergeTest : public PowerFlowTest {};

TEST_F(PriolistMergeTest, MergeTable) {
  // Worked example from the locked case: stored {A}, default {A, D_LOCKED, E_LOCKED, C}; D is put
  // first giving {D, A}, then E is put first giving {E, D, A}, then C is appended giving {E, D, A,
  // C}. All locked-entry messages are logged before any "Added" message.
  const MergeCase cases[] = {
      {"first payload, empty active list: the default list", std::nullopt, {A, B, C}, {}, {A, B, C},
       true, {}},
      {"first payload keeps the user's order", std::nullopt, {A, B}, {B, A}, {B, A}, true, {}},
      {"both empty on the first payload", std::nullopt, {}, {}, {}, false, {}},
      {"new unlocked entry appended", L{B, A}, {A, B, C}, {B, A}, {B, A, C}, true,
       {"Added device to priolist: C"}},
      {"new locked entry put first",
       L{B, A},
       {A, B, C_LOCKED},
       {B, A},
       {C_LOCKED, B, A},
       true,
       {"Locked device in default priolist, adding to priolist: C in first place",
        "Added device to priolist: C"}},
      {"several new locked entries land in reverse default order",
       L{A},
       {A, D_LOCKED, E_LOCKED, C},
       {A},
       {E_LOCKED, D_LOCKED, A, C},
       true,
       {"Locked device in default priolist, adding to priolist: D in first place",
        "Locked device in default priolist, adding to priolist: E in first place",
        "Added device to priolist: D", "Added device to priolist: E",
        "Added device to priolist: C"}},
      {"entry gone from the default list is dropped", L{B, A, X}, {A, B}, {B, A, X}, {B, A}, true,
       {"Removed device from priolist: X"}},
      {"removal and addition in one payload", L{X, A}, {A, B}, {X, A}, {A, B}, true,
       {"Removed device from priolist: X", "Added device to priolist: B"}},
      {"reordering alone is sent back", L{B, A}, {A, B}, {A, B}, {A, B}, true, {}},
      {"a changed locked flag alone is sent back", L{A, B}, {A, B}, {A_LOCKED, B}, {A_LOCKED, B},
       true, {}},
      {"the user's flag wins over the default list's", L{A}, {A_LOCKED}, {A}, {A}, false, {}},
      {"nothing changed: nothing logged, nothing sent", L{A, B}, {A, B}, {A, B}, {A, B}, false, {}},
      {"emptied active list is refilled from the default list, not sent when equal",
       L{A, B},
       {A, B},
       {},
       {A, B},
       false,
       {"Added device to priolist: A", "Added device to priolist: B"}},
      {"emptied active list with a locked default entry",
       L{B, A},
       {A, B, C_LOCKED},
       {},
       {C_LOCKED, A, B},
       true,
       {"Locked device in default priolist, adding to priolist: C in first place",
        "Added device to priolist: A", "Added device to priolist: B",
        "Added device to priolist: C"}},
  };

  // Each case builds its own household and manager and ends with cleanup, so exactly one manager
  // receives each case's payload.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signals::pv_surplus_priolist_changed.send(std::any{}, std::any{});  // no replay
    Home home;
    PrioPowerFlowManager manager(home.dm());
    // Overwriting the list after construction stands for an earlier payload; left as nullopt, the
    // case sees the manager's first payload.
    if (c.stored) manager._priolist = *c.stored;
    // Made after the manager so that only sends caused by send_lists are counted, not any made
    // during construction.
    SentLists sent;
    // Drops the lines logged by construction so the comparison below covers only the merge.
    cap->clear();

    send_lists(c.default_list, c.active_list);

    EXPECT_EQ(manager._priolist, c.expected);
    std::vector<std::string> expected_messages = c.merge_messages;
    // A send-back is always followed by the "Priolist changed" line with the merged list's repr,
    // so it is appended to the expected lines.
    if (c.sent) {
      ASSERT_EQ(sent.lists.size(), 1u);
      EXPECT_EQ(sent.lists[0], c.expected);
      EXPECT_EQ(sent.senders[0], &manager);
      expected_messages.push_back("Priolist changed. New priolist: " + repr(c.expected));
    } else {
      EXPECT_TRUE(sent.lists.empty());
    }
    // Compares every debug line in order, so an extra, missing or reordered message fails the
    // case.
    EXPECT_EQ(messages(logging::DEBUG), expected_messages);
    // Disconnects the manager's receivers; without it the next case's payload would also reach
    // this manager.
    manager.cleanup();
  }
}

// Lists sent before a manager exists are replayed to it while it is constructed.
TEST_F(PriolistMergeTest, ReplayAtConstructionMergesAndSendsBack) {
  Home home;
  send_lists({A, B, C_LOCKED}, {});
  // Created before the manager so the send made during construction is captured.
  SentLists sent;
  PrioPowerFlowManager manager(home.dm());
  // On the first payload the default list is adopted as it stands, so the locked C stays last
  // rather than being moved first.
  EXPECT_EQ(manager._priolist, (L{A, B, C_LOCKED}));
  ASSERT_EQ(sent.lists.size(), 1u);
  EXPECT_EQ(sent.lists[0], (L{A, B, C_LOCKED}));
  // The merge ran before the rest of the construction: its message comes first.
  const auto lines = messages(logging::DEBUG);
  ASSERT_GE(lines.size(), 2u);
  // rfind with position 0 tests that the line starts with the prefix.
  EXPECT_EQ(lines[0].rfind("Priolist changed. New priolist: ", 0), 0u);
  EXPECT_EQ(lines[1],
            "Starting PrioPowerFlowManager net+battery Controller due to activation of pv surplus "
            "control");

  // The manager of a new run starts with an empty list and sends it back again.
  manager.cleanup();
  // The replayed payload reaches this new manager too, so a second list is sent back.
  PrioPowerFlowManager next(home.dm());
  EXPECT_EQ(sent.lists.size(), 2u);
  EXPECT_EQ(next._priolist, (L{A, B, C_LOCKED}));
}

TEST_F(PriolistMergeTest, BadPayloadLeavesTheListAndCleanupDisconnects) {
  Home home;
  PrioPowerFlowManager manager(home.dm());
  manager._priolist = {A};
  // A bare list as payload, rather than the form send_lists sends, throws TypeError before the
  // manager's list is touched.
  EXPECT_THROW(signals::pv_surplus_priolist_changed.send(std::any{}, L{B}), TypeError);
  EXPECT_EQ(manager._priolist, L{A});

  // While the manager lives it holds exactly one receiver on each of the three signals.
  EXPECT_EQ(signals::pv_surplus_priolist_changed.receivers(), 1u);
  EXPECT_EQ(signals::dev_config_pv_surplus_changed.receivers(), 1u);
  EXPECT_EQ(signals::battery_config_changed.receivers(), 1u);
  manager.cleanup();
  EXPECT_EQ(signals::pv_surplus_priolist_changed.receivers(), 0u);
  EXPECT_EQ(signals::dev_config_pv_surplus_changed.receivers(), 0u);
  EXPECT_EQ(signals::battery_config_changed.receivers(), 0u);
  // After cleanup a well-formed payload no longer changes the list.
  send_lists({B}, {B});
  EXPECT_EQ(manager._priolist, L{A});
}

TEST_F(PriolistMergeTest, EntryWithoutTextIdTakesPartInTheMergeButNamesNoDevice) {
  Home home;
  home.sw("sw");
  PrioPowerFlowManager manager(home.dm());
  // A numeric thingId gives an entry that has no text id.
  const PriolistEntry odd = PriolistEntry::from_json(json{{"thingId", 7}});
  send_lists({entry("sw"), odd}, {});
  // The odd entry is merged like any other and keeps its place.
  EXPECT_EQ(manager._priolist, (L{entry("sw"), odd}));
  manager.update_active_priolist();
  // The active list holds device ids only, so the entry without a text id contributes nothing.
  EXPECT_EQ(manager._active_priolist, std::vector<std::string>{"sw"});
  send_lists({entry("sw")}, {entry("sw"), odd});
  // Missing from the new default list, the odd entry is dropped like any other.
  EXPECT_EQ(manager._priolist, L{entry("sw")});
}

class ActivePriolistTest : public PowerFlowTest {};

// Entries for unknown ids, devices without a controller and controllers with PV optimization off
// are all left out, keeping the priolist's order.
TEST_F(ActivePriolistTest, OnlyDevicesWhoseControllerTakesPart) {
  Home home;
  home.sw("sw1");
  home.rod("rod").pv_optimization_enabled = false;
  home.dm().add<devices::Switch>("no-controller");
  home.cp("cp");
  PrioPowerFlowManager manager(home.dm());
  manager._priolist = entries({"cp", "unknown", "rod", "no-controller", "sw1"});
  cap->clear();

  manager.update_active_priolist();
  EXPECT_EQ(manager._active_priolist, (std::vector<std::string>{"cp", "sw1"}));
  // Filtering out entries logs nothing.
  EXPECT_TRUE(cap->entries().empty());

  // Rebuilt from scratch every time.
  static_cast<HeatingRodControllerDouble*>(home.dm().get_device_by_id("rod")->controller)
      ->pv_optimization_enabled = true;
  // The rod reappears at its priolist position, between cp and sw1's later place.
  manager.update_active_priolist();
  EXPECT_EQ(manager._active_priolist, (std::vector<std::string>{"cp", "rod", "sw1"}));
}

TEST_F(ActivePriolistTest, DefaultOrderByKind) {
  Home home;
  home.meter(0);
  home.rod("rod");
  home.pv("pv");
  home.sw("sw1");
  home.battery("bat");
  home.sw("sw2");
  home.sg_hp("hp");
  home.cp("cp");
  PrioPowerFlowManager manager(home.dm());
  // Only consumer kinds appear, grouped in the type order; within a kind, devices keep their
  // registration order.
  EXPECT_EQ(manager.get_default_priolist(),
            (std::vector<std::string>{"cp", "sw1", "sw2", "hp", "bat", "rod"}));

  // Kinds outside the order go last, in the order given.
  std::vector<devices::BaseDevice*> all;
  for (const auto& d : home.dm().devices()) all.push_back(d.get());
  std::vector<std::string> sorted;
  // Devices of kinds outside the order are not dropped here but follow the ordered kinds in the
  // order they were passed.
  for (auto* d : manager.sort_device_list_by_prio(all)) sorted.push_back(d->nymea_thing_id);
  EXPECT_EQ(sorted,
            (std::vector<std::string>{"cp", "sw1", "sw2", "hp", "bat", "rod", "ntp", "pv"}));
}

TEST(PowerFlowConstantsTest, ValuesAndKinds) {
  EXPECT_EQ(power_flow::NET_ID, "net_only");
  EXPECT_EQ(power_flow::MAX_DOWN_LIMIT, 1000.0);
  EXPECT_EQ(power_flow::MAX_UP_LIMIT, 1000.0);
  EXPECT_EQ(power_flow::SAMPLE_TIME_S, 0.5);

  devices::ChargePoint cp("cp");
  devices::Switch sw("sw");
  devices::HeatPump hp("hp");
  devices::Battery bat("bat");
  devices::HeatingRod rod("rod");
  const std::vector<const devices::BaseDevice*> in_order = {&cp, &sw, &hp, &bat, &rod};
  // The type order holds exactly one predicate per consumer kind.
  ASSERT_EQ(power_flow::DEFAULT_PV_SURPLUS_TYPE_ORDER.size(), in_order.size());
  for (std::size_t k = 0; k < in_order.size(); ++k) {
    // Each predicate must match its own kind and none of the others.
    for (std::size_t d = 0; d < in_order.size(); ++d) {
      EXPECT_EQ(power_flow::DEFAULT_PV_SURPLUS_TYPE_ORDER[k](*in_order[d]), k == d);
    }
    EXPECT_TRUE(power_flow::is_consumer_device(*in_order[k]));
  }

  devices::PV pv("pv");
  devices::EnergyMeter meter("m");
  devices::Car car("car");
  devices::GridSupport grid("grid");
  devices::DynamicElectricityPricing pricing("price");
  devices::EPEXDataSource epex("epex");
  // None of these kinds is a consumer, and no predicate of the type order matches any of them.
  for (const devices::BaseDevice* d :
       std::vector<const devices::BaseDevice*>{&pv, &meter, &car, &grid, &pricing, &epex}) {
    SCOPED_TRACE(d->class_name());
    EXPECT_FALSE(power_flow::is_consumer_device(*d));
    for (const auto& is_kind : power_flow::DEFAULT_PV_SURPLUS_TYPE_ORDER) EXPECT_FALSE(is_kind(*d));
  }
}

}  // namespace
}  // namespace tavrik::pftest
