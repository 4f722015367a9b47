/*
 * Holds the out-of-line parts of the configuration records: text names for the enumerations, the
 * JSON-to-value conversions that decide whether a field keeps a value or a foreign JSON value, the
 * throwers that Field calls when a read fails, and the from_json, to_json and repr bodies of each
 * record, which hand off to fill_record, record_to_json and record_repr. It also derives the
 * charging-mode digits from optimizationMode, turns a switch record's mode text into its member
 * before the generic build, and reads and writes nymea's EMS object with its priority lists. The
 * json_to_value overloads return false rather than throw, so a mismatched value is kept foreign
 * and fails only when read.
 */
#include "tavrik/records/configurations.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tavrik {

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

std::string_view name(PhaseMode m) {
  switch (m) {
    case PhaseMode::AutomaticPhaseSwitching: return "AutomaticPhaseSwitching";
    case PhaseMode::StayIn1Phase: return "StayIn1Phase";
    case PhaseMode::StayIn3Phases: return "StayIn3Phases";
  }
  // Reached only by a value outside the three enumerators, which an enum class can hold after a
  // cast; the switch has no default so that all enumerators stay listed.
  return "?";
}

std::string repr(PhaseMode m) { return fmt::format("PhaseMode.{}", name(m)); }

namespace {

struct OptimizationModeInfo {
  OptimizationMode member;
  std::string_view name;
  std::string_view value;
};

// One row per member ties the member, its C++ name and nymea's text; info, value, name and the
// text lookup all scan this table, so a new member needs a row here.
constexpr OptimizationModeInfo OPTIMIZATION_MODES[] = {
    {OptimizationMode::PV_SURPLUS, "PV_SURPLUS", "OptimizationModePvSurplus"},
    {OptimizationMode::MANUAL_ON, "MANUAL_ON", "OptimizationModeManualOn"},
    {OptimizationMode::MANUAL_OFF, "MANUAL_OFF", "OptimizationModeManualOff"},
    {OptimizationMode::NO_CONTROL, "NO_CONTROL", "OptimizationModeNoControl"},
};

const OptimizationModeInfo& info(OptimizationMode m) {
  for (const auto& i : OPTIMIZATION_MODES)
    if (i.member == m) return i;
  // Only an out-of-range cast value reaches this; every enumerator has a row.
  throw ValueError("not an OptimizationMode member");
}

}  // namespace

std::string_view value(OptimizationMode m) { return info(m).value; }
std::string_view name(OptimizationMode m) { return info(m).name; }
std::string repr(OptimizationMode m) { return fmt::format("OptimizationMode.{}", name(m)); }

OptimizationMode optimization_mode_from_text(std::string_view text) {
  // The comparison is exact: "OptimizationModeManualOn" gives MANUAL_ON, while "MANUAL_ON" or
  // another spelling is a ValueError.
  for (const auto& i : OPTIMIZATION_MODES)
    if (i.value == text) return i.member;
  throw ValueError(fmt::format("{} is not a valid OptimizationMode", repr(text)));
}

OptimizationMode optimization_mode_from_json(const json& j) {
  // get_ref reads the held string without a copy; a number, null or any other non-text gives
  // ValueError.
  if (j.is_string()) return optimization_mode_from_text(j.get_ref<const std::string&>());
  throw ValueError(fmt::format("{} is not a valid OptimizationMode", repr(j)));
}

std::string_view name(BlockBatteryOnGridConsumption b) {
  switch (b) {
    case BlockBatteryOnGridConsumption::NoBlocking: return "NoBlocking";
    case BlockBatteryOnGridConsumption::EVCharger: return "EVCharger";
    case BlockBatteryOnGridConsumption::HeatPump: return "HeatPump";
    case BlockBatteryOnGridConsumption::HeatingRod: return "HeatingRod";
  }
  return "?";
}

std::string repr(BlockBatteryOnGridConsumption b) {
  return fmt::format("BlockBatteryOnGridConsumption.{}", name(b));
}

// ---------------------------------------------------------------------------
// Field conversions
// ---------------------------------------------------------------------------

