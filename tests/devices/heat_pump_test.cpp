// The heat pump device: the SG-Ready level scale and its nymea texts, the
// five commands against the nymea actions they cause on the fake, and the two
// questions about the heat pump's own power reading.
#include "tavrik/devices/heat_pump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_test_support.hpp"
#include "fakes/device_snapshot.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"

namespace {

using tavrik::json;
using tavrik::devices::HeatPump;
using tavrik::devices::SGReady;
using tavrik::devtest::PV_HEAT_PUMP;
using tavrik::devtest::SG_HEAT_PUMP;
namespace logging = tavrik::logging;

// In the command table, every captured log entry must come from this logger.
const std::string MODULE_LOGGER = "tavrik.devices.heat_pump";

// A snapshot of exactly these states: {"name": value | {"value": v, "minValue": a, ...}}.
void feed(tavrik::devices::BaseDevice& device, const json& named) {
  // Loads the given states straight into the device without a nymea round trip; states absent from
  // named stay absent.
  tavrik::test::snapshot(device, named);
}

// Every state a heat pump may have.
json full_heat_pump() {
  // A state may be a bare value or an object with a range; here powerLimitConsumer is 3000 within
  // [0, 4000].
  return {{"totalEnergyConsumed", 100.0},
          {"currentPower", 800.0},
          {"sgReadyMode", "Low"},
          {"sgReadyStandard", "1.1"},
          {"actualPvSurplus", 0.0},
          {"activateLpc", false},
          {"powerLimitConsumer", {{"value", 3000.0}, {"minValue", 0.0}, {"maxValue", 4000.0}}},
          {"controllableLocalSystem", false},
          {"assigned", true},
          {"synchronized", true}};
}

// Both fixture heat pumps registered and refreshed once. The SG-Ready one
// reports sgReadyMode "Low", controllableLocalSystem true, assigned and
// synchronized true, and has neither actualPvSurplus, activateLpc nor
// powerLimitConsumer; the PV-surplus one reports actualPvSurplus 0.0,
// activateLpc false, powerLimitConsumer 6000.0 in [0, 6000] and
// controllableLocalSystem true.
struct Household : tavrik::devtest::FakeRegistry {
  // The base FakeRegistry is built before these members, so manager exists here, and sg is
  // registered before pv.
  HeatPump& sg = manager->add<HeatPump>(SG_HEAT_PUMP);
  HeatPump& pv = manager->add<HeatPump>(PV_HEAT_PUMP);

  Household() { refresh(); }
  // Clearing the logs after the refresh makes sent() and the call checks see only the commands
  // that follow.
  void refresh() {
    manager->update_devices();
    fake.clear_logs();
  }

