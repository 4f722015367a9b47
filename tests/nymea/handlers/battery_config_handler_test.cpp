// Write-back of the battery flags and of the charging-session record, against
// the in-process fake nymea.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/fake_nymea.hpp"
#include "tavrik/nymea/battery_config_handler.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/nymea/nymea_client.hpp"

using namespace tavrik;
using namespace tavrik::fakes;

namespace {

// The JSON-RPC method names are looked up through nymea_methods::energy_op rather than written
// out, so the counts and write filters below follow whatever names that table gives the four
// operations.
const std::string GET_BATTERY{nymea_methods::energy_op("get_battery_configs").method};
const std::string SET_BATTERY{nymea_methods::energy_op("set_battery_config").method};
const std::string GET_SESSIONS{nymea_methods::energy_op("get_charging_sessions").method};
const std::string SET_SESSION{nymea_methods::energy_op("set_charging_session").method};

// A battery record as nymea sends it, with keys the daemon does not model.
json battery_record(const std::string& thing_id) {
  // vendorExtension and comment carry a nested object, an array and a non-ASCII string, so
  // comparing a written record with this one shows whether every key passed through unchanged.
  return json{{"batteryThingId", thing_id},
              {"optimizationEnabled", true},
              {"priceThreshold", 12.5},
              {"relativePriceEnabled", false},
              {"chargeOnce", false},
              {"controllableLocalSystem", false},
              {"avoidZeroFeedInActive", true},
              {"avoidZeroFeedInEnabled", false},
              {"blockBatteryOnGridConsumption", 3},
              {"vendorExtension", {{"firmware", "2.1"}, {"cells", {1, 2, 3}}}},
              {"comment", "k\u00fcrzlich"}};
}

json session_record() {
  return json{{"carThingId", "car-1"},
              {"evChargerThingId", "cp-1"},
              {"state", 1},
              {"energyCharged", 0.0},
              {"sessionId", "abc"},
              {"unmodelledKey", {{"x", 1}}}};
}

// Each test gets a fresh fake nymea and client; SetUp completes the handshake before any handler
// is built, and a handler's constructor already reads from nymea.
class NymeaFixture : public ::testing::Test {
 protected:
  void SetUp() override { client.handshake(); }

  // Keeps the fake's write log entries for one method, in the order they were sent.
  std::vector<WriteRecord> writes(const std::string& method) const {
    std::vector<WriteRecord> out;
    for (const auto& w : fake.write_log())
      if (w.method == method) out.push_back(w);
    return out;
  }
  std::size_t requests(const std::string& method) const { return fake.calls(method).size(); }

  FakeNymea fake;
  InProcessNymeaClient client{fake};
  // Captures the tavrik logger from DEBUG up for the fixture's lifetime, so tests can check
  // messages, levels and the codes 14 and 15.
  logging::ScopedCapture cap{"tavrik", logging::DEBUG};
};

using BatteryConfigHandlerTest = NymeaFixture;
using ChargingSessionConfigHandlerTest = NymeaFixture;

}  // namespace

