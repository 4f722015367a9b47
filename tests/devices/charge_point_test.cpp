// The charge point device: its states record and its three commands, checked
// against the nymea actions they cause on the fake.
#include "tavrik/devices/charge_point.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_test_support.hpp"
#include "fakes/device_snapshot.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"

namespace {

using tavrik::json;
using tavrik::devices::ChargePoint;
using tavrik::devtest::CHARGER;
namespace logging = tavrik::logging;

// Only records with this exact logger name count as the charger's own lines; other records
// captured under "tavrik" are ignored.
const std::string OWN_LOGGER = "tavrik.devices.base_device.ChargePoint";

// A snapshot of exactly these states: {"name": value | {"value": v, "minValue": a, ...}}.
void feed(tavrik::devices::BaseDevice& device, const json& named) {
  tavrik::test::snapshot(device, named);
}

// A charger without phase switching (no desiredPhaseCount).
json bare_charger() {
  // This charger lacks desiredPhaseCount, currentPower and totalEnergyConsumed, so those optional
  // states stay empty after feed.
  return {{"power", false},
          {"maxChargingCurrent", {{"value", 16}, {"minValue", 6}, {"maxValue", 32}}},
          {"pluggedIn", true},
          {"charging", false},
          {"phaseCount", {{"value", 3}, {"minValue", 1}, {"maxValue", 3}}}};
}

struct Household : tavrik::devtest::FakeRegistry {
  ChargePoint& cp = manager->add<ChargePoint>(CHARGER);

  Household() {
    // The first snapshot gives the registered charger its states. Clearing the logs afterwards
    // keeps that refresh out of sent().
    manager->update_devices();
    fake.clear_logs();
    // The device keeps the reported range [6, 32]; the fake takes any current,
    // so that a current sent outside that range shows in the action log.
    fake.set_state_range(CHARGER, "maxChargingCurrent", 0.0, 100.0);
  }

