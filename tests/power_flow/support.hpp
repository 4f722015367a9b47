// A small household for the power-flow tests: a registry on the in-process
// fake nymea, devices with snapshots set by hand, controller doubles, a
// manual clock, a log capture of the power-flow module, a scripted PID and a
// recorder of the merged priority lists the manager sends back.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/device_snapshot.hpp"
#include "fakes/controller_doubles.hpp"
#include "sim/fake_nymea.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/records/configurations.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/pid.hpp"
#include "tavrik/power_flow/prio_power_flow_manager.hpp"
#include "tavrik/core/signals.hpp"

namespace tavrik::pftest {

using fakes::BatteryControllerDouble;
using fakes::CPControllerDouble;
using fakes::HeatingRodControllerDouble;
using fakes::PVControllerDouble;
using fakes::PVSurplusHPControllerDouble;
using fakes::SGReadyHPControllerDouble;
using fakes::SwitchControllerDouble;

// JSON for a ranged state: its value with lower and upper bounds.
inline json range(double value, double lo, double hi) {
  return {{"value", value}, {"minValue", lo}, {"maxValue", hi}};
}

// Registry, devices and their controllers. Controllers go before the devices.
class Home {
 public:
  // The client completes its handshake with the in-process fake before the registry is built on
  // it.
  Home() : client_(fake_) {
    client_.handshake();
    registry_ = std::make_unique<DeviceManager>(client_);
  }
  // Clearing in the destructor body ends every controller before any member, including the
  // registry that owns their devices.
  ~Home() { controllers_.clear(); }

  DeviceManager& dm() { return *registry_; }

  // The grid meter: power W (positive: import), optional `connected` state.
  devices::EnergyMeter& meter(double power, std::optional<bool> connected = std::nullopt) {
    // The grid meter is registered as "ntp"; set_meter finds it again through get_ntp.
    auto& m = registry_->add<devices::EnergyMeter>("ntp");
    set_meter(power, connected, &m);
    return m;
  }
  void set_meter(double power, std::optional<bool> connected = std::nullopt,
                 devices::EnergyMeter* m = nullptr) {
    // A null meter means the registry's grid meter, so later calls change the device meter()
    // created.
    if (m == nullptr) m = registry_->get_ntp();
    json s = {{"totalEnergyConsumed", 1.0}, {"totalEnergyProduced", 1.0},
              {"currentPower", power},      {"currentPhaseA", 1.0},
              {"voltagePhaseA", 230.0}};
    // Left out when empty, to cover a meter that reports no connected state.
    if (connected) s["connected"] = *connected;
    snap(*m, s);
  }

  // A battery device (power W, positive while charging; maxChargingRate W).
  devices::Battery& battery_device(const std::string& id, double power,
                                   double max_charging = 5000.0) {
    auto& b = registry_->add<devices::Battery>(id);
    snap(b, {{"currentPower", power},
             {"capacity", 10.0},
             {"batteryCritical", false},
             {"batteryLevel", range(50, 0, 100)},
             {"maxChargingRate", max_charging}});
    return b;
  }

  // Devices with their controller doubles.
  BatteryControllerDouble& battery(const std::string& id, double power = 0.0,
                                   double max_charging = 5000.0) {
    return control<BatteryControllerDouble>(battery_device(id, power, max_charging));
  }
  SwitchControllerDouble& sw(const std::string& id, double power = 0.0) {
    auto& d = registry_->add<devices::Switch>(id);
    // The power state is on exactly when power is above 0.
    snap(d, {{"totalEnergyConsumed", 1.0}, {"currentPower", power}, {"power", power > 0.0}});
    return control<SwitchControllerDouble>(d);
  }
  HeatingRodControllerDouble& rod(const std::string& id, double power = 0.0) {
    auto& d = registry_->add<devices::HeatingRod>(id);
    snap(d, {{"totalEnergyConsumed", 1.0},
             {"currentPower", power},
             {"activateControlConsumer", true},
             {"powerSetpointConsumer", range(0, 0, 3000)}});
    return control<HeatingRodControllerDouble>(d);
  }
  CPControllerDouble& cp(const std::string& id, double power = 0.0) {
    auto& d = registry_->add<devices::ChargePoint>(id);
    snap(d, {{"power", true},
             {"maxChargingCurrent", range(16, 6, 32)},
             {"pluggedIn", true},
             {"charging", power > 0.0},
             {"phaseCount", range(3, 1, 3)},
             {"currentPower", static_cast<long long>(power)}});
    return control<CPControllerDouble>(d);
  }
  SGReadyHPControllerDouble& sg_hp(const std::string& id, double power = 0.0) {
    auto& d = registry_->add<devices::HeatPump>(id);
    snap(d, {{"currentPower", power}, {"sgReadyMode", "Standard"}});
    return control<SGReadyHPControllerDouble>(d);
  }
  PVSurplusHPControllerDouble& pv_hp(const std::string& id, double power = 0.0) {
    auto& d = registry_->add<devices::HeatPump>(id);
    snap(d, {{"currentPower", power}});
    return control<PVSurplusHPControllerDouble>(d);
  }
  PVControllerDouble& pv(const std::string& id, double power = -3000.0) {
    auto& d = registry_->add<devices::PV>(id);
    snap(d, {{"totalEnergyProduced", 1.0}, {"currentPower", power}});
    return control<PVControllerDouble>(d);
  }