  // (thing id, state name, value) of every ExecuteAction.
  std::vector<std::tuple<std::string, std::string, json>> sent() const {
    std::vector<std::tuple<std::string, std::string, json>> out;
    // Cross-checks the ExecuteAction calls against the fake's action log: the counts must match,
    // each action type id is the named state's type id, and the first param's paramTypeId equals
    // the actionTypeId. It returns (thing, state, value) in order.
    const auto calls = fake.calls("Integrations.ExecuteAction");
    EXPECT_EQ(calls.size(), fake.action_log().size());
    for (const auto& a : fake.action_log()) {
      EXPECT_EQ(a.action_type_id, fake.state_type_id(a.thing_id, a.state_name));
      out.emplace_back(a.thing_id, a.state_name, a.value);
    }
    for (const auto& c : calls) {
      EXPECT_EQ(c.params["params"][0]["paramTypeId"], c.params["actionTypeId"]);
    }
    return out;
  }
};

// The levels are numbered 1 to 4, and the nymea texts are shifted: Standard maps to "Low" and
// Increased to "Standard". The reverse map holds only those four texts and is case-sensitive.
TEST(SGReadyLevels, MapToNymeaTextsAndBack) {
  EXPECT_EQ(static_cast<int>(SGReady::Off), 1);
  EXPECT_EQ(static_cast<int>(SGReady::Standard), 2);
  EXPECT_EQ(static_cast<int>(SGReady::Increased), 3);
  EXPECT_EQ(static_cast<int>(SGReady::High), 4);

  const std::map<SGReady, std::string> expected = {{SGReady::Off, "Off"},
                                                   {SGReady::Standard, "Low"},
                                                   {SGReady::Increased, "Standard"},
                                                   {SGReady::High, "High"}};
  EXPECT_EQ(HeatPump::sg_ready2nymeaval, expected);
  ASSERT_EQ(HeatPump::nymeaval2sg_ready.size(), 4u);
  for (const auto& [level, text] : expected) EXPECT_EQ(HeatPump::nymeaval2sg_ready.at(text), level);
  EXPECT_FALSE(HeatPump::nymeaval2sg_ready.contains("Increased"));
  EXPECT_FALSE(HeatPump::nymeaval2sg_ready.contains("low"));
}

struct CommandCase {
  std::string label;
  std::function<void(Household&)> command;
  std::vector<std::tuple<std::string, std::string, json>> actions;
  std::vector<std::pair<int, std::string>> messages;  // (level, text) on the module logger
  // Checked only when set; no case in the table sets it.
  std::optional<int> warning_code;
};

TEST(HeatPumpCommands, SendExactlyTheExpectedActions) {
  using L = logging::Level;
  // The table pins these rules. SG-Ready and actual PV surplus are always sent, even when equal to
  // the state. The power limit is capped to maxValue (6000 on the PV heat pump) and skipped
  // silently when the capped value equals the state. LPC is skipped silently when unchanged or
  // absent. controllableLocalSystem logs its debug line and then skips when unchanged.
  const std::vector<CommandCase> cases = {
      {"SG-Ready text equal to the state is sent",
       [](Household& h) { h.sg.set_sg_ready_state("Low"); },
       {{SG_HEAT_PUMP, "sgReadyMode", "Low"}},
       {{L::DEBUG, "Setting SG ready state to Low."}},
       {}},
      {"SG-Ready High", [](Household& h) { h.sg.set_sg_ready_state("High"); },
       {{SG_HEAT_PUMP, "sgReadyMode", "High"}},
       {{L::DEBUG, "Setting SG ready state to High."}},
       {}},
      {"actual PV surplus, message after sending",
       [](Household& h) { h.pv.set_actual_pv_surplus(1500.0); },
       {{PV_HEAT_PUMP, "actualPvSurplus", 1500.0}},
       {{L::DEBUG, "Actual PV surplus set successfully to 1500.0."}},
       {}},
      {"actual PV surplus equal to the state is sent",
       [](Household& h) { h.pv.set_actual_pv_surplus(0.0); },
       {{PV_HEAT_PUMP, "actualPvSurplus", 0.0}},
       {{L::DEBUG, "Actual PV surplus set successfully to 0.0."}},
       {}},
      {"negative actual PV surplus keeps the int",
       [](Household& h) { h.pv.set_actual_pv_surplus(-500); },
       {{PV_HEAT_PUMP, "actualPvSurplus", -500}},
       {{L::DEBUG, "Actual PV surplus set successfully to -500."}},
       {}},
      {"power limit below the state", [](Household& h) { h.pv.set_power_limit_consumer(5000); },
       {{PV_HEAT_PUMP, "powerLimitConsumer", 5000}},
       {{L::DEBUG, "Setting power limit consumer to 5000."}},
       {}},
      {"power limit capped to the value the state holds: silent skip, as asked every cycle",
       [](Household& h) { h.pv.set_power_limit_consumer(7000); },
       {},
       {},
       {}},
      {"power limit equal to maxValue and the state: silent skip",
       [](Household& h) { h.pv.set_power_limit_consumer(6000); },
       {},
       {},
       {}},
      {"power limit has no lower bound", [](Household& h) {
         // Widening the range to [-1000, 6000] shows that -100 is sent as given, with no floor of
         // zero applied.
         h.fake.set_state_range(PV_HEAT_PUMP, "powerLimitConsumer", -1000.0, 6000.0);
         h.pv.set_power_limit_consumer(-100.0);
       },
       {{PV_HEAT_PUMP, "powerLimitConsumer", -100.0}},
       {{L::DEBUG, "Setting power limit consumer to -100.0."}},
       {}},
      {"power limit on a heat pump without the state",
       [](Household& h) { h.sg.set_power_limit_consumer(1000); },
       {},
       {{L::INFO, "this heatpump (" + SG_HEAT_PUMP + ") has no powerLimitConsumer state (optional)"}},
       {}},
      {"activate LPC", [](Household& h) { h.pv.set_activate_lpc(true); },
       {{PV_HEAT_PUMP, "activateLpc", true}},
       {{L::DEBUG, "Setting activateLPC to True."}},
       {}},
      {"activate LPC unchanged: silent", [](Household& h) { h.pv.set_activate_lpc(false); },
       {},
       {},
       {}},
      {"activate LPC without the state: silent", [](Household& h) { h.sg.set_activate_lpc(true); },
       {},
       {},
       {}},
      {"controllable local system off",
       [](Household& h) { h.sg.set_controllable_local_system(false); },
       {{SG_HEAT_PUMP, "controllableLocalSystem", false}},
       {{L::DEBUG, "Setting controllableLocalSystem to False."}},
       {}},
      {"controllable local system unchanged: debug line only",
       [](Household& h) { h.pv.set_controllable_local_system(true); },
       {},
       {{L::DEBUG, "Setting controllableLocalSystem to True."}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh household per case, so an earlier command cannot change the state a skip compares
    // against.
    Household h;
    // Capturing at the "tavrik" root catches entries from any module, and the loop below requires
    // each one to come from the heat-pump logger.
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    c.command(h);

    std::vector<std::pair<int, std::string>> messages;
    for (const auto& e : cap->entries()) {
      EXPECT_EQ(e.record.name, MODULE_LOGGER) << e.record.message;
      messages.emplace_back(e.record.levelno, e.record.message);
    }
    EXPECT_EQ(messages, c.messages);

    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), c.actions.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], c.actions[i]);
      // Comparing kinds keeps -500 an int and 1500.0 a float on the wire.
      EXPECT_EQ(tavrik::devtest::kind(std::get<2>(sent[i])),
                tavrik::devtest::kind(std::get<2>(c.actions[i])));
    }
    if (c.warning_code) {
      EXPECT_TRUE(cap->has_code(*c.warning_code, logging::WARNING));
    }
  }
}

