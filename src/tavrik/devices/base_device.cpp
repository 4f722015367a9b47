/*
 * Holds the shared device machinery: state records read by field name or index, and the path from
 * nymea's state types and values to a device's state record and its change signals. set_states
 * maps each value's state type id to a field index through the type list, keeps the last value per
 * field in first-seen order, then either builds the first snapshot, signalling each delivered
 * field as "<name>_changed", or hands off to the update. Actions go back to nymea through the
 * device manager's client and need the device to be registered.
 */
#include "tavrik/devices/base_device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "tavrik/devices/device_manager.hpp"
#include "tavrik/nymea/nymea_client.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::devices {

// --- BaseStates -----------------------------------------------------------------------

const StateValRecord* BaseStates::field(std::string_view name) const {
  // A negative index means the name is not a field of this record, reported as a KeyError naming
  // the class.
  const int index = field_index(name);
  if (index < 0) {
    throw KeyError(fmt::format("{} has no state {}", class_name(), tavrik::repr(name)));
  }
  return field(static_cast<std::size_t>(index));
}

std::string BaseStates::repr() const {
  std::string out(class_name());
  out += "(";
  const auto names = field_names();
  // Fields with no record print as None, for example two fields with only the first set give
  // "Cls(a=..., b=None)".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
    out += "=";
    const StateValRecord* record = field(i);
    out += record ? record->repr() : std::string("None");
  }
  return out + ")";
}

namespace states_detail {

void ErrorSink::throw_if_any(std::string_view record) const {
  // All collected errors go into one exception; two errors give "rec: invalid fields: e1; e2".
  if (errors_.empty()) return;
  throw ValidationError(fmt::format("{}: invalid {}: {}", record,
                                    errors_.size() == 1 ? "field" : "fields",
                                    fmt::join(errors_, "; ")));
}

void add_failure(ErrorSink& errors, const char* name, const std::exception& e) {
  errors.add(std::string(name) + ": " + e.what());
}

RawStatesOf<json> file_named(const json& named_values, std::span<const std::string_view> names) {
  if (!named_values.is_object()) {
    throw TypeError("state values by name: expected an object, got " +
                    json_type_name(named_values));
  }
  RawStatesOf<json> raw;
  // One slot per known name; keys not among the names are skipped, and order follows the object's
  // iteration order.
  raw.by_field.assign(names.size(), nullptr);
  for (auto it = named_values.begin(); it != named_values.end(); ++it) {
    const int index = index_in(names, it.key());
    if (index < 0) continue;
    raw.by_field[static_cast<std::size_t>(index)] = &it.value();
    raw.order.push_back(static_cast<std::size_t>(index));
  }
  return raw;
}

}  // namespace states_detail

// --- BaseDevice -------------------------------------------------------------------------

BaseDevice::BaseDevice(std::string nymea_thing_id) : nymea_thing_id(std::move(nymea_thing_id)) {}

logging::Logger& BaseDevice::get_logger() const {
  // The logger is looked up once and cached in log_; its name ends with the class name.
  if (log_ == nullptr) {
    log_ = &logging::get_logger(std::string("tavrik.devices.base_device.") +
                                std::string(class_name()));
  }
  return *log_;
}

namespace {

// Returns a reference into obj, valid only while obj lives; wrong shapes give TypeError and a
// missing key gives KeyError, both prefixed with where.
const std::string& text_member(const json& obj, const char* key, const char* where) {
  if (!obj.is_object()) {
    throw TypeError(fmt::format("{}: expected an object, got {}", where, json_type_name(obj)));
  }
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(fmt::format("{}: missing key '{}'", where, key));
  if (!it->is_string()) {
    throw TypeError(fmt::format("{}: '{}' must be a string, got {}", where, key,
                                json_type_name(*it)));
  }
  return it->get_ref<const std::string&>();
}

}  // namespace

void BaseDevice::set_states(const json& state_types, const json& state_vals) {
  if (!state_types.is_array()) {
    throw TypeError("state types: expected a list, got " + json_type_name(state_types));
  }
  if (!state_vals.is_array()) {
    throw TypeError("state values: expected a list, got " + json_type_name(state_vals));
  }
  RawStateVals values;
  values.reserve(state_vals.size());
  // Every value is converted before any state is touched, so a conversion error leaves the device
  // unchanged.
  for (const json& value : state_vals) values.push_back(RawStateVal::from_json(value));
  set_states(state_types, values);
}

