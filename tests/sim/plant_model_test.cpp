// The plant model on the simulated household, driven by a manual clock: the
// grid balance, the battery, PV clipping, charge point and car, the lag, the
// kinds it recognises, and its parameters.
#include "sim/plant_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "sim/paths.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/nymea/nymea_client.hpp"

using namespace tavrik;
using namespace tavrik::fakes;

namespace {

const std::string SIM = tavrik::sim::households_dir() + "/household_sim.json";
const std::string FULL = tavrik::sim::households_dir() + "/household_full.json";

std::string thing(int n) { return fmt::format("b0000000-0000-4000-a000-{:012d}", n); }

const std::string METER = thing(1);
const std::string PV_ROOF = thing(2);
const std::string PV_GARAGE = thing(3);
const std::string BATTERY = thing(4);
const std::string HEAT_PUMP = thing(5);
const std::string HEATING_ROD = thing(6);
const std::string POOL_PUMP = thing(7);
const std::string DEHUMIDIFIER = thing(8);
const std::string WALLBOX = thing(9);
const std::string CAR = thing(10);
const std::string CONTROL_BOX = thing(11);

json read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_json(ss.str(), path);
}

double value(const FakeNymea& fake, const std::string& id, const std::string& state) {
  return fake.state_value(id, state).get<double>();
}

// The simulated household with its "plant" section replaced, a manual clock
// and a plant; the scenario's events at 0 are applied at once.
class PlantTest : public ::testing::Test {
 protected:
  ManualClock clock{1700000000.0};
  ScopedClock scoped{clock};
  FakeNymea fake;
  std::unique_ptr<PlantModel> plant;

  // Plant parameters with no lag, a fixed base load and a battery that stays
  // idle unless forced: the physics tests check exact numbers.
  static json exact_plant(json things = json::object()) {
    json t = {{BATTERY, {{"selfConsumption", false}}}, {HEAT_PUMP, {{"lagTime", 0.0}}}};
    t.update(things);
    return {{"lagTime", 0.0}, {"baseLoad", 500.0}, {"things", t}};
  }

  void start(const json& plant_section, const json& events = json::array(), const std::string& household = SIM) {
    json h = read_file(household);
    h["plant"] = plant_section;
    fake.load(h);
    plant = std::make_unique<PlantModel>(fake, plant_section);
    plant->load_scenario(Scenario::from_json({{"startTime", "12:00"}, {"events", events}}));
  }

  // Advances the clock in control cycles of `cycle` s, stepping the plant after each.
  void run(double seconds, double cycle = 0.5) {
    for (double t = 0; t < seconds - 1e-9; t += cycle) {
      clock.advance(std::min(cycle, seconds - t));
      plant->step();
    }
  }

  // What the daemon does: an action through the fake's JSON-RPC front door.
  void act(const std::string& id, const std::string& state, const json& v) {
    FakeSession session;
    fake.handle({{"id", 1}, {"method", "JSONRPC.Hello"}, {"params", json::object()}}, session);
    const std::string type_id = fake.state_type_id(id, state);
    const FakeResponse r = fake.handle(
        {{"id", 2},
         {"method", "Integrations.ExecuteAction"},
         {"params", {{"thingId", id}, {"actionTypeId", type_id}, {"params", {{{"paramTypeId", type_id}, {"value", v}}}}}}},
        session);
    ASSERT_EQ((*r.reply)["params"]["thingError"], "ThingErrorNoError") << r.reply->dump();
  }

  static json pv(double watts, const std::string& which = "") {
    json e = {{"at", 0}, {"type", "pv"}, {"power", watts}};
    if (!which.empty()) e["thing"] = which;
    return e;
  }
};

}  // namespace