// The range is narrowed to [0, 4000] with the value at 3000. Asking for 5000 logs warning code 6
// and sends the maximum as the float 4000.0, which the fake accepts.
TEST(HeatPumpCommands, PowerLimitAboveMaxValueSendsTheMaximum) {
  Household h;
  h.fake.set_state_range(PV_HEAT_PUMP, "powerLimitConsumer", 0.0, 4000.0);
  h.fake.set_state_value(PV_HEAT_PUMP, "powerLimitConsumer", 3000.0);
  h.refresh();
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  h.pv.set_power_limit_consumer(5000);
  EXPECT_TRUE(cap->has_code(6, logging::WARNING));
  EXPECT_THAT(cap->messages(logging::DEBUG),
              testing::ElementsAre("Setting power limit consumer to 4000.0."));
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<2>(sent[0]), json(4000.0));
  EXPECT_TRUE(std::get<2>(sent[0]).is_number_float());
  EXPECT_TRUE(h.fake.action_log()[0].accepted);
}

// Anything but the four texts raises ValueError and sends nothing: a wrong text, wrong case, a
// number or null.
TEST(HeatPumpCommands, TextsOutsideTheFourAreAValueError) {
  Household h;
  for (const json& value : {json("Increased"), json("low"), json(2), json(nullptr)}) {
    SCOPED_TRACE(value.dump());
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    try {
      h.sg.set_sg_ready_state(value);
      ADD_FAILURE() << "no error";
    } catch (const tavrik::ValueError& e) {
      EXPECT_STREQ(e.what(), "Value must be one of Off, Standard, Low, High");
    }
    // The debug line is logged before the value is checked, so exactly one appears for each
    // refused value.
    EXPECT_EQ(cap->messages(logging::DEBUG).size(), 1u);  // the debug line comes first
  }
  EXPECT_TRUE(h.sent().empty());
}

