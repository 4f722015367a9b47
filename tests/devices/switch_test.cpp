// The switch device: its states and the set_power command against the fake
// nymea (the exact ExecuteAction traffic).
#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/core/log.hpp"

using namespace tavrik;
using namespace tavrik::devices;
using namespace tavrik::devtest;

namespace {

// Registers one switch and refreshes it before each test.
class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sw = &reg.manager->add<Switch>(SWITCH);
    reg.manager->update_devices();
    reg.fake.clear_logs();
  }
  void set_power_state(bool on) {
    reg.fake.set_state_value(SWITCH, "power", on);
    reg.manager->update_devices();
    reg.fake.clear_logs();
  }

  FakeRegistry reg;
  Switch* sw = nullptr;
  // power_id reads reg, so it must stay declared after reg; members are initialised in declaration
  // order.
  const std::string power_id = reg.fake.state_type_id(SWITCH, "power");
};

TEST_F(SwitchTest, SetPowerCommands) {
  struct Case {
    bool state;       // `power` in the snapshot
    json value;       // set_power's argument
    bool sends;       // one ExecuteAction with the value
    const char* skip; // second debug line when skipped
  };
  // A command sends only when its value differs from the snapshot's power. For example, a snapshot
  // of true with set_power(false) gives one action. Equal values give a second debug line instead
  // of an action.
  const Case cases[] = {
      {false, true, true, nullptr},
      {true, false, true, nullptr},
      {true, true, false, "Power is already in the desired state. No action taken."},
      {false, false, false, "Power is already in the desired state. No action taken."},
  };
  for (const auto& c : cases) {
    set_power_state(c.state);
    logging::ScopedCapture cap("tavrik.devices.switch", logging::DEBUG);
    sw->set_power(c.value);
    const auto messages = cap->messages(logging::DEBUG);
    ASSERT_FALSE(messages.empty());
    // The debug line writes booleans as "True" or "False".
    EXPECT_EQ(messages[0], "Setting power to " + std::string(c.value.get<bool>() ? "True" : "False") + ".");
    const auto actions = reg.fake.action_log();
    if (c.sends) {
      ASSERT_EQ(actions.size(), 1u);
      EXPECT_EQ(actions[0].thing_id, SWITCH);
      EXPECT_EQ(actions[0].action_type_id, power_id);
      EXPECT_EQ(actions[0].value, c.value);
      EXPECT_TRUE(actions[0].value.is_boolean());
      // accepted shows that the fake took the action, not merely that it was logged.
      EXPECT_TRUE(actions[0].accepted);
      // The param type id equals the state type id too.
      const auto calls = reg.fake.calls("Integrations.ExecuteAction");
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].params["params"][0]["paramTypeId"], power_id);
    } else {
      EXPECT_TRUE(actions.empty());
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[1], c.skip);
    }
  }
}

TEST_F(SwitchTest, RepeatedCommandsBeforeTheNextRefreshEachSend) {
  // Both commands compare with the stale false snapshot, so both are sent.
  set_power_state(false);
  sw->set_power(true);
  sw->set_power(true);
  EXPECT_EQ(reg.fake.action_log().size(), 2u);
  EXPECT_FALSE(sw->states().power.value);  // the snapshot changes only at a refresh
  reg.manager->update_devices();
  EXPECT_TRUE(sw->states().power.value);
}

TEST_F(SwitchTest, NonBooleanValuesAreRefusedBeforeTheSnapshotIsRead) {
  set_power_state(true);
  // 1, 0 and 1.0 are refused too: only a JSON boolean passes.
  for (const json& value : {json(1), json(0), json("on"), json(nullptr), json(1.0)}) {
    try {
      sw->set_power(value);
      FAIL() << "no ValueError for " << value.dump();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Power value must be a boolean.");
    }
  }
  EXPECT_TRUE(reg.fake.action_log().empty());

  Switch fresh("never-refreshed");
  // Even without states, a non-boolean raises ValueError and not AssertionError, because the type
  // check runs first.
  EXPECT_THROW(fresh.set_power(1), ValueError);
}

TEST_F(SwitchTest, UnregisteredOrUnrefreshedSwitchSendsNothing) {
  Switch fresh("never-refreshed");
  logging::ScopedCapture cap("tavrik.devices.switch", logging::DEBUG);
  // The debug line is logged before the missing states are detected.
  EXPECT_THROW(fresh.set_power(true), AssertionError);  // states not yet built
  EXPECT_EQ(cap->messages(logging::DEBUG).front(), "Setting power to True.");

  // A snapshot but no registry: assertion after the skip test.
  Switch loose(SWITCH);
  // A snapshot built from the client with no registry, so a command that must send fails its
  // assertion with an empty message.
  loose.set_states(reg.client.get_state_types(thing_class(8)), reg.client.get_state_vals(SWITCH));
  loose.set_power(false);  // already off: skipped before the registry check
  try {
    loose.set_power(true);
    FAIL() << "no AssertionError";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_TRUE(reg.fake.action_log().empty());
}

TEST_F(SwitchTest, NymeaFailureReachesTheCaller) {
  set_power_state(false);
  reg.fake.inject_error("Integrations.ExecuteAction", "boom");
  // The injected nymea error reaches the caller as NymeaError.
  EXPECT_THROW(sw->set_power(true), NymeaError);
}

TEST(SwitchStatesTest, EveryStateIsRequired) {
  const json all = {{"totalEnergyConsumed", val("s1", 1.0)},
                    {"currentPower", val("s2", 0.0)},
                    {"power", val("s3", false)}};
  EXPECT_NO_THROW(SwitchStates::from_named(all));
  for (const char* missing : {"totalEnergyConsumed", "currentPower", "power"}) {
    json named = all;
    named.erase(missing);
    // Removing any single state makes from_named raise ValidationError.
    EXPECT_THROW(SwitchStates::from_named(named), ValidationError) << missing;
  }
}

}  // namespace
