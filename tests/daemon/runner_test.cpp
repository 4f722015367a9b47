// The runner against the in-process fake nymea: the wait for use cases, the
// devices and controllers it builds (and in which order), the set-up errors
// that end the process, the passes that start over, the cleanup of a run and
// an interrupt in each of the daemon's waits.
//
// Time is a manual clock that tells the test about every sleep, so a test can
// change nymea, or raise the interrupt, "during" a particular wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fakes/in_process_factory.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "support.hpp"
#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"
#include "tavrik/controllers/heating_rod_controller.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/interrupt.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/daemon/runner.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "fakes/controller_doubles.hpp"

namespace tavrik {
namespace {

using testing::ScratchDir;

// A manual clock that reports every sleep to the test: `on_sleep` may change
// the fake nymea or raise the interrupt, as if that happened during the wait.
// Like ManualClock it raises KeyboardInterrupt when interrupted.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(double start) : now_(start) {}
  double now() const override { return now_; }
  void sleep(double seconds) override {
    interrupt::check_interrupt();
    sleeps.push_back(seconds);
    now_ += seconds;
    if (on_sleep) on_sleep(seconds);
    interrupt::check_interrupt();
  }
  double slept() const {
    double total = 0;
    for (double s : sleeps) total += s;
    return total;
  }
  std::vector<double> sleeps;
  std::function<void(double)> on_sleep;

 private:
  double now_;
};

// Thing ids of the full household.
std::string thing(int n) { return fmt::format("a0000000-0000-4000-a000-{:012d}", n); }
const std::string GRID_METER = thing(1), PV_SOUTH = thing(2), PV_GARAGE = thing(3),
                  BATTERY = thing(4), SG_HP = thing(5), PVS_HP = thing(6), HEATING_ROD = thing(7),
                  SOCKET = thing(8), WALLBOX = thing(9), CAR = thing(10), CONTROL_BOX = thing(11),
                  TARIFF = thing(12), EPEX = thing(13);
const std::string NIL = "00000000-0000-0000-0000-000000000000";

const std::vector<std::string> ALL_USE_CASES = {
    "HemsUseCasePv",     "HemsUseCaseBattery",  "HemsUseCaseHeating",        "HemsUseCaseHeatingRod",
    "HemsUseCaseSwitch", "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"};

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    set_time_zone("Europe/Berlin");
    fake = fakes::FakeNymea::from_household_file(sim::households_dir() + "/household_full.json");
    env.client_factory = fakes::in_process_factory(fake);
    env.ems_options.files_dir = dir.path("");
    env.ems_options.opti_url = "http://127.0.0.1:1/";  // never reached: nothing needs it
    args.host = "127.0.0.1";
  }
  void TearDown() override { interrupt::reset(); }

  void set_use_cases(const std::vector<std::string>& use_cases) {
    fake.set_energy_record("availableUseCases", use_cases);
  }
  // Sets (null: removes) a field of the first record of an energy list.
  void set_field(const std::string& key, const std::string& field, const json& value) {
    json list = *fake.energy_record(key);
    if (value.is_null())
      list[0].erase(field);
    else
      list[0][field] = value;
    fake.set_energy_record(key, list);
  }

  // The interrupt at the `n`-th sleep of `seconds` (1-based).
  void interrupt_at(double seconds, int n = 1) {
    auto seen = std::make_shared<int>(0);
    clock.on_sleep = [=](double s) {
      if (s == seconds && ++*seen == n) interrupt::raise_interrupt();
    };
  }

  std::size_t logged(const std::string& message) const {
    const auto m = capture->messages();
    return std::size_t(std::count(m.begin(), m.end(), message));
  }
  bool logged_containing(const std::string& part) const {
    for (const auto& m : capture->messages())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  std::size_t hellos() const { return fake.calls("JSONRPC.Hello").size(); }

  // The actions nymea received from the `from`-th on: "thing state value".
  std::vector<std::string> actions(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto log = fake.action_log();
    for (std::size_t i = from; i < log.size(); ++i)
      out.push_back(log[i].thing_id + " " + log[i].state_name + " " + log[i].value.dump());
    return out;
  }

  SteppingClock clock{1781000000.0};
  ScopedClock scoped{clock};
  ScratchDir dir;
  fakes::FakeNymea fake;
  RunnerEnv env;
  DaemonOptions args;
  mutable logging::ScopedCapture capture{"tavrik", logging::DEBUG};
};

