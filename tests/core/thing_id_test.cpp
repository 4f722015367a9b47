/*
 * Checks that thing ids compare as UUIDs, ignoring letter case and one pair of surrounding braces.
 * It also checks that the hash, the canonical form and an unordered_map keyed with ThingIdHash and
 * ThingIdEqual all agree with that comparison.
 */
#include "tavrik/core/thing_id.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

namespace tavrik {
namespace {

TEST(ThingIdTest, ComparesAsUuids) {
  const std::string id = "0a1b2c3d-0000-4000-a000-00000000abcd";
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {id, id, true},
      {"{" + id + "}", id, true},
      {"{0A1B2C3D-0000-4000-A000-00000000ABCD}", id, true},
      {"{" + id, id, false},          // a lone brace is part of the text
      {id + "}", id, false},
      {"{{" + id + "}}", id, false},  // one pair only
      {id.substr(1), id, false},
      {"", "", true},
      {"{}", "", true},
  };
  const ThingIdHash hash;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(same_thing_id(c.a, c.b), c.same);
    // Each pair is checked both ways, so the comparison must be symmetric.
    EXPECT_EQ(same_thing_id(c.b, c.a), c.same);
    if (c.same) {
      // Only equal ids must hash alike; unequal ones may collide.
      EXPECT_EQ(hash(c.a), hash(c.b));
    }
  }
  EXPECT_EQ(canonical_thing_id("{0A1B2C3D-0000-4000-A000-00000000ABCD}"), id);

  std::unordered_map<std::string, int, ThingIdHash, ThingIdEqual> by_id{{id, 1}};
  EXPECT_EQ(by_id.find(std::string_view("{0A1B2C3D-0000-4000-A000-00000000ABCD}"))->second, 1);
  by_id["{" + id + "}"] = 2;  // the same key: replaced in place
  EXPECT_EQ(by_id.size(), 1u);
  // operator[] on an equal key finds the existing entry, so the stored key keeps its first
  // spelling.
  EXPECT_EQ(by_id.begin()->first, id);
}

}  // namespace
}  // namespace tavrik