// The grid meter shows base load + loads + battery charge - PV, positive while
// importing; PV reports its production as negative power; the counters and
// the phases follow.
TEST_F(PlantTest, GridBalanceSignAndCounters) {
  start(exact_plant({{POOL_PUMP, {{"phase", "B"}}}}), json::array({pv(6000)}));
  // 500 base + 600 heat pump ("Low") - 6000 PV.
  EXPECT_DOUBLE_EQ(plant->grid_power(), -4900.0);
  EXPECT_DOUBLE_EQ(value(fake, METER, "currentPower"), -4900.0);
  EXPECT_NEAR(value(fake, PV_ROOF, "currentPower") + value(fake, PV_GARAGE, "currentPower"), -6000.0, 0.2);
  EXPECT_NEAR(value(fake, PV_ROOF, "currentPower"), -6000.0 * 7 / 9, 0.1);  // shared by peak power

  act(POOL_PUMP, "power", true);             // +1000 on phase B
  act(BATTERY, "enableForcePower", true);
  act(BATTERY, "forcePower", 2000.0);        // +2000 charging
  const double consumed = value(fake, METER, "totalEnergyConsumed");
  const double produced = value(fake, METER, "totalEnergyProduced");
  run(3600, 60.0);
  EXPECT_NEAR(plant->grid_power(), -1900.0, 1e-6);
  EXPECT_NEAR(value(fake, METER, "currentPower"), -1900.0, 0.1);
  EXPECT_NEAR(value(fake, BATTERY, "currentPower"), 2000.0, 0.1);
  EXPECT_NEAR(value(fake, POOL_PUMP, "currentPower"), 1000.0, 0.1);
  EXPECT_NEAR(value(fake, METER, "totalEnergyProduced") - produced, 1.9, 1e-3);
  EXPECT_NEAR(value(fake, METER, "totalEnergyConsumed") - consumed, 0.0, 1e-3);
  EXPECT_NEAR(value(fake, POOL_PUMP, "totalEnergyConsumed"), 150.0 + 1.0, 1e-3);
  // Phase B carries the pump; the phases add up to the total.
  const double a = value(fake, METER, "currentPowerPhaseA");
  const double b = value(fake, METER, "currentPowerPhaseB");
  const double c = value(fake, METER, "currentPowerPhaseC");
  EXPECT_NEAR(a + b + c, -1900.0, 0.5);
  EXPECT_NEAR(b - a, 1000.0, 0.5);
  EXPECT_NEAR(value(fake, METER, "currentPhaseB"), std::fabs(b) / 230.0, 0.01);

  // Import: the PV gone, everything comes from the grid.
  plant->load_scenario(Scenario::from_json({{"startTime", "12:00"}, {"events", json::array({pv(0)})}}));
  EXPECT_NEAR(plant->grid_power(), 500 + 600 + 1000 + 2000, 1e-6);
  EXPECT_DOUBLE_EQ(value(fake, PV_ROOF, "currentPower"), 0.0);
}

