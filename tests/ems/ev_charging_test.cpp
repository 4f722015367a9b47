// EV charging through the energy manager over many cycles: the charger's
// relay under the grid operator's limit, a full car that stays plugged in, a
// PV-optimised plan whose target is reached, a mode digit that names no mode,
// the charger re-enabled for the next car under a limit. Each case counts
// what the fake nymea receives in 10 simulated minutes: the charger switched
// on, sessions begun, refused commands, warnings.
//
// The household: the full one with only PV (producing nothing: an evening)
// and EV charging in use, the car at 40 % of 60 kWh on a 6..16 A, 3-phase
// charger. Before every cycle the fake's charger answers as a real one does
// (`charger_follows`): it draws its set current on three phases while
// switched on with a car plugged in that still takes energy, and its meter
// counts that energy; a car the test calls full takes none.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ems_rig.hpp"
#include "tavrik/devices/charge_point.hpp"

namespace tavrik::emstest {
namespace {

const std::string PV_GARAGE = "a0000000-0000-4000-a000-000000000003";
const std::string CONTROL_BOX = "a0000000-0000-4000-a000-000000000011";
constexpr double CYCLE_S = 0.5;
constexpr double TEN_MINUTES = 600.0;

// A weekly window open all day, every day.
std::string all_week() {
  json week = json::array();
  for (const char* day :
       {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}) {
    week.push_back({{"day", day}, {"startTime", "00:00"}, {"endTime", "23:59"}});
  }
  return week.dump();
}

// What the fake received and what was logged over a stretch of cycles.
struct Tally {
  int power_on = 0;   // "power" true written to the charger
  int power_off = 0;  // "power" false
  int refused = 0;    // actions the fake refused
  std::vector<json> currents;  // "maxChargingCurrent" written
  // The charger's set-point (A) each time it was switched on: the last one
  // written up to that cycle.
  std::vector<double> amps_at_power_on;
  std::vector<json> car_levels;  // "batteryLevel" written to the car
  std::size_t sessions = 0;      // "Creating charging session..."
  std::size_t car_full = 0;      // the car-full rule's SUCCESS
  std::size_t errors = 0;        // error lines, any logger
};

class EvCharging : public EmsRig {
 protected:
  EvCharging() {
    use_cases({"HemsUseCasePv", "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"});
    thing(PV_SOUTH)["states"]["currentPower"] = 0.0;
    thing(PV_GARAGE)["states"]["currentPower"] = 0.0;
    charging()["durationMinAfterTurnOn"] = 0;
    charging()["desiredPhaseCount"] = 3;
    thing(WALLBOX)["states"]["maxChargingCurrent"] = {{"value", 16}, {"minValue", 6}, {"maxValue", 16}};
  }

  // The charger as nymea reports it, from what it was told last.
  void charger_follows(double dt) {
    const bool on = fake.state_value(WALLBOX, "power").get<bool>();
    const bool plugged = fake.state_value(WALLBOX, "pluggedIn").get<bool>();
    const double amps = fake.state_value(WALLBOX, "maxChargingCurrent").get<double>();
    const double watts = on && plugged && !car_is_full && amps >= 6 ? amps * 230 * 3 : 0.0;
    meter_kwh += watts * dt / 3.6e6;
    fake.set_state_value(WALLBOX, "currentPower", watts);
    fake.set_state_value(WALLBOX, "charging", watts > 0);
    fake.set_state_value(WALLBOX, "totalEnergyConsumed", meter_kwh);
  }

