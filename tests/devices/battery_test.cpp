// The battery device: its bounds with their fallbacks and its six commands,
// checked against the nymea actions they cause on the fake.
#include "tavrik/devices/battery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "device_test_support.hpp"
#include "fakes/device_snapshot.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"

namespace {

using tavrik::json;
using tavrik::devices::Battery;
using tavrik::devtest::BATTERY;
namespace logging = tavrik::logging;

// A snapshot of exactly these states: {"name": value | {"value": v, "minValue": a, ...}}.
void feed(tavrik::devices::BaseDevice& device, const json& named) {
  tavrik::test::snapshot(device, named);
}

// The required states of a battery with nothing else.
json bare_battery() {
  // The required states only. batteryLevel is a range state, so it needs minValue and maxValue as
  // well as its value.
  return {{"currentPower", 0.0},
          {"capacity", 10.0},
          {"batteryCritical", false},
          {"batteryLevel", {{"value", 50}, {"minValue", 0}, {"maxValue", 100}}}};
}

// Anything that is not an object adds nothing, so a case with no extra states can pass empty
// braces.
json with(json states, const json& more) {
  if (more.is_object()) states.update(more);
  return states;
}

// The full household on the fake with the battery registered and refreshed once.
struct Household : tavrik::devtest::FakeRegistry {
  // The battery is registered with the manager when the member is initialized, before the
  // constructor body runs.
  Battery& battery = manager->add<Battery>(BATTERY);

  Household() {
    manager->update_devices();
    // The fake's logs are cleared after the first refresh, so sent() sees only the actions caused
    // by the command under test.
    fake.clear_logs();
  }

  // (state name, value) of every ExecuteAction, after checking that each
  // named the battery, used the state type id as action type and param type,
  // and was accepted by the fake.
  std::vector<std::pair<std::string, json>> sent() const {
    std::vector<std::pair<std::string, json>> out;
    const auto calls = fake.calls("Integrations.ExecuteAction");
    const auto actions = fake.action_log();
    // Each ExecuteAction call to the fake must match exactly one entry in its action log. Only
    // pairs present in both lists are inspected.
    EXPECT_EQ(calls.size(), actions.size());
    for (std::size_t i = 0; i < actions.size() && i < calls.size(); ++i) {
      const auto& a = actions[i];
      EXPECT_EQ(a.thing_id, BATTERY);
      EXPECT_EQ(a.action_type_id, fake.state_type_id(BATTERY, a.state_name));
      EXPECT_EQ(calls[i].params["params"][0]["paramTypeId"], a.action_type_id);
      EXPECT_TRUE(a.accepted) << a.thing_error;
      out.emplace_back(a.state_name, a.value);
    }
    return out;
  }
};

// Only debug records from "tavrik.devices.battery" are kept. The bound warnings come from a
// different logger, "tavrik.devices.base_device.Battery".
std::vector<std::string> battery_debug(logging::CaptureHandler& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries()) {
    if (e.record.name == "tavrik.devices.battery" && e.record.levelno == logging::DEBUG) {
      out.push_back(e.record.message);
    }
  }
  return out;
}

// --- commands ---------------------------------------------------------------------------

struct CommandCase {
  std::string label;
  std::function<void(Battery&)> command;
  std::string debug_line;
  std::optional<std::pair<std::string, json>> action;  // none: nothing sent
  std::optional<int> code;                               // warning with this code
  std::string warning;
};