// Force power: the SoC integrates with capacity and efficiency and stops at
// 0 and 100 %; the charging limit and the SoC ceiling hold while activated.
TEST_F(PlantTest, BatteryFollowsForcePowerWithinItsLimits) {
  struct Case {
    std::string name;
    double soc0;
    double force;
    json extra;  // more actions: state -> value
    double hours;
    double soc;    // expected SoC after
    double power;  // expected power at the end
  };
  // 10 kWh, 95 % one-way efficiency.
  const std::vector<Case> cases = {
      {"charging", 50, 2000, json::object(), 1, 50 + 2 * 0.95 * 10, 2000},
      {"discharging", 50, -3000, json::object(), 1, 50 - 3 / 0.95 * 10, -3000},
      {"stops full", 95, 5000, json::object(), 1, 100, 0},
      {"stops empty", 5, -5000, json::object(), 1, 0, 0},
      {"beyond its maximum", 50, 8000, json::object(), 0.5, 50 + 2.5 * 0.95 * 10, 5000},
      {"charging limit", 50, 4000, {{"activateLpc", true}, {"powerLimitConsumer", 1000.0}}, 2, 50 + 19, 1000},
      {"charging limit off", 50, 4000, {{"activateLpc", false}, {"powerLimitConsumer", 1000.0}}, 0.5, 50 + 19, 4000},
      {"SoC ceiling", 50, 4000, {{"activateMaxSoC", true}, {"setMaxSoC", 60}}, 1, 60, 0},
      {"discharging below the ceiling", 70, -1000, {{"activateMaxSoC", true}, {"setMaxSoC", 60}}, 1,
       70 - 1 / 0.95 * 10, -1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The model takes the SoC from the household.
    json h = read_file(SIM);
    for (auto& t : h["things"])
      if (t["id"] == BATTERY) t["states"]["batteryLevel"] = c.soc0;
    fake.load(h);
    plant = std::make_unique<PlantModel>(fake, exact_plant());
    act(BATTERY, "enableForcePower", true);
    act(BATTERY, "forcePower", c.force <= 5000 && c.force >= -5000 ? c.force : 5000.0);
    for (const auto& [k, v] : c.extra.items()) act(BATTERY, k, v);
    if (c.force > 5000) fake.set_state_value(BATTERY, "forcePower", c.force);  // a value nymea would refuse
    run(c.hours * 3600, 60.0);
    EXPECT_NEAR(plant->soc(BATTERY), c.soc, 0.01);
    EXPECT_NEAR(plant->power(BATTERY), c.power, 1e-6);
    EXPECT_EQ(fake.state_value(BATTERY, "batteryLevel"), json(static_cast<int>(std::nearbyint(c.soc))));
    EXPECT_EQ(fake.state_value(BATTERY, "chargingState"),
              c.power > 0 ? "charging" : c.power < 0 ? "discharging" : "idle");
  }
}

// Without force power the battery keeps the grid at 0 as far as it can.
TEST_F(PlantTest, BatterySelfConsumption) {
  start({{"lagTime", 2.0}, {"baseLoad", 500.0}, {"things", {{HEAT_PUMP, {{"lagTime", 2.0}}}}}}, json::array({pv(3100)}));
  run(30);
  // 3100 - 500 - 600 = 2000 W surplus into the battery.
  EXPECT_NEAR(plant->power(BATTERY), 2000.0, 1.0);
  EXPECT_NEAR(plant->grid_power(), 0.0, 1.0);
  // More load than PV plus the battery's maximum: the rest is imported.
  act(HEATING_ROD, "activateControlConsumer", true);
  act(HEATING_ROD, "powerSetpointConsumer", 3000);
  act(POOL_PUMP, "power", true);
  act(DEHUMIDIFIER, "power", true);
  plant->load_scenario(Scenario::from_json({{"events", json::array({pv(0)})}}));
  run(30);
  EXPECT_NEAR(plant->power(BATTERY), -5000.0, 1.0);  // its maximum discharge
  EXPECT_NEAR(plant->grid_power(), 500 + 600 + 3000 + 1000 + 500 - 5000, 1.0);
}

// An export limit keeps the grid export at the limit; a production limit caps
// the inverter's output.
TEST_F(PlantTest, PvClippedByExportAndProductionLimits) {
  start(exact_plant(), {pv(6000, PV_ROOF), pv(2000, PV_GARAGE)});
  EXPECT_DOUBLE_EQ(plant->grid_power(), 1100.0 - 8000.0);

  act(PV_ROOF, "enableExportLimit", true);
  act(PV_ROOF, "exportLimit", 3000.0);
  run(5);
  // The roof inverter throttles until the export is 3000 W (the garage keeps producing).
  EXPECT_NEAR(plant->grid_power(), -3000.0, 1e-6);
  EXPECT_NEAR(plant->power(PV_ROOF), 3000.0 + 1100.0 - 2000.0, 1e-6);

  act(PV_GARAGE, "activateLpp", true);
  act(PV_GARAGE, "powerLimitProducer", 500.0);
  run(5);
  EXPECT_NEAR(plant->power(PV_GARAGE), 500.0, 1e-6);
  EXPECT_NEAR(plant->grid_power(), -3000.0, 1e-6);  // the roof makes up for it
  EXPECT_NEAR(plant->power(PV_ROOF), 3600.0, 1e-6);

  // A load switched on: the export-limited inverter produces more, the export stays.
  act(POOL_PUMP, "power", true);
  run(5);
  EXPECT_NEAR(plant->power(PV_ROOF), 4600.0, 1e-6);
  EXPECT_NEAR(plant->grid_power(), -3000.0, 1e-6);

  // Limits off: back to what the sun gives.
  act(PV_ROOF, "enableExportLimit", false);
  act(PV_GARAGE, "activateLpp", false);
  run(5);
  EXPECT_NEAR(plant->power(PV_ROOF) + plant->power(PV_GARAGE), 8000.0, 1e-6);

  // The trace's set-point of a PV plant is its active limit.
  std::vector<std::vector<double>> rows;
  plant->set_trace_sink([&](const std::vector<double>& r) { rows.push_back(r); });
  act(PV_GARAGE, "activateLpp", true);
  run(1);
  const auto& cols = plant->trace_columns();
  const auto col = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(cols.begin(), cols.end(), name) - cols.begin());
  };
  ASSERT_FALSE(rows.empty());
  EXPECT_DOUBLE_EQ(rows.back()[col("pv_garage.setpoint")], 500.0);
  EXPECT_TRUE(std::isnan(rows.back()[col("pv_roof.setpoint")]));
}

