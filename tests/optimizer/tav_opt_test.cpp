// The optimizer client: configuration, slots, the update pass, the request
// records it fills, the optimisation with its dumps, and the schedules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "support.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"

using namespace tavrik;
using namespace tavrik::opttest;
using fakes::FakeHttpServer;

namespace {

// The configuration handler over the full household with a chosen end time.
struct HandlerFixture {
  explicit HandlerFixture(const std::string& end_time = "07:00:00")
      : fake(fakes::FakeNymea::from_household_file(sim::households_dir() + "/household_full.json")),
        client(fake) {
    json charging = *fake.energy_record("chargingConfigurations");
    charging[0]["endTime"] = end_time;
    fake.set_energy_record("chargingConfigurations", charging);
    client.handshake();
    handler = std::make_unique<BrenvoltEnergyConfigHandler>(client);
  }
  fakes::FakeNymea fake;
  fakes::InProcessNymeaClient client;
  std::unique_ptr<BrenvoltEnergyConfigHandler> handler;
};

HeatingConfiguration heating(const json& fields) { return HeatingConfiguration::from_json(fields); }

using TavOptTest = OptimizerTest;

TEST_F(TavOptTest, HeatingConfigurationGivesHouseTypeAndFloorArea) {
  auto client = make_client();
  logging::ScopedCapture cap;
  client->set_heating_conf(std::nullopt);  // no heat pump
  EXPECT_EQ(client->house.house_type, "Since1984");
  EXPECT_EQ(client->floor_heating_conf.area.repr(), "1");

  client->set_heating_conf(heating({{"houseType", "HouseTypePassive"}, {"floorHeatingArea", 0}}));
  EXPECT_EQ(client->house.house_type, "Passive");
  EXPECT_EQ(client->floor_heating_conf.area.repr(), "100");
  EXPECT_TRUE(cap->has_code(29, logging::WARNING));
  EXPECT_EQ(client->floor_heating_conf.house_type, "Since1984");  // taken once, at construction

  client->set_heating_conf(heating({{"houseType", "Villa"}, {"floorHeatingArea", 140.5}}));
  EXPECT_EQ(client->house.house_type, "Villa");  // any text is taken
  EXPECT_EQ(client->floor_heating_conf.area.repr(), "140.5");
}

TEST_F(TavOptTest, SlotsAreLocalTextsAndTrueEpochSeconds) {
  auto client = make_client();
  ems.slot_list = {{2024, 6, 1, 14, 15, 0}};
  client->set_forecast_start(ems.slot_list[0]);
  client->gen_slots();
  EXPECT_EQ(client->slots_forecast(), std::vector<std::string>{"2024-06-01T14:15:00+00:00"});
  EXPECT_EQ(client->slots_forecast_ts(), std::vector<double>{1717244100.0});  // 12:15 UTC

  // The client keeps the slots of its last gen_slots.
  ems.slot_list = period({2024, 6, 2, 0, 0, 0});
  EXPECT_EQ(client->slots_forecast_dt.size(), 1u);
}

TEST_F(TavOptTest, TimestampsCountOnTheClockFace) {
  EXPECT_EQ(TavOpt::gen_timestamps({2024, 6, 1, 0, 0, 0}, 24, 15).size(), 96u);
  EXPECT_TRUE(TavOpt::gen_timestamps({2024, 6, 1, 0, 0, 0}, 24, 90).empty());
  // Across the end of summer time: 24 wall-clock hours, no hour twice.
  const auto hours = TavOpt::gen_timestamps({2024, 10, 27, 0, 0, 0});
  ASSERT_EQ(hours.size(), 24u);
  EXPECT_EQ(hours[3], (DateTime{2024, 10, 27, 3, 0, 0}));
  EXPECT_EQ(hours.back(), (DateTime{2024, 10, 27, 23, 0, 0}));
}

TEST_F(TavOptTest, UtcOffsetFollowsTheClock) {
  clock.set(DateTime{2024, 1, 15, 12, 0, 0}.timestamp());
  EXPECT_EQ(TavOpt::get_utc_offset(), 3600);
  clock.set(DateTime{2024, 7, 15, 12, 0, 0}.timestamp());
  EXPECT_EQ(TavOpt::get_utc_offset(), 7200);
}

TEST_F(TavOptTest, TheUpdatePassRunsItsStepsInOrder) {
  auto client = planned_client();
  logging::ScopedCapture cap;
  client->update_all();

  std::vector<std::string> targets;
  for (const auto& c : opti.server.calls()) targets.push_back(c.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"api/forecast/v1/electric/standard-load-profile",
                                               "api/hems-pv/v1/sg-pv-optimized/"}));
  EXPECT_EQ(pv.server.count(), 1u);
  EXPECT_EQ(client->last_optimized_ts, static_cast<std::int64_t>(PLAN_TIME.timestamp()));
  ASSERT_TRUE(client->opti_out.has_value());
  EXPECT_EQ(cap->messages(logging::DEBUG).front(), "Fetching schedule from optimizer...");
  const auto debug = cap->messages(logging::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Updated optimization"), debug.end());

  // The dump of the request is the request's body, written privately.
  EXPECT_EQ(dir.read("last_tavrik_opti_pv_data.json"), opti.server.calls().back().body);
  EXPECT_EQ(dir.read("last_tavrik_opti_edemand_data.json"), json_text(client->e_demand_conf.to_dict()));
  EXPECT_EQ(dir.read("last_tavrik_opti_heatdemand_data.json"),
            R"({"house_type": "Since1984", "area": 100, "temperature_past": {}, "temperature_forecast": {}})");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("last_tavrik_opti_pv_data.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TavOptTest, APassStoppedEarlyKeepsTheLaterResultsOfThePreviousPass) {
  auto client = planned_client();
  client->update_all();
  const auto demand = client->e_demand;
  const auto answer = client->opti_out;
  const auto stamp = client->last_optimized_ts;

  pv.server.inject("", FakeHttpServer::status(500));
  opti.server.inject("api/forecast/v1/pv", FakeHttpServer::status(500));
  clock.advance(900);
  client->use_cached_pv_forecast = false;
  EXPECT_THROW(client->update_all(), AssertionError);
  EXPECT_EQ(client->last_optimized_ts, stamp);
  EXPECT_EQ(client->opti_out, answer);
  EXPECT_EQ(client->e_demand.size(), demand.size());
}

TEST_F(TavOptTest, RequestRecordsAreFilledFromSlotsForecastsAndConfiguration) {
  auto client = planned_client({pv_config(5.0), pv_config(3.0)});
  client->gen_slots();
  client->pv_conf.forecast.assign(96, 1.0);
  client->e_demand.assign(96, Numeric(0.4));
  client->prepare_confs();

  EXPECT_EQ(client->pv_conf.p_max.repr(), "8.1");
  EXPECT_EQ(client->ntp_conf.electric_power_in, std::vector<Numeric>(96, Numeric(40)));
  EXPECT_EQ(json_text(optimizer::record_json(client->ntp_conf)["price"][0]), "20");
  EXPECT_EQ(client->hp_conf.timestamps.size(), 96u);
  EXPECT_EQ(json_text(optimizer::record_json(client->hp_conf)["cop_forecast"][95]), "3");
  EXPECT_FALSE(client->hp_conf.is_on);  // no heating configuration
  EXPECT_EQ(client->cp_conf.finished_until, "2100-01-01T00:00:00+00:00");  // charging not in use
  ASSERT_TRUE(client->opti_conf.has_value());
  EXPECT_EQ(client->opti_conf->get_json()["electric_demand"]["forecast"][0], 0.4);

  client->set_photovoltaic_confs({});
  client->prepare_confs();
  EXPECT_EQ(client->pv_conf.p_max.repr(), "0.1");

  // Heating configured; zero values keep the record's and warn.
  logging::ScopedCapture cap;
  client->set_heating_conf(heating({{"maxElectricalPower", 0}, {"maxThermalEnergy", 12}}));
  client->prepare_confs();
  EXPECT_TRUE(client->hp_conf.is_on);
  EXPECT_EQ(coded(*cap, 30), std::vector<std::string>{
                                 "Max electrical power retrieved from nymea is 0 kW. Using default value 5 kW instead."});
  EXPECT_EQ(client->hp_conf.thermal_energy_max.repr(), "12");
  EXPECT_FALSE(cap->has_code(31));
  client->set_heating_conf(heating({{"maxElectricalPower", 3.5}, {"maxThermalEnergy", -1.0}}));
  client->prepare_confs();
  EXPECT_EQ(client->hp_conf.electric_power_max.repr(), "3.5");
  EXPECT_EQ(coded(*cap, 31).size(), 1u);
}

TEST_F(TavOptTest, ChargingValuesComeFromTheHandler) {
  ems.charging = true;
  struct Case {
    const char* name;
    DateTime now;
    std::string end_time;
    DateTime period_start;
    double energy;
    std::string finished_until;
    std::string energy_text;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"later today", {2024, 6, 1, 9, 7, 42}, "18:30:00", {2024, 6, 1, 9, 0, 0}, 0.0,
       "2024-06-01T18:30:42+00:00", "0", false},
      {"the minute itself is tomorrow", {2024, 6, 1, 18, 30, 10}, "18:30:00", {2024, 6, 1, 18, 30, 0},
       10.0, "2024-06-02T18:30:10+00:00", "10.5", false},
      {"before the second slot", {2024, 6, 1, 9, 7, 0}, "09:10:00", {2024, 6, 1, 9, 0, 0}, 2.0,
       "2024-06-01T09:15:00+00:00", "2.5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set(c.now.timestamp());
    HandlerFixture h(c.end_time);
    h.handler->cp_max_power = 11.04;
    h.handler->cp_min_power = 4.14;
    h.handler->charging_energy_needed = c.energy;
    ems.slot_list = period(c.period_start);
    auto client = planned_client();
    client->brenvolt_config = h.handler.get();
    client->gen_slots();
    logging::ScopedCapture cap;
    client->prepare_confs();
    const ordered_json cp = optimizer::record_json(client->cp_conf);
    EXPECT_EQ(cp["finished_until"], c.finished_until);
    EXPECT_EQ(json_text(cp["energy_needed"]), c.energy_text);
    EXPECT_EQ(json_text(cp["electric_power_max"]), "11.04");
    EXPECT_EQ(json_text(cp["electric_power_min"]), "4.14");
    EXPECT_EQ(cap->has_code(32, logging::WARNING), c.warned);
  }

  // An end time without seconds fails the pass before anything is posted.
  HandlerFixture h("18:30");
  auto client = planned_client();
  client->brenvolt_config = h.handler.get();
  opti.server.clear_calls();
  EXPECT_THROW(client->update_all(), ValueError);
  EXPECT_EQ(opti.server.count("api/hems-pv"), 0u);

  // Charging in use without a handler is an assertion.
  auto bare = planned_client();
  bare->gen_slots();
  EXPECT_THROW(bare->prepare_confs(), AssertionError);
}

TEST_F(TavOptTest, AFailedOptimisationLeavesNoAnswerAnErrorAndTheDumps) {
  auto client = planned_client();
  opti.server.inject("api/hems-pv", FakeHttpServer::status(500));
  logging::ScopedCapture cap;
  client->update_all();  // not an exception
  EXPECT_FALSE(client->opti_out.has_value());
  const auto debug = cap->messages(logging::DEBUG);
  EXPECT_EQ(std::find(debug.begin(), debug.end(), "Updated optimization"), debug.end());
  const auto errors = cap->messages(logging::ERROR);
  ASSERT_EQ(errors.size(), 2u);  // the transport's and the optimisation's
  EXPECT_EQ(errors[1], "Optimization failed: the cloud optimizer gave no answer.");
  EXPECT_EQ(dir.read("last_tavrik_opti_pv_data.json"), opti.server.calls().back().body);

  // The schedule then fails for want of an answer, while charging is in use.
  ems.charging = true;
  HandlerFixture h;
  client->brenvolt_config = h.handler.get();
  EXPECT_THROW(client->gen_cp_schedule(), AssertionError);
}

// --- schedules ------------------------------------------------------------------------

class ScheduleTest : public OptimizerTest {
 protected:
  ScheduleTest() {
    ems.charging = true;
    client = make_client();
    client->brenvolt_config = h.handler.get();
    h.handler->cp_phase_count = 3;
  }
  void answer(const std::vector<std::string>& stamps, const std::vector<double>& plan) {
    client->opti_out = ordered_json{{"chargepoint", {{"timestamps", stamps}, {"schedule", plan}}},
                                    {"heatpump", {{"timestamps", stamps}, {"schedule", plan}}}};
  }
  static std::vector<std::string> stamps(int n) {
    std::vector<std::string> out;
    for (const auto& dt : period(PLAN_START, n)) out.push_back(optimizer::slot_text(dt));
    return out;
  }

  HandlerFixture h;
  std::unique_ptr<TavOpt> client;
};

TEST_F(ScheduleTest, PlannedPowerBecomesCurrentPerPhaseAndACsvRow) {
  struct Case {
    int phases;
    double kw;
    double amps;
    std::string text;
  };
  for (const Case& c : {Case{1, 3.68, 16.0, "16.0"}, Case{2, 7.36, 16.0, "16.0"},
                        Case{3, 11.0, 15.942028985507244, "15.942028985507244"}, Case{3, 0, 0.0, "0.0"}}) {
    h.handler->cp_phase_count = c.phases;
    answer(stamps(1), {c.kw});
    const ScheduledValues sched = client->gen_cp_schedule();
    ASSERT_EQ(sched.size(), 1u);
    EXPECT_EQ(sched[0].first, PLAN_START);
    EXPECT_EQ(sched[0].second.value(), c.amps);
    EXPECT_EQ(dir.read("last_tavrik_cp_schedule.csv"), "2024-06-01 10:00:00," + c.text + "\r\n");
  }
}

TEST_F(ScheduleTest, PairsStopAtTheShorterList) {
  answer(stamps(96), std::vector<double>(96, 3.0));
  EXPECT_EQ(client->gen_cp_schedule().size(), 96u);
  const std::string csv = dir.read("last_tavrik_cp_schedule.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 96);
  const std::string last_row = "2024-06-02 09:45:00," + repr(3.0 / (3 * 0.23)) + "\r\n";
  EXPECT_EQ(csv.substr(csv.size() - last_row.size()), last_row);

  answer(stamps(96), std::vector<double>(95, 3.0));
  EXPECT_EQ(client->gen_cp_schedule().size(), 95u);
  answer({}, {});
  EXPECT_TRUE(client->gen_cp_schedule().empty());
  EXPECT_EQ(dir.read("last_tavrik_cp_schedule.csv"), "");
}

TEST_F(ScheduleTest, WithoutChargingNothingIsReadOrWritten) {
  write_private_file(dir.file("last_tavrik_cp_schedule.csv"), "earlier");
  ems.charging = false;
  client->opti_out.reset();
  EXPECT_TRUE(client->gen_cp_schedule().empty());
  EXPECT_EQ(dir.read("last_tavrik_cp_schedule.csv"), "earlier");
}

TEST_F(ScheduleTest, AnUnknownPhaseCountAssumesThreePhases) {
  // The smallest current for the planned power: at 3 phases 16 A draws the
  // planned 11.04 kW, at 1 phase a third of it, never more than planned.
  for (int phases : {0, -1}) {
    h.handler->cp_phase_count = phases;
    answer(stamps(1), {11.04});
    logging::ScopedCapture cap;
    const ScheduledValues sched = client->gen_cp_schedule();
    ASSERT_EQ(sched.size(), 1u);
    EXPECT_DOUBLE_EQ(sched[0].second.value(), 16.0) << phases;
    EXPECT_TRUE(cap->has_code(36, logging::WARNING)) << phases;
  }
}

TEST_F(ScheduleTest, MalformedAnswersFailWithoutWritingTheFile) {
  write_private_file(dir.file("last_tavrik_cp_schedule.csv"), "earlier");
  const std::vector<std::pair<const char*, ordered_json>> bad = {
      {"no chargepoint", ordered_json{{"heatpump", ordered_json::object()}}},
      {"no schedule", ordered_json{{"chargepoint", {{"timestamps", stamps(1)}}}}},
      {"Z suffix", ordered_json{{"chargepoint", {{"timestamps", {"2024-06-01T10:00:00Z"}}, {"schedule", {1.0}}}}}},
      {"fraction", ordered_json{{"chargepoint",
                                 {{"timestamps", {"2024-06-01T10:00:00.5+00:00"}}, {"schedule", {1.0}}}}}},
      {"power not a number", ordered_json{{"chargepoint", {{"timestamps", stamps(1)}, {"schedule", {"x"}}}}}},
  };
  for (const auto& [name, out] : bad) {
    client->opti_out = out;
    EXPECT_THROW(client->gen_cp_schedule(), Error) << name;
  }
  EXPECT_EQ(dir.read("last_tavrik_cp_schedule.csv"), "earlier");
}

TEST_F(ScheduleTest, PlannedPowerOutOfRangeFailsThePlanAndIsCappedAtTheMaximum) {
  // 3 phases from 6 A to 16 A: at most 11.04 kW, 16 A.
  h.handler->cp_max_power = 3 * 16 * 0.23;
  struct Case {
    const char* name;
    double kw;
    double amps;
  };
  for (const Case& c : {Case{"within range", 3.68, 3.68 / 0.69}, Case{"the maximum", 11.04, 16.0},
                        Case{"above the maximum", 22.0, 16.0}, Case{"1e308", 1e308, 16.0},
                        Case{"largest double", std::numeric_limits<double>::max(), 16.0}}) {
    SCOPED_TRACE(c.name);
    answer(stamps(2), {0.0, c.kw});
    const ScheduledValues sched = client->gen_cp_schedule();
    ASSERT_EQ(sched.size(), 2u);
    EXPECT_EQ(sched[0].second.value(), 0.0);
    EXPECT_DOUBLE_EQ(sched[1].second.value(), c.amps);
  }

  // A power that is no finite number, or negative, fails the plan: no file.
  write_private_file(dir.file("last_tavrik_cp_schedule.csv"), "earlier");
  const double inf = std::numeric_limits<double>::infinity();
  for (double kw : {-1.0, -1e-9, -1e308, std::nan(""), inf, -inf}) {
    SCOPED_TRACE(kw);
    answer(stamps(2), {3.0, kw});
    EXPECT_THROW(client->gen_cp_schedule(), ValueError);
  }
  // The same from the answer's text.
  client->opti_out = parse_ordered_json(R"({"chargepoint": {"timestamps": [")" + stamps(1)[0] +
                                        R"("], "schedule": [-5]}})");
  EXPECT_THROW(client->gen_cp_schedule(), ValueError);
  // Without a known maximum nothing is capped, but no current is infinite.
  h.handler->cp_max_power = 0;
  h.handler->cp_phase_count = 1;
  answer(stamps(1), {1e308});
  EXPECT_THROW(client->gen_cp_schedule(), ValueError);
  EXPECT_EQ(dir.read("last_tavrik_cp_schedule.csv"), "earlier");
  answer(stamps(1), {22.0});
  EXPECT_DOUBLE_EQ(client->gen_cp_schedule()[0].second.value(), 22.0 / 0.23);
}

TEST_F(ScheduleTest, SgReadyLevelsFromTheHeatPumpPlan) {
  answer(stamps(3), {0, 3, 4.0});
  const auto levels = client->gen_sg_ready_schedule();
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].second, 2);
  EXPECT_EQ(levels[1].second, 3);
  EXPECT_EQ(levels[2].second, 4);
  EXPECT_EQ(dir.read("last_tavrik_sg_ready_schedule.csv"),
            "2024-06-01 10:00:00,2\r\n2024-06-01 10:15:00,3\r\n2024-06-01 10:30:00,4\r\n");
}

}  // namespace