// When the state a command needs is absent, it fails with an empty-message AssertionError and
// sends nothing.
TEST(HeatPumpCommands, AbsentSgReadyModeOrActualPvSurplusIsAnAssertion) {
  Household h;
  for (const auto& command : std::vector<std::function<void()>>{
           [&] { h.pv.set_sg_ready_state("High"); },      // PV heat pump: no sgReadyMode
           [&] { h.sg.set_actual_pv_surplus(1000.0); }}) {  // SG heat pump: no actualPvSurplus
    try {
      command();
      ADD_FAILURE() << "no error";
    } catch (const tavrik::AssertionError& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
  EXPECT_TRUE(h.sent().empty());
}

TEST(HeatPumpCommands, ControllableLocalSystemWithoutTheStateLogsDebugAndInfo) {
  // The device is not registered and has only currentPower.
  HeatPump hp("hp-without-cls");  // unregistered: the command must return before the check
  feed(hp, {{"currentPower", 0.0}});
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  // The absent-state branch logs DEBUG and INFO and returns without throwing, even though no
  // registry is attached.
  EXPECT_NO_THROW(hp.set_controllable_local_system(false));
  std::vector<std::pair<int, std::string>> messages;
  for (const auto& e : cap->entries()) messages.emplace_back(e.record.levelno, e.record.message);
  EXPECT_THAT(messages,
              testing::ElementsAre(
                  std::pair<int, std::string>{logging::DEBUG,
                                              "Setting controllableLocalSystem to False."},
                  std::pair<int, std::string>{
                      logging::INFO,
                      "this heatpump (hp-without-cls) has no cotrollableLocalSystem state (optional)"}));
}

// With every state present, each command that would send throws AssertionError on the unregistered
// device. set_controllable_local_system(false) equals the state and still throws, so its check
// comes before its skip.
TEST(HeatPumpCommands, UnregisteredHeatPumpFailsOnlyWhereItWouldSend) {
  HeatPump hp("hp");
  feed(hp, full_heat_pump());
  // powerLimitConsumer 3000 in [0, 4000], activateLpc false, controllableLocalSystem false.
  const std::vector<std::function<void()>> failing = {
      [&] { hp.set_sg_ready_state("Off"); },
      [&] { hp.set_actual_pv_surplus(10.0); },
      [&] { hp.set_power_limit_consumer(2000.0); },
      [&] { hp.set_activate_lpc(true); },
      [&] { hp.set_controllable_local_system(true); },
      [&] { hp.set_controllable_local_system(false); },  // the check precedes the skip
  };
  for (std::size_t i = 0; i < failing.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      failing[i]();
      ADD_FAILURE() << "no error";
    } catch (const tavrik::AssertionError& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
  // The skip precedes the check in these two.
  EXPECT_NO_THROW(hp.set_power_limit_consumer(3000.0));
  EXPECT_NO_THROW(hp.set_activate_lpc(false));
}

// NaN raises ValueError, and a string or bool raises TypeError; nothing is sent.
TEST(HeatPumpCommands, PowerValuesThatAreNoFiniteNumberAreRefused) {
  Household h;
  EXPECT_THROW(h.pv.set_actual_pv_surplus(std::nan("")), tavrik::ValueError);
  EXPECT_THROW(h.pv.set_actual_pv_surplus("100"), tavrik::TypeError);
  EXPECT_THROW(h.pv.set_power_limit_consumer(std::nan("")), tavrik::ValueError);
  EXPECT_THROW(h.pv.set_power_limit_consumer(true), tavrik::TypeError);
  EXPECT_TRUE(h.sent().empty());
}

// --- power reading questions ------------------------------------------------------------

struct ReadingCase {
  std::string label;
  std::vector<std::string> interfaces;
  json states;
  // The expected result of is_assignable_consumer_active.
  bool assignable_active;
  // Whether that call logs its DEBUG line.
  bool debug_line;  // "not assigned or not synchronized"
  // The expected result of is_actual_power_value_available.
  bool power_available;
};

// The cases pin these rules. Without "smartmeterconsumerassignable" the consumer counts as active
// and no power value is available. With it, active needs assigned and synchronized both present
// and true, and the debug line appears only when both are present and one is false. Power is
// available for smartgridheatpump when assigned is true, and for pvsurplusheatpump regardless.
TEST(HeatPumpReadings, AssignableConsumerAndActualPowerValue) {
  const std::vector<std::string> SG = {"smartgridheatpump", "smartmeterconsumerassignable"};
  const std::vector<ReadingCase> cases = {
      {"not assignable, whatever the states", {"smartgridheatpump"},
       {{"assigned", false}, {"synchronized", false}}, true, false, false},
      {"assigned and synchronized", SG, {{"assigned", true}, {"synchronized", true}}, true, false,
       true},
      {"assigned, not synchronized", SG, {{"assigned", true}, {"synchronized", false}}, false,
       true, true},
      {"not assigned", SG, {{"assigned", false}, {"synchronized", true}}, false, true, false},
      {"synchronized absent", SG, {{"assigned", true}}, false, false, true},
      {"assigned absent", SG, {{"synchronized", true}}, false, false, false},
      {"PV-surplus heat pump", {"pvsurplusheatpump", "smartmeterconsumerassignable"},
       {{"currentPower", 0.0}}, false, false, true},
      {"assignable without smartgridheatpump", {"smartmeterconsumerassignable"},
       {{"assigned", true}, {"synchronized", true}}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HeatPump hp("hp");
    feed(hp, c.states);
    hp.interfaces = c.interfaces;
    // The capture starts after feeding, so only the question's own logging is counted.
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_EQ(hp.is_assignable_consumer_active(), c.assignable_active);
    if (c.debug_line) {
      EXPECT_THAT(cap->messages(logging::DEBUG),
                  testing::ElementsAre(fmt::format(
                      "Device hp is not assigned or not synchronized. Assigned: {}, "
                      "Synchronized: {}",
                      c.states["assigned"].get<bool>() ? "True" : "False",
                      c.states["synchronized"].get<bool>() ? "True" : "False")));
    } else {
      EXPECT_TRUE(cap->entries().empty());
    }
    EXPECT_EQ(hp.is_actual_power_value_available(), c.power_available);
  }
}

// Before any refresh the device has no interfaces, so it counts as an active consumer without an
// available power value, and both LPC limits start empty.
TEST(HeatPumpReadings, BeforeTheFirstRefreshAndOnTheFixture) {
  tavrik::devtest::FakeRegistry r;
  HeatPump& hp = r.manager->add<HeatPump>(SG_HEAT_PUMP);
  EXPECT_TRUE(hp.is_assignable_consumer_active());  // no interfaces yet
  EXPECT_FALSE(hp.is_actual_power_value_available());
  EXPECT_EQ(hp.lpc_heating_power_limit, std::nullopt);
  EXPECT_EQ(hp.lpc_sg_ready_limit, std::nullopt);

  r.manager->update_devices();
  EXPECT_TRUE(hp.is_assignable_consumer_active());
  EXPECT_TRUE(hp.is_actual_power_value_available());
  EXPECT_EQ(hp.states().sgReadyMode->value, "Low");
  EXPECT_EQ(HeatPump::nymeaval2sg_ready.at(hp.states().sgReadyMode->value), SGReady::Standard);
  EXPECT_FALSE(hp.states().powerLimitConsumer.has_value());

  // Setting synchronized to false makes the consumer inactive and fires synchronized_changed once,
  // while the power reading stays available.
  r.fake.set_state_value(SG_HEAT_PUMP, "synchronized", false);
  tavrik::devtest::SignalRecorder rec;
  rec.watch("synchronized_changed");
  r.manager->update_devices();
  EXPECT_FALSE(hp.is_assignable_consumer_active());
  EXPECT_TRUE(hp.is_actual_power_value_available());  // synchronized is not consulted
  ASSERT_EQ(rec.deliveries.size(), 1u);
}

}  // namespace