void BaseDevice::set_states(const json& state_types, const RawStateVals& state_vals) {
  if (!state_types.is_array()) {
    throw TypeError("state types: expected a list, got " + json_type_name(state_types));
  }

  // State type id -> field index of this kind's record (-1: not declared).
  std::unordered_map<std::string_view, int> field_by_type_id;
  // Keys are views into state_types, which outlives the map within this call; with a repeated id
  // the later type wins.
  field_by_type_id.reserve(state_types.size() * 2);
  for (const json& type : state_types) {
    const std::string& id = text_member(type, "id", "state type");
    const std::string& name = text_member(type, "name", "state type");
    // A name this kind does not declare maps to -1.
    field_by_type_id[id] = _field_index(name);
  }

  RawStates raw;
  raw.by_field.assign(_field_count(), nullptr);
  raw.order.reserve(_field_count());
  for (const RawStateVal& value : state_vals) {
    const std::string_view type_id = value.stateTypeId;
    auto it = field_by_type_id.find(type_id);
    // An unknown type id throws before anything is stored, since storing happens only after the
    // loop.
    if (it == field_by_type_id.end()) {
      throw KeyError(fmt::format("State type id {} of thing {} is not among the state types of "
                                 "its thing class",
                                 tavrik::repr(type_id), tavrik::repr(nymea_thing_id)));
    }
    if (it->second < 0) continue;  // undeclared: neither stored nor signalled
    const auto index = static_cast<std::size_t>(it->second);
    // order keeps first appearance: values for fields 2, 0, 2 give order [2, 0], with by_field[2]
    // set to the second value.
    if (raw.by_field[index] == nullptr) raw.order.push_back(index);
    raw.by_field[index] = &value;  // a later value replaces an earlier one in place
  }

  // The first call builds the snapshot; later calls update it.
  if (!is_initialized()) {
    _initialize_states(raw);
  } else {
    _update_states(raw);
  }
}

void BaseDevice::_initialize_states(const RawStates& raw) {
  get_logger().info("Constructing states for \"{}\"", class_name());
  _store_first_states(raw);
  // On construction every delivered field is signalled once, in delivery order.
  for (std::size_t index : raw.order) _on_nymea_state_change(index);
}

void BaseDevice::_on_nymea_state_change(std::size_t index) {
  const BaseStates& now = *states_base();
  const StateValRecord* record = now.field(index);
  if (record == nullptr) return;  // cannot happen: only delivered states are announced
  // The signal cache is sized lazily and reset whenever its size differs from the field count.
  if (field_signals_.size() != _field_count()) field_signals_.assign(_field_count(), nullptr);
  Signal* sig = field_signals_[index];
  if (sig == nullptr) {
    // Created on first use with create set, so a field's signal exists from its first change.
    sig = &get_signal(std::string(now.field_names()[index]) + "_changed", true);
    field_signals_[index] = sig;
  }
  get_logger().debug("{} changed. Sending signal {}.", py(*record), sig->name());
  // The sender travels as a const BaseDevice*, the value through value_any.
  sig->send(std::any(static_cast<const BaseDevice*>(this)), record->value_any());
}

Signal& BaseDevice::get_signal(const std::string& name, bool create) {
  // Signals are cached by name; with create false a missing name throws KeyError instead of
  // registering one.
  auto it = signals.find(name);
  if (it != signals.end()) return *it->second;
  if (!create) throw KeyError("Signal " + name + " not found.");
  Signal& sig = tavrik::signal(name);
  signals.emplace(name, &sig);
  return sig;
}

bool BaseDevice::has_interface(std::string_view interface_name) const {
  return std::find(interfaces.begin(), interfaces.end(), interface_name) != interfaces.end();
}

bool operator==(const BaseDevice& a, const BaseDevice& b) {
  if (&a == &b) return true;
  // Equal when the thing ids match through same_thing_id and either device's has_instance accepts
  // the other.
  return same_thing_id(a.nymea_thing_id, b.nymea_thing_id) && (a.has_instance(b) || b.has_instance(a));
}

std::string BaseDevice::repr() const {
  return fmt::format("<{} nymea_thing_id={}>", class_name(), tavrik::repr(nymea_thing_id));
}

void BaseDevice::_check_registered() const {
  // Unregistered devices fail here, with an empty message, before any nymea call.
  if (device_manager == nullptr) throw AssertionError("");
}

void BaseDevice::_execute_action(const StateValRecord& state, const json& value) const {
  _check_registered();
  // The action is addressed by thing id and the state's state type id.
  device_manager->nycli().execute_action(nymea_thing_id, state.state_type_id(), value);
}

}  // namespace tavrik::devices
