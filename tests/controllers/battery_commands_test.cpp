// The battery controller's writes to the battery: force power with its mode,
// and the avoid-zero-feed-in charge limit through whichever limit the battery
// takes, each written only when the polled state differs from what is wanted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "battery_support.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik::battery_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(BatteryForcePower, WritesOnlyWhatDiffersFromTheBattery) {
  struct Case {
    std::string label;
    std::optional<double> lpc_limit;
    double request;
    double force_power_state;
    bool enabled_state;
    std::vector<std::pair<std::string, json>> actions;
  };
  // The grid-operator limit caps a charge, so 4500 W becomes 2000 W, but it does not cap a
  // discharge. A 0 W limit holds the battery yet lets -2000 W through. A request above the 5000 W
  // range is capped, and nothing is written when the state already equals the capped value.
  const std::vector<Case> cases = {
      {"already there", {}, 1500.0, 1500.0, true, {}},
      {"hold from idle: only the mode", {}, 0.0, 0.0, false, {act("enableForcePower", true)}},
      {"new power, mode on", {}, 1500.0, 0.0, false,
       {act("forcePower", 1500.0), act("enableForcePower", true)}},
      {"new power, mode already on", {}, -1200.0, 0.0, true, {act("forcePower", -1200.0)}},
      {"cut to the grid operator's limit", 2000.0, 4500.0, 0.0, false,
       {act("forcePower", 2000.0), act("enableForcePower", true)}},
      {"limit 0 W holds the battery", 0.0, 3000.0, 500.0, true, {act("forcePower", 0.0)}},
      {"limit 0 W lets a discharge pass", 0.0, -2000.0, 0.0, true, {act("forcePower", -2000.0)}},
      {"above the battery's range, already at its bound", {}, 7000.0, 5000.0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BatteryHousehold h(json::object(),
                       {{"forcePower", c.force_power_state}, {"enableForcePower", c.enabled_state}});
    h.battery->lpc_battery_power_limit = c.lpc_limit;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.ctrl->exec_force_power_action(c.request);
    EXPECT_EQ(h.actions(), c.actions);
    // Warning 89 is logged in none of these cases, not even for 7000 W, because the capped value
    // equals the state and nothing is written.
    EXPECT_FALSE(cap->has_code(89));
  }
}

// refresh() re-polls the battery, so after the first write it reads 5000 W. The second and third
// requests then write nothing and do not warn again.
TEST(BatteryForcePower, ACappedRequestIsWrittenAndWarnedAboutOnce) {
  BatteryHousehold h(json::object(), {{"forcePower", 1000.0}, {"enableForcePower", true}});
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  for (int i = 0; i < 3; ++i) {
    h.refresh();
    h.ctrl->exec_force_power_action(7000.0);
  }
  EXPECT_THAT(h.actions(), ElementsAre(act("forcePower", 5000.0)));
  EXPECT_EQ(cap->count_code(89), 1u);
}

TEST(BatteryForcePower, FailuresAreLoggedWithTheirCodesAndAbsorbed) {
  {
    SCOPED_TRACE("battery without force power");
    // Without the forcePower and enableForcePower states, each call logs its own error code, 76
    // for setting and 77 for disabling, and sends nothing.
    BatteryHousehold h(json::object(), json::object(), {"forcePower", "enableForcePower"});
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.ctrl->exec_force_power_action(1000.0);
    h.ctrl->exec_disable_force_power_action();
    EXPECT_TRUE(cap->has_code(76, logging::ERROR));
    EXPECT_TRUE(cap->has_code(77, logging::ERROR));
    EXPECT_THAT(h.actions(), IsEmpty());
  }
  {
    SCOPED_TRACE("nymea refuses the power");
    BatteryHousehold h(json::object(), {{"forcePower", 0.0}, {"enableForcePower", false}});
    // Every ExecuteAction call fails, so the first write is refused with code 12 and the call
    // returns without throwing.
    h.fake.inject_error("Integrations.ExecuteAction", "refused");
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_NO_THROW(h.ctrl->exec_force_power_action(1000.0));
    ASSERT_EQ(cap->count_code(12), 1u);
    EXPECT_THAT(h.actions(), IsEmpty());  // the mode is not switched on either
  }
  {
    SCOPED_TRACE("nymea refuses switching the mode off");
    BatteryHousehold h(json::object(), {{"enableForcePower", true}});
    h.fake.inject_error("Integrations.ExecuteAction", "refused");
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    EXPECT_NO_THROW(h.ctrl->exec_disable_force_power_action());
    // A refused disable has its own code, 13.
    EXPECT_EQ(cap->count_code(13), 1u);
  }
}

