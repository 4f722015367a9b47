// A household for the heat pump controller tests: the full fixture household
// on the in-process fake nymea with both heat pumps and the dynamic tariff
// registered and refreshed, a manual clock at a fixed local time, and the
// energy manager's `ems_initialized` announcement set to false (cleared again
// at the end, so that no test leaves a replay for the next one).
//
// The SG-Ready heat pump reports "Low", standard "1.1", 800 W; the PV-surplus
// one reports actualPvSurplus 0.0, activateLpc false, powerLimitConsumer 6000
// in [0, 6000], controllableLocalSystem true and has "limitableconsumer".
// Written states are stored by the fake, so a refresh after a write shows the
// new value, as a real heat pump would.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "devices/device_test_support.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/records/configurations.hpp"

namespace tavrik::controllers::hptest {

using devtest::PRICING;
using devtest::PV_HEAT_PUMP;
using devtest::SG_HEAT_PUMP;

// 2023-11-15 12:00:00 local (Europe/Berlin).
inline double noon() { return DateTime{2023, 11, 15, 12, 0, 0}.timestamp(); }

struct HeatPumpRig {
  ManualClock clock{noon()};
  ScopedClock use_clock{clock};
  devtest::FakeRegistry reg;
  devices::HeatPump& sg = reg.manager->add<devices::HeatPump>(SG_HEAT_PUMP);
  devices::HeatPump& pv = reg.manager->add<devices::HeatPump>(PV_HEAT_PUMP);
  devices::DynamicElectricityPricing& tariff =
      reg.manager->add<devices::DynamicElectricityPricing>(PRICING);

  HeatPumpRig() {
    signals::ems_initialized.send({}, false);
    refresh();
  }
  ~HeatPumpRig() { signals::ems_initialized.send({}, {}); }

  // The registry's refresh (device change signals go out here); the logs of
  // the fake start afresh.
  void refresh() {
    reg.manager->update_devices();
    reg.fake.clear_logs();
  }
  void set(const std::string& thing, const std::string& state, const json& value) {
    reg.fake.set_state_value(thing, state, value);
  }
  // A new price slot with this price and deviation, announced by a refresh.
  void next_slot(double price, int deviation) {
    set(PRICING, "currentTotalCost", price);
    set(PRICING, "averageDeviation", deviation);
    set(PRICING, "currentSlot", reg.fake.state_value(PRICING, "currentSlot").get<int>() + 1);
    refresh();
  }
  void at(double seconds_after_noon) { clock.set(noon() + seconds_after_noon); }

  // (state name, value) of every action sent to `thing` since the last refresh.
  std::vector<std::pair<std::string, json>> actions(const std::string& thing) const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& a : reg.fake.action_log()) {
      if (a.thing_id == thing) out.emplace_back(a.state_name, a.value);
    }
    return out;
  }
  // The sgReadyMode texts written since the last refresh.
  std::vector<std::string> sg_writes() const {
    std::vector<std::string> out;
    for (const auto& [state, value] : actions(SG_HEAT_PUMP)) {
      if (state == "sgReadyMode") out.push_back(value.get<std::string>());
    }
    return out;
  }

  // The household's record of a heat pump with some keys replaced (null: absent).
  HeatingConfiguration config(const std::string& thing, const json& changes = json::object()) const {
    json record;
    const json records = reg.fake.energy_record("heatingConfigurations").value();
    for (const auto& r : records) {
      if (r["heatPumpThingId"] == thing) record = r;
    }
    record.update(changes);
    return HeatingConfiguration::from_json(record);
  }
};

}  // namespace tavrik::controllers::hptest
