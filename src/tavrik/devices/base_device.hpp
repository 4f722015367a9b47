// The base of every device object: one nymea thing with a typed snapshot of
// its states, refreshed by the device registry every cycle, compared with the
// previous snapshot, and a change signal for every state whose value changed.
//
// A device kind is three things:
//
//   1. Its states record, declared with ONE field list (name as nymea spells
//      the state, the state-value variant, REQUIRED or OPTIONAL), in order:
//
//        #define TAVRIK_SWITCH_STATES(F) F(FloatStateVal, totalEnergyConsumed, REQUIRED)
//            F(FloatStateVal, currentPower, REQUIRED) F(BoolStateVal, power, REQUIRED)
//        (one macro, continued with backslashes)
//        TAVRIK_DEFINE_STATES(SwitchStates, TAVRIK_SWITCH_STATES)
//
//      A REQUIRED field is the variant itself (`states.power.value`), an
//      OPTIONAL one a `std::optional` of it (`states.connected->value`). The
//      same list gives the lookup by name (`has_state`, `field`), the text
//      form and the build from nymea's values, so they cannot drift apart.
//
//   2. The device class, derived from `Device<TheStates>`, with
//      `TAVRIK_DEVICE_KIND(TheClass)` at the top of its body (class name,
//      kind test for identity and lookups):
//
//        class Switch : public Device<SwitchStates> {
//         public:
//          TAVRIK_DEVICE_KIND(Switch)
//          using Device::Device;           // Switch(nymea_thing_id)
//          void set_power(const json& value);
//        };
//
//   3. Its commands, following the command rule (below).
//
// Change signals. Every state has one process-wide signal named after it plus
// "_changed" (`tavrik::signal("currentPower_changed")`), shared by all devices
// that have a state of that name. It is sent with
//   sender  = std::any holding `const tavrik::devices::BaseDevice*` (the
//             sending device; `dynamic_cast` it to the kind when needed), and
//   payload = the new typed value, `StateValRecord::value_any()`: a `bool`,
//             `std::int64_t`, `double`, `std::string` or `tavrik::json` (dict
//             states) inside the std::any, by the state's variant.
// Receivers read them with `signal_value<const BaseDevice*>(sender, "sender")`
// and e.g. `signal_value<bool>(payload, "value")`. They run inside the
// registry's refresh; `states()` of the sender already shows the new snapshot.
//
// Refresh (`set_states`): the first snapshot signals every declared state that
// nymea delivered, once, in nymea's order; a later one signals each delivered
// state whose value differs from the previous snapshot's, compared after the
// state's own conversion (5 equals 5.0; an integer state reported as 5.4 and
// then 5.3 is unchanged; dict states compare regardless of key order). A
// snapshot that cannot be built (a required state missing, a value that does
// not fit) leaves the previous one in place and signals nothing.
//
// Command rule (each kind's table gives its messages): a debug line beginning
// with "Setting " first; validate (ValueError); skip when the state already
// holds the value; check the registry (`_check_registered()`, an
// AssertionError without message, unless the kind says otherwise); cap to the
// state's bounds with a warning and event code; then `_execute_action(record,
// value)`, which sends execute_action(nymea_thing_id, stateTypeId, value) with
// the JSON value exactly as given (an int stays an int, a float a float, a
// bool a bool). The reply is not read, the snapshot is not changed, failures
// reach the caller.
//
// Per-device limits of the grid-limit tier live HERE, on the base, for every
// kind (none = unlimited); kinds must not declare their own copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrik/core/thing_id.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/records/state_vals.hpp"

namespace tavrik {
class DeviceManager;
class NymeaClient;
namespace controllers {
class BaseController;
}
}  // namespace tavrik

