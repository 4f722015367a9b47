// State value records: one value of one state of a nymea thing, as one object
// of nymea's state-value list delivers it, e.g.
//   {"filter": "StateValueFilterNone", "stateTypeId": "<uuid>", "value": 50}
//
// `StateVal` keeps `value` as any JSON value (null included); the variants type
// it and the range variants add their bounds. Each record is built from a JSON
// object: every declared field is taken from the key of exactly its name, keys
// the record does not declare are ignored, and a missing field or a value that
// cannot be converted fails with ValidationError naming the field(s). There are
// no defaults and JSON null fits no typed field.
//
// Conversions:
//   integer fields  an integral JSON number as is; a number with a fraction is
//                   rounded half to even (nymea reports some integer states as
//                   doubles); a value beyond the signed 64-bit range fails
//   double fields   any JSON number
//   bool fields     JSON true / false only
//   text fields     JSON strings only
//   DictStateVal    a JSON object, held unchanged
//
// Every record offers, through the common interface `StateValRecord`, its
// state type id, its value as JSON and as the typed `std::any` that a change
// signal carries, a comparison with a raw nymea value, and its text form.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik/core/json.hpp"

namespace tavrik {

// Read access common to every state value record.
class StateValRecord {
 public:
  virtual ~StateValRecord() = default;

  // The record's kind, e.g. "IntRangeStateVal".
  virtual std::string_view kind() const = 0;
  // nymea's state type id (also the action type id when the state is written).
  virtual const std::string& state_type_id() const = 0;
  // The value as JSON: an integer field gives a JSON integer, a double field a
  // JSON float.
  virtual json value_json() const = 0;
  // The typed value, as a change signal carries it: bool, std::int64_t,
  // double, std::string or json (the base record and DictStateVal).
  virtual std::any value_any() const = 0;
  // Whether a raw nymea value, converted by this record's rules, equals the
  // held value. Numbers compare by value (5 equals 5.0); a raw value that the
  // record could not take is different.
  virtual bool same_value(const json& raw) const = 0;
  // Text form, e.g. IntStateVal(value=50, filter='StateValueFilterNone', stateTypeId='id').
  virtual std::string repr() const = 0;

 protected:
  StateValRecord() = default;
  StateValRecord(const StateValRecord&) = default;
  StateValRecord(StateValRecord&&) noexcept = default;
  StateValRecord& operator=(const StateValRecord&) = default;
  StateValRecord& operator=(StateValRecord&&) noexcept = default;
};

namespace state_vals_detail {

// One conversion per field kind: `type` is the C++ type of the field; `convert`
// gives nothing on success and the reason otherwise.
struct AnyJson {
  using type = json;
  static std::optional<std::string> convert(const json& v, type& out);
};
struct Boolean {
  using type = bool;
  static std::optional<std::string> convert(const json& v, type& out);
};
struct Integer {
  using type = std::int64_t;
  static std::optional<std::string> convert(const json& v, type& out);
};
struct Number {
  using type = double;
  static std::optional<std::string> convert(const json& v, type& out);
};
struct Text {
  using type = std::string;
  static std::optional<std::string> convert(const json& v, type& out);
};
struct Object {
  using type = json;
  static std::optional<std::string> convert(const json& v, type& out);
};

// Takes the field `name` from `obj` into `out`; records a failure in `errors`.
template <class Conv>
void take(const json& obj, const char* name, typename Conv::type& out,
          std::vector<std::string>& errors) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    errors.push_back(std::string(name) + ": field required");
    return;
  }
  if (auto problem = Conv::convert(*it, out)) errors.push_back(std::string(name) + ": " + *problem);
}

[[noreturn]] void fail_not_object(std::string_view kind, const json& obj);
[[noreturn]] void fail(std::string_view kind, const std::vector<std::string>& errors);
std::string field_text(const char* name, const json& v);
std::string field_text(const char* name, bool v);
std::string field_text(const char* name, std::int64_t v);
std::string field_text(const char* name, double v);
std::string field_text(const char* name, const std::string& v);

}  // namespace state_vals_detail

// Field lists, in declaration order: F(conversion, name).
#define TAVRIK_STATE_VAL_FIELDS(F) \
  F(AnyJson, value) F(Text, filter) F(Text, stateTypeId)
#define TAVRIK_BOOL_STATE_VAL_FIELDS(F) \
  F(Boolean, value) F(Text, filter) F(Text, stateTypeId)
#define TAVRIK_INT_MIN_STATE_VAL_FIELDS(F) \
  F(Integer, value) F(Text, filter) F(Text, stateTypeId) F(Integer, minValue)
