#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavrik/core/text.hpp"

using namespace tavrik;

TEST(TextForm, FloatsPrintLikeTheSystem) {
  // Floats take the shortest text that reads back exactly, switch to exponent form from 1e16 up
  // and below 0.0001, and keep .0 on whole numbers.
  const std::pair<double, const char*> cases[] = {
      {1700000000.0, "1700000000.0"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
      {1e-05, "1e-05"},               {0.0001, "0.0001"}, {4158.0, "4158.0"},
      {0.1, "0.1"},                   {-2.5, "-2.5"},     {0.0, "0.0"},
      {1.5e-07, "1.5e-07"},           {123456789012345678.0, "1.2345678901234568e+17"},
      {0.30000000000000004, "0.30000000000000004"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(repr(v), want) << v;
  EXPECT_EQ(repr(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(repr(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(TextForm, ScalarsAndContainers) {
  EXPECT_EQ(repr(500), "500");
  EXPECT_EQ(repr(true), "True");
  EXPECT_EQ(repr(std::nullopt), "None");
  // A string holding a single quote and no double one is double-quoted; one holding both stays
  // single-quoted and escapes its single quote.
  EXPECT_EQ(repr(std::string("it's")), "\"it's\"");
  EXPECT_EQ(repr(std::string("a'b\"c")), "'a\\'b\"c'");
  EXPECT_EQ(repr(std::vector<std::string>{"a", "b"}), "['a', 'b']");
  EXPECT_EQ(repr(std::optional<double>(2.0)), "2.0");
  EXPECT_EQ(repr(json::parse(R"({"k": [1, 2.0, null, true, "x"]})")), "{'k': [1, 2.0, None, True, 'x']}");
  EXPECT_EQ(str(std::string("plain")), "plain");
  EXPECT_EQ(fmt::format("{} {}", py(3.0), py(std::string("x"))), "3.0 x");
}

TEST(TextForm, JsonTextSeparatorsEscapesAndNonFinite) {
  ordered_json j = ordered_json::object();
  j["b"] = 1.0;
  j["a"] = std::numeric_limits<double>::infinity();
  j["n"] = nullptr;
  j["s"] = "Grüße \"x\"\n\xF0\x9F\x98\x80";
  j["l"] = ordered_json::array({1, 1e-05, false});
  // Non-ASCII text is escaped, with a character outside the basic plane written as a surrogate
  // pair, and non-finite numbers become null.
  EXPECT_EQ(json_text(j),
            "{\"b\": 1.0, \"a\": null, \"n\": null, \"s\": \"Gr\\u00fc\\u00dfe \\\"x\\\"\\n\\ud83d\\ude00\", "
            "\"l\": [1, 1e-05, false]}");
  // An unordered json sorts its keys, so a comes before z.
  EXPECT_EQ(json_text(json::parse("{\"z\":1,\"a\":2}")), "{\"a\": 2, \"z\": 1}");
  // Invalid UTF-8 is replaced, never copied through.
  EXPECT_EQ(json_text(json(std::string("a\xff"))), "\"a\\ufffd\"");
}
