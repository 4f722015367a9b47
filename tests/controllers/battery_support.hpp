// The battery controller's test household: the full household on the
// in-process fake nymea, its battery and tariff registered and refreshed, a
// manual clock at 10:00 local time, a scripted forecast provider and the
// controller under test. A cycle does what the energy manager does: refresh
// the devices, hand the controller the battery record as nymea holds it now
// and the other inputs, call update().
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_forecast_provider.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "tavrik/controllers/battery_controller.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"

namespace tavrik::battery_test {

inline const std::string BATTERY = "a0000000-0000-4000-a000-000000000004";
inline const std::string PRICING = "a0000000-0000-4000-a000-000000000012";
inline const std::string BATTERY_CLASS = "c0000000-0000-4000-a000-000000000004";

// 2023-11-15 10:00:00 in Europe/Berlin.
inline constexpr double TEN_O_CLOCK = 1700038800.0;

inline const std::string DYN = "HemsUseCaseDynamicEPricing";
inline const std::string AZFI = "HemsUseCaseAvoidZeroCompensation";

// The full household, with the battery's thing class and thing reduced to the
// states not named in `drop`.
inline json household(const std::vector<std::string>& drop = {}) {
  std::ifstream in(sim::households_dir() + "/household_full.json");
  json h = json::parse(in);
  for (auto& cls : h["thingClasses"]) {
    if (cls["id"] != BATTERY_CLASS) continue;
    json kept = json::array();
    for (const auto& st : cls["stateTypes"]) {
      if (std::find(drop.begin(), drop.end(), st["name"].get<std::string>()) == drop.end()) {
        kept.push_back(st);
      }
    }
    cls["stateTypes"] = kept;
  }
  for (auto& thing : h["things"]) {
    if (thing["id"] != BATTERY) continue;
    for (const auto& name : drop) thing["states"].erase(name);
  }
  return h;
}

// The controller's logger.
inline const char* CONTROLLER_LOG = "tavrik.controllers.base_controller.BatteryController";

struct BatteryHousehold {
  // `battery_config`: pairs merged into nymea's battery record before the
  // controller is built; `states`: battery state values set before the first
  // refresh; `drop`: battery states the thing does not have.
  explicit BatteryHousehold(const json& battery_config = json::object(),
                            const json& states = json::object(),
                            const std::vector<std::string>& drop = {})
      : fake(household(drop)), client(fake) {
    client.handshake();
    configure(battery_config);
    for (auto it = states.begin(); it != states.end(); ++it) set(it.key(), it.value());
    manager = std::make_unique<DeviceManager>(client);
    battery = &manager->add<devices::Battery>(BATTERY);
    pricing = &manager->add<devices::DynamicElectricityPricing>(PRICING);
    manager->update_devices();
    ctrl = std::make_unique<controllers::BatteryController>(*battery, record(), &forecast, client);
    inputs();
    fake.clear_logs();
  }

  // --- nymea's side ---------------------------------------------------------------------
  // Merges pairs into nymea's battery record.
  void configure(const json& pairs) {
    json list = *fake.energy_record("batteryConfigurations");
    list[0].update(pairs);
    fake.set_energy_record("batteryConfigurations", list);
  }
  json nymea_record() const { return (*fake.energy_record("batteryConfigurations"))[0]; }
  BatteryConfiguration record() const { return BatteryConfiguration::from_json(nymea_record()); }
  // Sets a battery state in nymea (seen after the next refresh).
  void set(const std::string& state, const json& value) { fake.set_state_value(BATTERY, state, value); }
  void set_price(const std::string& state, const json& value) {
    fake.set_state_value(PRICING, state, value);
  }

  // --- the energy manager's side ------------------------------------------------------
  // The inputs of one cycle, without refreshing anything.
  void inputs() {
    ctrl->ev_charging_status = ev_charging_status;
    ctrl->battery_config = record();
    ctrl->dyn_pricing = with_pricing ? pricing : nullptr;
    ctrl->solar_excess = solar_excess;
    ctrl->use_cases = use_cases;
    ctrl->ntp_power = ntp_power;
  }
  // One cycle: refresh, inputs, update.
  void cycle() {
    manager->update_devices();
    inputs();
    ctrl->update();
  }
  void refresh() { manager->update_devices(); }

  // (state name, value) of the battery actions since the last call.
  std::vector<std::pair<std::string, json>> actions() {
    std::vector<std::pair<std::string, json>> out;
    const auto log = fake.action_log();
    for (std::size_t i = actions_seen_; i < log.size(); ++i) {
      const auto& a = log[i];
      EXPECT_EQ(a.thing_id, BATTERY);
      EXPECT_TRUE(a.accepted) << a.state_name << ": " << a.thing_error;
      out.emplace_back(a.state_name, a.value);
    }
    actions_seen_ = log.size();
    return out;
  }
  // The battery records written to nymea (whole records) since the last call.
  std::vector<json> config_writes() {
    std::vector<json> out;
    const auto log = fake.write_log();
    for (std::size_t i = writes_seen_; i < log.size(); ++i) {
      if (log[i].method == "TavrikEnergy.SetBatteryConfiguration") out.push_back(log[i].value);
    }
    writes_seen_ = log.size();
    return out;
  }

  ManualClock clock{TEN_O_CLOCK};
  ScopedClock scoped_clock{clock};
  fakes::FakeNymea fake;
  fakes::InProcessNymeaClient client;
  std::unique_ptr<DeviceManager> manager;
  devices::Battery* battery = nullptr;
  devices::DynamicElectricityPricing* pricing = nullptr;
  fakes::FakeForecastProvider forecast;
  std::unique_ptr<controllers::BatteryController> ctrl;

  // Inputs handed over by cycle().
  std::optional<controllers::EvChargingStatus> ev_charging_status;
  bool with_pricing = true;
  std::optional<double> solar_excess = 0.0;
  std::vector<std::string> use_cases = {"HemsUseCaseBattery"};
  std::optional<double> ntp_power = 300.0;

 private:
  std::size_t actions_seen_ = 0;
  std::size_t writes_seen_ = 0;
};

// (state name, value) pair as the action list holds it.
inline std::pair<std::string, json> act(const std::string& state, json value) {
  return {state, std::move(value)};
}

}  // namespace tavrik::battery_test
