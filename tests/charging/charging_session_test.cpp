// The charging session: its lifecycle table, the energy estimate from the
// charge point's meter, the level written to the car, the record for nymea
// and the report. The car and the charger are things of the fake nymea, so
// the level written back is a real action.
#include "tavrik/charging/charging_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/device_manager.hpp"

namespace tavrik {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using S = ChargingState;

// Thing ids of the charger and the car as the household file lists them; Garage adds both to its
// DeviceManager under these ids, and level_writes expects every logged action to address CAR.
const std::string CHARGER = "a0000000-0000-4000-a000-000000000009";
const std::string CAR = "a0000000-0000-4000-a000-000000000010";
// An infinite requested energy asks for an unlimited charge; the tests show it gives an infinite
// target energy and a target level of 100.
constexpr double INF = std::numeric_limits<double>::infinity();

// Car and charger of the household file on the fake nymea; the car starts at
// 40 % of 50 kWh, the charger's meter at 120 kWh.
struct Garage {
  // Member order matters: the clock is built before scoped installs it, and destruction runs in
  // reverse, so scoped is undone before the clock goes and dm, declared after client and fake, is
  // released before the client it was built on.
  ManualClock clock{DateTime{2026, 3, 1, 7, 5, 9}.timestamp()};
  ScopedClock scoped{clock};
  fakes::FakeNymea fake = fakes::FakeNymea::from_household_file(sim::households_dir() +
                                                                "/household_full.json");
  fakes::InProcessNymeaClient client{fake};
  std::unique_ptr<DeviceManager> dm;
  devices::ChargePoint* cp = nullptr;
  devices::Car* car = nullptr;

  // The handshake comes before the DeviceManager is built on the client; the capacity and level
  // set afterwards reach the devices only through the update_devices call inside meter.
  Garage() {
    client.handshake();
    dm = std::make_unique<DeviceManager>(client);
    cp = &dm->add<devices::ChargePoint>(CHARGER);
    car = &dm->add<devices::Car>(CAR);
    fake.set_state_value(CAR, "capacity", 50);
    fake.set_state_value(CAR, "batteryLevel", 40);
    // This sets the meter and refreshes every device at once, so the car's 20 kWh (40 % of 50 kWh)
    // and the 120 kWh reading are in place before any session reads them.
    meter(120.0);
    // Clearing here means the action log holds only what the test itself triggers from now on.
    fake.clear_logs();
  }

  // A change of fake state becomes visible to a session only after update_devices pulls fresh
  // snapshots; tests call meter for that even with an unchanged reading, as after a capacity
  // change.
  void meter(double kwh) {
    fake.set_state_value(CHARGER, "totalEnergyConsumed", kwh);
    dm->update_devices();
  }

  // With the default 10 kWh request the session aims at 20 + 9 = 29 kWh, since metered energy
  // counts at 0.9 in the battery (see WorkedExample); "u1" appears as the UUID in reports.
  std::unique_ptr<ChargingSession> session(double req_energy = 10.0) {
    return std::make_unique<ChargingSession>(*car, *cp, "u1", req_energy, "07:30:00");
  }

