/*
 * Tests how each state-value record kind builds from a nymea state value object, converts and
 * checks its value, prints itself and compares with raw values and with other records. The helper
 * raw() makes the object, built_value() builds a record from it either directly or through
 * RawStateVal::from_json, and outcome() turns the result into JSON text or a "fails: " message.
 * The coercion table runs every case through both build paths and requires them to agree. The
 * other tests cover repr field order, access through StateValRecord, same_value conversion, record
 * equality, and which members RawStateVal keeps.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tavrik/core/errors.hpp"
#include "tavrik/records/state_vals.hpp"
#include "tavrik/core/text.hpp"

using namespace tavrik;

namespace {

// Default stateTypeId that raw() adds; the tests compare state_type_id(), repr and RawStateVal
// against it.
const char* const ID = "8c7ac4f7-4c7d-4d1a-9d0f-1f2a3b4c5d6e";

// A nymea state value object with the given members added to the usual two.
json raw(const std::string& members) {
  // `members` is a comma-separated member list without braces. For example, raw(R"("value": 5)")
  // gives {"value": 5, "filter": "StateValueFilterNone", "stateTypeId": ID}. Malformed text throws
  // the json library's parse error, not ValidationError, so outcome() lets it through.
  json obj = json::parse("{" + members + "}");
  // Defaults are added only when the key is absent, so a case can set filter or stateTypeId to
  // null or another value. A missing filter has to be erased afterwards, as no_filter does.
  if (!obj.contains("filter")) obj["filter"] = "StateValueFilterNone";
  if (!obj.contains("stateTypeId")) obj["stateTypeId"] = ID;
  return obj;
}

// Built from the object, or from the RawStateVal the nymea client would
// hand over for it.
template <class R>
std::string built_value(const json& obj, bool via_raw) {
  // Both paths end in value_json() and json_text(), so an int record prints "5" and a float record
  // prints "50.0".
  return json_text((via_raw ? R(RawStateVal::from_json(obj)) : R(obj)).value_json());
}

// The value as JSON text (so 5 and 5.0 differ), or "fails: <message>".
using Builder = std::function<std::string(const json&, bool)>;
// Only ValidationError becomes text. Any other exception leaves the test as an error, so a case
// that expects "fails" must fail validation, not some other way.
std::string outcome(const Builder& build, const json& obj, bool via_raw = false) {
  try {
    return build(obj, via_raw);
  } catch (const ValidationError& e) {
    return std::string("fails: ") + e.what();
  }
}

struct Case {
  const char* kind;
  Builder build;
  json input;
  // A "fails" case passes only if the message starts with "fails: " and contains each listed field
  // followed by a colon.
  const char* want;  // value text, or "fails" with the field(s) the error must name
  std::vector<const char*> fields = {};
};

}  // namespace

TEST(StateVals, CoercionTable) {
  const Builder Int = built_value<IntStateVal>, Float = built_value<FloatStateVal>,
                Bool = built_value<BoolStateVal>, Str = built_value<StrStateVal>,
                Dict = built_value<DictStateVal>, Base = built_value<StateVal>,
                IntRange = built_value<IntRangeStateVal>, FloatRange = built_value<FloatRangeStateVal>,
                IntMin = built_value<IntMinStateVal>;
  // raw() always adds a filter, so the "missing filter" cases take this object and erase it.
  json no_filter = raw(R"("value": 5)");
  no_filter.erase("filter");
  // Integer kinds round halves to even (5.5 → 6, 6.5 → 6, -2.5 → -2) and reject anything outside
  // int64, from 2^63 up. Range kinds need both bounds but do not limit the value: 150 with bounds
  // 0..100 is kept.
  const std::vector<Case> cases = {
      {"int 5", Int, raw(R"("value": 5)"), "5"},
      {"int 5.0", Int, raw(R"("value": 5.0)"), "5"},
      {"int 5.5 rounds to even", Int, raw(R"("value": 5.5)"), "6"},
      {"int 6.5 rounds to even", Int, raw(R"("value": 6.5)"), "6"},
      {"int -2.5", Int, raw(R"("value": -2.5)"), "-2"},
      {"int 5.4999", Int, raw(R"("value": 5.4999)"), "5"},
      {"int max", Int, raw(R"("value": 9223372036854775807)"), "9223372036854775807"},
      {"int min", Int, raw(R"("value": -9223372036854775808)"), "-9223372036854775808"},
      {"int 2^63", Int, raw(R"("value": 9223372036854775808)"), "fails", {"value"}},
      {"int 2^64-1", Int, raw(R"("value": 18446744073709551615)"), "fails", {"value"}},
      {"int 2^64", Int, raw(R"("value": 18446744073709551616)"), "fails", {"value"}},
      {"int 1e20", Int, raw(R"("value": 1e20)"), "fails", {"value"}},
      {"int -1e20", Int, raw(R"("value": -1e20)"), "fails", {"value"}},
      {"int null", Int, raw(R"("value": null)"), "fails", {"value"}},
      {"int bool", Int, raw(R"("value": true)"), "fails", {"value"}},
      {"int text", Int, raw(R"("value": "5")"), "fails", {"value"}},
      {"int object", Int, raw(R"("value": {"a": 1})"), "fails", {"value"}},
      {"int missing value", Int, raw(R"("x": 1)"), "fails", {"value"}},
      {"int missing filter", Int, no_filter, "fails", {"filter"}},
      {"float 50", Float, raw(R"("value": 50)"), "50.0"},
      {"float 1e20", Float, raw(R"("value": 1e20)"), "1e+20"},
      {"float 2^64", Float, raw(R"("value": 18446744073709551616)"), "1.8446744073709552e+19"},
      {"float bool", Float, raw(R"("value": false)"), "fails", {"value"}},
      {"float null", Float, raw(R"("value": null)"), "fails", {"value"}},
      {"float missing filter", Float, no_filter, "fails", {"filter"}},
      {"bool true", Bool, raw(R"("value": true)"), "true"},
      {"bool 1", Bool, raw(R"("value": 1)"), "fails", {"value"}},
      {"bool text", Bool, raw(R"("value": "true")"), "fails", {"value"}},
      {"str", Str, raw(R"("value": "Standard")"), "\"Standard\""},
      {"str number", Str, raw(R"("value": 5)"), "fails", {"value"}},
      {"dict", Dict, raw(R"("value": {"2024-01-01T00:00:00Z": 0.31, "n": {"x": [1, null]}})"),
       R"({"2024-01-01T00:00:00Z": 0.31, "n": {"x": [1, null]}})"},
      {"dict empty", Dict, raw(R"("value": {})"), "{}"},
      {"dict array", Dict, raw(R"("value": [1, 2])"), "fails", {"value"}},
      {"dict null", Dict, raw(R"("value": null)"), "fails", {"value"}},
      {"base null", Base, raw(R"("value": null)"), "null"},
      {"base any", Base, raw(R"("value": [1, "a"])"), R"([1, "a"])"},
      {"base missing value", Base, raw(R"("x": 1)"), "fails", {"value"}},
      {"base missing filter", Base, no_filter, "fails", {"filter"}},
      {"filter null", Int, raw(R"("value": 1, "filter": null)"), "fails", {"filter"}},
      {"stateTypeId number", Int, raw(R"("value": 1, "stateTypeId": 7)"), "fails", {"stateTypeId"}},
      {"int range", IntRange, raw(R"("value": 50, "minValue": 0, "maxValue": 100)"), "50"},
      {"int range outside bounds", IntRange, raw(R"("value": 150, "minValue": 0, "maxValue": 100)"),
       "150"},
      {"int range no bounds", IntRange, raw(R"("value": 50)"), "fails", {"maxValue", "minValue"}},
      {"int range float bound", IntRange, raw(R"("value": 5, "minValue": 0.5, "maxValue": "x")"),
       "fails", {"maxValue"}},
      {"float range", FloatRange, raw(R"("value": 50, "minValue": 0, "maxValue": 100)"), "50.0"},
      {"float range no bounds", FloatRange, raw(R"("value": 50)"), "fails", {"maxValue", "minValue"}},
      {"int min", IntMin, raw(R"("value": 3, "minValue": 1)"), "3"},
      {"int min no bound", IntMin, raw(R"("value": 3, "maxValue": 1)"), "fails", {"minValue"}},
      {"null everything", Int, json::parse(R"({"value": null, "filter": null, "stateTypeId": null})"),
       "fails", {"value", "filter", "stateTypeId"}},
      {"not an object", Int, json::array({1}), "fails", {}},
  };
  // Each case is built directly first; when stateTypeId is text, it is also built through
  // RawStateVal.
  for (const auto& c : cases) {
    const std::string got = outcome(c.build, c.input);
    // The registry's form of the same object (one with a text stateTypeId,
    // as the client guarantees) builds the same record or fails the same way.
    if (c.input.is_object() && c.input.value("stateTypeId", json()).is_string())
      EXPECT_EQ(outcome(c.build, c.input, true), got) << c.kind << " from a RawStateVal";
    // Successful cases compare exact text, so "5" and "5.0" count as different results.
    if (std::string(c.want) != "fails") {
      EXPECT_EQ(got, c.want) << c.kind;
      continue;
    }
    // rfind with position 0 only matches at the start, so this checks the "fails: " prefix.
    EXPECT_EQ(got.rfind("fails: ", 0), 0u) << c.kind << " gave " << got;
    // Each named field is searched for as "field:". For example, "int range no bounds" needs both
    // "maxValue:" and "minValue:" in one message.
    for (const char* field : c.fields)
      EXPECT_NE(got.find(std::string(field) + ":"), std::string::npos) << c.kind << ": " << got;
  }
}

TEST(StateVals, FieldsOrderTextFormAndUndeclaredKeys) {
  // "unit" and the capitalised "Value" are undeclared keys; the record ignores them and reads only
  // "value".
  const json obj = raw(R"("value": 7.5, "minValue": 0, "maxValue": 10, "unit": "W", "Value": 1)");
  // The integer bounds 0 and 10 are held as doubles.
  const FloatRangeStateVal r(obj);
  EXPECT_EQ(r.value, 7.5);
  EXPECT_EQ(r.minValue, 0.0);
  EXPECT_EQ(r.maxValue, 10.0);
  EXPECT_EQ(r.filter, "StateValueFilterNone");
  EXPECT_EQ(r.stateTypeId, ID);
  // repr lists value, filter and stateTypeId first, then maxValue before minValue. Text is
  // single-quoted and floats keep ".0".
  EXPECT_EQ(repr(r), std::string("FloatRangeStateVal(value=7.5, filter='StateValueFilterNone', "
                                 "stateTypeId='") + ID + "', maxValue=10.0, minValue=0.0)");
  // The same object builds the plain variant, which ignores the bounds.
  EXPECT_EQ(FloatStateVal(obj).value, 7.5);
  // A kind without bounds prints only the three common fields.
  EXPECT_EQ(repr(IntStateVal(raw(R"("value": 2)"))),
            std::string("IntStateVal(value=2, filter='StateValueFilterNone', stateTypeId='") + ID + "')");
  // Bool prints as True. "BoolStateVal(value=True, " is 25 characters, so only the part before
  // filter is compared.
  EXPECT_EQ(repr(BoolStateVal(raw(R"("value": true)"))).substr(0, 25), "BoolStateVal(value=True, ");
}

TEST(StateVals, CommonAccessEqualityAndComparisonWithRawValues) {
  const IntStateVal i(raw(R"("value": 5.5)"));
  const FloatStateVal f(raw(R"("value": 5)"));
  const StateVal b(raw(R"("value": 5)"));
  const DictStateVal d(raw(R"("value": {"a": 1})"));

  // Four different kinds are reached through StateValRecord pointers, and each must report the
  // same id.
  const std::vector<const StateValRecord*> all = {&i, &f, &b, &d};
  for (const auto* r : all) EXPECT_EQ(r->state_type_id(), ID) << r->kind();
  EXPECT_EQ(i.kind(), "IntStateVal");

  // The typed value a change signal carries.
  EXPECT_EQ(std::any_cast<std::int64_t>(i.value_any()), 6);
  // std::any_cast needs the exact held type: std::int64_t for Int, double for Float, json for
  // Dict. Any other type throws std::bad_any_cast.
  EXPECT_EQ(std::any_cast<double>(f.value_any()), 5.0);
  EXPECT_EQ(std::any_cast<json>(d.value_any()), json::parse(R"({"a": 1})"));
  // value_json() keeps the integer/float distinction that the held type has.
  EXPECT_TRUE(i.value_json().is_number_integer());
  EXPECT_TRUE(f.value_json().is_number_float());

  // Raw values compare after the record's own conversion.
  EXPECT_TRUE(f.same_value(json(5)));
  EXPECT_TRUE(f.same_value(json(5.0)));
  EXPECT_FALSE(f.same_value(json(5.1)));
  EXPECT_TRUE(i.same_value(json(5.5)));  // held 6: an unchanged 5.5 is no change
  EXPECT_TRUE(i.same_value(json(6)));
  EXPECT_FALSE(i.same_value(json(7)));
  // A value the record cannot convert, such as the text "6" or null, compares as unequal rather
  // than throwing.
  EXPECT_FALSE(i.same_value(json("6")));
  EXPECT_FALSE(i.same_value(json(nullptr)));
  // The base record holds raw JSON, so 5 and 5.0 compare equal but true does not equal 5.
  EXPECT_TRUE(b.same_value(json(5.0)));
  EXPECT_FALSE(b.same_value(json(true)));
  // Dict values compare as JSON, so a nested 1 equals 1.0.
  EXPECT_TRUE(d.same_value(json::parse(R"({"a": 1.0})")));
  EXPECT_FALSE(d.same_value(json::parse(R"({"a": 2})")));

  // Equality: same kind, all fields equal.
  EXPECT_EQ(i, IntStateVal(raw(R"("value": 6)")));
  // Each of these records differs from i in one field only: value, stateTypeId or filter.
  EXPECT_FALSE(i == IntStateVal(raw(R"("value": 7)")));
  EXPECT_FALSE(i == IntStateVal(raw(R"("value": 6, "stateTypeId": "other")")));
  EXPECT_FALSE(i == IntStateVal(raw(R"("value": 6, "filter": "StateValueFilterAdaptive")")));
}

TEST(StateVals, RawStateValKeepsWhatTheRecordsRead) {
  // possibleValues and x are present to show that RawStateVal drops members the records do not
  // read.
  const json obj = raw(R"("value": {"a": [1]}, "minValue": 0, "maxValue": null, "possibleValues": [1],
                          "x": 2)");
  const RawStateVal v = RawStateVal::from_json(obj);
  EXPECT_EQ(v.stateTypeId, ID);
  // to_json() keeps value, minValue, maxValue (even when null), filter and stateTypeId, and
  // nothing else.
  EXPECT_EQ(v.to_json(), raw(R"("value": {"a": [1]}, "minValue": 0, "maxValue": null)"));
  EXPECT_EQ(RawStateVal::from_json(v.to_json()), v);
  // member() returns nullptr for dropped keys, and also for stateTypeId, which is held in its own
  // field.
  EXPECT_EQ(v.member("possibleValues"), nullptr);
  EXPECT_EQ(v.member("stateTypeId"), nullptr);
  // An id longer than a UUID with braces is kept whole.
  const std::string long_id(100, 'i');
  // A 100-character id is kept whole.
  EXPECT_EQ(RawStateVal::from_json(raw(R"("stateTypeId": ")" + long_id + "\"")).stateTypeId, long_id);

  // nymea's filter names are shared, not copied; equal whichever way held.
  RawStateVal shared = v;
  RawStateVal own = v;
  // filter is an optional. Emplacing a string equal to the held name still compares equal, so
  // equality looks at the text, not at how it is held.
  own.filter.emplace() = "StateValueFilterNone";
  EXPECT_EQ(shared, own);
  own.filter.emplace() = "StateValueFilterAdaptive";
  EXPECT_NE(shared, own);
  // An empty filter differs from any held name.
  own.filter.reset();
  EXPECT_NE(shared, own);

  // Structural problems raise TypeError or KeyError, not ValidationError: a non-object, a missing
  // stateTypeId, or a stateTypeId that is not text.
  EXPECT_THROW(RawStateVal::from_json(json::array()), TypeError);
  EXPECT_THROW(RawStateVal::from_json(json{{"value", 1}}), KeyError);
  EXPECT_THROW(RawStateVal::from_json(json{{"stateTypeId", 1}}), TypeError);
}