// Checks that each setter reads nymea's current record, changes one key and sends the whole object
// back, so keys the daemon does not model survive.
TEST_F(BatteryConfigHandlerTest, EverySetterReadsThenWritesTheWholeRecordKeepingUnknownKeys) {
  struct Case {
    std::string name;
    std::function<void(BatteryConfigHandler&)> call;
    std::string key;
    json value;
  };
  const std::vector<Case> cases = {
      {"set_charge_once", [](auto& h) { h.set_charge_once(true); }, "chargeOnce", true},
      // Already true in nymea: still one read and one write.
      {"set_avoid_zero_feed_in_active", [](auto& h) { h.set_avoid_zero_feed_in_active(true); },
       "avoidZeroFeedInActive", true},
      {"set_avoid_zero_feed_in_enabled", [](auto& h) { h.set_avoid_zero_feed_in_enabled(true); },
       "avoidZeroFeedInEnabled", true},
      {"set_optimization_enabled", [](auto& h) { h.set_optimization_enabled(false); },
       "optimizationEnabled", false},
      {"set_price_threshold", [](auto& h) { h.set_price_threshold(-3.25); }, "priceThreshold",
       -3.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is reset on each pass because the previous case's write changed what the fake
    // stores; the logs are cleared after construction, so the counts cover the setter alone.
    fake.set_energy_record("batteryConfigurations", json::array({battery_record("bat-1")}));
    BatteryConfigHandler handler(client);
    fake.clear_logs();

    c.call(handler);

    // The constructor has already read, yet each setter reads again: one GET here, on top of the
    // construction read.
    EXPECT_EQ(requests(GET_BATTERY), 1u);
    const auto w = writes(SET_BATTERY);
    ASSERT_EQ(w.size(), 1u);
    json expected = battery_record("bat-1");
    // Only one key differs from the original; for example, priceThreshold goes from 12.5 to -3.25
    // while vendorExtension and every other key stay as they were.
    expected[c.key] = c.value;
    EXPECT_EQ(w[0].key, "batteryConfiguration");
    EXPECT_EQ(w[0].value, expected);
    EXPECT_EQ(fake.calls(SET_BATTERY).at(0).params, json({{"batteryConfiguration", expected}}))
        << "the params hold the record and nothing else";
    EXPECT_EQ(handler.data_raw, expected);
  }
  // With a single record none of the five cases logs code 14, which the next test ties to the
  // several-records warning.
  EXPECT_FALSE(cap->has_code(14));
}

TEST_F(BatteryConfigHandlerTest, SeveralRecordsWarnOnEveryReadAndOnlyTheFirstIsWritten) {
  fake.set_energy_record("batteryConfigurations",
                         json::array({battery_record("bat-1"), battery_record("bat-2")}));
  BatteryConfigHandler handler(client);
  // Construction reads once, so there is one warning.
  EXPECT_EQ(cap->count_code(14), 1u);
  EXPECT_TRUE(cap->has_code(14, logging::WARNING));
  EXPECT_EQ(cap->messages(logging::WARNING).at(0),
            "Multiple battery configurations setup in nymea. Using first configuration. Multiple "
            "batteries are not supported.");

  handler.set_charge_once(true);
  handler.set_avoid_zero_feed_in_enabled(true);
  // Each setter reads again and warns again: 1 from construction plus 2 setters gives 3.
  EXPECT_EQ(cap->count_code(14), 3u);

  const auto w = writes(SET_BATTERY);
  ASSERT_EQ(w.size(), 2u);
  for (const auto& rec : w) EXPECT_EQ(rec.value["batteryThingId"], "bat-1");
  const json stored = *fake.energy_record("batteryConfigurations");
  // The second record stays exactly as it was, because only the first is written; the next two
  // checks show both changes landed in the first record, since the second setter re-read after the
  // first write.
  EXPECT_EQ(stored[1], battery_record("bat-2"));
  EXPECT_EQ(stored[0]["chargeOnce"], true);
  EXPECT_EQ(stored[0]["avoidZeroFeedInEnabled"], true);
}

TEST_F(BatteryConfigHandlerTest, AReplyWithoutRecordsKeepsTheRecordLastRead) {
  fake.set_energy_record("batteryConfigurations", json::array({battery_record("bat-1")}));
  BatteryConfigHandler handler(client);

  // An empty list, then no key at all: nothing logged, the held record stays.
  fake.set_energy_record("batteryConfigurations", json::array());
  // Returns false both for an empty list and for a missing key, and in neither case drops
  // data_raw.
  EXPECT_FALSE(handler.read_battery_config());
  fake.remove_energy_record("batteryConfigurations");
  EXPECT_FALSE(handler.read_battery_config());
  EXPECT_EQ(handler.data_raw, battery_record("bat-1"));
  EXPECT_TRUE(cap->messages(logging::WARNING).empty());
}

// The handler still holds the record from construction, but setters go by what nymea holds now; a
// deleted record must not be recreated from the held copy.
TEST_F(BatteryConfigHandlerTest, ASetterChangesOnlyTheRecordNymeaHoldsNow) {
  const std::vector<std::pair<std::string, std::function<void(BatteryConfigHandler&)>>> setters = {
      {"chargeOnce", [](auto& h) { h.set_charge_once(false); }},
      {"avoidZeroFeedInActive", [](auto& h) { h.set_avoid_zero_feed_in_active(false); }},
      {"avoidZeroFeedInEnabled", [](auto& h) { h.set_avoid_zero_feed_in_enabled(false); }},
      {"optimizationEnabled", [](auto& h) { h.set_optimization_enabled(true); }},
      {"priceThreshold", [](auto& h) { h.set_price_threshold(10.0); }},
  };
  // The user deleted the record (an empty list), or nymea sends no list.
  const std::vector<std::optional<json>> deleted = {json::array(), std::nullopt};
  for (const auto& [key, set] : setters) {
    for (const auto& gone : deleted) {
      SCOPED_TRACE(key + (gone ? " (empty list)" : " (no list)"));
      fake.set_energy_record("batteryConfigurations", json::array({battery_record("bat-1")}));
      BatteryConfigHandler handler(client);
      if (gone) {
        fake.set_energy_record("batteryConfigurations", *gone);
      } else {
        fake.remove_energy_record("batteryConfigurations");
      }
      fake.clear_logs();
      cap->clear();

      set(handler);
      EXPECT_EQ(requests(GET_BATTERY), 1u);
      EXPECT_EQ(requests(SET_BATTERY), 0u) << "the deleted record came back";
      // Compares optionals: the empty list stays an empty list, and a removed key stays absent.
      EXPECT_EQ(fake.energy_record("batteryConfigurations"), gone);
      // The only message is one INFO line naming the JSON key that was not written.
      EXPECT_EQ(cap->messages(logging::INFO),
                std::vector<std::string>{"No battery configuration in nymea; \"" + key +
                                         "\" is not written."});
    }
  }
}

TEST_F(BatteryConfigHandlerTest, WithoutARecordNothingIsSentAndAWriteFails) {
  BatteryConfigHandler handler(client);  // nymea holds no battery record
  EXPECT_FALSE(handler.data_raw.has_value());
  fake.clear_logs();

  EXPECT_NO_THROW(handler.set_charge_once(true));  // logged, nothing to change
  EXPECT_EQ(requests(GET_BATTERY), 1u);
  // With no held record, an explicit write throws instead of sending an empty object.
  EXPECT_THROW(handler.write_battery_config(), MissingValueError);
  // A non-empty object needs a held record to merge into, while an empty object is accepted and
  // does nothing.
  EXPECT_THROW(handler.set_data(json{{"chargeOnce", true}}), MissingValueError);
  EXPECT_NO_THROW(handler.set_data(json::object()));
  // An array gives TypeError, not MissingValueError, even with no record held, so the type of the
  // payload is checked first.
  EXPECT_THROW(handler.set_data(json::array({1})), TypeError);
  EXPECT_EQ(requests(SET_BATTERY), 0u);
  EXPECT_FALSE(handler.data_raw.has_value());
}

// Each injected error hits only the next call of that method, as the later calls that succeed
// show.
TEST_F(BatteryConfigHandlerTest, ClientFailuresPassOutAndLeaveTheHeldRecordAsDescribed) {
  fake.set_energy_record("batteryConfigurations", json::array({battery_record("bat-1")}));
  BatteryConfigHandler handler(client);

  // A failed read sends nothing and leaves the held record untouched.
  fake.inject_error(GET_BATTERY, "refused");
  EXPECT_THROW(handler.set_charge_once(true), NymeaRequestError);
  EXPECT_EQ(requests(SET_BATTERY), 0u);
  EXPECT_EQ(handler.data_raw, battery_record("bat-1"));

  // A failed write keeps the new value in the held record; the next setter
  // starts with a fresh read, which replaces it.
  fake.inject_error(SET_BATTERY, "refused");
  EXPECT_THROW(handler.set_charge_once(true), NymeaRequestError);
  EXPECT_EQ((*handler.data_raw)["chargeOnce"], true);
  handler.set_avoid_zero_feed_in_enabled(true);
  const auto w = writes(SET_BATTERY);
  ASSERT_EQ(w.size(), 1u);
  // chargeOnce is back to false: the failed write never reached nymea, and the fresh read replaced
  // the held true.
  EXPECT_EQ(w[0].value["chargeOnce"], false);
  EXPECT_EQ(w[0].value["avoidZeroFeedInEnabled"], true);
}

TEST_F(BatteryConfigHandlerTest, MalformedRecordListsAreLoggedAndIgnored) {
  fake.set_energy_record("batteryConfigurations", json::array({battery_record("bat-1")}));
  BatteryConfigHandler handler(client);

  // Two shapes: a string where a list is expected, and a list whose first entry is not an object
  // even though its second entry is a valid record.
  for (const json& bad : {json("oops"), json::array({42, battery_record("bat-2")})}) {
    SCOPED_TRACE(bad.dump());
    cap->clear();
    fake.set_energy_record("batteryConfigurations", bad);
    EXPECT_NO_THROW(handler.read_battery_config());
    // Neither shape throws; each is logged as code 15 at ERROR level, and the held record from
    // construction stays.
    EXPECT_TRUE(cap->has_code(15, logging::ERROR));
    EXPECT_EQ(handler.data_raw, battery_record("bat-1"));
  }
}

// Unlike the battery handler, the session handler merges pairs into the record it holds and writes
// that copy without reading nymea again.
TEST_F(ChargingSessionConfigHandlerTest, MergedPairsGoOutWithTheRecordReadAtConstruction) {
  fake.set_energy_record("chargingSessionConfigurations",
                         json::array({session_record(), json{{"carThingId", "car-2"}}}));
  ChargingSessionConfigHandler handler(client);
  // Several session records produce no warning, unlike several battery records.
  EXPECT_TRUE(cap->messages(logging::WARNING).empty());  // no warning for several records

  handler.set_data(json{{"state", 2}, {"startedAt", "2026-01-01T10:00:00"}});
  // The later state 3 replaces 2, while startedAt from the first merge stays, so the expected
  // record is session_record() with state 3 plus startedAt.
  handler.set_data(json{{"state", 3}});
  EXPECT_EQ(requests(SET_SESSION), 0u);  // merging sends nothing

  // nymea's record changes meanwhile: the held copy wins.
  fake.set_energy_record("chargingSessionConfigurations",
                         json::array({json{{"carThingId", "other"}}}));
  handler.write_charging_session();
  handler.write_charging_session();

  json expected = session_record();
  expected["state"] = 3;
  expected["startedAt"] = "2026-01-01T10:00:00";
  const auto w = writes(SET_SESSION);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].key, "chargingSessionConfiguration");
  EXPECT_EQ(w[0].value, expected);
  EXPECT_EQ(fake.calls(SET_SESSION).at(0).params, json({{"chargingSessionConfiguration", expected}}))
      << "the params hold the record and nothing else";
  EXPECT_EQ(w[1].value, expected);
  // Both writes went out without a read, so nymea's changed record is overwritten by the held
  // copy.
  EXPECT_EQ(requests(GET_SESSIONS), 1u);  // read once, at construction
}