namespace tavrik::devices {

// nymea's state values of one thing, filed by the fields of one states record.
// `Raw` is RawStateVal on the registry's path, a JSON object in tests.
template <class Raw>
struct RawStatesOf {
  // Per declared field (in the record's field order): the raw state value
  // nymea delivered ({"stateTypeId", "value", "filter", ...}), or nullptr
  // when nymea did not deliver that state. The values are not owned.
  std::vector<const Raw*> by_field;
  // The declared fields nymea delivered, each once, in nymea's order (a state
  // delivered twice keeps its first position and its later value).
  std::vector<std::size_t> order;
};
using RawStates = RawStatesOf<RawStateVal>;

// Read access common to every states record.
class BaseStates {
 public:
  virtual ~BaseStates() = default;

  // The record's class name, e.g. "SwitchStates".
  virtual std::string_view class_name() const = 0;
  // The declared fields' names, in declaration order.
  virtual std::span<const std::string_view> field_names() const = 0;
  // The index of a declared field, or -1.
  virtual int field_index(std::string_view name) const = 0;
  // The value record of field `index`; nullptr for an optional field that
  // holds none. `index` must be below field_names().size().
  virtual const StateValRecord* field(std::size_t index) const = 0;

  // Whether the record declares a field of that name (true also for a
  // declared optional field that holds none).
  bool has_state(std::string_view name) const { return field_index(name) >= 0; }
  // The value record of a declared field by name (nullptr: optional, none).
  // Throws KeyError for a name the record does not declare.
  const StateValRecord* field(std::string_view name) const;

  // Text form, e.g. SwitchStates(totalEnergyConsumed=FloatStateVal(...), ...,
  // power=None).
  std::string repr() const;

 protected:
  BaseStates() = default;
  BaseStates(const BaseStates&) = default;
  BaseStates& operator=(const BaseStates&) = default;
  BaseStates(BaseStates&&) = default;
  BaseStates& operator=(BaseStates&&) = default;
};

namespace states_detail {

// Collects the failures of one record build and throws them together.
class ErrorSink {
 public:
  void add(std::string message) { errors_.push_back(std::move(message)); }
  // Throws ValidationError naming every offending field, when there is one.
  void throw_if_any(std::string_view record) const;