// current x phases x 230 V while plugged in, on, above the car's minimum
// current and not full; a phase change takes the charger's delay, during
// which it pauses; the car's SoC integrates with its efficiency.
TEST_F(PlantTest, ChargePointAndCar) {
  start(exact_plant({{WALLBOX, {{"phaseSwitchDelay", 10.0}}}}),
        {{{"at", 0}, {"type", "car"}, {"plugged", true}, {"soc", 40}}});
  EXPECT_EQ(fake.state_value(WALLBOX, "pluggedIn"), json(true));
  EXPECT_EQ(fake.state_value(CAR, "pluggedIn"), json(true));
  EXPECT_EQ(fake.state_value(CAR, "batteryLevel"), json(40));
  EXPECT_DOUBLE_EQ(plant->power(WALLBOX), 0.0);  // power is off

  act(WALLBOX, "power", true);
  act(WALLBOX, "maxChargingCurrent", 10);
  run(1);
  EXPECT_DOUBLE_EQ(plant->power(WALLBOX), 10 * 3 * 230.0);
  EXPECT_EQ(fake.state_value(WALLBOX, "charging"), json(true));

  // One phase: paused for the delay, the phase count changes after it.
  act(WALLBOX, "desiredPhaseCount", 1);
  run(9.5);
  EXPECT_DOUBLE_EQ(plant->power(WALLBOX), 0.0);
  EXPECT_EQ(fake.state_value(WALLBOX, "phaseCount"), json(3));
  EXPECT_EQ(fake.state_value(WALLBOX, "charging"), json(false));
  run(0.5);
  EXPECT_EQ(fake.state_value(WALLBOX, "phaseCount"), json(1));
  EXPECT_DOUBLE_EQ(plant->power(WALLBOX), 10 * 1 * 230.0);
  EXPECT_EQ(plant->phases(WALLBOX), 1);

  // Asked back before the delay is over: a pause, but no change of phases.
  act(WALLBOX, "desiredPhaseCount", 3);
  run(4);
  act(WALLBOX, "desiredPhaseCount", 1);
  run(1);
  EXPECT_DOUBLE_EQ(plant->power(WALLBOX), 2300.0);
  EXPECT_EQ(plant->phases(WALLBOX), 1);

  // Below the car's minimum current (6 A) the car does not charge.
  act(WALLBOX, "maxChargingCurrent", 6);
  fake.set_state_value(WALLBOX, "maxChargingCurrent", 5);
  run(1);
  EXPECT_DOUBLE_EQ(plant->power(WALLBOX), 0.0);

  // One hour at 16 A on 3 phases: 11.04 kWh from the grid, 90 % into 60 kWh.
  act(WALLBOX, "desiredPhaseCount", 3);
  act(WALLBOX, "maxChargingCurrent", 16);
  run(11);
  const double soc0 = plant->soc(CAR);
  const double session0 = value(fake, WALLBOX, "sessionEnergy");
  run(3600, 60.0);
  EXPECT_NEAR(plant->soc(CAR) - soc0, 11.04 * 0.9 / 60 * 100, 0.01);
  EXPECT_NEAR(value(fake, WALLBOX, "sessionEnergy") - session0, 11.04, 1e-3);
  EXPECT_EQ(fake.state_value(CAR, "batteryLevel"), json(static_cast<int>(std::nearbyint(plant->soc(CAR)))));

  // Full: charging stops at 100 %.
  run(5 * 3600, 60.0);
  EXPECT_DOUBLE_EQ(plant->soc(CAR), 100.0);
  EXPECT_DOUBLE_EQ(plant->power(WALLBOX), 0.0);
  EXPECT_EQ(fake.state_value(WALLBOX, "charging"), json(false));

  // Unplugged and plugged in again: a new session counts from 0.
  plant->load_scenario(Scenario::from_json(
      {{"events",
        {{{"at", 0}, {"type", "car"}, {"plugged", false}}, {{"at", 5}, {"type", "car"}, {"plugged", true}, {"soc", 20}}}}}));
  EXPECT_DOUBLE_EQ(plant->power(WALLBOX), 0.0);
  run(10);
  EXPECT_NEAR(plant->power(WALLBOX), 11040.0, 1e-6);
  EXPECT_NEAR(value(fake, WALLBOX, "sessionEnergy"), 11.04 * 5 / 3600, 2e-4);
}