#define TAVRIK_INT_RANGE_STATE_VAL_FIELDS(F) \
  F(Integer, value) F(Text, filter) F(Text, stateTypeId) F(Integer, maxValue) F(Integer, minValue)
#define TAVRIK_FLOAT_RANGE_STATE_VAL_FIELDS(F) \
  F(Number, value) F(Text, filter) F(Text, stateTypeId) F(Number, maxValue) F(Number, minValue)
#define TAVRIK_INT_STATE_VAL_FIELDS(F) \
  F(Integer, value) F(Text, filter) F(Text, stateTypeId)
#define TAVRIK_STR_STATE_VAL_FIELDS(F) \
  F(Text, value) F(Text, filter) F(Text, stateTypeId)
#define TAVRIK_FLOAT_STATE_VAL_FIELDS(F) \
  F(Number, value) F(Text, filter) F(Text, stateTypeId)
#define TAVRIK_DICT_STATE_VAL_FIELDS(F) \
  F(Object, value) F(Text, filter) F(Text, stateTypeId)

#define TAVRIK_SV_DECLARE(conv, name) typename state_vals_detail::conv::type name{};
#define TAVRIK_SV_TAKE(conv, name) \
  state_vals_detail::take<state_vals_detail::conv>(obj, #name, name, errors);
#define TAVRIK_SV_EQUAL(conv, name) &&a.name == b.name
#define TAVRIK_SV_TEXT(conv, name) parts.push_back(state_vals_detail::field_text(#name, name));

#define TAVRIK_DEFINE_STATE_VAL(Name, FIELDS)                                          \
  class Name final : public StateValRecord {                                           \
   public:                                                                             \
    FIELDS(TAVRIK_SV_DECLARE)                                                          \
                                                                                       \
    /* Builds the record from a JSON object; throws ValidationError. */                \
    explicit Name(const json& obj) {                                                   \
      if (!obj.is_object()) state_vals_detail::fail_not_object(#Name, obj);            \
      std::vector<std::string> errors;                                                 \
      FIELDS(TAVRIK_SV_TAKE)                                                           \
      if (!errors.empty()) state_vals_detail::fail(#Name, errors);                     \
    }                                                                                  \
    Name(const Name&) = default;                                                       \
    Name(Name&&) noexcept = default;                                                   \
    Name& operator=(const Name&) = default;                                            \
    Name& operator=(Name&&) noexcept = default;                                        \
                                                                                       \
    std::string_view kind() const override { return #Name; }                           \
    const std::string& state_type_id() const override { return stateTypeId; }          \
    json value_json() const override { return json(value); }                           \
    std::any value_any() const override { return std::any(value); }                    \
    bool same_value(const json& raw) const override;                                   \
    std::string repr() const override {                                                \
      std::vector<std::string> parts;                                                  \
      FIELDS(TAVRIK_SV_TEXT)                                                           \
      std::string out(#Name "(");                                                      \
      for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i]; \
      return out + ")";                                                                \
    }                                                                                  \
    friend bool operator==(const Name& a, const Name& b) { return true FIELDS(TAVRIK_SV_EQUAL); } \
  };

TAVRIK_DEFINE_STATE_VAL(StateVal, TAVRIK_STATE_VAL_FIELDS)
TAVRIK_DEFINE_STATE_VAL(BoolStateVal, TAVRIK_BOOL_STATE_VAL_FIELDS)
TAVRIK_DEFINE_STATE_VAL(IntMinStateVal, TAVRIK_INT_MIN_STATE_VAL_FIELDS)
TAVRIK_DEFINE_STATE_VAL(IntRangeStateVal, TAVRIK_INT_RANGE_STATE_VAL_FIELDS)
TAVRIK_DEFINE_STATE_VAL(FloatRangeStateVal, TAVRIK_FLOAT_RANGE_STATE_VAL_FIELDS)
TAVRIK_DEFINE_STATE_VAL(IntStateVal, TAVRIK_INT_STATE_VAL_FIELDS)
TAVRIK_DEFINE_STATE_VAL(StrStateVal, TAVRIK_STR_STATE_VAL_FIELDS)
TAVRIK_DEFINE_STATE_VAL(FloatStateVal, TAVRIK_FLOAT_STATE_VAL_FIELDS)
TAVRIK_DEFINE_STATE_VAL(DictStateVal, TAVRIK_DICT_STATE_VAL_FIELDS)

#undef TAVRIK_DEFINE_STATE_VAL
#undef TAVRIK_SV_DECLARE
#undef TAVRIK_SV_TAKE
#undef TAVRIK_SV_EQUAL
#undef TAVRIK_SV_TEXT

}  // namespace tavrik
