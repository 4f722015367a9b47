// The first cycle: what it creates and publishes and in which order, the
// grid-limit tier or error 4, the default priority list, the heat pumps'
// assignment by their interfaces, and the inspection shell.
#include <gtest/gtest.h>

#include <sstream>

#include "ems_test_support.hpp"
#include "fakes/controller_doubles.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/ems/inspection_shell.hpp"
#include "tavrik/nymea/tavrik_state.hpp"
#include "tavrik/power_flow/limit_tier.hpp"

namespace tavrik::ems_test {
namespace {

using logging::DEBUG;
using logging::ERROR;

// Collects the thingId of each entry of a priority-list array, in order, so lists compare as id
// vectors. Every entry is expected to carry a string thingId.
std::vector<std::string> ids_of(const json& priolist) {
  std::vector<std::string> out;
  for (const json& e : priolist) out.push_back(e["thingId"].get<std::string>());
  return out;
}

TEST(EmsFirstCycle, PublishesUnsetThenBusyThenRunningAndCompletesTheManager) {
  EmsEnv env;
  auto ems = env.set_up();
  // Clearing the fake's logs drops the set-up's writes, so published_states holds only what this
  // cycle publishes.
  env.fake.clear_logs();

  ASSERT_TRUE(ems->cycle());

  const std::vector<int> states = env.published_states();
  ASSERT_GE(states.size(), 3u);
  // The first three published states must be UNSET, BUSY and RUNNING, in that order. Any later
  // states must still end in RUNNING.
  EXPECT_EQ(std::vector<int>(states.begin(), states.begin() + 3),
            (std::vector<int>{value(OperatingState::UNSET), value(OperatingState::BUSY),
                              value(OperatingState::RUNNING)}));
  EXPECT_EQ(states.back(), value(OperatingState::RUNNING));
  EXPECT_TRUE(ems->initialized());
  EXPECT_NE(ems->charging_session_config, nullptr);
  EXPECT_NE(ems->limit_tier, nullptr);
  EXPECT_NE(ems->prio_power_flow_manager, nullptr);
  EXPECT_EQ(ems->use_cases, ems->brenvolt_config().use_cases);
  // A one-day period of 900 s slots gives 86400 / 900 = 96 slots in the first plan.
  EXPECT_EQ(ems->slots().size(), 96u) << "the first plan";
  // Only the first heat pump's heating configuration reaches the optimizer.
  ASSERT_TRUE(ems->tavopt->heating_conf);
  // The configuration compared is that of thing 5, the first heat pump. Thing 6's configuration is
  // not passed to the optimizer.
  EXPECT_EQ(*ems->tavopt->heating_conf, *ems->brenvolt_config().heating_configs.find(thing(5)));
  // The default list by device kind: charge point, switch, heat pumps, battery, heating rod.
  const json stored = env.fake.energy_record("emsConfigurations").value()[0];
  EXPECT_EQ(ids_of(stored["defaultPvSurplusPriolist"]),
            (std::vector<std::string>{thing(9), thing(8), thing(5), thing(6), thing(4), thing(7)}));
}

TEST(EmsFirstCycle, UseCasesChangedBeforeTheFirstPollEndTheFirstCycle) {
  EmsEnv env;
  auto ems = env.set_up();
  const std::vector<std::string> before = ems->brenvolt_config().use_cases;
  // Changing availableUseCases after set-up makes the first poll see a list that differs from the
  // one the handler held before.
  env.fake.set_energy_record("availableUseCases", json::array({"HemsUseCasePv"}));
  logging::ScopedCapture capture("tavrik.ems", logging::INFO);

  // cycle returns false, which ends the run so the caller can build a new manager.
  EXPECT_FALSE(ems->cycle());

  EXPECT_EQ(ems->use_cases, before) << "the reference is the list of the poll before";
  // The manager stays marked as initialised even though the cycle ends this way.
  EXPECT_TRUE(ems->initialized());
  EXPECT_EQ(count_message(*capture, "Use cases changed. Reinitializing..."), 1u);
}

TEST(EmsFirstCycle, WithoutGridSupportOrMeterThereIsNoTierAndErrorFourOnce) {
  struct Case {
    std::string name;
    std::optional<json> grid_support_id;  // none: nymea names none
    bool tier;
  };
  const std::vector<Case> cases = {
      {"braces around the id", "{" + thing(11) + "}", true},
      {"empty braces", "{}", false},
      {"the nil UUID", "{00000000-0000-0000-0000-000000000000}", false},
      {"none", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json household = full_household();
    if (c.grid_support_id) {
      household["energy"]["gridSupportThingId"] = *c.grid_support_id;
    } else {
      household["energy"].erase("gridSupportThingId");
    }
    EmsEnv env(household);
    auto ems = env.set_up();
    logging::ScopedCapture capture("tavrik.ems", DEBUG);
    // Three cycles are run so the test can show that code 4 is reported once and not at every
    // cycle.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ems->cycle());

    EXPECT_EQ(ems->limit_tier != nullptr, c.tier);
    EXPECT_EQ(capture->count_code(4), c.tier ? 0u : 1u);
    if (!c.tier) {
      EXPECT_TRUE(capture->has_code(4, ERROR));
      EXPECT_EQ(count_message(*capture, "Grid_support or NTP cant be found"), 1u);
    }
  }
}

TEST(EmsFirstCycle, AnEmptyActiveListIsFilledWithTheDefaultOneAndAnyOtherIsKept) {
  // The custom list holds thing 7 locked, followed by thing 4 unlocked.
  const json custom = json::array({{{"thingId", thing(7)}, {"locked", true}},
                                   {{"thingId", thing(4)}, {"locked", false}}});
  for (const json& active : {json::array(), custom}) {
    SCOPED_TRACE(active.dump());
    json household = full_household();
    // A new installation: nymea holds no list yet.
    household["energy"]["emsConfigurations"][0]["defaultPvSurplusPriolist"] = json::array();
    household["energy"]["emsConfigurations"][0]["pvSurplusPriolist"] = active;
    // As in a new process: no lists kept from an earlier energy manager (the
    // handler announces only lists that differ from its empty start).
    signals::pv_surplus_priolist_changed.send(std::any(), std::any());
    EmsEnv env(household);
    auto ems = env.set_up();
    ASSERT_TRUE(ems->cycle());

    const json stored = env.fake.energy_record("emsConfigurations").value()[0];
    const std::vector<std::string> expected_default = {thing(9), thing(8), thing(5),
                                                       thing(6), thing(4), thing(7)};
    // The default list is rebuilt by device kind, whichever active list nymea held.
    EXPECT_EQ(ids_of(stored["defaultPvSurplusPriolist"]), expected_default);
    if (active.empty()) {
      // An empty active list is replaced by a copy of the default list, in the same order.
      EXPECT_EQ(ids_of(stored["pvSurplusPriolist"]), expected_default);
    } else {
      // Only the power-flow manager's merge touches it: locked first, the
      // default list's others appended.
      const std::vector<std::string> merged = ids_of(stored["pvSurplusPriolist"]);
      ASSERT_GE(merged.size(), 2u);
      EXPECT_EQ(merged[0], thing(7));
      EXPECT_EQ(merged[1], thing(4));
    }
  }
}

// A household with one heat pump (thing 5) of the given interfaces and
// `assigned` state (none: the thing class has no such state), a switch and
// a battery; the use cases PV and heating.
json heat_pump_household(const std::vector<std::string>& interfaces, std::optional<bool> assigned) {
  // Starts from the full household and changes only thing class 5, thing 5 and the available use
  // cases.
  json h = full_household();
  for (json& c : h["thingClasses"]) {
    if (c["id"] != thing_class(5)) continue;
    c["interfaces"] = interfaces;
    if (!assigned) {
      json& types = c["stateTypes"];
      // The erase-remove step drops every state type named assigned, so the class declares no such
      // state at all.
      types.erase(std::remove_if(types.begin(), types.end(),
                                 [](const json& t) { return t["name"] == "assigned"; }),
                  types.end());
    }
  }
  for (json& t : h["things"]) {
    if (t["id"] != thing(5)) continue;
    if (assigned) {
      t["states"]["assigned"] = *assigned;
    } else {
      // The thing's own assigned value is dropped too, to match its class.
      t["states"].erase("assigned");
    }
  }
  h["energy"]["availableUseCases"] = json::array({"HemsUseCasePv", "HemsUseCaseHeating"});
  return h;
}

TEST(EmsFirstCycle, HeatPumpsAreSubscribedAndTreatedAsUnassignedByTheirInterfaces) {
  const std::string sg = "smartgridheatpump";
  const std::string pvs = "pvsurplusheatpump";
  const std::string assignable = "smartmeterconsumerassignable";
  struct Case {
    std::vector<std::string> interfaces;
    std::optional<bool> assigned;
    bool subscribed;
    bool unassigned;
  };
  // Reading the rows: the subscription follows the smartmeterconsumerassignable interface. The
  // assigned state decides only when smartgridheatpump and that interface come together. In these
  // rows, a pump with pvsurplusheatpump, or with no interface, keeps the ordinary order.
  const std::vector<Case> cases = {
      {{sg, assignable}, true, true, false},
      {{sg, assignable}, false, true, true},
      {{sg, assignable}, std::nullopt, true, true},
      {{assignable}, true, true, true},
      {{pvs, assignable}, false, true, false},
      {{sg}, true, false, true},
      {{pvs}, false, false, false},
      {{}, false, false, false},
  };
  // receivers() counts the connected receivers, so the difference before and after the cycle shows
  // whether the cycle subscribed.
  Signal& assigned_changed = signal("assigned_changed");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} assigned {}", py(c.interfaces),
                             c.assigned ? (*c.assigned ? "true" : "false") : "missing"));
    EmsEnv env(heat_pump_household(c.interfaces, c.assigned));
    auto ems = env.make_ems();
    ems->add_device(std::make_unique<devices::EnergyMeter>(thing(1)));
    ems->add_device(std::make_unique<devices::PV>(thing(2)));
    auto& hp = ems->add_device(std::make_unique<devices::HeatPump>(thing(5)));
    auto& sw = ems->add_device(std::make_unique<devices::Switch>(thing(8)));
    auto& battery = ems->add_device(std::make_unique<devices::Battery>(thing(4)));
    ems->add_controller<fakes::SGReadyHPControllerDouble>(hp);
    ems->add_controller<fakes::SwitchControllerDouble>(sw);
    ems->add_controller<fakes::BatteryControllerDouble>(battery);
    // The count is taken after devices and controllers are added, so only the cycle's own
    // subscription shows in the difference.
    const std::size_t receivers = assigned_changed.receivers();

