/*
 * Implements the raw form of nymea state values and the conversions behind the typed state-value
 * records. RawStateVal::from_json checks the id and then sends each known key through slot to a
 * Member. A Member keeps a filter name as a pointer to a shared static constant and any other
 * value as its own copy; to_json rebuilds the object from these. The conversion structs return an
 * error text instead of throwing, so take can gather every failing field before fail throws one
 * ValidationError. The typed same_value overrides reuse those conversions, converting the raw
 * value and comparing it with the held one.
 */
#include "tavrik/records/state_vals.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik {

// --- RawStateVal --------------------------------------------------------------------

namespace {

// The texts every state value of nymea repeats (its StateValueFilter names).
const json* shared_text(std::string_view text) {
  // Function-local statics live until the program ends, so the pointers stored in Members stay
  // valid; every Member holding one of these texts points at the same object.
  static const json none = "StateValueFilterNone";
  static const json adaptive = "StateValueFilterAdaptive";
  if (text == "StateValueFilterNone") return &none;
  if (text == "StateValueFilterAdaptive") return &adaptive;
  return nullptr;
}

}  // namespace

// A 36-character UUID fits in small_ and sets size_ to 36; a 41-byte text goes to long_ with size_
// set to ON_HEAP, a value no in-place size (at most 40) can take, so view() picks the storage from
// size_ alone.
void RawStateVal::IdText::assign(std::string_view text) {
  if (text.size() <= small_.size()) {
    std::memcpy(small_.data(), text.data(), text.size());
    size_ = static_cast<std::uint8_t>(text.size());
    long_.clear();
  } else {
    long_.assign(text);
    size_ = ON_HEAP;
  }
}

void RawStateVal::Member::set_text(std::string_view text) {
  // get() looks at shared_ first, so dropping own_ only frees the earlier value, while emplace()
  // clears shared_ so that the own copy is the one seen.
  if (const json* c = shared_text(text)) {
    shared_ = c;
    own_.reset();
  } else {
    emplace() = text;
  }
}

// Only strings can match a shared constant; every other JSON kind is copied.
void RawStateVal::Member::set(const json& v) {
  if (v.is_string())
    set_text(v.get_ref<const std::string&>());
  else
    emplace() = v;
}

// Compares values, not storage: a shared "StateValueFilterNone" equals an own copy of that text,
// two empty Members are equal, and an empty Member differs from a set one.
bool operator==(const RawStateVal::Member& a, const RawStateVal::Member& b) {
  const json* x = a.get();
  const json* y = b.get();
  return x == nullptr || y == nullptr ? x == y : *x == *y;
}

namespace {

// A template so that a const RawStateVal yields a const Member* and a mutable one a Member*;
// "stateTypeId" and unknown names give nullptr.
template <class Raw>
auto* member_named(Raw& raw, std::string_view name) {
  return name == "value"      ? &raw.value
         : name == "filter"   ? &raw.filter
         : name == "minValue" ? &raw.minValue
         : name == "maxValue" ? &raw.maxValue
                              : nullptr;
}

}  // namespace

const json* RawStateVal::member(std::string_view name) const {
  const Member* m = member_named(*this, name);
  return m != nullptr ? m->get() : nullptr;
}

RawStateVal::Member* RawStateVal::slot(std::string_view name) { return member_named(*this, name); }

RawStateVal RawStateVal::from_json(const json& obj, std::string_view where) {
  if (!obj.is_object())
    throw TypeError(fmt::format("{}: expected an object, got {}", where, json_type_name(obj)));
  const auto id = obj.find("stateTypeId");
  if (id == obj.end()) throw KeyError(fmt::format("{}: missing key 'stateTypeId'", where));
  if (!id->is_string())
    throw TypeError(fmt::format("{}: 'stateTypeId' must be a string, got {}", where,
                                json_type_name(*id)));
  RawStateVal raw;
  raw.stateTypeId.assign(id->get_ref<const std::string&>());
  // Keys other than the four members are dropped because slot returns nullptr for them,
  // "stateTypeId" included, which was already taken above.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (Member* m = raw.slot(it.key())) m->set(*it);
  return raw;
}

json RawStateVal::to_json() const {
  json obj = json::object();
  obj["stateTypeId"] = stateTypeId.view();
  // A member nymea left out stays out of the object, so from_json followed by to_json gives back
  // the keys that were read.
  for (const char* name : {"value", "filter", "minValue", "maxValue"})
    if (const json* m = member(name)) obj[name] = *m;
  return obj;
}

json to_json(const RawStateVals& values) {
  json list = json::array();
  for (const auto& v : values) list.push_back(v.to_json());
  return list;
}

