// The heating rod device: its two commands before and after the first
// snapshot, checked against the nymea actions they cause on the fake.
#include "tavrik/devices/heating_rod.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "device_test_support.hpp"
#include "fakes/device_snapshot.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace {

using tavrik::json;
using tavrik::devices::HeatingRod;
using tavrik::devtest::HEATING_ROD;
namespace logging = tavrik::logging;

// The test matches records on these two logger names. Command messages and warnings come under
// MODULE_LOGGER. Only the "already in desired state" skip line comes under OWN_LOGGER. So the
// logger name tells which of the two wrote a line.
const std::string MODULE_LOGGER = "tavrik.devices.heating_rod";
const std::string OWN_LOGGER = "tavrik.devices.base_device.HeatingRod";

// A snapshot of exactly these states: {"name": value | {"value": v, "minValue": a, ...}}.
void feed(tavrik::devices::BaseDevice& device, const json& named) {
  // Lets a rod that is in no registry get its states without going through
  // manager->update_devices.
  tavrik::test::snapshot(device, named);
}

// These are the four states the rod needs. The setpoint is given with its value and range; the
// others are plain values. AllFourStatesAreRequired removes one at a time from this set.
json bare_rod() {
  return {{"totalEnergyConsumed", 900.0},
          {"currentPower", 0.0},
          {"activateControlConsumer", false},
          {"powerSetpointConsumer", {{"value", 0}, {"minValue", 0}, {"maxValue", 3000}}}};
}

// (logger, level, message) of every captured record.
std::vector<std::tuple<std::string, int, std::string>> records(logging::CaptureHandler& cap) {
  // Logger name, level and text are compared together and in order. So an expected warning written
  // at the wrong level or under the wrong logger fails.
  std::vector<std::tuple<std::string, int, std::string>> out;
  for (const auto& e : cap.entries()) out.emplace_back(e.record.name, e.record.levelno, e.record.message);
  return out;
}

// The fixture heating rod (activateControlConsumer false, powerSetpointConsumer
// 0 in [0, 3000]), registered but not refreshed yet.
struct Household : tavrik::devtest::FakeRegistry {
  // This is a reference into the manager, set while the fixture is built. The rod is registered
  // but has no states until refresh() runs.
  HeatingRod& rod = manager->add<HeatingRod>(HEATING_ROD);

  void refresh() {
    // Reads the fake's snapshot into the rod. clear_logs then drops any traffic from that read, so
    // sent() sees only what a later command sends.
    manager->update_devices();
    fake.clear_logs();
  }

  std::vector<std::pair<std::string, json>> sent() const {
    std::vector<std::pair<std::string, json>> out;
    const auto calls = fake.calls("Integrations.ExecuteAction");
    // Cross-checks two views of the fake. The raw ExecuteAction calls and the action log must have
    // the same length. Each action must target HEATING_ROD with the written state's type id, and
    // each call's param type id must equal its action type id.
    EXPECT_EQ(calls.size(), fake.action_log().size());
    for (const auto& a : fake.action_log()) {
      EXPECT_EQ(a.thing_id, HEATING_ROD);
      EXPECT_EQ(a.action_type_id, fake.state_type_id(HEATING_ROD, a.state_name));
      out.emplace_back(a.state_name, a.value);
    }
    for (const auto& c : calls) {
      EXPECT_EQ(c.params["params"][0]["paramTypeId"], c.params["actionTypeId"]);
    }
    return out;
  }
};

using Sent = std::vector<std::pair<std::string, json>>;

// Before the first snapshot, neither command throws and neither reaches nymea. Each one writes
// only its warning.
TEST(HeatingRodCommands, BeforeTheFirstSnapshotBothWarnAndSendNothing) {
  Household h;
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  EXPECT_NO_THROW(h.rod.set_heating_power(1500));
  EXPECT_NO_THROW(h.rod.set_external_control(false));
  EXPECT_THAT(
      records(*cap),
      testing::ElementsAre(
          std::tuple{MODULE_LOGGER, int(logging::WARNING),
                     std::string("Trying to set heating power before device is initialized. Ignoring.")},
          std::tuple{MODULE_LOGGER, int(logging::WARNING),
                     std::string("Trying to set external control before device is initialized. "
                                 "Ignoring.")}));
  // Each warning also carries a numeric code, checked here at WARNING level.
  EXPECT_TRUE(cap->has_code(93, logging::WARNING));
  EXPECT_TRUE(cap->has_code(94, logging::WARNING));
  EXPECT_TRUE(h.fake.calls("Integrations.ExecuteAction").empty());

  HeatingRod unregistered(HEATING_ROD);  // warns too: the registry is not consulted
  EXPECT_NO_THROW(unregistered.set_heating_power(1500));
}

