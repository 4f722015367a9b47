// The EMS configuration in nymea: announcing the priority lists on every
// poll, the write operations and their exact traffic, the merged list written
// inside a poll, cleanup, a nymea without EMS configuration, and one poll over
// the websocket fake.
#include <gtest/gtest.h>

#include "sim/fake_nymea_server.hpp"
#include "support.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/nymea/ws_nymea_client.hpp"

using namespace tavrik;
using namespace tavrik::testing;

namespace {

using Priolist = std::vector<PriolistEntry>;

// Builds a priority list from (thing id, locked) pairs, keeping the given order and any repeated
// ids, so tests can state expected lists in one line.
Priolist priolist(std::initializer_list<std::pair<std::string, bool>> entries) {
  Priolist out;
  for (const auto& [id, locked] : entries) out.emplace_back(id, locked);
  return out;
}

// Turns a parsed list back into nymea's JSON shape: one object per entry with exactly "thingId"
// and "locked", read through value(). Comparing with it checks both the order and the lock flags
// of a written list.
json nymea_list(const Priolist& list) {
  json out = json::array();
  for (const auto& e : list) out.push_back({{"thingId", e.thingId.value()}, {"locked", e.locked.value()}});
  return out;
}

// Fixture for the EMS configuration. nymea's energy data holds "emsConfigurations" as an array,
// and these helpers keep it to exactly one record.
class EmsConfigTest : public HandlerTest {
 protected:
  // ems() reads the first record, and set_ems replaces the whole array with a one-element array. A
  // test that edits ems() and calls set_ems therefore changes only the keys it touches.
  json ems() const { return energy("emsConfigurations")[0]; }
  void set_ems(const json& config) { set_energy("emsConfigurations", json::array({config})); }

  // Subscribes one recorder to all three list signals, so a test sees every announcement and the
  // order in which the handler sends them.
  void listen_priolists(Recorder& rec) {
    rec.listen(signals::default_limit_priolist_changed);
    rec.listen(signals::limit_priolist_changed);
    rec.listen(signals::pv_surplus_priolist_changed);
  }

  // The EMS configuration of the one write since the logs were cleared; the
  // request's params hold nothing but it.
  json single_write() const {
    // The write log gives the stored value, and the request log gives what went over the wire.
    // Checking both ties the returned value to the exact params of the one set_ems_config request.
    const auto writes = fake.write_log();
    EXPECT_EQ(writes.size(), 1u);
    // Returning null JSON when no write happened makes the caller's comparison fail without
    // indexing an empty vector.
    if (writes.empty()) return json();
    EXPECT_EQ(writes[0].method, method_of("set_ems_config"));
    EXPECT_EQ(writes[0].key, "emsConfiguration");
    const auto requests = fake.calls(method_of("set_ems_config"));
    EXPECT_EQ(requests.size(), 1u);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].params, json({{"emsConfiguration", writes[0].value}}));
    }
    return writes[0].value;
  }
};

// ---------------------------------------------------------------------------
// Announcing
// ---------------------------------------------------------------------------

TEST_F(EmsConfigTest, FirstPollAnnouncesEveryNonEmptyListOnce) {
  // Construction runs a poll against the default household, whose four lists are all non-empty.
  // Each of the three signals comes once, with the default-limit signal first.
  Recorder rec;
  listen_priolists(rec);
  auto& h = make();
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"default_limit_priolist_changed",
                                                   "limit_priolist_changed",
                                                   "pv_surplus_priolist_changed"}));
  // The two limit signals carry nymea's raw JSON arrays. The PV signal carries a parsed pair, so
  // it is compared with from_nymea_data of the same record.
  const json config = ems();
  EXPECT_EQ(rec.data_of<json>("limit_priolist_changed")[0], config["limitPriolist"]);
  EXPECT_EQ(rec.data_of<json>("default_limit_priolist_changed")[0], config["defaultLimitPriolist"]);
  const auto pair = rec.data_of<PvSurplusPriolists>("pv_surplus_priolist_changed")[0];
  EXPECT_EQ(pair.default_priolist, EmsConfiguration::from_nymea_data(config).default_pv_surplus_priolist);
  EXPECT_EQ(pair.priolist, EmsConfiguration::from_nymea_data(config).pv_surplus_priolist);
  EXPECT_EQ(h.ems_config, EmsConfiguration::from_nymea_data(config));

  // Without a change between polls nothing differs from the cache, and nothing is announced.
  rec.clear();
  h.update_all();
  EXPECT_TRUE(rec.deliveries.empty()) << "an unchanged configuration is not announced again";
}