  template <class Ctrl>
  Ctrl& control(devices::BaseDevice& device) {
    // The controllers are owned by controllers_. Their heap addresses do not move as the vector
    // grows, so the returned reference stays valid until the Home ends.
    auto c = std::make_unique<Ctrl>(device);
    Ctrl& ref = *c;
    controllers_.push_back(std::move(c));
    return ref;
  }

  // A new snapshot with `currentPower` replaced.
  void set_power(devices::BaseDevice& device, double power) {
    // at() throws for a device not snapshotted through this Home.
    json s = states_.at(&device);
    s["currentPower"] = power;
    snap(device, s);
  }

 private:
  // Each snapshot is kept so set_power can send the whole state again with one field changed.
  void snap(devices::BaseDevice& device, const json& s) {
    states_[&device] = s;
    test::snapshot(device, s);
  }

  fakes::FakeNymea fake_;
  fakes::InProcessNymeaClient client_;
  std::unique_ptr<DeviceManager> registry_;
  std::map<const devices::BaseDevice*, json> states_;
  std::vector<std::unique_ptr<controllers::BaseController>> controllers_;
};

// A PID whose answers are scripted; records its inputs and resets.
class ScriptedPID : public PID {
 public:
  // The constant is returned once no queued output is left; an empty constant gives a PID that
  // answers nothing.
  explicit ScriptedPID(std::optional<double> constant = 0.0) : output(constant) {}

  // Records the input and runs the hook first, then returns the queued outputs in order, and after
  // that the constant.
  std::optional<double> compute(double input) override {
    inputs.push_back(input);
    if (on_compute) on_compute();
    if (!outputs.empty()) {
      auto out = outputs.front();
      outputs.pop_front();
      return out;
    }
    return output;
  }
  // Counts the reset, then lets the base class do its own reset.
  void reset() override {
    ++resets;
    PID::reset();
  }

  std::optional<double> output;
  std::deque<std::optional<double>> outputs;
  std::vector<double> inputs;
  int resets = 0;
  std::function<void()> on_compute;
};

// Every list the manager sends with pv_surplus_priolist_updated.
class SentLists {
 public:
  // The scoped connection ends when this recorder does, so no later signal reaches a destroyed
  // object.
  SentLists()
      : connection_(signals::pv_surplus_priolist_updated.inner_signal().connect_scoped(
            [this](const std::any& sender, const std::any& data) {
              senders.push_back(signal_value<const PrioPowerFlowManager*>(sender, "sender"));
              lists.push_back(signal_value<std::vector<PriolistEntry>>(data, "data"));
            })) {}

  std::vector<std::vector<PriolistEntry>> lists;
  std::vector<const PrioPowerFlowManager*> senders;

 private:
  ScopedConnection connection_;
};

inline PriolistEntry entry(const std::string& id, bool locked = false) {
  return PriolistEntry(id, locked);
}
// Every entry is created unlocked.
inline std::vector<PriolistEntry> entries(const std::vector<std::string>& ids) {
  std::vector<PriolistEntry> out;
  for (const auto& id : ids) out.push_back(entry(id));
  return out;
}

// Sends both PV-surplus lists as the configuration handler does.
inline void send_lists(const std::vector<PriolistEntry>& default_list,
                       const std::vector<PriolistEntry>& active_list) {
  signals::pv_surplus_priolist_changed.send(std::any{}, PvSurplusPriolists{default_list, active_list});
}

// Base fixture: the stateful signals start without a kept payload, the clock
// is manual (2023-11-14 23:13:20 local) and the module's log is captured.
class PowerFlowTest : public ::testing::Test {
 protected:
  // An empty payload is sent on each stateful signal so a manager built in this test replays no
  // record kept from an earlier test.
  PowerFlowTest() : scoped_clock_(clock), cap("tavrik.power_flow_manager", logging::DEBUG) {
    signals::pv_surplus_priolist_changed.send(std::any{}, std::any{});
    signals::dev_config_pv_surplus_changed.send(std::any{}, std::any{});
    signals::battery_config_changed.send(std::any{}, std::any{});
    signals::pv_surplus_priolist_updated.send(std::any{}, std::any{});
  }

  // Replaces both PIDs by scripted ones (with the manager's output limits).
  std::pair<ScriptedPID*, ScriptedPID*> script_pids(PrioPowerFlowManager& m,
                                                    std::optional<double> main = 0.0,
                                                    std::optional<double> net = 0.0) {
    auto a = std::make_unique<ScriptedPID>(main);
    auto b = std::make_unique<ScriptedPID>(net);
    // The same ±1000 limits the manager's own PIDs are built with.
    a->set_output_limits({-1000.0, 1000.0});
    b->set_output_limits({-1000.0, 1000.0});
    // Raw pointers stay usable while the manager owns the PIDs, until they are replaced again.
    auto pair = std::make_pair(a.get(), b.get());
    m.pid_surplus = std::move(a);
    m.pid_surplus_net_only = std::move(b);
    return pair;
  }

  std::vector<std::string> messages(int level) { return cap->messages(level); }

  // Declared before scoped_clock_, which is initialized from it, because members are initialized
  // in declaration order.
  ManualClock clock;
  ScopedClock scoped_clock_;
  logging::ScopedCapture cap;
};

}  // namespace tavrik::pftest