  // Cycles for `seconds` of simulated time; what happened meanwhile.
  Tally run_for(double seconds) {
    double setpoint = fake.state_value(WALLBOX, "maxChargingCurrent").get<double>();
    const double end = clock.now() + seconds;
    while (clock.now() < end) {
      charger_follows(CYCLE_S);
      EXPECT_TRUE(ems->cycle());
      clock.advance(CYCLE_S);
    }
    Tally t;
    const auto actions = fake.action_log();
    for (const auto& a : actions) {
      if (!a.accepted) ++t.refused;
      if (a.thing_id == CAR && a.state_name == "batteryLevel") t.car_levels.push_back(a.value);
      if (a.thing_id != WALLBOX) continue;
      if (a.state_name == "maxChargingCurrent") {
        t.currents.push_back(a.value);
        if (a.accepted) setpoint = a.value.get<double>();
      }
      if (a.state_name != "power") continue;
      ++(a.value == true ? t.power_on : t.power_off);
      if (a.value != true) continue;
      double amps = setpoint;  // a current sent later in the same cycle counts
      for (const auto& b : actions) {
        if (b.time == a.time && b.thing_id == WALLBOX && b.state_name == "maxChargingCurrent" &&
            b.accepted) {
          amps = b.value.get<double>();
        }
      }
      t.amps_at_power_on.push_back(amps);
    }
    t.sessions = count_message(*cap, "Creating charging session...");
    t.car_full =
        count_message(*cap, "Car is full before target time. Marking charging session as SUCCESS.");
    t.errors = messages_at(*cap, logging::ERROR).size();
    for (const auto& e : cap->entries()) {
      if (e.record.code) ++codes[*e.record.code];
    }
    cap->clear();
    fake.clear_logs();
    return t;
  }

  // The grid operator's import limit, on (W) or off.
  void import_limit(std::optional<double> watts) {
    fake.set_state_value(CONTROL_BOX, "isLpcActive", watts.has_value());
    if (watts) fake.set_state_value(CONTROL_BOX, "lpcValue", *watts);
  }
  void plug(bool plugged) {
    fake.set_state_value(WALLBOX, "pluggedIn", plugged);
    fake.set_state_value(CAR, "pluggedIn", plugged);
  }
  void set_charging(const json& patch) {
    json record = fake.energy_record("chargingConfigurations").value()[0];
    record.merge_patch(patch);
    fake.set_energy_record("chargingConfigurations", json::array({record}));
  }
  bool charger_on() { return fake.state_value(WALLBOX, "power").get<bool>(); }
  double charger_watts() { return fake.state_value(WALLBOX, "currentPower").get<double>(); }
  // Records with this event code logged by run_for since the last call.
  std::size_t code(long long c) {
    const std::size_t n = codes[c];
    codes.erase(c);
    return n;
  }

  // build() and the first cycle (in which the charger is put to neutral and
  // a car that is plugged in starts charging); run_for counts from here.
  void begin() {
    start();
    cap->clear();
    fake.clear_logs();
  }
  // A household of its own for each case of a table (the clock goes on).
  void restart(const json& config) {
    if (ems) ems->cleanup();
    ems.reset();
    charging().merge_patch(config);
    meter_kwh = 3200.0;
    car_is_full = false;
    cap->clear();
    codes.clear();
  }