// A first-order lag with the configured time constant, the same whatever the
// caller's step size.
TEST_F(PlantTest, PowersRampWithTheirLag) {
  for (double cycle : {0.5, 0.1, 2.0}) {
    SCOPED_TRACE(cycle);
    start({{"lagTime", 2.0}, {"baseLoad", 0.0}, {"things", {{BATTERY, {{"selfConsumption", false}}}}}});
    act(POOL_PUMP, "power", true);
    run(2, cycle);
    EXPECT_NEAR(plant->power(POOL_PUMP), 1000.0 * (1 - std::exp(-1.0)), 0.5);
    run(8, cycle);
    EXPECT_NEAR(plant->power(POOL_PUMP), 1000.0 * (1 - std::exp(-5.0)), 0.5);
  }
  // Lag 0: at once; a per-thing lag overrides the household's.
  start({{"lagTime", 0.0}, {"things", {{DEHUMIDIFIER, {{"lagTime", 10.0}}}}}});
  act(POOL_PUMP, "power", true);
  act(DEHUMIDIFIER, "power", true);
  run(0.5);
  EXPECT_DOUBLE_EQ(plant->power(POOL_PUMP), 1000.0);
  EXPECT_NEAR(plant->power(DEHUMIDIFIER), 500.0 * (1 - std::exp(-0.05)), 0.01);
}