// Four empty lists parse to EmsConfiguration{}, which is the handler's starting state, so the
// first poll finds no difference and sends nothing.
TEST_F(EmsConfigTest, DefaultConfigurationInNymeaAnnouncesNothing) {
  set_ems({{"pvSurplusPriolist", json::array()},
           {"defaultPvSurplusPriolist", json::array()},
           {"limitPriolist", json::array()},
           {"defaultLimitPriolist", json::array()}});
  Recorder rec;
  listen_priolists(rec);
  auto& h = make();
  EXPECT_TRUE(rec.deliveries.empty());
  EXPECT_EQ(h.ems_config, EmsConfiguration{});
}

// Each case changes one thing against a common base. The expected signals therefore show which key
// triggers which announcement.
TEST_F(EmsConfigTest, EachPollAnnouncesWhatChangedWithThePvListsAsOnePair) {
  auto& h = make();
  const json base = ems();
  const Priolist active = EmsConfiguration::from_nymea_data(base).pv_surplus_priolist;
  const Priolist defaults = EmsConfiguration::from_nymea_data(base).default_pv_surplus_priolist;

  // The variants need at least three active entries and a non-empty default list. The base
  // household has six entries in each.
  Priolist reordered = active;
  std::swap(reordered[0], reordered[1]);
  Priolist relocked = active;
  relocked[2].locked = true;
  const Priolist shorter(defaults.begin(), defaults.end() - 1);

  // The signals are listed in send order. The pair holds default then active and is compared only
  // when the PV signal is sent.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::vector<std::string> signals;
    PvSurplusPriolists pair;  // checked when announced
  };
  // Changing only the default PV list still sends the PV signal with both lists, and the unchanged
  // one comes from the cache. A key the configuration does not model, such as lastChanged, sends
  // nothing.
  const Case cases[] = {
      {"default_pv_only", [&](json& c) { c["defaultPvSurplusPriolist"] = nymea_list(shorter); },
       {"pv_surplus_priolist_changed"}, {shorter, active}},
      {"both_pv_lists", [&](json& c) {
         c["defaultPvSurplusPriolist"] = nymea_list(shorter);
         c["pvSurplusPriolist"] = nymea_list(reordered);
       },
       {"pv_surplus_priolist_changed"}, {shorter, reordered}},
      {"active_reordered", [&](json& c) { c["pvSurplusPriolist"] = nymea_list(reordered); },
       {"pv_surplus_priolist_changed"}, {defaults, reordered}},
      {"active_relocked", [&](json& c) { c["pvSurplusPriolist"] = nymea_list(relocked); },
       {"pv_surplus_priolist_changed"}, {defaults, relocked}},
      {"limit_list", [&](json& c) { c["limitPriolist"] = json::array({CHARGER}); },
       {"limit_priolist_changed"}, {}},
      {"default_limit_list_null", [&](json& c) { c["defaultLimitPriolist"] = nullptr; },
       {"default_limit_priolist_changed"}, {}},
      {"all_four", [&](json& c) {
         c["limitPriolist"] = json::array();
         c["defaultLimitPriolist"] = json::array();
         c["pvSurplusPriolist"] = json::array();
         c["defaultPvSurplusPriolist"] = json::array();
       },
       {"default_limit_priolist_changed", "limit_priolist_changed", "pv_surplus_priolist_changed"},
       {{}, {}}},
      {"unmodelled_key_only", [&](json& c) { c["lastChanged"] = "2026-06-09T12:00:00"; }, {}, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_ems(base);
    // This brings the handler's cache back to the base. Without it, the previous case's changed
    // cache would be the reference for the next diff.
    h.update_all();  // back to the base configuration
    // This is kept to check that receivers run before the cache is replaced.
    const EmsConfiguration before = h.ems_config;

    json changed = base;
    c.change(changed);
    set_ems(changed);
    Recorder rec;
    listen_priolists(rec);
    std::vector<bool> saw_previous;
    // At each delivery the hook records whether the cache still equals the state before the poll.
    // So all announcements happen before the new configuration is stored.
    rec.hook = [&](const Delivery&) { saw_previous.push_back(h.ems_config == before); };
    h.update_all();

    EXPECT_EQ(rec.names(), c.signals);
    EXPECT_EQ(saw_previous, std::vector<bool>(c.signals.size(), true))
        << "receivers see the previous configuration";
    const auto pairs = rec.data_of<PvSurplusPriolists>("pv_surplus_priolist_changed");
    if (!pairs.empty()) {
      EXPECT_EQ(pairs[0], c.pair);
    }
    // After the poll the cache equals the parsed new record. For the unmodelled-key case this
    // equals the base, since the extra key is dropped on parsing.
    EXPECT_EQ(h.ems_config, EmsConfiguration::from_nymea_data(changed));
  }
}