// --- the wait for use cases -----------------------------------------------------------------

TEST_F(Runner, WaitEndsAtTheFirstTestThatFindsAMinimalCombination) {
  const std::vector<std::string> PV = {"HemsUseCasePv"};
  struct Case {
    std::vector<std::string> use_cases;
    bool qualifies;
  } cases[] = {
      {{"HemsUseCasePv"}, true},
      {{"HemsUseCaseDynamicEPricing", "HemsUseCaseHeating"}, true},
      {{"HemsUseCaseBattery", "HemsUseCaseDynamicEPricing"}, true},
      {{"HemsUseCaseDynamicEPricing", "HemsUseCaseCharging"}, true},
      {{}, false},
      {{"HemsUseCaseHeating"}, false},
      {{"HemsUseCaseDynamicEPricing"}, false},
      {{"HemsUseCaseDynamicEPricing", "HemsUseCaseSwitch", "HemsUseCaseHeatingRod"}, false},
      {{"HemsUseCaseBattery", "HemsUseCaseCharging", "HemsUseCaseHeating", "HemsUseCaseSwitch"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.use_cases).dump());
    fake.load_file(sim::households_dir() + "/household_full.json");
    set_use_cases(c.use_cases);
    fakes::InProcessNymeaClient client(fake);
    client.handshake();
    BrenvoltEnergyConfigHandler config(client);
    clock.sleeps.clear();
    capture->clear();
    // PV comes on during the third pause.
    int pauses = 0;
    clock.on_sleep = [&](double) {
      if (++pauses == 3) set_use_cases(PV);
    };
    const std::size_t polls_before = fake.calls("TavrikEnergy.GetHemsUseCases").size();

    wait_for_use_cases(config);

    const std::size_t polls = fake.calls("TavrikEnergy.GetHemsUseCases").size() - polls_before;
    if (c.qualifies) {
      EXPECT_TRUE(clock.sleeps.empty());
      EXPECT_EQ(polls, 0u);
      EXPECT_EQ(logged("Waiting for available Use cases..."), 0u);
    } else {
      // Message, pause, poll: three times; the test after the third poll ends it.
      EXPECT_EQ(clock.sleeps, std::vector<double>({0.5, 0.5, 0.5}));
      EXPECT_EQ(polls, 3u);
      EXPECT_EQ(logged("Waiting for available Use cases..."), 3u);
      EXPECT_EQ(config.use_cases, PV);
    }
  }
}

TEST_F(Runner, ListsTheUseCasesBeforeAndAfterTheWait) {
  set_use_cases({"HemsUseCaseHeating", "HemsUseCaseDynamicEPricing"});
  auto ems = set_up_ems(args, env);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(logged("Use cases: ['HemsUseCaseHeating', 'HemsUseCaseDynamicEPricing']"), 1u);
  EXPECT_EQ(logged("['HemsUseCaseHeating', 'HemsUseCaseDynamicEPricing']"), 1u);
}

// A use case that comes on during the wait and names devices nymea had not
// configured before (here the heat pumps) is a change of the configured
// device set: the pass starts over with a new energy manager, and the
// process goes on.
TEST_F(Runner, AUseCaseEnabledDuringTheWaitStartsANewPass) {
  set_use_cases({"HemsUseCaseDynamicEPricing", "HemsUseCaseSwitch"});
  int pauses = 0;
  clock.on_sleep = [&](double s) {
    if (s == 0.5 && ++pauses == 2)
      set_use_cases({"HemsUseCaseDynamicEPricing", "HemsUseCaseSwitch", "HemsUseCaseHeating"});
    // The first cycle of the next pass (which waits no more) ends the test.
    if (s == 0.5 && hellos() == 2) interrupt::raise_interrupt();
  };
  EXPECT_THROW(runner(args, env), KeyboardInterrupt);
  EXPECT_EQ(hellos(), 2u);
  EXPECT_EQ(logged("Device added or removed. Tavrik will shut down and restart to reinitialize EMS. "
                   "Starting over."),
            1u);
  // The second pass waited no more and built the heat pumps' controllers.
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 5.0), 0);
  EXPECT_TRUE(logged_containing("Adding heat pump controller."));
}

// --- devices and controllers ----------------------------------------------------------------

