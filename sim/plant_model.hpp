// The plant model: the physical household behind the fake nymea. It reads the
// set-points the daemon wrote (an accepted Integrations.ExecuteAction stores
// its value in the thing's state), works out what real devices do with them
// and writes the measured states back (powers, state of charge, phase count,
// energy counters, the grid meter), all through FakeNymea's public state
// accessors. It knows nothing of the daemon.
//
// Who calls it: in process, the caller (a closed-loop runner, a test) calls
// `step()` between control cycles with a ManualClock; behind the websocket
// server the fake-nymea tool calls it every 0.1 s on the system clock. `step`
// integrates from the last step to `active_clock().now()` in fixed sub-steps
// of 0.1 s (the last one shorter), so the step size of the caller does not
// matter. Set-points are read once per step (and again after a scenario event
// fired), measured states are written at the end of each step, and only when
// they changed.
//
// Device kinds, by the thing class's interfaces (the household's "plant"
// section may name a kind per thing; the energy records name the grid meter,
// the control box and the car of a charge point):
//   PV ("solarinverter")   production = clear-sky curve of the time of day (default),
//                          a constant or a trace; clipped to powerLimitProducer while
//                          activateLpp, and to what keeps the grid export at exportLimit
//                          while enableExportLimit. currentPower is negative while it
//                          produces.
//   battery ("energystorage")  follows forcePower while enableForcePower, else its own
//                          self-consumption control (charges what the grid meter exports,
//                          discharges what it imports); within its charge and discharge
//                          power, powerLimitConsumer while activateLpc, no charging at or
//                          above setMaxSoC while activateMaxSoC. The SoC integrates with
//                          capacity and one-way efficiency and stops at 0 and 100 %
//                          (power cut at once at a bound). currentPower > 0 charging.
//   charge point ("evcharger") + car ("electricvehicle"): maxChargingCurrent x phases x
//                          230 V while a car is plugged in, power is on, the current is
//                          at least the car's minChargingCurrent and the car is not full;
//                          phases = min(charger, car). A new desiredPhaseCount takes
//                          effect after the charger's phase-switch delay, during which it
//                          pauses charging. The car's SoC integrates the charging power
//                          times the car's efficiency (batteryCritical below 10 %).
//   SG-Ready heat pump ("smartgridheatpump"): electric power per sgReadyMode level.
//   PV-surplus heat pump ("pvsurplusheatpump"): actualPvSurplus within its rated power,
//                          and within powerLimitConsumer while activateLpc.
//   heating rod (states activateControlConsumer + powerSetpointConsumer): its set-point
//                          (within 0..rated) while external control is on, else idle.
//   switch ("powersocket", "powerswitch", or "power" + "smartmeterconsumer"):
//                          its rated power while power is on.
//   grid meter ("energymeter", or the root meter record): currentPower = base load +
//                          loads + battery charge - PV - battery discharge (> 0 importing),
//                          per-phase powers and currents, energy counters.
//   control box (the grid-support record, or states isLpcActive ...): switched by the
//                          scenario only.
// Every power follows its target with a first-order lag (time constant
// "lagTime", default 2 s; 0: at once). Energy counters are in kWh, powers in
// W, the state of charge in %. Things of other kinds are left alone.
//
// The household's "plant" section (all optional):
//   {"lagTime": 2.0, "subStep": 0.1, "baseLoad": 400 (W), "sunrise": 6.0, "sunset": 20.0 (h),
//    "things": {"<thing id>": {"kind": "pv" | "battery" | "chargePoint" | "car" |
//        "sgReadyHeatPump" | "pvSurplusHeatPump" | "heatingRod" | "switch" | "gridMeter" |
//        "controlBox" | "none", "lagTime": s, ...per kind:
//      pv:          "peakPower" W (default 0.85 x kwPeak of its PV configuration, else 5000)
//      battery:     "capacity" kWh, "maxChargePower" W, "maxDischargePower" W (defaults: its
//                   states, else 10 kWh / 5000 W), "efficiency" 0.95, "minSoc" 0,
//                   "criticalLevel" 5 (%), "selfConsumption" true
//      chargePoint: "phaseSwitchDelay" 10 (s), "car" (thing id; default the charging
//                   configuration's car, else the first car)
//      car:         "capacity" kWh, "maxCurrent" A (defaults: its states, else 60 / 16),
//                   "efficiency" 0.9, "reportsSoc" true (false: batteryLevel is left to
//                   whoever writes it)
//      sgReadyHeatPump: "levelPower" {"Off": 0, "Low": 600, "Standard": 1500, "High": 3000}
//      pvSurplusHeatPump: "ratedPower" 6000, "minPower" 0
//      heatingRod:  "ratedPower" (default powerSetpointConsumer's maxValue, else 3000),
//                   "idlePower" 0
//      switch:      "ratedPower" (default its switch configuration's maxElectricalPower,
//                   else 1000)
//      single-phase loads may name "phase": "A" | "B" | "C" (default: spread on three)
//    }}}
// Malformed parameters throw ValueError at construction.
//
// Scenarios (scenario.hpp) are applied as time passes: `load_scenario` restarts
// the time base (t = 0 now), puts PV and base load back on their defaults,
// fires the events at 0 and settles the devices (powers at their targets at
// once; SoC, counters and the states in the fake stay as they are).
// The trace: one row per simulated second since the start (t = 0, 1, 2 ...),
// handed to a sink and/or written as CSV. Columns (`trace_columns()`): "time"
// (s), "grid" (W, > 0 importing), "import_limit" and "export_limit" (W, the
// control box's values while active, else empty), "base_load", then per
// modelled thing, by a short name made of its thing name ("PV south" ->
// "pv_south"): "<name>.production" for a PV plant, "<name>.power" for the
// others (W: production, consumption and the battery's charge positive) and
// "<name>.setpoint" (W the daemon asks for: the PV's active limit, the
// battery's force power, the charger's current x phases x 230 while on, the
// heat pump's level power, the heating rod's set-point while controlled, the
// switch's rated power while on; empty where none is in force); extra columns "<battery>.soc", "<car>.soc" (%),
// "<charge point>.phases", "<charge point>.current" (A) and
// "<sg heat pump>.level" (1 Off .. 4 High). The CSV writes times and counts
// without decimals, SoCs with three, powers with one.
//
// The model keeps its own physical state (SoC, energy counters, the lagged
// powers, a pending phase switch) between steps. It catches nothing: an error
// of the fake (a thing removed under it) reaches the caller. Not thread-safe
// itself: one thread steps it (FakeNymea's accessors are thread-safe, so the
// websocket server may answer meanwhile).
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "sim/fake_nymea.hpp"
#include "sim/scenario.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik::fakes {

