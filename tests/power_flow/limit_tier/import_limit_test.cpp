// The import limit (LPC): set-point, measured consumption, and the import
// pass enforcing and relaxing the limits over several cycles.
#include <gtest/gtest.h>

#include "power_flow/limit_tier/support.hpp"

namespace tavrik::limit_tier_test {
namespace {

using power_flow::LimitTier;
using std::nullopt;
using std::optional;

// --- set-point and measured consumption ---------------------------------------------------

using SetpointTest = TierTest;

TEST_F(SetpointTest, LimitLessMarginPlusOwnProduction) {
  auto& pv_a = add_pv("pv-a", -2000.0);
  auto& pv_b = add_pv("pv-b", -1000.0);
  auto& bat = add_battery("bat", -1000.0);
  auto& tier_without = make_tier();
  tier_without.current_lpc = 4200;

  struct Case {
    const char* what;
    bool with_pv;
    json battery_cls;  // the battery configuration's flag
    double battery_power;
    double setpoint;
  };
  const std::vector<Case> cases{
      {"no PV, battery is a controllable local system", false, true, -1000.0, 4158.0},
      {"PV and a discharging battery that is not controllable", true, false, -1000.0, 8158.0},
      {"... the same battery charging", true, false, 1500.0, 7158.0},
      {"... a controllable discharging battery", true, true, -1000.0, 7158.0},
      {"... the battery flag absent in nymea", true, nullptr, -1000.0, 8158.0},
  };
  LimitTier tier_with(*manager, *grid, *meter, std::vector<devices::PV*>{&pv_a, &pv_b}, *handler,
                      scripted_factory(script));
  tier_with.current_lpc = 4200;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    battery_config({{"controllableLocalSystem", k.battery_cls}});
    feed(bat, battery_states(k.battery_power));
    EXPECT_EQ((k.with_pv ? tier_with : tier_without)._get_lpc_setpoint(), k.setpoint);
  }
  EXPECT_EQ(cap->messages(logging::DEBUG).back(), "Calculated PID setpoint: 8158.0");
}

TEST_F(SetpointTest, ConsumptionOfTheControllableLocalSystems) {
  // A charge point and a PV with their own meters (not controllable local
  // systems here) and an SG-Ready heat pump without meter.
  auto& cp = add_charge_point("cp", 2000);
  auto& pv = add_pv("pv", -1500.0, nullopt, {"solarinverter", "smartmeterproducer"});
  auto& sg = add_heat_pump("sg", {{"sgReadyMode", "Low"}}, {"smartgridheatpump", "heatpump"});
  heating_config("sg", {{"controllableLocalSystem", true}});
  set_meter(3500.0);
  auto& tier = make_tier();
  (void)cp;
  (void)pv;

  struct Case {
    const char* mode;
    double consumption;
  };
  // Running: grid 3500 - (2000 - 1500) = 3000; off: the assumed 4200.
  for (const Case& k : std::vector<Case>{{"Low", 3000.0}, {"Standard", 3000.0}, {"High", 3000.0},
                                         {"Off", 4200.0}}) {
    SCOPED_TRACE(k.mode);
    feed(sg, {{"sgReadyMode", k.mode}});
    EXPECT_EQ(tier._calculate_cls_consumption(), k.consumption);
  }
  EXPECT_EQ(cap->messages(logging::INFO).back(), "Device sg current power: 4200");
  EXPECT_EQ(cap->messages(logging::DEBUG).back(), "Total CLS consumption calculated: 4200.0");

  // A mode the tier cannot read counts like an idle heat pump, with a warning.
  feed(sg, {{"sgReadyMode", "Turbo"}});
  EXPECT_EQ(tier._calculate_cls_consumption(), 4200.0);
  EXPECT_TRUE(cap->has_code(70, logging::WARNING));
  EXPECT_FALSE(cap->has_code(76));  // the battery controller's code

  // Two SG-Ready heat pumps without meter, both running: each counts the
  // whole estimate.
  feed(sg, {{"sgReadyMode", "High"}});
  auto& sg2 = add_heat_pump("sg2", {{"sgReadyMode", "Low"}}, {"smartgridheatpump"});
  heating_config("sg2", {{"controllableLocalSystem", true}});
  (void)sg2;
  EXPECT_EQ(tier._calculate_cls_consumption(), 6000.0);
}

TEST_F(SetpointTest, MeteredDevicesAndAssignableHeatPumps) {
  auto& bat = add_battery("bat", 1200.0);
  auto& cp = manager->add<devices::ChargePoint>("cp");
  feed(cp, charge_point_states(nullopt));  // no currentPower
  auto& hp = add_heat_pump(
      "hp", {{"currentPower", 900.0}, {"assigned", false}, {"synchronized", true}},
      {"heatpump", "smartmeterconsumer", "smartmeterconsumerassignable"});
  battery_config({{"controllableLocalSystem", true}});
  charging_optimization_config({{"controllableLocalSystem", true}});
  heating_config("hp", {{"controllableLocalSystem", true}});
  auto& tier = make_tier();
  (void)bat;

  // The charge point without reading: error 75; the unassigned heat pump
  // counts nothing.
  EXPECT_EQ(tier._calculate_cls_consumption(), 1200.0);
  EXPECT_TRUE(cap->has_code(75, logging::ERROR));
  EXPECT_EQ(cap->messages(logging::ERROR).back(), "Device cp has no currentPower state.");
  set_meter(2000.0);
  EXPECT_EQ(tier._sum_all_hems_devices(), 0.0);
  EXPECT_EQ(tier._estimated_heatpump_power(), 2000.0);

  // Assigned and synchronised, its reading counts in both sums.
  feed(hp, {{"currentPower", 900.0}, {"assigned", true}, {"synchronized", true}});
  EXPECT_EQ(tier._calculate_cls_consumption(), 2100.0);
  EXPECT_EQ(tier._sum_all_hems_devices(), 900.0);
  EXPECT_EQ(tier._estimated_heatpump_power(), 1100.0);

  // A metered device without a reading counts nothing in the sum (error 63).
  cp.interfaces = {"evcharger", "smartmeterconsumer"};
  cap->clear();
  EXPECT_EQ(tier._sum_all_hems_devices(), 900.0);
  EXPECT_TRUE(cap->has_code(63, logging::ERROR));
  EXPECT_FALSE(cap->has_code(77));  // the battery controller's code
  EXPECT_EQ(cap->messages(logging::ERROR).back(), "Device cp has no currentPower state.");
}

// --- the import pass ----------------------------------------------------------------------

class ImportPassTest : public TierTest {
 protected:
  // Battery (plc max 5000, drawing 3000), heating rod (3 kW, drawing 2000),
  // SG-Ready heat pump and charge point (16 A x 3 phases = 11040 W, drawing
  // 4000), all controllable local systems, in this priority order.
  void household() {
    bat = &add_battery("bat", 3000.0);
    rod = &add_heating_rod("rod", 2000.0);
    sg = &add_heat_pump("sg", {{"sgReadyMode", "Low"}, {"currentPower", 0.0}},
                        {"smartgridheatpump", "smartmeterconsumer"});
    cp = &add_charge_point("cp", 4000);
    battery_config({{"controllableLocalSystem", true}});
    heating_rod_config({{"controllableLocalSystem", true}, {"maxElectricalPower", 3.0}});
    heating_config("sg", {{"controllableLocalSystem", true}, {"maxElectricalPower", 3.0}});
    charging_optimization_config({{"controllableLocalSystem", true}});
    set_grid(true, 10000.0);
    make_tier();
  }