    ASSERT_TRUE(ems->cycle());

    EXPECT_EQ(assigned_changed.receivers() - receivers, c.subscribed ? 1u : 0u);
    const json stored = env.fake.energy_record("emsConfigurations").value()[0];
    const json& default_list = stored["defaultPvSurplusPriolist"];
    if (c.unassigned) {
      // An unassigned heat pump moves to the front of the default list, locked, and also heads the
      // active list, locked. Otherwise the switch leads and the pump follows, unlocked.
      EXPECT_EQ(ids_of(default_list), (std::vector<std::string>{thing(5), thing(8), thing(4)}));
      EXPECT_TRUE(default_list[0]["locked"].get<bool>());
      EXPECT_EQ(stored["pvSurplusPriolist"][0]["thingId"], thing(5));
      EXPECT_TRUE(stored["pvSurplusPriolist"][0]["locked"].get<bool>());
    } else {
      EXPECT_EQ(ids_of(default_list), (std::vector<std::string>{thing(8), thing(5), thing(4)}));
      EXPECT_FALSE(default_list[0]["locked"].get<bool>());
    }
    // The receiver lapses with the energy manager.
    ems.reset();
    EXPECT_EQ(assigned_changed.receivers(), receivers);
  }
}

TEST(EmsFirstCycle, TheShellRunsAfterInitialisationAndBeforeTheTier) {
  EmsEnv env;
  int calls = 0;
  // With both the interpreter flag and the shell callback set, the first cycle calls the shell.
  env.args.init_interpreter = true;
  env.options.inspection_shell = [&calls](EMS& ems) {
    ++calls;
    EXPECT_TRUE(ems.initialized());
    // The tier and the power-flow manager are still null inside the shell, so the shell runs
    // before they are created.
    EXPECT_EQ(ems.limit_tier, nullptr);
    EXPECT_EQ(ems.prio_power_flow_manager, nullptr);
  };
  auto ems = env.set_up();
  ASSERT_TRUE(ems->cycle());
  ASSERT_TRUE(ems->cycle());
  // Two cycles but one call: the shell runs in the first cycle only.
  EXPECT_EQ(calls, 1);
}

