// What the energy manager's tests share: households built from the full
// fixture, a manual clock at a chosen local time, the in-process fake nymea
// behind the client factory, and a probe controller that records its cycles.
//
// Nothing here reaches the network: the optimizer's base URL is a closed port
// on 127.0.0.1, and the optimizer's files go to the test's temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <any>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/in_process_factory.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/capabilities.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/daemon/runner.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/ems/ems.hpp"

namespace tavrik::ems_test {

// The things of the full household: a0000000-0000-4000-a000-0000000000NN.
//   1 grid meter, 2 and 3 PV, 4 battery, 5 SG-Ready heat pump, 6 PV-surplus
//   heat pump, 7 heating rod, 8 switch, 9 charge point, 10 car, 11 grid
//   support (configured with braces), 12 pricing, 13 exchange-price source.
inline std::string thing(int n) { return fmt::format("a0000000-0000-4000-a000-{:012d}", n); }
inline std::string thing_class(int n) { return fmt::format("c0000000-0000-4000-a000-{:012d}", n); }

inline json full_household() {
  std::ifstream in(sim::households_dir() + "/household_full.json");
  return json::parse(in);
}

inline DateTime local_dt(int year, int month, int day, int hour, int minute, int second = 0) {
  DateTime dt;
  dt.year = year;
  dt.month = month;
  dt.day = day;
  dt.hour = hour;
  dt.minute = minute;
  dt.second = second;
  return dt;
}

// Epoch seconds of a local wall-clock time (the tests run in Europe/Berlin).
inline double local_ts(int year, int month, int day, int hour, int minute, double second = 0.0) {
  DateTime dt = local_dt(year, month, day, hour, minute, static_cast<int>(second));
  dt.microsecond = static_cast<int>((second - dt.second) * 1e6 + 0.5);
  return dt.timestamp();
}

// A Wednesday in June, 14:37:12 local time.
inline const double DEFAULT_START = local_ts(2026, 6, 10, 14, 37, 12);

// The fake nymea with a household, a manual clock and the options every
// energy manager of a test is built with.
struct EmsEnv {
  explicit EmsEnv(json household = full_household(), double start = DEFAULT_START)
      : clock(start), scoped(clock), fake(household) {
    set_time_zone("Europe/Berlin");
    options.files_dir = ::testing::TempDir();
    options.opti_url = "http://127.0.0.1:1/";
    args.host = "127.0.0.1";
  }

  NymeaClientFactory factory() {
    return fakes::in_process_factory(fake, &connects);
  }

  // A bare energy manager: connected, nothing registered.
  std::unique_ptr<EMS> make_ems(std::optional<std::string> user = std::nullopt,
                                std::optional<std::string> password = std::nullopt) {
    return std::make_unique<EMS>("127.0.0.1", 4444, std::move(user), std::move(password), options,
                                 factory());
  }

  // An energy manager with the devices and controllers the runner registers.
  std::unique_ptr<EMS> set_up() {
    RunnerEnv env;
    env.client_factory = factory();
    env.ems_options = options;
    return set_up_ems(args, env);
  }

  // The energy-configuration writes of one method ("TavrikEnergy.Set...").
  std::vector<json> writes(const std::string& method) const {
    std::vector<json> out;
    for (const auto& w : fake.write_log()) {
      if (w.method == method) out.push_back(w.value);
    }
    return out;
  }

  // The operating states of the published state, in the order written.
  std::vector<int> published_states() const {
    std::vector<int> out;
    for (const json& w : writes("TavrikEnergy.SetTavrikState")) {
      out.push_back(json::parse(w["currentState"].get<std::string>())["operating_state"].get<int>());
    }
    return out;
  }

  ManualClock clock;
  ScopedClock scoped;
  fakes::FakeNymea fake;
  EmsOptions options;
  DaemonOptions args;
  int connects = 0;
};

// A controller on the grid meter that counts its cycles, runs a hook in its
// update() and reports scripted runtime and switch-down flags (it has the
// shiftable capability, so the publication collects it).
class ProbeController
    : public controllers::Shiftable<controllers::TypedController<devices::EnergyMeter>> {
  TAVRIK_CONTROLLER_CLASS(ProbeController)
  explicit ProbeController(devices::BaseDevice& device) : Shiftable(device) {}

  int updates = 0;
  std::function<void()> on_update;
  bool exhausted = false;
  bool blocked = false;

  void update() override {
    ++updates;
    if (on_update) on_update();
  }
  bool is_pv_optimization_enabled() override { return false; }
  double handle_shiftable_power_request(double, double) override { return 0.0; }
  bool daily_runtime_exceeded() const override { return exhausted; }
  bool switch_down_blocked() const override { return blocked; }
};

// The messages of the captured records at exactly `level`.
inline std::vector<std::string> messages_at(logging::CaptureHandler& capture, int level) {
  std::vector<std::string> out;
  for (const auto& e : capture.entries()) {
    if (e.record.levelno == level) out.push_back(e.record.message);
  }
  return out;
}

inline std::size_t count_message(logging::CaptureHandler& capture, const std::string& message) {
  std::size_t n = 0;
  for (const auto& e : capture.entries()) n += e.record.message == message ? 1 : 0;
  return n;
}

}  // namespace tavrik::ems_test
