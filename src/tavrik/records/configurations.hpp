// Energy configuration records that nymea keeps for the daemon.
//
// The user edits, in nymea, one JSON object per managed device and kind, one
// object of PV-surplus tuning values and the EMS configuration with the
// priority lists. Each object is read into one of the records below; the rest
// of the daemon sees these kinds of configuration only through them.
//
// Records are plain mutable value records. Every field is a Field<T, "key">
// named after nymea's JSON key, and holds one of
//   - absent        (JSON null, or assigned std::nullopt),
//   - a value of T  (the declared type),
//   - a foreign JSON value: a value of another JSON type than declared, held
//     unchanged. Building a record never fails on it; reading it as T does
//     (TypeError naming the key and what it holds).
// Conversions made while building from JSON:
//   - real fields take any finite JSON number and remember whether it came as
//     an integer: the text form shows 500 vs 500.0, the JSON output keeps the
//     integer kind; a non-finite number is held foreign;
//   - integer fields take integral numbers, also when nymea sends them as
//     doubles: 600.0 reads as the integer 600 but keeps its real kind in the
//     text form (600.0), in the JSON output and in the charging-mode digits;
//     a number with a fraction is held foreign;
//   - list fields take an array whose every item fits, else the whole array is
//     held foreign;
//   - an OptimizationMode field holds any JSON value foreign: turning nymea's
//     text into the member is the reader's step (optimization_mode_from_json,
//     SwitchConfiguration::from_nymea_record).
//
// Each record offers:
//   - default construction (every field at its default; a list default is a
//     new list per record) and construction from values in declaration order
//     (aggregate initialisation, designated initialisers too);
//   - from_json(object): a missing key takes the field's default, null gives
//     absent, a key that names no field is a TypeError naming the key, a
//     non-object a TypeError;
//   - to_json(): an ordered JSON object in declaration order (absent -> null,
//     foreign values unchanged, non-finite reals become null in json_text);
//   - equality: same kind and fields pairwise equal; numbers compare by value
//     (an integer equals the real of the same value), a foreign value equals
//     only an equal foreign value, an OptimizationMode member never equals its
//     text; a record has no comparison with a JSON object at all;
//   - repr(): Kind(field=value, field2='text', ...) in declaration order.
//
// The field lists are X-macros: one list per record drives the members,
// construction from JSON and from values, equality, the text form and the
// JSON output, so they cannot drift apart.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik {

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

// Phase mode of the charge point; names the values of
// ChargingConfiguration.desiredPhaseCount. A member equals its integer.
enum class PhaseMode : int {
  AutomaticPhaseSwitching = 0,
  StayIn1Phase = 1,
  StayIn3Phases = 3,
};
constexpr int value(PhaseMode m) { return static_cast<int>(m); }
constexpr bool operator==(PhaseMode m, std::int64_t v) { return value(m) == v; }
std::string_view name(PhaseMode m);
std::string repr(PhaseMode m);  // "PhaseMode.StayIn1Phase"

// Optimisation mode of a switchable load. Members carry a text value but never
// equal it: the C++ type has no comparison with text at all.
enum class OptimizationMode {
  PV_SURPLUS,
  MANUAL_ON,
  MANUAL_OFF,
  NO_CONTROL,
};
std::string_view value(OptimizationMode m);  // "OptimizationModePvSurplus", ...
std::string_view name(OptimizationMode m);   // "PV_SURPLUS", ...
std::string repr(OptimizationMode m);        // "OptimizationMode.PV_SURPLUS"
// The member whose value is `text`; ValueError for any other text.
OptimizationMode optimization_mode_from_text(std::string_view text);
// The same for a JSON value: ValueError unless it is the text of a member.
OptimizationMode optimization_mode_from_json(const json& j);

