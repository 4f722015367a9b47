// The device registry: owns the device objects, binds them to nymea things and
// refreshes their snapshots once per control cycle.
//
// One registry per run of the control loop. It reads nymea's thing classes
// once at construction; every `update_devices()` reads the thing list, checks
// that every registered device's thing is there (ThingNotFoundError before
// any state request otherwise), then per device, in registration order, reads
// the state types of its thing class and the thing's state values and hands
// them to the device (whose change signals go out right there). One refresh
// sends 1 + 2 x (number of devices) requests. The registry catches nothing.
//
// Devices are kept in registration order, which is therefore the same on
// every start; `devices()` is the one container, never copied or replaced,
// and the devices' addresses stay put (other subsystems hold references).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrik/devices/base_device.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/thing_id.hpp"

namespace tavrik {

class NymeaClient;

namespace devices {
class EnergyMeter;
class Battery;
}  // namespace devices

// What the registry knows of a configured device that nymea does not list.
struct ThingMetadata {
  std::optional<std::string> nymea_thing_class_id;
  std::string nymea_thing_id;
  std::string type;  // the device's class name, e.g. "EnergyMeter"

  // {'nymea_thing_class_id': None, 'nymea_thing_id': 'abc', 'type': 'EnergyMeter'}
  std::string repr() const;
  friend bool operator==(const ThingMetadata&, const ThingMetadata&) = default;
};

// ThingNotFoundError raised by the registry's refresh; carries the metadata
// record, and its message is the record's text form.
class ConfiguredThingNotFoundError : public ThingNotFoundError {
 public:
  explicit ConfiguredThingNotFoundError(ThingMetadata record)
      : ThingNotFoundError(record.repr()), metadata(std::move(record)) {}
  ThingMetadata metadata;
};

class DeviceManager {
 public:
  using Devices = std::vector<std::unique_ptr<devices::BaseDevice>>;

  // Reads the thing classes with one get_thing_classes() request; its error
  // reaches the caller. `nycli` must outlive the registry.
  explicit DeviceManager(NymeaClient& nycli);
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // The nymea client the registry was built with (devices reach it here).
  NymeaClient& nycli() const { return *nycli_; }

  // Set by sync_nymea_schemas() only.
  bool nymea_schemas_synced = false;
  // Thing id -> thing class id of the last thing list read in full (none
  // when nymea listed the thing with a null class id). Looked up as thing ids
  // (braces and letter case aside): a device configured as "{id}" is there.
  std::unordered_map<std::string, std::optional<std::string>, ThingIdHash, ThingIdEqual>
      available_thing_ids;

  // Sets nymea_schemas_synced; nothing else.
  void sync_nymea_schemas();

  // Registers the device and sets its `device_manager`. A device equal to a
  // registered one (same kind or derived, same thing id): Error "Device is
  // already registered", nothing changes (the device is destroyed with the
  // unique_ptr). Returns the registered device.
  devices::BaseDevice& add_device(std::unique_ptr<devices::BaseDevice> device);
  // Drops the device registered under the thing id (a device that nymea
  // turned out not to know); false when there is none. The device must have
  // no controller.
  bool remove_device(std::string_view thing_id);
  // Convenience: constructs a D(thing_id, args...) and registers it.
  template <class D, class... A>
  D& add(std::string nymea_thing_id, A&&... args) {
    auto device = std::make_unique<D>(std::move(nymea_thing_id), std::forward<A>(args)...);
    D& ref = *device;
    add_device(std::move(device));
    return ref;
  }

  // The registered devices, in registration order.
  const Devices& devices() const { return devices_; }

  // The registered device with that thing id (the one registered later when
  // two kinds share it), or nullptr.
  devices::BaseDevice* get_device_by_id(std::string_view thing_id) const;
  // The first registered EnergyMeter (grid meter at the net transfer point), or nullptr.
  devices::EnergyMeter* get_ntp() const;
  // The first registered Battery, or nullptr.
  devices::Battery* get_battery() const;
  // A new list of the registered Battery, ChargePoint, HeatPump, HeatingRod and
  // Switch devices (derived kinds included), in registration order.
  std::vector<devices::BaseDevice*> get_all_controllable_consumers() const;

  // The "interfaces" of a thing class read at construction. KeyError for a
  // class without entry or an entry without "interfaces"; TypeError when it is
  // not a list of texts.
  std::vector<std::string> get_interfaces_for_thingclass(const std::string& thing_class_id) const;

  // The per-cycle refresh (see the top of this file). Throws
  // ConfiguredThingNotFoundError for a registered thing nymea does not list,
  // AssertionError for a device without class id, and whatever a request or
  // a device's set_states throws.
  void update_devices();

  // handshake() on the client, then an info line.
  void nymea_handshake();

  // The thing classes as read at construction (id -> record).
  const json& thing_classes() const { return _thing_classes; }

 private:
  void _update_nymea_things();
  void _rebuild_index();

  NymeaClient* nycli_;
  json _thing_classes;
  Devices devices_;
  std::unordered_map<std::string_view, devices::BaseDevice*> _uuid2_dev;
  logging::Logger& log_;
};

}  // namespace tavrik
