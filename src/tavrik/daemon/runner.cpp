/*
 * Drives the daemon's repeated passes: each pass builds an EMS on a nymea client, waits until the
 * configuration enables a workable use-case combination, creates the configured devices, adds one
 * controller per managed device, then runs the manager and cleans it up. set_up_ems works in two
 * phases: creation adds most devices to the manager at once but holds the heating rod, charge
 * point, car and battery as local owners, and registration moves them in just before their
 * controllers are added. runner sorts each exception into retry after a pause, start over at once,
 * or end of the process, with the devices returned to neutral on the last.
 */
#include "tavrik/daemon/runner.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "tavrik/controllers/battery_controller.hpp"
#include "tavrik/controllers/charge_point_controller.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"
#include "tavrik/controllers/heating_rod_controller.hpp"
#include "tavrik/controllers/pv_controller.hpp"
#include "tavrik/controllers/switch_controller.hpp"
#include "tavrik/core/interrupt.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/core/thing_id.hpp"
#include "tavrik/daemon/logging_setup.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/nymea/ws_nymea_client.hpp"

namespace tavrik {

using logging::Code;

namespace {

// Every log line of this file goes through the daemon's logger.
logging::Logger& log() { return daemon_log(); }

// Used whenever the options give no port, both to connect and in the missing-API error line.
constexpr int DEFAULT_NYMEA_PORT = 4444;
// Ids whose canonical form equals this are treated like an absent id, both by names_a_thing and by
// the car check.
constexpr std::string_view NIL_UUID = "00000000-0000-0000-0000-000000000000";

// A use case is on only when its text value appears exactly in the config's use_cases list; a
// repeated entry changes nothing.
bool enabled(const BrenvoltEnergyConfigHandler& config, HemsUseCase uc) {
  const std::string_view v = value(uc);
  return std::find(config.use_cases.begin(), config.use_cases.end(), v) != config.use_cases.end();
}

// Leading and trailing characters of `set` removed.
std::string strip_chars(const std::string& s, std::string_view set) {
  // Example: strip_chars("{ab}", "{}") finds first = 1 and last = 2, so substr(1, 2) gives "ab".
  const auto first = s.find_first_not_of(set);
  // A string made only of `set` characters, or an empty one, gives an empty result.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(set);
  return s.substr(first, last - first + 1);
}

// Whether a configured id names a thing: not blanks and braces alone, not
// the nil UUID.
bool names_a_thing(const std::string& id) {
  // Braces and whitespace are stripped together from both ends, so " {x} " leaves "x" before the
  // canonical form is compared.
  const std::string core = strip_chars(id, "{} \t\r\n\f\v");
  return !core.empty() && canonical_thing_id(core) != NIL_UUID;
}

// Whether nymea lists a thing of that id.
bool nymea_knows(NymeaClient& nycli, const std::string& thing_id) {
  // One get_things request per call; a reply without an array "things" counts as not known.
  const json reply = nycli.get_things();
  auto list = reply.find("things");
  if (list == reply.end() || !list->is_array()) return false;
  const json& things = *list;
  for (const json& thing : things) {
    // Entries that are not objects or lack a string id are skipped rather than failing the lookup.
    if (!thing.is_object()) continue;
    auto it = thing.find("id");
    // Compared through same_thing_id rather than plain string equality.
    if (it != thing.end() && it->is_string() && same_thing_id(it->get<std::string>(), thing_id)) {
      return true;
    }
  }
  return false;
}

// The registry refresh of the set-up: a missing thing is logged and raised.
void refresh(EMS& ems) {
  // Only ThingNotFoundError is logged here; every other exception passes through unlogged to
  // runner's handlers.
  try {
    ems.device_manager().update_devices();
  } catch (const ThingNotFoundError& e) {
    log().error("{}: Error updating devices. Exiting.", e.what());
    // The bare rethrow keeps the original exception type, so runner still sees a
    // ThingNotFoundError.
    throw;
  }
}

// Builds D for the id, hands ownership to the manager and returns it as D; the downcast is static,
// so the reference add_device returns must be the device just passed in.
template <class D>
D& make_device(EMS& ems, const std::string& id) {
  return static_cast<D&>(ems.add_device(std::make_unique<D>(id)));
}

// Whether nymea lacks the energy plug-in: it knows no TavrikEnergy namespace.
bool lacks_energy_api(const std::exception& e) {
  // All four tests must hold; any other exception, including another NymeaRequestError, gives
  // false and is handled by runner's usual rules. The rfind at position 0 is a prefix test.
  const auto* r = dynamic_cast<const NymeaRequestError*>(&e);
  return r != nullptr && r->status == "error" && r->error_text == "No such namespace" &&
         r->method.rfind("TavrikEnergy.", 0) == 0;
}

// Returns the devices to neutral before the process ends; a second
// interrupt leaves what is left undone. The devices skip a write that their
// snapshot shows done already, so the snapshots are read anew first: a
// set-point written in the last cycle is not in them yet. Without nymea the
// last snapshots have to do.
void neutral_before_exit(EMS* ems) {
  // A null manager means there is nothing to return to neutral.
  if (ems == nullptr) return;
  try {
    // Failures here are logged and swallowed, so the exception that ended the pass is the one that
    // leaves runner.
    ems->cleanup_controllers();
  } catch (const KeyboardInterrupt&) {
    log().info("Interrupted again. Leaving the devices as they are.");
  } catch (const std::exception& e) {
    log().error("Returning the devices to neutral failed: {}", e.what());
  }
}

}  // namespace

// Only the optimizer credentials, the forecast test settings, the interpreter flag and the
// certificate pin come from the options; every other field of base, from RunnerEnv, is kept.
EmsOptions ems_options_from(const DaemonOptions& args, EmsOptions base) {
  base.opti_user = args.opti_user;
  base.opti_pass = args.opti_password;
  base.test_forecast = args.test_forecast;
  base.test_forecast_file = args.forecast_file;
  base.init_interpreter = args.init_interpreter;
  // The certificate pin in base is replaced only when the option is given.
  if (args.nymea_cert_sha256) base.nymea_cert_sha256 = {*args.nymea_cert_sha256};
  return base;
}

void wait_for_use_cases(BrenvoltEnergyConfigHandler& config) {
  using UC = HemsUseCase;
  // A combination counts when all its members are enabled: Pv alone suffices, while Heating
  // without DynamicEPricing does not.
  static const std::vector<std::vector<UC>> minimal_combinations = {
      {UC::Pv},
      {UC::DynamicEPricing, UC::Heating},
      {UC::DynamicEPricing, UC::Battery},
      {UC::DynamicEPricing, UC::Charging},
  };
  // No time limit; the check runs before the first sleep, so a configuration that already
  // qualifies returns at once.
  while (true) {
    for (const auto& combination : minimal_combinations) {
      if (std::all_of(combination.begin(), combination.end(),
                      [&](UC uc) { return enabled(config, uc); })) {
        return;
      }
    }
    log().debug("Waiting for available Use cases...");
    // The pause goes through active_clock rather than sleeping directly.
    active_clock().sleep(0.5);
    // Reloads the configuration in place, so the caller's reference sees the new lists after the
    // wait.
    config.update_all();
  }
}

std::unique_ptr<EMS> set_up_ems(const DaemonOptions& args, const RunnerEnv& env) {
  // Port from the options, else 4444; the runner's EmsOptions are overlaid with the options
  // record.
  auto ems = std::make_unique<EMS>(args.host, args.port.value_or(DEFAULT_NYMEA_PORT), args.user,
                                   args.password, ems_options_from(args, env.ems_options),
                                   env.client_factory);
  // A reference into the manager's configuration, valid while ems lives; later reads see what the
  // wait refreshed.
  BrenvoltEnergyConfigHandler& config = ems->brenvolt_config();
  log().info("Use cases: {}", py(config.use_cases));
  wait_for_use_cases(config);
  log().debug("{}", py(config.use_cases));

  // --- creation --------------------------------------------------------------
  log().debug("Creating and registering solar inverter(s).");
  // All PV records are checked before any PV device is added, so a bad record throws KeyError with
  // no PV registered.
  std::vector<std::string> pv_ids;
  for (const json& record : config.pv_configs) {
    if (!record.is_object() || !record.contains("pvThingId") || !record["pvThingId"].is_string()) {
      throw KeyError("pvThingId");
    }
    pv_ids.push_back(record["pvThingId"].get<std::string>());
  }
  for (const auto& id : pv_ids) make_device<devices::PV>(*ems, id);

  log().debug("Creating and registering net transfer point meter.");
  // A missing root meter id still creates a meter, with an empty id.
  make_device<devices::EnergyMeter>(*ems, config.root_meter_id.value_or(std::string()));

  // A battery is built whenever the config names one, whatever the use cases; it is registered
  // only when the Battery use case is on, and otherwise destroyed when set_up_ems returns.
  std::unique_ptr<devices::Battery> battery;
  const BatteryConfiguration battery_config = config.battery_config();
  if (!battery_config.batteryThingId.has_value()) {
    log().info("No battery thing id found in config. Skipping battery creation.");
  } else {
    battery = std::make_unique<devices::Battery>(*battery_config.batteryThingId);
  }

  if (enabled(config, HemsUseCase::Heating)) {
    log().debug("Creating and registering heat pumps.");
    // One heat pump per key of heating_configs; the keys serve as thing ids.
    for (const auto& [id, conf] : config.heating_configs) make_device<devices::HeatPump>(*ems, id);
  }

  std::unique_ptr<devices::HeatingRod> heating_rod;
  if (enabled(config, HemsUseCase::HeatingRod)) {
    log().debug("Creating heating rod.");
    const HeatingRodConfiguration rod = config.heating_rod_config();
    // With no rod id configured the rod is still built, with an empty id.
    heating_rod = std::make_unique<devices::HeatingRod>(
        rod.heatingRodThingId.has_value() ? *rod.heatingRodThingId : std::string());
  }

  if (enabled(config, HemsUseCase::Switch)) {
    log().debug("Creating switch.");
    for (const auto& [id, conf] : config.switch_configs) make_device<devices::Switch>(*ems, id);
  }

  std::unique_ptr<devices::ChargePoint> charge_point;
  std::unique_ptr<devices::Car> car;
  // Read even when Charging is off; it is then unused.
  const ChargingConfiguration charging = config.charging_config();
  if (enabled(config, HemsUseCase::Charging)) {
    log().debug("Creating charge point.");
    charge_point = std::make_unique<devices::ChargePoint>(
        charging.evChargerThingId.has_value() ? *charging.evChargerThingId : std::string());
    std::optional<std::string> car_thing_id;
    if (charging.carThingId.has_value()) car_thing_id = *charging.carThingId;
    bool assigned = false;
    // Assigned only when the id, with braces then whitespace stripped, is non-empty and not the
    // nil UUID; for example "{ }" becomes " " and then "", so no car.
    if (car_thing_id && !car_thing_id->empty()) {
      const std::string core = strip_chars(strip_chars(*car_thing_id, "{}"), " \t\r\n\f\v");
      assigned = !core.empty() && canonical_thing_id(core) != NIL_UUID;
    }
    // nymea is asked only for ids that passed the check above, and with the id as configured.
    if (assigned && !nymea_knows(ems->nycli(), *car_thing_id)) {
      // A stale car id must not stop every start: run without a car.
      log().warning(Code(63),
                    "Configured car {} is not known to nymea. Charging without an assigned car.",
                    *car_thing_id);
      assigned = false;
    }
    // The car stays a local owner here; registration adds it after the charge point.
    if (assigned) {
      log().debug("Creating car.");
      car = std::make_unique<devices::Car>(*car_thing_id);
    } else {
      log().info(
          "Charging config has no car assigned yet; charging optimization will start once a car "
          "is assigned.");
    }
  }

  if (enabled(config, HemsUseCase::DynamicEPricing)) {
    log().debug("Creating dynamic electricity pricing interface.");
    // The record must be an object with a string field, else KeyError ends the set-up.
    const json& record = config.dyn_e_pricing_config;
    if (!record.is_object() || !record.contains("dynamicElectricPricingThingId") ||
        !record["dynamicElectricPricingThingId"].is_string()) {
      throw KeyError("dynamicElectricPricingThingId");
    }
    make_device<devices::DynamicElectricityPricing>(
        *ems, record["dynamicElectricPricingThingId"].get<std::string>());
  }

  // --- registration ------------------------------------------------------------
  using namespace controllers;
  if (enabled(config, HemsUseCase::Heating)) {
    log().debug("Registering heat pumps.");
    log().debug("Adding heat pump controller.");
    // The registry is refreshed before the heat pumps are looked up; a thing nymea lacks ends the
    // set-up through refresh.
    refresh(*ems);
    auto heatpumps = ems->get_hps();
    if (!heatpumps) {
      log().error(Code(61), "No heat pumps found for the given heating configurations. Exiting.");
      throw ThingNotFoundError("No heat pumps found for the given heating configurations.");
    }
    for (devices::HeatPump* hp : *heatpumps) {
      // The factory picks a class per pump; every class other than SGReadyHPController gets the
      // PV-surplus controller.
      const HPControllerClass cls = HPController::hp_controller_class_factory(*hp);
      // at() throws std::out_of_range when a pump's id is not a key of heating_configs; keys are
      // matched exactly, not through same_thing_id.
      const HeatingConfiguration& heating = config.heating_configs.at(hp->nymea_thing_id);
      // Looked up anew for each pump and handed as a pointer to either controller kind.
      devices::DynamicElectricityPricing* dyn_pricing = ems->get_dyn_e_pricing();
      if (cls == HPControllerClass::SGReadyHPController) {
        ems->add_controller<SGReadyHPController>(*hp, heating, dyn_pricing);
      } else {
        ems->add_controller<PVSurplusHPController>(*hp, heating, dyn_pricing);
      }
    }
  }

  if (enabled(config, HemsUseCase::HeatingRod)) {
    log().debug("Registering heating rod.");
    // The rod was built in the matching creation branch, so the pointer moved here is set.
    devices::BaseDevice& rod = ems->add_device(std::move(heating_rod));
    log().debug("Adding heating rod controller.");
    // The rod configuration is read again here rather than kept from the creation phase.
    ems->add_controller<HeatingRodController>(rod, config.heating_rod_config());
  }

  if (enabled(config, HemsUseCase::Switch)) {
    log().debug("Registering switch.");
    log().debug("Adding switch controller.");
    auto switches = ems->get_switches();
    if (!switches) {
      log().error(Code(94), "No switches found for the given switchable configurations. Exiting.");
      throw ThingNotFoundError("No switches found for the given switchable configurations.");
    }
    for (devices::Switch* sw : *switches) {
      // at() throws std::out_of_range for a switch whose id is not a key of switch_configs.
      ems->add_controller<SwitchController>(*sw, config.switch_configs.at(sw->nymea_thing_id));
    }
  }

  if (enabled(config, HemsUseCase::Charging)) {
    log().debug("Registering charge point.");
    // The charge point is registered before the car, which exists only if the car check passed.
    devices::BaseDevice& cp = ems->add_device(std::move(charge_point));
    if (car) {
      log().debug("Registering car.");
      ems->add_device(std::move(car));
    }
    log().debug("Adding charge point controller.");
    ems->add_controller<CPController>(cp, config.charging_config());
  }

  if (enabled(config, HemsUseCase::Battery)) {
    // A null battery means the config named no battery; only here does that become an error.
    if (!battery) {
      log().error(Code(64),
                  "The battery use case is enabled, but the battery configuration names no "
                  "battery. Exiting.");
      throw Error("The battery use case is enabled, but the battery configuration names no battery.");
    }
    log().debug("Registering battery.");
    devices::BaseDevice& registered = ems->add_device(std::move(battery));
    // A second refresh, after the battery has joined the registry and before its controller is
    // made.
    refresh(*ems);
    log().debug("Found battery. Adding controller.");
    ems->add_controller<BatteryController>(registered, config.battery_config(),
                                           ems->get_forecast_provider(), ems->nycli());
  }

  if (enabled(config, HemsUseCase::Pv)) {
    log().debug("Adding PV controller.");
    // PV devices were created whatever the use cases; their controllers come only with the Pv use
    // case.
    auto pvs = ems->get_pvs();
    if (!pvs) {
      log().error(Code(62), "No PVs found for the given PV configurations. Exiting.");
      throw ThingNotFoundError("No PVs found for the given PV configurations.");
    }
    for (devices::PV* pv : *pvs) ems->add_controller<PVController>(*pv);
  }

  const json& grid_support_id = config.grid_support_thing_id;
  std::optional<std::string> gs_id;
  // Any JSON value that is not a non-empty string counts as no id.
  if (grid_support_id.is_string() && !grid_support_id.get<std::string>().empty()) {
    gs_id = grid_support_id.get<std::string>();
  }
  // Only braces are removed for the registered id, for example "{abc}" gives "abc".
  const std::string gs_stripped = gs_id ? strip_chars(*gs_id, "{}") : std::string();
  // Braces and blanks alone ("{}", " {} ") and the nil UUID name no thing:
  // like no id at all, not a thing that the first refresh reports missing.
  if (gs_id && names_a_thing(*gs_id)) {
    log().info("Creating grid_support.");
    log().debug("Grid support thing id: {}", *gs_id);
    log().debug("Grid support thing id: {}", gs_stripped);
    log().debug("Registering grid_support.");
    make_device<devices::GridSupport>(*ems, gs_stripped);
  } else {
    log().warning(Code(5), "No grid support thing id found.");
  }
  // The manager owns every registered device and controller; local owners not moved in (battery or
  // car for a disabled use case) are destroyed here.
  return ems;
}

void runner(const DaemonOptions& args, const RunnerEnv& env) {
  // An empty keep_going loops forever; it is asked again before every pass, including after a
  // continue.
  while (!env.keep_going || env.keep_going()) {
    // Declared in the loop, so each pass starts empty and the previous pass's manager is destroyed
    // at the end of its iteration.
    std::unique_ptr<EMS> ems;
    try {
      ems = set_up_ems(args, env);
    } catch (const KeyboardInterrupt&) {
      // Clearing the recorded interrupt lets the cleanup run; only a fresh interrupt breaks it
      // off.
      interrupt::clear();
      neutral_before_exit(ems.get());
      throw;
    } catch (const DeviceAddedRemovedError& e) {
      // The use cases or the device set changed while setting up: start over.
      log().info("{} Starting over.", e.what());
      // Starts the next pass at once, with no pause.
      continue;
    } catch (const std::exception& e) {
      if (lacks_energy_api(e)) {
        // Nothing to manage without it, and no use retrying: tell the user.
        log().error(
            "nymea at {}:{} has no energy-management API: the plug-in that provides TavrikEnergy "
            "is not installed or not loaded ({}). Exiting.",
            host_text(args.host), args.port.value_or(DEFAULT_NYMEA_PORT), e.what());
        // SystemExit carries status 1 out to tavrikd_main, which returns it without the unhandled
        // report.
        throw SystemExit{1};
      }
      // Only errors that ends_the_connection accepts are retried; configuration errors and the
      // like leave runner here.
      if (!ends_the_connection(e)) throw;
      log().error("{}: Trying to reconnect to nymea...", e.what());
      // After the 5 s pause a whole new manager is built; the failed one is discarded.
      active_clock().sleep(5.0);
      continue;
    }

    try {
      // Nothing thrown by run is retried: after the return to neutral every exception leaves
      // runner.
      ems->run();
    } catch (const KeyboardInterrupt&) {
      interrupt::clear();
      neutral_before_exit(ems.get());
      throw;
    } catch (...) {
      // catch (...) also covers non-standard exceptions; the rethrow keeps the original.
      neutral_before_exit(ems.get());
      throw;
    }
    // Reached only when run returns normally; then the next pass begins.
    ems->cleanup();
  }
}

// Uses a default RunnerEnv with the websocket client and no keep_going; the 0 is returned only if
// runner returns.
int run_daemon(const DaemonOptions& args) {
  runner(args);
  return 0;
}

}  // namespace tavrik
