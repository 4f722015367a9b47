// Reactions to changed configurations, use cases and device sets.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ems_rig.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/devices/charge_point.hpp"

namespace tavrik::emstest {
namespace {

// Tests drive the change checks directly on a started EMS, setting the handler's per-kind change
// stamps by hand.
class ConfigChanges : public EmsRig {
 protected:
  void write(const std::string& name) { std::ofstream(files.file(name)) << "{}"; }
  // A non-zero stamp marks a kind as changed; the check clears every stamp back to 0.0 once it has
  // been handled.
  void set_marks(bool heating, bool charging, bool pv, bool battery) {
    BrenvoltEnergyConfigHandler& h = ems->brenvolt_config();
    h.heating_last_changed = heating ? clock.now() : 0.0;
    h.charging_last_changed = charging ? clock.now() : 0.0;
    h.pv_last_changed = pv ? clock.now() : 0.0;
    h.battery_last_changed = battery ? clock.now() : 0.0;
  }
  // The order is heating, charging, PV, battery, the same order set_marks takes.
  std::vector<double> marks() {
    BrenvoltEnergyConfigHandler& h = ems->brenvolt_config();
    return {h.heating_last_changed, h.charging_last_changed, h.pv_last_changed,
            h.battery_last_changed};
  }
};

TEST_F(ConfigChanges, EachMarkedKindIsLoggedAppliedAndCleared) {
  start();
  devices::ChargePoint& wallbox = *ems->get_cp();
  controllers::CPController& controller = cp_controller();
  const std::vector<double> cleared{0.0, 0.0, 0.0, 0.0};

  struct Case {
    const char* name;
    bool heating, charging, pv, battery;
    bool with_controller;
    std::vector<std::string> infos;  // in order
    std::size_t warnings_90_92;      // each
    bool replans;
  };
  // Charging changed without a controller logs warnings 90 and 92 once each and asks for no plan
  // by itself; adding PV brings the plan back.
  const Case cases[] = {
      {"nothing marked", false, false, false, false, true, {}, 0, false},
      {"heating and battery", true, false, false, true, true,
       {"Heating config changed.", "Battery config changed."}, 0, true},
      {"charging with a controller", false, true, false, false, true,
       {"Charging config changed."}, 0, true},
      {"charging without a controller", false, true, false, false, false,
       {"Charging config changed."}, 1, false},
      {"charging and PV without a controller", false, true, true, false, false,
       {"Charging config changed.", "PV config changed."}, 1, true},
      {"all four", true, true, true, true, true,
       {"Heating config changed.", "Charging config changed.", "PV config changed.",
        "Battery config changed."},
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache file each round, so the PV cases can show that it was deleted.
    write("pv_forecast_cached_0.json");
    ems->_should_trigger_rescheduling = false;
    // Reset to RUNNING so a requested plan shows up as the switch to BUSY.
    ems->tavrik_state_handler->state.set_operating_state(OperatingState::RUNNING);
    // 55 is a value that differs from the handler's stored 80, so an applied config shows as the
    // change back to 80.
    controller.charging_config.targetPercentage = 55;  // apply_config puts the handler's record back
    if (!c.with_controller) wallbox.controller = nullptr;
    set_marks(c.heating, c.charging, c.pv, c.battery);

    logging::ScopedCapture cap("tavrik.ems");
    ems->_check_configs_changed();
    // Restored before the assertions, so the next case and teardown see the controller again.
    wallbox.controller = &controller;

    std::vector<std::string> changed_lines;
    // Only the "config changed" info lines are kept, so the comparison checks both which kinds
    // were logged and their order.
    for (const auto& m : messages_at(*cap, logging::INFO)) {
      if (m.find(" config changed.") != std::string::npos) changed_lines.push_back(m);
    }
    EXPECT_EQ(changed_lines, c.infos);
    EXPECT_EQ(count_message(*cap, "New config:"), c.infos.size());
    EXPECT_EQ(coded(*cap, 90).size(), c.warnings_90_92);
    EXPECT_EQ(coded(*cap, 92).size(), c.warnings_90_92);
    EXPECT_EQ(marks(), cleared);
    EXPECT_EQ(ems->_should_trigger_rescheduling, c.replans);
    EXPECT_EQ(ems->tavrik_state_handler->state.get_operating_state(),
              c.replans ? OperatingState::BUSY : OperatingState::RUNNING);
    EXPECT_EQ(files.exists("pv_forecast_cached_0.json"), !c.pv);
    const bool applied = c.charging && c.with_controller;
    EXPECT_EQ(controller.charging_config.targetPercentage.value(), applied ? 80 : 55);
  }
}

// build() without start(): the handler's first read marks every kind, so the first cycle handles
// all four.
TEST_F(ConfigChanges, TheFirstCycleAppliesEveryKindWithoutAskingForAPlan) {
  write("pv_forecast_cached_0.json");
  build();  // the handler's first read marks every kind
  logging::ScopedCapture cap("tavrik.ems", logging::INFO);
  ASSERT_TRUE(ems->cycle());
  for (const char* line : {"Heating config changed.", "Charging config changed.",
                           "PV config changed.", "Battery config changed."}) {
    EXPECT_EQ(count_message(*cap, line), 1u) << line;
  }
  EXPECT_FALSE(files.exists("pv_forecast_cached_0.json"));
  EXPECT_EQ(marks(), (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
  // The flag is false after the cycle because the first plan already ran inside it; the second
  // cycle adds no plan.
  EXPECT_FALSE(ems->_should_trigger_rescheduling);
  EXPECT_EQ(count_message(*cap, "Rescheduling"), 1u);  // the first plan only
  ASSERT_TRUE(ems->cycle());
  EXPECT_EQ(count_message(*cap, "Rescheduling"), 1u);
}

// Only regular pv_forecast_cached_N.json files owned by this user are deleted; a .txt file, other
// names, a symlink and its target all stay.
TEST_F(ConfigChanges, CacheFilesGoOneByOneAndOnlyOurOwn) {
  start();
  for (const char* name : {"pv_forecast_cached_0.json", "pv_forecast_cached_1.json",
                           "pv_forecast_cached_2.json", "pv_forecast_cached_5.txt", "other.json",
                           "target.json"}) {
    write(name);
  }
  ASSERT_EQ(::symlink(files.file("target.json").c_str(), files.file("pv_forecast_cached_3.json").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {  // a file of another user
    write("pv_forecast_cached_4.json");
    // Runs only as root, where chown can give the file another owner and the ownership rule can be
    // checked.
    ASSERT_EQ(::chown(files.file("pv_forecast_cached_4.json").c_str(), 65534, 65534), 0);
  }
  const std::string stuck = files.file("pv_forecast_cached_1.json");
  // This hook makes only file 1 fail with EPERM; the others go through unlink, showing that
  // deletion continues after a failure.
  ems->_remove_file = [&](const char* path) {
    if (path == stuck) {
      errno = EPERM;
      return -1;
    }
    return ::unlink(path);
  };

  ems->brenvolt_config().pv_last_changed = clock.now();
  logging::ScopedCapture cap("tavrik.ems");
  ems->_check_configs_changed();
  // One code-18 warning for the whole pass, and no success line, while the PV mark is still
  // cleared and a plan requested.
  EXPECT_EQ(coded(*cap, 18), std::vector<std::string>{"Failed to delete cached PV forecasts"});
  EXPECT_EQ(count_message(*cap, "Deleted cached pv forecasts"), 0u);
  EXPECT_FALSE(files.exists("pv_forecast_cached_0.json"));
  EXPECT_TRUE(files.exists("pv_forecast_cached_1.json"));
  EXPECT_FALSE(files.exists("pv_forecast_cached_2.json"));  // after the stuck one in any order
  EXPECT_TRUE(std::filesystem::is_symlink(files.file("pv_forecast_cached_3.json")));
  if (root) { EXPECT_TRUE(files.exists("pv_forecast_cached_4.json")); }
  for (const char* name : {"pv_forecast_cached_5.txt", "other.json", "target.json"}) {
    EXPECT_TRUE(files.exists(name)) << name;
  }
  EXPECT_EQ(ems->brenvolt_config().pv_last_changed, 0.0);
  EXPECT_TRUE(ems->_should_trigger_rescheduling);

  // Once it can go, it goes; what is not ours stays and is no failure.
  ems->_remove_file = nullptr;
  ems->brenvolt_config().pv_last_changed = clock.now();
  cap->clear();
  ems->_check_configs_changed();
  EXPECT_TRUE(coded(*cap, 18).empty());
  EXPECT_EQ(count_message(*cap, "Deleted cached pv forecasts"), 1u);
  EXPECT_FALSE(files.exists("pv_forecast_cached_1.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(files.file("pv_forecast_cached_3.json")));
}

// Order and duplicates do not count; only a different set of names logs one line and sets
// use_cases_changed.
TEST_F(ConfigChanges, UseCasesCompareAsSets) {
  start();
  struct Case {
    std::vector<std::string> reference, current;
    bool changed;
  };
  const Case cases[] = {
      {{"HemsUseCaseBattery", "HemsUseCasePv"}, {"HemsUseCasePv", "HemsUseCaseBattery"}, false},
      {{"HemsUseCasePv"}, {"HemsUseCasePv", "HemsUseCasePv"}, false},
      {{"HemsUseCasePv"}, {"HemsUseCasePv", "HemsUseCaseBattery"}, true},
      {{"HemsUseCasePv", "HemsUseCaseBattery"}, {"HemsUseCaseBattery"}, true},
  };
  // Saved and put back after the loop, so later cycles in this fixture see the original use cases
  // unchanged.
  const std::vector<std::string> saved = ems->brenvolt_config().use_cases;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current.size());
    ems->use_cases = c.reference;
    ems->brenvolt_config().use_cases = c.current;
    ems->use_cases_changed = false;
    logging::ScopedCapture cap("tavrik.ems");
    ems->_check_use_cases_changed();
    EXPECT_EQ(ems->use_cases_changed, c.changed);
    EXPECT_EQ(cap->entries().size(), c.changed ? 1u : 0u);
    if (c.changed) {
      EXPECT_EQ(cap->entries()[0].record.message, fmt::format("Use cases changed: {}", py(c.current)));
    }
  }
  ems->use_cases = saved;
  ems->brenvolt_config().use_cases = saved;
  ems->use_cases_changed = false;
}

// Deleting the second heating record changes the configured device set, which makes cycle() return
// false.
TEST_F(ConfigChanges, ARemovedHeatPumpEndsTheRun) {
  start();
  json heating = fake.energy_record("heatingConfigurations").value();
  heating.erase(1);
  fake.set_energy_record("heatingConfigurations", heating);
  logging::ScopedCapture cap("tavrik.ems", logging::INFO);
  EXPECT_FALSE(ems->cycle());
  EXPECT_EQ(count_message(*cap, "Devices added or removed. Triggering rescheduling."), 1u);
}

}  // namespace
}  // namespace tavrik::emstest