  struct Limits {
    optional<double> bat, rod;
    optional<int> sg;
    optional<double> cp;
    friend bool operator==(const Limits&, const Limits&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Limits& l) {
      auto o = [](const auto& v) { return v ? std::to_string(*v) : std::string("None"); };
      return os << "{bat " << o(l.bat) << ", rod " << o(l.rod) << ", sg " << o(l.sg) << ", cp "
                << o(l.cp) << "}";
    }
  };
  Limits limits() const {
    return {bat->lpc_battery_power_limit, rod->lpc_heating_power_limit, sg->lpc_sg_ready_limit,
            cp->lpc_charging_power_limit};
  }

  devices::Battery* bat = nullptr;
  devices::HeatingRod* rod = nullptr;
  devices::HeatPump* sg = nullptr;
  devices::ChargePoint* cp = nullptr;
};

TEST_F(ImportPassTest, ControllerFollowsTheOperatorsValue) {
  household();
  // Inactive: limits reset, no controller.
  bat->lpc_battery_power_limit = 100.0;
  sg->lpc_sg_ready_limit = 1;
  set_grid(false, 10000.0);
  run(-500.0);
  EXPECT_EQ(script->made, 0);
  EXPECT_EQ(limits(), Limits{});
  EXPECT_TRUE(logged(logging::DEBUG, "LPC is unrestricted, no limits applied."));

  // First active cycle, even at the initial 22000: a controller is built.
  set_grid(true, 22000.0);
  run(nullopt);
  EXPECT_EQ(script->made, 1);
  EXPECT_EQ(tier->current_lpc, 22000.0);
  // The initial value is a whole number of W.
  EXPECT_TRUE(logged(logging::DEBUG,
                     "Updating current LimitTier Controller due new lpc Value 22000.0 (old 22000)"));
  // No output: warning 3 and no pass.
  EXPECT_TRUE(cap->has_code(3, logging::WARNING));
  EXPECT_EQ(limits(), Limits{});

  // A new value: a new controller; the same value again: the same one, with
  // the set-point and the consumption of that cycle.
  set_grid(true, 6000.0);
  run(500.0);
  set_grid(true, 4000.0);
  run(500.0);
  EXPECT_EQ(script->made, 3);
  EXPECT_EQ(tier->current_lpc, 4000.0);
  EXPECT_TRUE(logged(logging::DEBUG,
                     "Updating current LimitTier Controller due new lpc Value 4000.0 (old 6000.0)"));
  feed(*bat, battery_states(1000.0));
  run(500.0);
  EXPECT_EQ(script->made, 3);
  ASSERT_EQ(script->calls.size(), 4u);
  EXPECT_EQ(script->calls.back().setpoint, 3960.0);
  EXPECT_EQ(script->calls.back().input, 1000.0 + 2000.0 + 0.0 + 4000.0);

  // Inactive and active again with the same value: the controller is kept.
  set_grid(false, 4000.0);
  run(nullopt);
  script->outputs.clear();
  set_grid(true, 4000.0);
  run(500.0);
  EXPECT_EQ(script->made, 3);
}

TEST_F(ImportPassTest, EnforcesFromTheFrontWithTheSgReadyLadder) {
  household();
  struct Cycle {
    double output;
    Limits after;
  };
  const std::vector<Cycle> cycles{
      // The battery is first capped at its draw; the drop covers the deficit.
      {-2000, {3000.0, nullopt, nullopt, nullopt}},
      {-2000, {1000.0, nullopt, nullopt, nullopt}},
      // Down to 0, the rest of the deficit goes to the heating rod.
      {-2000, {0.0, 2000.0, nullopt, nullopt}},
      {-2000, {0.0, 0.0, nullopt, nullopt}},
      // SG-Ready: none -> 2 -> 1, each step ends the pass.
      {-2000, {0.0, 0.0, 2, nullopt}},
      {-2000, {0.0, 0.0, 1, nullopt}},
      // At 1 the pass goes on to the charge point, capped at its draw.
      {-2000, {0.0, 0.0, 1, 4000.0}},
      {-500, {0.0, 0.0, 1, 3500.0}},
      // Exactly 0 still enforces (nothing left to lower here).
      {0, {0.0, 0.0, 1, 3500.0}},
  };
  int n = 0;
  for (const Cycle& c : cycles) {
    SCOPED_TRACE(::testing::Message() << "cycle " << ++n);
    run(c.output);
    EXPECT_EQ(limits(), c.after);
  }
  EXPECT_EQ(cap->messages(logging::INFO).back(),
            "Limit reached, enforcing limits with controll_power 0.0.");
}

TEST_F(ImportPassTest, RelaxesFromTheBackThroughTheGates) {
  household();
  // Nothing draws; the car asks for at least 8 A, so the charge point's gate
  // is 3 x 230 x 8 = 5520 W, the heat pump's 3000 W; the room is 9900 W.
  feed(*bat, battery_states(0.0));
  feed(*rod, heating_rod_states(0.0));
  feed(*sg, {{"sgReadyMode", "Off"}, {"currentPower", 0.0}});
  feed(*cp, charge_point_states(0));
  auto& car = manager->add<devices::Car>("car");
  feed(car, car_states(8));
  cp->assigned_car = &car;
  bat->lpc_battery_power_limit = 0.0;
  rod->lpc_heating_power_limit = 0.0;
  sg->lpc_sg_ready_limit = 1;
  cp->lpc_charging_power_limit = 3500.0;

  struct Cycle {
    double output;
    Limits after;
  };
  const std::vector<Cycle> cycles{
      {2000, {0.0, 0.0, 1, 5500.0}},
      {2000, {0.0, 0.0, 1, 7500.0}},
      {2000, {0.0, 0.0, 1, 9500.0}},
      // The charge point stops at its maximum; 460 W pass on and release the
      // heat pump to 2, which ends the pass.
      {2000, {0.0, 0.0, 2, 11040.0}},
      // Lifts (charge point, heat pump) pass the whole surplus on.
      {2000, {0.0, 2000.0, nullopt, nullopt}},
      {2000, {1000.0, 3000.0, nullopt, nullopt}},
      {2000, {3000.0, nullopt, nullopt, nullopt}},
      {2000, {5000.0, nullopt, nullopt, nullopt}},
      {2000, {nullopt, nullopt, nullopt, nullopt}},
  };
  int n = 0;
  for (const Cycle& c : cycles) {
    SCOPED_TRACE(::testing::Message() << "cycle " << ++n);
    run(c.output);
    EXPECT_EQ(limits(), c.after);
  }
  EXPECT_TRUE(logged(logging::INFO,
                     "Limit not reached, relaxing limits with controll_power 2000.0. "
                     "ClS_consumption: 0.0, setpoint: 9900.0"));
}

TEST_F(ImportPassTest, AHeatingRodTakesNoLimitBetweenZeroAndItsLowestSetPoint) {
  household();
  // The rod's set-point starts at 500 W; nothing else draws or has room.
  feed(*rod, heating_rod_states(2000.0, 500));
  feed(*bat, battery_states(0.0));
  feed(*sg, {{"sgReadyMode", "Off"}, {"currentPower", 0.0}});
  feed(*cp, charge_point_states(0));
  bat->lpc_battery_power_limit = 0.0;
  rod->lpc_heating_power_limit = 2000.0;
  sg->lpc_sg_ready_limit = 1;
  cp->lpc_charging_power_limit = 0.0;

  // Enforcing to 300 W: the rod can only be off, and counts as 0 W.
  run(-1700);
  EXPECT_EQ(rod->lpc_heating_power_limit, 0.0);
  run(-100);
  EXPECT_EQ(rod->lpc_heating_power_limit, 0.0);

  // Relaxing: while the room (the set-point, nothing drawing) is below 500 W
  // the rod stays off and the surplus passes on to the battery; then the rod
  // goes straight to 500 W, which uses the surplus up.
  feed(*rod, heating_rod_states(0.0, 500));
  cp->lpc_charging_power_limit.reset();
  sg->lpc_sg_ready_limit.reset();
  set_grid(true, 500.0);  // set-point 495 W
  run(100);
  EXPECT_EQ(limits(), (Limits{100.0, 0.0, nullopt, nullopt}));
  set_grid(true, 600.0);  // 594 W
  run(100);
  EXPECT_EQ(limits(), (Limits{100.0, 500.0, nullopt, nullopt}));
  run(100);
  EXPECT_EQ(limits(), (Limits{100.0, 600.0, nullopt, nullopt}));
}

TEST_F(ImportPassTest, ChargePointGate) {
  household();
  // Drawing: the charge point 4000 W (charging), the battery 300 W, the rest
  // nothing. Consumption 4300 W; the battery's 300 W is lower-priority power.
  feed(*bat, battery_states(300.0));
  feed(*rod, heating_rod_states(0.0));
  feed(*sg, {{"sgReadyMode", "Off"}, {"currentPower", 0.0}});
  auto& car = manager->add<devices::Car>("car");
  run(0.0);  // builds the controller
  struct Case {
    const char* what;
    optional<int> cp_power;
    optional<int> car_min;  // none: no car assigned
    double gap;
    bool relaxed;
    bool charger_min = true;  // the charger reports its minimum (8 A)
  };
  const std::vector<Case> cases{
      // Charging on 3 phases: one ampere per phase, 690 W.
      {"charging, gap 690", 4000, nullopt, 690.0, false},
      {"charging, gap 691", 4000, nullopt, 691.0, true},
      // Not charging: the larger of the car's (6 A) and the charger's (8 A)
      // minimum: 5520 W.
      {"idle, car 6 A, gap 5520", 0, 6, 5520.0, false},
      {"idle, car 6 A, gap 5521", 0, 6, 5521.0, true},
      {"idle, car 10 A, gap 6900", 0, 10, 6900.0, false},
      {"idle, car 10 A, gap 6901", 0, 10, 6901.0, true},
      {"idle, no car, gap 5521", 0, nullopt, 5521.0, true},
      // A charger without minValue: the car's minimum alone, 4140 W.
      {"idle, no charger minimum, car 6 A, gap 4141", 0, 6, 4141.0, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    json states = charge_point_states(k.cp_power, 3, 8);
    if (!k.charger_min) states["maxChargingCurrent"].erase("minValue");
    feed(*cp, states);
    if (k.car_min) {
      feed(car, car_states(*k.car_min));
      cp->assigned_car = &car;
    } else {
      cp->assigned_car = nullptr;
    }
    const double consumption = 300.0 + *k.cp_power;
    // The gap is set-point - consumption + lower-priority power (300).
    tier->pid_lpc->setpoint = k.gap + consumption - 300.0;
    cp->lpc_charging_power_limit = 1000.0;
    bat->lpc_battery_power_limit = 1000.0;
    tier->_relax_lpc_limits(500.0);
    // A charge point that keeps its limit passes the surplus on.
    EXPECT_EQ(cp->lpc_charging_power_limit, k.relaxed ? 1500.0 : 1000.0);
    EXPECT_EQ(bat->lpc_battery_power_limit, k.relaxed ? 1000.0 : 1500.0);
  }
}

TEST_F(ImportPassTest, SgReadyGate) {
  household();
  feed(*bat, battery_states(0.0));
  feed(*rod, heating_rod_states(0.0));
  feed(*sg, {{"sgReadyMode", "Off"}, {"currentPower", 0.0}});
  feed(*cp, charge_point_states(nullopt));  // passed over (error 64)
  run(0.0);
  for (const auto& [gap, released] : std::vector<std::pair<double, bool>>{{3000.0, false},
                                                                            {3001.0, true}}) {
    SCOPED_TRACE(gap);
    tier->pid_lpc->setpoint = gap;
    sg->lpc_sg_ready_limit = 1;
    rod->lpc_heating_power_limit = 1000.0;
    tier->_relax_lpc_limits(500.0);
    EXPECT_EQ(sg->lpc_sg_ready_limit, released ? 2 : 1);
    // The release ends the pass; a kept limit lets the surplus pass on.
    EXPECT_EQ(rod->lpc_heating_power_limit, released ? 1000.0 : 1500.0);
  }
  EXPECT_TRUE(cap->has_code(64, logging::ERROR));
  EXPECT_TRUE(
      logged(logging::ERROR, "Device cp has no currentPower state. So LPC limit can't be lowered"));
}

TEST_F(ImportPassTest, MissingStatesPassTheDeviceOver) {
  household();
  feed(*bat, battery_states(3000.0, nullopt));  // no powerLimitConsumer
  feed(*cp, charge_point_states(nullopt));
  run(-700.0);
  // The battery is passed over without the end test: the heating rod takes
  // the deficit (capped at its draw).
  EXPECT_EQ(limits(), (Limits{nullopt, 2000.0, nullopt, nullopt}));
  EXPECT_EQ(cap->messages(logging::ERROR).back(), "Battery bat has no powerLimitConsumer state.");
  EXPECT_TRUE(cap->has_code(71, logging::ERROR));

  // Relaxing: the charge point (64) and the battery (65) are passed over.
  bat->lpc_battery_power_limit = 10.0;
  rod->lpc_heating_power_limit = 2800.0;
  run(500.0);
  EXPECT_TRUE(cap->has_code(64, logging::ERROR));
  EXPECT_TRUE(cap->has_code(65, logging::ERROR));
  EXPECT_EQ(bat->lpc_battery_power_limit, 10.0);
  EXPECT_EQ(rod->lpc_heating_power_limit, 3000.0);

  // Enforcing on the charge point without a reading: error 72.
  rod->lpc_heating_power_limit = 0.0;
  sg->lpc_sg_ready_limit = 1;
  run(-500.0);
  EXPECT_TRUE(cap->has_code(72, logging::ERROR));
  EXPECT_EQ(cp->lpc_charging_power_limit, nullopt);
}

TEST_F(ImportPassTest, PlainHeatPumpIsCappedInWatts) {
  auto& hp = add_heat_pump("hp", {{"currentPower", 2500.0}}, {"heatpump", "smartmeterconsumer"});
  heating_config("hp", {{"controllableLocalSystem", true}, {"maxElectricalPower", 6.0}});
  set_grid(true, 4200.0);
  make_tier();
  // Without a charge point or SG-Ready heat pump the relaxing pass needs no
  // consumption controller.
  ASSERT_EQ(tier->pid_lpc, nullptr);
  hp.lpc_heating_power_limit = 1000.0;
  tier->_relax_lpc_limits(500.0);
  EXPECT_EQ(hp.lpc_heating_power_limit, 1500.0);
  hp.lpc_heating_power_limit.reset();
  run(-1000.0);
  EXPECT_EQ(hp.lpc_heating_power_limit, 2500.0);
  run(-1000.0);
  EXPECT_EQ(hp.lpc_heating_power_limit, 1500.0);
  run(2000.0);
  EXPECT_EQ(hp.lpc_heating_power_limit, 3500.0);
  run(2000.0);
  run(2000.0);
  EXPECT_EQ(hp.lpc_heating_power_limit, 6000.0);
  run(2000.0);
  EXPECT_EQ(hp.lpc_heating_power_limit, nullopt);

  feed(hp, {{"sgReadyMode", "Low"}});  // no reading any more
  run(-1000.0);
  EXPECT_TRUE(cap->has_code(74, logging::ERROR));
  EXPECT_EQ(hp.lpc_heating_power_limit, nullopt);
}

// --- the two single steps ------------------------------------------------------------------

TEST(LimitStepTest, EnforceLimit) {
  struct Case {
    const char* what;
    double max;
    optional<double> limit;
    double deficit;
    optional<double> draw;
    double new_limit, remaining;
  };
  const std::vector<Case> cases{
      {"unlimited battery drawing 3000", 5000, nullopt, -500, 3000.0, 3000, 1500},
      {"next cycle", 5000, 3000.0, -500, 3000.0, 2500, 0},
      {"already at 0", 5000, 0.0, -800, 3000.0, 0, -800},
      {"deficit 0 takes the draw", 5000, nullopt, 0, 3000.0, 3000, 2000},
      {"deficit 0, drawing more than the maximum", 5000, nullopt, 0, 6000.0, 5000, 0},
      {"discharging battery gets a negative limit", 5000, nullopt, -500, -1500.0, -1500, 6000},
      {"limit above the maximum counts as the maximum", 5000, 8000.0, -500, nullopt, 4500, 0},
      {"floor at 0 without reading", 5000, 300.0, -2000, nullopt, 0, -1700},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto [new_limit, remaining] = LimitTier::_enforce_limit(k.max, k.limit, k.deficit, k.draw);
    EXPECT_EQ(new_limit, k.new_limit);
    EXPECT_EQ(remaining, k.remaining);
  }
}

TEST(LimitStepTest, RelaxLimit) {
  struct Case {
    const char* what;
    optional<double> limit;
    double max, surplus;
    optional<double> new_limit;
    double remaining;
  };
  const std::vector<Case> cases{
      {"unlimited: the surplus passes on", nullopt, 6000, 500, nullopt, 500},
      {"at the maximum: lifted", 6000.0, 6000, 500, nullopt, 500},
      {"stops at the maximum", 5800.0, 6000, 500, 6000.0, 300},
      {"raised by the whole surplus", 2000.0, 6000, 800, 2800.0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto [new_limit, remaining] = LimitTier::_relax_limit(k.limit, k.max, k.surplus);
    EXPECT_EQ(new_limit, k.new_limit);
    EXPECT_EQ(remaining, k.remaining);
  }
}

// --- power of the lower-priority devices ----------------------------------------------------

TEST_F(ImportPassTest, PowerOfLowerPriorityDevices) {
  household();
  // Battery 3000, heating rod 2000, the metered SG-Ready heat pump 800 while
  // running, nothing while off.
  feed(*sg, {{"sgReadyMode", "High"}, {"currentPower", 800.0}});
  EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("bat"), 0.0);
  EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("sg"), 5000.0);
  EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("cp"), 5800.0);
  EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("elsewhere"), 9800.0);
  feed(*sg, {{"sgReadyMode", "Off"}, {"currentPower", 800.0}});
  EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("cp"), 5000.0);

  // Without meter the heat pump counts the estimate; without mode nothing.
  sg->interfaces = {"smartgridheatpump"};
  feed(*sg, {{"sgReadyMode", "Low"}});
  set_meter(2500.0);  // metered: nothing (the charge point lacks the interface here)
  cp->interfaces = {"evcharger"};
  EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("cp"), 7500.0);
  feed(*sg, {{"currentPower", 0.0}});
  EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("cp"), 5000.0);
  EXPECT_EQ(cap->messages(logging::ERROR).back(),
            "HeatPump sg has no sgReadyMode state.but is smartgridinterface");

  // A negative sum counts as 0, with warning 56.
  feed(*bat, battery_states(-4000.0));
  feed(*rod, heating_rod_states(0.0));
  EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("cp"), 0.0);
  EXPECT_EQ(cap->messages(logging::WARNING).back(),
            "Calculated power of lower priority devices is negative (-4000.0). Setting to 0.");

  // While the battery goes on discharging, the warning is not repeated every
  // cycle; it comes again once the sum was positive in between.
  const auto warnings = [&] { return cap->messages(logging::WARNING).size(); };
  const std::size_t once = warnings();
  for (int cycle = 0; cycle < 20; ++cycle) {
    feed(*bat, battery_states(-4000.0 + cycle));
    EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("cp"), 0.0);
  }
  EXPECT_EQ(warnings(), once);
  feed(*bat, battery_states(1000.0));
  EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("cp"), 1000.0);
  feed(*bat, battery_states(-3000.0));
  EXPECT_EQ(tier->_get_power_potential_lower_prio_devices("cp"), 0.0);
  EXPECT_EQ(warnings(), once + 1);
}

}  // namespace
}  // namespace tavrik::limit_tier_test