// A receiver that throws stops the announcement and leaves the cache as it was. The same
// difference is then found and announced again by the next poll.
TEST_F(EmsConfigTest, ThrowingPriolistReceiverKeepsTheCachedConfiguration) {
  auto& h = make();
  const EmsConfiguration before = h.ems_config;
  json changed = ems();
  changed["limitPriolist"] = json::array();
  changed["pvSurplusPriolist"] = json::array();
  set_ems(changed);

  Recorder rec;
  listen_priolists(rec);
  rec.hook = [](const Delivery& d) {
    // Only the limit signal throws. That shows the PV signal would come after it and is cut off by
    // the exception.
    if (d.signal == "limit_priolist_changed") throw ValueError("receiver failed");
  };
  EXPECT_THROW(h.update_all(), ValueError);
  // The default limit list is unchanged here, so the limit signal is the first one sent and the
  // only one delivered before the throw.
  EXPECT_EQ(rec.names(), std::vector<std::string>{"limit_priolist_changed"});
  EXPECT_EQ(h.ems_config, before);

  rec.hook = nullptr;
  rec.clear();
  // The cache still holds the old lists, so this poll finds both changes again.
  h.update_all();
  EXPECT_EQ(rec.names(),
            (std::vector<std::string>{"limit_priolist_changed", "pv_surplus_priolist_changed"}))
      << "the next poll announces the same changes again";
}

// ---------------------------------------------------------------------------
// The merged list, written inside a poll
// ---------------------------------------------------------------------------

