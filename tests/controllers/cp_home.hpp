// A charge point, its car and the pricing device on the in-process fake
// nymea, with a charge-point controller over them, a manual clock and the
// control cycle as the energy manager runs it. Commands reach the fake and
// show in its action log; the fake stores what it accepts, so the next
// refresh sees it.
//
// The household file's things: the charger (6..16 A here, 3 phases, plugged
// in, switched off, "phaseswitching"), the car (40 % of 60 kWh, minimum 6 A)
// and the dynamic tariff (average 28.0, lowest 21.97, highest 36.21 ct/kWh).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "tavrik/controllers/charge_point_controller.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/records/configurations.hpp"
#include "tavrik/records/schedule.hpp"

namespace tavrik::controllers::cptest {

inline const std::string CHARGER = "a0000000-0000-4000-a000-000000000009";
inline const std::string CAR = "a0000000-0000-4000-a000-000000000010";
inline const std::string PRICING = "a0000000-0000-4000-a000-000000000012";

inline double local_ts(int y, int mo, int d, int h, int mi, int s = 0) {
  return DateTime{y, mo, d, h, mi, s}.timestamp();
}
// Monday 2 March 2026, 10:00 local time.
inline const double MONDAY_10 = local_ts(2026, 3, 2, 10, 0);

struct Home {
  explicit Home(json config = {{"optimizationMode", 3100}}, double start = MONDAY_10)
      : clock(start) {
    client.handshake();
    dm = std::make_unique<DeviceManager>(client);
    cp = &dm->add<devices::ChargePoint>(CHARGER);
    car = &dm->add<devices::Car>(CAR);
    pricing = &dm->add<devices::DynamicElectricityPricing>(PRICING);
    fake.set_state_range(CHARGER, "maxChargingCurrent", 6.0, 16.0);
    dm->update_devices();
    cp->assigned_car = car;
    ctrl = std::make_unique<CPController>(*cp, ChargingConfiguration::from_json(config));
    fake.clear_logs();
  }

  void refresh() { dm->update_devices(); }
  // A charger state, seen from the next refresh on.
  void set(const std::string& state, json value) { fake.set_state_value(CHARGER, state, std::move(value)); }
  void set_car(const std::string& state, json value) { fake.set_state_value(CAR, state, std::move(value)); }
  void set_price(const std::string& state, json value) {
    fake.set_state_value(PRICING, state, std::move(value));
  }

  // A plan of one day from now with its context and a constant max_curr.
  std::shared_ptr<Schedule> plan(double req_energy, Numeric max_curr = 32) {
    const DateTime start = DateTime::local_from_timestamp(clock.now());
    auto s = std::make_shared<Schedule>(start, start.add_days(1),
                                        Context{"session-uuid", req_energy, "07:30:00"});
    s->add_default_schedule("max_curr", max_curr);
    return s;
  }
  // Hands a plan over as the energy manager does after planning.
  void give_plan(double req_energy, Numeric max_curr = 32) { ctrl->set_schedule(plan(req_energy, max_curr)); }

  // One control cycle as the energy manager runs it: refresh, inputs, drop a
  // finished session, update; then the clock moves on.
  void cycle(double advance_s = 0.5) {
    refresh();
    ctrl->dyn_pricing = pricing;
    if (ctrl->charging_session && ctrl->charging_session->needs_reschedule()) ++reschedules;
    if (ctrl->charging_session && ctrl->charging_session->is_finished()) {
      ctrl->charging_session.reset();
    }
    ctrl->update();
    clock.advance(advance_s);
  }

  // (thing, state, value) of the actions sent since the last call.
  struct Action {
    std::string thing;
    std::string state;
    json value;
    bool operator==(const Action&) const = default;
  };
  std::vector<Action> take_actions() {
    std::vector<Action> out;
    for (const auto& a : fake.action_log()) {
      EXPECT_TRUE(a.accepted) << a.state_name << " " << a.thing_error;
      out.push_back({a.thing_id == CHARGER ? "cp" : a.thing_id == CAR ? "car" : a.thing_id,
                     a.state_name, a.value});
    }
    fake.clear_logs();
    return out;
  }
  // Only the charger's actions, as "state=value".
  std::vector<std::string> cp_actions() {
    std::vector<std::string> out;
    for (const auto& a : take_actions()) {
      if (a.thing == "cp") out.push_back(a.state + "=" + a.value.dump());
    }
    return out;
  }

  int reschedules = 0;
  ManualClock clock;
  ScopedClock scoped{clock};
  fakes::FakeNymea fake =
      fakes::FakeNymea::from_household_file(sim::households_dir() + "/household_full.json");
  fakes::InProcessNymeaClient client{fake};
  std::unique_ptr<DeviceManager> dm;
  devices::ChargePoint* cp = nullptr;
  devices::Car* car = nullptr;
  devices::DynamicElectricityPricing* pricing = nullptr;
  std::unique_ptr<CPController> ctrl;
};

}  // namespace tavrik::controllers::cptest
