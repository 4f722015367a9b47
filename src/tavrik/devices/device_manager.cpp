/*
 * Keeps the registered devices, finds them by thing id or by kind, and refreshes them from nymea.
 * Devices live in a vector of unique_ptr, so their addresses survive growth of the vector. A
 * separate index of string views into their ids is rebuilt after each add or remove.
 * update_devices first replaces the thing-id map from nymea's thing list and checks every device
 * against it. It then fetches state types and values for each device.
 */
#include "tavrik/devices/device_manager.hpp"

#include <fmt/format.h>

#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/nymea/nymea_client.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik {

using devices::BaseDevice;

std::string ThingMetadata::repr() const {
  // Doubled braces are literal braces in fmt.
  return fmt::format("{{'nymea_thing_class_id': {}, 'nymea_thing_id': {}, 'type': {}}}",
                     tavrik::repr(nymea_thing_class_id), tavrik::repr(nymea_thing_id),
                     tavrik::repr(type));
}

DeviceManager::DeviceManager(NymeaClient& nycli)
    : nycli_(&nycli), log_(logging::get_logger("tavrik.device_manager")) {
  // Thing classes are fetched once here, and later interface lookups use this stored reply.
  _thing_classes = nycli_->get_thing_classes();
}

void DeviceManager::sync_nymea_schemas() { nymea_schemas_synced = true; }

BaseDevice& DeviceManager::add_device(std::unique_ptr<BaseDevice> device) {
  check(device != nullptr, "add_device: no device");
  for (const auto& registered : devices_) {
    // The duplicate test uses the devices' operator== and runs before anything is stored.
    if (*registered == *device) throw Error("Device is already registered");
  }
  devices_.push_back(std::move(device));
  BaseDevice& added = *devices_.back();
  added.device_manager = this;
  // The index is rebuilt after each change because it holds views into the devices' id strings. A
  // later device with an equal id overwrites the earlier entry.
  _rebuild_index();
  return added;
}

bool DeviceManager::remove_device(std::string_view thing_id) {
  BaseDevice* device = get_device_by_id(thing_id);
  if (device == nullptr) return false;
  // Erases by pointer identity, which destroys the device; the rebuild below drops its id view.
  std::erase_if(devices_, [device](const auto& d) { return d.get() == device; });
  _rebuild_index();
  return true;
}

void DeviceManager::_rebuild_index() {
  _uuid2_dev.clear();
  for (const auto& device : devices_) _uuid2_dev[device->nymea_thing_id] = device.get();
}

BaseDevice* DeviceManager::get_device_by_id(std::string_view thing_id) const {
  // Exact text lookup, unlike available_thing_ids.
  auto it = _uuid2_dev.find(thing_id);
  return it == _uuid2_dev.end() ? nullptr : it->second;
}

namespace {

template <class Kind>
Kind* first_of_kind(const DeviceManager::Devices& devices) {
  for (const auto& device : devices) {
    // dynamic_cast also matches derived kinds; the first match in registration order wins.
    if (auto* match = dynamic_cast<Kind*>(device.get())) return match;
  }
  return nullptr;
}

template <class... Kinds>
bool is_any_of(const BaseDevice* device) {
  // A left fold over ||, which stops at the first kind that matches.
  return (... || (dynamic_cast<const Kinds*>(device) != nullptr));
}

}  // namespace

devices::EnergyMeter* DeviceManager::get_ntp() const {
  return first_of_kind<devices::EnergyMeter>(devices_);
}

devices::Battery* DeviceManager::get_battery() const {
  return first_of_kind<devices::Battery>(devices_);
}

std::vector<BaseDevice*> DeviceManager::get_all_controllable_consumers() const {
  std::vector<BaseDevice*> consumers;
  for (const auto& device : devices_) {
    if (is_any_of<devices::Battery, devices::ChargePoint, devices::HeatPump, devices::HeatingRod,
                  devices::Switch>(device.get())) {
      consumers.push_back(device.get());
    }
  }
  return consumers;
}

std::vector<std::string> DeviceManager::get_interfaces_for_thingclass(
    const std::string& thing_class_id) const {
  auto it = _thing_classes.find(thing_class_id);
  if (it == _thing_classes.end()) {
    throw KeyError(fmt::format("Unknown thing class {}", tavrik::repr(thing_class_id)));
  }
  const json& interfaces = require_key(*it, "interfaces", "thing class " + thing_class_id);
  if (!interfaces.is_array()) {
    throw TypeError(fmt::format("Interfaces of thing class {} are not a list",
                                tavrik::repr(thing_class_id)));
  }
  std::vector<std::string> names;
  names.reserve(interfaces.size());
  for (const json& name : interfaces) {
    if (!name.is_string()) {
      throw TypeError(fmt::format("Interfaces of thing class {} are not a list of texts",
                                  tavrik::repr(thing_class_id)));
    }
    names.push_back(name.get<std::string>());
  }
  return names;
}

void DeviceManager::_update_nymea_things() {
  const json reply = nycli_->get_things();
  const json& things = require_array(reply, "things", "thing list");
  // The map is filled locally and moved in at the end, so a malformed thing leaves the previous
  // map untouched. A repeated id keeps its last entry.
  decltype(available_thing_ids) by_id;
  by_id.reserve(things.size());
  for (const json& thing : things) {
    std::string id = require_string(thing, "id", "thing");
    const json& class_id = require_key(thing, "thingClassId", "thing");
    // A null class id is kept as an empty optional; any other value must be text.
    if (class_id.is_null()) {
      by_id[std::move(id)] = std::nullopt;
    } else {
      by_id[std::move(id)] = require_string(thing, "thingClassId", "thing");
    }
  }
  available_thing_ids = std::move(by_id);
}

void DeviceManager::update_devices() {
  _update_nymea_things();

  // Every device is checked and given its class id before any state request, so a missing thing
  // stops the refresh with no device updated.
  for (const auto& device : devices_) {
    auto it = available_thing_ids.find(device->nymea_thing_id);
    if (it == available_thing_ids.end()) {
      ThingMetadata record{device->nymea_thing_class_id, device->nymea_thing_id,
                           std::string(device->class_name())};
      log_.debug("Configured device not available in Nymea {}", record.repr());
      throw ConfiguredThingNotFoundError(std::move(record));
    }
    device->nymea_thing_class_id = it->second;
  }

  for (const auto& device : devices_) {
    // A thing listed with a null class id fails here, after earlier devices have already been
    // refreshed.
    check(device->nymea_thing_class_id.has_value(), "");
    const std::string& class_id = *device->nymea_thing_class_id;
    const json state_types = nycli_->get_state_types(class_id);
    const json state_vals = nycli_->get_state_vals(device->nymea_thing_id);
    device->set_states(state_types, state_vals);
    // initialized is set only after set_states returns, so a refresh that throws leaves the
    // interfaces to be read again next time.
    if (!device->initialized) device->interfaces = get_interfaces_for_thingclass(class_id);
    device->initialized = true;
  }
}

void DeviceManager::nymea_handshake() {
  nycli_->handshake();
  // Logged only when handshake returns without throwing.
  log_.info("Nymea handshake sucessful.");
}

}  // namespace tavrik
