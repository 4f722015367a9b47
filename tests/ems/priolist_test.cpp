// The default PV-surplus priority list and the heat pumps' moves to the top
// of both lists when they report themselves unassigned.
#include "ems_rig.hpp"
#include "tavrik/devices/heat_pump.hpp"

namespace tavrik::emstest {
namespace {

// Tests how the manager builds its default PV-surplus priority list and moves heat pumps that
// report themselves unassigned to the top, locked, in both the default and the active list.
// entries() shortens each entry to the last two characters of its thing id (a 36-character id cut
// at 34, so this id shows as "14") and marks locked entries with "*". priolist() builds unlocked
// entries. The fixture writes the active list into the household before start(). report() calls
// _on_hp_assigned_changed directly, with the device wrapped in std::any as the sender. ems_writes
// counts the stored writes of the emsConfiguration key.
const std::string HP_SG2 = "a0000000-0000-4000-a000-000000000014";

// "H2*" for a locked entry.
std::vector<std::string> entries(const json& list) {
  std::vector<std::string> out;
  for (const json& e : list) {
    out.push_back(e["thingId"].get<std::string>().substr(34) + (e.value("locked", false) ? "*" : ""));
  }
  return out;
}
json priolist(const std::vector<std::string>& ids) {
  json out = json::array();
  for (const auto& id : ids) out.push_back({{"thingId", id}, {"locked", false}});
  return out;
}
using Names = std::vector<std::string>;

class Priolist : public EmsRig {
 protected:
  void set_active(const std::vector<std::string>& ids) {
    energy("emsConfigurations")[0]["pvSurplusPriolist"] = priolist(ids);
  }
  Names default_list() { return entries(ems_record()["defaultPvSurplusPriolist"]); }
  Names active_list() { return entries(ems_record()["pvSurplusPriolist"]); }
  void report(const std::string& id, std::any value) {
    const devices::BaseDevice* device = ems->device_manager().get_device_by_id(id);
    ASSERT_NE(device, nullptr);
    ems->_on_hp_assigned_changed(std::any(device), value);
  }
  std::size_t ems_writes() {
    std::size_t n = 0;
    for (const auto& w : fake.write_log()) n += w.key == "emsConfiguration";
    return n;
  }
  // A second SG-Ready heat pump that can report its assignment, configured
  // after the other two.
  void add_second_sg_heat_pump(bool assigned) {
    // The copy keeps HP_SG's thing class and states under a new id. Its heating configuration is
    // appended after the existing ones, so it is configured last.
    json hp = thing(HP_SG);
    hp["id"] = HP_SG2;
    hp["states"]["assigned"] = assigned;
    household["things"].push_back(hp);
    json conf = energy("heatingConfigurations")[0];
    conf["heatPumpThingId"] = HP_SG2;
    energy("heatingConfigurations").push_back(conf);
  }
};

// Charge point 09, socket 08, heat pumps 05 and 06, battery 04, rod 07.
TEST_F(Priolist, TheWorkedExample) {
  set_active({BATTERY, HP_PV, WALLBOX, SOCKET, HP_SG, ROD});
  start();
  // The default list has its own fixed order whatever the active list holds; the active list keeps
  // the order it was given, where HP_PV is 06 and HP_SG is 05.
  EXPECT_EQ(default_list(), (Names{"09", "08", "05", "06", "04", "07"}));
  EXPECT_EQ(active_list(), (Names{"04", "06", "09", "08", "05", "07"}));

  // HP_PV moves to the top of both lists, locked, and the other entries keep their relative order.
  report(HP_PV, false);
  EXPECT_EQ(default_list(), (Names{"06*", "09", "08", "05", "04", "07"}));
  EXPECT_EQ(active_list(), (Names{"06*", "04", "09", "08", "05", "07"}));

  ASSERT_TRUE(ems->cycle());  // the lists are read back
  // Once assigned again, HP_PV is unlocked. In the default list it goes back between 05 and 04,
  // but in the active list it stays first.
  report(HP_PV, true);
  EXPECT_EQ(default_list(), (Names{"09", "08", "05", "06", "04", "07"}));
  EXPECT_EQ(active_list(), (Names{"06", "04", "09", "08", "05", "07"}));

  // The SG-Ready heat pump's own state change goes the same way.
  ASSERT_TRUE(ems->cycle());
  // Here the change arrives as a state value from the fake nymea and is handled during the next
  // cycle, not through a direct call.
  fake.set_state_value(HP_SG, "assigned", false);
  ASSERT_TRUE(ems->cycle());
  EXPECT_EQ(default_list(), (Names{"05*", "09", "08", "06", "04", "07"}));
  EXPECT_EQ(active_list(), (Names{"05*", "06", "04", "09", "08", "07"}));
}

TEST_F(Priolist, EdgeCasesOfAMove) {
  // With these four entries set, the move cases below all start from the active list 06, 04, 09,
  // 07, 05, 08.
  set_active({HP_PV, BATTERY, WALLBOX, ROD});  // the power-flow manager appends 05 and 08
  start();
  struct Case {
    const char* name;
    std::string sender;
    std::any value;
    bool missing_from_active;  // in the list as last read
    std::size_t writes;
    Names active_after;
    std::size_t warnings_109;
  };
  // A move writes both lists (2 writes), even when the heat pump is already first or only its lock
  // changes. An empty value counts as assigned. A sender missing from the active list writes only
  // the default list. A PV plant is not in the default list, so nothing is written and code 109 is
  // logged.
  const Case cases[] = {
      {"unassigned and already first: put back first, locked", HP_PV, false, false, 2,
       {"06*", "04", "09", "07", "05", "08"}, 0},
      {"assigned while unlocked: still written", HP_PV, true, false, 2,
       {"06", "04", "09", "07", "05", "08"}, 0},
      {"unassigned again", HP_PV, false, false, 2, {"06*", "04", "09", "07", "05", "08"}, 0},
      {"no truth value counts as assigned", HP_PV, std::any(), false, 2,
       {"06", "04", "09", "07", "05", "08"}, 0},
      {"missing from the active list: only the default list", HP_SG, false, true, 1,
       {"06", "04", "09", "07", "05", "08"}, 0},
      {"a PV plant", PV_SOUTH, false, false, 0, {"06", "04", "09", "07", "05", "08"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cycle first reads the stored lists back, so each case starts from what the previous case
    // wrote.
    ASSERT_TRUE(ems->cycle());
    if (c.missing_from_active) {
      // Removing the sender only from the in-memory active list recreates an active list that
      // lacks the heat pump.
      std::erase_if(ems->brenvolt_config().ems_config.pv_surplus_priolist,
                    [&](const PriolistEntry& e) { return *e.thingId == c.sender; });
    }
    const std::size_t before = ems_writes();
    logging::ScopedCapture cap("tavrik.ems");
    report(c.sender, c.value);
    EXPECT_EQ(ems_writes() - before, c.writes);
    EXPECT_EQ(active_list(), c.active_after);
    EXPECT_EQ(coded(*cap, 109).size(), c.warnings_109);
  }
  logging::ScopedCapture cap("tavrik.ems");
  report(PV_SOUTH, false);
  EXPECT_EQ(coded(*cap, 109), std::vector<std::string>{
      "Heat pump " + PV_SOUTH + " not found in default priolist. Cannot update priolist based on "
      "assigned state change."});
}

TEST_F(Priolist, TwoUnassignedHeatPumpsAtTheFirstCycleBothGoOnTop) {
  struct Case {
    const char* name;
    std::vector<std::string> active;
    Names default_after, active_after;
  };
  const Case cases[] = {
      {"with an active list", {BATTERY, HP_SG, HP_PV, WALLBOX, ROD, SOCKET, HP_SG2},
       {"14*", "05*", "09", "08", "06", "04", "07"},
       {"14*", "05*", "04", "06", "09", "07", "08"}},
      {"with an empty active list", {},
       {"14*", "05*", "09", "08", "06", "04", "07"},
       {"14*", "05*", "09", "08", "06", "04", "07"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reloads the unedited household and calls TearDown at its end, so start() builds a
    // new manager every time.
    household = json();
    {
      std::ifstream in(sim::households_dir() + "/household_full.json");
      household = json::parse(in);
    }
    // With both SG-Ready heat pumps unassigned at the first cycle, the one configured last (14)
    // ends above 05. With an empty active list, the active list comes out the same as the default
    // list.
    thing(HP_SG)["states"]["assigned"] = false;
    add_second_sg_heat_pump(false);
    set_active(c.active);
    start();
    EXPECT_EQ(default_list(), c.default_after);
    EXPECT_EQ(active_list(), c.active_after);
    ASSERT_TRUE(ems->cycle());  // the power-flow manager's merge keeps them there
    EXPECT_EQ(active_list(), c.active_after);
    TearDown();
  }
}

}  // namespace
}  // namespace tavrik::emstest