  // Everything logged from the start on (the first cycle's too); run_for
  // takes what came since the last call.
  logging::ScopedCapture cap{"tavrik", logging::INFO};
  bool car_is_full = false;
  double meter_kwh = 3200.0;
  std::map<long long, std::size_t> codes;
};

// The modes that charge from the grid at once: the car is charged, and may be
// found full, in each of them.
struct GridMode {
  const char* name;
  json config;
};
std::vector<GridMode> grid_charging_modes() {
  return {
      {"no optimisation", {{"optimizationMode", 0}}},
      {"scheduled, inside the window", {{"optimizationMode", 5}, {"chargingSchedule", all_week()}}},
      {"dynamic pricing at a cheap price", {{"optimizationMode", 4}, {"priceThreshold", 100.0}}},
  };
}

// A limit that leaves the charger less than its minimum current (4000 W on
// three phases: 5 A, the charger takes 6 A at least) switches it off; that
// off is the controller's own doing, not a full car: the charger stays off
// for as long as the limit holds, in every mode that charges from the grid,
// and comes back once the limit is lifted, at a current within the limit.
TEST_F(EvCharging, ALimitBelowTheMinimumHoldsTheChargerOff) {
  for (const GridMode& c : grid_charging_modes()) {
    SCOPED_TRACE(c.name);
    restart(c.config);
    begin();
    run_for(60);
    ASSERT_TRUE(charger_on());
    ASSERT_GT(charger_watts(), 11000.0);
    code(122);

    import_limit(4000.0);
    const Tally held = run_for(TEN_MINUTES);
    EXPECT_EQ(held.power_on, 0);
    EXPECT_EQ(held.power_off, 1);
    EXPECT_EQ(held.sessions, 0u);
    EXPECT_EQ(held.car_full, 0u);
    EXPECT_EQ(held.refused, 0);
    EXPECT_EQ(code(122), 1u);
    EXPECT_FALSE(charger_on());
    EXPECT_EQ(charger_watts(), 0.0);
    ASSERT_TRUE(cp_controller().charging_session);
    EXPECT_FALSE(cp_controller().charging_session->is_finished());

    import_limit(std::nullopt);
    const Tally lifted = run_for(90);
    EXPECT_EQ(lifted.power_on, 1);
    EXPECT_EQ(lifted.amps_at_power_on, std::vector<double>{6.0});  // back at the minimum
    EXPECT_EQ(lifted.sessions, 0u);
    EXPECT_TRUE(charger_on());
    EXPECT_GT(charger_watts(), 4000.0);
    EXPECT_EQ(lifted.errors, 0u);
  }
}

// A full car that stays plugged in is found full once: no new session, no
// relay switched, until it is unplugged; the next car charges at once.
TEST_F(EvCharging, AFullCarIsNotChargedAgainWhileItStaysPluggedIn) {
  for (const GridMode& c : grid_charging_modes()) {
    SCOPED_TRACE(c.name);
    restart(c.config);
    car_is_full = true;
    begin();
    // Switched on in the first cycle (nobody knows yet), off when found full
    // two minutes later.
    ASSERT_TRUE(charger_on());
    const Tally found = run_for(180);
    EXPECT_EQ(found.power_on, 0);
    EXPECT_EQ(found.power_off, 1);
    EXPECT_EQ(found.sessions, 0u);
    EXPECT_EQ(found.car_full, 1u);
    const Tally stays = run_for(TEN_MINUTES);
    EXPECT_EQ(stays.power_on, 0);
    EXPECT_EQ(stays.sessions, 0u);
    EXPECT_EQ(stays.car_full, 0u);
    EXPECT_FALSE(charger_on());

    // Unplugged; another car that takes energy is plugged in.
    plug(false);
    run_for(10);
    car_is_full = false;
    plug(true);
    const Tally next = run_for(60);
    EXPECT_EQ(next.sessions, 1u);
    EXPECT_TRUE(charger_on());
    EXPECT_GT(charger_watts(), 0.0);
  }
}

// A PV-optimised plan asks for the energy up to the target; once the session
// reached it the charger stays off until a new plan asks for energy again.
TEST_F(EvCharging, APlansDemandIsSpentOnce) {
  charging()["optimizationMode"] = 1;
  thing(CAR)["states"]["batteryLevel"] = 79;  // 1 % short of 80 %: 0.67 kWh
  opti.cp_power_kw = 11.04;                   // 16 A on three phases
  begin();
  ASSERT_TRUE(charger_on());
  const Tally reached = run_for(TEN_MINUTES);
  EXPECT_EQ(reached.power_on, 0);
  EXPECT_EQ(reached.power_off, 1);
  EXPECT_EQ(reached.sessions, 0u);
  ASSERT_FALSE(reached.car_levels.empty());
  EXPECT_EQ(reached.car_levels.back(), 80);
  EXPECT_FALSE(charger_on());
  const double metered = meter_kwh;

  const Tally after = run_for(TEN_MINUTES);
  EXPECT_EQ(after.power_on, 0);
  EXPECT_EQ(after.sessions, 0u);
  EXPECT_NEAR(meter_kwh, metered, 1e-9);

  // A new plan with a new target: charging again.
  set_charging({{"targetPercentage", 90}});
  const Tally replanned = run_for(60);
  EXPECT_EQ(replanned.power_on, 1);
  EXPECT_EQ(replanned.sessions, 1u);
}

// A mode digit that names no mode, configured while the car charges: the
// charger goes off at once and stays off (warning 115) until a mode it can
// run is configured.
TEST_F(EvCharging, AModeDigitThatNamesNoModeKeepsTheChargerOff) {
  charging()["optimizationMode"] = 0;
  begin();
  run_for(60);
  ASSERT_TRUE(charger_on());

  set_charging({{"optimizationMode", 7}});
  const Tally unusable = run_for(TEN_MINUTES);
  EXPECT_EQ(code(115), 1u);
  EXPECT_EQ(unusable.power_on, 0);
  EXPECT_GE(unusable.power_off, 1);
  EXPECT_EQ(unusable.sessions, 0u);
  EXPECT_FALSE(charger_on());
  EXPECT_EQ(cp_controller().get_opti_mode(), controllers::EvChargingMode::UNSET);

  set_charging({{"optimizationMode", 0}});
  const Tally usable = run_for(60);
  EXPECT_EQ(usable.power_on, 1);
  EXPECT_TRUE(charger_on());
  EXPECT_EQ(code(115), 0u);
}

// The car is unplugged while a limit leaves less than the charger's minimum:
// no current below that minimum is sent (nymea refuses it), the charger stays
// off, and it is switched on for the next car once the limit allows it.
TEST_F(EvCharging, NoCurrentBelowTheMinimumAfterUnplugging) {
  charging()["optimizationMode"] = 0;
  begin();
  run_for(60);
  import_limit(4000.0);
  run_for(60);
  ASSERT_FALSE(charger_on());

  plug(false);
  const Tally unplugged = run_for(TEN_MINUTES);
  EXPECT_EQ(unplugged.refused, 0);
  EXPECT_EQ(code(25), 0u);
  EXPECT_EQ(unplugged.errors, 0u);
  EXPECT_EQ(unplugged.power_on, 0);
  for (const json& amps : unplugged.currents) EXPECT_GE(amps.get<double>(), 6.0);
  EXPECT_FALSE(charger_on());

  // The next car, still under the limit: no start.
  plug(true);
  const Tally next_car = run_for(120);
  EXPECT_EQ(next_car.power_on, 0);
  EXPECT_LE(next_car.sessions, 1u);
  EXPECT_EQ(next_car.refused, 0);
  EXPECT_FALSE(charger_on());
  plug(false);
  run_for(10);

  import_limit(std::nullopt);
  const Tally lifted = run_for(60);
  EXPECT_EQ(lifted.refused, 0);
  EXPECT_EQ(lifted.power_on, 1);
  EXPECT_TRUE(charger_on());
  EXPECT_EQ(fake.state_value(WALLBOX, "maxChargingCurrent"), 16);
}

// The system clock is stepped back an hour while the car charges (time sync
// correcting a bad real-time clock): the duration in nymea's session record
// goes on counting the time that passed, and "startedAt" keeps the clock-face
// time the charging began.
TEST_F(EvCharging, AClockStepBackLeavesTheDurationAsTheTimeThatPassed) {
  charging()["optimizationMode"] = 0;
  begin();
  run_for(60);
  ASSERT_TRUE(charger_on());
  auto record = [&] { return fake.energy_record("chargingSessionConfigurations").value().at(0); };
  const json before = record();
  const double counted = before["duration"].get<double>();
  ASSERT_GT(counted, 50.0);
  const double since = clock.monotonic();

  clock.step(-3600.0);
  double least = counted;
  for (int i = 0; i < 120; ++i) {
    run_for(CYCLE_S);
    least = std::min(least, record()["duration"].get<double>());
  }
  EXPECT_EQ(least, counted);
  EXPECT_NEAR(record()["duration"].get<double>(), counted + clock.monotonic() - since, 1.0);
  EXPECT_EQ(record()["startedAt"], before["startedAt"]);
  EXPECT_TRUE(charger_on());
}

}  // namespace
}  // namespace tavrik::emstest
