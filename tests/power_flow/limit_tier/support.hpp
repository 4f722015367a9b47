// Common helpers of the grid-limit tier tests: a PID whose output is scripted,
// a small household of devices fed directly (no refresh through nymea), and
// the configuration handler whose records a test sets by hand.
#pragma once

#include "sim/paths.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/device_snapshot.hpp"
#include "sim/fake_nymea.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/records/configurations.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/pid.hpp"
#include "tavrik/power_flow/limit_tier.hpp"

namespace tavrik::limit_tier_test {

inline const std::string FULL_HOUSEHOLD = tavrik::sim::households_dir() + "/household_full.json";

// A PID whose outputs come from a script shared by every controller the tier
// makes (a new controller continues the script). It records each call.
struct PidScript {
  std::deque<std::optional<double>> outputs;  // next outputs; empty: 0.0
  struct Call {
    double input;
    double setpoint;
  };
  std::vector<Call> calls;
  int made = 0;  // controllers made
};

class ScriptedPID : public PID {
 public:
  ScriptedPID(std::shared_ptr<PidScript> script, double kp, double ki, double kd, double setpoint)
      : PID(kp, ki, kd, setpoint), script_(std::move(script)) {}

  std::optional<double> compute(double input) override {
    script_->calls.push_back({input, setpoint});
    if (script_->outputs.empty()) return 0.0;
    std::optional<double> out = script_->outputs.front();
    script_->outputs.pop_front();
    return out;
  }

 private:
  std::shared_ptr<PidScript> script_;
};

inline power_flow::LimitTier::PidFactory scripted_factory(std::shared_ptr<PidScript> script) {
  return [script](double kp, double ki, double kd, double setpoint) {
    ++script->made;
    return std::make_unique<ScriptedPID>(script, kp, ki, kd, setpoint);
  };
}

// Gives a device a snapshot of exactly these states.
inline void feed(devices::BaseDevice& device, const json& named_values) {
  tavrik::test::snapshot(device, named_values);
}

inline json range(double value, double min_value, double max_value) {
  return {{"value", value}, {"minValue", min_value}, {"maxValue", max_value}};
}

// Complete snapshots of each kind, with the values a test cares about.
inline json battery_states(double current_power, std::optional<double> plc_max = 5000.0) {
  json s = {{"currentPower", current_power}, {"capacity", 10.0}, {"batteryCritical", false},
            {"batteryLevel", range(50, 0, 100)}};
  if (plc_max) s["powerLimitConsumer"] = range(*plc_max, 0, *plc_max);
  return s;
}
inline json heating_rod_states(double current_power, double lowest_setpoint = 0) {
  return {{"totalEnergyConsumed", 1.0},
          {"currentPower", current_power},
          {"activateControlConsumer", false},
          {"powerSetpointConsumer", range(lowest_setpoint, lowest_setpoint, 6000)}};
}
inline json charge_point_states(std::optional<int> current_power, int phases = 3,
                                int min_current = 6, int max_current = 16) {
  json s = {{"power", true},
            {"maxChargingCurrent", range(min_current, min_current, max_current)},
            {"pluggedIn", true},
            {"charging", current_power.value_or(0) > 0},
            {"phaseCount", range(phases, 1, 3)}};
  if (current_power) s["currentPower"] = *current_power;
  return s;
}
inline json car_states(int min_charging_current) {
  return {{"capacity", 60}, {"minChargingCurrent", range(min_charging_current, 6, 32)},
          {"phaseCount", range(3, 1, 3)}, {"batteryCritical", false},
          {"batteryLevel", range(40, 0, 100)}};
}
inline json pv_states(double current_power, std::optional<double> plc_max = std::nullopt) {
  json s = {{"totalEnergyProduced", 1.0}, {"currentPower", current_power}};
  if (plc_max) s["powerLimitProducer"] = range(*plc_max, 0, *plc_max);
  return s;
}
inline json meter_states(double current_power) {
  return {{"totalEnergyConsumed", 1.0}, {"totalEnergyProduced", 1.0},
          {"currentPower", current_power}, {"currentPhaseA", 1.0}, {"voltagePhaseA", 230.0}};
}
inline json grid_states(bool lpc_active, double lpc_value, bool lpp_active = false,
                        double lpp_value = 5000.0) {
  return {{"isLpcActive", lpc_active}, {"lpcValue", lpc_value}, {"isLppActive", lpp_active},
          {"lppValue", lpp_value}};
}

// The registry and the configuration handler on the fake nymea with the full
// household (the handler needs a first poll), a manual clock, a grid meter and
// a control box of our own, and a captured log. Devices are added and fed by
// the tests; the handler's records are emptied and set by the tests.
class TierTest : public ::testing::Test {
 protected:
  TierTest()
      : scoped_clock(clock),
        fake(fakes::FakeNymea::from_household_file(FULL_HOUSEHOLD)),
        client(fake) {
    client.handshake();
    manager = std::make_unique<DeviceManager>(client);
    handler = std::make_unique<BrenvoltEnergyConfigHandler>(client);
    handler->pv_configs.clear();
    handler->heating_configs = {};
    handler->_battery_configs = {};
    handler->_heating_rod_configs = {};
    handler->_charging_optimization_configs = {};
    grid = &manager->add<devices::GridSupport>("grid-support");
    meter = &manager->add<devices::EnergyMeter>("grid-meter");
    feed(*grid, grid_states(false, 4200.0));
    feed(*meter, meter_states(0.0));
  }