  // Values of the batteryLevel actions sent to the car.
  std::vector<json> level_writes() const {
    std::vector<json> out;
    // Each logged action is checked to be a batteryLevel write to the car, so an action on any
    // other thing or state fails the calling test, though its value is still collected.
    for (const auto& a : fake.action_log()) {
      EXPECT_EQ(a.thing_id, CAR);
      EXPECT_EQ(a.state_name, "batteryLevel");
      out.push_back(a.value);
    }
    return out;
  }
};

// A session over snapshots without a registry, for the lifecycle alone
// (target reached: the car is full and the request is unlimited).
struct Bench {
  // Plain devices that belong to no DeviceManager; their states come only from test_snapshot.
  devices::Car car{"car"};
  devices::ChargePoint cp{"cp"};
  Bench() {
    // A full car (100 % of 60 kWh) and a charger with no totalEnergyConsumed state; with the
    // default unlimited request the 100 % target is already met, so finish() ends in SUCCESS.
    test_snapshot(car, {{"capacity", 60}, {"batteryLevel", 100}});
    test_snapshot(cp, {});
  }
  // Builds the state-type and state-value arrays set_states takes: defaults per kind, then the
  // overrides in extra. An override of a state held as an object with limits replaces only its
  // value, so {"batteryLevel", 100} keeps minValue 0 and maxValue 100; any other key is set or
  // added as a plain value.
  static void test_snapshot(devices::BaseDevice& d, json extra) {
    json named = d.class_name() == "Car"
                     ? json{{"capacity", 60},
                            {"minChargingCurrent", {{"value", 6}, {"minValue", 6}, {"maxValue", 16}}},
                            {"phaseCount", {{"value", 3}, {"minValue", 1}, {"maxValue", 3}}},
                            {"batteryCritical", false},
                            {"batteryLevel", {{"value", 100}, {"minValue", 0}, {"maxValue", 100}}}}
                     : json{{"power", false},
                            {"maxChargingCurrent", {{"value", 16}, {"minValue", 6}, {"maxValue", 32}}},
                            {"pluggedIn", true},
                            {"charging", false},
                            {"phaseCount", {{"value", 3}, {"minValue", 1}, {"maxValue", 3}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (named.contains(it.key()) && named[it.key()].is_object()) {
        named[it.key()]["value"] = it.value();
      } else {
        named[it.key()] = it.value();
      }
    }
    // Each state becomes a type whose id and name are the state name, and a value record keyed by
    // that id; plain values are wrapped as {"value": v} first, and every record gets an empty
    // filter.
    json types = json::array();
    json values = json::array();
    for (auto it = named.begin(); it != named.end(); ++it) {
      types.push_back({{"id", it.key()}, {"name", it.key()}});
      json raw = it.value().is_object() ? it.value() : json{{"value", it.value()}};
      raw["stateTypeId"] = it.key();
      raw["filter"] = "";
      values.push_back(raw);
    }
    d.set_states(types, values);
  }
  // An empty time string here, unlike Garage's 07:30:00.
  ChargingSession make(double req_energy = INF) { return ChargingSession(car, cp, "u1", req_energy, ""); }
};

// --- lifecycle ---------------------------------------------------------------------------

struct LifecycleCase {
  std::string label;
  // ops runs before the log capture opens and only last runs under it, so error_codes lists just
  // what last logs.
  std::function<void(ChargingSession&)> ops;
  S reads;
  bool paused;
  std::vector<long long> error_codes;  // codes of the errors logged by the last step
  std::function<void(ChargingSession&)> last;
};

// Each case gets a fresh Bench and session. Code 111 comes with a refused state transition and 112
// with a pause of a finished session (see the messages in the next test); a refused step leaves
// both the state and the pause flag as they were.
TEST(ChargingSessionLifecycle, TransitionsFlagAndRefusals) {
  auto nothing = [](ChargingSession&) {};
  auto success_of = [](ChargingSession& s) { s.set_state(S::SUCCESS); };
  const std::vector<LifecycleCase> cases = {
      {"new", nothing, S::INITIALIZED, false, {}, nothing},
      {"PENDING on a new session pauses it", nothing, S::PENDING, true, {},
       [](ChargingSession& s) { s.set_state(S::PENDING); }},
      {"RUNNING on a paused session resumes silently",
       [](ChargingSession& s) { s.pause(); }, S::RUNNING, false, {},
       [](ChargingSession& s) { s.set_state(S::RUNNING); }},
      {"refused INITIALIZED keeps the pause", [](ChargingSession& s) { s.pause(); }, S::PENDING,
       true, {111}, [](ChargingSession& s) { s.set_state(S::INITIALIZED); }},
      {"refused INACTIVE keeps the pause", [](ChargingSession& s) { s.pause(); }, S::PENDING, true,
       {111}, [](ChargingSession& s) { s.set_state(S::INACTIVE); }},
      {"SUCCESS after INTERRUPTED is refused",
       [](ChargingSession& s) { s.set_state(S::INTERRUPTED); }, S::INTERRUPTED, false, {111},
       success_of},
      {"SUCCESS again is silent", success_of, S::SUCCESS, false, {}, success_of},
      {"pause on a finished session", [](ChargingSession& s) { s.set_state(S::FAILED); },
       S::FAILED, false, {112}, [](ChargingSession& s) { s.pause(); }},
      {"PENDING on a finished session is a pause (112, not 111)", success_of, S::SUCCESS, false,
       {112}, [](ChargingSession& s) { s.set_state(S::PENDING); }},
      {"start on a finished session", success_of, S::SUCCESS, false, {111},
       [](ChargingSession& s) { s.start(); }},
      {"paused session finishes and loses its flag", [](ChargingSession& s) { s.pause(); },
       S::SUCCESS, false, {}, [](ChargingSession& s) { s.finish(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    ChargingSession s = b.make();
    c.ops(s);
    logging::ScopedCapture cap("tavrik.charging", logging::DEBUG);
    c.last(s);
    EXPECT_EQ(s.state(), c.reads);
    EXPECT_EQ(s.is_paused(), c.paused);
    std::vector<long long> codes;
    for (const auto& e : cap->entries()) {
      // Only ERROR entries count; an error without a code shows as -1, which no case expects.
      if (e.record.levelno == logging::ERROR) codes.push_back(e.record.code.value_or(-1));
    }
    EXPECT_EQ(codes, c.error_codes);
  }
}

// The texts show that a paused session keeps RUNNING underneath: the refusal and the transition
// line both name RUNNING, while state() reports PENDING.
TEST(ChargingSessionLifecycle, RefusalMessagesNameStatesAndSession) {
  Bench b;
  ChargingSession s = b.make();
  s.pause();
  logging::ScopedCapture cap("tavrik.charging", logging::DEBUG);
  s.set_state(S::INITIALIZED);
  // INTERRUPTED is accepted from the paused session and logged as a transition line, not as an
  // error.
  s.set_state(S::INTERRUPTED);
  s.pause();
  EXPECT_THAT(cap->messages(),
              ElementsAre("Illegal charging state transition RUNNING -> INITIALIZED (session u1). "
                          "Ignoring.",
                          "Charging session u1: RUNNING -> INTERRUPTED",
                          "Cannot pause a finished charging session (state=INTERRUPTED, session "
                          "u1)."));
}

// Only INTERRUPTED needs a reschedule; SUCCESS, INTERRUPTED and FAILED are the finished states,
// and a paused session is neither active nor finished.
TEST(ChargingSessionLifecycle, PredicatesOfEveryReachableCombination) {
  struct Row {
    std::function<void(ChargingSession&)> ops;
    S reads;
    bool active, paused, finished, reschedule;
  };
  const std::vector<Row> rows = {
      {[](ChargingSession&) {}, S::INITIALIZED, false, false, false, false},
      {[](ChargingSession& s) { s.start(); }, S::RUNNING, true, false, false, false},
      {[](ChargingSession& s) { s.start(); s.pause(); }, S::PENDING, false, true, false, false},
      {[](ChargingSession& s) { s.set_state(S::SUCCESS); }, S::SUCCESS, false, false, true, false},
      {[](ChargingSession& s) { s.set_state(S::INTERRUPTED); }, S::INTERRUPTED, false, false, true,
       true},
      {[](ChargingSession& s) { s.set_state(S::FAILED); }, S::FAILED, false, false, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(name(r.reads)));
    Bench b;
    ChargingSession s = b.make();
    r.ops(s);
    EXPECT_EQ(s.state(), r.reads);
    EXPECT_EQ(s.is_active_charging(), r.active);
    EXPECT_EQ(s.is_paused(), r.paused);
    EXPECT_EQ(s.is_finished(), r.finished);
    EXPECT_EQ(s.needs_reschedule(), r.reschedule);
  }
}

// started is set by the first start only and finished by each finish, both from the installed
// clock; once finished, duration() runs from started to the last finish.
TEST(ChargingSessionLifecycle, StartAndFinishTimes) {
  ManualClock clock(DateTime{2026, 3, 1, 7, 5, 9}.timestamp());
  ScopedClock scoped(clock);
  Bench b;
  ChargingSession s = b.make();

  // Waiting before the first start counts no charging time.
  s.pause();
  s.resume();
  // resume after a pause makes the session RUNNING without setting started; only start() sets it.
  EXPECT_FALSE(s.started);
  {
    logging::ScopedCapture cap("tavrik.charging", logging::DEBUG);
    s.start();
    EXPECT_TRUE(cap->messages().empty());  // already RUNNING: no transition line
  }
  const DateTime first = *s.started;
  EXPECT_EQ(first, (DateTime{2026, 3, 1, 7, 5, 9}));
  clock.advance(60);
  // A second start a minute later keeps the first start time.
  s.start();
  EXPECT_EQ(*s.started, first);

  clock.advance(60);
  s.finish();
  EXPECT_EQ(s.state(), S::SUCCESS);
  const DateTime finished = *s.finished;
  clock.advance(30);
  // A second finish replaces the time; its outcome no longer changes the state.
  s.initial_battery_energy = 0.0;  // the target is missed now
  logging::ScopedCapture cap("tavrik.charging", logging::DEBUG);
  s.finish();
  EXPECT_GT(*s.finished, finished);
  EXPECT_EQ(s.state(), S::SUCCESS);
  EXPECT_TRUE(cap->has_code(1, logging::WARNING));
  EXPECT_TRUE(cap->has_code(111, logging::ERROR));
  // 60 + 60 + 30 s from the first start to the second finish.
  EXPECT_EQ(s.duration(), 150.0);
}

// --- energy accounting -------------------------------------------------------------------

TEST(ChargingSessionEnergy, WorkedExample) {
  // 40 % of 50 kWh is 20 kWh; a 10 kWh request adds 10 × 0.9 = 9 kWh, so the target is 29 kWh, and
  // 29 / 50 is 58 %.
  Garage g;
  auto s = g.session(10.0);
  EXPECT_DOUBLE_EQ(s->initial_battery_energy, 20.0);
  EXPECT_DOUBLE_EQ(s->cp_initial_battery_energy, 120.0);
  EXPECT_DOUBLE_EQ(s->target_battery_energy, 29.0);
  EXPECT_EQ(s->target_battery_level, 58);

  // 5 kWh metered since the 120 kWh baseline count as 4.5 kWh: 24.5 kWh is 49 %, and 29 − 24.5 =
  // 4.5 kWh remain.
  g.meter(125.0);
  EXPECT_DOUBLE_EQ(s->energy_charged(), 4.5);
  EXPECT_DOUBLE_EQ(s->energy_battery(), 24.5);
  EXPECT_DOUBLE_EQ(s->battery_level(), 49.0);
  EXPECT_DOUBLE_EQ(s->energy_left_to_charge(), 4.5);
  EXPECT_FALSE(s->target_level_reached());
  EXPECT_EQ(s->sync_dict()["batteryLevel"], 49);

  // The estimate reaches the car once; the car then reports it and nothing more is sent.
  s->update();
  EXPECT_THAT(g.level_writes(), ElementsAre(json(49)));
  g.fake.clear_logs();
  // After the refresh the car itself reports 49, so the next update finds no difference and writes
  // nothing.
  g.dm->update_devices();
  s->update();
  EXPECT_TRUE(g.level_writes().empty());
}

// With 100 kWh capacity a kWh equals a percent. The target check uses the level rounded half to
// even: 99.5 rounds to 100 and meets the target, 98.5 rounds down to 98, 99.49 to 99.
TEST(ChargingSessionEnergy, TargetTestRoundsHalfToEven) {
  Garage g;
  g.fake.set_state_value(CAR, "capacity", 100);
  // The meter call refreshes the car so the session sees the new capacity.
  g.meter(120.0);
  auto s = g.session(INF);
  EXPECT_EQ(s->target_battery_level, 100);
  EXPECT_EQ(s->target_battery_energy, INF);
  EXPECT_EQ(s->energy_left_to_charge(), INF);
  struct Row {
    double energy;
    int rounded;
    bool reached;
  };
  for (const Row& r : {Row{99.5, 100, true}, Row{98.5, 98, false}, Row{99.49, 99, false}}) {
    SCOPED_TRACE(r.energy);
    // With no metered energy the level equals the initial energy set here.
    s->initial_battery_energy = r.energy;
    EXPECT_DOUBLE_EQ(s->battery_level(), r.energy);
    EXPECT_EQ(s->sync_dict()["batteryLevel"], r.rounded);
    EXPECT_EQ(s->target_level_reached(), r.reached);
  }
}

// 100 kWh on 20 kWh gives 20 + 90 = 110 kWh, 220 % of 50 kWh; the target level itself is not
// capped.
TEST(ChargingSessionEnergy, EstimateAboveFullIsCappedOnEveryRead) {
  Garage g;
  auto s = g.session(100.0);  // beyond the free capacity
  EXPECT_EQ(s->target_battery_level, 220);
  g.meter(200.0);             // 72 kWh charged
  logging::ScopedCapture cap("tavrik.charging", logging::DEBUG);
  EXPECT_EQ(s->battery_level(), 100.0);
  EXPECT_EQ(s->sync_dict()["batteryLevel"], 100);
  // 80 kWh metered × 0.9 = 72 kWh on 20 kWh is 92 kWh, 184 %; each read caps it to 100 and logs
  // one DEBUG line, one here and one in sync_dict.
  EXPECT_EQ(cap->messages(logging::DEBUG).size(), 2u);
  EXPECT_EQ(cap->messages(logging::DEBUG)[0],
            "Car consumed more energy than assumed. This might be due to a low charging "
            "efficiency or a bug in the battery level prediction of Tavrik. Setting battery "
            "level to 100%.");
  EXPECT_DOUBLE_EQ(s->energy_battery(), 92.0);  // not capped
  // The update reads the level for the test and again for the write: 100 %.
  s->update();
  // The two reads inside update add two more DEBUG lines.
  EXPECT_EQ(cap->messages(logging::DEBUG).size(), 4u);
  EXPECT_THAT(g.level_writes(), ElementsAre(json(100)));
  // The capped estimate never reaches a target above 100.
  s->finish();
  EXPECT_EQ(s->state(), S::INTERRUPTED);
}

// The charger's meter restarts while the car charges (40 % of 50 kWh, 5 kWh
// metered to 49 %, then the meter reads 0.5 kWh against its 120 kWh
// baseline): what was counted stays, the count goes on from the new reading,
// and no level below the one already reached is written to the car, in this
// session or in the next.
TEST(ChargingSessionEnergy, ARestartedMeterStartsANewBaseline) {
  // Unlimited request, so no target stops the count while the meter climbs and restarts.
  Garage g;
  auto s = g.session(INF);
  logging::ScopedCapture cap("tavrik.charging", logging::DEBUG);
  std::vector<double> readings;
  // Readings climb from 120 to 125 kWh in 0.25 kWh steps, then drop to 0.5 and climb to 1.5; the
  // small tolerance keeps each last step inside its range.
  for (double kwh = 120.0; kwh <= 125.0 + 1e-9; kwh += 0.25) readings.push_back(kwh);
  for (double kwh = 0.5; kwh <= 1.5 + 1e-9; kwh += 0.25) readings.push_back(kwh);
  // Each reading is followed by the session's write and a refresh, so the car reports every
  // written level before the next cycle.
  for (double kwh : readings) {
    g.meter(kwh);
    s->update();                    // the cycle's write to the car
    g.dm->update_devices();         // the car reports it
  }
  std::vector<int> written;
  for (const json& v : g.level_writes()) written.push_back(v.get<int>());
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end())) << ::testing::PrintToString(written);
  // At 120.25 kWh, 0.225 kWh gives 40.45 %, still 40, which the car already reports; 120.5 kWh
  // gives 20.45 kWh, 40.9 %, the first write of 41.
  EXPECT_EQ(written.front(), 41);
  EXPECT_EQ(written.back(), 51);  // 4.5 + 0.9 kWh on top of 20 kWh
  // 5 kWh before the restart and 1 kWh after it (0.5 to 1.5), each × 0.9: 4.5 + 0.9 = 5.4 kWh, so
  // 25.4 kWh, 50.8 %.
  EXPECT_DOUBLE_EQ(s->energy_charged(), 6.0 * 0.9);
  EXPECT_NEAR(s->battery_level(), 50.8, 1e-9);
  // Code 114 is counted once although the readings stay below the old baseline for five cycles.
  EXPECT_EQ(cap->count_code(114), 1u);  // once per session

  // The next session starts from the level written last.
  auto next = g.session(INF);
  // The new session starts from the car's reported 51 %: 51 % of 50 kWh is 25.5 kWh.
  EXPECT_DOUBLE_EQ(next->initial_battery_energy, 51 * 50 * 0.01);
  g.meter(1.0);  // lower again, already in the new session: nothing lost, nothing lower written
  g.fake.clear_logs();
  next->update();
  EXPECT_TRUE(g.level_writes().empty());
  EXPECT_DOUBLE_EQ(next->battery_level(), 51.0);
}

// Capacity 0 leaves no energy to convert, so both a 10 kWh and an unlimited request get a 100 %
// target, the level stays the car's 40 % after 10 kWh metered, nothing is written, and code 113 is
// logged once across creation, reads and update.
TEST(ChargingSessionEnergy, EstimateStaysWithinZeroAndHundred) {
  // A car reporting no capacity: no estimate, the car's own level stands.
  for (double req : {10.0, INF}) {
    SCOPED_TRACE(req);
    Garage g;
    g.fake.set_state_value(CAR, "capacity", 0);
    g.meter(120.0);
    // The capture opens before the session is built, so a code logged by the constructor counts
    // too.
    logging::ScopedCapture cap("tavrik.charging", logging::DEBUG);
    auto s = g.session(req);
    EXPECT_EQ(s->target_battery_level, 100);
    g.meter(130.0);
    EXPECT_EQ(s->battery_level(), 40.0);
    EXPECT_FALSE(s->target_level_reached());
    s->update();
    EXPECT_EQ(s->sync_dict()["batteryLevel"], 40);
    EXPECT_TRUE(g.level_writes().empty());
    EXPECT_EQ(cap->count_code(113), 1u);
  }
}

// Bench's charger has no totalEnergyConsumed state, so the baseline and the charged energy are 0
// and the level stays the car's 40 %.
TEST(ChargingSessionEnergy, WithoutMeterTheEstimateStaysAtCreation) {
  Bench b;
  Bench::test_snapshot(b.car, {{"capacity", 50}, {"batteryLevel", 40}});
  ChargingSession s = b.make(10.0);
  EXPECT_EQ(s.cp_initial_battery_energy, 0.0);
  EXPECT_EQ(s.energy_charged(), 0.0);
  EXPECT_EQ(s.battery_level(), 40.0);
  const json rec = s.sync_dict();
  // Without a meter energyCharged is the integer 0, while a metered session records the float 0.0
  // (see KeysValuesAndKinds).
  EXPECT_TRUE(rec["energyCharged"].is_number_integer());
  EXPECT_EQ(rec["energyCharged"], 0);
}

// --- record and report ---------------------------------------------------------------------

TEST(ChargingSessionRecord, KeysValuesAndKinds) {
  // Unset times show as "" for startedAt and "00:00" for finishedAt; the state codes seen here are
  // 1 for INITIALIZED, 6 for PENDING, 2 for RUNNING and 3 for SUCCESS.
  Garage g;
  auto s = g.session(10.0);
  json rec = s->sync_dict();
  EXPECT_EQ(rec, (json{{"batteryLevel", 40}, {"duration", 0.0}, {"energyBattery", 20.0},
                       {"energyCharged", 0.0}, {"finishedAt", "00:00"},
                       {"initialBatteryEnergy", 20.0}, {"state", 1}, {"startedAt", ""}}));
  EXPECT_TRUE(rec["energyCharged"].is_number_float());
  EXPECT_TRUE(rec["batteryLevel"].is_number_integer());

  s->pause();  // before the first start
  EXPECT_EQ(s->sync_dict()["state"], 6);
  s->start();
  // 3723.25 s is 1:02:03.25; startedAt keeps only hours and minutes of 07:05:09.
  g.clock.advance(3723.25);
  g.meter(125.0);
  rec = s->sync_dict();
  EXPECT_EQ(rec["state"], 2);
  EXPECT_EQ(rec["startedAt"], "07:05");
  EXPECT_DOUBLE_EQ(rec["duration"].get<double>(), 3723.25);
  EXPECT_DOUBLE_EQ(rec["energyCharged"].get<double>(), 4.5);

  // Marked successful without finish: the time keeps running.
  s->set_state(S::SUCCESS);
  // Without a finish time the duration counts to now: 3723.25 + 10 = 3733.25.
  g.clock.advance(10);
  EXPECT_DOUBLE_EQ(s->sync_dict()["duration"].get<double>(), 3733.25);
  EXPECT_EQ(s->sync_dict()["state"], 3);
}

// Report of a paused running session: the span since the start keeps six decimal places of
// seconds, energies and levels show two decimals, values as in WorkedExample.
TEST(ChargingSessionRecord, RunningReport) {
  Garage g;
  auto s = g.session(10.0);
  s->start();
  g.clock.advance(3723.25);
  g.meter(125.0);
  s->pause();
  logging::ScopedCapture cap("tavrik.charging", logging::DEBUG);
  s->report();
  EXPECT_THAT(cap->messages(logging::INFO),
              ElementsAre("Charging report:", "UUID: u1", "Charging state: PENDING",
                          "Charging since 1:02:03.250000", "Started at 2026-03-01 07:05:09",
                          "Initial battery energy: 20.00 kWh", "Energy charged: 4.50 kWh",
                          "Current battery energy: 24.50 kWh", "Target battery energy: 29.00 kWh",
                          "Battery level: 49.00 %", "Target battery level: 58.00 %",
                          "Energy left to be charged: 4.50 kWh"));
}

// An unstarted session prints None for its start, and an unlimited target as inf.
TEST(ChargingSessionRecord, ReportsOfSessionsNeverStarted) {
  Garage g;
  auto s = g.session(INF);
  {
    logging::ScopedCapture cap("tavrik.charging", logging::DEBUG);
    s->report();
    const auto lines = cap->messages(logging::INFO);
    EXPECT_THAT(lines, ::testing::Contains("Started at None"));
    EXPECT_THAT(lines, ::testing::Contains("Target battery energy: inf kWh"));
    EXPECT_THAT(lines, ::testing::Contains("Energy left to be charged: inf kWh"));
  }
  logging::ScopedCapture cap("tavrik.charging", logging::DEBUG);
  // The unstarted unlimited session has 40 %, short of 100 %, so finish ends INTERRUPTED with a
  // warning, and the final report swaps the running lines for reached values and a zero charging
  // time.
  s->finish();
  EXPECT_THAT(cap->messages(logging::INFO),
              ElementsAre("Charging session finished", "Charging report:", "UUID: u1",
                          "Charging state: INTERRUPTED", "Charging time: 0:00:00",
                          "Initial battery energy: 20.00 kWh", "Energy charged: 0.00 kWh",
                          "Target battery energy: inf kWh", "Reached battery energy: 20.00 kWh",
                          "Target battery level: 100.00 %", "Reached battery level: 40.00 %",
                          "To be charged energy remaining: inf kWh"));
  EXPECT_THAT(cap->messages(logging::WARNING), ElementsAre("Charging target not reached"));
}

// Spans print as h:mm:ss with six decimal digits only when there is a fraction, and whole days as
// "N day(s), " in front; a negative span borrows a whole day, so −1 s is -1 day plus 23:59:59.
TEST(ChargingSessionRecord, TimeSpanText) {
  struct Row {
    double s;
    const char* text;
  };
  for (const Row& r : {Row{0, "0:00:00"}, Row{3723, "1:02:03"}, Row{5.25, "0:00:05.250000"},
                       Row{86405, "1 day, 0:00:05"}, Row{2 * 86400 + 11045, "2 days, 3:04:05"},
                       Row{-1, "-1 day, 23:59:59"}}) {
    EXPECT_EQ(timedelta_text(r.s), r.text);
  }
}

}  // namespace
}  // namespace tavrik