namespace state_vals_detail {

namespace {

std::string wrong_kind(const char* expected, const json& v) {
  return fmt::format("expected {}, got {}", expected, json_type_name(v));
}

}  // namespace

std::optional<std::string> AnyJson::convert(const json& v, type& out) {
  out = v;
  return std::nullopt;
}

std::optional<std::string> Boolean::convert(const json& v, type& out) {
  if (!v.is_boolean()) return wrong_kind("a boolean", v);
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> Integer::convert(const json& v, type& out) {
  // Unsigned is tested first because only that kind can hold values above the int64 maximum; 2^63
  // arrives here and is refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fmt::format("{} is beyond the signed 64-bit range", u);
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  // For example 2.5 gives 2, 3.5 gives 4 and -0.5 gives 0.
  if (v.is_number_float()) {
    // Half to even under the default rounding mode.
    const double r = std::nearbyint(v.get<double>());
    // [-2^63, 2^63): both bounds are exact doubles; NaN fails the test too.
    constexpr double lo = -9223372036854775808.0;
    constexpr double hi = 9223372036854775808.0;
    // 2^63 itself is refused because the largest int64 is 2^63-1; the test must come before the
    // cast, which is undefined for values out of range.
    if (!(r >= lo && r < hi))
      return fmt::format("{} is beyond the signed 64-bit range", tavrik::repr(v.get<double>()));
    out = static_cast<std::int64_t>(r);
    return std::nullopt;
  }
  return wrong_kind("an integer", v);
}

std::optional<std::string> Number::convert(const json& v, type& out) {
  if (!v.is_number()) return wrong_kind("a number", v);
  out = v.get<double>();
  return std::nullopt;
}

std::optional<std::string> Text::convert(const json& v, type& out) {
  if (!v.is_string()) return wrong_kind("a string", v);
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> Object::convert(const json& v, type& out) {
  if (!v.is_object()) return wrong_kind("an object", v);
  out = v;
  return std::nullopt;
}

void fail_not_object(std::string_view kind, const json& obj) {
  throw ValidationError(fmt::format("{}: expected an object, got {}", kind, json_type_name(obj)));
}

// For example "IntStateVal: invalid fields: value: field required; filter: expected a string, got
// number".
void fail(std::string_view kind, const std::vector<std::string>& errors) {
  throw ValidationError(fmt::format("{}: invalid {}: {}", kind,
                                    errors.size() == 1 ? "field" : "fields",
                                    fmt::join(errors, "; ")));
}

// These build the "name=value" parts that each record's repr joins.
std::string field_text(const char* name, const json& v) { return fmt::format("{}={}", name, tavrik::repr(v)); }
std::string field_text(const char* name, bool v) { return fmt::format("{}={}", name, tavrik::repr(v)); }
std::string field_text(const char* name, std::int64_t v) { return fmt::format("{}={}", name, tavrik::repr(v)); }
std::string field_text(const char* name, double v) { return fmt::format("{}={}", name, tavrik::repr(v)); }
std::string field_text(const char* name, const std::string& v) {
  return fmt::format("{}={}", name, tavrik::repr(v));
}

namespace {

// With held 5, raw 5.0 converts to 5 and matches; raw "5" fails to convert, so the answer is false
// rather than an exception.
template <class Conv>
bool same(const typename Conv::type& held, const json& raw) {
  typename Conv::type converted{};
  if (Conv::convert(raw, converted)) return false;
  return converted == held;
}

}  // namespace

}  // namespace state_vals_detail

namespace d = state_vals_detail;

// JSON equality compares numbers by value, whatever their kind.
bool StateVal::same_value(const json& raw) const { return raw == value; }
// Each typed record compares through its field's conversion, so an integer record holding 5 treats
// raw 4.6 as equal after rounding.
bool BoolStateVal::same_value(const json& raw) const { return d::same<d::Boolean>(value, raw); }
bool IntMinStateVal::same_value(const json& raw) const { return d::same<d::Integer>(value, raw); }
bool IntRangeStateVal::same_value(const json& raw) const { return d::same<d::Integer>(value, raw); }
bool FloatRangeStateVal::same_value(const json& raw) const { return d::same<d::Number>(value, raw); }
bool IntStateVal::same_value(const json& raw) const { return d::same<d::Integer>(value, raw); }
bool StrStateVal::same_value(const json& raw) const { return d::same<d::Text>(value, raw); }
bool FloatStateVal::same_value(const json& raw) const { return d::same<d::Number>(value, raw); }
bool DictStateVal::same_value(const json& raw) const { return d::same<d::Object>(value, raw); }

}  // namespace tavrik
