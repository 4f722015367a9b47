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
//
// The records are built either from a JSON object or from a `RawStateVal`,
// the form in which the nymea client hands over a thing's state values (each
// member as nymea sent it, without a JSON object around them); both give the
// same record and the same errors.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavrik/core/json.hpp"

namespace tavrik {

// One object of nymea's state-value list (Integrations.GetStateValues) as the
// nymea client hands it over: its state type id, always a text, and the
// members the records read, each exactly as nymea sent it (none: nymea left
// it out). Members no record reads ("possibleValues", ...) are not kept.
// Decoding a reply into these costs an allocation or two per state where a
// JSON object costs a dozen; the device registry reads them every cycle.
struct RawStateVal {
  // The state type id: a text kept in place up to 40 bytes (a UUID, braces
  // included), on the heap only when longer.
  class IdText {
   public:
    IdText() = default;
    IdText(std::string_view text) { assign(text); }  // NOLINT: a text
    void assign(std::string_view text);
    std::string_view view() const {
      return size_ == ON_HEAP ? std::string_view(long_) : std::string_view(small_.data(), size_);
    }
    operator std::string_view() const { return view(); }  // NOLINT: a text
    std::string str() const { return std::string(view()); }
    friend bool operator==(const IdText& a, const IdText& b) { return a.view() == b.view(); }
    friend bool operator==(const IdText& a, std::string_view b) { return a.view() == b; }

   private:
    static constexpr std::uint8_t ON_HEAP = 0xFF;
    std::array<char, 40> small_{};
    std::uint8_t size_ = 0;
    std::string long_;
  };

  // One member: none, a JSON value of its own, or a shared constant for a
  // text that every state value repeats (nymea's StateValueFilter names),
  // which is not copied.
  class Member {
   public:
    // The value; nullptr when there is none.
    const json* get() const { return shared_ != nullptr ? shared_ : own_ ? &*own_ : nullptr; }
    bool has_value() const { return get() != nullptr; }
    // Sets a value of its own, null to begin with, and gives it for filling.
    json& emplace() {
      shared_ = nullptr;
      return own_.emplace();
    }
    // Sets a text (a shared constant when there is one for it).
    void set_text(std::string_view text);
    void set(const json& v);
    void reset() {
      shared_ = nullptr;
      own_.reset();
    }
    // Equal values (or none on both sides), however they are held.
    friend bool operator==(const Member& a, const Member& b);

   private:
    const json* shared_ = nullptr;
    std::optional<json> own_;
  };

  IdText stateTypeId;
  Member value;
  Member filter;
  Member minValue;
  Member maxValue;

  // The value of member `name` ("value", "filter", "minValue" or "maxValue");
  // nullptr when nymea left it out or for any other name.
  const json* member(std::string_view name) const;
  // The member `name` for a decoder; nullptr for a name no record reads (and
  // for "stateTypeId", which is a plain text).
  Member* slot(std::string_view name);

  // From one object of the list. TypeError when `obj` is no object or its
  // "stateTypeId" is no text, KeyError when it has none; `where` starts the
  // message ("state value: missing key 'stateTypeId'").
  static RawStateVal from_json(const json& obj, std::string_view where = "state value");
  // The object again: "stateTypeId" and the members nymea sent.
  json to_json() const;

  friend bool operator==(const RawStateVal&, const RawStateVal&) = default;
};

// A thing's state values in nymea's order.
using RawStateVals = std::vector<RawStateVal>;

// The list as JSON (for texts and tests).
json to_json(const RawStateVals& values);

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

// The member `name` of a raw state value (an object, or a RawStateVal), or
// nullptr when it has none.
inline const json* member(const json& obj, const char* name) {
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}
inline const json* member(const RawStateVal& raw, const char* name) { return raw.member(name); }

// Takes the field `name` from `obj` into `out`; records a failure in `errors`.
template <class Conv>
void take(const json& obj, const char* name, typename Conv::type& out,
          std::vector<std::string>& errors) {
  const json* v = member(obj, name);
  if (v == nullptr) {
    errors.push_back(std::string(name) + ": field required");
    return;
  }
  if (auto problem = Conv::convert(*v, out)) errors.push_back(std::string(name) + ": " + *problem);
}
template <class Conv>
void take(const RawStateVal& raw, const char* name, typename Conv::type& out,
          std::vector<std::string>& errors) {
  if constexpr (std::is_same_v<typename Conv::type, std::string>) {
    if (std::strcmp(name, "stateTypeId") == 0) {  // always a text here
      out = raw.stateTypeId.view();
      return;
    }
  }
  const json* v = raw.member(name);
  if (v == nullptr) {
    errors.push_back(std::string(name) + ": field required");
    return;
  }
  if (auto problem = Conv::convert(*v, out)) errors.push_back(std::string(name) + ": " + *problem);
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
    /* Builds the record from a JSON object or a RawStateVal; throws                  \
       ValidationError. */                                                             \
    explicit Name(const json& obj) {                                                   \
      if (!obj.is_object()) state_vals_detail::fail_not_object(#Name, obj);            \
      take_fields(obj);                                                                \
    }                                                                                  \
    explicit Name(const RawStateVal& obj) { take_fields(obj); }                        \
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
                                                                                       \
   private:                                                                            \
    template <class Source>                                                            \
    void take_fields(const Source& obj) {                                              \
      std::vector<std::string> errors;                                                 \
      FIELDS(TAVRIK_SV_TAKE)                                                           \
      if (!errors.empty()) state_vals_detail::fail(#Name, errors);                     \
    }                                                                                  \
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