TEST_F(ChargingSessionConfigHandlerTest, WithoutASessionRecordAWriteStartsFromAnEmptyRecord) {
  ChargingSessionConfigHandler handler(client);  // nymea holds no session record
  EXPECT_FALSE(handler.data_raw.has_value());

  // An empty object neither creates a record nor fails.
  handler.set_data(json::object());  // empty: does nothing
  EXPECT_FALSE(handler.data_raw.has_value());

  EXPECT_NO_THROW(handler.set_data(json{{"state", 2}, {"energyCharged", 1.5}}));
  EXPECT_NO_THROW(handler.write_charging_session());
  const auto w = writes(SET_SESSION);
  ASSERT_EQ(w.size(), 1u);
  // A non-empty merge with nothing held starts from an empty object, and the fake then stores the
  // write as a one-element list.
  EXPECT_EQ(w[0].value, (json{{"state", 2}, {"energyCharged", 1.5}}));
  EXPECT_EQ(fake.energy_record("chargingSessionConfigurations"),
            json::array({json{{"state", 2}, {"energyCharged", 1.5}}}));

  // A bare write on a fresh handler sends an empty record instead of failing.
  fake.remove_energy_record("chargingSessionConfigurations");
  ChargingSessionConfigHandler bare(client);
  // A fresh handler with no record sends {} rather than throwing, unlike write_battery_config.
  EXPECT_NO_THROW(bare.write_charging_session());
  EXPECT_EQ(writes(SET_SESSION).back().value, json::object());
}

TEST_F(ChargingSessionConfigHandlerTest, AFailedWriteKeepsTheMergedPairsForTheNextWrite) {
  fake.set_energy_record("chargingSessionConfigurations", json::array({session_record()}));
  ChargingSessionConfigHandler handler(client);
  handler.set_data(json{{"energyCharged", 4.25}});
  fake.inject_error(SET_SESSION, "busy");
  EXPECT_THROW(handler.write_charging_session(), NymeaRequestError);
  // A rejected string payload leaves the merged pairs in place.
  EXPECT_THROW(handler.set_data(json("x")), TypeError);
  handler.write_charging_session();
  const auto w = writes(SET_SESSION);
  ASSERT_EQ(w.size(), 1u);
  // The retry carries both the merged energyCharged 4.25 and the unmodelled key read at
  // construction.
  EXPECT_EQ(w[0].value["energyCharged"], 4.25);
  EXPECT_EQ(w[0].value["unmodelledKey"], (json{{"x", 1}}));
}
