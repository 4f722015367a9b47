// Helpers shared by the device tests: raw nymea state types and values, a
// recorder of change signals, and a registry on the in-process fake nymea.
#pragma once

#include "sim/paths.hpp"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/fake_nymea.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/devices/base_device.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/signals.hpp"

namespace tavrik::devtest {

inline const std::string FULL_HOUSEHOLD = tavrik::sim::households_dir() + "/household_full.json";

inline std::string thing(int n) { return fmt::format("a0000000-0000-4000-a000-{:012d}", n); }
inline std::string thing_class(int n) { return fmt::format("c0000000-0000-4000-a000-{:012d}", n); }

// The household's things.
inline const std::string GRID_METER = thing(1);
inline const std::string PV_SOUTH = thing(2);   // export limit ("limitgridexport")
inline const std::string PV_GARAGE = thing(3);  // production limit ("limitableproducer")
inline const std::string BATTERY = thing(4);
inline const std::string SG_HEAT_PUMP = thing(5);
inline const std::string PV_HEAT_PUMP = thing(6);
inline const std::string HEATING_ROD = thing(7);
inline const std::string SWITCH = thing(8);
inline const std::string CHARGER = thing(9);
inline const std::string CAR = thing(10);
inline const std::string GRID_SUPPORT = thing(11);
inline const std::string PRICING = thing(12);
inline const std::string EPEX = thing(13);

// A state type list: {"id", "name"} per pair.
inline json state_types(const std::vector<std::pair<std::string, std::string>>& id_name) {
  json list = json::array();
  for (const auto& [id, name] : id_name) list.push_back({{"id", id}, {"name", name}});
  return list;
}

// One raw state value.
inline json val(const std::string& type_id, json value) {
  return {{"stateTypeId", type_id}, {"value", std::move(value)}, {"filter", "StateValueFilterNone"}};
}

// Records the deliveries of change signals, in order.
class SignalRecorder {
 public:
  struct Delivery {
    std::string signal;
    const devices::BaseDevice* sender;
    std::any value;
  };

  void watch(const std::string& signal_name) {
    connections_.push_back(tavrik::signal(signal_name).connect_scoped(
        [this, signal_name](const std::any& sender, const std::any& value) {
          deliveries.push_back(
              {signal_name, signal_value<const devices::BaseDevice*>(sender, "sender"), value});
        }));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& d : deliveries) out.push_back(d.signal);
    return out;
  }

  std::vector<Delivery> deliveries;

 private:
  std::vector<ScopedConnection> connections_;
};

// The fake nymea with the full household, a connected client and a registry.
template <class Client = fakes::InProcessNymeaClient>
struct BasicFakeRegistry {
  explicit BasicFakeRegistry(const std::string& household = FULL_HOUSEHOLD)
      : fake(fakes::FakeNymea::from_household_file(household)), client(fake) {
    client.handshake();
    manager = std::make_unique<DeviceManager>(client);
    fake.clear_logs();
  }

  // The methods of the calls since the last clear_logs().
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& call : fake.call_log()) out.push_back(call.method);
    return out;
  }

  fakes::FakeNymea fake;
  Client client;
  std::unique_ptr<DeviceManager> manager;
};
using FakeRegistry = BasicFakeRegistry<>;

// The JSON number kind ("int" or "float") or the JSON type name.
inline std::string kind(const json& j) {
  if (j.is_number_float()) return "float";
  if (j.is_number()) return "int";
  return json_type_name(j);
}

}  // namespace tavrik::devtest