TEST_F(Runner, RegistersDevicesAndControllersInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> use_cases;
    std::vector<std::string> devices;
    std::vector<std::string> controllers;
  } cases[] = {
      {"every use case", ALL_USE_CASES,
       // The exchange-price source (found by the energy manager), the
       // creation phase, then the registration phase; the control box
       // without its braces.
       {EPEX, PV_SOUTH, PV_GARAGE, GRID_METER, SG_HP, PVS_HP, SOCKET, TARIFF, HEATING_ROD, WALLBOX, CAR,
        BATTERY, CONTROL_BOX},
       {"SGReadyHPController", "PVSurplusHPController", "HeatingRodController", "SwitchController",
        "CPController", "BatteryController", "PVController", "PVController"}},
      // PV plants and the grid meter whatever the use cases; the battery is
      // made but registered only with its use case.
      {"heating with prices, no PV", {"HemsUseCaseDynamicEPricing", "HemsUseCaseHeating"},
       {EPEX, PV_SOUTH, PV_GARAGE, GRID_METER, SG_HP, PVS_HP, TARIFF, CONTROL_BOX},
       {"SGReadyHPController", "PVSurplusHPController"}},
      {"PV alone", {"HemsUseCasePv"},
       {EPEX, PV_SOUTH, PV_GARAGE, GRID_METER, CONTROL_BOX},
       {"PVController", "PVController"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_use_cases(c.use_cases);
    auto ems = set_up_ems(args, env);
    std::vector<std::string> registered;
    for (const auto& d : ems->device_manager().devices()) registered.push_back(d->nymea_thing_id);
    EXPECT_EQ(registered, c.devices);
    std::vector<std::string> controllers;
    for (const auto* ctl : ems->controllers()) controllers.emplace_back(ctl->class_name());
    EXPECT_EQ(controllers, c.controllers);
    // The heat pumps get the pricing device exactly when prices are a use case.
    for (auto* ctl : ems->controllers()) {
      if (auto* hp = dynamic_cast<controllers::HPController*>(ctl)) {
        EXPECT_EQ(hp->dyn_pricing, static_cast<devices::BaseDevice*>(ems->get_dyn_e_pricing()));
        EXPECT_NE(hp->dyn_pricing, nullptr);
      }
    }
  }
}

TEST_F(Runner, HeatPumpsWithoutPricesGetNoPricingDevice) {
  set_use_cases({"HemsUseCasePv", "HemsUseCaseHeating"});
  auto ems = set_up_ems(args, env);
  int heat_pumps = 0;
  for (auto* ctl : ems->controllers()) {
    if (auto* hp = dynamic_cast<controllers::HPController*>(ctl)) {
      ++heat_pumps;
      EXPECT_EQ(hp->dyn_pricing, nullptr);
    }
  }
  EXPECT_EQ(heat_pumps, 2);
}

// Which car the charge point gets from the configured car id. A car that
// nymea does not list gives warning 63 and no car instead of a missing
// thing that would stop every start.
TEST_F(Runner, CarIdsThatNameNoCarGiveNoCar) {
  struct Case {
    json car_id;  // null: no key
    std::optional<std::string> car;
    bool warned_unknown;
  } cases[] = {
      {json(), std::nullopt, false},
      {"", std::nullopt, false},
      {"  \t", std::nullopt, false},
      {"{}", std::nullopt, false},
      {"{{}}", std::nullopt, false},
      {NIL, std::nullopt, false},
      {"{" + NIL + "}", std::nullopt, false},
      {" {" + NIL + "} ", std::nullopt, false},
      // Braces inside white space stay: a car of that id, unknown to nymea.
      {" {} ", std::nullopt, true},
      {thing(99), std::nullopt, true},
      {CAR, CAR, false},
      {"{" + CAR + "}", "{" + CAR + "}", false},  // the id kept as configured
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.car_id.dump());
    set_field("chargingConfigurations", "carThingId", c.car_id);
    capture->clear();
    auto ems = set_up_ems(args, env);
    devices::Car* car = ems->get_car();
    if (c.car) {
      ASSERT_NE(car, nullptr);
      EXPECT_EQ(car->nymea_thing_id, *c.car);
      EXPECT_EQ(logged("Registering car."), 1u);
    } else {
      EXPECT_EQ(car, nullptr);
      EXPECT_EQ(logged("Charging config has no car assigned yet; charging optimization will start "
                       "once a car is assigned."),
                1u);
    }
    EXPECT_EQ(capture->has_code(63, logging::WARNING), c.warned_unknown);
    // The run starts with that.
    EXPECT_TRUE(ems->cycle());
  }
}