// Heat pump per SG-Ready level, heating rod while externally controlled.
TEST_F(PlantTest, HeatPumpLevelsAndHeatingRod) {
  start(exact_plant({{HEAT_PUMP, {{"lagTime", 0.0}, {"levelPower", {{"High", 2800.0}}}}}}));
  for (const auto& [mode, watts] : std::vector<std::pair<std::string, double>>{
           {"Off", 0.0}, {"Low", 600.0}, {"Standard", 1500.0}, {"High", 2800.0}}) {
    act(HEAT_PUMP, "sgReadyMode", mode);
    run(0.5);
    EXPECT_DOUBLE_EQ(plant->power(HEAT_PUMP), watts) << mode;
  }
  act(HEATING_ROD, "powerSetpointConsumer", 1800);
  run(0.5);
  EXPECT_DOUBLE_EQ(plant->power(HEATING_ROD), 0.0);  // not under external control
  act(HEATING_ROD, "activateControlConsumer", true);
  run(0.5);
  EXPECT_DOUBLE_EQ(plant->power(HEATING_ROD), 1800.0);
  fake.set_state_value(HEATING_ROD, "powerSetpointConsumer", 4000);  // beyond what it can
  run(0.5);
  EXPECT_DOUBLE_EQ(plant->power(HEATING_ROD), 3000.0);
}

// The clear-sky curve follows the scenario's time of day: nothing before
// sunrise, the peak at midday, a day's energy of a clear day.
TEST_F(PlantTest, ClearSkyCurve) {
  start(exact_plant());
  // Sunrise 6:00 and sunset 20:00 by default: the middle is 13:00.
  for (const auto& [time, factor] : std::vector<std::pair<std::string, double>>{
           {"05:00", 0.0}, {"06:00", 0.0}, {"13:00", 1.0}, {"20:30", 0.0}}) {
    plant->load_scenario(Scenario::from_json({{"startTime", time}}));
    EXPECT_NEAR(plant->power(PV_ROOF), 0.85 * 7000 * factor, 1.0) << time;  // 0.85 x kWp
  }
  plant->load_scenario(Scenario::from_json({{"startTime", "09:00"}}));
  const double morning = plant->power(PV_ROOF);
  EXPECT_GT(morning, 0.3 * 5950);
  EXPECT_LT(morning, 0.9 * 5950);
  // A scenario event replaces the curve, "clearSky" brings it back.
  plant->load_scenario(Scenario::from_json(
      {{"startTime", "13:00"},
       {"events", {pv(1000, PV_ROOF), {{"at", 10}, {"type", "pv"}, {"clearSky", true}, {"peak", 9000}}}}}));
  EXPECT_DOUBLE_EQ(plant->power(PV_ROOF), 1000.0);
  run(10.5);
  EXPECT_NEAR(plant->power(PV_ROOF), 9000.0 * 7 / 9, 1.0);
  EXPECT_NEAR(plant->power(PV_GARAGE), 9000.0 * 2 / 9, 1.0);
}

// The kinds on the household without a "plant" section (defaults), and a
// plant on it runs.
TEST(PlantKinds, RecognisedByInterfacesAndRecords) {
  ManualClock clock{1700000000.0};
  ScopedClock scoped{clock};
  FakeNymea fake = FakeNymea::from_household_file(FULL);
  PlantModel plant(fake, PlantModel::plant_section(FULL));
  const std::vector<std::string> kinds = {"gridMeter", "pv",     "pv",         "battery",
                                          "sgReadyHeatPump", "pvSurplusHeatPump", "heatingRod", "switch",
                                          "chargePoint", "car", "controlBox", "none", "none"};
  for (std::size_t i = 0; i < kinds.size(); ++i)
    EXPECT_EQ(plant.kind(fmt::format("a0000000-0000-4000-a000-{:012d}", i + 1)), kinds[i]) << i + 1;
  EXPECT_EQ(plant.kind("Home battery"), "battery");  // by name too
  clock.advance(60);
  plant.step();
  const double grid = fake.state_value("a0000000-0000-4000-a000-000000000001", "currentPower").get<double>();
  EXPECT_NEAR(grid, plant.grid_power(), 0.051);
  // The household's charging configuration names the car of the wallbox;
  // the PV-surplus heat pump follows the surplus it is handed.
  fake.set_state_value("a0000000-0000-4000-a000-000000000006", "actualPvSurplus", 2500.0);
  clock.advance(60);
  plant.step();
  EXPECT_NEAR(plant.power("a0000000-0000-4000-a000-000000000006"), 2500.0, 1.0);
  EXPECT_EQ(plant.kind("no such thing"), "none");
  EXPECT_THROW(plant.power("a0000000-0000-4000-a000-000000000012"), KeyError);
  EXPECT_THROW(plant.soc("a0000000-0000-4000-a000-000000000009"), KeyError);
}