TEST_F(EmsConfigTest, MergedListIsWrittenInsideThePollAndAnnouncedByTheNext) {
  // A list published before the handler existed is not written.
  signals::pv_surplus_priolist_updated.send(std::any(), priolist({{BATTERY, false}}));
  // The update sent before construction had no receiver connected yet, so it caused no write.
  auto& h = make();
  EXPECT_TRUE(fake.write_log().empty());

  // Stand-in for the power-flow manager: merges and sends the list back.
  const Priolist merged = priolist({{CHARGER, true}, {BATTERY, false}, {SWITCH, false}});
  // This recorder sends the merged list from inside its own PV-signal delivery. The handler's
  // receiver therefore runs while update_ems_config is still working.
  Recorder pfm;
  pfm.listen(signals::pv_surplus_priolist_changed);
  pfm.hook = [&](const Delivery&) { signals::pv_surplus_priolist_updated.send(std::any(), merged); };

  // Only the default PV list changes, which is enough to send the PV signal. customKey shows that
  // the write keeps keys the daemon does not model.
  json config = ems();
  config["defaultPvSurplusPriolist"] = nymea_list(priolist({{SWITCH, false}, {BATTERY, false}}));
  config["customKey"] = {{"kept", true}};  // a key the daemon does not model
  set_ems(config);
  const EmsConfiguration polled = EmsConfiguration::from_nymea_data(config);
  fake.clear_logs();
  h.update_all();

  // The write happens inside update_ems_config: read, read, write, then the
  // PV-surplus tuning read.
  const auto called = calls();
  // Earlier requests of the poll come first, so only the last four are compared.
  ASSERT_GE(called.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(called.end() - 4, called.end()),
            methods_of({"get_ems_config", "get_ems_config", "set_ems_config",
                        "get_dev_config_pv_surplus"}));
  // The write is read-modify-write on a fresh read: only the active list is replaced, and every
  // other key, customKey included, goes back as nymea had it.
  json expected = config;
  expected["pvSurplusPriolist"] = nymea_list(merged);
  EXPECT_EQ(single_write(), expected);
  EXPECT_EQ(h.ems_config, polled) << "the cache holds what the poll read, not the write";

  // The next poll reads the written list and announces it.
  pfm.hook = nullptr;
  // With the hook removed, the next poll reads the merged list as the active list. It differs from
  // the cached active list, so it is announced once with the cached default list.
  pfm.clear();
  h.update_all();
  const auto pairs = pfm.data_of<PvSurplusPriolists>("pv_surplus_priolist_changed");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].priolist, merged);
  EXPECT_EQ(pairs[0].default_priolist, polled.default_pv_surplus_priolist);
}

// ---------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------

TEST_F(EmsConfigTest, WriteDefaultListSeedsAnEmptyActiveListAndKeepsOtherKeys) {
  auto& h = make();
  // The default list is changed here: the household's first entries are not locked, and this list
  // locks its last one.
  const Priolist defaults = priolist({{CHARGER, false}, {SWITCH, false}, {BATTERY, true}});

  // Active list set up: only the default list is replaced.
  json config = ems();
  // This key is not modelled, yet it must come back unchanged in the written record.
  config["lastChanged"] = "2026-06-09T08:00:00";
  set_ems(config);
  fake.clear_logs();
  // The write reads nymea first, then sets. A change made in nymea since the poll is kept.
  h.write_default_pv_surplus_priolist(defaults);
  EXPECT_EQ(calls(), methods_of({"get_ems_config", "set_ems_config"}));
  json expected = config;
  expected["defaultPvSurplusPriolist"] = nymea_list(defaults);
  EXPECT_EQ(single_write(), expected);

  // Active list empty: it starts as the default list.
  config["pvSurplusPriolist"] = json::array();
  config["limitPriolist"] = json::array({{"odd", 1}});  // held and written back as sent
  config.erase("defaultLimitPriolist");                // written as an empty list
  set_ems(config);
  fake.clear_logs();
  h.write_default_pv_surplus_priolist(defaults);
  // The expected record starts from what was set, so the odd limit entry must appear as it was
  // given.
  expected = config;
  expected["pvSurplusPriolist"] = nymea_list(defaults);
  expected["defaultPvSurplusPriolist"] = nymea_list(defaults);
  expected["defaultLimitPriolist"] = json::array();
  EXPECT_EQ(single_write(), expected);
  // The fake now stores exactly what was written.
  EXPECT_EQ(ems(), expected);
  // The cache still holds the six default entries from the construction poll.
  EXPECT_EQ(h.ems_config.default_pv_surplus_priolist.size(), 6u) << "writes leave the cache alone";
}

TEST_F(EmsConfigTest, WritePvSurplusListReplacesOnlyTheActiveList) {
  auto& h = make();
  json config = ems();
  // An entry without "locked" is written back with false.
  config["defaultPvSurplusPriolist"] = json::array({{{"thingId", SWITCH}}});
  // Here the default list has a single entry, which has no "locked".
  set_ems(config);
  const Priolist list = priolist({{SWITCH, false}, {CHARGER, true}});
  fake.clear_logs();
  // Writing the active list reads the configuration fresh and replaces only "pvSurplusPriolist".
  h.write_pv_surplus_priolist(list);
  EXPECT_EQ(calls(), methods_of({"get_ems_config", "set_ems_config"}));
  json expected = config;
  expected["pvSurplusPriolist"] = nymea_list(list);
  // The default list is parsed and written again, not copied raw, so its entry gains "locked":
  // false.
  expected["defaultPvSurplusPriolist"] = nymea_list(priolist({{SWITCH, false}}));
  EXPECT_EQ(single_write(), expected);
}