// The grid-support id: braces at the ends go; an id that names no thing
// ("{}", the nil UUID, blanks) gives warning 5 and no device, so the run goes
// on without grid limits instead of ending at the first refresh.
TEST_F(Runner, GridSupportIds) {
  struct Case {
    json id;  // null: nymea reports none
    std::optional<std::string> device;
  } cases[] = {
      {json(), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{}", std::nullopt},
      {" {} ", std::nullopt},
      {NIL, std::nullopt},
      {"{" + NIL + "}", std::nullopt},
      {"{" + CONTROL_BOX + "}", CONTROL_BOX},
      {"{{" + CONTROL_BOX + "}}", CONTROL_BOX},
      {CONTROL_BOX, CONTROL_BOX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump());
    if (c.id.is_null())
      fake.remove_energy_record("gridSupportThingId");
    else
      fake.set_energy_record("gridSupportThingId", c.id);
    capture->clear();
    auto ems = set_up_ems(args, env);
    devices::GridSupport* gs = ems->get_grid_support();
    if (c.device) {
      ASSERT_NE(gs, nullptr);
      EXPECT_EQ(gs->nymea_thing_id, *c.device);
      // The id as configured, then without its braces.
      if (c.id != *c.device) { EXPECT_EQ(logged("Grid support thing id: " + c.id.get<std::string>()), 1u); }
      EXPECT_EQ(logged("Grid support thing id: " + *c.device), c.id == *c.device ? 2u : 1u);
      EXPECT_FALSE(capture->has_code(5, logging::WARNING));
    } else {
      EXPECT_EQ(gs, nullptr);
      EXPECT_EQ(logged("No grid support thing id found."), 1u);
      EXPECT_TRUE(capture->has_code(5, logging::WARNING));
    }
    // The first cycle runs, with or without grid limits.
    EXPECT_TRUE(ems->cycle());
    EXPECT_EQ(capture->has_code(4, logging::ERROR), !c.device.has_value());
  }
}

TEST_F(Runner, AGridSupportThingNymeaDoesNotKnowEndsTheFirstCycle) {
  fake.set_energy_record("gridSupportThingId", "{" + thing(99) + "}");
  auto ems = set_up_ems(args, env);
  ASSERT_NE(ems->get_grid_support(), nullptr);
  EXPECT_THROW(ems->cycle(), ThingNotFoundError);
}

// --- set-up errors that end the process -------------------------------------------------------

TEST_F(Runner, SetUpErrorsEndTheProcess) {
  auto without = [](const char* key) {
    return [key](fakes::FakeNymea& f) { f.set_energy_record(key, json::array()); };
  };
  struct Row {
    const char* what;
    std::function<void(fakes::FakeNymea&)> change;
    std::optional<long long> code;  // the error's event code; none: a missing thing
    std::string message;            // of the exception
  } rows[] = {
      {"heating without heating records", without("heatingConfigurations"), 61,
       "No heat pumps found for the given heating configurations."},
      {"switch without switch records", without("switchConfigurations"), 94,
       "No switches found for the given switchable configurations."},
      {"PV without PV records", without("pvConfigurations"), 62,
       "No PVs found for the given PV configurations."},
      {"a configured heat pump nymea does not list",
       [](fakes::FakeNymea& f) { f.remove_thing(thing(6)); }, std::nullopt, ""},
      {"the battery gone from nymea (heating off: the battery's refresh finds it)",
       [](fakes::FakeNymea& f) {
         f.remove_thing(thing(4));
         json uc = *f.energy_record("availableUseCases");
         uc.erase(std::find(uc.begin(), uc.end(), json("HemsUseCaseHeating")));
         f.set_energy_record("availableUseCases", uc);
       },
       std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fake.load_file(sim::households_dir() + "/household_full.json");
    r.change(fake);
    capture->clear();
    try {
      set_up_ems(args, env);
      ADD_FAILURE() << "no error";
    } catch (const ThingNotFoundError& e) {
      if (r.code) { EXPECT_EQ(e.what(), r.message); }
    }
    if (r.code) {
      EXPECT_TRUE(capture->has_code(*r.code, logging::ERROR));
      EXPECT_EQ(logged(r.message.substr(0, r.message.size() - 1) + ". Exiting."), 1u);
    } else {
      EXPECT_TRUE(logged_containing(": Error updating devices. Exiting."));
    }
  }
}

TEST_F(Runner, TheBatteryUseCaseWithoutABatteryEndsTheProcessWithAClearMessage) {
  fake.set_energy_record("batteryConfigurations", json::array());
  EXPECT_THROW(set_up_ems(args, env), Error);
  EXPECT_EQ(logged("No battery thing id found in config. Skipping battery creation."), 1u);
  EXPECT_TRUE(logged_containing("The battery use case is enabled, but the battery configuration "
                                "names no battery."));
  // Without the battery use case the same household starts.
  json uc = ALL_USE_CASES;
  uc.erase(std::find(uc.begin(), uc.end(), json("HemsUseCaseBattery")));
  set_use_cases(uc);
  EXPECT_NO_THROW(set_up_ems(args, env));
}

TEST_F(Runner, BrokenRecordsEndTheProcess) {
  set_field("pvConfigurations", "pvThingId", json());
  EXPECT_THROW(set_up_ems(args, env), KeyError);
  fake.load_file(sim::households_dir() + "/household_full.json");
  fake.set_energy_record("dynamicElectricPricingConfigurations", json::array());
  EXPECT_THROW(set_up_ems(args, env), KeyError);
}

// The runner retries none of them: the error leaves it after one pass.
TEST_F(Runner, ASetUpErrorLeavesTheRunnerAtOnce) {
  fake.set_energy_record("switchConfigurations", json::array());
  EXPECT_THROW(runner(args, env), ThingNotFoundError);
  EXPECT_EQ(hellos(), 1u);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(fake.action_log().empty());
}

// nymea without the energy plug-in: nothing to manage and nothing to wait
// for. The process ends with status 1 and an error that says what is missing
// where (SystemExit: no "unhandled" report by main).
TEST_F(Runner, NymeaWithoutTheEnergyPluginEndsWithAClearMessage) {
  fake.set_energy_plugin(false);
  args.port = 4455;
  try {
    runner(args, env);
    FAIL() << "the runner returned";
  } catch (const SystemExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(hellos(), 1u);
  EXPECT_TRUE(clock.sleeps.empty());
  const auto errors = capture->messages(logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("nymea at 127.0.0.1:4455 has no energy-management API: the plug-in "
                            "that provides TavrikEnergy is not installed or not loaded",
                            0),
            0u)
      << errors[0];
}

// --- passes that start over -------------------------------------------------------------------

// A lost connection during the set-up is no configuration error: a new pass
// after 5 s, with a new connection.
TEST_F(Runner, ATransportFailureDuringSetUpStartsANewPassAfterFiveSeconds) {
  fake.inject_drop("Integrations.GetThings");  // the heat pumps' refresh
  interrupt_at(0.5);                           // the first cycle of the next pass
  EXPECT_THROW(runner(args, env), KeyboardInterrupt);
  EXPECT_EQ(hellos(), 2u);
  ASSERT_FALSE(clock.sleeps.empty());
  EXPECT_EQ(clock.sleeps.front(), 5.0);
  EXPECT_TRUE(logged_containing(": Trying to reconnect to nymea..."));
  EXPECT_TRUE(logged("Initializing...") == 1u);
}

// A run that ends (here: the use cases change) is cleaned up and the next
// pass starts at once, without a pause of the runner.
TEST_F(Runner, ARunThatEndsIsCleanedUpAndTheNextPassStartsAtOnce) {
  int cycles = 0;
  clock.on_sleep = [&](double s) {
    if (s != 0.5) return;
    ++cycles;
    if (cycles == 3) {
      json uc = ALL_USE_CASES;
      uc.erase(std::find(uc.begin(), uc.end(), json("HemsUseCaseSwitch")));
      set_use_cases(uc);
    }
    if (cycles == 6) interrupt::raise_interrupt();
  };
  EXPECT_THROW(runner(args, env), KeyboardInterrupt);
  EXPECT_EQ(hellos(), 2u);
  EXPECT_EQ(logged("Use cases changed. Reinitializing..."), 1u);
  // After the run: the cleanup's one short pause, then straight on.
  auto it = std::find(clock.sleeps.begin(), clock.sleeps.end(), 0.1);
  ASSERT_NE(it, clock.sleeps.end());
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 0.1), 1);
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 5.0), 0);
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 1.0), 0);
  EXPECT_EQ(logged("Initializing..."), 2u);
}

