/*
 * Tests PriolistEntry and EmsConfiguration. Entries are built from JSON objects without checking
 * their value types. EmsConfiguration::from_nymea_data reads the two pv-surplus lists strictly as
 * entry lists. It takes the two limit lists over as held values, possibly absent or foreign.
 * to_nymea_dict writes all four lists back under fixed keys in a fixed order, without the input's
 * other keys. List order and lock flags count in equality.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrik/records/configurations.hpp"

using namespace tavrik;

TEST(PriolistEntry, ConstructionEqualityAndTextForm) {
  // locked defaults to false when only the id is given.
  const PriolistEntry a("a");  // values in declaration order, locked defaults to false
  EXPECT_EQ(a, (PriolistEntry{"a", false}));
  EXPECT_NE(a, (PriolistEntry{"a", true}));
  EXPECT_NE(a, PriolistEntry("b"));
  EXPECT_EQ(PriolistEntry::from_json(json{{"thingId", "a"}}), a);
  // A vector of entries prints as a bracketed list of entry texts.
  EXPECT_EQ(repr(std::vector<PriolistEntry>{a, {"b", true}}),
            "[PriolistEntry(thingId='a', locked=False), PriolistEntry(thingId='b', locked=True)]");
  // No default constructor; the one-string constructor does not convert implicitly; and a second
  // string cannot be taken as the locked flag.
  static_assert(!std::is_default_constructible_v<PriolistEntry>);
  static_assert(!std::is_convertible_v<std::string, PriolistEntry>);
  static_assert(!std::is_constructible_v<PriolistEntry, const char*, const char*>);
  // Values are not tested: what nymea sends is held and written back.
  const auto odd = PriolistEntry::from_json(json{{"thingId", 7}, {"locked", "yes"}});
  EXPECT_EQ(json_text(odd.to_json()), R"({"thingId": 7, "locked": "yes"})");
}

TEST(EmsConfiguration, EmptyObjectGivesTheDefaultAndFourEmptyLists) {
  // An empty object gives the default, which writes four empty lists.
  const auto cfg = EmsConfiguration::from_nymea_data(json::object());
  EXPECT_EQ(cfg, EmsConfiguration{});
  EXPECT_EQ(json_text(cfg.to_nymea_dict()),
            R"({"pvSurplusPriolist": [], "defaultPvSurplusPriolist": [], )"
            R"("limitPriolist": [], "defaultLimitPriolist": []})");
  // The text form names the members in snake_case, while the JSON keys are camelCase.
  EXPECT_EQ(cfg.repr(),
            "EmsConfiguration(pv_surplus_priolist=[], default_pv_surplus_priolist=[], "
            "limit_priolist=[], default_limit_priolist=[])");
}

TEST(EmsConfiguration, RoundTripKeepsOrderDropsOtherKeysAndFillsLocked) {
  // Keys arrive in another order and with an extra key, "lastChanged". The output has the fixed
  // key order and drops lastChanged, unlike the record readers, which throw on unknown keys.
  const json nymea = json::parse(R"({
      "lastChanged": "2024-05-01T10:00:00",
      "defaultLimitPriolist": ["x", "y"],
      "limitPriolist": ["y"],
      "defaultPvSurplusPriolist": [{"thingId": "b", "locked": true}, {"thingId": "a"}],
      "pvSurplusPriolist": [{"locked": false, "thingId": "a"}, {"thingId": "b", "locked": true}]
  })");
  const auto cfg = EmsConfiguration::from_nymea_data(nymea);
  // An entry without "locked" gets false, and each entry is written as thingId then locked,
  // whatever its input key order.
  EXPECT_EQ(cfg.pv_surplus_priolist, (std::vector<PriolistEntry>{{"a", false}, {"b", true}}));
  EXPECT_EQ(cfg.default_pv_surplus_priolist,
            (std::vector<PriolistEntry>{{"b", true}, {"a", false}}));
  EXPECT_EQ(cfg.limit_priolist.value(), (std::vector<std::string>{"y"}));
  const auto out = cfg.to_nymea_dict();
  EXPECT_EQ(json_text(out),
            R"({"pvSurplusPriolist": [{"thingId": "a", "locked": false}, )"
            R"({"thingId": "b", "locked": true}], )"
            R"("defaultPvSurplusPriolist": [{"thingId": "b", "locked": true}, )"
            R"({"thingId": "a", "locked": false}], )"
            R"("limitPriolist": ["y"], "defaultLimitPriolist": ["x", "y"]})");
  // Reading the written output again gives an equal configuration.
  EXPECT_EQ(EmsConfiguration::from_nymea_data(to_unordered(out)), cfg);
}

TEST(EmsConfiguration, ListOrderAndLockFlagsAreChanges) {
  // The first brace member is pv_surplus_priolist; the other three lists stay empty.
  const EmsConfiguration base{{{"a", false}, {"b", false}}};
  EmsConfiguration reordered = base;
  reordered.pv_surplus_priolist = {{"b", false}, {"a", false}};
  EmsConfiguration relocked = base;
  // Flipping one lock flag is a change, and so is reordering the same entries.
  relocked.pv_surplus_priolist[1].locked = true;
  EXPECT_NE(base, reordered);
  EXPECT_NE(base, relocked);
  EmsConfiguration limits = base;
  limits.limit_priolist = {"a"};
  EXPECT_NE(base, limits);
  EXPECT_EQ(base, EmsConfiguration(base));
}

TEST(EmsConfiguration, LimitListsAreTakenOverUnchanged) {
  // null leaves a limit list absent, and a list mixing a number and a string is held foreign; both
  // are written back as given.
  const auto cfg = EmsConfiguration::from_nymea_data(
      json{{"limitPriolist", nullptr}, {"defaultLimitPriolist", {1, "a"}}});
  EXPECT_TRUE(cfg.limit_priolist.is_absent());
  EXPECT_TRUE(cfg.default_limit_priolist.is_foreign());
  EXPECT_EQ(json_text(cfg.to_nymea_dict()),
            R"({"pvSurplusPriolist": [], "defaultPvSurplusPriolist": [], )"
            R"("limitPriolist": null, "defaultLimitPriolist": [1, "a"]})");
}

TEST(EmsConfiguration, TypeErrors) {
  // Every input below raises TypeError: entries that are not objects, lack thingId, carry an extra
  // key or are null; pv-surplus lists that are null, numbers, booleans, non-empty strings or
  // objects; and input that is not an object.
  const json bad[] = {
      // items that are no valid entry
      json{{"pvSurplusPriolist", {"a"}}},
      json{{"pvSurplusPriolist", {{{"locked", true}}}}},
      json{{"defaultPvSurplusPriolist", {{{"thingId", "a"}, {"prio", 1}}}}},
      json{{"pvSurplusPriolist", {{{"thingId", "a"}}, nullptr}}},
      // list values that are no list
      json{{"pvSurplusPriolist", nullptr}},
      json{{"pvSurplusPriolist", 5}},
      json{{"defaultPvSurplusPriolist", true}},
      json{{"pvSurplusPriolist", "ab"}},
      json{{"pvSurplusPriolist", {{"thingId", "a"}}}},
      // no object at all
      json::array(),
      json(nullptr),
  };
  for (const auto& data : bad) EXPECT_THROW(EmsConfiguration::from_nymea_data(data), TypeError) << data.dump();
  // An empty text or object holds no items.
  EXPECT_EQ(EmsConfiguration::from_nymea_data(
                json{{"pvSurplusPriolist", ""}, {"defaultPvSurplusPriolist", json::object()}}),
            EmsConfiguration{});
}