namespace detail {

namespace {

// 2^63 as a double: the first value beyond the signed 64-bit range.
constexpr double TWO_POW_63 = 9223372036854775808.0;

// Guards every double-to-int64 cast. The upper bound is strict because 2^63 itself would overflow,
// while -2^63 is the exact minimum. For example 600.0 passes, and 600.5, 1e19 and NaN fail.
bool integral_double(double d) {
  return std::isfinite(d) && d == std::trunc(d) && d >= -TWO_POW_63 && d < TWO_POW_63;
}

}  // namespace

bool json_to_value(const json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

bool json_to_value(const json& j, std::int64_t& out) {
  // Tested first because nlohmann's is_number_integer is true for unsigned values as well; a value
  // above INT64_MAX, such as 2^64-1, is refused here instead of wrapping to a negative.
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
    return true;
  }
  if (j.is_number_float()) {
    // nymea sometimes reports integers as doubles: an integral one is taken
    // as the integer, a fraction is held foreign.
    const double d = j.get<double>();
    // A fraction or a value outside the signed range makes the field foreign; the caller
    // (Field::set_json) marks an accepted value as real kind.
    if (!integral_double(d)) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool json_to_value(const json& j, double& out, bool& int_kind) {
  // is_number covers signed, unsigned and floating values, so any finite number fits a real field.
  if (!j.is_number()) return false;
  const double d = j.get<double>();
  // NaN and infinities are no usable value: held foreign, they fail (naming
  // the key) where a consumer reads them.
  if (!std::isfinite(d)) return false;
  out = d;
  // 500 gives int_kind true and 500.0 gives false; Field keeps the flag for its text form and its
  // JSON output.
  int_kind = j.is_number_integer();
  return true;
}

bool json_to_value(const json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

bool json_to_value(const json& j, std::vector<std::int64_t>& out) {
  if (!j.is_array()) return false;
  // The items go into a local and are moved to out only once all of them fit, so one bad item
  // leaves out untouched and the whole array is held foreign.
  std::vector<std::int64_t> items;
  items.reserve(j.size());
  for (const auto& e : j) {
    std::int64_t v = 0;
    // Items follow the integer rule above: [80, 90.0] reads as {80, 90}, while [80, 90.5] fails
    // the whole list.
    if (!json_to_value(e, v)) return false;
    items.push_back(v);
  }
  out = std::move(items);
  return true;
}

bool json_to_value(const json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return false;
  std::vector<std::string> items;
  items.reserve(j.size());
  for (const auto& e : j) {
    // Any non-text item, for example ["a", 1], fails the whole list.
    if (!e.is_string()) return false;
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return true;
}

// Always false, so every JSON value, including nymea's mode text, is held foreign until a reader
// converts it.
bool json_to_value(const json&, OptimizationMode&) {
  // nymea sends the text; the reader turns it into the member beforehand.
  return false;
}

ordered_json value_to_json(bool v) { return v; }
ordered_json value_to_json(std::int64_t v) { return v; }
ordered_json value_to_json(double v, bool int_kind) {
  // Only an integer-kind real that is still integral goes out as a JSON integer: 500 set as an
  // integer writes 500, while 500.0 from JSON stays 500.0.
  if (int_kind && integral_double(v)) return static_cast<std::int64_t>(v);
  return v;
}
ordered_json value_to_json(const std::string& v) { return v; }
ordered_json value_to_json(const std::vector<std::int64_t>& v) { return v; }
ordered_json value_to_json(const std::vector<std::string>& v) { return v; }
// Writes nymea's text ("OptimizationModeNoControl"), not the C++ name, so the output can be read
// back by from_nymea_record.
ordered_json value_to_json(OptimizationMode v) { return std::string(value(v)); }

std::string value_repr(bool v) { return repr(v); }
std::string value_repr(std::int64_t v) { return repr(v); }
std::string value_repr(double v, bool int_kind) {
  // The same rule as value_to_json: an integer-kind 500 shows as "500", a real 500.0 as "500.0".
  if (int_kind && integral_double(v)) return repr(static_cast<std::int64_t>(v));
  return repr(v);
}
std::string value_repr(const std::string& v) { return repr(v); }
std::string value_repr(const std::vector<std::int64_t>& v) { return repr(v); }
std::string value_repr(const std::vector<std::string>& v) { return repr(v); }
std::string value_repr(OptimizationMode v) { return repr(v); }

std::string_view expected_label(const bool*) { return "a truth value"; }
std::string_view expected_label(const std::int64_t*) { return "an integer"; }
std::string_view expected_label(const double*) { return "a number"; }
std::string_view expected_label(const std::string*) { return "a text"; }
std::string_view expected_label(const std::vector<std::int64_t>*) { return "a list of integers"; }
std::string_view expected_label(const std::vector<std::string>*) { return "a list of texts"; }
std::string_view expected_label(const OptimizationMode*) { return "an OptimizationMode member"; }

// Field::value reaches this when the field is absent; MissingValueError lets a caller tell absent
// (value_or falls back) from foreign (TypeError).
void throw_absent(std::string_view key) {
  throw MissingValueError(fmt::format("configuration field '{}' holds no value", key));
}

void throw_foreign(std::string_view key, const json& held, std::string_view expected) {
  // The message names the key, the JSON type and the text form of the held value, and the
  // expected_label of the declared type.
  throw TypeError(fmt::format("configuration field '{}' holds the {} {}, not {}", key,
                              json_type_name(held), repr(held), expected));
}

void throw_not_foreign(std::string_view key) {
  throw AssertionError(fmt::format("configuration field '{}' holds no foreign value", key));
}

void throw_not_object(std::string_view kind, const json& data) {
  throw TypeError(fmt::format("{} must be built from an object, got {}", kind, json_type_name(data)));
}

void throw_unknown_key(std::string_view kind, std::string_view key) {
  throw TypeError(fmt::format("{} has no field for the key '{}'", kind, key));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

#define TAVRIK_CONFIG_RECORD_IMPL(Kind)                       \
  Kind Kind::from_json(const json& data) {                    \
    Kind r;                                                   \
    detail::fill_record(r, data);                             \
    return r;                                                 \
  }                                                           \
  ordered_json Kind::to_json() const { return detail::record_to_json(*this); } \
  std::string Kind::repr() const { return detail::record_repr(*this); }

// Each expansion's from_json starts from a default-built record, so a key missing from the object
// keeps its default and null makes the field absent.
TAVRIK_CONFIG_RECORD_IMPL(DevConfigPvSurplus)
TAVRIK_CONFIG_RECORD_IMPL(ChargingConfiguration)
TAVRIK_CONFIG_RECORD_IMPL(ChargingOptimizationConfiguration)
TAVRIK_CONFIG_RECORD_IMPL(BatteryConfiguration)
TAVRIK_CONFIG_RECORD_IMPL(HeatingRodConfiguration)
TAVRIK_CONFIG_RECORD_IMPL(SwitchConfiguration)
TAVRIK_CONFIG_RECORD_IMPL(HeatingConfiguration)

#undef TAVRIK_CONFIG_RECORD_IMPL

// --- ChargingConfiguration: charging mode digits ----------------------------

namespace {

// The decimal text of optimizationMode as held: an integer's digits (an
// integral real as a real: "5.0"), a text as itself, anything else in its text
// form (None, True, 3.5, ...), none of which begins with a digit where it
// matters.
std::string mode_text(const ChargingConfiguration& c) {
  const auto& f = c.optimizationMode;
  // An integer read from 5.0 keeps real_kind, so its text is "5.0": the mode digit is still 5, but
  // charging_options then meets '.' and throws ValueError. Otherwise the digits are used plainly,
  // e.g. 1230 gives "1230".
  if (f.has_value()) return f.real_kind() ? f.repr() : std::to_string(f.value());
  // "None" begins with 'N', so an absent mode makes charging_mode throw ValueError.
  if (f.is_absent()) return "None";
  const json& held = f.foreign();
  // A foreign text is used as is: "2101" gives mode 2 and options [1, 0, 1].
  if (held.is_string()) return held.get<std::string>();
  return repr(held);
}

int digit(char ch, std::string_view what, const std::string& text) {
  if (ch < '0' || ch > '9')
    throw ValueError(fmt::format("{} of optimizationMode {} is no digit: {}", what, repr(text),
                                 repr(std::string_view(&ch, 1))));
  return ch - '0';
}

}  // namespace

int ChargingConfiguration::charging_mode() const {
  const std::string text = mode_text(*this);
  // Only a foreign empty text reaches this, because every other branch of mode_text yields at
  // least one character.
  if (text.empty()) throw IndexError("optimizationMode is the empty text: no charging mode digit");
  // A negative value such as -5 gives "-5", and '-' is no digit, so this throws ValueError.
  return digit(text[0], "charging mode", text);
}

std::vector<int> ChargingConfiguration::charging_options() const {
  const std::string text = mode_text(*this);
  std::vector<int> options;
  options.reserve(3);
  for (std::size_t pos = 1; pos <= 3; ++pos)
    options.push_back(pos < text.size() ? digit(text[pos], "charging option", text) : 0);
  return options;
}

// --- SwitchConfiguration ------------------------------------------------------

SwitchConfiguration SwitchConfiguration::from_nymea_record(const json& data) {
  // Checked before find, which would otherwise be called on a non-object value.
  if (!data.is_object()) detail::throw_not_object(KIND, data);
  auto it = data.find("optimizationMode");
  // Without the key the record keeps the default NO_CONTROL.
  if (it == data.end()) return from_json(data);
  const OptimizationMode mode = optimization_mode_from_json(*it);
  // The key is dropped from a copy because from_json would hold the text foreign; an unknown text
  // has already thrown ValueError before any other key is read.
  json rest = data;
  rest.erase("optimizationMode");
  SwitchConfiguration r = from_json(rest);
  r.optimizationMode = mode;
  return r;
}

// --- PriolistEntry ------------------------------------------------------------

PriolistEntry PriolistEntry::from_json(const json& data) {
  if (!data.is_object()) detail::throw_not_object(KIND, data);
  // fill_record alone would leave a missing thingId absent, so its presence is required here.
  if (!data.contains("thingId"))
    throw TypeError("PriolistEntry needs the key 'thingId'");
  // Starts with thingId absent and locked false; fill_record then sets each key that is given, and
  // null makes that field absent.
  PriolistEntry r{std::nullopt};
  detail::fill_record(r, data);
  return r;
}

ordered_json PriolistEntry::to_json() const { return detail::record_to_json(*this); }
std::string PriolistEntry::repr() const { return detail::record_repr(*this); }

// --- EmsConfiguration -----------------------------------------------------------

namespace {

std::vector<PriolistEntry> priolist_from_nymea(const json& data, const char* key) {
  std::vector<PriolistEntry> list;
  auto it = data.find(key);
  // A missing key gives an empty list, not an error.
  if (it == data.end()) return list;
  const json& value = *it;
  if (value.is_array()) {
    list.reserve(value.size());
    for (const auto& item : value) {
      // Rejected here so that the message names the list's key, which PriolistEntry::from_json
      // does not know.
      if (!item.is_object())
        throw TypeError(fmt::format("an item of '{}' is the {} {}, not an object", key,
                                    json_type_name(item), repr(item)));
      list.push_back(PriolistEntry::from_json(item));
    }
    return list;
  }
  // An empty text or object holds no items; anything else is no list.
  if (value.is_object() && value.empty()) return list;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return list;
  throw TypeError(fmt::format("'{}' must be a list, got the {} {}", key, json_type_name(value),
                              repr(value)));
}

ordered_json priolist_to_nymea(const std::vector<PriolistEntry>& list) {
  // Started as an array so that an empty list is written as [] rather than null.
  ordered_json out = ordered_json::array();
  for (const auto& entry : list) out.push_back(entry.to_json());
  return out;
}

}  // namespace

EmsConfiguration EmsConfiguration::from_nymea_data(const json& data) {
  if (!data.is_object()) detail::throw_not_object(KIND, data);
  EmsConfiguration r;
  r.pv_surplus_priolist = priolist_from_nymea(data, "pvSurplusPriolist");
  r.default_pv_surplus_priolist = priolist_from_nymea(data, "defaultPvSurplusPriolist");
  // set_json keeps the limit lists as sent (null absent, other values foreign); a missing key
  // leaves the default empty list.
  if (auto it = data.find("limitPriolist"); it != data.end()) r.limit_priolist.set_json(*it);
  if (auto it = data.find("defaultLimitPriolist"); it != data.end())
    r.default_limit_priolist.set_json(*it);
  return r;
}

ordered_json EmsConfiguration::to_nymea_dict() const {
  ordered_json out = ordered_json::object();
  out["pvSurplusPriolist"] = priolist_to_nymea(pv_surplus_priolist);
  out["defaultPvSurplusPriolist"] = priolist_to_nymea(default_pv_surplus_priolist);
  out["limitPriolist"] = limit_priolist.to_json();
  out["defaultLimitPriolist"] = default_limit_priolist.to_json();
  return out;
}

std::string EmsConfiguration::repr() const {
  // The free functions are qualified as tavrik::repr because inside this member the unqualified
  // name would find the member repr, which takes no arguments.
  return fmt::format(
      "EmsConfiguration(pv_surplus_priolist={}, default_pv_surplus_priolist={}, "
      "limit_priolist={}, default_limit_priolist={})",
      tavrik::repr(pv_surplus_priolist), tavrik::repr(default_pv_surplus_priolist),
      limit_priolist.repr(), default_limit_priolist.repr());
}

}  // namespace tavrik