// Malformed parameters are refused when the model is built.
TEST(PlantParameters, MalformedOnesAreRefused) {
  ManualClock clock{1700000000.0};
  ScopedClock scoped{clock};
  FakeNymea fake = FakeNymea::from_household_file(SIM);
  const std::vector<std::pair<std::string, json>> cases = {
      {"not an object", json::array()},
      {"unknown key", {{"lag", 2}}},
      {"negative lag", {{"lagTime", -1}}},
      {"sunset before sunrise", {{"sunrise", 20}, {"sunset", 6}}},
      {"things not an object", {{"things", json::array()}}},
      {"unknown thing", {{"things", {{"b0000000-0000-4000-a000-000000000099", json::object()}}}}},
      {"unknown kind", {{"things", {{POOL_PUMP, {{"kind", "toaster"}}}}}}},
      {"parameter of another kind", {{"things", {{POOL_PUMP, {{"capacity", 10}}}}}}},
      {"text for a number", {{"things", {{POOL_PUMP, {{"ratedPower", "1 kW"}}}}}}},
      {"efficiency above 1", {{"things", {{BATTERY, {{"efficiency", 1.5}}}}}}},
      {"unknown SG-Ready level", {{"things", {{HEAT_PUMP, {{"levelPower", {{"Boost", 5000}}}}}}}}},
      {"bad phase", {{"things", {{POOL_PUMP, {{"phase", "D"}}}}}}},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW({ PlantModel p(fake, plant); }, ValueError);
  }
  // A kind named in the section wins over the interfaces.
  PlantModel plant(fake, {{"things", {{POOL_PUMP, {{"kind", "none"}}}}}});
  EXPECT_EQ(plant.kind(POOL_PUMP), "none");
  EXPECT_EQ(plant.kind(DEHUMIDIFIER), "switch");
}

// The fake's batch access the model steps with: all states by name, several
// written under one lock, nothing written when one name is unknown.
TEST(FakeBatchStateAccess, ReadsAndWritesByName) {
  FakeNymea fake = FakeNymea::from_household_file(SIM);
  const json states = fake.state_values_by_name("{" + POOL_PUMP + "}");
  EXPECT_EQ(states, json({{"power", false}, {"totalEnergyConsumed", 150.0}, {"currentPower", 0.0}}));
  fake.set_state_values(POOL_PUMP, {{"currentPower", 990.5}, {"totalEnergyConsumed", 151}});
  EXPECT_EQ(fake.state_value(POOL_PUMP, "currentPower"), json(990.5));
  EXPECT_EQ(fake.state_value(POOL_PUMP, "totalEnergyConsumed"), json(151));
  EXPECT_THROW(fake.set_state_values(POOL_PUMP, {{"currentPower", 1.0}, {"speed", 3}}), KeyError);
  EXPECT_EQ(fake.state_value(POOL_PUMP, "currentPower"), json(990.5));
  EXPECT_THROW(fake.set_state_values(POOL_PUMP, json::array()), ValueError);
  EXPECT_THROW(fake.state_values_by_name("b0000000-0000-4000-a000-000000000099"), KeyError);
  EXPECT_THROW(fake.set_state_values("b0000000-0000-4000-a000-000000000099", json::object()), KeyError);
}