// The rod is refreshed with a setpoint of 1500. The fake's range is then widened, so -10 and 5000
// are accepted even though they fall outside the rod's [0, 3000].
TEST(HeatingRodCommands, HeatingPowerIsAlwaysSentUnchanged) {
  Household h;
  h.fake.set_state_value(HEATING_ROD, "powerSetpointConsumer", 1500);
  h.refresh();
  // The device keeps the reported range [0, 3000]; the fake takes any value.
  h.fake.set_state_range(HEATING_ROD, "powerSetpointConsumer", -100.0, 10000.0);
  for (const json& value : {json(1500), json(1200.0), json(-10), json(5000)}) {
    SCOPED_TRACE(value.dump());
    // Clears the log on each pass so sent() holds only this value's action.
    h.fake.clear_logs();
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.rod.set_heating_power(value);
    EXPECT_THAT(records(*cap),
                testing::ElementsAre(std::tuple{MODULE_LOGGER, int(logging::DEBUG),
                                                "Setting heating power to " + tavrik::str(value) +
                                                    " W."}));
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::pair<std::string, json>{"powerSetpointConsumer", value}));
    // Checks the number kind separately from the value: 1500 must arrive as an integer and 1200.0
    // as a float.
    EXPECT_EQ(tavrik::devtest::kind(sent[0].second), tavrik::devtest::kind(value));
  }
}

// The fixture starts with activateControlConsumer false. Setting false compares equal to the
// snapshot, so it logs the skip line and sends nothing. Setting true sends one action.
TEST(HeatingRodCommands, ExternalControlSkipsWhenUnchanged) {
  Household h;
  h.refresh();
  {
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.rod.set_external_control(false);
    EXPECT_THAT(records(*cap),
                testing::ElementsAre(
                    std::tuple{MODULE_LOGGER, int(logging::DEBUG),
                               std::string("Setting external control to False.")},
                    std::tuple{OWN_LOGGER, int(logging::DEBUG),
                               std::string("External control already in desired state, not "
                                           "sending nymea action.")}));
    EXPECT_TRUE(h.sent().empty());
  }
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.rod.set_external_control(true);
  // Only message texts are compared here, so the missing skip line is what shows that an action
  // was sent.
  EXPECT_THAT(cap->messages(), testing::ElementsAre("Setting external control to True."));
  EXPECT_EQ(h.sent(), (Sent{{"activateControlConsumer", true}}));
}

// The rod has a snapshot but no registry. Any command that would send raises AssertionError with
// an empty message.
TEST(HeatingRodCommands, UnregisteredRodFailsWhereItWouldSend) {
  HeatingRod rod(HEATING_ROD);
  feed(rod, bare_rod());
  for (const auto& command : std::vector<std::function<void()>>{
           [&] { rod.set_heating_power(100); }, [&] { rod.set_external_control(true); }}) {
    try {
      command();
      ADD_FAILURE() << "no error";
    } catch (const tavrik::AssertionError& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
  // set_external_control(false) matches the fed state and returns early, so the registry check is
  // never reached.
  EXPECT_NO_THROW(rod.set_external_control(false));  // skipped before the check
}

// A non-finite number raises ValueError, while a string raises TypeError. Neither one sends
// anything.
TEST(HeatingRodCommands, HeatingPowerThatIsNoFiniteNumberIsRefused) {
  Household h;
  h.refresh();
  EXPECT_THROW(h.rod.set_heating_power(std::nan("")), tavrik::ValueError);
  EXPECT_THROW(h.rod.set_heating_power("1500"), tavrik::TypeError);
  EXPECT_TRUE(h.sent().empty());
}

// With any one state missing, the snapshot raises ValidationError and the rod stays uninitialised.
TEST(HeatingRodStates, AllFourStatesAreRequired) {
  for (const char* missing :
       {"totalEnergyConsumed", "currentPower", "activateControlConsumer", "powerSetpointConsumer"}) {
    SCOPED_TRACE(missing);
    HeatingRod rod(HEATING_ROD);
    json states = bare_rod();
    states.erase(missing);
    EXPECT_THROW(feed(rod, states), tavrik::ValidationError);
    EXPECT_FALSE(rod.is_initialized());
    // Commands still only warn.
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    rod.set_external_control(true);
    // With no states built, a command takes the warning path, not the assertion path.
    EXPECT_TRUE(cap->has_code(94, logging::WARNING));
  }

  Household h;
  // lpc_heating_power_limit is empty before the first refresh.
  EXPECT_EQ(h.rod.lpc_heating_power_limit, std::nullopt);
  h.refresh();
  EXPECT_EQ(h.rod.states().powerSetpointConsumer.maxValue, 3000);
  EXPECT_EQ(h.rod.states().currentPower.value, 0.0);
  // states() holds currentPower 0.0 while current_power() still gives nullopt, so the two read
  // different sources.
  EXPECT_EQ(h.rod.current_power(), std::nullopt);  // the base's
}

}  // namespace
