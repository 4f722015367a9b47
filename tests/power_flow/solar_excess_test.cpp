// Solar excess from the grid meter and the battery, and the base class's
// priority-list store.
#include <gtest/gtest.h>

#include <optional>

#include "power_flow/support.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/power_flow/power_flow_manager.hpp"

namespace tavrik::pftest {
namespace {

// Each row gives the meter power (positive: import) and the battery power (positive: charging),
// with the expected excess for three argument sets of get_solar_excess.
struct ExcessCase {
  const char* name;
  double grid;
  std::optional<double> battery;  // none: no battery registered
  // Expected for (defaults), (battery_charge_is_surplus=false), (net_only=true).
  double with_defaults;
  double charge_not_surplus;
  double net_only;
};

class SolarExcessTest : public PowerFlowTest {};

// Traced rows: import 300 with charging 1000 gives -300 + 1000 = 700 by default. When charging is
// not surplus the 1000 is left out, giving -300. Export 500 with discharging 200 gives 300 in both
// of those variants, because discharge is still subtracted. Net-only is the negated meter power.
TEST_F(SolarExcessTest, ThreeVariants) {
  const ExcessCase cases[] = {
      {"import 300, charging 1000", 300, 1000, 700, -300, -300},
      {"export 500, discharging 200", -500, -200, 300, 300, 500},
      {"battery idle", -400, 0.0, 400, 400, 400},
      {"no battery", 250, std::nullopt, -250, -250, -250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.meter(c.grid);
    if (c.battery) home.battery_device("bat", *c.battery);
    PowerFlowManager manager(home.dm());
    EXPECT_EQ(manager.get_solar_excess(), c.with_defaults);
    EXPECT_EQ(manager.get_solar_excess(false), c.charge_not_surplus);
    EXPECT_EQ(manager.get_solar_excess(false, true), c.net_only);
    // With net_only true the first flag has no effect.
    EXPECT_EQ(manager.get_solar_excess(true, true), c.net_only);
  }
}

// A meter whose connected state is false gives no value in every variant, with or without a
// battery; after the same meter is set connected, the net-only variant gives the negated -500.
TEST_F(SolarExcessTest, DisconnectedMeterGivesNoneInEveryVariant) {
  for (bool with_battery : {true, false}) {
    Home home;
    home.meter(-500, false);
    if (with_battery) home.battery_device("bat", -200);
    PowerFlowManager manager(home.dm());
    EXPECT_EQ(manager.get_solar_excess(), std::nullopt);
    EXPECT_EQ(manager.get_solar_excess(false), std::nullopt);
    EXPECT_EQ(manager.get_solar_excess(false, true), std::nullopt);

    home.set_meter(-500, true);
    EXPECT_EQ(manager.get_solar_excess(false, true), 500.0);
  }
}

// The snapshot has no connected key, and that counts as connected.
TEST_F(SolarExcessTest, MeterWithoutConnectedStateCountsAsConnected) {
  Home home;
  home.meter(-123.5);
  PowerFlowManager manager(home.dm());
  EXPECT_EQ(manager.get_solar_excess(), 123.5);
}

// With no grid meter registered, every variant throws Error and the battery is never used.
TEST_F(SolarExcessTest, NoGridMeterIsAnError) {
  Home home;
  home.battery_device("bat", 100);
  PowerFlowManager manager(home.dm());
  for (bool net_only : {false, true}) {
    try {
      manager.get_solar_excess(true, net_only);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "No NTP defined");
    }
  }
}

// Of the two lists the payload carries, only the second, the active one, is stored.
TEST_F(SolarExcessTest, BaseStoresTheActiveListOnly) {
  Home home;
  PowerFlowManager manager(home.dm());
  manager.on_priolist_changed({}, PvSurplusPriolists{entries({"a", "b"}), entries({"b"})});
  EXPECT_EQ(manager._priolist, entries({"b"}));
  // An empty active list is stored as it is: the default list is not looked at.
  manager.on_priolist_changed({}, PvSurplusPriolists{entries({"a", "b"}), {}});
  EXPECT_TRUE(manager._priolist.empty());

  manager._priolist = entries({"x"});
  // A payload of the wrong type throws TypeError and leaves the stored list as it was.
  EXPECT_THROW(manager.on_priolist_changed({}, entries({"a"})), TypeError);
  EXPECT_THROW(manager.on_priolist_changed({}, std::any{}), TypeError);
  EXPECT_EQ(manager._priolist, entries({"x"}));
}

}  // namespace
}  // namespace tavrik::pftest
