// The PV forecast: public service with its disk cache, the cloud fallback,
// the test forecast file and the published record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/core/text.hpp"

using namespace tavrik;
using namespace tavrik::opttest;
using fakes::FakeHttpServer;

namespace {

// Records what forecast_changed publishes.
struct Published {
  // The receiver is connected on construction and disconnected when the object ends, so each test
  // sees only the records published during its own lifetime.
  Published()
      : connection(signals::forecast_changed.connect_scoped(
            [this](const std::any& sender, const std::any&) {
              records.push_back(signal_value<Forecast>(sender, "forecast"));
            })) {}
  // records is declared before connection, so it is built first and destroyed last; the receiver
  // can therefore never append to a vector that does not exist.
  std::vector<Forecast> records;
  ScopedConnection connection;
};

class PvForecastTest : public OptimizerTest {
 protected:
  // The fake service's value at a sample time, summed over peak powers, kW.
  double kw_at(const std::string& sample, std::vector<double> peaks) {
    double sum = 0;
    for (double kwp : peaks) sum += pv.forecast(kwp)["result"]["watts"][sample].get<double>();
    return sum / 1000;
  }
  // Writes the answer text under the numbered file name that the client reads for configuration
  // `index`.
  void write_cache(std::size_t index, const ordered_json& answer) {
    write_private_file(dir.file(fmt::format("pv_forecast_cached_{}.json", index)), json_text(answer));
  }
};

// With no PV configuration, no request is sent, nothing is published and no cache file is written;
// only the 96 slots are zero-filled.
TEST_F(PvForecastTest, WithoutPvConfigurationsTheForecastIsZerosAndNothingIsAskedOrSent) {
  auto client = planned_client({});
  client->gen_slots();
  Published published;
  client->update_pv_forecast();
  EXPECT_EQ(client->pv_conf.forecast, std::vector<double>(96, 0.0));
  EXPECT_TRUE(published.records.empty());
  EXPECT_EQ(pv.server.count() + opti.server.count(), 0u);
  EXPECT_FALSE(dir.exists("pv_forecast_cached_0.json"));
}

// Each configuration gets its own request and its own cache file, numbered in configuration order.
TEST_F(PvForecastTest, FirstPlanFetchesEveryConfigurationCachesAndPublishes) {
  auto client = planned_client({pv_config(9.8), pv_config(4.2, 48.14, 11.58, 15.0, 90.0)});
  client->gen_slots();
  Published published;
  logging::ScopedCapture cap;
  client->update_pv_forecast();

  EXPECT_EQ(coded(*cap, 33).size(), 2u);  // no cache files yet
  const auto calls = pv.server.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The coordinates are rounded to one decimal, 48.14 to 48.1 and 11.58 to 11.6, and an alignment
  // of 90 becomes service azimuth -90.
  EXPECT_EQ(calls[0].target, "estimate/48.1/11.6/30.0/0/9.8");
  EXPECT_EQ(calls[1].target, "estimate/48.1/11.6/15.0/-90/4.2");
  // The public request is sent without an authorization header.
  EXPECT_EQ(calls[0].header("authorization"), "");
  EXPECT_TRUE(client->use_cached_pv_forecast);

  for (const char* name : {"pv_forecast_cached_0.json", "pv_forecast_cached_1.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0) << name;
    // Cache files are readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(parse_ordered_json(dir.read("pv_forecast_cached_0.json")), pv.forecast(9.8));  // whole answer

  const auto& forecast = client->pv_conf.forecast;
  ASSERT_EQ(forecast.size(), 96u);
  // Slot 0 is the 10:00 sample, and slot 95 is 95 quarter hours later, at 09:45 the next day.
  EXPECT_DOUBLE_EQ(forecast[0], kw_at("2024-06-01 10:00:00", {9.8, 4.2}));
  EXPECT_DOUBLE_EQ(forecast[95], kw_at("2024-06-02 09:45:00", {9.8, 4.2}));
  ASSERT_EQ(published.records.size(), 1u);
  EXPECT_EQ(published.records[0].source, "forecast.solar");
  ASSERT_EQ(published.records[0].data.size(), 96u);
  // Each published pair is a Unix time and a kW value; slot 1 is 900 s after the plan start.
  EXPECT_EQ(published.records[0].data[1], std::make_pair(PLAN_START.timestamp() + 900, forecast[1]));

  // The next plan of the same period is served from the cache.
  client->update_pv_forecast();
  // The request count is unchanged, so nothing new was fetched, yet the forecast is published
  // again.
  EXPECT_EQ(pv.server.count(), 2u);
  EXPECT_EQ(published.records.size(), 2u);
}

TEST_F(PvForecastTest, ACacheFileServesOnlyWhenItStrictlyCoversThePeriod) {
  struct Case {
    const char* name;
    DateTime first;
    DateTime last;
    bool used;
  };
  // The slots run from 2024-06-01 10:00 to 2024-06-02 09:45. A file whose first or last sample
  // falls exactly on the first or last slot does not cover the period strictly, so it is refused
  // as out of date.
  const std::vector<Case> cases = {
      {"covers", {2024, 6, 1, 5, 12, 0}, {2024, 6, 2, 21, 3, 0}, true},
      {"starts at the first slot", {2024, 6, 1, 10, 0, 0}, {2024, 6, 2, 21, 0, 0}, false},
      {"ends at the last slot", {2024, 6, 1, 0, 0, 0}, {2024, 6, 2, 9, 45, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pv.server.clear_calls();
    // The range is set only to write the file, then widened back so that a fresh fetch covers the
    // whole period.
    pv.set_range(c.first, c.last);
    write_cache(0, pv.forecast(9.8));
    pv.set_range(DateTime{2024, 6, 1, 0, 0, 0}, DateTime{2024, 6, 3, 0, 0, 0});
    auto client = planned_client();
    client->gen_slots();
    logging::ScopedCapture cap;
    client->update_pv_forecast();
    EXPECT_EQ(pv.server.count(), c.used ? 0u : 1u);
    // A file that is merely out of date gives a debug message but no warning 33, and the cache
    // stays enabled.
    EXPECT_FALSE(cap->has_code(33));
    const auto debug = cap->messages(logging::DEBUG);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Forecast out of date."), c.used ? 0 : 1);
    EXPECT_TRUE(client->use_cached_pv_forecast);
  }
}

TEST_F(PvForecastTest, PlantedOrForeignCacheFilesAreRefusedAndReplaced) {
  const std::string cache = dir.file("pv_forecast_cached_0.json");
  const std::string decoy = dir.file("decoy.json");
  pv.set_range(DateTime{2024, 5, 31, 0, 0, 0}, DateTime{2024, 6, 3, 0, 0, 0});
  const std::string usable = json_text(pv.forecast(9.8));
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  };
  // Each case plants a file the client must refuse: a symbolic link to a usable answer, a usable
  // answer that others may write, or a fifo.
  const std::vector<Case> cases = {
      {"symbolic link", [&] {
         write_private_file(decoy, usable);
         ASSERT_EQ(::symlink(decoy.c_str(), cache.c_str()), 0);
       }, "symbolic link"},
      {"writable by others", [&] {
         write_private_file(cache, usable);
         ::chmod(cache.c_str(), 0666);
       }, "writable by others"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(cache.c_str());
    ::unlink(decoy.c_str());
    pv.server.clear_calls();
    c.plant();
    auto client = planned_client();
    client->gen_slots();
    logging::ScopedCapture cap;
    client->update_pv_forecast();
    const auto warnings = coded(*cap, 33);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    EXPECT_EQ(pv.server.count(), 1u);
    struct stat st {};
    // lstat looks at the cache path itself rather than following a link, so this proves the link
    // was replaced by a real file.
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (std::string(c.name) == "symbolic link") {
      // The decoy still holds its old content, so the fresh answer was not written through the
      // link.
      EXPECT_EQ(read_private_file(decoy, 1 << 20), usable);
    }
  }
}

// One file can serve the period and the other is missing, yet both configurations are fetched: the
// forecast never combines cached and freshly fetched answers.
TEST_F(PvForecastTest, CacheAndFetchAreNeverMixed) {
  // The first file covers the period, the second is missing: both are fetched.
  write_cache(0, pv.forecast(9.8));
  auto client = planned_client({pv_config(9.8), pv_config(4.2, 48.14, 11.58, 15.0, 90.0)});
  client->gen_slots();
  logging::ScopedCapture cap;
  client->update_pv_forecast();
  EXPECT_EQ(coded(*cap, 33).size(), 1u);
  EXPECT_EQ(pv.server.count(), 2u);
  // Slot 8 is 10:00 plus 8 × 15 minutes, which is 12:00.
  EXPECT_DOUBLE_EQ(client->pv_conf.forecast[8], kw_at("2024-06-01 12:00:00", {9.8, 4.2}));
}

// The fake has samples at 06:00 (0 W), 12:00 (6000 W) and 18:00 (0 W). 09:00 lies halfway between
// 06:00 and 12:00, so it gets 3000 W, which is 3.0 kW. 20:00 and 22:00 are within four hours after
// 18:00, so they hold the last value, 0.
TEST_F(PvForecastTest, SamplesAreInterpolatedAndHeldFourHoursBeyondTheEnds) {
  FakeHttpServer service([](const fakes::HttpCall&) {
    return FakeHttpServer::json_reply(
        {{"result",
          {{"watts", {{"2024-06-01 06:00:00", 0}, {"2024-06-01 12:00:00", 6000}, {"2024-06-01 18:00:00", 0}}},
           {"watt_hours_period", ordered_json::object()},
           {"watt_hours", ordered_json::object()},
           {"watt_hours_day", ordered_json::object()}}},
         {"message", ordered_json::object()}});
  });
  TavOptOptions o = options();
  o.public_pv_url = service.base_url();
  TavOpt client(opti.base_url(), "u", "p", 900, &ems, false, "", o);
  client.set_forecast_start(DateTime{2024, 6, 1, 9, 0, 0});
  client.set_photovoltaic_confs({pv_config(6.0)});

  ems.slot_list = {{2024, 6, 1, 9, 0, 0}, {2024, 6, 1, 20, 0, 0}, {2024, 6, 1, 22, 0, 0}};
  client.gen_slots();
  Published published;
  client.update_pv_forecast();
  EXPECT_EQ(client.pv_conf.forecast, (std::vector<double>{3.0, 0.0, 0.0}));

  // A slot past 22:00 lies outside: error, warnings 34 and 35, the fallback serves.
  for (const DateTime& outside : {DateTime{2024, 6, 1, 22, 15, 0}, DateTime{2024, 6, 1, 1, 45, 0}}) {
    SCOPED_TRACE(outside.isoformat());
    ems.slot_list = {{2024, 6, 1, 9, 0, 0}, outside};
    client.gen_slots();
    // The cache is turned off so that each case fetches from the fake instead of reading the file
    // written by the earlier pass.
    client.use_cached_pv_forecast = false;
    logging::ScopedCapture cap;
    client.update_pv_forecast();
    const auto errors = cap->messages(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("interpolation range"), std::string::npos) << errors[0];
    EXPECT_TRUE(cap->has_code(34, logging::WARNING));
    EXPECT_TRUE(cap->has_code(35, logging::WARNING));
    EXPECT_EQ(published.records.back().source, "Brenvolt");
  }
}

TEST_F(PvForecastTest, AFailedFetchStopsThePassFallsBackAndDisablesTheCache) {
  auto client = planned_client({pv_config(9.8), pv_config(4.2, 50.0), pv_config(3.0, 51.0)});
  client->gen_slots();
  // Only the second configuration's target begins with estimate/50.0, so only its request gets the
  // 503.
  pv.server.inject("estimate/50.0", FakeHttpServer::status(503));
  Published published;
  logging::ScopedCapture cap;
  client->update_pv_forecast();

  // The pass stops at the first failed fetch: the first answer is cached, and the second and third
  // are not.
  EXPECT_EQ(pv.server.count(), 2u);  // the third is not asked
  EXPECT_TRUE(dir.exists("pv_forecast_cached_0.json"));
  EXPECT_FALSE(dir.exists("pv_forecast_cached_1.json"));
  const auto w34 = coded(*cap, 34);
  ASSERT_EQ(w34.size(), 1u);
  EXPECT_NE(w34[0].find("503 Server Error"), std::string::npos) << w34[0];
  EXPECT_EQ(coded(*cap, 35), std::vector<std::string>{"Using Brenvolt fallback for PV forecast"});
  ASSERT_EQ(published.records.size(), 1u);
  EXPECT_EQ(published.records[0].source, "Brenvolt");
  // A failed fetch turns the cache off for later passes.
  EXPECT_FALSE(client->use_cached_pv_forecast);

  // The next plan fetches everything again without reading the files.
  cap->clear();
  pv.server.clear_calls();
  client->update_pv_forecast();
  // With the cache off, no file is read, so there is no warning 33, and all three configurations
  // are fetched again.
  EXPECT_FALSE(cap->has_code(33));
  EXPECT_EQ(pv.server.count(), 3u);
  EXPECT_EQ(published.records.back().source, "forecast.solar");
}

// The answer lacks "result". It is still written to the cache exactly as received, while reading
// it fails and the fallback is published.
TEST_F(PvForecastTest, AnAnswerOfAnotherFormIsKeptInTheCacheButTheFallbackServes) {
  auto client = planned_client();
  client->gen_slots();
  pv.server.inject("", FakeHttpServer::json_reply({{"message", "rate limit"}}));
  Published published;
  logging::ScopedCapture cap;
  client->update_pv_forecast();
  ASSERT_EQ(cap->messages(logging::ERROR).size(), 1u);
  EXPECT_EQ(cap->messages(logging::ERROR)[0], "'result': fetching the PV forecast from forecast.solar failed");
  EXPECT_TRUE(cap->has_code(34));
  EXPECT_EQ(dir.read("pv_forecast_cached_0.json"), R"({"message": "rate limit"})");
  EXPECT_EQ(published.records.back().source, "Brenvolt");
}

TEST_F(PvForecastTest, CoordinatesAreRoundedToATenthAndAlignmentBecomesTheServiceAzimuth) {
  struct Case {
    json conf;
    std::string target;
  };
  // Tilt keeps the kind it was given, 30 or 30.0. Alignments 90 and 90.9 give azimuth -90, -0.5
  // gives -180, and 270 gives 90. Latitude 48.25 becomes 48.2 and longitude -3.75 becomes -3.8.
  const std::vector<Case> cases = {
      {pv_config(9.9, 48.14, 11.58, 30, 90), "estimate/48.1/11.6/30/-90/9.9"},
      {pv_config(9.9, 48.14, 11.58, 30.0, 90.9), "estimate/48.1/11.6/30.0/-90/9.9"},
      {pv_config(9.9, 48.25, -3.75, 30.0, -0.5), "estimate/48.2/-3.8/30.0/-180/9.9"},
      {pv_config(9.9, 48.14, 11.58, 30.0, 270.0), "estimate/48.1/11.6/30.0/90/9.9"},
  };
  for (const Case& c : cases) {
    pv.server.clear_calls();
    auto client = planned_client({c.conf});
    client->gen_slots();
    client->update_pv_forecast_public();
    ASSERT_EQ(pv.server.count(), 1u);
    EXPECT_EQ(pv.server.calls()[0].target, c.target);
    ::unlink(dir.file("pv_forecast_cached_0.json").c_str());
  }
}

// The first answer's times set both the result's times and their order. A time that also appears
// in a later answer adds that answer's value (t2 is 200 + 50 = 250), and a time found only in a
// later answer (t3) is dropped.
TEST(PvForecastMergeTest, TheFirstAnswersTimesRuleAndMissingCellsAddNothing) {
  using optimizer::PvWatts;
  const PvWatts merged = TavOpt::merge_pv_forecasts({PvWatts{{"t1", "t2"}, {100, 200}},
                                                     PvWatts{{"t2", "t3"}, {50, 70}}});
  EXPECT_EQ(merged, (PvWatts{{"t1", "t2"}, {100, 250}}));
  EXPECT_EQ(TavOpt::merge_pv_forecasts({PvWatts{{"t1"}, {1}}}), (PvWatts{{"t1"}, {1}}));
  // An empty list of answers is refused with ValueError.
  EXPECT_THROW(TavOpt::merge_pv_forecasts({}), ValueError);
}

TEST(PvForecastMergeTest, AnswersAreReadWholeButOnlyTheirWattsKept) {
  using optimizer::PvWatts;
  // The whole text is parsed, but only "watts" is kept. The repeated key "b" keeps its first place
  // and takes the last value, 3.
  EXPECT_EQ(TavOpt::read_pv_watts(
                R"({"result": {"watts": {"b": 1, "a": 2.5, "b": 3}, "watt_hours": {"x": 1}}, "message": {}})"),
            (PvWatts{{"b", "a"}, {3, 2.5}}));  // a repeated time keeps its place, takes the last value
  // Each bad text must throw an error containing the given part, checked in turn for truncated
  // text, an array root, a missing "result", a missing "watts", "watts" as an array, and a text
  // value.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"{\"result\": {\"watts\": {}}", "Malformed"},
      {"[1, 2]", "not an object"},
      {"{\"message\": {}}", "'result'"},
      {"{\"result\": {\"watt_hours\": {}}}", "'watts'"},
      {"{\"result\": {\"watts\": []}}", "'watts' is not an object"},
      {"{\"result\": {\"watts\": {\"t\": \"high\"}}}", "not a number"},
  };
  for (const auto& [text, part] : bad) {
    try {
      TavOpt::read_pv_watts(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << text << ": " << e.what();
    }
  }
}

using PvFallbackTest = PvForecastTest;

// The fallback answers per kWp, so the 10 kWp answer becomes [1, 5] and the 5 kWp answer becomes
// [1, 2, 1.5]. They are summed over the shorter length of 2, which gives [2, 7].
TEST_F(PvFallbackTest, ConfigurationsAreAskedPerKwpScaledAndSummedOverTheShortest) {
  ems.slot_list = period({2024, 6, 1, 14, 15, 0});
  auto client = planned_client({pv_config(10.0, 48.137, 11.58, 30.0, 270.0), pv_config(5.0)});
  client->gen_slots();
  const std::string path = "api/forecast/v1/pv/expected-peak";
  opti.server.inject(path, FakeHttpServer::json_reply({{"a", 0.1}, {"b", 0.5}}));
  opti.server.inject(path, FakeHttpServer::json_reply({{"x", 0.2}, {"y", 0.4}, {"z", 0.3}}));
  client->update_pv_forecast_brenv();
  EXPECT_EQ(client->pv_conf.forecast, (std::vector<double>{2.0, 7.0}));

  const auto calls = opti.server.calls();
  ASSERT_EQ(calls.size(), 2u);
  const ordered_json body = parse_ordered_json(calls[0].body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "longitude", "latitude", "altitude", "azimuth",
                                            "tilt", "start", "end", "freq"}));
  EXPECT_EQ(json_text(body["latitude"]), "48.1");
  // An alignment of 270 is sent to this service as azimuth 0.
  EXPECT_EQ(json_text(body["azimuth"]), "0");
  // The slot 14:15 local time, in June, is sent as 12:15 with a +00:00 label.
  EXPECT_EQ(body["start"], "2024-06-01T12:15:00+00:00");  // local minus two hours
  EXPECT_EQ(body["end"], "2024-06-02T12:15:00+00:00");
  EXPECT_EQ(body["freq"], "00:15:00");
  // Each configuration's request carries a uuid of its own.
  EXPECT_NE(parse_ordered_json(calls[1].body)["uuid"], body["uuid"]);
}

TEST_F(PvFallbackTest, AFailedConfigurationEndsTheCallAndKeepsTheOldForecast) {
  auto client = planned_client({pv_config(1.0), pv_config(2.0), pv_config(3.0)});
  client->gen_slots();
  client->pv_conf.forecast = {9.9};
  const std::string path = "api/forecast/v1/pv/expected-peak";
  opti.server.inject(path, FakeHttpServer::json_reply({{"a", 0.1}}));
  opti.server.inject(path, FakeHttpServer::status(500));
  logging::ScopedCapture cap;
  // The second of the three requests fails, so the third is never sent and the call throws.
  EXPECT_THROW(client->update_pv_forecast_brenv(), AssertionError);
  EXPECT_EQ(opti.server.count(), 2u);
  const auto errors = cap->messages(logging::ERROR);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Failed to fetch PV forecast from Brenvolt."), 1);
  // The forecast from before the call is left unchanged.
  EXPECT_EQ(client->pv_conf.forecast, std::vector<double>{9.9});
}

TEST_F(PvFallbackTest, WhenTheFallbackFailsTooThePassFails) {
  auto client = planned_client();
  client->gen_slots();
  pv.server.inject("", FakeHttpServer::status(500));
  opti.server.inject("", FakeHttpServer::status(500));
  Published published;
  EXPECT_THROW(client->update_pv_forecast(), AssertionError);
  // When the fallback fails as well, nothing is published.
  EXPECT_TRUE(published.records.empty());
}

TEST_F(PvForecastTest, TestModeReadsTheFileAndFallsBackWhenItFails) {
  const std::string file = dir.file("forecast.csv");
  {
    std::ofstream out(file);
    for (int q = 0; q < 96; ++q) {
      // Row q is at q/4 hours and (q%4)×15 minutes, with value q/10, so the 10:15 row is q = 41,
      // with value 4.1.
      out << fmt::format("2023-05-01T{:02}:{:02}:00,{},{}\n", q / 4, q % 4 * 15, q / 10.0, 0.25);
    }
  }
  auto client = make_client(true, file);
  client->set_forecast_start(PLAN_START);
  client->set_photovoltaic_confs({pv_config(9.8)});
  client->gen_slots();
  Published published;
  client->update_pv_forecast();
  // In test mode the forecast comes from the file, and the public service is not asked.
  EXPECT_EQ(pv.server.count(), 0u);
  ASSERT_EQ(published.records.size(), 1u);
  EXPECT_EQ(published.records[0].source, "forecast.solar");
  EXPECT_DOUBLE_EQ(client->pv_conf.forecast.at(0), 4.1);  // the 10:15 row

  // A missing test file counts as a failed public forecast, which gives warnings 34 and 35 and
  // leads to the fallback.
  client->test_forecast_file = dir.file("missing.csv");
  logging::ScopedCapture cap;
  client->update_pv_forecast();
  EXPECT_TRUE(cap->has_code(34));
  EXPECT_TRUE(cap->has_code(35));
  EXPECT_EQ(published.records.back().source, "Brenvolt");
}

TEST_F(PvForecastTest, AReceiverThatFailsSendsThePassToTheFallback) {
  auto client = planned_client();
  client->gen_slots();
  int calls = 0;
  auto connection = signals::forecast_changed.connect_scoped([&](const std::any&, const std::any&) {
    // Only the first receiver call throws. That sends the pass to the fallback, whose own
    // publication is the second call.
    if (++calls == 1) throw ValueError("receiver failed");
  });
  logging::ScopedCapture cap;
  client->update_pv_forecast();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(cap->has_code(34));
}

}  // namespace
