// Shared helpers of the configuration handler tests: the full household in the
// in-process fake nymea on a manual clock, and a recorder of the handler's
// signals.
#pragma once

#include "sim/paths.hpp"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/fake_nymea.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/records/configurations.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/nymea/nymea_client.hpp"
#include "tavrik/core/signals.hpp"

namespace tavrik::testing {

inline const std::string FULL_HOUSEHOLD = tavrik::sim::households_dir() + "/household_full.json";

inline std::string thing(int n) { return fmt::format("a0000000-0000-4000-a000-{:012d}", n); }

inline const std::string GRID_METER = thing(1);
inline const std::string PV_SOUTH = thing(2);
inline const std::string PV_EAST = thing(3);
inline const std::string BATTERY = thing(4);
inline const std::string SG_HEAT_PUMP = thing(5);
inline const std::string PV_HEAT_PUMP = thing(6);
inline const std::string HEATING_ROD = thing(7);
inline const std::string SWITCH = thing(8);
inline const std::string CHARGER = thing(9);
inline const std::string GRID_SUPPORT = thing(11);
inline const std::string PRICING = thing(12);

inline constexpr double T0 = 1781000000.0;  // 2026-06-09, CEST

// The JSON-RPC method of a client operation ("get_pv_configs" ->
// "TavrikEnergy.GetPvConfigurations").
inline std::string method_of(std::string_view op) {
  return std::string(nymea_methods::energy_op(op).method);
}

inline std::vector<std::string> methods_of(const std::vector<std::string>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(method_of(op));
  return out;
}

// One signal delivery seen by a Recorder.
struct Delivery {
  std::string signal;
  std::any sender;
  std::any data;
};

// Records the deliveries of the signals it listens to, in order. `hook` runs
// inside each delivery (after it is recorded) and may throw.
class Recorder : public Trackable {
 public:
  std::vector<Delivery> deliveries;
  std::function<void(const Delivery&)> hook;

  void listen(Signal& s) {
    s.connect(*this, s.name(), [this, name = s.name()](const std::any& sender, const std::any& data) {
      record(name, sender, data);
    });
  }
  // Without replay: payloads stored by earlier tests are not delivered.
  void listen(StatefulSignal& s) {
    s.connect(
        *this, s.name(),
        [this, name = s.name()](const std::any& sender, const std::any& data) {
          record(name, sender, data);
        },
        false);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& d : deliveries) out.push_back(d.signal);
    return out;
  }
  // The payloads of one signal, as T.
  template <class T>
  std::vector<T> data_of(const std::string& signal) const {
    std::vector<T> out;
    for (const auto& d : deliveries)
      if (d.signal == signal) out.push_back(signal_value<T>(d.data, signal));
    return out;
  }
  std::vector<std::vector<std::string>> ids(const std::string& signal) const {
    return data_of<std::vector<std::string>>(signal);
  }
  void clear() { deliveries.clear(); }

 private:
  void record(const std::string& name, const std::any& sender, const std::any& data) {
    deliveries.push_back({name, sender, data});
    if (hook) hook(deliveries.back());
  }
};

// The full household in the fake nymea, a handshaken in-process client and a
// manual clock at T0. The handler is made by `make()` so that tests can shape
// nymea's configuration first.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() : scoped_clock(clock), fake(fakes::FakeNymea::from_household_file(FULL_HOUSEHOLD)), client(fake) {
    client.handshake();
    fake.clear_logs();
  }

  BrenvoltEnergyConfigHandler& make() {
    handler = std::make_unique<BrenvoltEnergyConfigHandler>(client);
    return *handler;
  }

  json energy(const std::string& key) const { return fake.energy_record(key).value_or(json()); }
  void set_energy(const std::string& key, const json& value) { fake.set_energy_record(key, value); }

  // The methods called since the logs were last cleared.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : fake.call_log()) out.push_back(c.method);
    return out;
  }

  void reset_stamps() {
    auto& h = *handler;
    h.heating_last_changed = h.switch_last_changed = h.heating_rod_last_changed = 0.0;
    h.charging_last_changed = h.charging_optimization_last_changed = 0.0;
    h.use_cases_last_changed = h.pv_last_changed = h.battery_last_changed = 0.0;
    h.dyn_e_pricing_last_changed = 0.0;
  }

  ManualClock clock{T0};
  ScopedClock scoped_clock;
  fakes::FakeNymea fake;
  fakes::InProcessNymeaClient client;
  std::unique_ptr<BrenvoltEnergyConfigHandler> handler;
};

}  // namespace tavrik::testing
