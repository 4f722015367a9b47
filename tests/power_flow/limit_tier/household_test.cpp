// The tier in the control cycle of the full household: the configuration
// handler and the device registry refreshed from the fake nymea every cycle,
// the operator's limits switched on and off in nymea.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "power_flow/limit_tier/support.hpp"

namespace tavrik::limit_tier_test {
namespace {

using std::nullopt;
using std::optional;

struct Limits {
  optional<double> battery, rod;
  optional<int> sg;
  optional<double> pv_hp, charger;
  friend bool operator==(const Limits&, const Limits&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Limits& l) {
    auto o = [](const auto& v) { return v ? std::to_string(*v) : std::string("None"); };
    return os << "{battery " << o(l.battery) << ", rod " << o(l.rod) << ", sg " << o(l.sg)
              << ", pv_hp " << o(l.pv_hp) << ", charger " << o(l.charger) << "}";
  }
};

std::string thing(int n) { return fmt::format("a0000000-0000-4000-a000-{:012d}", n); }

class HouseholdTest : public ::testing::Test {
 protected:
  HouseholdTest()
      : scoped_clock(clock), fake(fakes::FakeNymea::from_household_file(FULL_HOUSEHOLD)),
        client(fake) {
    client.handshake();
    manager = std::make_unique<DeviceManager>(client);
    handler = std::make_unique<BrenvoltEnergyConfigHandler>(client);
    meter = &manager->add<devices::EnergyMeter>(thing(1));
    pv_south = &manager->add<devices::PV>(thing(2));   // "limitgridexport", 9.8 kWp
    pv_garage = &manager->add<devices::PV>(thing(3));  // production limit 5000, 4.2 kWp
    battery = &manager->add<devices::Battery>(thing(4));
    sg = &manager->add<devices::HeatPump>(thing(5));       // SG-Ready, 3.5 kW
    pv_hp = &manager->add<devices::HeatPump>(thing(6));    // PV surplus, 6 kW
    rod = &manager->add<devices::HeatingRod>(thing(7));    // 3 kW
    manager->add<devices::Switch>(thing(8));
    charger = &manager->add<devices::ChargePoint>(thing(9));  // 32 A x 3 phases
    charger->assigned_car = &manager->add<devices::Car>(thing(10));
    grid = &manager->add<devices::GridSupport>(thing(11));
    manager->update_devices();
    tier = std::make_unique<power_flow::LimitTier>(
        *manager, *grid, *meter, std::vector<devices::PV*>{pv_south, pv_garage}, *handler,
        scripted_factory(script));
  }

  // One update step of the control cycle, with the controllers' outputs.
  void cycle(optional<double> lpc_output, optional<double> lpp_output) {
    handler->update_all();
    manager->update_devices();
    script->outputs.clear();
    if (grid->states().isLpcActive.value) script->outputs.push_back(lpc_output);
    script->outputs.push_back(lpp_output);
    tier->update_limits();
  }
  void set(int n, const std::string& state, json value) {
    fake.set_state_value(thing(n), state, std::move(value));
  }

  ManualClock clock{1781000000.0};
  ScopedClock scoped_clock;
  fakes::FakeNymea fake;
  fakes::InProcessNymeaClient client;
  std::unique_ptr<DeviceManager> manager;
  std::unique_ptr<BrenvoltEnergyConfigHandler> handler;
  devices::EnergyMeter* meter;
  devices::PV *pv_south, *pv_garage;
  devices::Battery* battery;
  devices::HeatPump *sg, *pv_hp;
  devices::HeatingRod* rod;
  devices::ChargePoint* charger;
  devices::GridSupport* grid;
  std::shared_ptr<PidScript> script = std::make_shared<PidScript>();
  std::unique_ptr<power_flow::LimitTier> tier;
  logging::ScopedCapture cap{"tavrik", logging::WARNING};
};

TEST_F(HouseholdTest, ImportLimitWalksTheHouseholdAndIsLiftedAgain) {
  EXPECT_EQ(tier->prio_list,
            (std::vector<std::string>{thing(4), thing(7), thing(5), thing(6), thing(9)}));
  set(11, "isLpcActive", true);
  set(11, "lpcValue", 4200.0);

  auto limits = [&] {
    return Limits{battery->lpc_battery_power_limit, rod->lpc_heating_power_limit,
                  sg->lpc_sg_ready_limit, pv_hp->lpc_heating_power_limit,
                  charger->lpc_charging_power_limit};
  };
  // The battery draws 500 W, everything else nothing.
  const std::vector<Limits> expected{
      {500.0, nullopt, nullopt, nullopt, nullopt},
      {0.0, 0.0, nullopt, nullopt, nullopt},
      {0.0, 0.0, 2, nullopt, nullopt},
      {0.0, 0.0, 1, nullopt, nullopt},
      {0.0, 0.0, 1, 0.0, nullopt},
      {0.0, 0.0, 1, 0.0, 0.0},
  };
  int n = 0;
  for (const Limits& after : expected) {
    SCOPED_TRACE(::testing::Message() << "cycle " << ++n);
    cycle(-2000.0, 0.0);
    EXPECT_EQ(limits(), after);
  }
  // The set-point followed the production: 4158 plus 4200 + 1800 W of PV.
  EXPECT_EQ(script->calls.front().setpoint, 10158.0);
  EXPECT_EQ(script->calls.front().input, 500.0 + 0.0 + 800.0 + 0.0 + 0.0);

  // The operator lifts the limit: every import limit is gone next cycle.
  set(11, "isLpcActive", false);
  cycle(nullopt, 0.0);
  EXPECT_EQ(limits(), Limits{});
  EXPECT_TRUE(cap->entries().empty());
}

TEST_F(HouseholdTest, ExportLimitWithTheExportLimitingInverterRegulating) {
  set(11, "isLppActive", true);
  set(11, "lppValue", 5000.0);
  // The inverter regulates (it produces): the garage plant reacts only to
  // outputs beyond 250 W.
  cycle(nullopt, -200.0);
  EXPECT_EQ(pv_south->lpp_pv_limit, 4950.0);
  EXPECT_EQ(pv_garage->lpp_pv_limit, nullopt);
  cycle(nullopt, -300.0);
  EXPECT_EQ(pv_garage->lpp_pv_limit, 3900.0);  // from its 4.2 kWp
  EXPECT_EQ(script->calls.back().input, -350.0);  // the grid meter imports 350 W

  // The inverter stops producing: every output counts.
  set(2, "currentPower", 0.0);
  set(3, "currentPower", -3900.0);
  cycle(nullopt, 100.0);
  EXPECT_EQ(pv_garage->lpp_pv_limit, 4000.0);

  // The operator lifts the limit.
  set(11, "isLppActive", false);
  cycle(nullopt, -1000.0);
  EXPECT_EQ(pv_south->lpp_pv_limit, nullopt);
  EXPECT_EQ(pv_garage->lpp_pv_limit, nullopt);
  EXPECT_TRUE(cap->entries().empty());
}

}  // namespace
}  // namespace tavrik::limit_tier_test