// --- the end of the process -----------------------------------------------------------------

// The neutral writes that the controllers' cleanup sends to the full
// household after its first cycle: the battery's charge limit off, the charge
// point off, the heating rod's external control off (which the first cycle
// switched on). Force power and the SG-Ready level are written only where
// they are not neutral already.
bool has_neutral_writes(const std::vector<std::string>& actions) {
  auto has = [&](const std::string& a) {
    return std::find(actions.begin(), actions.end(), a) != actions.end();
  };
  return has(WALLBOX + " power false") && has(HEATING_ROD + " activateControlConsumer false") &&
         has(BATTERY + " activateLpc false");
}

TEST_F(Runner, AnInterruptInEachWaitEndsTheRunner) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    double wait;         // the sleep that the interrupt arrives in
    bool neutral;        // controllers' cleanup expected
  } cases[] = {
      {"connecting (nymea refuses)", [&] { fake.set_accepting(false); }, 5.0, false},
      {"waiting for use cases", [&] { set_use_cases({"HemsUseCaseHeating"}); }, 0.5, false},
      {"the pause after a lost connection in the set-up",
       [&] { fake.inject_drop("Integrations.GetThings"); }, 5.0, false},
      {"the cycle's sleep", [] {}, 0.5, true},
      {"the pause after a failed update step",
       [&] {
         // The second cycle's poll fails (the first cycle's sleep arms it).
         clock.on_sleep = [&, armed = false](double s) mutable {
           if (s == 0.5 && !armed) {
             armed = true;
             fake.inject_error("TavrikEnergy.GetRootMeter", "broken");
           }
           if (s == 1.0) interrupt::raise_interrupt();
         };
       },
       1.0, true},
      {"the cleanup's wait for receivers",
       [&] {
         clock.on_sleep = [&, armed = false](double s) mutable {
           if (s == 0.5 && !armed) {
             armed = true;
             set_use_cases({"HemsUseCasePv"});
           }
           if (s == 0.1) interrupt::raise_interrupt();
         };
       },
       0.1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.load_file(sim::households_dir() + "/household_full.json");
    fake.set_accepting(true);
    clock.sleeps.clear();
    clock.on_sleep = nullptr;
    interrupt::reset();
    interrupt_at(c.wait);
    c.arrange();
    EXPECT_THROW(runner(args, env), KeyboardInterrupt);
    ASSERT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(clock.sleeps.back(), c.wait);
    EXPECT_EQ(has_neutral_writes(actions()), c.neutral) << json(actions()).dump(1);
  }
}