// The consumers during whose grid consumption battery actions are blocked.
// BatteryConfiguration.blockBatteryOnGridConsumption holds a plain integer bit
// mask of these values (combinations are masks, not members). Compare the
// whole mask with NoBlocking and test single bits with has_flag or `&`.
enum class BlockBatteryOnGridConsumption : int {
  NoBlocking = 0,
  EVCharger = 1,
  HeatPump = 2,
  HeatingRod = 4,
};
constexpr int value(BlockBatteryOnGridConsumption b) { return static_cast<int>(b); }
constexpr bool operator==(BlockBatteryOnGridConsumption b, std::int64_t mask) {
  return value(b) == mask;
}
constexpr std::int64_t operator&(std::int64_t mask, BlockBatteryOnGridConsumption b) {
  return mask & value(b);
}
constexpr std::int64_t operator|(BlockBatteryOnGridConsumption a, BlockBatteryOnGridConsumption b) {
  return value(a) | value(b);
}
constexpr std::int64_t operator|(std::int64_t mask, BlockBatteryOnGridConsumption b) {
  return mask | value(b);
}
constexpr bool has_flag(std::int64_t mask, BlockBatteryOnGridConsumption b) {
  return (mask & value(b)) != 0;
}
std::string_view name(BlockBatteryOnGridConsumption b);
std::string repr(BlockBatteryOnGridConsumption b);  // "BlockBatteryOnGridConsumption.EVCharger"

// ---------------------------------------------------------------------------
// Field<T, "key">
// ---------------------------------------------------------------------------