 private:
  std::vector<std::string> errors_;
};

// A syntactically complete value record, held by a required field whose
// build failed until the record's constructor throws (never seen outside).
template <class V>
V placeholder() {
  json j = {{"filter", ""}, {"stateTypeId", ""}, {"minValue", 0}, {"maxValue", 0}};
  if constexpr (std::is_same_v<V, BoolStateVal>) {
    j["value"] = false;
  } else if constexpr (std::is_same_v<V, StrStateVal>) {
    j["value"] = "";
  } else if constexpr (std::is_same_v<V, DictStateVal>) {
    j["value"] = json::object();
  } else if constexpr (std::is_same_v<V, StateVal>) {
    j["value"] = nullptr;
  } else {
    j["value"] = 0;
  }
  return V(j);
}

void add_failure(ErrorSink& errors, const char* name, const std::exception& e);

template <class V, class Raw>
V build_required(const Raw* raw, const char* name, ErrorSink& errors) {
  if (raw == nullptr) {
    errors.add(std::string(name) + ": field required");
    return placeholder<V>();
  }
  try {
    return V(*raw);
  } catch (const ValidationError& e) {
    add_failure(errors, name, e);
    return placeholder<V>();
  }
}

template <class V, class Raw>
std::optional<V> build_optional(const Raw* raw, const char* name, ErrorSink& errors) {
  if (raw == nullptr) return std::nullopt;
  try {
    return V(*raw);
  } catch (const ValidationError& e) {
    add_failure(errors, name, e);
    return std::nullopt;
  }
}

template <class V>
const StateValRecord* ptr(const V& v) {
  return &v;
}
template <class V>
const StateValRecord* ptr(const std::optional<V>& v) {
  return v ? &*v : nullptr;
}

// Whether two snapshots hold the same value of one field (values as their
// variant typed them: 5 and 5.0 alike, dicts regardless of key order). A
// field that is none in `before` counts as changed.
template <class V>
bool same_value(const V& before, const V& after) {
  return before.value == after.value;
}
template <class V>
bool same_value(const std::optional<V>& before, const std::optional<V>& after) {
  return before.has_value() && after.has_value() && before->value == after->value;
}

constexpr int index_in(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Files the named raw values of a JSON object {"<state name>": {raw value}}
// (in the object's key order) by a record's field names; names the record
// does not declare are ignored. For tests and tools.
RawStatesOf<json> file_named(const json& named_values, std::span<const std::string_view> names);

}  // namespace states_detail

// Field list helpers; F(Variant, name, REQUIRED | OPTIONAL).
#define TAVRIK_STATES_TYPE_REQUIRED(V) V
#define TAVRIK_STATES_TYPE_OPTIONAL(V) std::optional<V>
#define TAVRIK_STATES_BUILD_REQUIRED(V, name, idx) \
  ::tavrik::devices::states_detail::build_required<V>(raw.by_field[idx], #name, errors)
#define TAVRIK_STATES_BUILD_OPTIONAL(V, name, idx) \
  ::tavrik::devices::states_detail::build_optional<V>(raw.by_field[idx], #name, errors)

#define TAVRIK_STATES_NAME(V, name, req) std::string_view(#name),
#define TAVRIK_STATES_DECLARE(V, name, req) TAVRIK_STATES_TYPE_##req(V) name;
#define TAVRIK_STATES_INIT(V, name, req) \
  , name(TAVRIK_STATES_BUILD_##req(V, name, index_of(#name)))
#define TAVRIK_STATES_PTR(V, name, req) ::tavrik::devices::states_detail::ptr(name),
#define TAVRIK_STATES_SAME(V, name, req)                                      \
  if (index == static_cast<std::size_t>(index_of(#name)))                     \
    return ::tavrik::devices::states_detail::same_value(before.name, after.name);

// Defines the states record `Name` (derived from BaseStates) from a field list.
// Built from RawStates (the registry's path) or, for tests, from a JSON object
// of state name -> raw value object (`Name::from_named(...)`). A failed build
// throws ValidationError naming every offending field.
#define TAVRIK_DEFINE_STATES(Name, FIELDS)                                                   \
  class Name : public ::tavrik::devices::BaseStates {                                       \
   public:                                                                                  \
    static constexpr auto FIELD_NAMES = std::to_array<std::string_view>({FIELDS(TAVRIK_STATES_NAME)}); \
    static constexpr std::string_view CLASS_NAME = #Name;                                   \
    static constexpr int index_of(std::string_view n) {                                     \
      return ::tavrik::devices::states_detail::index_in(FIELD_NAMES, n);                    \
    }                                                                                       \
                                                                                            \
    FIELDS(TAVRIK_STATES_DECLARE)                                                           \
                                                                                            \
    template <class Raw>                                                                    \
    explicit Name(const ::tavrik::devices::RawStatesOf<Raw>& raw)                           \
        : Name(raw, ::tavrik::devices::states_detail::ErrorSink{}) {}                       \
    static Name from_named(const ::tavrik::json& named_values) {                            \
      return Name(::tavrik::devices::states_detail::file_named(named_values, FIELD_NAMES)); \
    }                                                                                       \
    Name(const Name&) = default;                                                            \
    Name(Name&&) = default;                                                                 \
    Name& operator=(const Name&) = default;                                                 \
    Name& operator=(Name&&) = default;                                                      \
                                                                                            \
    std::string_view class_name() const override { return CLASS_NAME; }                     \
    std::span<const std::string_view> field_names() const override { return FIELD_NAMES; }  \
    int field_index(std::string_view n) const override { return index_of(n); }              \
    using ::tavrik::devices::BaseStates::field;                                             \
    const ::tavrik::StateValRecord* field(std::size_t i) const override {                   \
      const ::tavrik::StateValRecord* fields[] = {FIELDS(TAVRIK_STATES_PTR)};               \
      return fields[i];                                                                     \
    }                                                                                       \
    /* Whether field `index` holds the same value in both snapshots. */                     \
    static bool same_value_at(const Name& before, const Name& after, std::size_t index) {   \
      FIELDS(TAVRIK_STATES_SAME)                                                            \
      return false;                                                                         \
    }                                                                                       \
                                                                                            \
   private:                                                                                 \
    template <class Raw>                                                                    \
    Name(const ::tavrik::devices::RawStatesOf<Raw>& raw,                                    \
         ::tavrik::devices::states_detail::ErrorSink&& errors)                              \
        : ::tavrik::devices::BaseStates() FIELDS(TAVRIK_STATES_INIT) {                      \
      errors.throw_if_any(CLASS_NAME);                                                      \
    }                                                                                       \
  };

// Inside the body of every device kind: its class name and its kind test.
#define TAVRIK_DEVICE_KIND(ClassName)                                                    \
 public:                                                                                 \
  static constexpr std::string_view CLASS_NAME = #ClassName;                             \
  std::string_view class_name() const override { return CLASS_NAME; }                   \
  bool has_instance(const ::tavrik::devices::BaseDevice& other) const override {         \
    return dynamic_cast<const ClassName*>(&other) != nullptr;                            \
  }

// One nymea thing. Not copyable; the registry owns devices through unique_ptr
// and their addresses stay put.
class BaseDevice {
 public:
  explicit BaseDevice(std::string nymea_thing_id);
  virtual ~BaseDevice() = default;
  BaseDevice(const BaseDevice&) = delete;
  BaseDevice& operator=(const BaseDevice&) = delete;

  // --- fields ---------------------------------------------------------------------
  // The nymea thing id: the device's identity, never changed.
  const std::string nymea_thing_id;
  // Set by the registry every refresh from nymea's thing list.
  std::optional<std::string> nymea_thing_class_id;
  // Set true by the registry after every complete refresh; only while it is
  // false does the registry read `interfaces` from the thing class.
  bool initialized = false;
  // The nymea interface names of the thing class (empty until the registry's
  // first complete refresh).
  std::vector<std::string> interfaces;
  // The change signals this device has obtained, by signal name (the signals
  // themselves are process-wide and never destroyed).
  std::map<std::string, Signal*, std::less<>> signals;
  // The registry the device is registered with (set by add_device); not owned.
  DeviceManager* device_manager = nullptr;
  // The controller that drives this device (set by the controller); not owned.
  controllers::BaseController* controller = nullptr;

  // Per-device limits written by the grid-limit tier each cycle (none:
  // unlimited); W, except the SG-Ready level (none, 2 or 1).
  std::optional<double> lpc_battery_power_limit;
  std::optional<double> lpc_charging_power_limit;
  std::optional<double> lpc_heating_power_limit;
  std::optional<int> lpc_sg_ready_limit;
  std::optional<double> lpp_pv_limit;

  // --- kind ---------------------------------------------------------------------------
  // The kind's class name, e.g. "EnergyMeter".
  virtual std::string_view class_name() const = 0;
  // Whether `other` is an instance of this device's kind (a derived kind
  // included).
  virtual bool has_instance(const BaseDevice& other) const = 0;

  // --- accessors ------------------------------------------------------------------
  // Current power in W; none when not available (the base has none).
  virtual std::optional<double> current_power() const { return std::nullopt; }
  // Maximum power in W; none when not available (the base has none).
  virtual std::optional<double> max_power() const { return std::nullopt; }
  // True once a snapshot exists (independent of `initialized`).
  bool is_initialized() const { return states_base() != nullptr; }
  // The current snapshot through the common interface; nullptr before the
  // first successful refresh.
  virtual const BaseStates* states_base() const = 0;

  // The device's own logger "tavrik.devices.base_device.<ClassName>".
  logging::Logger& get_logger() const;
  logging::Logger& log() const { return get_logger(); }

  // --- refresh --------------------------------------------------------------------
  // `state_types`: nymea's state types of the thing class (list of StateType
  // records; "id" and "name" are read). `state_vals`: the thing's state values
  // as the nymea client hands them over.
  // Throws KeyError for a value whose state type id is not among the types,
  // ValidationError when the snapshot cannot be built (nothing stored, nothing
  // signalled), TypeError for a list of the wrong shape; receivers' errors
  // pass through.
  void set_states(const json& state_types, const RawStateVals& state_vals);
  // The same from the values as JSON (list of {"stateTypeId", "value",
  // "filter"[, "minValue", "maxValue"]}); TypeError and KeyError for a list or
  // an object of the wrong shape (tests and tools).
  void set_states(const json& state_types, const json& state_vals);

  // The change signal `name` (e.g. "power_changed"). Without `create` only a
  // signal this device has obtained (after its first snapshot: every declared
  // and delivered state's); KeyError "Signal <name> not found." otherwise.
  Signal& get_signal(const std::string& name, bool create = false);

  bool has_interface(std::string_view interface_name) const;

  // --- identity ---------------------------------------------------------------------
  // Thing ids compare as UUIDs (braces and letter case ignored).
  std::size_t hash() const { return ThingIdHash{}(nymea_thing_id); }
  // Same thing id and one's kind is the other's or derived from it.
  friend bool operator==(const BaseDevice& a, const BaseDevice& b);

  // Text form used in messages: <ClassName nymea_thing_id='...'>.
  std::string repr() const;

 protected:
  // The raw values of one refresh filed by this kind's states record.
  virtual int _field_index(std::string_view state_name) const = 0;
  virtual std::size_t _field_count() const = 0;
  // Builds and stores the first snapshot (throws without storing).
  virtual void _store_first_states(const RawStates& raw) = 0;
  // Builds the new snapshot, stores it and announces each delivered state
  // whose value differs from the previous snapshot's; throws without storing.
  virtual void _update_states(const RawStates& raw) = 0;

  void _initialize_states(const RawStates& raw);
  // Sends the change signal of field `index` of the current snapshot.
  void _on_nymea_state_change(std::size_t index);

  // Command helpers. Assertion failure without message when not registered.
  void _check_registered() const;
  // execute_action(nymea_thing_id, state.stateTypeId, value) on the
  // registry's client (checks the registration first).
  void _execute_action(const StateValRecord& state, const json& value) const;

 private:
  mutable logging::Logger* log_ = nullptr;
  // Change signal per field index of the states record (nullptr until used).
  std::vector<Signal*> field_signals_;
};

// The base of every kind: a BaseDevice with a snapshot of type TStates.
template <class TStates>
class Device : public BaseDevice {
  static_assert(std::is_base_of_v<BaseStates, TStates>, "TStates derives from BaseStates");

 public:
  using States = TStates;
  using BaseDevice::BaseDevice;

  // The current snapshot. Throws AssertionError "set_states not yet called"
  // before the first successful refresh. A held reference shows the snapshot
  // of its time only until the next refresh: fetch states() again each time.
  const TStates& states() const {
    if (!_states) throw AssertionError("set_states not yet called");
    return *_states;
  }
  const BaseStates* states_base() const override { return _states ? &*_states : nullptr; }

 protected:
  int _field_index(std::string_view state_name) const override {
    return TStates::index_of(state_name);
  }
  std::size_t _field_count() const override { return TStates::FIELD_NAMES.size(); }
  void _store_first_states(const RawStates& raw) override { _states.emplace(raw); }
  void _update_states(const RawStates& raw) override {
    TStates fresh(raw);
    // The new snapshot holds nymea's values typed by their variants, so the
    // comparison is on the converted values (an integer state reported as
    // 5.4 and then 5.3 is unchanged). It is judged before the new snapshot
    // replaces the old one in place: no copy of the old snapshot is kept.
    std::array<bool, TStates::FIELD_NAMES.size()> changed{};
    for (std::size_t index : raw.order) {
      changed[index] = !TStates::same_value_at(*_states, fresh, index);
    }
    *_states = std::move(fresh);
    for (std::size_t index : raw.order) {
      if (changed[index]) _on_nymea_state_change(index);
    }
  }

  // The current snapshot; none until the first refresh succeeded.
  std::optional<TStates> _states;
};

}  // namespace tavrik::devices

template <>
struct std::hash<tavrik::devices::BaseDevice> {
  std::size_t operator()(const tavrik::devices::BaseDevice& d) const noexcept { return d.hash(); }
};
