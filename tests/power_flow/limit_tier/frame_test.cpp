// The tier's frame: priority list, classification of controllable local
// systems, reset of the import limits, PV power sum and the PID set-up.
#include <gtest/gtest.h>

#include "power_flow/limit_tier/support.hpp"
#include "tavrik/core/errors.hpp"

namespace tavrik::limit_tier_test {
namespace {

using power_flow::LimitTier;
namespace c = power_flow::power_flow_constrains;

using FrameTest = TierTest;

// The priority list puts batteries first, then heating rods, heat pumps and charge points; the
// switch has no rank and is left out, and the two heat pumps keep the order in which they were
// registered.
TEST_F(FrameTest, PriolistRanksKindsAndKeepsRegistrationOrderWithinAKind) {
  add_charge_point("cp", 0);
  auto& sw = manager->add<devices::Switch>("switch");
  (void)sw;
  add_heat_pump("hp-1", {{"currentPower", 500.0}}, {"heatpump"});
  add_battery("bat", 0.0);
  add_heat_pump("hp-2", {{"currentPower", 500.0}}, {"heatpump"});
  add_heating_rod("rod", 0.0);
  auto& tier = make_tier();

  const std::vector<std::string> expected{"bat", "rod", "hp-1", "hp-2", "cp"};
  EXPECT_EQ(tier.prio_list, expected);
  // The list is logged at debug level, in bracketed and quoted form, by the time the tier is
  // built.
  EXPECT_TRUE(
      logged(logging::DEBUG, "Priority list for LPC limits: ['bat', 'rod', 'hp-1', 'hp-2', 'cp']"));
  EXPECT_EQ(LimitTier::get_logger().name(),
            "tavrik.power_flow_manager.power_flow_constrains.LimitTier");

  // A device registered later is classified, but the list stays as it was.
  auto& late = add_battery("late-bat", 0.0);
  // The battery flag covers both batteries; the heat pumps get records set to false because a heat
  // pump without a heating record makes the classification throw KeyError.
  battery_config({{"controllableLocalSystem", true}});
  heating_config("hp-1", {{"controllableLocalSystem", false}});
  heating_config("hp-2", {{"controllableLocalSystem", false}});
  // prio_list is fixed when the tier is built, so a device registered later never enters it.
  EXPECT_EQ(tier.prio_list, expected);
  EXPECT_TRUE(tier._get_cls_devices().contains("late-bat"));
  late.lpc_battery_power_limit = 100.0;
  // The reset reaches late-bat even though it is absent from prio_list.
  tier._reset_limits();
  EXPECT_EQ(late.lpc_battery_power_limit, std::nullopt);
}

TEST_F(FrameTest, EmptyRegistryGivesEmptyPriolist) {
  EXPECT_TRUE(make_tier().prio_list.empty());
  add_battery("bat", 0.0);
  // The battery registered after construction leaves the list empty.
  EXPECT_TRUE(tier->prio_list.empty());
}

TEST_F(FrameTest, ClassificationByConfigurationFlag) {
  auto& bat = add_battery("bat", 0.0);
  auto& rod = add_heating_rod("rod", 0.0);
  auto& hp = add_heat_pump("hp", {{"currentPower", 0.0}}, {"heatpump"});
  auto& cp = add_charge_point("cp", 0);
  add_pv("pv", -1000.0);
  auto& tier = make_tier();

  struct Case {
    json battery_flag, rod_flag, hp_flag, cp_flag;
    std::vector<std::string> cls;
  };
  // Only the boolean true counts; an absent flag (null), the default of a
  // missing key and values of other types do not.
  const std::vector<Case> cases{
      {true, true, true, true, {"bat", "rod", "hp", "cp"}},
      {false, nullptr, "yes", 1, {}},
      {true, false, true, false, {"bat", "hp"}},
  };
  // Each case rewrites all four records, then seeds every limit so that the clearing done by
  // _get_cls_devices shows up.
  for (const Case& k : cases) {
    battery_config({{"controllableLocalSystem", k.battery_flag}});
    heating_rod_config({{"controllableLocalSystem", k.rod_flag}});
    heating_config("hp", {{"controllableLocalSystem", k.hp_flag}});
    charging_optimization_config({{"controllableLocalSystem", k.cp_flag}});
    for (devices::BaseDevice* d : std::vector<devices::BaseDevice*>{&bat, &rod, &hp, &cp}) {
      // The chained assignment gives each device all three power limits, whatever its kind; only
      // the one its kind uses is checked below.
      d->lpc_battery_power_limit = d->lpc_heating_power_limit = d->lpc_charging_power_limit = 1.0;
      d->lpc_sg_ready_limit = 1;
    }
    std::vector<std::string> got;
    // Classified devices come back in priority order: battery, rod, heat pump, charge point.
    for (auto* d : tier._get_cls_devices().list) got.push_back(d->nymea_thing_id);
    EXPECT_EQ(got, k.cls);
    // The limits of the others are cleared at that call.
    auto cleared = [&](const std::string& id) {
      return std::find(k.cls.begin(), k.cls.end(), id) == k.cls.end();
    };
    // A classified device keeps its seeded limit; an unclassified heat pump loses both its heating
    // and its SG-Ready limit.
    EXPECT_EQ(bat.lpc_battery_power_limit.has_value(), !cleared("bat"));
    EXPECT_EQ(rod.lpc_heating_power_limit.has_value(), !cleared("rod"));
    EXPECT_EQ(hp.lpc_heating_power_limit.has_value(), !cleared("hp"));
    EXPECT_EQ(hp.lpc_sg_ready_limit.has_value(), !cleared("hp"));
    EXPECT_EQ(cp.lpc_charging_power_limit.has_value(), !cleared("cp"));
  }
  // Records always carry the flag: no warning for them.
  EXPECT_FALSE(cap->has_code(2));
}

TEST_F(FrameTest, HeatingRodWithoutRecordIsNoControllableLocalSystem) {
  auto& rod = add_heating_rod("rod", 0.0);
  auto& tier = make_tier();
  rod.lpc_heating_power_limit = 500.0;
  // With no heating-rod record the rod is not classified, and the call clears the 500 W limit it
  // held.
  EXPECT_EQ(tier._get_cls_devices().size(), 0u);
  EXPECT_EQ(rod.lpc_heating_power_limit, std::nullopt);
}

TEST_F(FrameTest, HeatPumpWithoutHeatingConfigurationFailsThePass) {
  add_heat_pump("hp", {{"currentPower", 0.0}}, {"heatpump"});
  set_grid(true, 4200.0);
  auto& tier = make_tier();
  // Unlike the rod, a heat pump lacking its heating record aborts classification with KeyError.
  EXPECT_THROW(tier._get_cls_devices(), KeyError);
  // The import pass fails, so the export pass of that cycle does not run.
  auto& pv = add_pv("pv", -1000.0);
  pv.lpp_pv_limit = 10.0;
  // The PV record marks pv as controllable, so only the failed import pass explains the untouched
  // 10.0 below.
  handler->pv_configs = {{{"pvThingId", "pv"}, {"controllableLocalSystem", true}}};
  EXPECT_THROW(tier.update_limits(), KeyError);
  EXPECT_EQ(pv.lpp_pv_limit, 10.0);
}

TEST_F(FrameTest, DeviceClsStatusOfARawMap) {
  auto& pv = add_pv("pv", 0.0);
  auto& tier = make_tier();
  const json with_true = {{"controllableLocalSystem", true}};
  const json with_null = {{"controllableLocalSystem", nullptr}};
  const json without = {{"pvThingId", "pv"}};
  // A present key is returned as stored, true or null alike, with no warning; a missing key or a
  // null record pointer yields false and warning code 2, once per call.
  EXPECT_EQ(tier._get_device_cls_status(pv, &with_true), json(true));
  EXPECT_EQ(tier._get_device_cls_status(pv, &with_null), json(nullptr));
  EXPECT_FALSE(cap->has_code(2));
  EXPECT_EQ(tier._get_device_cls_status(pv, &without), json(false));
  EXPECT_EQ(tier._get_device_cls_status(pv, nullptr), json(false));
  EXPECT_EQ(cap->count_code(2), 2u);
  EXPECT_EQ(cap->messages(logging::WARNING).back(),
            "Device <PV nymea_thing_id='pv'> does not have controllableLocalSystem configured.");
}

TEST_F(FrameTest, ResetClearsOneLimitPerHeatPump) {
  auto& sg = add_heat_pump("sg", {{"sgReadyMode", "Low"}}, {"smartgridheatpump"});
  auto& plain = add_heat_pump("plain", {{"currentPower", 0.0}}, {"heatpump"});
  auto& bat = add_battery("bat", 0.0);
  auto& rod = add_heating_rod("rod", 0.0);
  auto& cp = add_charge_point("cp", 0);
  auto& tier = make_tier();
  for (devices::BaseDevice* d : std::vector<devices::BaseDevice*>{&sg, &plain, &bat, &rod, &cp}) {
    d->lpc_battery_power_limit = d->lpc_heating_power_limit = d->lpc_charging_power_limit = 7.0;
    d->lpc_sg_ready_limit = 1;
  }
  // The SG-Ready heat pump loses only lpc_sg_ready_limit and the plain one only
  // lpc_heating_power_limit; their other seeded values, 7.0 and 1, survive.
  tier._reset_limits();
  EXPECT_EQ(sg.lpc_sg_ready_limit, std::nullopt);
  EXPECT_EQ(sg.lpc_heating_power_limit, 7.0);
  EXPECT_EQ(plain.lpc_heating_power_limit, std::nullopt);
  EXPECT_EQ(plain.lpc_sg_ready_limit, 1);
  EXPECT_EQ(bat.lpc_battery_power_limit, std::nullopt);
  EXPECT_EQ(rod.lpc_heating_power_limit, std::nullopt);
  EXPECT_EQ(cp.lpc_charging_power_limit, std::nullopt);
  EXPECT_EQ(cap->messages(logging::DEBUG).back(), "Resetting LPC limits to default values.");
}

TEST_F(FrameTest, PvPowerSum) {
  auto& a = add_pv("pv-a", -1500.0);
  auto& b = add_pv("pv-b", -500.0);
  auto& fresh = manager->add<devices::PV>("pv-new");  // no snapshot yet
  // A tier built without a PV list, or with an empty one, sums to 0.
  EXPECT_EQ(make_tier()._get_pv_power(), 0.0);
  EXPECT_EQ(make_tier(std::vector<devices::PV*>{})._get_pv_power(), 0.0);
  EXPECT_EQ(make_tier(std::vector<devices::PV*>{&a, &b})._get_pv_power(), -2000.0);
  // pv-new has no currentPower snapshot, so it is skipped with error 66 and the sum stays -1500 +
  // -500 = -2000.
  EXPECT_EQ(make_tier(std::vector<devices::PV*>{&a, &fresh, &b})._get_pv_power(), -2000.0);
  EXPECT_TRUE(cap->has_code(66, logging::ERROR));
  EXPECT_EQ(cap->messages(logging::ERROR).back(),
            "PV Device pv-new has no currentPower state. cant summ total pv power.");
}

TEST_F(FrameTest, InitPidUsesTheGainsAndClampsItsOutput) {
  // With the default factory: a plain PID.
  LimitTier tier(*manager, *grid, *meter, std::nullopt, *handler);
  std::unique_ptr<PID> pid = tier._init_pid(5000);
  EXPECT_EQ(pid->setpoint, 5000);
  EXPECT_EQ(pid->Kp, 0.05);
  EXPECT_EQ(pid->Ki, 0.0);
  EXPECT_EQ(pid->Kd, 0.005);
  EXPECT_EQ(pid->output_limits(), PID::Limits(-2000.0, 2000.0));
  // The clock advances before each compute so the step spans nonzero time; an input far below the
  // set-point of 5000 drives the output to the upper clamp of 2000, one far above to -2000.
  clock.advance(0.5);
  EXPECT_EQ(pid->compute(-1e6), 2000.0);
  clock.advance(0.5);
  EXPECT_EQ(pid->compute(1e6), -2000.0);
  // A fresh tier starts both limits at 22000 W and has no controller until a pass builds one.
  EXPECT_EQ(tier.current_lpc, 22000);
  EXPECT_EQ(tier.current_lpp, 22000);
  EXPECT_EQ(tier.pid_lpc, nullptr);
  EXPECT_EQ(tier.pid_lpp, nullptr);
  // devices refers to the manager's own registry, not a copy.
  EXPECT_EQ(&tier.devices, &manager->devices());
  EXPECT_EQ(c::SAFETY_MARGIN, 0.99);
  EXPECT_EQ(c::VIRTUAL_HEATPUMP_CONSUMPTION, 4200);
}

}  // namespace
}  // namespace tavrik::limit_tier_test