// A field's JSON key as a template argument: Field<double, "maxSoC">.
template <std::size_t N>
struct FieldKey {
  char chars[N]{};
  constexpr FieldKey(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <class T, FieldKey Key>
class Field;

namespace detail {

template <class T>
struct is_field : std::false_type {};
template <class T, FieldKey K>
struct is_field<Field<T, K>> : std::true_type {};

template <class T>
struct list_element {
  struct none {};
  using type = none;
  static constexpr bool is_list = false;
};
template <class E>
struct list_element<std::vector<E>> {
  using type = E;
  static constexpr bool is_list = true;
};

// JSON -> declared type; false when the value is of another kind (then the
// field holds it foreign).
bool json_to_value(const json& j, bool& out);
bool json_to_value(const json& j, std::int64_t& out);
bool json_to_value(const json& j, double& out, bool& int_kind);
bool json_to_value(const json& j, std::string& out);
bool json_to_value(const json& j, std::vector<std::int64_t>& out);
bool json_to_value(const json& j, std::vector<std::string>& out);
bool json_to_value(const json& j, OptimizationMode& out);

ordered_json value_to_json(bool v);
ordered_json value_to_json(std::int64_t v);
ordered_json value_to_json(double v, bool int_kind);
ordered_json value_to_json(const std::string& v);
ordered_json value_to_json(const std::vector<std::int64_t>& v);
ordered_json value_to_json(const std::vector<std::string>& v);
ordered_json value_to_json(OptimizationMode v);

std::string value_repr(bool v);
std::string value_repr(std::int64_t v);
std::string value_repr(double v, bool int_kind);
std::string value_repr(const std::string& v);
std::string value_repr(const std::vector<std::int64_t>& v);
std::string value_repr(const std::vector<std::string>& v);
std::string value_repr(OptimizationMode v);

// What a field of the declared type expects, for error messages.
std::string_view expected_label(const bool*);
std::string_view expected_label(const std::int64_t*);
std::string_view expected_label(const double*);
std::string_view expected_label(const std::string*);
std::string_view expected_label(const std::vector<std::int64_t>*);
std::string_view expected_label(const std::vector<std::string>*);
std::string_view expected_label(const OptimizationMode*);

[[noreturn]] void throw_absent(std::string_view key);
[[noreturn]] void throw_foreign(std::string_view key, const json& held, std::string_view expected);
[[noreturn]] void throw_not_foreign(std::string_view key);

}  // namespace detail

template <class T, FieldKey Key>
class Field {
  static constexpr bool IS_REAL = std::same_as<T, double>;
  static constexpr bool IS_INT = std::same_as<T, std::int64_t>;
  using Element = typename detail::list_element<T>::type;

 public:
  using value_type = T;

  // The JSON key (and field name) this field stands for.
  static constexpr std::string_view key() { return Key.view(); }

  // Absent.
  Field() = default;
  Field(std::nullopt_t) {}
  Field(std::nullptr_t) = delete;

  // A value of the declared type.
  Field(const T& v) : state_(std::in_place_index<1>, v) {}
  Field(T&& v) : state_(std::in_place_index<1>, std::move(v)) {}
  Field(const char* s)
    requires std::same_as<T, std::string>
      : state_(std::in_place_index<1>, s) {}
  Field(std::string_view s)
    requires std::same_as<T, std::string>
      : state_(std::in_place_index<1>, std::string(s)) {}
  // No text for other fields (it would quietly turn into a truth value).
  Field(const char*)
    requires(!std::same_as<T, std::string>)
  = delete;
  // An integer given to an integer or real field (a real field keeps the
  // integer kind).
  template <std::integral I>
    requires((IS_REAL || std::same_as<T, std::int64_t>) && !std::same_as<I, bool>)
  Field(I v) : state_(std::in_place_index<1>, static_cast<T>(v)), int_kind_(IS_REAL) {}
  // A list field from its items: cfg.targetSocPvSurplus = {80, 90};
  Field(std::initializer_list<Element> items)
    requires detail::list_element<T>::is_list
      : state_(std::in_place_index<1>, T(items)) {}

  bool has_value() const { return state_.index() == 1; }
  bool is_absent() const { return state_.index() == 0; }
  bool is_foreign() const { return state_.index() == 2; }

  // The value as the declared type. MissingValueError naming the key when
  // absent, TypeError naming the key and the held value when foreign.
  const T& value() const {
    if (state_.index() != 1) fail();
    return std::get<1>(state_);
  }
  // Mutable access (e.g. to append to a list). Not for real fields, whose
  // integer kind must follow the value: assign those instead.
  T& value()
    requires(!IS_REAL)
  {
    if (state_.index() != 1) fail();
    return std::get<1>(state_);
  }
  const T& operator*() const { return value(); }
  const T* operator->() const { return &value(); }
  // The value, or `fallback` when absent. A foreign value still throws.
  T value_or(T fallback) const {
    if (is_absent()) return fallback;
    return value();
  }

  // The foreign JSON value; AssertionError when the field holds none.
  const json& foreign() const {
    if (state_.index() != 2) detail::throw_not_foreign(key());
    return std::get<2>(state_);
  }

  // Real fields: whether the value came as an integer (JSON integer, or an
  // integer assigned in code).
  bool int_kind() const
    requires IS_REAL
  {
    return has_value() && int_kind_;
  }
  // Integer fields: whether the value came as an integral real (600.0).
  bool real_kind() const
    requires IS_INT
  {
    return has_value() && real_kind_;
  }

  // Takes a JSON value as construction from JSON does: null -> absent, a
  // value of the declared kind -> value, anything else -> foreign.
  void set_json(const json& j) {
    int_kind_ = false;
    real_kind_ = false;
    if (j.is_null()) {
      state_.template emplace<0>();
      return;
    }
    T v{};
    bool ok;
    if constexpr (IS_REAL) {
      ok = detail::json_to_value(j, v, int_kind_);
    } else {
      ok = detail::json_to_value(j, v);
    }
    if (ok) {
      if constexpr (IS_INT) real_kind_ = j.is_number_float();
      state_.template emplace<1>(std::move(v));
    } else {
      int_kind_ = false;
      state_.template emplace<2>(j);
    }
  }

  // JSON form: null when absent, the foreign value unchanged, else the value
  // (a real of integer kind as an integer when it is integral).
  ordered_json to_json() const {
    switch (state_.index()) {
      case 0: return nullptr;
      case 2: return to_ordered(std::get<2>(state_));
      default:
        if constexpr (IS_REAL) {
          return detail::value_to_json(std::get<1>(state_), int_kind_);
        } else if constexpr (IS_INT) {
          if (real_kind_) return detail::value_to_json(static_cast<double>(std::get<1>(state_)), false);
          return detail::value_to_json(std::get<1>(state_));
        } else {
          return detail::value_to_json(std::get<1>(state_));
        }
    }
  }

  // Text form of the held value: None, True, 500, 500.0, 'text', [80], ...
  std::string repr() const {
    switch (state_.index()) {
      case 0: return "None";
      case 2: return ::tavrik::repr(std::get<2>(state_));
      default:
        if constexpr (IS_REAL) {
          return detail::value_repr(std::get<1>(state_), int_kind_);
        } else if constexpr (IS_INT) {
          if (real_kind_) return detail::value_repr(static_cast<double>(std::get<1>(state_)), false);
          return detail::value_repr(std::get<1>(state_));
        } else {
          return detail::value_repr(std::get<1>(state_));
        }
    }
  }

  // Same state: both absent, equal values (by value: 0 equals 0.0, whatever
  // kind each came as), or equal foreign JSON values.
  friend bool operator==(const Field& a, const Field& b) { return a.state_ == b.state_; }
  friend bool operator==(const Field& f, std::nullopt_t) { return f.is_absent(); }
  // A field equals a plain value when it holds an equal value of its type.
  template <class U>
    requires(!detail::is_field<U>::value && !std::same_as<U, std::nullopt_t> &&
             !std::same_as<U, json> && !std::same_as<U, ordered_json> &&
             requires(const T& t, const U& u) {
               { t == u } -> std::convertible_to<bool>;
             })
  friend bool operator==(const Field& f, const U& u) {
    return f.has_value() && std::get<1>(f.state_) == u;
  }

 private:
  [[noreturn]] void fail() const {
    if (state_.index() == 0) detail::throw_absent(key());
    detail::throw_foreign(key(), std::get<2>(state_),
                          detail::expected_label(static_cast<const T*>(nullptr)));
  }

  std::variant<std::monostate, T, json> state_;
  bool int_kind_ = false;   // real fields: the value came as an integer
  bool real_kind_ = false;  // integer fields: the value came as an integral real
};

namespace detail {

[[noreturn]] void throw_not_object(std::string_view kind, const json& data);
[[noreturn]] void throw_unknown_key(std::string_view kind, std::string_view key);

// Construction from a JSON object: each key names the field of that name.
template <class R>
void fill_record(R& r, const json& data) {
  if (!data.is_object()) throw_not_object(R::KIND, data);
  std::size_t matched = 0;
  r.for_each_field([&](auto& field) {
    auto it = data.find(field.key());
    if (it != data.end()) {
      field.set_json(*it);
      ++matched;
    }
  });
  if (matched == data.size()) return;
  for (auto it = data.begin(); it != data.end(); ++it) {
    bool known = false;
    r.for_each_field([&](const auto& field) { known = known || field.key() == it.key(); });
    if (!known) throw_unknown_key(R::KIND, it.key());
  }
}

template <class R>
ordered_json record_to_json(const R& r) {
  ordered_json out = ordered_json::object();
  r.for_each_field([&](const auto& field) { out[std::string(field.key())] = field.to_json(); });
  return out;
}

template <class R>
std::string record_repr(const R& r) {
  std::string out(R::KIND);
  out += '(';
  bool first = true;
  r.for_each_field([&](const auto& field) {
    if (!first) out += ", ";
    first = false;
    out += field.key();
    out += '=';
    out += field.repr();
  });
  out += ')';
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Records (field lists: type, name = JSON key, default)
// ---------------------------------------------------------------------------

#define TAVRIK_CONFIG_FIELD_DECLARE(T, name, def) ::tavrik::Field<T, #name> name = def;
#define TAVRIK_CONFIG_FIELD_VISIT(T, name, def) f(name);
#define TAVRIK_CONFIG_RECORD(Kind, FIELDS)                      \
  FIELDS(TAVRIK_CONFIG_FIELD_DECLARE)                           \
  static constexpr std::string_view KIND = #Kind;               \
  template <class F>                                            \
  void for_each_field(F&& f) {                                  \
    FIELDS(TAVRIK_CONFIG_FIELD_VISIT)                           \
  }                                                             \
  template <class F>                                            \
  void for_each_field(F&& f) const {                            \
    FIELDS(TAVRIK_CONFIG_FIELD_VISIT)                           \
  }                                                             \
  static Kind from_json(const json& data);                      \
  ordered_json to_json() const;                                 \
  std::string repr() const;                                     \
  friend bool operator==(const Kind&, const Kind&) = default;

// Tuning of the PV-surplus distribution (power-flow manager).
#define TAVRIK_DEV_CONFIG_PV_SURPLUS_FIELDS(X) \
  X(std::int64_t, filterTimeConstant, 600)     \
  X(std::int64_t, postSwitchTimeout, 60)       \
  X(double, pidKp, 0.001)                      \
  X(double, pidKi, 0.0)                        \
  X(double, pidKd, 0.0)                        \
  X(double, pidSetpoint, 0.0)

struct DevConfigPvSurplus {
  TAVRIK_CONFIG_RECORD(DevConfigPvSurplus, TAVRIK_DEV_CONFIG_PV_SURPLUS_FIELDS)
};

// The charge point and the car assigned to it.
#define TAVRIK_CHARGING_CONFIGURATION_FIELDS(X)                         \
  X(bool, optimizationEnabled, false)                                   \
  X(std::string, carThingId, std::nullopt)                              \
  X(std::string, endTime, "00:00:00")                                   \
  X(std::string, evChargerThingId, std::nullopt)                        \
  X(std::int64_t, targetPercentage, 100)                                \
  X(std::int64_t, optimizationMode, 0)                                  \
  X(std::string, uniqueIdentifier, "default_charging_unique_identifier") \
  X(bool, controllableLocalSystem, false)                               \
  X(double, priceThreshold, 0.0)                                        \
  X(bool, relativePriceEnabled, true)                                   \
  X(std::int64_t, desiredPhaseCount, 3)                                 \
  X(std::string, chargingSchedule, "")                                  \
  X(std::int64_t, durationMinAfterTurnOn, 0)                            \
  X(std::int64_t, switchDelayPhase, 0)

struct ChargingConfiguration {
  TAVRIK_CONFIG_RECORD(ChargingConfiguration, TAVRIK_CHARGING_CONFIGURATION_FIELDS)

  // The charging mode: the first character of the decimal text of
  // optimizationMode as a digit. ValueError when it is no digit (negative,
  // absent, text not beginning with a digit), IndexError for the empty text.
  int charging_mode() const;
  // The option digits: characters 2 to 4 of that text, padded with "0" on the
  // right to three. ValueError when one of them is no digit.
  std::vector<int> charging_options() const;
};

// A second record of the charge point; only controllableLocalSystem is read.
#define TAVRIK_CHARGING_OPTIMIZATION_CONFIGURATION_FIELDS(X) \
  X(std::string, evChargerThingId, std::nullopt)             \
  X(bool, reenableChargepoint, false)                        \
  X(double, p_value, 0.0001)                                 \
  X(double, i_value, 0.0001)                                 \
  X(double, d_value, 0)                                      \
  X(double, setpoint, 0)                                     \
  X(bool, controllableLocalSystem, false)

struct ChargingOptimizationConfiguration {
  TAVRIK_CONFIG_RECORD(ChargingOptimizationConfiguration,
                       TAVRIK_CHARGING_OPTIMIZATION_CONFIGURATION_FIELDS)
};

// The home battery. maxElectricalPower in W.
#define TAVRIK_BATTERY_CONFIGURATION_FIELDS(X)                                         \
  X(std::string, batteryThingId, std::nullopt)                                         \
  X(bool, optimizationEnabled, false)                                                  \
  X(bool, controllableLocalSystem, false)                                              \
  X(double, priceThreshold, 0.0)                                                       \
  X(bool, relativePriceEnabled, false)                                                 \
  X(bool, chargeOnce, false)                                                           \
  X(bool, avoidZeroFeedInEnabled, false)                                               \
  X(bool, avoidZeroFeedInActive, false)                                                \
  X(double, dischargePriceThreshold, 0.0)                                              \
  X(std::int64_t, blockBatteryOnGridConsumption,                                       \
    static_cast<std::int64_t>(::tavrik::BlockBatteryOnGridConsumption::NoBlocking))    \
  X(double, maxElectricalPower, 0.0)                                                   \
  X(std::vector<std::int64_t>, targetSocPvSurplus, std::vector<std::int64_t>{80})     \
  X(double, batteryPowerMargin, 100.0)                                                 \
  X(double, batteryPowerRateLimit, 50.0)                                               \
  X(bool, fullymanagableBattery, false)                                                \
  X(std::int64_t, maxSoC, 95)                                                          \
  X(std::int64_t, minSoC, 5)                                                           \
  X(std::int64_t, taperSoC, 10)

struct BatteryConfiguration {
  TAVRIK_CONFIG_RECORD(BatteryConfiguration, TAVRIK_BATTERY_CONFIGURATION_FIELDS)
};

// The heating rod. maxElectricalPower in kW.
#define TAVRIK_HEATING_ROD_CONFIGURATION_FIELDS(X) \
  X(std::string, heatingRodThingId, std::nullopt)  \
  X(bool, optimizationEnabled, true)               \
  X(double, maxElectricalPower, 3.0)               \
  X(bool, controllableLocalSystem, false)

struct HeatingRodConfiguration {
  TAVRIK_CONFIG_RECORD(HeatingRodConfiguration, TAVRIK_HEATING_ROD_CONFIGURATION_FIELDS)
};

// One switchable load. maxElectricalPower in W.
#define TAVRIK_SWITCH_CONFIGURATION_FIELDS(X)                                  \
  X(std::string, switchThingId, std::nullopt)                                  \
  X(::tavrik::OptimizationMode, optimizationMode,                              \
    ::tavrik::OptimizationMode::NO_CONTROL)                                    \
  X(double, maxElectricalPower, 0.0)                                           \
  X(double, pvSurplusThreshold, 500.0)                                         \
  X(std::int64_t, durationMinAfterTurnOn, 900)                                 \
  X(std::int64_t, durationMaxTotal, 14400)                                     \
  X(bool, controllableLocalSystem, false)

struct SwitchConfiguration {
  TAVRIK_CONFIG_RECORD(SwitchConfiguration, TAVRIK_SWITCH_CONFIGURATION_FIELDS)

  // Builds the record from nymea's object the way the configuration reader
  // does: an "optimizationMode" key is first turned into its member
  // (ValueError for a value that is no member's text), then every pair is
  // taken as by from_json (which alone would hold the text foreign).
  static SwitchConfiguration from_nymea_record(const json& data);
};

// One heat pump. maxElectricalPower in kW; optimizationMode is the heat-pump
// mode text (not an OptimizationMode member).
#define TAVRIK_HEATING_CONFIGURATION_FIELDS(X)          \
  X(std::string, heatPumpThingId, std::nullopt)         \
  X(bool, optimizationEnabled, false)                   \
  X(double, maxElectricalPower, 10.0)                   \
  X(double, maxThermalEnergy, 5.0)                      \
  X(double, priceThreshold, 0.3)                        \
  X(bool, relativePriceEnabled, false)                  \
  X(std::string, houseType, "HouseTypeSince1984")       \
  X(std::string, optimizationMode, "OptimizationModeOff") \
  X(double, floorHeatingArea, 100.0)                    \
  X(std::string, heatMeterThingId, std::nullopt)        \
  X(bool, controllableLocalSystem, false)               \
  X(double, meanSgr2, 500)                              \
  X(double, meanSgr3, 1500)                             \
  X(double, pvSurplusThreshold, 1400.0)                 \
  X(std::int64_t, durationMinAfterTurnOn, 900)          \
  X(std::int64_t, durationMaxTotal, 14400)              \
  X(std::int64_t, durationMinDwell, 600)

struct HeatingConfiguration {
  TAVRIK_CONFIG_RECORD(HeatingConfiguration, TAVRIK_HEATING_CONFIGURATION_FIELDS)
};

// ---------------------------------------------------------------------------
// EMS configuration
// ---------------------------------------------------------------------------

// One entry of a PV-surplus priority list. thingId is required: there is no
// default construction. PriolistEntry("id") and PriolistEntry{"id", true}.
struct PriolistEntry {
  Field<std::string, "thingId"> thingId;
  Field<bool, "locked"> locked = false;

  static constexpr std::string_view KIND = "PriolistEntry";

  explicit PriolistEntry(Field<std::string, "thingId"> thing_id) : thingId(std::move(thing_id)) {}
  PriolistEntry(Field<std::string, "thingId"> thing_id, Field<bool, "locked"> is_locked)
      : thingId(std::move(thing_id)), locked(std::move(is_locked)) {}

  template <class F>
  void for_each_field(F&& f) {
    f(thingId);
    f(locked);
  }
  template <class F>
  void for_each_field(F&& f) const {
    f(thingId);
    f(locked);
  }

  // From an item of a priority list: "thingId" is required, "locked"
  // defaults to false, any other key (and a non-object) is a TypeError.
  // The values are held as sent (not tested).
  static PriolistEntry from_json(const json& data);
  ordered_json to_json() const;  // {"thingId": ..., "locked": ...}
  std::string repr() const;      // PriolistEntry(thingId='a', locked=False)
  friend bool operator==(const PriolistEntry&, const PriolistEntry&) = default;
};

// The EMS configuration object: the active and default PV-surplus priority
// lists and the two limit lists, each list in priority order. Field names
// differ from nymea's keys; nymea is reached only through from_nymea_data and
// to_nymea_dict. The limit lists are taken over as sent: a null is held
// absent and written back as null, a list with items other than texts (or
// another value) is held foreign and written back unchanged.
struct EmsConfiguration {
  std::vector<PriolistEntry> pv_surplus_priolist;          // "pvSurplusPriolist"
  std::vector<PriolistEntry> default_pv_surplus_priolist;  // "defaultPvSurplusPriolist"
  Field<std::vector<std::string>, "limitPriolist"> limit_priolist = std::vector<std::string>{};
  Field<std::vector<std::string>, "defaultLimitPriolist"> default_limit_priolist =
      std::vector<std::string>{};

  static constexpr std::string_view KIND = "EmsConfiguration";

  // From nymea's EMS configuration object. Keys other than the four lists are
  // ignored; a missing list key gives an empty list. TypeError for a
  // non-object, for a PV-surplus list that is no array (an empty text or
  // object counts as an empty list), and for an item that PriolistEntry
  // rejects.
  static EmsConfiguration from_nymea_data(const json& data);
  // The four keys in order "pvSurplusPriolist", "defaultPvSurplusPriolist",
  // "limitPriolist", "defaultLimitPriolist"; entries as {"thingId", "locked"}.
  ordered_json to_nymea_dict() const;

  static EmsConfiguration from_json(const json& data) { return from_nymea_data(data); }
  ordered_json to_json() const { return to_nymea_dict(); }
  std::string repr() const;
  friend bool operator==(const EmsConfiguration&, const EmsConfiguration&) = default;
};

}  // namespace tavrik