TEST_F(EmsConfigTest, WriteEmsConfigWithoutArgumentWritesTheCache) {
  auto& h = make();
  // This is the record read by the construction poll, which is what the cache was built from.
  const json read = ems();
  set_ems({{"pvSurplusPriolist", json::array()}});  // nymea changed since the poll
  fake.clear_logs();
  // Without an argument there is no read. The cached configuration goes out as is, and the newer
  // content set in nymea is overwritten.
  h._write_ems_config();
  EXPECT_EQ(calls(), methods_of({"set_ems_config"}));
  EXPECT_EQ(single_write(), read);

  EmsConfiguration given;
  given.limit_priolist = std::vector<std::string>{CHARGER};
  fake.clear_logs();
  // With an argument, the keys of the given configuration's nymea form replace those of the cached
  // record. The record's other keys stay.
  h._write_ems_config(given);
  json expected = read;
  const json lists = to_unordered(given.to_nymea_dict());
  for (const auto& [key, value] : lists.items()) expected[key] = value;
  EXPECT_EQ(single_write(), expected);
}

TEST_F(EmsConfigTest, AfterCleanupTheActiveListIsNoLongerWritten) {
  auto& h = make();
  h.cleanup();
  fake.clear_logs();
  const Priolist list = priolist({{BATTERY, false}});

  // After cleanup, both a direct write of the active list and an update through the signal are
  // dropped before any request.
  h.write_pv_surplus_priolist(list);
  signals::pv_surplus_priolist_updated.send(std::any(), list);
  EXPECT_TRUE(fake.call_log().empty()) << "no request reaches nymea";

  logging::ScopedCapture cap("tavrik.nymea_plugin_interface", logging::DEBUG);
  // The poll's EMS step is also skipped, with a debug line and without even a read.
  h.update_ems_config();
  EXPECT_TRUE(fake.call_log().empty());
  EXPECT_EQ(cap->messages(logging::DEBUG),
            std::vector<std::string>{"System not initialized yet. Skipping EMS config update."});

  // The default list and the plain write still go out.
  h.write_default_pv_surplus_priolist(list);
  h._write_ems_config();
  // The default-list write still reads and then writes, and the plain write only writes, so three
  // requests in all.
  EXPECT_EQ(calls(), methods_of({"get_ems_config", "set_ems_config", "set_ems_config"}));
}

TEST_F(EmsConfigTest, ReceiverEndsWithTheHandler) {
  // Each handler adds one receiver to the signal, and destroying it removes that receiver. A
  // handler destroyed while still connected would leave a dangling receiver.
  const std::size_t before = signals::pv_surplus_priolist_updated.receivers();
  make();
  EXPECT_EQ(signals::pv_surplus_priolist_updated.receivers(), before + 1);
  handler.reset();
  EXPECT_EQ(signals::pv_surplus_priolist_updated.receivers(), before);
}

TEST_F(EmsConfigTest, BadEmsConfigurationFailsTheReadAndTheWrite) {
  auto& h = make();
  const EmsConfiguration before = h.ems_config;
  json config = ems();
  // An entry without "thingId" cannot be parsed and raises TypeError.
  config["pvSurplusPriolist"] = json::array({{{"locked", true}}});  // no thingId
  set_ems(config);
  // The poll fails on parsing, and the cache keeps the earlier configuration.
  EXPECT_THROW(h.update_all(), TypeError);
  EXPECT_EQ(h.ems_config, before);
  fake.clear_logs();
  // The default-list write parses nymea's record before building the new one, so it throws before
  // any write.
  EXPECT_THROW(h.write_default_pv_surplus_priolist(priolist({{BATTERY, false}})), TypeError);
  EXPECT_TRUE(fake.write_log().empty());
}