// After the controllers acted, an interrupt returns the devices to neutral;
// a second interrupt during that leaves the rest undone.
TEST_F(Runner, ASecondInterruptSkipsWhatIsLeftOfTheNeutralWrites) {
  std::size_t before = 0;
  clock.on_sleep = [&](double s) {
    if (s == 0.5 && !interrupt::interrupted() && interrupt::count() == 0) {
      before = fake.action_log().size();
      interrupt::raise_interrupt();
    }
  };
  EXPECT_THROW(runner(args, env), KeyboardInterrupt);
  const auto all = actions(before);
  ASSERT_TRUE(has_neutral_writes(all)) << json(all).dump(1);

  // Again, with every action answered late and a second interrupt meanwhile.
  fake.load_file(sim::households_dir() + "/household_full.json");
  interrupt::reset();
  capture->clear();
  clock.on_sleep = [&](double s) {
    if (s == 0.5 && interrupt::count() == 0) {
      before = fake.action_log().size();
      fake.inject_delay("Integrations.ExecuteAction", 0.25, fakes::FailureInjection::ALWAYS);
      interrupt::raise_interrupt();
    } else if (s == 0.25 && interrupt::count() == 1) {
      interrupt::raise_interrupt();
    }
  };
  EXPECT_THROW(runner(args, env), KeyboardInterrupt);
  EXPECT_EQ(actions(before).size(), 1u) << json(actions(before)).dump(1);
  EXPECT_EQ(logged("Interrupted again. Leaving the devices as they are."), 1u);
}