class PlantModel {
 public:
  static constexpr double DEFAULT_LAG_S = 2.0;
  static constexpr double DEFAULT_SUB_STEP_S = 0.1;
  static constexpr double VOLTAGE = 230.0;  // V per phase

  // Finds the modelled things in `fake` (which must outlive the model) and
  // settles them on their present set-points; the time base starts at
  // active_clock().now(). `plant` is the household's "plant" section (null:
  // defaults). ValueError for malformed parameters.
  explicit PlantModel(FakeNymea& fake, const json& plant = json());
  ~PlantModel();
  PlantModel(const PlantModel&) = delete;
  PlantModel& operator=(const PlantModel&) = delete;

  // The "plant" section of a household file (null when it has none).
  // ValueError for an unreadable file.
  static json plant_section(const std::string& household_path);

  // Restarts the time base at active_clock().now(), fires the scenario's
  // events at 0 and settles the devices. ValueError when an event names a
  // thing the model cannot find or a thing of the wrong kind.
  void load_scenario(const Scenario& scenario);

  // Integrates up to `now` (epoch s); nothing when `now` is not later than the
  // last step.
  void step(double now);
  void step();  // up to active_clock().now()

  // Seconds since the start of the time base.
  double elapsed() const;
  // A scenario with a duration is loaded and its duration has passed.
  bool finished() const;

  // --- trace ------------------------------------------------------------------------
  const std::vector<std::string>& trace_columns() const;
  // Called with each row (values in column order; NaN for an empty cell).
  void set_trace_sink(std::function<void(const std::vector<double>&)> sink);
  // Writes the CSV header now and a line per row from then on (flushed);
  // `out` must outlive the model or the next call. Replaces an earlier stream.
  void write_trace(std::ostream& out);
  // The same into a file (truncated). ValueError when it cannot be opened.
  void write_trace_file(const std::string& path);

  // --- read-outs (for runners and tests) --------------------------------------------------
  // The grid meter's power, W (> 0 importing).
  double grid_power() const;
  // The modelled power of a thing (sign as in the trace: production, charge and
  // consumption positive); KeyError for a thing the model does not model.
  double power(const std::string& thing) const;
  // State of charge of a battery or car, % (KeyError for other things).
  double soc(const std::string& thing) const;
  // Phases a charge point charges on (KeyError for other things).
  int phases(const std::string& thing) const;
  // The kind name of a thing ("pv", "battery", ... as in the "plant" section),
  // "none" for a thing that is not modelled.
  std::string kind(const std::string& thing) const;
  // The short name that heads a thing's trace columns ("pv_south" for "PV
  // south"); empty for a thing without columns (not modelled, grid meter,
  // control box).
  std::string trace_name(const std::string& thing) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrik::fakes
