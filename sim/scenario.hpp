// Scenarios for the plant model: timed events that change what the simulated
// household does (PV production, base load, the grid operator's limits, the
// car at the charger, enabled use cases, any state or energy record), read
// from a JSON file and applied by `PlantModel` (plant_model.hpp) as simulated
// time passes. This module only reads and checks the file; which things the
// events name is checked when a plant loads the scenario.
//
//   {
//     "description": "...",                 (optional)
//     "household": "../households/household_sim.json",
//                                           (optional; relative to this file)
//     "startTime": "10:30",                 local time of day at t = 0 ("HH:MM" or
//                                           "HH:MM:SS"; default: the clock's own local
//                                           time); the clear-sky PV curve follows it
//     "duration": 3600,                     s (optional; 0 or absent: open-ended)
//     "events": [{"at": 0, "type": ..., ...}, ...]
//   }
//
// "at" is in seconds from the scenario start (>= 0); events fire in time
// order, events with the same time in file order. "thing" names a thing by id
// (with or without braces) or by name. Types and their fields:
//   "pv"           "thing" (optional: every PV plant, a power shared by peak power)
//                  and one of: "power" W | "trace" [[s, W], ...] | "traceFile" CSV
//                  path | "clearSky": true (optional "peak" W of the curve)
//   "baseLoad"     "power" W | "trace" | "traceFile"
//   "importLimit"  "active" bool, "value" W (optional): the control box's LPC
//   "exportLimit"  "active" bool, "value" W (optional): the control box's LPP
//   "car"          "plugged" bool, "soc" % (optional), "thing" (optional: the car
//                  or its charge point; default the first charge point)
//   "battery"      "soc" %, "thing" (optional: default the first battery): the
//                  home battery's state of charge, as if it had been there
//   "useCase"      "useCase" text, "enabled" bool: edits "availableUseCases"
//   "state"        "thing", "state" (name), "value": writes a state as a user
//                  or the device itself would
//   "energyRecord" "key" and "value" (replaces the record; null removes it), or
//                  "key", "set" {...} and optional "index" n: merges the fields
//                  into the record (into element n of a list record, default 0)
// A trace's times are seconds from the event (linear between points, the
// first and last value held outside). A trace file holds "time,W" lines; a
// header line, blank lines and lines starting with '#' are skipped; a relative
// path is taken from the scenario file's folder.
//
// Everything malformed throws ValueError naming the event (index and type).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrik/core/json.hpp"

namespace tavrik::fakes {

// A value over time: piecewise linear between (time s, value) points, the
// first and last value held outside them; no points: 0.
class Series {
 public:
  Series() = default;
  static Series constant(double value);
  // Times must be finite and not decreasing (ValueError otherwise).
  static Series from_points(std::vector<std::pair<double, double>> points);
  // [[t, v], ...] (ValueError for another shape).
  static Series from_json(const json& points, const std::string& where = "trace");
  // "time,value" lines (see the top of this file); ValueError for an
  // unreadable file or a malformed line, naming the line.
  static Series from_csv_file(const std::string& path);

  double at(double t) const;
  const std::vector<std::pair<double, double>>& points() const { return points_; }
  bool empty() const { return points_.empty(); }

 private:
  std::vector<std::pair<double, double>> points_;
};

enum class ScenarioEventType {
  PV,
  BASE_LOAD,
  IMPORT_LIMIT,
  EXPORT_LIMIT,
  CAR,
  BATTERY,
  USE_CASE,
  STATE,
  ENERGY_RECORD
};

// One event as read; only the fields of its type are set.
struct ScenarioEvent {
  double at = 0.0;  // s from the scenario start
  ScenarioEventType type = ScenarioEventType::STATE;
  std::string type_name;  // as in the file, for messages
  std::size_t index = 0;  // position in the file's "events"
  std::string thing;      // id or name; empty: the type's default
  // pv, baseLoad: exactly one of power, trace, clear_sky
  std::optional<double> power;  // W
  std::optional<Series> trace;  // W over s from the event
  bool clear_sky = false;
  std::optional<double> peak;  // W, with clear_sky
  // importLimit, exportLimit (active), car (plugged), useCase (enabled)
  bool flag = false;
  std::optional<double> value;  // W (limits), % (car, battery soc)
  // useCase: the use case; state: the state name; energyRecord: the key
  std::string name;
  json new_value;                 // state, energyRecord (replace)
  std::optional<json> set;        // energyRecord (merge)
  std::optional<std::size_t> record_index;

  // "event 3 (pv)"
  std::string where() const;
};

struct Scenario {
  std::string description;
  std::string household;             // path (resolved), or empty
  // Local time of day at t = 0, s after midnight; none: the clock's own local time.
  std::optional<double> start_time_of_day_s;
  double duration_s = 0.0;           // 0: open-ended
  std::vector<ScenarioEvent> events;  // in firing order

  // `base_dir` resolves relative paths (trace files, household).
  static Scenario from_json(const json& scenario, const std::string& base_dir = ".");
  // ValueError for an unreadable file, bad JSON or a malformed scenario.
  static Scenario from_file(const std::string& path);
};

}  // namespace tavrik::fakes