TEST(EmsInspectionShell, AnswersEveryCommandWithoutShowingAPassword) {
  EmsEnv env;
  env.fake.set_credentials("admin", "nymea-pass-123");
  env.args.user = "admin";
  env.args.password = "nymea-pass-123";
  env.args.opti_user = "opti";
  env.args.opti_password = "opti-pass-456";
  auto ems = env.set_up();
  ASSERT_TRUE(ems->cycle());

  std::ostringstream all;
  // Every command here returns true to keep the shell going, including an unknown command, an
  // unknown device and an empty line.
  for (const std::string& line : std::vector<std::string>{"help", "usecases", "devices", "device " + thing(1), "device nothing", "controllers",
        "config", "state", "period", "connection", "whatever", ""}) {
    std::ostringstream out;
    EXPECT_TRUE(inspection_command(*ems, line, out)) << line;
    all << out.str();
  }
  const std::string text = all.str();
  EXPECT_NE(text.find("host: 127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("user: admin"), std::string::npos);
  // The connection output shows the host and the user but masks the password as ***. The text of
  // neither password appears anywhere in the output.
  EXPECT_NE(text.find("password: ***"), std::string::npos);
  EXPECT_EQ(text.find("nymea-pass-123"), std::string::npos);
  EXPECT_EQ(text.find("opti-pass-456"), std::string::npos);
  std::ostringstream out;
  // Only quit and exit return false, which ends the shell.
  EXPECT_FALSE(inspection_command(*ems, "quit", out));
  EXPECT_FALSE(inspection_command(*ems, "exit", out));
}

}  // namespace
}  // namespace tavrik::ems_test