  // The tier over the devices registered so far, with the scripted PIDs.
  power_flow::LimitTier& make_tier(std::optional<std::vector<devices::PV*>> pvs = std::nullopt) {
    tier = std::make_unique<power_flow::LimitTier>(*manager, *grid, *meter, std::move(pvs),
                                                   *handler, scripted_factory(script));
    return *tier;
  }

  // --- configuration records ----------------------------------------------------------
  void battery_config(const json& record) { handler->_battery_configs.store("battery", record); }
  void heating_rod_config(const json& record) {
    handler->_heating_rod_configs.store("rod", record);
  }
  void charging_optimization_config(const json& record) {
    handler->_charging_optimization_configs.store("charger", record);
  }
  void heating_config(const std::string& thing_id, const json& record) {
    handler->heating_configs.store(thing_id, HeatingConfiguration::from_json(record));
  }

  // --- devices ------------------------------------------------------------------------
  devices::Battery& add_battery(const std::string& id, double current_power,
                                std::optional<double> plc_max = 5000.0) {
    auto& d = manager->add<devices::Battery>(id);
    feed(d, battery_states(current_power, plc_max));
    return d;
  }
  devices::HeatingRod& add_heating_rod(const std::string& id, double current_power) {
    auto& d = manager->add<devices::HeatingRod>(id);
    feed(d, heating_rod_states(current_power));
    return d;
  }
  devices::HeatPump& add_heat_pump(const std::string& id, const json& states,
                                   std::vector<std::string> interfaces) {
    auto& d = manager->add<devices::HeatPump>(id);
    feed(d, states);
    d.interfaces = std::move(interfaces);
    return d;
  }
  devices::ChargePoint& add_charge_point(const std::string& id, std::optional<int> current_power,
                                         int phases = 3, int min_current = 6,
                                         int max_current = 16) {
    auto& d = manager->add<devices::ChargePoint>(id);
    feed(d, charge_point_states(current_power, phases, min_current, max_current));
    d.interfaces = {"evcharger", "smartmeterconsumer"};
    return d;
  }
  devices::PV& add_pv(const std::string& id, double current_power,
                      std::optional<double> plc_max = std::nullopt,
                      std::vector<std::string> interfaces = {"solarinverter"}) {
    auto& d = manager->add<devices::PV>(id);
    feed(d, pv_states(current_power, plc_max));
    d.interfaces = std::move(interfaces);
    return d;
  }

  void set_grid(bool lpc_active, double lpc_value, bool lpp_active = false,
                double lpp_value = 5000.0) {
    feed(*grid, grid_states(lpc_active, lpc_value, lpp_active, lpp_value));
  }
  void set_meter(double current_power) { feed(*meter, meter_states(current_power)); }

  // One import pass whose controller answers `lpc_output`.
  void run(std::optional<double> lpc_output) {
    script->outputs = {lpc_output};
    tier->update_lpc_limits();
  }

  // Whether a record at `level` has exactly this message.
  bool logged(int level, const std::string& message) {
    const auto all = cap->messages(level);
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  ManualClock clock{1781000000.0};
  ScopedClock scoped_clock;
  fakes::FakeNymea fake;
  fakes::InProcessNymeaClient client;
  std::unique_ptr<DeviceManager> manager;
  std::unique_ptr<BrenvoltEnergyConfigHandler> handler;
  devices::GridSupport* grid = nullptr;
  devices::EnergyMeter* meter = nullptr;
  std::shared_ptr<PidScript> script = std::make_shared<PidScript>();
  std::unique_ptr<power_flow::LimitTier> tier;
  logging::ScopedCapture cap{"tavrik", logging::DEBUG};
};

}  // namespace tavrik::limit_tier_test
