// Gives a device a snapshot of states without a registry: one state type per
// named state ("<name>-id") and one value each. A plain value becomes the
// state's "value"; an object becomes the raw state value as it is (for states
// with bounds: {"value": 6, "minValue": 6, "maxValue": 32}).
#pragma once

#include <string>

#include "tavrik/devices/base_device.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik::test {

inline void snapshot(devices::BaseDevice& device, const json& named_values) {
  json types = json::array();
  json values = json::array();
  for (auto it = named_values.begin(); it != named_values.end(); ++it) {
    const std::string id = it.key() + "-id";
    types.push_back({{"id", id}, {"name", it.key()}});
    json raw = it.value().is_object() ? it.value() : json{{"value", it.value()}};
    raw["stateTypeId"] = id;
    raw["filter"] = "StateValueFilterNone";
    values.push_back(raw);
  }
  device.set_states(types, values);
}

}  // namespace tavrik::test