// Force power outside [-5000, 5000] is clamped: -6000 is sent as -5000.0 with warning 89. A value
// exactly at a bound is sent unchanged, with the integer kept. Max charging power is capped only
// above maxValue (warning 7). The two max-SoC commands skip sending when the snapshot already
// holds the requested value; force power is always sent.
TEST(BatteryCommands, SendExactlyTheExpectedActions) {
  // The fixture battery: forcePower 0.0 in [-5000, 5000], powerLimitConsumer
  // in [0, 5000], enableForcePower/activateLpc/activateMaxSoC false, setMaxSoC 100.
  const std::vector<CommandCase> cases = {
      {"force power below minValue", [](Battery& b) { b.set_force_power(-6000); },
       "Setting force power to -6000.", std::pair{"forcePower", json(-5000.0)}, 89,
       "Requested force power -6000 against minValue -5000.0 or maxValue 5000.0. Capping to "
       "limits."},
      {"force power above maxValue", [](Battery& b) { b.set_force_power(7000.5); },
       "Setting force power to 7000.5.", std::pair{"forcePower", json(5000.0)}, 89,
       "Requested force power 7000.5 against minValue -5000.0 or maxValue 5000.0. Capping to "
       "limits."},
      {"force power at a bound keeps the int", [](Battery& b) { b.set_force_power(5000); },
       "Setting force power to 5000.", std::pair{"forcePower", json(5000)}, {}, ""},
      {"force power equal to the state is sent", [](Battery& b) { b.set_force_power(0.0); },
       "Setting force power to 0.0.", std::pair{"forcePower", json(0.0)}, {}, ""},
      {"enable force power, same text as force power",
       [](Battery& b) { b.enable_force_power(false); }, "Setting force power to False.",
       std::pair{"enableForcePower", json(false)}, {}, ""},
      {"enable power limit consumer", [](Battery& b) { b.enable_power_limit_consumer(true); },
       "Setting enableMaxChargingCurrent to True.", std::pair{"activateLpc", json(true)}, {}, ""},
      {"max charging power above maxValue", [](Battery& b) { b.set_max_charging_power(8000); },
       "Setting max charge power to 8000.", std::pair{"powerLimitConsumer", json(5000.0)}, 7,
       "Requested power limit 8000 exceeds maxValue 5000.0. Capping to maxValue."},
      {"max charging power at maxValue", [](Battery& b) { b.set_max_charging_power(5000); },
       "Setting max charge power to 5000.", std::pair{"powerLimitConsumer", json(5000)}, {}, ""},
      {"max charging power has no lower bound", [](Battery& b) { b.set_max_charging_power(0); },
       "Setting max charge power to 0.", std::pair{"powerLimitConsumer", json(0)}, {}, ""},
      {"enable max SoC unchanged", [](Battery& b) { b.enable_max_soc(false); },
       "Setting enableMaxSoC to False.", std::nullopt, {}, ""},
      {"enable max SoC changed", [](Battery& b) { b.enable_max_soc(true); },
       "Setting enableMaxSoC to True.", std::pair{"activateMaxSoC", json(true)}, {}, ""},
      {"max SoC unchanged", [](Battery& b) { b.set_max_soc(100); }, "Setting max SoC to 100.",
       std::nullopt, {}, ""},
      {"max SoC unchanged given as float", [](Battery& b) { b.set_max_soc(100.0); },
       "Setting max SoC to 100.0.", std::nullopt, {}, ""},
      {"max SoC changed", [](Battery& b) { b.set_max_soc(80); }, "Setting max SoC to 80.",
       std::pair{"setMaxSoC", json(80)}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh household for each case, so fake state and logs from one case cannot leak into the
    // next.
    Household h;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    c.command(h.battery);

    EXPECT_THAT(battery_debug(*cap), testing::ElementsAre(c.debug_line));
    const auto sent = h.sent();
    if (c.action) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, c.action->first);
      EXPECT_EQ(sent[0].second, c.action->second);
      // JSON equality treats 5000 and 5000.0 as equal, so the number kind is checked separately to
      // tell integer from float.
      EXPECT_EQ(tavrik::devtest::kind(sent[0].second), tavrik::devtest::kind(c.action->second));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    const auto warnings = cap->messages(logging::WARNING);
    if (c.code) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(cap->has_code(*c.code, logging::WARNING));
      EXPECT_EQ(warnings[0], c.warning);
      // The warning is the last record, and it is logged under the battery's command logger.
      EXPECT_EQ(cap->entries().back().record.name, "tavrik.devices.battery");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// The max-SoC skip compares against the device's latest snapshot, not against the fake's current
// value. The value only counts after update_devices has refreshed it.
TEST(BatteryCommands, SoCSkipFollowsTheLatestSnapshot) {
  Household h;
  h.fake.set_state_value(BATTERY, "setMaxSoC", 80);
  h.battery.set_max_soc(80);  // still 100 in the snapshot: sent
  h.manager->update_devices();
  h.fake.clear_logs();
  h.battery.set_max_soc(80);  // now reported: skipped
  EXPECT_TRUE(h.sent().empty());
  h.battery.set_max_soc(90);
  ASSERT_EQ(h.sent().size(), 1u);

  // A ceiling reported with a fraction is compared as the integer it is
  // rounded to (half to even): 84.5 counts as 84, 85.5 as 86.
  for (const auto& [reported, same, other] :
       {std::tuple{84.5, 84, 85}, std::tuple{85.5, 86, 85}}) {
    SCOPED_TRACE(reported);
    h.fake.set_state_value(BATTERY, "setMaxSoC", reported);
    h.manager->update_devices();
    h.fake.clear_logs();
    h.battery.set_max_soc(same);
    EXPECT_TRUE(h.sent().empty());
    h.battery.set_max_soc(other);
    EXPECT_EQ(h.sent().size(), 1u);
  }
}

// Every optional state is present here, so only the missing registry is left to fail. Each command
// logs its debug line first and then throws the registry error.
TEST(BatteryCommands, UnregisteredBatteryFailsWithRuntimeErrorAfterItsDebugLine) {
  Battery battery(BATTERY);
  feed(battery, with(bare_battery(), {{"enableForcePower", false},
                                      {"forcePower", {{"value", 0.0}, {"minValue", -5000.0},
                                                      {"maxValue", 5000.0}}},
                                      {"activateMaxSoC", false},
                                      {"setMaxSoC", 100},
                                      {"activateLpc", false},
                                      {"powerLimitConsumer", {{"value", 5000.0}, {"minValue", 0.0},
                                                              {"maxValue", 5000.0}}}}));
  const std::vector<std::function<void()>> commands = {
      [&] { battery.set_force_power(100); },   [&] { battery.enable_force_power(true); },
      [&] { battery.enable_power_limit_consumer(true); },
      [&] { battery.set_max_charging_power(100); }, [&] { battery.enable_max_soc(true); },
      [&] { battery.set_max_soc(80); },
      // unchanged values do not skip the registry check
      [&] { battery.enable_max_soc(false); }, [&] { battery.set_max_soc(100); },
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(i);
    logging::ScopedCapture cap("tavrik.devices.battery", logging::DEBUG);
    try {
      commands[i]();
      ADD_FAILURE() << "no error";
    } catch (const tavrik::AssertionError&) {
      ADD_FAILURE() << "assertion instead of the registry error";
    } catch (const tavrik::Error& e) {
      EXPECT_STREQ(e.what(), "DeviceManager is not initialized.");
    }
    EXPECT_EQ(battery_debug(*cap).size(), 1u);
  }
}

// The battery is registered but has only the required states. set_force_power fails with a runtime
// Error that names the state. The other commands fail with an AssertionError whose message is
// empty. No action is sent.
TEST(BatteryCommands, MissingWrittenStateFailsAndSendsNothing) {
  Household h;
  Battery& bare = h.manager->add<Battery>("bare-battery");  // registered, not refreshed by nymea
  feed(bare, bare_battery());

  try {
    bare.set_force_power(100);
    ADD_FAILURE() << "no error";
  } catch (const tavrik::AssertionError&) {
    ADD_FAILURE() << "assertion instead of the runtime error";
  } catch (const tavrik::Error& e) {
    EXPECT_STREQ(e.what(), "ForcePower state is not initialized.");
  }
  const std::vector<std::function<void()>> asserting = {
      [&] { bare.enable_force_power(true); }, [&] { bare.enable_power_limit_consumer(true); },
      [&] { bare.set_max_charging_power(100); }, [&] { bare.enable_max_soc(true); },
      [&] { bare.set_max_soc(80); }};
  for (std::size_t i = 0; i < asserting.size(); ++i) {
    SCOPED_TRACE(i);
    logging::ScopedCapture cap("tavrik.devices.battery", logging::DEBUG);
    try {
      asserting[i]();
      ADD_FAILURE() << "no error";
    } catch (const tavrik::AssertionError& e) {
      EXPECT_STREQ(e.what(), "");
    }
    EXPECT_EQ(battery_debug(*cap).size(), 1u);  // the debug line comes first
  }
  EXPECT_TRUE(h.fake.calls("Integrations.ExecuteAction").empty());
}

// Most commands check their state before checking the registry, so the missing optional state is
// what fails them. set_force_power checks the registry first, so it reports the manager error even
// though forcePower is also missing.
TEST(BatteryCommands, StateCheckPrecedesRegistryCheckExceptForForcePower) {
  Battery battery(BATTERY);  // unregistered and without optional states
  feed(battery, bare_battery());
  EXPECT_THROW(battery.enable_max_soc(true), tavrik::AssertionError);
  EXPECT_THROW(battery.set_max_charging_power(10), tavrik::AssertionError);
  try {
    battery.set_force_power(10);
    ADD_FAILURE() << "no error";
  } catch (const tavrik::Error& e) {
    EXPECT_STREQ(e.what(), "DeviceManager is not initialized.");
  }
}

// Before any snapshot, every command and both bounds fail on states() with the "set_states not yet
// called" assertion. Nothing is sent.
TEST(BatteryCommands, BeforeTheFirstSnapshotCommandsFailOnTheStates) {
  tavrik::devtest::FakeRegistry r;
  Battery& battery = r.manager->add<Battery>(BATTERY);
  try {
    battery.set_force_power(10);
    ADD_FAILURE() << "no error";
  } catch (const tavrik::AssertionError& e) {
    EXPECT_STREQ(e.what(), "set_states not yet called");
  }
  EXPECT_THROW(battery.set_max_soc(80), tavrik::AssertionError);
  EXPECT_THROW(battery.max_power(), tavrik::AssertionError);
  EXPECT_THROW(battery.min_power(), tavrik::AssertionError);
  EXPECT_TRUE(r.fake.calls("Integrations.ExecuteAction").empty());
}

// A value that is not finite is refused with ValueError. A string, a null or a bool is refused
// with TypeError, including the bool given to set_max_soc. The checks happen before any action is
// sent.
TEST(BatteryCommands, SetPointsThatAreNoFiniteNumberAreRefused) {
  Household h;
  EXPECT_THROW(h.battery.set_force_power(std::nan("")), tavrik::ValueError);
  EXPECT_THROW(h.battery.set_force_power(std::numeric_limits<double>::infinity()),
               tavrik::ValueError);
  EXPECT_THROW(h.battery.set_force_power("4000"), tavrik::TypeError);
  EXPECT_THROW(h.battery.set_force_power(nullptr), tavrik::TypeError);
  EXPECT_THROW(h.battery.set_max_charging_power(std::nan("")), tavrik::ValueError);
  EXPECT_THROW(h.battery.set_max_soc(true), tavrik::TypeError);
  EXPECT_TRUE(h.sent().empty());
}

TEST(BatteryCommands, NymeaFailureReachesTheCaller) {
  Household h;
  // An injected JSON-RPC failure comes out of the command as NymeaError.
  h.fake.inject_error("Integrations.ExecuteAction", "boom");
  EXPECT_THROW(h.battery.set_force_power(100), tavrik::NymeaError);
}

// --- bounds -------------------------------------------------------------------------------

struct BoundsCase {
  std::string label;
  json states;                        // added to the required ones
  std::optional<double> from_config;  // max_electrical_power_from_config
  double max_power;
  bool max_warning;  // warning 97
  double min_power;
  bool min_warning;  // warning 107
};

// Each bound takes the first source that applies: charge and discharge rates, then the forcePower
// bounds, then the powerLimitConsumer bounds, then the configured value (max only, and only if
// nonzero), then ±5000 with warning 97 or 107. A charging rate of 0.0 still wins, giving a max of
// 0, whereas a configured 0 falls through. The min is the negated discharging rate, for example
// -2500.
TEST(BatteryBounds, FirstSourceThatAppliesWins) {
  const json force = {{"value", 0.0}, {"minValue", -4000.0}, {"maxValue", 4000.0}};
  const json limit = {{"value", 0.0}, {"minValue", -6000.0}, {"maxValue", 6000.0}};
  const std::vector<BoundsCase> cases = {
      {"rates win, also a charging rate of 0",
       {{"maxChargingRate", 0.0}, {"maxDischargingRate", 2500.0}, {"forcePower", force},
        {"powerLimitConsumer", limit}},
       3000.0, 0.0, false, -2500.0, false},
      {"force power bounds before the limit's",
       {{"forcePower", force}, {"powerLimitConsumer", limit}}, 3000.0, 4000.0, false, -4000.0,
       false},
      {"limit bounds", {{"powerLimitConsumer", limit}}, 3000.0, 6000.0, false, -6000.0, false},
      {"integer rates", {{"maxChargingRate", 3680}, {"maxDischargingRate", 4600}}, std::nullopt,
       3680.0, false, -4600.0, false},
      {"configuration serves max_power only", {}, 3000.0, 3000.0, false, -5000.0, true},
      {"a zero configuration does not count", {}, 0.0, 5000.0, true, -5000.0, true},
      {"nothing known", {}, std::nullopt, 5000.0, true, -5000.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Battery battery(BATTERY);
    feed(battery, with(bare_battery(), c.states));
    battery.max_electrical_power_from_config = c.from_config;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);

    EXPECT_EQ(battery.max_power(), c.max_power);
    EXPECT_EQ(cap->has_code(97, logging::WARNING), c.max_warning);
    EXPECT_EQ(battery.min_power(), c.min_power);
    EXPECT_EQ(cap->has_code(107, logging::WARNING), c.min_warning);
    for (const auto& e : cap->entries()) {
      if (e.record.levelno != logging::WARNING) continue;
      // Fallback warnings are logged under the base device's per-class logger, not under the
      // command logger.
      EXPECT_EQ(e.record.name, "tavrik.devices.base_device.Battery");
      EXPECT_THAT(e.record.message,
                  testing::AnyOf("Max power information is not available for battery. Assuming 5 kW.",
                                 "Min power information is not available for battery. Assuming -5 kW."));
    }
  }
}

// The bounds are read several times a cycle: the fallback is warned about
// when a read first reaches it, at debug while it lasts, once at info when a
// bound is known again, and again when it is lost once more.
TEST(BatteryBounds, FallbackIsWarnedWhenItStartsAndWhenItEnds) {
  Battery battery(BATTERY);
  feed(battery, bare_battery());
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // Three reads of each bound: the first reaching the fallback warns once per code, and the two
  // later reads log at debug, giving 2 × 2 = 4 debug messages.
  for (int read = 0; read < 3; ++read) {
    battery.max_power();
    battery.min_power();
  }
  EXPECT_EQ(cap->count_code(97), 1u);
  EXPECT_EQ(cap->count_code(107), 1u);
  EXPECT_EQ(cap->messages(logging::DEBUG).size(), 4u);

  cap->clear();
  battery.max_electrical_power_from_config = 3000.0;
  feed(battery, with(bare_battery(), {{"maxDischargingRate", 2500.0}}));
  // The configured value now covers max and the discharging rate covers min, so both fallbacks
  // end. Each end is reported once at info; the repeated reads add nothing.
  EXPECT_EQ(battery.max_power(), 3000.0);
  EXPECT_EQ(battery.min_power(), -2500.0);
  battery.max_power();
  battery.min_power();
  EXPECT_EQ(cap->messages(logging::INFO),
            (std::vector<std::string>{
                "No longer the case: Max power information is not available for battery. "
                "Assuming 5 kW.",
                "No longer the case: Min power information is not available for battery. "
                "Assuming -5 kW."}));

  cap->clear();
  // Removing both sources brings the fallback back, and it is warned about again, once per code.
  battery.max_electrical_power_from_config.reset();
  feed(battery, bare_battery());
  battery.max_power();
  battery.min_power();
  EXPECT_EQ(cap->count_code(97), 1u);
  EXPECT_EQ(cap->count_code(107), 1u);
}

TEST(BatteryBounds, FixtureBatteryAndPerCycleAttributes) {
  Household h;
  Battery& b = h.battery;
  EXPECT_EQ(b.max_power(), 5000.0);  // maxChargingRate
  EXPECT_EQ(b.min_power(), -5000.0);
  EXPECT_EQ(b.current_power(), std::nullopt);  // the base's
  EXPECT_EQ(b.lpc_battery_power_limit, std::nullopt);
  EXPECT_EQ(b.max_electrical_power_from_config, std::nullopt);
  // These values come from the fake's household fixture, not from bare_battery.
  EXPECT_EQ(b.states().batteryLevel.value, 55);
  EXPECT_EQ(b.states().controllableLocalSystem->value, true);
}

// A missing required state fails the build, and the battery stays uninitialized. A range state
// with no bounds also fails. Optional states that are not delivered are left empty, though the
// record still declares them, such as controllableLocalSystem.
TEST(BatteryStates, RequiredAndOptionalStates) {
  Battery battery(BATTERY);
  json no_critical = bare_battery();
  no_critical.erase("batteryCritical");
  EXPECT_THROW(feed(battery, no_critical), tavrik::ValidationError);
  EXPECT_FALSE(battery.is_initialized());

  json no_bounds = bare_battery();
  no_bounds["batteryLevel"] = 50;  // a range state without min/max cannot be built
  EXPECT_THROW(feed(battery, no_bounds), tavrik::ValidationError);

  feed(battery, bare_battery());
  const auto& s = battery.states();
  EXPECT_FALSE(s.forcePower.has_value());
  EXPECT_FALSE(s.setMaxSoC.has_value());
  EXPECT_TRUE(s.has_state("controllableLocalSystem"));
  EXPECT_FALSE(s.has_state("chargingState"));
}

}  // namespace
