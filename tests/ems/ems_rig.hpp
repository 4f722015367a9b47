// Shared fixture of the energy manager's tests: the full household in the
// in-process fake nymea (edited per test before `build()`), a manual clock at
// Saturday 2024-06-01 08:00:00 local time, the fake cloud optimizer and public
// PV forecast services on 127.0.0.1, and a private files directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/scratch_dir.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/in_process_factory.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "tavrik/controllers/charge_point_controller.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/daemon/runner.hpp"

namespace tavrik::emstest {

inline const std::string GRID = "a0000000-0000-4000-a000-000000000001";
inline const std::string PV_SOUTH = "a0000000-0000-4000-a000-000000000002";
inline const std::string BATTERY = "a0000000-0000-4000-a000-000000000004";
inline const std::string HP_SG = "a0000000-0000-4000-a000-000000000005";
inline const std::string HP_PV = "a0000000-0000-4000-a000-000000000006";
inline const std::string ROD = "a0000000-0000-4000-a000-000000000007";
inline const std::string SOCKET = "a0000000-0000-4000-a000-000000000008";
inline const std::string WALLBOX = "a0000000-0000-4000-a000-000000000009";
inline const std::string CAR = "a0000000-0000-4000-a000-000000000010";

inline const DateTime T0_LOCAL{2024, 6, 1, 8, 0, 0};

// A private folder below the system's temporary folder, removed at the end.
class FilesDir : public testing::ScratchDir {
 public:
  FilesDir() : ScratchDir("tavrik-ems"), path(dir()) {}
  const std::string path;
};

class EmsRig : public ::testing::Test {
 protected:
  EmsRig() : clock(T0_LOCAL.timestamp()), scoped(clock) {
    set_time_zone("Europe/Berlin");
    std::ifstream in(sim::households_dir() + "/household_full.json");
    household = json::parse(in);
    pv.set_range(DateTime{2024, 5, 30, 0, 0, 0}, DateTime{2024, 6, 5, 0, 0, 0});
  }

  void TearDown() override {
    if (!ems) return;
    try {
      ems->cleanup();
    } catch (...) {
    }
    ems.reset();
  }

  // --- the household before build() ------------------------------------------------
  json& energy(const std::string& key) { return household["energy"][key]; }
  json& charging() { return household["energy"]["chargingConfigurations"][0]; }
  json& battery_config() { return household["energy"]["batteryConfigurations"][0]; }
  json& thing(const std::string& id) {
    for (json& t : household["things"]) {
      if (t["id"] == id) return t;
    }
    throw std::runtime_error("no thing " + id);
  }
  void use_cases(std::vector<std::string> list) { energy("availableUseCases") = std::move(list); }
  void add_use_case(const std::string& uc) { energy("availableUseCases").push_back(uc); }

  // Loads the household into the fake and sets the energy manager up as the
  // runner does (devices and controllers registered, no cycle yet).
  EMS& build() {
    fake.load(household);
    env.client_factory = fakes::in_process_factory(fake);
    env.ems_options.files_dir = files.path;
    env.ems_options.opti_url = opti.base_url();
    env.ems_options.tavopt_options.public_pv_url = pv.base_url();
    env.ems_options.tavopt_options.post_timeout_s = 5.0;
    env.ems_options.tavopt_options.get_timeout_s = 5.0;
    args.host = "127.0.0.1";
    ems = set_up_ems(args, env);
    return *ems;
  }
  // build() and the first cycle.
  EMS& start() {
    build();
    EXPECT_TRUE(ems->cycle());
    return *ems;
  }

  controllers::CPController& cp_controller() {
    controllers::CPController* cp = ems->get_cp_controller();
    if (cp == nullptr) throw std::runtime_error("no charge point controller");
    return *cp;
  }

  // The fake's current EMS configuration record.
  json ems_record() { return fake.energy_record("emsConfigurations").value()[0]; }

  ManualClock clock;
  ScopedClock scoped;
  json household;
  fakes::FakeNymea fake;
  fakes::FakeOptimizerService opti;
  fakes::FakePvForecastService pv;
  FilesDir files;
  RunnerEnv env;
  DaemonOptions args;
  std::unique_ptr<EMS> ems;
};

// Messages of the captured records at exactly this level.
inline std::vector<std::string> messages_at(const logging::CaptureHandler& cap, int level) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries()) {
    if (e.record.levelno == level) out.push_back(e.record.message);
  }
  return out;
}

// Messages of the captured records with this event code.
inline std::vector<std::string> coded(const logging::CaptureHandler& cap, long long code) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries()) {
    if (e.record.code && *e.record.code == code) out.push_back(e.record.message);
  }
  return out;
}

// How often exactly this message was logged.
inline std::size_t count_message(const logging::CaptureHandler& cap, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(cap.entries().begin(), cap.entries().end(),
                    [&](const auto& e) { return e.record.message == text; }));
}

}  // namespace tavrik::emstest
