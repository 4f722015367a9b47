// The car device: its states record, the battery-level command and the
// pluggedIn_changed signal it shares with the charge point.
#include "tavrik/devices/car.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "device_test_support.hpp"
#include "fakes/device_snapshot.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace {

using tavrik::json;
using tavrik::devices::Car;
using tavrik::devices::ChargePoint;
using tavrik::devtest::CAR;
using tavrik::devtest::CHARGER;
namespace logging = tavrik::logging;

// A snapshot of exactly these states: {"name": value | {"value": v, "minValue": a, ...}}.
void feed(tavrik::devices::BaseDevice& device, const json& named) {
  tavrik::test::snapshot(device, named);
}

json bare_car() {
  // The range object is shared so minChargingCurrent starts at its lower bound: value 6 with
  // minValue 6. The car has no pluggedIn entry, so a car fed from this has no pluggedIn state.
  const json range = {{"value", 6}, {"minValue", 6}, {"maxValue", 16}};
  return {{"capacity", 60},
          {"minChargingCurrent", range},
          {"phaseCount", {{"value", 3}, {"minValue", 1}, {"maxValue", 3}}},
          {"batteryCritical", false},
          {"batteryLevel", {{"value", 40}, {"minValue", 0}, {"maxValue", 100}}}};
}

// The car is added to the fake registry before the constructor body runs. The first update_devices
// then gives it its states, and clear_logs runs after that, so sent() only sees actions that the
// test itself causes.
struct Household : tavrik::devtest::FakeRegistry {
  Car& car = manager->add<Car>(CAR);

  Household() {
    manager->update_devices();
    fake.clear_logs();
  }

  // The values of the batteryLevel actions sent to the car.
  std::vector<json> sent() const {
    // Each action-log entry must match one ExecuteAction call, aim at batteryLevel on CAR, and use
    // that state's type id as the action type id.
    std::vector<json> out;
    const auto calls = fake.calls("Integrations.ExecuteAction");
    // Equal counts mean that no ExecuteAction call went out without an entry in the fake's action
    // log.
    EXPECT_EQ(calls.size(), fake.action_log().size());
    for (const auto& a : fake.action_log()) {
      EXPECT_EQ(a.thing_id, CAR);
      EXPECT_EQ(a.state_name, "batteryLevel");
      EXPECT_EQ(a.action_type_id, fake.state_type_id(CAR, "batteryLevel"));
      out.push_back(a.value);
    }
    // In every call, the first param's paramTypeId must equal the call's actionTypeId.
    for (const auto& c : calls) {
      EXPECT_EQ(c.params["params"][0]["paramTypeId"], c.params["actionTypeId"]);
    }
    return out;
  }
};

TEST(CarCommands, BatteryLevelWithinZeroToHundredIsAlwaysSent) {
  // The fixture car reports 40 %; 40 is sent again all the same.
  for (const json& level : {json(0), json(100), json(55), json(40), json(72.0)}) {
    SCOPED_TRACE(level.dump());
    // A new Household for each level keeps the action log to this one command, so the check below
    // can demand exactly one action.
    Household h;
    logging::ScopedCapture cap("tavrik.devices.car", logging::DEBUG);
    h.car.set_battery_level(level);
    EXPECT_THAT(cap->messages(logging::DEBUG),
                testing::ElementsAre("Setting battery level to " + tavrik::str(level) + "."));
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], level);
    // kind compares the JSON type, so 72.0 must go out as a float and not as the integer 72.
    EXPECT_EQ(tavrik::devtest::kind(sent[0]), tavrik::devtest::kind(level));
    EXPECT_TRUE(h.fake.action_log()[0].accepted);
  }
}

// Every level here is out of range, and NaN counts as one of them. The unregistered car would
// throw AssertionError at the registry check, so getting ValueError from both cars shows the range
// check runs first. In both cars it runs after the single debug line.
TEST(CarCommands, LevelOutsideTheRangeIsAValueErrorBeforeTheRegistryCheck) {
  Car unregistered(CAR);
  feed(unregistered, bare_car());
  Household h;
  for (const json& level : {json(101), json(-1), json(100.5), json(std::nan(""))}) {
    SCOPED_TRACE(level.dump());
    for (Car* car : {&h.car, &unregistered}) {
      logging::ScopedCapture cap("tavrik.devices.car", logging::DEBUG);
      try {
        car->set_battery_level(level);
        ADD_FAILURE() << "no error";
      } catch (const tavrik::ValueError& e) {
        EXPECT_STREQ(e.what(), "Percentage value must be between 0 and 100.");
      }
      EXPECT_EQ(cap->messages(logging::DEBUG).size(), 1u);
    }
  }
  // A string is refused with TypeError rather than ValueError, and none of these calls sends an
  // action.
  EXPECT_THROW(h.car.set_battery_level("50"), tavrik::TypeError);
  EXPECT_TRUE(h.sent().empty());
}