// ---------------------------------------------------------------------------
// nymea without an EMS configuration yet
// ---------------------------------------------------------------------------

TEST_F(EmsConfigTest, NoEmsConfigurationInNymeaStartsFromTheDefaultAndTheFirstWriteCreatesIt) {
  // There are two ways of having no configuration: no record at all (null) and an empty array.
  // Both must behave the same.
  for (const json& missing : {json(), json::array()}) {
    SCOPED_TRACE(missing.dump());
    if (missing.is_null())
      fake.remove_energy_record("emsConfigurations");
    else
      set_energy("emsConfigurations", missing);
    Recorder rec;
    listen_priolists(rec);
    auto& h = make();
    EXPECT_EQ(h.ems_config, EmsConfiguration{});
    EXPECT_TRUE(rec.deliveries.empty());

    const Priolist defaults = priolist({{BATTERY, false}, {CHARGER, false}});
    fake.clear_logs();
    h.write_default_pv_surplus_priolist(defaults);
    // The created record has all four keys. The empty active list is seeded with the defaults, and
    // both limit lists are written as empty arrays.
    const json created = {{"pvSurplusPriolist", nymea_list(defaults)},
                          {"defaultPvSurplusPriolist", nymea_list(defaults)},
                          {"limitPriolist", json::array()},
                          {"defaultLimitPriolist", json::array()}};
    EXPECT_EQ(single_write(), created);
    // The fake now holds exactly one configuration: the one just written.
    EXPECT_EQ(energy("emsConfigurations"), json::array({created}));

    // The cache is still EmsConfiguration{}, so the next poll announces the new pair once, with
    // both lists equal to the defaults.
    h.update_all();
    const auto pairs = rec.data_of<PvSurplusPriolists>("pv_surplus_priolist_changed");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0], (PvSurplusPriolists{defaults, defaults}));
  }
}

// ---------------------------------------------------------------------------
// Over the websocket
// ---------------------------------------------------------------------------

TEST(EnergyConfigHandlerOverWebsocket, PollsTheFullHousehold) {
  // The same handler runs through a websocket client against a server over the full household
  // model, and not through the in-process fake.
  auto model = fakes::FakeNymea::from_household_file(FULL_HOUSEHOLD);
  fakes::FakeNymeaServer server(model);
  WsNymeaClient client("ws://127.0.0.1", server.port());
  client.handshake();
  // Clearing after the handshake leaves only the handler's requests in the log.
  model.clear_logs();

  BrenvoltEnergyConfigHandler h(client);
  // Every use case is enabled in the full household, so construction makes all 14 reads.
  EXPECT_EQ(model.call_log().size(), 14u);
  EXPECT_EQ(h.heating_configs.keys(), (std::vector<std::string>{SG_HEAT_PUMP, PV_HEAT_PUMP}));
  EXPECT_EQ(h.switch_configs.at(SWITCH).optimizationMode, OptimizationMode::PV_SURPLUS);
  EXPECT_EQ(h.battery_config().batteryThingId, BATTERY);
  EXPECT_EQ(h.ems_config.pv_surplus_priolist.size(), 6u);
  // The id is stored exactly as nymea returns it, braces included.
  EXPECT_EQ(h.grid_support_thing_id, json("{" + GRID_SUPPORT + "}"));

  model.clear_logs();
  h.update_all();
  // An unchanged poll makes the same 14 reads.
  EXPECT_EQ(model.call_log().size(), 14u);

  const Priolist list = priolist({{CHARGER, false}});
  // The write must reach the server model as exactly one stored value, with the new active list.
  h.write_pv_surplus_priolist(list);
  ASSERT_EQ(model.write_log().size(), 1u);
  EXPECT_EQ(model.write_log()[0].value["pvSurplusPriolist"], nymea_list(list));
}

}  // namespace