// An error that leaves the run and ends the process returns the devices to
// neutral first.
TEST_F(Runner, AnErrorLeavingTheRunReturnsTheDevicesToNeutralFirst) {
  std::size_t before = 0;
  clock.on_sleep = [&, armed = false](double s) mutable {
    if (s == 0.5 && !armed) {
      armed = true;
      before = fake.action_log().size();
      // Writing the published state fails: not a transport failure.
      fake.inject_error("TavrikEnergy.SetTavrikState", "disk full", fakes::FailureInjection::ALWAYS);
    }
  };
  EXPECT_THROW(runner(args, env), NymeaRequestError);
  EXPECT_TRUE(has_neutral_writes(actions(before))) << json(actions(before)).dump(1);
  EXPECT_EQ(hellos(), 1u);
}

// --- cleanup of a run -------------------------------------------------------------------------

class ThrowingCleanup : public fakes::PVControllerDouble {
 public:
  using PVControllerDouble::PVControllerDouble;
  void cleanup() override {
    ++cleanup_calls;
    throw ValueError("stuck relay");
  }
};

// A controller whose cleanup fails is logged; the others are still cleaned
// up, and the wait for receivers follows.
TEST_F(Runner, CleanupGoesOnPastAFailingController) {
  set_use_cases({"HemsUseCasePv", "HemsUseCaseHeatingRod"});
  auto ems = std::make_unique<EMS>(args.host, 4444, std::nullopt, std::nullopt, env.ems_options,
                                   env.client_factory);
  auto& pv = ems->add_device(std::make_unique<devices::PV>(PV_SOUTH));
  auto& rod = ems->add_device(std::make_unique<devices::HeatingRod>(HEATING_ROD));
  fake.set_state_value(HEATING_ROD, "activateControlConsumer", true);
  ems->device_manager().update_devices();
  auto* failing = ems->add_controller<ThrowingCleanup>(pv);
  ems->add_controller<controllers::HeatingRodController>(rod,
                                                          ems->brenvolt_config().heating_rod_config());
  ASSERT_NE(failing, nullptr);
  ems->cleanup();
  EXPECT_EQ(failing->cleanup_calls, 1);
  EXPECT_TRUE(logged_containing("While cleanup controller \""));
  EXPECT_TRUE(logged_containing("\", stuck relay"));
  EXPECT_EQ(actions(), std::vector<std::string>{HEATING_ROD + " activateControlConsumer false"});
  EXPECT_EQ(logged("Waiting for signals to be removed..."), 1u);
}

// The wait for receivers: gone at once (one 0.1 s pause), gone later (each
// further attempt 1.1 s), never gone (11 attempts, error 5, status 1).
TEST_F(Runner, CleanupWaitsForTheReceiversToGo) {
  struct Case {
    int gone_after;  // attempts that still count a receiver; -1: never gone
    double slept;
  } cases[] = {{0, 0.1}, {3, 3.4}, {-1, 12.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gone_after);
    auto ems = std::make_unique<EMS>(args.host, 4444, std::nullopt, std::nullopt, env.ems_options,
                                     env.client_factory);
    std::optional<ScopedConnection> stray;
    if (c.gone_after != 0)
      stray.emplace(signals::slot_changed.connect_scoped([](const std::any&, const std::any&) {}));
    int attempts = 0;
    clock.sleeps.clear();
    clock.on_sleep = [&](double s) {
      if (s == 0.1 && ++attempts == c.gone_after + 1 && c.gone_after > 0) stray.reset();
    };
    capture->clear();
    if (c.gone_after >= 0) {
      ems->cleanup();
      EXPECT_EQ(logged("Waiting for signals to be removed..."), std::size_t(c.gone_after + 1));
      EXPECT_FALSE(capture->has_code(5));
    } else {
      try {
        ems->cleanup();
        ADD_FAILURE() << "cleanup returned";
      } catch (const SystemExit& e) {
        EXPECT_EQ(e.status, 1);
      }
      EXPECT_EQ(logged("Waiting for signals to be removed..."), 11u);
      EXPECT_EQ(logged("Timeout while waiting for signals to be removed."), 1u);
      EXPECT_TRUE(capture->has_code(5, logging::ERROR));
    }
    EXPECT_NEAR(clock.slept(), c.slept, 1e-9);
    stray.reset();
  }
}

}  // namespace
}  // namespace tavrik