  // (state name, value) of every ExecuteAction sent to the charger.
  std::vector<std::pair<std::string, json>> sent() const {
    // Every recorded action must target CHARGER and use the action type id of the state it names.
    // Every call's paramTypeId must equal its actionTypeId.
    std::vector<std::pair<std::string, json>> out;
    const auto calls = fake.calls("Integrations.ExecuteAction");
    EXPECT_EQ(calls.size(), fake.action_log().size());
    for (const auto& a : fake.action_log()) {
      EXPECT_EQ(a.thing_id, CHARGER);
      EXPECT_EQ(a.action_type_id, fake.state_type_id(CHARGER, a.state_name));
      out.emplace_back(a.state_name, a.value);
    }
    for (const auto& c : calls) {
      EXPECT_EQ(c.params["params"][0]["paramTypeId"], c.params["actionTypeId"]);
    }
    return out;
  }
};

// One row per command. debug_line is the first line the charger logs. action is the single action
// expected, or none when nothing is sent. When error_code is set, error is logged as a second line
// with that code at ERROR level.
struct CommandCase {
  std::string label;
  std::function<void(ChargePoint&)> command;
  std::string debug_line;
  std::optional<std::pair<std::string, json>> action;  // none: nothing sent
  std::optional<int> error_code;
  std::string error;
};

// The commands do no range or change checks on current or power: repeating the current value and
// going past maxValue 32 are both sent. A phase count other than 1 or 3 logs error 82 and sends
// nothing, without throwing.
TEST(ChargePointCommands, SendExactlyTheExpectedActions) {
  // The fixture charger: power false, maxChargingCurrent 16 in [6, 32],
  // desiredPhaseCount 3 in [1, 3].
  const std::vector<CommandCase> cases = {
      {"current", [](ChargePoint& c) { c.set_max_curr(10); }, "Setting max. current to 10.",
       std::pair{"maxChargingCurrent", json(10)}, {}, ""},
      {"current unchanged is sent", [](ChargePoint& c) { c.set_max_curr(16); },
       "Setting max. current to 16.", std::pair{"maxChargingCurrent", json(16)}, {}, ""},
      {"current beyond maxValue is sent unchanged", [](ChargePoint& c) { c.set_max_curr(40); },
       "Setting max. current to 40.", std::pair{"maxChargingCurrent", json(40)}, {}, ""},
      {"current as float stays a float", [](ChargePoint& c) { c.set_max_curr(8.0); },
       "Setting max. current to 8.0.", std::pair{"maxChargingCurrent", json(8.0)}, {}, ""},
      {"power on", [](ChargePoint& c) { c.set_power(true); }, "Setting power to True.",
       std::pair{"power", json(true)}, {}, ""},
      {"power off while off is sent", [](ChargePoint& c) { c.set_power(false); },
       "Setting power to False.", std::pair{"power", json(false)}, {}, ""},
      {"one phase", [](ChargePoint& c) { c.set_desired_phase_count(1); },
       "Setting desired phase count to 1.", std::pair{"desiredPhaseCount", json(1)}, {}, ""},
      {"three phases while three is sent", [](ChargePoint& c) { c.set_desired_phase_count(3); },
       "Setting desired phase count to 3.", std::pair{"desiredPhaseCount", json(3)}, {}, ""},
      {"two phases", [](ChargePoint& c) { c.set_desired_phase_count(2); },
       "Setting desired phase count to 2.", std::nullopt, 82,
       "Invalid phase count. Must be 1 or 3."},
      {"zero phases", [](ChargePoint& c) { c.set_desired_phase_count(0); },
       "Setting desired phase count to 0.", std::nullopt, 82,
       "Invalid phase count. Must be 1 or 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a new Household, so the action log and the fixture states start the same
    // every time.
    Household h;
    // The capture covers the whole "tavrik" tree, and the loop below keeps only the charger's own
    // logger.
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    c.command(h.cp);

    std::vector<std::string> own;
    for (const auto& e : cap->entries()) {
      if (e.record.name == OWN_LOGGER) own.push_back(e.record.message);
    }
    // For example, the "two phases" case expects its debug line followed by "Invalid phase count.
    // Must be 1 or 3.".
    std::vector<std::string> expected_own = {c.debug_line};
    if (c.error_code) expected_own.push_back(c.error);
    EXPECT_EQ(own, expected_own);

    const auto sent = h.sent();
    if (c.action) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, c.action->first);
      EXPECT_EQ(sent[0].second, c.action->second);
      // kind keeps 8.0 a float on the wire rather than letting it become the integer 8.
      EXPECT_EQ(tavrik::devtest::kind(sent[0].second), tavrik::devtest::kind(c.action->second));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    if (c.error_code) {
      EXPECT_TRUE(cap->has_code(*c.error_code, logging::ERROR));
    }
    // No case may log a warning, including the error cases.
    EXPECT_TRUE(cap->messages(logging::WARNING).empty());
  }
}

// Without desiredPhaseCount, even the valid counts 1 and 3 log error 81 and never 82. So the
// support check comes before the value check, and every count returns without throwing and sends
// nothing.
TEST(ChargePointCommands, ChargerWithoutPhaseSwitchingReportsError81ForEveryCount) {
  tavrik::devtest::FakeRegistry r;
  ChargePoint& cp = r.manager->add<ChargePoint>("charger-without-switching");
  feed(cp, bare_charger());
  for (const json& count : {json(3), json(1), json(2)}) {
    SCOPED_TRACE(count.dump());
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_NO_THROW(cp.set_desired_phase_count(count));
    EXPECT_TRUE(cap->has_code(81, logging::ERROR));
    EXPECT_FALSE(cap->has_code(82));
    EXPECT_THAT(cap->messages(logging::ERROR),
                testing::ElementsAre("Device does not support phase switching."));
  }
  EXPECT_TRUE(r.fake.calls("Integrations.ExecuteAction").empty());
}

// This charge point has states but no registry. Each command throws AssertionError after its one
// debug line and before any ERROR log, so a count of 2 never reaches error 81 or 82.
TEST(ChargePointCommands, RegistryCheckComesRightAfterTheDebugLine) {
  ChargePoint cp(CHARGER);
  feed(cp, bare_charger());
  const std::vector<std::function<void()>> commands = {
      [&] { cp.set_max_curr(10); }, [&] { cp.set_power(true); },
      [&] { cp.set_desired_phase_count(2); },  // before error 81/82
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(i);
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    try {
      commands[i]();
      ADD_FAILURE() << "no error";
    } catch (const tavrik::AssertionError& e) {
      EXPECT_STREQ(e.what(), "");
    }
    EXPECT_EQ(cap->messages(logging::DEBUG).size(), 1u);
    EXPECT_TRUE(cap->messages(logging::ERROR).empty());
  }
}

// Registered but never refreshed: every command fails on the missing states with AssertionError,
// and nothing goes out.
TEST(ChargePointCommands, BeforeTheFirstSnapshotCommandsFailOnTheStates) {
  tavrik::devtest::FakeRegistry r;
  ChargePoint& cp = r.manager->add<ChargePoint>(CHARGER);
  for (const auto& command : std::vector<std::function<void()>>{
           [&] { cp.set_max_curr(10); }, [&] { cp.set_power(true); },
           [&] { cp.set_desired_phase_count(3); }}) {
    try {
      command();
      ADD_FAILURE() << "no error";
    } catch (const tavrik::AssertionError& e) {
      EXPECT_STREQ(e.what(), "set_states not yet called");
    }
  }
  EXPECT_TRUE(r.fake.calls("Integrations.ExecuteAction").empty());
}

// NaN fails with ValueError and a string fails with TypeError, so neither reaches the registry.
TEST(ChargePointCommands, CurrentThatIsNoFiniteNumberIsRefused) {
  Household h;
  EXPECT_THROW(h.cp.set_max_curr(std::nan("")), tavrik::ValueError);
  EXPECT_THROW(h.cp.set_max_curr("16"), tavrik::TypeError);
  EXPECT_TRUE(h.sent().empty());
}

TEST(ChargePointStates, FixtureChargerAndNewObjects) {
  // A charge point that has had no snapshot has no assigned car, no LPC power limit and no current
  // power.
  ChargePoint fresh(CHARGER);
  EXPECT_EQ(fresh.assigned_car, nullptr);
  EXPECT_EQ(fresh.lpc_charging_power_limit, std::nullopt);
  EXPECT_EQ(fresh.current_power(), std::nullopt);

  Household h;
  const auto& s = h.cp.states();
  EXPECT_EQ(s.maxChargingCurrent.value, 16);  // nymea reports a Double
  EXPECT_EQ(s.maxChargingCurrent.minValue, 6);
  EXPECT_EQ(s.maxChargingCurrent.maxValue, 32);
  EXPECT_EQ(s.phaseCount.maxValue, 3);
  ASSERT_TRUE(s.currentPower.has_value());
  ASSERT_TRUE(s.desiredPhaseCount.has_value());
  // The fixture charger does not report sessionEnergy, so has_state is false for it.
  EXPECT_FALSE(s.has_state("sessionEnergy"));

  // currentPower is an integer state: fractions are rounded half to even.
  h.fake.set_state_value(CHARGER, "currentPower", 4140.5);
  h.manager->update_devices();
  // 4140.5 rounds to 4140, the even neighbour.
  EXPECT_EQ(h.cp.states().currentPower->value, 4140);

  ChargePoint bare(CHARGER);
  feed(bare, bare_charger());
  EXPECT_FALSE(bare.states().currentPower.has_value());
  EXPECT_FALSE(bare.states().totalEnergyConsumed.has_value());
  json no_charging = bare_charger();
  no_charging.erase("charging");
  ChargePoint broken(CHARGER);
  // charging is required: a snapshot without it fails validation.
  EXPECT_THROW(feed(broken, no_charging), tavrik::ValidationError);
}

// Each row feeds one raw maxChargingCurrent. Bounds are optional: a missing or null bound reads as
// nullopt, and a float bound such as 32.0 becomes the integer 32. A bound that is not a number, or
// a missing value, fails validation.
TEST(ChargePointStates, CurrentRangeBoundsMayBeMissing) {
  struct Row {
    std::string label;
    json current;  // the raw maxChargingCurrent
    std::optional<std::int64_t> min, max;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"both bounds", {{"value", 16}, {"minValue", 6}, {"maxValue", 32}}, 6, 32, true},
      {"no minValue", {{"value", 16}, {"maxValue", 32}}, std::nullopt, 32, true},
      {"no bounds", {{"value", 16}}, std::nullopt, std::nullopt, true},
      {"null bound", {{"value", 16}, {"minValue", nullptr}, {"maxValue", 32.0}}, std::nullopt, 32,
       true},
      {"bound that is no number", {{"value", 16}, {"minValue", "6"}}, std::nullopt, std::nullopt,
       false},
      {"no value", {{"minValue", 6}, {"maxValue", 32}}, std::nullopt, std::nullopt, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    json named = bare_charger();
    named["maxChargingCurrent"] = r.current;
    ChargePoint cp(CHARGER);
    if (!r.valid) {
      EXPECT_THROW(feed(cp, named), tavrik::ValidationError);
      continue;
    }
    feed(cp, named);
    const auto& current = cp.states().maxChargingCurrent;
    EXPECT_EQ(current.value, 16);
    EXPECT_EQ(current.minValue, r.min);
    EXPECT_EQ(current.maxValue, r.max);
  }
  ChargePoint cp(CHARGER);
  json named = bare_charger();
  named["maxChargingCurrent"] = {{"value", 16.0}, {"maxValue", 32}};
  feed(cp, named);
  const auto& current = cp.states().maxChargingCurrent;
  // repr shows the float value 16.0 stored as the integer 16, and the missing minValue printed as
  // None.
  EXPECT_EQ(current.repr(),
            "IntOptRangeStateVal(value=16, filter='StateValueFilterNone', "
            "stateTypeId='maxChargingCurrent-id', maxValue=32, minValue=None)");
  // same_value compares against the stored value, so 16.0 matches 16 while 10 does not.
  EXPECT_TRUE(current.same_value(json(16.0)));
  EXPECT_FALSE(current.same_value(json(10)));
}

TEST(ChargePointStates, ChargingChangesGoOutOnChargingChanged) {
  Household h;
  tavrik::devtest::SignalRecorder rec;
  rec.watch("charging_changed");
  // Changing charging on the fake emits charging_changed from the charge point, carrying the new
  // value true.
  h.fake.set_state_value(CHARGER, "charging", true);
  h.manager->update_devices();
  ASSERT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(rec.deliveries[0].sender, &h.cp);
  EXPECT_TRUE(std::any_cast<bool>(rec.deliveries[0].value));
}

}  // namespace
