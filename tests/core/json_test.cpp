// The JSON kit: the one nesting rule of every reader, and the writers and
// converters that walk values of any depth.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/text.hpp"

using namespace tavrik;

namespace {

// `levels` nested arrays around `inner`.
std::string nested(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// `levels` nested objects {"k": ...} around 1.
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"k\": ";
  text += "1";
  text.append(levels, '}');
  return text;
}

// A value `levels` arrays deep, built without reading a text.
template <class J>
J built_deep(std::size_t levels) {
  J root = J::array();
  J* inner = &root;
  for (std::size_t i = 1; i < levels; ++i) {
    inner->push_back(J::array());
    inner = &inner->back();
  }
  inner->push_back(1);
  return root;
}

// Counts the containers a SAX reader is shown.
struct CountingSax : nlohmann::json_sax<ordered_json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++opened, true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return ++opened, true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  std::size_t opened = 0;
};

// Every reader of the kit on one text: the error text when it refuses it,
// "" when it reads it. The readers must agree.
std::string refusal(const std::string& text) {
  std::string said[4];
  try {
    parse_json(text, "test text");
  } catch (const ValueError& e) {
    said[0] = e.what();
  }
  try {
    parse_ordered_json(text, "test text");
  } catch (const ValueError& e) {
    said[1] = e.what();
  }
  said[2] = json_fault(text);
  CountingSax sax;
  try {
    if (!sax_parse_json<ordered_json>(text, sax)) said[3] = "not JSON";
  } catch (const ValueError& e) {
    said[3] = e.what();
  }
  EXPECT_LE(sax.opened, MAX_JSON_DEPTH) << "a container beyond the bound reached the reader";
  for (const std::string& s : said) EXPECT_EQ(s.empty(), said[0].empty()) << s;
  return said[0];
}

TEST(JsonDepth, EveryReaderRefusesNestingBeyondTheBound) {
  EXPECT_EQ(json_too_deep_text(), "nested deeper than 64 levels");
  struct Case {
    const char* name;
    std::string text;
    const char* says;  // part of the error; nullptr: read
  };
  const Case cases[] = {
      {"64 arrays", nested(64, "1"), nullptr},
      {"64 objects", nested_objects(64), nullptr},
      {"64 levels mixed", "{\"a\": " + nested(62, "{}") + "}", nullptr},
      {"65 arrays", nested(65, "1"), "nested deeper than 64 levels"},
      {"65 objects", nested_objects(65), "nested deeper than 64 levels"},
      {"65 levels mixed", "{\"a\": " + nested(62, "{\"b\": {}}") + "}", "nested deeper than 64 levels"},
      {"100,000 levels", nested(100000), "nested deeper than 64 levels"},
      {"100,000 levels, never closed", std::string(100000, '['), "nested deeper than 64 levels"},
      {"deep after a valid value", "[1] " + nested(100000), "malformed test text"},
      {"NUL inside a text", std::string("[\"a\0b\"]", 7), "malformed test text"},
      {"NUL after the value", std::string("[1]\0", 4), "malformed test text"},
      {"empty", "", "malformed test text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string said = refusal(c.text);
    if (c.says == nullptr) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
  }
  // The fault check and the parsers name the position only, never the text
  // (a token of megabytes, or a secret).
  EXPECT_EQ(json_fault("[1, x]"), "not JSON at byte 5");
  const std::string secret(1 << 20, 's');
  for (const std::string& text : {"[\"" + secret, "[1, " + secret + "]", "[1" + std::string(400, '0') + "e999]"}) {
    const std::string said = refusal(text);
    EXPECT_LT(said.size(), 120u) << said.substr(0, 200);
    EXPECT_EQ(said.find("sss"), std::string::npos);
  }
  EXPECT_EQ(json_fault(nested(65)), "nested deeper than 64 levels");
}

TEST(JsonDepth, WritingAndConvertingWalkValuesOfAnyDepth) {
  // Values no reader would build, as the daemon's own code could: written
  // and converted in bounded stack space, like shallow ones.
  const std::size_t levels = 100000;
  const json deep = built_deep<json>(levels);
  const std::string text = json_text(deep);
  EXPECT_EQ(text, nested(levels, "1"));
  EXPECT_EQ(repr(built_deep<ordered_json>(levels)), text);
  EXPECT_EQ(json_text(to_ordered(deep)), text);
  EXPECT_EQ(json_text(to_unordered(built_deep<ordered_json>(levels))), text);

  // Shallow values keep their form: key order, number kinds, non-finite null.
  ordered_json j = ordered_json::object();
  j["z"] = {1, 2.0, std::numeric_limits<std::uint64_t>::max(), "t", nullptr, true};
  j["a"] = {{"inner", ordered_json::array()}, {"nan", std::nan("")}};
  j["e"] = ordered_json::object();
  EXPECT_EQ(json_text(j),
            R"({"z": [1, 2.0, 18446744073709551615, "t", null, true], "a": {"inner": [], "nan": null}, "e": {}})");
  EXPECT_EQ(repr(j), "{'z': [1, 2.0, 18446744073709551615, 't', None, True], 'a': {'inner': [], 'nan': nan}, 'e': {}}");
  const json unordered = to_unordered(j);
  EXPECT_EQ(json_text(unordered),
            R"({"a": {"inner": [], "nan": null}, "e": {}, "z": [1, 2.0, 18446744073709551615, "t", null, true]})");
  EXPECT_TRUE(unordered["a"]["nan"].is_null());
  EXPECT_TRUE(unordered["z"][0].is_number_integer());
  EXPECT_TRUE(unordered["z"][1].is_number_float());
  EXPECT_EQ(json_text(to_ordered(unordered)), json_text(unordered));
  EXPECT_EQ(json_text(ordered_json(5)), "5");
  EXPECT_EQ(json_text(json::array()), "[]");
}

}  // namespace