// A battery with limitableconsumer takes a power limit through activateLpc and powerLimitConsumer.
// One with limitablesoc takes a SoC limit through activateMaxSoC and setMaxSoC. With both
// interfaces, the power limit is used and any SoC limit is ignored.
TEST(BatteryChargeLimit, PerInterface) {
  const std::vector<std::string> consumer = {"battery", "limitableconsumer"};
  const std::vector<std::string> soc_only = {"battery", "limitablesoc"};
  const std::vector<std::string> both = {"battery", "limitableconsumer", "limitablesoc"};
  struct Case {
    std::string label;
    std::vector<std::string> interfaces;
    json states;
    bool active_flag;  // avoidZeroFeedInActive in nymea
    std::optional<double> power_limit;
    std::optional<std::int64_t> soc_limit;
    std::vector<std::pair<std::string, json>> actions;
    std::optional<bool> written_flag;  // none: no write
  };
  const json idle = {{"activateLpc", false}, {"powerLimitConsumer", 5000.0},
                     {"activateMaxSoC", false}, {"setMaxSoC", 100}};
  auto with = [&](json more) {
    json s = idle;
    s.update(more);
    return s;
  };
  // A 0 W limit is applied, not treated as a lift. Lifting writes the 5000 W maximum and then
  // switches off. activateLpc false is sent even when the limit is already off, while
  // powerLimitConsumer is written only when it differs. avoidZeroFeedInActive is written only when
  // it differs from the polled flag, and it becomes false when only a power limit is asked of a
  // SoC battery.
  const std::vector<Case> cases = {
      {"apply a power limit", consumer, idle, false, 2000.0, {},
       {act("activateLpc", true), act("powerLimitConsumer", 2000)}, true},
      {"apply 0 W: a limit, not a lift", consumer, idle, false, 0.0, 50,
       {act("activateLpc", true), act("powerLimitConsumer", 0)}, true},
      {"power limit already in force", consumer,
       with({{"activateLpc", true}, {"powerLimitConsumer", 2000.0}}), true, 2000.0, {}, {}, {}},
      {"lift a power limit", consumer,
       with({{"activateLpc", true}, {"powerLimitConsumer", 2000.0}}), true, {}, {},
       {act("powerLimitConsumer", 5000.0), act("activateLpc", false)}, false},
      {"lift with the limit already at its maximum", consumer, idle, false, {}, {},
       {act("activateLpc", false)}, {}},
      {"both interfaces: the power limit only", both, idle, false, 2000.0, 60,
       {act("activateLpc", true), act("powerLimitConsumer", 2000)}, true},
      {"both interfaces: a SoC limit is not used", both, idle, false, {}, 60,
       {act("activateLpc", false)}, {}},
      {"apply a SoC limit", soc_only, idle, false, {}, 60,
       {act("activateMaxSoC", true), act("setMaxSoC", 60)}, true},
      {"SoC limit stays while the power limit is lifted", soc_only,
       with({{"activateMaxSoC", true}, {"setMaxSoC", 60}}), true, {}, 60, {}, {}},
      {"a power limit does nothing to a SoC battery", soc_only, idle, true, 2000.0, {}, {}, false},
      {"lift a SoC limit", soc_only, with({{"activateMaxSoC", true}, {"setMaxSoC", 60}}), true, {},
       {}, {act("setMaxSoC", 100), act("activateMaxSoC", false)}, false},
      {"not limitable", {"battery"}, idle, true, 2000.0, 60, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The config carries only the polled active flag, and the states give what the battery
    // reports.
    BatteryHousehold h({{"avoidZeroFeedInActive", c.active_flag}}, c.states);
    h.battery->interfaces = c.interfaces;
    logging::ScopedCapture cap("tavrik", logging::DEBUG);
    h.ctrl->_configure_battery_charge_limit(c.power_limit, c.soc_limit);
    EXPECT_EQ(h.actions(), c.actions);
    const auto writes = h.config_writes();
    if (c.written_flag) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0]["avoidZeroFeedInActive"], *c.written_flag);
    } else {
      EXPECT_THAT(writes, IsEmpty());
    }
    const auto debug = cap->messages(logging::DEBUG);
    const bool not_limitable_logged =
        std::find(debug.begin(), debug.end(), "Battery is not limitable.") != debug.end();
    // Only the plain battery, the one case with a single interface, logs that it is not limitable.
    EXPECT_EQ(not_limitable_logged, c.interfaces.size() == 1);
  }
}

// A power limit above the 5000 W maximum is cut to 5000 W. Once re-polled, the state matches, so
// over three calls the write and its warning, code 7, each happen once.
TEST(BatteryChargeLimit, ALimitAboveTheBatterysMaximumIsWrittenOnce) {
  BatteryHousehold h({{"avoidZeroFeedInActive", true}},
                     {{"activateLpc", true}, {"powerLimitConsumer", 1000.0}});
  h.battery->interfaces = {"battery", "limitableconsumer"};
  logging::ScopedCapture cap("tavrik", logging::DEBUG);
  for (int i = 0; i < 3; ++i) {
    h.refresh();
    h.ctrl->_configure_battery_charge_limit(6000.0);
  }
  EXPECT_THAT(h.actions(), ElementsAre(act("powerLimitConsumer", 5000.0)));
  EXPECT_EQ(cap->count_code(7), 1u);
}

}  // namespace
}  // namespace tavrik::battery_test