TEST(CarCommands, UnregisteredOrUnrefreshedCarSendsNothing) {
  Car unregistered(CAR);
  feed(unregistered, bare_car());
  // A car fed states directly but never added to a registry fails with AssertionError.
  try {
    unregistered.set_battery_level(50);
    ADD_FAILURE() << "no error";
  } catch (const tavrik::AssertionError& e) {
    EXPECT_STREQ(e.what(), "");
  }

  tavrik::devtest::FakeRegistry r;
  // This car is registered but update_devices was never called, so it fails on its missing states
  // after logging its debug line, and sends nothing.
  Car& fresh = r.manager->add<Car>(CAR);
  logging::ScopedCapture cap("tavrik.devices.car", logging::DEBUG);
  try {
    fresh.set_battery_level(50);
    ADD_FAILURE() << "no error";
  } catch (const tavrik::AssertionError& e) {
    EXPECT_STREQ(e.what(), "set_states not yet called");
  }
  EXPECT_EQ(cap->messages(logging::DEBUG).size(), 1u);
  EXPECT_TRUE(r.fake.calls("Integrations.ExecuteAction").empty());
}

TEST(CarStates, RequiredOptionalAndCoercedStates) {
  Household h;
  const auto& s = h.car.states();
  EXPECT_EQ(s.capacity.value, 60);  // nymea reports a Double
  EXPECT_EQ(s.minChargingCurrent.value, 6);
  EXPECT_EQ(s.minChargingCurrent.minValue, 6);
  EXPECT_EQ(s.minChargingCurrent.maxValue, 16);
  EXPECT_EQ(s.phaseCount.value, 3);
  EXPECT_EQ(s.batteryLevel.value, 40);
  ASSERT_TRUE(s.pluggedIn.has_value());
  EXPECT_TRUE(s.pluggedIn->value);

  // A capacity with a fraction is rounded half to even; an unchanged rounded
  // value sends no signal.
  h.fake.set_state_value(CAR, "capacity", 60.5);
  // The recorder starts after the first snapshot, so only later changes are counted.
  tavrik::devtest::SignalRecorder rec;
  rec.watch("capacity_changed");
  h.manager->update_devices();
  // 60.5 rounds to 60, the even neighbour. That equals the stored value, so no capacity_changed
  // goes out.
  EXPECT_EQ(h.car.states().capacity.value, 60);
  EXPECT_TRUE(rec.deliveries.empty());
  h.fake.set_state_value(CAR, "capacity", 61.5);
  h.manager->update_devices();
  // 61.5 rounds to 62, which changes the value. That sends exactly one signal, carrying 62 as
  // std::int64_t.
  EXPECT_EQ(h.car.states().capacity.value, 62);
  ASSERT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(std::any_cast<std::int64_t>(rec.deliveries[0].value), 62);

  Car bare(CAR);
  feed(bare, bare_car());
  EXPECT_FALSE(bare.states().pluggedIn.has_value());

  Car no_critical(CAR);
  json states = bare_car();
  states.erase("batteryCritical");
  // batteryCritical is required: without it the snapshot fails validation and the car stays
  // uninitialized.
  EXPECT_THROW(feed(no_critical, states), tavrik::ValidationError);
  EXPECT_FALSE(no_critical.is_initialized());
}

TEST(CarStates, ChargingEfficiencyIsTheSameForEveryCar) {
  // charging_efficiency is reached through the class, so it is static and both cars read the same
  // 0.9.
  EXPECT_EQ(Car::charging_efficiency, 0.9);
  Car a("a");
  Car b("b");
  EXPECT_EQ(a.charging_efficiency, b.charging_efficiency);
}

TEST(CarStates, PluggedInChangesShareTheChargePointsSignal) {
  tavrik::devtest::FakeRegistry r;
  Car& car = r.manager->add<Car>(CAR);
  ChargePoint& cp = r.manager->add<ChargePoint>(CHARGER);
  tavrik::devtest::SignalRecorder rec;
  rec.watch("pluggedIn_changed");

  // Car and charge point each emit pluggedIn_changed on their first snapshot, in the order they
  // were added.
  r.manager->update_devices();  // first snapshots: both signal once
  ASSERT_EQ(rec.deliveries.size(), 2u);
  EXPECT_EQ(rec.deliveries[0].sender, &car);
  EXPECT_EQ(rec.deliveries[1].sender, &cp);

  r.fake.set_state_value(CAR, "pluggedIn", false);
  r.manager->update_devices();
  ASSERT_EQ(rec.deliveries.size(), 3u);
  EXPECT_EQ(rec.deliveries[2].sender, &car);
  EXPECT_FALSE(std::any_cast<bool>(rec.deliveries[2].value));
  EXPECT_NO_THROW(car.get_signal("pluggedIn_changed"));
  // Both devices return the same signal object, so a watcher of pluggedIn_changed hears both car
  // and charger.
  EXPECT_EQ(&car.get_signal("pluggedIn_changed"), &cp.get_signal("pluggedIn_changed"));
}

}  // namespace
