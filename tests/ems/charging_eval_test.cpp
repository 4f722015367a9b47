// The charging configuration's evaluation: the energy the car needs, the
// charge point's power range, and what happens when the configuration cannot
// be evaluated (the plan and the configuration change go on without it).
#include "ems_rig.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"

namespace tavrik::emstest {
namespace {

// An id for a car that nymea does not list, so evaluating a record that names it cannot find a
// thing to register.
const std::string UNKNOWN_CAR = "b0000000-0000-4000-a000-000000000099";
const std::string SECOND_SOCKET = "a0000000-0000-4000-a000-000000000020";

// Each test edits the stored charging record directly and then calls the evaluation itself, so the
// result can be checked without the poll that would announce a device-set change.
class ChargingEval : public EmsRig {
 protected:
  // The spare socket goes into the household before start(), so nymea knows the thing but no
  // configuration refers to it.
  ChargingEval() {
    // A thing nymea knows that is no car: a second power socket, configured nowhere.
    json socket = thing(SOCKET);
    socket["id"] = SECOND_SOCKET;
    socket["name"] = "Spare socket";
    household["things"].push_back(socket);
  }

  // Replaces fields of the stored charging record (null removes the key)
  // without a poll, so no device-set change is announced.
  void patch_charging(const json& patch) {
    // Precondition: at least one charging record is stored; first() is dereferenced without a
    // check.
    auto& records = ems->brenvolt_config()._charging_configs;
    json record = *records.first();
    // merge_patch follows JSON Merge Patch: given keys replace values, nested objects merge, and a
    // null value deletes the key.
    record.merge_patch(patch);
    records.store(records.keys().front(), record);
  }
  // The car's level and the charge point's phases and current range, refreshed.
  void set_states(int level, int phases, int min_a, int max_a) {
    fake.set_state_value(CAR, "batteryLevel", level);
    fake.set_state_value(WALLBOX, "phaseCount", phases);
    fake.set_state_range(WALLBOX, "maxChargingCurrent", min_a, max_a);
    // The fake's new values reach the devices only after this refresh, so the next evaluation
    // reads them.
    ems->device_manager().update_devices();
  }
  devices::ChargePoint& wallbox() { return *ems->get_cp(); }
};

TEST_F(ChargingEval, EnergyNeedAndPowerRangeByCase) {
  start();
  const json original = *ems->brenvolt_config()._charging_configs.first();
  auto* car = dynamic_cast<devices::Car*>(ems->device_manager().get_device_by_id(CAR));
  ASSERT_NE(car, nullptr);

  const std::string cleared = "Cleared scheduled energy demand for current session.";
  const std::string other_modes =
      "Simple PV excess or dynamic pricing mode. Energy needed for charging will be set to 1 kWh.";
  struct Case {
    const char* name;
    json patch;
    int level;
    int phases, min_a, max_a;
    double need;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
    double min_kw, max_kw;
  };
  // The worked example: target 80 %, level 30 %, so need = (80 − 30) · 0.01 · 60 / 0.9 ≈ 33.33
  // kWh; power is phases · amperes · 0.23, e.g. 3 · 6 · 0.23 = 4.14 kW and 3 · 16 · 0.23 = 11.04
  // kW. Every mode other than PV-optimised, or optimisation off, needs a flat 1 kWh. The power
  // range is evaluated in every case, even with no car.
  const Case cases[] = {
      {"PV-optimised: the worked example", {{"optimizationMode", 1}}, 30, 3, 6, 16,
       (80.0 - 30.0) * 0.01 * 60.0 / 0.9,
       {"Charging mode: EvChargingMode.PV_OPTIMIZED",
        "Energy needed for EV charging: 33.333333333333336 kWh", "Cp min power: 4.14 kW",
        "Cp max power: 11.04 kW", "Cp number of phases: 3"},
       {cleared}, 3 * 6 * 0.23, 3 * 16 * 0.23},
      {"PV-optimised at the target level", {{"optimizationMode", 1}}, 80, 3, 6, 16, 0.0,
       {"Energy needed for EV charging: 0.0 kWh"}, {}, 4.14, 11.04},
      {"level above the target", {{"optimizationMode", 1}}, 90, 3, 6, 16, 0.0,
       {"Target charging level (80%) is smaller than current battery level (90%) of car."},
       {cleared, "Charging mode: EvChargingMode.PV_OPTIMIZED"}, 4.14, 11.04},
      {"optimisation off", {{"optimizationMode", 1}, {"optimizationEnabled", false}}, 30, 3, 6, 16,
       0.0, {"EV optimization disabled. No energy will be needed for charging.", cleared}, {},
       4.14, 11.04},
      {"scheduled, one phase 6 to 32 A", {{"optimizationMode", 5}}, 30, 1, 6, 32, 1.0,
       {"Scheduled charging mode. Energy needed for charging will be set to 1 kWh.",
        "Cp min power: 1.38 kW", "Cp max power: 7.36 kW", "Cp number of phases: 1"},
       {}, 1 * 6 * 0.23, 1 * 32 * 0.23},
      {"no optimisation", {{"optimizationMode", 0}}, 30, 3, 6, 16, 1.0, {other_modes}, {}, 4.14, 11.04},
      {"PV excess", {{"optimizationMode", 2}}, 30, 3, 6, 16, 1.0, {other_modes}, {}, 4.14, 11.04},
      {"simple PV excess with options", {{"optimizationMode", 3100}}, 30, 3, 6, 16, 1.0,
       {other_modes}, {}, 4.14, 11.04},
      {"dynamic pricing", {{"optimizationMode", 4}}, 30, 3, 6, 16, 1.0, {other_modes}, {}, 4.14, 11.04},
      {"unset", {{"optimizationMode", 9}}, 30, 3, 6, 16, 1.0, {other_modes}, {}, 4.14, 11.04},
      {"no car, two mode digits", {{"carThingId", ""}, {"optimizationMode", 31}}, 30, 3, 6, 16, 0.0,
       {"No car defined. EV optimization disabled. No energy will be needed for charging.", cleared},
       {}, 4.14, 11.04},
      {"car id absent", {{"carThingId", nullptr}}, 30, 3, 6, 16, 0.0,
       {"No car defined. EV optimization disabled. No energy will be needed for charging."}, {},
       4.14, 11.04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json record = original;
    record.merge_patch(c.patch);
    ems->brenvolt_config()._charging_configs.store(
        ems->brenvolt_config()._charging_configs.keys().front(), record);
    set_states(c.level, c.phases, c.min_a, c.max_a);
    BrenvoltEnergyConfigHandler& handler = ems->brenvolt_config();
    // -1 matches no expected need, so a case passes only if this evaluation sets the value, never
    // by a value left over from the previous case.
    handler.charging_energy_needed = -1;
    handler.current_car = car;
    // Cleared so that the check below sees an assignment made by this evaluation alone.
    wallbox().assigned_car = nullptr;

    logging::ScopedCapture cap("tavrik");
    ASSERT_NO_THROW(ems->_eval_charging_config());
    EXPECT_EQ(handler.charging_energy_needed, c.need);
    for (const auto& m : c.logged) EXPECT_EQ(count_message(*cap, m), 1u) << m;
    for (const auto& m : c.not_logged) EXPECT_EQ(count_message(*cap, m), 0u) << m;
    // The code-19 warning appears only when the car's level is above the 80 % target; here that is
    // only the 90 % case.
    EXPECT_EQ(coded(*cap, 19).size(), c.level > 80 ? 1u : 0u);
    EXPECT_NEAR(handler.cp_min_power, c.min_kw, 1e-9);
    EXPECT_NEAR(handler.cp_max_power, c.max_kw, 1e-9);
    EXPECT_EQ(handler.cp_phase_count, c.phases);
    EXPECT_EQ(handler.current_car, car);
    // record is non-const, so operator[] on a removed key inserts null, and is_string() then gives
    // false, the same result as an empty id.
    const bool with_car = record["carThingId"].is_string() && record["carThingId"] != "";
    EXPECT_EQ(wallbox().assigned_car, with_car ? car : nullptr);
  }
}

// Each record here fails evaluation; the loop also checks that a failure leaves no half-registered
// device behind.
TEST_F(ChargingEval, ConfigurationsThatCannotBeEvaluatedRaise) {
  start();
  set_states(30, 3, 6, 16);
  const json original = *ems->brenvolt_config()._charging_configs.first();
  struct Case {
    const char* name;
    json patch;
  };
  const Case cases[] = {
      {"two mode digits with a car", {{"optimizationMode", 31}}},
      {"a mode digit naming no mode", {{"optimizationMode", 7}}},
      {"a registered thing that is no car", {{"carThingId", SOCKET}}},
      {"a car nymea does not know", {{"carThingId", UNKNOWN_CAR}}},
      {"a thing that gives no car snapshot", {{"carThingId", SECOND_SOCKET}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json record = original;
    record.merge_patch(c.patch);
    ems->brenvolt_config()._charging_configs.store(
        ems->brenvolt_config()._charging_configs.keys().front(), record);
    EXPECT_ANY_THROW(ems->_eval_charging_config());
    // A car registered for the evaluation is not kept when it failed.
    EXPECT_EQ(ems->device_manager().get_device_by_id(UNKNOWN_CAR), nullptr);
    EXPECT_EQ(ems->device_manager().get_device_by_id(SECOND_SOCKET), nullptr);
    EXPECT_NO_THROW(ems->device_manager().update_devices());
  }
}

// A car that is not yet a device is registered during evaluation, and its states are read fresh
// rather than from the rig's default car.
TEST_F(ChargingEval, ANewCarIsRegisteredAndEvaluatedWithItsFreshStates) {
  json car = thing(CAR);
  car["id"] = "a0000000-0000-4000-a000-000000000021";
  car["states"]["batteryLevel"] = 50;
  car["states"]["capacity"] = 45;
  household["things"].push_back(car);
  charging()["optimizationMode"] = 1;
  start();
  patch_charging({{"carThingId", "a0000000-0000-4000-a000-000000000021"}});
  logging::ScopedCapture cap("tavrik.ems", logging::INFO);
  // Counted before the evaluation so the check below proves that registering the car triggers
  // exactly one GetThings refresh.
  const std::size_t things_reads = fake.calls("Integrations.GetThings").size();
  ems->_eval_charging_config();
  EXPECT_EQ(count_message(*cap, "Registering new car with thing ID a0000000-0000-4000-a000-000000000021."), 1u);
  EXPECT_EQ(fake.calls("Integrations.GetThings").size(), things_reads + 1);  // one refresh
  auto* registered = dynamic_cast<devices::Car*>(
      ems->device_manager().get_device_by_id("a0000000-0000-4000-a000-000000000021"));
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(ems->brenvolt_config().current_car, registered);
  EXPECT_EQ(ems->get_cp()->assigned_car, registered);
  // Target 80 minus level 50 gives 30 points: 30 · 0.01 · 45 / 0.9 = 15 kWh, using the new car's
  // capacity of 45.
  EXPECT_DOUBLE_EQ(ems->brenvolt_config().charging_energy_needed, 30 * 0.01 * 45 / 0.9);
}

TEST_F(ChargingEval, WithoutAControllerThePowerRangeIsWrittenAndTheModeLeftAlone) {
  start();
  set_states(30, 3, 6, 16);
  patch_charging({{"optimizationMode", 5}});
  controllers::CPController& controller = cp_controller();
  const int mode_before = controller.opti_mode;
  // The charge point without its controller takes the path that logs code 90 instead of applying
  // the mode.
  wallbox().controller = nullptr;  // the charge point without its controller
  // Zeroed so the check below shows that the range is rewritten (4.14 kW) even without a
  // controller.
  ems->brenvolt_config().cp_min_power = 0;
  logging::ScopedCapture cap("tavrik.ems");
  ems->_eval_charging_config();
  // Restored before the assertions, so a failed expectation still leaves the fixture whole for
  // teardown.
  wallbox().controller = &controller;

  EXPECT_EQ(coded(*cap, 90), std::vector<std::string>{"No CP controller found."});
  EXPECT_NEAR(ems->brenvolt_config().cp_min_power, 4.14, 1e-9);
  EXPECT_NEAR(ems->brenvolt_config().cp_max_power, 11.04, 1e-9);
  EXPECT_EQ(ems->brenvolt_config().cp_phase_count, 3);
  EXPECT_EQ(controller.opti_mode, mode_before);
  // The power-range info lines are not logged on the path without a controller, although the
  // values are stored.
  EXPECT_EQ(count_message(*cap, "Cp min power: 4.14 kW"), 0u);
}

// A configuration that cannot be evaluated is logged: the configuration
// change still reaches the controller, the plan goes on for the heat pumps
// while the charge point keeps its schedule, and the run goes on.
TEST_F(ChargingEval, AFailedEvaluationIsLoggedAndPlannedWithoutTheChargePoint) {
  start();
  // This test changes the fake's record instead of the handler's, so the cycle's poll sees a real
  // configuration change.
  const json original = fake.energy_record("chargingConfigurations").value()[0];
  for (const json& patch : {json{{"carThingId", UNKNOWN_CAR}}, json{{"optimizationMode", 7}},
                            json{{"carThingId", SOCKET}}, json{{"carThingId", SECOND_SOCKET}}}) {
    SCOPED_TRACE(patch.dump());
    json record = original;
    record.merge_patch(patch);
    fake.set_energy_record("chargingConfigurations", json::array({record}));
    const auto cp_schedule = cp_controller().schedule;
    const auto hp_schedule = ems->hp_schedule;
    const double success = ems->last_schedule_update;
    logging::ScopedCapture cap("tavrik.ems");

    // The change: evaluated (and failing), then handed to the controller.
    ASSERT_TRUE(ems->cycle());
    // The first cycle evaluates the changed record once; it fails and logs code 23, yet the raw
    // record still reaches the controller.
    EXPECT_EQ(coded(*cap, 23).size(), 1u);
    EXPECT_EQ(cp_controller().charging_config.to_json(),
              ChargingConfiguration::from_json(record).to_json());
    // The change mark is cleared and a plan is requested despite the failed evaluation, so the
    // same change is not handled again.
    EXPECT_EQ(ems->brenvolt_config().charging_last_changed, 0.0);
    EXPECT_TRUE(ems->_should_trigger_rescheduling);

    // The plan it asked for.
    ASSERT_TRUE(ems->cycle());
    // Planning evaluates the configuration again and logs a second code-23 line, but no code 15,
    // so the plan itself succeeds.
    EXPECT_EQ(coded(*cap, 23).size(), 2u);
    EXPECT_TRUE(coded(*cap, 15).empty());
    EXPECT_GT(ems->last_schedule_update, success);
    EXPECT_NE(ems->hp_schedule, hp_schedule);
    // The heat pump plan is renewed while the charge point keeps the schedule it had before the
    // failing record.
    EXPECT_EQ(cp_controller().schedule, cp_schedule);

    // Three more cycles must keep running, and no car registered during the failed evaluations may
    // remain.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ems->cycle());
    EXPECT_EQ(ems->device_manager().get_device_by_id(UNKNOWN_CAR), nullptr);
    EXPECT_EQ(ems->device_manager().get_device_by_id(SECOND_SOCKET), nullptr);
  }
}

}  // namespace
}  // namespace tavrik::emstest
