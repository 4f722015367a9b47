/*
 * Simulates the electrical plant behind a FakeNymea household. It sorts each thing into a role
 * (PV, battery, charge point, car, heat pump, heating rod, switch, grid meter, control box) and
 * steps their powers, states of charge and energy counters through time. Construction runs setup()
 * on the "plant" section and the fake's things and energy records, then settles the model at the
 * clock's present instant. Each step_to() reads what the daemon or a user set (read_inputs),
 * advances the physics in sub-steps cut at sub-step length, trace rows and scenario events, and
 * writes the measured values back into the fake at the end. load_scenario() restarts the time base
 * and fires events in their stored order, and trace rows go once per elapsed second to a callback
 * and/or a CSV stream whose columns setup() fixes.
 */
#include "sim/plant_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik::fakes {

namespace {

// Marks an empty cell in a trace row, such as an inactive limit or a missing set-point; the CSV
// writer leaves such a cell blank between its commas.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Times are compared with a tolerance of 1 us: instants are epoch seconds as
// doubles, whose resolution is about 0.24 us today.
constexpr double EPS = 1e-6;

// The logger is looked up once and kept in a function-local static, so later calls only return the
// reference.
logging::Logger& plant_log() {
  static auto& log = logging::get_logger("tavrik.sim.plant");
  return log;
}

// The role a thing plays in the model; setup() keeps no Device for a thing that ends up NONE, so
// such a thing can be found by no getter.
enum class Kind {
  NONE,
  PV,
  BATTERY,
  CHARGE_POINT,
  CAR,
  SG_HEAT_PUMP,
  PV_HEAT_PUMP,
  HEATING_ROD,
  SWITCH,
  GRID_METER,
  CONTROL_BOX
};

// The names accepted in a thing's "kind" parameter, and the names kind() and the error messages
// give back.
const std::map<std::string, Kind>& kind_names() {
  static const std::map<std::string, Kind> names = {
      {"none", Kind::NONE},
      {"pv", Kind::PV},
      {"battery", Kind::BATTERY},
      {"chargePoint", Kind::CHARGE_POINT},
      {"car", Kind::CAR},
      {"sgReadyHeatPump", Kind::SG_HEAT_PUMP},
      {"pvSurplusHeatPump", Kind::PV_HEAT_PUMP},
      {"heatingRod", Kind::HEATING_ROD},
      {"switch", Kind::SWITCH},
      {"gridMeter", Kind::GRID_METER},
      {"controlBox", Kind::CONTROL_BOX},
  };
  return names;
}

// Reverse lookup by a linear walk over the name map; a kind missing from the map comes back as
// "none".
std::string kind_name(Kind k) {
  for (const auto& [name, kind] : kind_names())
    if (kind == k) return name;
  return "none";
}

// The parameters each kind takes in the "plant" section.
const std::vector<std::string>& kind_params(Kind k) {
  // The parameter keys each kind accepts besides "kind" and "lagTime", which every thing accepts;
  // setup() rejects any other key with a ValueError.
  static const std::map<Kind, std::vector<std::string>> params = {
      {Kind::NONE, {}},
      {Kind::PV, {"peakPower"}},
      {Kind::BATTERY,
       {"capacity", "maxChargePower", "maxDischargePower", "efficiency", "minSoc", "criticalLevel",
        "selfConsumption"}},
      {Kind::CHARGE_POINT, {"phaseSwitchDelay", "car", "phase"}},
      {Kind::CAR, {"capacity", "maxCurrent", "efficiency", "reportsSoc"}},
      {Kind::SG_HEAT_PUMP, {"levelPower", "phase"}},
      {Kind::PV_HEAT_PUMP, {"ratedPower", "minPower", "phase"}},
      {Kind::HEATING_ROD, {"ratedPower", "idlePower", "phase"}},
      {Kind::SWITCH, {"ratedPower", "phase"}},
      {Kind::GRID_METER, {}},
      {Kind::CONTROL_BOX, {}},
  };
  return params.at(k);
}

// Thing ids compare without braces and case.
std::string id_key(std::string id) {
  // Drops braces and whitespace and lowercases the rest, so "{AB-12}" and "ab-12" give the same
  // key; both thing ids and class ids are compared this way.
  std::string out;
  for (char c : id)
    if (c != '{' && c != '}' && !std::isspace(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// A non-number, NaN or infinity gives the fallback, so a state that is absent (null) reads as the
// fallback too.
double num(const json& v, double fallback) {
  return v.is_number() && std::isfinite(v.get<double>()) ? v.get<double>() : fallback;
}

// Only a JSON boolean counts: a string "true" or a number 1 gives the fallback.
bool flag(const json& v, bool fallback = false) { return v.is_boolean() ? v.get<bool>() : fallback; }

// First-order lag over `h` seconds with time constant `tau`.
double lag(double y, double target, double h, double tau) {
  // A lag time of zero or less jumps to the target at once. Otherwise, with y 0, target 1000, h 1
  // s and tau 1 s, the result is 632.1 W. Because the factor is exact for a constant target, two
  // steps of 0.5 s give the same value as one step of 1 s.
  if (tau <= 0) return target;
  return y + (target - y) * (1.0 - std::exp(-h / tau));
}

// Lowercases letters and digits and turns each run of other characters into one underscore;
// leading and trailing underscores disappear. For example, "Wall Box #1" becomes "wall_box_1". A
// name with no letter or digit gives "", and setup() then uses the kind name instead.
std::string slug_of(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!out.empty() && out.back() != '_')
      out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// A power source over time: the clear-sky curve, a constant or a trace.
struct Source {
  // A default Source is CONSTANT at 0 W; load_scenario() resets the base load to this default and
  // then sets its value.
  enum Mode { CLEAR_SKY, CONSTANT, SERIES } mode = CONSTANT;
  double value = 0.0;   // CONSTANT: W
  double peak = 0.0;    // CLEAR_SKY: W at the top of the curve
  Series series;        // SERIES: W over s since `since`
  double since = 0.0;   // elapsed s when the source was set
  // Scales only CONSTANT and SERIES values; for CLEAR_SKY, fire() scales the peak itself.
  double share = 1.0;   // fraction of a total given for several plants
};

struct StateInfo {
  std::string type;  // nymea basic type: "Bool", "Int", "Double" ...
  // True when the thing class has an action type with the same id as the state type; write()
  // compares writable states with the thing's snapshot and read-only ones with the model's own
  // last write.
  bool writable = false;
};

// What the daemon (or a user) set, read from the fake once per step.
struct Inputs {
  // PV
  bool export_on = false;
  double export_limit = 0.0;
  bool lpp_on = false;
  double lpp = 0.0;
  // battery (force), PV-surplus heat pump (lpc), battery (lpc)
  bool force_on = false;
  double force = 0.0;
  bool lpc_on = false;
  double lpc = 0.0;
  bool max_soc_on = false;
  double max_soc = 100.0;
  // charge point
  bool on = false;  // also switch power, heating rod external control
  double current = 0.0;
  // Left at 0 when the state is absent or not a number, which cancels any pending phase switch.
  int desired_phases = 0;  // 0: no such state
  bool plugged = false;
  // SG-Ready heat pump
  std::string mode;
  // PV-surplus heat pump surplus, heating rod set-point
  double setpoint = 0.0;
  // control box
  bool lpc_active = false;
  double lpc_value = 0.0;
  bool lpp_active = false;
  double lpp_value = 0.0;
};

// One modelled thing. Only the fields of its own kind are read by the physics, and the rest keep
// their defaults.
struct Device {
  Kind kind = Kind::NONE;
  std::string id;  // as the household writes it
  std::string name;
  std::string slug;
  std::map<std::string, StateInfo> states;
  std::vector<std::string> interfaces;
  double lag_s = PlantModel::DEFAULT_LAG_S;
  // Set only from the "phase" parameter; it decides which meter phase takes the device's power in
  // advance().
  int phase = -1;  // 0..2: a single-phase load on that phase; -1: spread on three

  // The power sign decides how balance() adds the device: PV is positive when producing, the
  // battery is positive when charging, and loads are positive when drawing.
  double power = 0.0;      // W, lagged; production (PV), charge (battery), consumption positive
  double energy_kwh = 0.0;  // the thing's counter (produced for PV, consumed otherwise)
  Inputs in;
  // write() compares a read-only state with this map, not with what the thing shows now. A value
  // changed from outside is therefore overwritten only when the model's own value changes.
  std::map<std::string, json> written;  // last values written to read-only states
  // Refreshed by read_inputs() for every device but the grid meter, and used by write() for
  // writable states and by the seen() lookups.
  json seen = json::object();           // the thing's states at the last read
  // Filled by write() and sent in one set_state_values() call by flush(), which then empties it.
  json pending = json::object();        // values to write at the end of the step

  // PV
  double peak = 5000.0;
  Source source;
  // battery, car
  double capacity_kwh = 10.0;
  double soc = 50.0;  // %
  double efficiency = 0.95;
  double max_charge = 5000.0;
  double max_discharge = 5000.0;
  double min_soc = 0.0;
  double critical_level = 5.0;
  bool self_consumption = true;
  // charge point
  double phase_switch_delay = 10.0;
  // Only ever 1 or 3. setup() maps any other phaseCount to 3, and switches only ask for 1 or 3.
  int phases_now = 3;
  int pending_phases = 0;  // 0: no switch under way
  // The elapsed time in seconds (not epoch time) at which the pending phase count takes effect.
  double switch_done_at = 0.0;
  // Points into Impl::devices and is set after all pushes, so it stays valid for the model's life.
  Device* car = nullptr;
  // The car id from the "car" parameter or from the charging configuration. When it is empty,
  // setup() links the first car in household order.
  std::string car_param;
  // Reset to 0 when a scenario car event plugs in a charge point that was not plugged in.
  double session_kwh = 0.0;
  // car
  double max_current = 16.0;
  // A charging current below this gives 0 W at the charge point; it comes from the car's
  // minChargingCurrent state, or 6 A.
  double min_current = 6.0;
  int car_phases = 3;
  bool reports_soc = true;
  // heat pumps, heating rod, switch
  std::map<std::string, double> level_power = {
      {"Off", 0.0}, {"Low", 600.0}, {"Standard", 1500.0}, {"High", 3000.0}};
  double rated = 1000.0;
  double min_power = 0.0;
  double idle = 0.0;

  bool has_state(const std::string& s) const { return states.count(s) > 0; }
};

// An absent key gives the fallback. A value that is not a finite number, or is below `min`,
// throws. For example, "lagTime": -1 with min 0 gives `plant: "lagTime" must be a number >= 0`.
double param_number(const json& params, const char* key, double fallback, const std::string& where,
                    double min = -std::numeric_limits<double>::infinity()) {
  if (!params.contains(key)) return fallback;
  const json& v = params[key];
  if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < min)
    throw ValueError(fmt::format("{}: \"{}\" must be a number{}", where, key,
                                 std::isfinite(min) ? fmt::format(" >= {}", min) : std::string()));
  return v.get<double>();
}

// An absent key gives the fallback; any value that is not a JSON boolean throws a ValueError
// naming the key.
bool param_bool(const json& params, const char* key, bool fallback, const std::string& where) {
  if (!params.contains(key)) return fallback;
  if (!params[key].is_boolean()) throw ValueError(fmt::format("{}: \"{}\" must be true or false", where, key));
  return params[key].get<bool>();
}

}  // namespace

// Holds all model state behind PlantModel. setup() fills it once, and the stepping, scenario and
// trace members then share it.
struct PlantModel::Impl {
  FakeNymea& fake;
  // pvs, loads, battery, meter, box and each Device::car point into this vector.
  std::vector<Device> devices;  // modelled things in household order (addresses stable after setup)
  // Loads are charge points, heat pumps, heating rods and switches. A car is no load: its charge
  // is drawn through its charge point.
  std::vector<Device*> pvs, loads;
  // Only the first battery in household order is stepped by advance(); a later battery keeps its
  // power and state of charge unless an event sets them.
  Device* battery = nullptr;
  Device* meter = nullptr;
  Device* box = nullptr;

  // The longest integration step in seconds; step_to() also cuts steps at trace rows, events and
  // the target time.
  double sub_step = DEFAULT_SUB_STEP_S;
  double sunrise_h = 6.0;
  double sunset_h = 20.0;
  Source base_load;
  double base_load_default = 400.0;  // W
  // The base load of the present sub-step in W, never negative.
  double base_power = 0.0;

  // grid meter
  double grid = 0.0;
  // Per-phase net power in W, rebuilt each sub-step; its negative parts count as produced energy
  // on that phase.
  std::array<double, 3> phase_power{};
  double consumed_kwh = 0.0, produced_kwh = 0.0;
  std::array<double, 3> phase_consumed_kwh{}, phase_produced_kwh{};

  // time base
  double start = 0.0;  // epoch s at t = 0
  double el = 0.0;     // elapsed s of the last step
  // When the scenario gives a time of day, the clear-sky curve runs from it plus the elapsed time
  // instead of from the local clock.
  std::optional<double> start_tod;  // scenario's time of day at t = 0
  // The elapsed time of the next trace row: 0, 1, 2 ... seconds.
  double next_row = 0.0;
  std::optional<Scenario> scenario;
  // Events fire in stored order, and fire_due() stops at the first one not yet due, so an event
  // listed after a later one waits for that one.
  std::size_t next_event = 0;

  // trace
  std::vector<std::string> columns;
  std::function<void(const std::vector<double>&)> sink;
  std::ostream* csv = nullptr;
  // Filled by write_header(): the digits after the point for each column.
  std::vector<int> decimals;  // per column in the CSV
  // Owns the stream only when write_trace_file() opened it; csv then points into it.
  std::unique_ptr<std::ofstream> csv_file;

  explicit Impl(FakeNymea& f) : fake(f) {}

  // --- set-up ---------------------------------------------------------------------------
  void setup(const json& plant) {
    // A null section means every default; any other non-object is rejected.
    if (!plant.is_null() && !plant.is_object()) throw ValueError("plant: must be an object");
    const json p = plant.is_null() ? json::object() : plant;
    // Unknown top-level keys are rejected, so a misspelt key does not silently fall back to a
    // default.
    for (const auto& [k, _] : p.items())
      if (!has({"lagTime", "subStep", "baseLoad", "sunrise", "sunset", "things"}, k))
        throw ValueError(fmt::format("plant: unknown key '{}'", k));
    const double default_lag = param_number(p, "lagTime", DEFAULT_LAG_S, "plant", 0.0);
    // The sub-step must be at least 1 ms, which keeps the stepping loop from stalling on a zero
    // step.
    sub_step = param_number(p, "subStep", DEFAULT_SUB_STEP_S, "plant", 1e-3);
    base_load_default = param_number(p, "baseLoad", 400.0, "plant", 0.0);
    base_load.value = base_load_default;
    sunrise_h = param_number(p, "sunrise", 6.0, "plant", 0.0);
    sunset_h = param_number(p, "sunset", 20.0, "plant", 0.0);
    // For example, sunrise 6 and sunset 20 pass; sunset 25, or sunset equal to sunrise, is
    // rejected. This keeps the divisor in clear_sky() positive.
    if (sunset_h <= sunrise_h || sunset_h > 24.0)
      throw ValueError("plant: needs sunrise < sunset <= 24");
    const json things_params = p.value("things", json::object());
    if (!things_params.is_object()) throw ValueError("plant: \"things\" must be an object");

    // Energy records that name things.
    auto record = [&](const char* key) { return fake.energy_record(key).value_or(json()); };
    const json root_meter = record("rootMeterThingId");
    const json grid_support = record("gridSupportThingId");
    const json pv_configs = record("pvConfigurations");
    const json switch_configs = record("switchConfigurations");
    const json charging_configs = record("chargingConfigurations");
    // An empty or non-string record never names a thing, so an empty root-meter id matches
    // nothing.
    auto same = [](const json& a, const std::string& b) {
      return a.is_string() && !a.get<std::string>().empty() && id_key(a.get<std::string>()) == id_key(b);
    };
    // Returns the first object in the list whose `field` names the id, or null when there is none
    // or the record is no array.
    auto config_for = [&](const json& list, const char* field, const std::string& id) -> json {
      if (list.is_array())
        for (const auto& r : list)
          if (r.is_object() && same(r.value(field, json()), id)) return r;
      return json();
    };

    // Classes are keyed by id_key, so a thing's thingClassId matches whatever its case or braces.
    // classes.at() below throws std::out_of_range for a thing whose class the fake does not list.
    std::map<std::string, json> classes;
    for (const auto& tc : fake.thing_classes()) classes[id_key(tc["id"].get<std::string>())] = tc;
    std::set<std::string> seen_params;
    const json things = fake.things();
    devices.reserve(things.size());
    for (const auto& t : things) {
      Device d;
      d.id = t["id"].get<std::string>();
      d.name = t.value("name", d.id);
      const json& tc = classes.at(id_key(t["thingClassId"].get<std::string>()));
      for (const auto& i : tc["interfaces"]) d.interfaces.push_back(i.get<std::string>());
      std::set<std::string> actions;
      for (const auto& at : tc["actionTypes"]) actions.insert(id_key(at["id"].get<std::string>()));
      // A state is writable exactly when an action type shares its id, compared by id_key.
      for (const auto& st : tc["stateTypes"])
        d.states[st["name"].get<std::string>()] = {st["type"].get<std::string>(),
                                                   actions.count(id_key(st["id"].get<std::string>())) > 0};

      // The thing's parameters (matched by id without braces).
      json params = json::object();
      // Each parameter key that names this thing counts as seen; if two keys differ only in braces
      // or case, the last one iterated wins.
      for (const auto& [pid, pv] : things_params.items())
        if (id_key(pid) == id_key(d.id)) {
          if (!pv.is_object()) throw ValueError(fmt::format("plant: things.{} must be an object", pid));
          params = pv;
          seen_params.insert(pid);
        }
      const std::string where = fmt::format("plant: thing '{}'", d.name);

      // Order of precedence: an explicit "kind", then the energy records, then the interfaces in
      // the order below. For example, a thing with both evcharger and energystorage interfaces
      // becomes a charge point.
      if (params.contains("kind")) {
        if (!params["kind"].is_string() || !kind_names().count(params["kind"].get<std::string>()))
          throw ValueError(where + ": unknown \"kind\"");
        d.kind = kind_names().at(params["kind"].get<std::string>());
      } else if (same(root_meter, d.id)) {
        d.kind = Kind::GRID_METER;
      } else if (same(grid_support, d.id)) {
        d.kind = Kind::CONTROL_BOX;
      } else if (has(d.interfaces, "energymeter")) {
        // With a rootMeterThingId record, any other energy meter is left unmodelled. Without one,
        // every energy meter is a GRID_METER, but only the first becomes the meter.
        d.kind = root_meter.is_string() ? Kind::NONE : Kind::GRID_METER;
      } else if (has(d.interfaces, "solarinverter")) {
        d.kind = Kind::PV;
      } else if (has(d.interfaces, "evcharger")) {
        d.kind = Kind::CHARGE_POINT;
      } else if (has(d.interfaces, "electricvehicle")) {
        d.kind = Kind::CAR;
      } else if (has(d.interfaces, "energystorage")) {
        d.kind = Kind::BATTERY;
      } else if (has(d.interfaces, "smartgridheatpump")) {
        d.kind = Kind::SG_HEAT_PUMP;
      } else if (has(d.interfaces, "pvsurplusheatpump")) {
        d.kind = Kind::PV_HEAT_PUMP;
      } else if (has(d.interfaces, "powersocket") || has(d.interfaces, "powerswitch") ||
                 (has(d.interfaces, "power") && has(d.interfaces, "smartmeterconsumer"))) {
        d.kind = Kind::SWITCH;
      } else if (d.has_state("activateControlConsumer") && d.has_state("powerSetpointConsumer")) {
        d.kind = Kind::HEATING_ROD;
      } else if (d.has_state("isLpcActive") && d.has_state("lpcValue") && !grid_support.is_string()) {
        // Detected by its states only when no gridSupportThingId record names the box.
        d.kind = Kind::CONTROL_BOX;
      }
      // The check runs before the NONE skip, so an unmodelled thing accepts only "kind" and
      // "lagTime".
      for (const auto& [k, _] : params.items())
        if (k != "kind" && k != "lagTime" && !has(kind_params(d.kind), k))
          throw ValueError(fmt::format("{}: unknown parameter '{}' for a {}", where, k, kind_name(d.kind)));
      if (d.kind == Kind::NONE) continue;

      d.lag_s = param_number(params, "lagTime", default_lag, where, 0.0);
      if (params.contains("phase")) {
        const json& ph = params["phase"];
        // Any value other than the strings "A", "B" or "C", including lowercase letters, is
        // rejected.
        if (ph == "A") d.phase = 0;
        else if (ph == "B") d.phase = 1;
        else if (ph == "C") d.phase = 2;
        else throw ValueError(where + ": \"phase\" must be \"A\", \"B\" or \"C\"");
      }
      // Starting values come from the fake, so the model continues from where the household file
      // leaves each thing.
      auto state_num = [&](const char* s, double fallback) {
        return d.has_state(s) ? num(fake.state_value(d.id, s), fallback) : fallback;
      };
      // A maxValue on the thing's own state entry takes precedence; otherwise the fallback is
      // used.
      auto state_max = [&](const char* s, double fallback) {
        // The thing's own maxValue, else its state type's.
        for (const auto& v : fake.things())
          if (v["id"] == d.id)
            for (const auto& st : tc["stateTypes"])
              if (st["name"] == s)
                for (const auto& sv : v["states"])
                  if (sv["stateTypeId"] == st["id"] && sv.contains("maxValue"))
                    return num(sv["maxValue"], fallback);
        return fallback;
      };
      const bool counts_production = d.kind == Kind::PV;
      // PV counts energy produced; every other kind counts energy consumed, and the grid meter
      // reads its produced counter separately below.
      d.energy_kwh = state_num(counts_production ? "totalEnergyProduced" : "totalEnergyConsumed", 0.0);
      switch (d.kind) {
        case Kind::PV: {
          const json cfg = config_for(pv_configs, "pvThingId", d.id);
          const double kwp = num(cfg.value("kwPeak", json()), 0.0);
          // Without a peakPower parameter, the configured kWp gives 850 W per kWp: kwPeak 8 gives
          // 6800 W. Without kWp, the peak is 5000 W.
          d.peak = param_number(params, "peakPower", kwp > 0 ? 850.0 * kwp : 5000.0, where, 0.0);
          d.source.mode = Source::CLEAR_SKY;
          d.source.peak = d.peak;
          // The thing reports production as negative currentPower, and the model keeps it
          // positive; write_outputs() negates it again.
          d.power = -state_num("currentPower", 0.0);
          break;
        }
        case Kind::BATTERY:
          d.capacity_kwh = param_number(params, "capacity", state_num("capacity", 10.0), where, 1e-6);
          d.max_charge = param_number(params, "maxChargePower", state_num("maxChargingRate", 5000.0), where, 0.0);
          d.max_discharge =
              param_number(params, "maxDischargePower", std::fabs(state_num("maxDischargingRate", 5000.0)), where, 0.0);
          d.efficiency = param_number(params, "efficiency", 0.95, where, 1e-6);
          if (d.efficiency > 1) throw ValueError(where + ": \"efficiency\" must lie in (0, 1]");
          d.min_soc = param_number(params, "minSoc", 0.0, where, 0.0);
          d.critical_level = param_number(params, "criticalLevel", 5.0, where, 0.0);
          d.self_consumption = param_bool(params, "selfConsumption", true, where);
          d.soc = std::clamp(state_num("batteryLevel", 50.0), 0.0, 100.0);
          d.power = state_num("currentPower", 0.0);
          break;
        case Kind::CHARGE_POINT:
          d.phase_switch_delay = param_number(params, "phaseSwitchDelay", 10.0, where, 0.0);
          // Any phaseCount other than 1 is read as 3.
          d.phases_now = static_cast<int>(state_num("phaseCount", 3.0));
          if (d.phases_now != 1) d.phases_now = 3;
          d.session_kwh = state_num("sessionEnergy", 0.0);
          if (params.contains("car")) {
            if (!params["car"].is_string()) throw ValueError(where + ": \"car\" must be a thing id");
            d.car_param = params["car"].get<std::string>();
          } else if (const json cfg = config_for(charging_configs, "evChargerThingId", d.id); cfg.is_object()) {
            d.car_param = cfg.value("carThingId", std::string());
          }
          d.power = state_num("currentPower", 0.0);
          break;
        case Kind::CAR:
          d.capacity_kwh = param_number(params, "capacity", state_num("capacity", 60.0), where, 1e-6);
          d.max_current = param_number(params, "maxCurrent", state_num("maxChargingCurrent", 16.0), where, 0.0);
          d.efficiency = param_number(params, "efficiency", 0.9, where, 1e-6);
          if (d.efficiency > 1) throw ValueError(where + ": \"efficiency\" must lie in (0, 1]");
          d.reports_soc = param_bool(params, "reportsSoc", true, where);
          d.min_current = state_num("minChargingCurrent", 6.0);
          d.car_phases = static_cast<int>(state_num("phaseCount", 3.0)) == 1 ? 1 : 3;
          d.soc = std::clamp(state_num("batteryLevel", 50.0), 0.0, 100.0);
          break;
        case Kind::SG_HEAT_PUMP:
          if (params.contains("levelPower")) {
            const json& lp = params["levelPower"];
            if (!lp.is_object()) throw ValueError(where + ": \"levelPower\" must be an object");
            for (const auto& [level, w] : lp.items()) {
              if (!d.level_power.count(level))
                throw ValueError(fmt::format("{}: \"levelPower\" has no level '{}'", where, level));
              // Each level's power must be a number of at least 0.
              d.level_power[level] = param_number(lp, level.c_str(), 0.0, where, 0.0);
            }
          }
          d.power = state_num("currentPower", 0.0);
          break;
        case Kind::PV_HEAT_PUMP:
          d.rated = param_number(params, "ratedPower", 6000.0, where, 0.0);
          d.min_power = param_number(params, "minPower", 0.0, where, 0.0);
          d.power = state_num("currentPower", 0.0);
          break;
        case Kind::HEATING_ROD:
          d.rated = param_number(params, "ratedPower", state_max("powerSetpointConsumer", 3000.0), where, 0.0);
          d.idle = param_number(params, "idlePower", 0.0, where, 0.0);
          d.power = state_num("currentPower", 0.0);
          break;
        case Kind::SWITCH: {
          const json cfg = config_for(switch_configs, "switchThingId", d.id);
          d.rated = param_number(params, "ratedPower", num(cfg.value("maxElectricalPower", json()), 1000.0), where, 0.0);
          d.power = state_num("currentPower", 0.0);
          break;
        }
        // The meter's counters live in Impl, not in the Device, so advance() can add to them
        // without a meter pointer.
        case Kind::GRID_METER:
          consumed_kwh = d.energy_kwh;
          produced_kwh = state_num("totalEnergyProduced", 0.0);
          for (int i = 0; i < 3; ++i) {
            const std::string ph(1, char('A' + i));
            phase_consumed_kwh[i] = state_num(("energyConsumedPhase" + ph).c_str(), 0.0);
            phase_produced_kwh[i] = state_num(("energyProducedPhase" + ph).c_str(), 0.0);
          }
          break;
        default:
          break;
      }
      devices.push_back(std::move(d));
    }
    // Things dropped as NONE still count as seen here, so only ids that match no thing at all are
    // rejected.
    for (const auto& [pid, _] : things_params.items())
      if (!seen_params.count(pid)) throw ValueError(fmt::format("plant: no thing '{}' in the household", pid));

    // Roles and links (the vector no longer moves).
    for (auto& d : devices) {
      switch (d.kind) {
        case Kind::PV: pvs.push_back(&d); break;
        case Kind::BATTERY:
          if (!battery) battery = &d;
          break;
        case Kind::GRID_METER:
          if (!meter) meter = &d;
          break;
        case Kind::CONTROL_BOX:
          if (!box) box = &d;
          break;
        case Kind::CHARGE_POINT:
        case Kind::SG_HEAT_PUMP:
        case Kind::PV_HEAT_PUMP:
        case Kind::HEATING_ROD:
        case Kind::SWITCH: loads.push_back(&d); break;
        default: break;
      }
    }
    // A named car is matched by id only. Without a name, the first car in household order is
    // linked, so several charge points without a "car" parameter share that car.
    for (auto& d : devices) {
      if (d.kind != Kind::CHARGE_POINT) continue;
      for (auto& c : devices)
        if (c.kind == Kind::CAR && (d.car_param.empty() ? !d.car : id_key(c.id) == id_key(d.car_param)))
          d.car = &c;
      // The charge point then runs with no car: no state-of-charge stop, no current cap and no
      // phase cap.
      if (!d.car_param.empty() && !d.car)
        plant_log().warning("Charge point {}: car {} is not in the household.", d.name, d.car_param);
    }

    // Trace columns.
    columns = {"time", "grid", "import_limit", "export_limit", "base_load"};
    std::set<std::string> slugs;
    for (auto& d : devices) {
      // The meter and the control box get no columns of their own; "grid", "import_limit" and
      // "export_limit" cover them.
      if (d.kind == Kind::GRID_METER || d.kind == Kind::CONTROL_BOX) continue;
      std::string s = slug_of(d.name);
      if (s.empty()) s = kind_name(d.kind);
      const std::string base = s;
      // Equal slugs get a number: two things named "Heat pump" give "heat_pump" and "heat_pump_2".
      for (int n = 2; slugs.count(s); ++n) s = fmt::format("{}_{}", base, n);
      slugs.insert(s);
      d.slug = s;
      // A car has only a state-of-charge column; its charge shows as its charge point's power.
      if (d.kind != Kind::CAR) {
        columns.push_back(s + (d.kind == Kind::PV ? ".production" : ".power"));
        columns.push_back(s + ".setpoint");
      }
      if (d.kind == Kind::BATTERY || d.kind == Kind::CAR) columns.push_back(s + ".soc");
      if (d.kind == Kind::CHARGE_POINT) {
        columns.push_back(s + ".phases");
        columns.push_back(s + ".current");
      }
      if (d.kind == Kind::SG_HEAT_PUMP) columns.push_back(s + ".level");
    }
  }

  // --- fake access ----------------------------------------------------------------------
  // A state of the snapshot read at the start of the step (null when absent).
  static const json& seen(const Device& d, const char* state) {
    // A reference to a static null is returned for a missing state, so callers can test it like
    // any JSON value.
    static const json none;
    auto it = d.seen.find(state);
    return it == d.seen.end() ? none : *it;
  }

  // Reads the fake's live value, not the snapshot. The charge point uses it for a car, which has
  // no snapshot of its own at that point.
  json read(const Device& d, const char* state) const {
    return d.has_state(state) ? fake.state_value(d.id, state) : json();
  }

  // Queues a measured value in the state's own type, unless the thing shows
  // it already (read-only states: unless the model wrote it last).
  void write(Device& d, const std::string& state, json value) {
    auto it = d.states.find(state);
    if (it == d.states.end()) return;
    const std::string& type = it->second.type;
    if (value.is_number()) {
      const double v = value.get<double>();
      if (type == "Int") value = static_cast<std::int64_t>(std::nearbyint(v));
      else if (type == "Uint") value = static_cast<std::uint64_t>(std::max(0.0, std::nearbyint(v)));
      else if (type == "Double") value = v;
      else return;
    }
    if (it->second.writable) {
      // A writable state is skipped when it equals the snapshot, so a value a user set and the
      // model agrees with is not written back.
      if (seen(d, state.c_str()) == value) return;
    } else {
      auto w = d.written.find(state);
      if (w != d.written.end() && w->second == value) return;
      d.written[state] = value;
    }
    d.pending[state] = std::move(value);
  }

  // Sends nothing when no state changed, so a quiet step causes no fake updates.
  void flush(Device& d) {
    if (d.pending.empty()) return;
    fake.set_state_values(d.id, d.pending);
    d.pending = json::object();
  }

  // The grid meter is skipped because the model only writes it; it has no inputs.
  void read_inputs() {
    for (auto& d : devices) {
      if (d.kind == Kind::GRID_METER) continue;
      d.seen = fake.state_values_by_name(d.id);
      Inputs& in = d.in;
      auto get = [&](const char* state) -> const json& { return seen(d, state); };
      switch (d.kind) {
        case Kind::PV:
          in.export_on = flag(get("enableExportLimit"));
          in.export_limit = num(get("exportLimit"), 0.0);
          in.lpp_on = flag(get("activateLpp"));
          in.lpp = num(get("powerLimitProducer"), 0.0);
          break;
        case Kind::BATTERY:
          in.force_on = flag(get("enableForcePower"));
          in.force = num(get("forcePower"), 0.0);
          in.lpc_on = flag(get("activateLpc"));
          in.lpc = num(get("powerLimitConsumer"), 0.0);
          in.max_soc_on = flag(get("activateMaxSoC"));
          in.max_soc = num(get("setMaxSoC"), 100.0);
          break;
        case Kind::CHARGE_POINT: {
          in.on = flag(get("power"));
          in.current = num(get("maxChargingCurrent"), 0.0);
          const json& desired = get("desiredPhaseCount");
          in.desired_phases = desired.is_number() ? static_cast<int>(desired.get<double>()) : 0;
          // The charge point's own pluggedIn state comes first. Next comes the car's state, which
          // counts as plugged in when the car has no such state. With neither, the charger is
          // unplugged.
          in.plugged = d.has_state("pluggedIn") ? flag(get("pluggedIn"))
                                                : (d.car && flag(read(*d.car, "pluggedIn"), true));
          break;
        }
        case Kind::SG_HEAT_PUMP: {
          const json& mode = get("sgReadyMode");
          in.mode = mode.is_string() ? mode.get<std::string>() : std::string();
          break;
        }
        case Kind::PV_HEAT_PUMP:
          in.setpoint = num(get("actualPvSurplus"), 0.0);
          in.lpc_on = flag(get("activateLpc"));
          in.lpc = num(get("powerLimitConsumer"), 0.0);
          break;
        case Kind::HEATING_ROD:
          in.on = flag(get("activateControlConsumer"));
          in.setpoint = num(get("powerSetpointConsumer"), 0.0);
          break;
        case Kind::SWITCH:
          in.on = flag(get("power"));
          break;
        case Kind::CONTROL_BOX:
          in.lpc_active = flag(get("isLpcActive"));
          in.lpc_value = num(get("lpcValue"), 0.0);
          in.lpp_active = flag(get("isLppActive"));
          in.lpp_value = num(get("lppValue"), 0.0);
          break;
        default:
          break;
      }
    }
    // A new phase count asked for starts the charger's switch-over now.
    for (auto& d : devices) {
      if (d.kind != Kind::CHARGE_POINT) continue;
      const int desired = d.in.desired_phases;
      if ((desired == 1 || desired == 3) && desired != d.phases_now) {
        if (d.pending_phases != desired) {
          d.pending_phases = desired;
          d.switch_done_at = el + d.phase_switch_delay;
        }
      } else {
        d.pending_phases = 0;
      }
    }
  }

  // --- physics --------------------------------------------------------------------------
  double time_of_day_h(double elapsed) const {
    // Seconds since midnight, from the scenario's start time of day or from the local clock at
    // start + elapsed.
    double tod = start_tod ? *start_tod + elapsed
                           : [&] {
                               const DateTime dt = DateTime::local_from_timestamp(start + elapsed);
                               return dt.hour * 3600.0 + dt.minute * 60.0 + dt.second +
                                      dt.microsecond * 1e-6;
                             }();
    tod = std::fmod(tod, 86400.0);
    // fmod keeps the sign of a negative input, so a negative time of day is moved into 0..86400.
    if (tod < 0) tod += 86400.0;
    return tod / 3600.0;
  }

  // The shape is sin(pi x)^1.5 over the day from sunrise to sunset, and 0 outside it. With sunrise
  // 6 and sunset 20, 13:00 gives x 0.5 and the full peak; 9:30 gives x 0.25, so a 5000 W peak
  // gives about 2973 W.
  double clear_sky(double peak, double elapsed) const {
    const double x = (time_of_day_h(elapsed) - sunrise_h) / (sunset_h - sunrise_h);
    if (x <= 0 || x >= 1) return 0.0;
    return peak * std::pow(std::sin(M_PI * x), 1.5);
  }

  double source_value(const Source& s, double elapsed) const {
    switch (s.mode) {
      case Source::CLEAR_SKY: return clear_sky(s.peak, elapsed);
      case Source::CONSTANT: return s.value * s.share;
      // A trace is read at the time since the event set it, so each new trace starts at its own
      // zero.
      case Source::SERIES: return s.series.at(elapsed - s.since) * s.share;
    }
    return 0.0;
  }

  // What the load asks for now, W (its phase count for a charge point is
  // handled here too).
  double load_target(Device& d, double elapsed) {
    const Inputs& in = d.in;
    switch (d.kind) {
      case Kind::CHARGE_POINT: {
        // A new phase count takes effect after the charger's delay; it pauses meanwhile.
        if (d.pending_phases != 0 && elapsed >= d.switch_done_at - EPS) {
          d.phases_now = d.pending_phases;
          d.pending_phases = 0;
        }
        if (d.pending_phases != 0 || !in.on || !in.plugged) return 0.0;
        double current = in.current;
        int phases = d.phases_now;
        if (d.car) {
          // A full car, or a current below the car's minimum, gives 0 W. Otherwise, 20 A with a 16
          // A car on one phase and a three-phase charger gives 16 × 1 × VOLTAGE.
          if (d.car->soc >= 100.0 - EPS || current < d.car->min_current) return 0.0;
          current = std::min(current, d.car->max_current);
          phases = std::min(phases, d.car->car_phases);
        }
        return std::max(0.0, current) * phases * VOLTAGE;
      }
      case Kind::SG_HEAT_PUMP: {
        auto it = d.level_power.find(in.mode);
        // An unknown or empty mode is charged at the "Low" power.
        return it != d.level_power.end() ? it->second : d.level_power["Low"];  // unknown: normal operation
      }
      case Kind::PV_HEAT_PUMP: {
        // The surplus set-point is clamped to 0..rated, then capped by an active consumption
        // limit. Anything below minPower gives 0 W.
        double p = std::clamp(in.setpoint, 0.0, d.rated);
        if (in.lpc_on) p = std::min(p, std::max(0.0, in.lpc));
        return p < d.min_power ? 0.0 : p;
      }
      case Kind::HEATING_ROD:
        // Without external control the rod draws its idle power, not 0 W.
        return in.on ? std::clamp(in.setpoint, 0.0, d.rated) : d.idle;
      case Kind::SWITCH:
        return in.on ? d.rated : 0.0;
      default:
        return 0.0;
    }
  }

  double loads_power() const {
    double sum = 0.0;
    for (const Device* d : loads) sum += d->power;
    return sum;
  }

  double pv_power() const {
    double sum = 0.0;
    for (const Device* d : pvs) sum += d->power;
    return sum;
  }

  // For example, with a base load of 400 W, loads of 2000 W, a battery charging at 1000 W and PV
  // at 5000 W, the grid is -1600 W (export).
  double balance() const {
    return base_power + loads_power() + (battery ? battery->power : 0.0) - pv_power();
  }

  // One sub-step of `h` s ending at `elapsed`. `integrate` false: settle
  // without counting energy.
  void advance(double h, double elapsed, bool integrate) {
    // Loads, then the battery, then PV: the grid is recomputed after each, so the battery answers
    // the loads and PV answers both.
    base_power = std::max(0.0, source_value(base_load, elapsed));
    for (Device* d : loads) {
      const double target = load_target(*d, elapsed);
      d->power = integrate ? lag(d->power, target, h, d->lag_s) : target;
      // A full car cuts the charge point at once, even while the lag would still be ramping down.
      if (d->kind == Kind::CHARGE_POINT && d->car && d->car->soc >= 100.0 - EPS) d->power = 0.0;
    }
    grid = balance();

    // The battery: force power, or its own control that takes the grid to 0.
    if (Device* b = battery) {
      const Inputs& in = b->in;
      // Self-consumption aims the grid at 0: with the battery at 0 W and the grid at -1600 W, the
      // target is +1600 W (charge). A battery without self-consumption and without forced power
      // aims at 0 W.
      double target = in.force_on ? in.force : (b->self_consumption ? b->power - grid : 0.0);
      double charge_cap = b->max_charge;
      if (in.lpc_on) charge_cap = std::min(charge_cap, std::max(0.0, in.lpc));
      // A reached max-SoC set-point, or a full battery, blocks charging but not discharging.
      if (in.max_soc_on && b->soc >= in.max_soc - EPS) charge_cap = 0.0;
      if (b->soc >= 100.0 - EPS) charge_cap = 0.0;
      const double discharge_cap = b->soc <= b->min_soc + EPS ? 0.0 : b->max_discharge;
      target = std::clamp(target, -discharge_cap, charge_cap);
      b->power = integrate ? lag(b->power, target, h, b->lag_s) : target;
      // The clamp is applied again after the lag, so a cap that changed this sub-step takes effect
      // without ramping.
      b->power = std::clamp(b->power, -discharge_cap, charge_cap);  // the BMS cuts at once
      grid = balance();
    }

    // PV: the source, clipped by a production limit and an export limit.
    for (Device* p : pvs) {
      const Inputs& in = p->in;
      double target = std::max(0.0, source_value(p->source, elapsed));
      if (in.lpp_on) target = std::min(target, std::max(0.0, in.lpp));
      // The export limit is the allowed export in W. With PV at 5000 W, a grid of -1600 W and a
      // limit of 1000 W, the target is at most 4400 W, which leaves -1000 W at the grid.
      if (in.export_on) target = std::min(target, std::max(0.0, p->power + grid + in.export_limit));
      p->power = integrate ? lag(p->power, target, h, p->lag_s) : target;
      grid = balance();
    }

    // Phase split at the meter.
    phase_power = {base_power / 3, base_power / 3, base_power / 3};
    auto spread = [&](const Device& d, double w, int phases) {
      if (d.phase >= 0) {
        phase_power[d.phase] += w;
      } else if (phases == 1) {
        // A single-phase load with no "phase" parameter lands on phase A.
        phase_power[0] += w;
      } else {
        for (auto& pp : phase_power) pp += w / 3;
      }
    };
    for (const Device* d : loads)
      spread(*d, d->power,
             d->kind == Kind::CHARGE_POINT ? std::min(d->phases_now, d->car ? d->car->car_phases : 3) : 3);
    if (battery) spread(*battery, battery->power, 3);
    for (const Device* p : pvs) spread(*p, -p->power, 3);

    // The settling passes stop here, so they move no counter and no state of charge.
    if (!integrate) return;
    const double hours = h / 3600.0;
    for (Device* d : loads) {
      d->energy_kwh += d->power * hours / 1000.0;
      if (d->kind == Kind::CHARGE_POINT) {
        d->session_kwh += d->power * hours / 1000.0;
        if (Device* car = d->car)
          car->soc = std::min(100.0, car->soc + d->power * hours / 1000.0 * car->efficiency /
                                                    car->capacity_kwh * 100.0);
      }
    }
    if (Device* b = battery) {
      const double kwh = b->power * hours / 1000.0;
      // Losses are taken both ways: 1 kWh charged at 0.95 efficiency stores 0.95 kWh, and 1 kWh
      // drawn removes about 1.053 kWh.
      const double stored = kwh > 0 ? kwh * b->efficiency : kwh / b->efficiency;
      b->soc = std::clamp(b->soc + stored / b->capacity_kwh * 100.0, 0.0, 100.0);
      // The battery's counter counts only the energy charged.
      b->energy_kwh += std::max(0.0, kwh);
    }
    for (Device* p : pvs) p->energy_kwh += p->power * hours / 1000.0;
    // Import and export are counted in separate counters, each from the positive part of the grid
    // power.
    consumed_kwh += std::max(0.0, grid) * hours / 1000.0;
    produced_kwh += std::max(0.0, -grid) * hours / 1000.0;
    for (int i = 0; i < 3; ++i) {
      phase_consumed_kwh[i] += std::max(0.0, phase_power[i]) * hours / 1000.0;
      phase_produced_kwh[i] += std::max(0.0, -phase_power[i]) * hours / 1000.0;
    }
  }

  // Twenty zero-length passes with no lag let the battery and the export limit settle on each
  // other's answer before the first outputs are written.
  void settle() {
    read_inputs();
    for (int i = 0; i < 20; ++i) advance(0.0, el, false);
    write_outputs();
  }

  // --- outputs --------------------------------------------------------------------------
  static double round_to(double v, double step) { return std::nearbyint(v / step) * step; }

  void write_outputs() {
    for (auto& d : devices) {
      switch (d.kind) {
        case Kind::PV:
          // Adding 0.0 turns -0.0 into 0.0, so a zero power is not written as negative zero.
          write(d, "currentPower", round_to(-d.power, 0.1) + 0.0);
          write(d, "totalEnergyProduced", round_to(d.energy_kwh, 1e-4));
          break;
        case Kind::BATTERY: {
          write(d, "currentPower", round_to(d.power, 0.1) + 0.0);
          write(d, "batteryLevel", d.soc);
          write(d, "batteryCritical", d.soc <= d.critical_level);
          // A dead band of ±1 W keeps a rounding residue from showing as charging or discharging.
          write(d, "chargingState", d.power > 1.0 ? "charging" : d.power < -1.0 ? "discharging" : "idle");
          break;
        }
        case Kind::CHARGE_POINT:
          write(d, "currentPower", round_to(d.power, 0.1) + 0.0);
          write(d, "charging", d.power > 1.0);
          write(d, "phaseCount", d.phases_now);
          write(d, "sessionEnergy", round_to(d.session_kwh, 1e-4));
          write(d, "totalEnergyConsumed", round_to(d.energy_kwh, 1e-4));
          break;
        case Kind::CAR:
          if (d.reports_soc) write(d, "batteryLevel", d.soc);
          // A car is critical at 10% or less; this threshold is fixed, unlike the battery's
          // criticalLevel.
          write(d, "batteryCritical", d.soc <= 10.0);
          break;
        case Kind::SG_HEAT_PUMP:
        case Kind::PV_HEAT_PUMP:
        case Kind::HEATING_ROD:
        case Kind::SWITCH:
          write(d, "currentPower", round_to(d.power, 0.1) + 0.0);
          write(d, "totalEnergyConsumed", round_to(d.energy_kwh, 1e-4));
          break;
        case Kind::GRID_METER:
          write(d, "currentPower", round_to(grid, 0.1) + 0.0);
          write(d, "totalEnergyConsumed", round_to(consumed_kwh, 1e-4));
          write(d, "totalEnergyProduced", round_to(produced_kwh, 1e-4));
          for (int i = 0; i < 3; ++i) {
            const std::string ph(1, char('A' + i));
            write(d, "currentPowerPhase" + ph, round_to(phase_power[i], 0.1) + 0.0);
            // The current per phase is the absolute phase power over VOLTAGE, so export also shows
            // as a positive current.
            write(d, "currentPhase" + ph, round_to(std::fabs(phase_power[i]) / VOLTAGE, 0.01));
            write(d, "energyConsumedPhase" + ph, round_to(phase_consumed_kwh[i], 1e-4));
            write(d, "energyProducedPhase" + ph, round_to(phase_produced_kwh[i], 1e-4));
          }
          break;
        default:
          break;
      }
      // Each device's changes go to the fake in their own call, in household order.
      flush(d);
    }
  }

  // --- scenario ---------------------------------------------------------------------------
  Device* find(const std::string& thing) {
    for (auto& d : devices)
      if (id_key(d.id) == id_key(thing)) return &d;
    for (auto& d : devices)
      if (d.name == thing) return &d;
    return nullptr;
  }

  // The const overload reuses the non-const search, which changes nothing.
  const Device* find(const std::string& thing) const { return const_cast<Impl*>(this)->find(thing); }

  // The thing id an event names (by id or name), among all things of the fake.
  std::string thing_id(const std::string& thing, const std::string& where) const {
    if (fake.has_thing(thing)) return thing;
    for (const auto& t : fake.things())
      if (t.value("name", json()) == thing) return t["id"].get<std::string>();
    throw ValueError(fmt::format("{}: no thing '{}'", where, thing));
  }

  // load_scenario() runs this on every event before changing anything, so a bad event leaves the
  // running model as it was.
  void check_event(const ScenarioEvent& ev) const {
    using T = ScenarioEventType;
    const std::string where = ev.where();
    switch (ev.type) {
      case T::PV:
        if (ev.thing.empty()) {
          if (pvs.empty()) throw ValueError(where + ": the household has no PV plant");
        } else {
          const Device* d = find(ev.thing);
          if (!d || d->kind != Kind::PV) throw ValueError(fmt::format("{}: '{}' is no PV plant", where, ev.thing));
        }
        break;
      case T::IMPORT_LIMIT:
      case T::EXPORT_LIMIT:
        if (!box) throw ValueError(where + ": the household has no control box");
        break;
      case T::CAR: {
        if (ev.thing.empty()) {
          if (!car_pair(nullptr).first && !car_pair(nullptr).second)
            throw ValueError(where + ": the household has no charge point or car");
        } else {
          const Device* d = find(ev.thing);
          if (!d || (d->kind != Kind::CAR && d->kind != Kind::CHARGE_POINT))
            throw ValueError(fmt::format("{}: '{}' is no car or charge point", where, ev.thing));
        }
        break;
      }
      case T::BATTERY:
        // An event without a thing needs the stepped battery; an event that names a thing needs
        // that thing to be a battery.
        if (ev.thing.empty() ? !battery : !find(ev.thing) || find(ev.thing)->kind != Kind::BATTERY)
          throw ValueError(ev.thing.empty() ? where + ": the household has no battery"
                                            : fmt::format("{}: '{}' is no battery", where, ev.thing));
        break;
      case T::STATE: {
        const std::string id = thing_id(ev.thing, where);
        try {
          // The fake's KeyError for an unknown state becomes a ValueError that names the event.
          fake.state_type_id(id, ev.name);
        } catch (const KeyError&) {
          throw ValueError(fmt::format("{}: '{}' has no state '{}'", where, ev.thing, ev.name));
        }
        break;
      }
      default:
        break;
    }
  }

  // The charge point and car an event is about (either may be null).
  std::pair<Device*, Device*> car_pair(const Device* named) const {
    Device* cp = nullptr;
    Device* car = nullptr;
    auto* self = const_cast<Impl*>(this);
    if (named && named->kind == Kind::CAR) {
      car = const_cast<Device*>(named);
      for (auto& d : self->devices)
        if (d.kind == Kind::CHARGE_POINT && d.car == car) cp = &d;
    } else if (named) {
      cp = const_cast<Device*>(named);
      car = cp->car;
    } else {
      for (auto& d : self->devices)
        if (d.kind == Kind::CHARGE_POINT) {
          cp = &d;
          break;
        }
      if (cp) car = cp->car;
      else
        for (auto& d : self->devices)
          if (d.kind == Kind::CAR) {
            car = &d;
            break;
          }
    }
    return {cp, car};
  }

  // `since` becomes the present elapsed time, so a trace restarts at its own zero. An event with
  // neither power nor trace keeps the mode and only updates share and since.
  void set_source(Source& s, const ScenarioEvent& ev, double share, double elapsed) {
    s.share = share;
    s.since = elapsed;
    if (ev.power) {
      s.mode = Source::CONSTANT;
      s.value = *ev.power;
    } else if (ev.trace) {
      s.mode = Source::SERIES;
      s.series = *ev.trace;
    }
  }

  void fire(const ScenarioEvent& ev) {
    using T = ScenarioEventType;
    plant_log().debug("Scenario event {} ({}) at {} s.", ev.index, ev.type_name, ev.at);
    switch (ev.type) {
      case T::PV: {
        std::vector<Device*> targets;
        if (ev.thing.empty()) targets = pvs;
        else targets = {find(ev.thing)};
        double total_peak = 0.0;
        for (Device* p : targets) total_peak += p->peak;
        for (Device* p : targets) {
          // Shares follow the peaks: with plants of 6000 W and 4000 W and an event of 5000 W, they
          // get 0.6 and 0.4, that is 3000 W and 2000 W. With all peaks at 0, the share is split
          // evenly.
          const double share = targets.size() == 1 ? 1.0
                               : total_peak > 0    ? p->peak / total_peak
                                                   : 1.0 / targets.size();
          if (ev.clear_sky) {
            p->source.mode = Source::CLEAR_SKY;
            // A clear-sky event without a peak gives each plant back its configured peak.
            p->source.peak = ev.peak ? *ev.peak * share : p->peak;
          } else {
            set_source(p->source, ev, share, el);
          }
        }
        break;
      }
      case T::BASE_LOAD:
        set_source(base_load, ev, 1.0, el);
        break;
      case T::IMPORT_LIMIT:
        // Only the control box's states change here; the model picks them up when step_to()
        // re-reads the inputs after firing.
        fake.set_state_value(box->id, "isLpcActive", ev.flag);
        if (ev.value) fake.set_state_value(box->id, "lpcValue", *ev.value);
        break;
      case T::EXPORT_LIMIT:
        fake.set_state_value(box->id, "isLppActive", ev.flag);
        if (ev.value) fake.set_state_value(box->id, "lppValue", *ev.value);
        break;
      case T::CAR: {
        auto [cp, car] = car_pair(ev.thing.empty() ? nullptr : find(ev.thing));
        if (cp) {
          // Plugging in a charger that was not plugged in starts a new session at 0 kWh.
          if (ev.flag && !flag(read(*cp, "pluggedIn"))) cp->session_kwh = 0.0;
          if (cp->has_state("pluggedIn")) fake.set_state_value(cp->id, "pluggedIn", ev.flag);
        }
        if (car) {
          if (car->has_state("pluggedIn")) fake.set_state_value(car->id, "pluggedIn", ev.flag);
          if (ev.value) {
            car->soc = *ev.value;
            if (car->has_state("batteryLevel"))
              fake.set_state_value(car->id, "batteryLevel", static_cast<std::int64_t>(std::nearbyint(car->soc)));
          }
        }
        break;
      }
      case T::BATTERY: {
        Device* b = ev.thing.empty() ? battery : find(ev.thing);
        // The state of charge is set directly, and the next sub-step starts from it.
        b->soc = *ev.value;
        break;
      }
      case T::USE_CASE: {
        // A missing or non-list record starts from an empty list. The name is added or removed at
        // most once, and the record is always written back.
        json list = fake.energy_record("availableUseCases").value_or(json::array());
        if (!list.is_array()) list = json::array();
        auto it = std::find(list.begin(), list.end(), json(ev.name));
        if (ev.flag && it == list.end()) list.push_back(ev.name);
        if (!ev.flag && it != list.end()) list.erase(it);
        fake.set_energy_record("availableUseCases", list);
        break;
      }
      case T::STATE:
        fake.set_state_value(thing_id(ev.thing, ev.where()), ev.name, ev.new_value);
        break;
      case T::ENERGY_RECORD:
        // Without `set`, a null value removes the record and any other value replaces it. With
        // `set`, its keys are merged into the object, or into element record_index (0 by default)
        // of a list. A record that does not fit is logged and skipped.
        if (!ev.set) {
          if (ev.new_value.is_null()) fake.remove_energy_record(ev.name);
          else fake.set_energy_record(ev.name, ev.new_value);
        } else {
          json record = fake.energy_record(ev.name).value_or(json());
          json* target = &record;
          if (record.is_array()) {
            const std::size_t i = ev.record_index.value_or(0);
            if (i >= record.size()) {
              plant_log().error("{}: record '{}' has no element {}; event skipped.", ev.where(), ev.name, i);
              break;
            }
            target = &record[i];
          } else if (ev.record_index) {
            plant_log().error("{}: record '{}' is no list; event skipped.", ev.where(), ev.name);
            break;
          }
          if (!target->is_object()) {
            plant_log().error("{}: record '{}' is no object; event skipped.", ev.where(), ev.name);
            break;
          }
          target->update(*ev.set);
          fake.set_energy_record(ev.name, record);
        }
        break;
    }
  }

  // Fires the events due at the present elapsed time; true when one fired.
  bool fire_due() {
    // Fires every event due within 1 µs of the present time; more than one may fire at the same
    // instant.
    bool fired = false;
    while (scenario && next_event < scenario->events.size() &&
           scenario->events[next_event].at <= el + EPS) {
      fire(scenario->events[next_event++]);
      fired = true;
    }
    return fired;
  }

  // Infinity when no event remains, so the std::min in step_to() ignores it.
  double next_event_at() const {
    if (scenario && next_event < scenario->events.size()) return scenario->events[next_event].at;
    return std::numeric_limits<double>::infinity();
  }

  // --- trace ----------------------------------------------------------------------------
  std::vector<double> row() const {
    std::vector<double> r;
    r.reserve(columns.size());
    // Time is rounded to whole seconds, because rows fall on whole elapsed seconds within 1 µs.
    r.push_back(std::nearbyint(el));
    r.push_back(grid);
    // Each limit column is NaN while its limit is inactive or when there is no control box.
    r.push_back(box && box->in.lpc_active ? box->in.lpc_value : NaN);
    r.push_back(box && box->in.lpp_active ? box->in.lpp_value : NaN);
    r.push_back(base_power);
    for (const auto& d : devices) {
      if (d.slug.empty()) continue;
      const Inputs& in = d.in;
      double setpoint = NaN;
      switch (d.kind) {
        case Kind::PV:
          if (in.lpp_on) setpoint = std::max(0.0, in.lpp);
          // With both a production limit and an export limit on, the set-point shows the smaller
          // of the two.
          if (in.export_on) setpoint = std::isnan(setpoint) ? in.export_limit : std::min(setpoint, in.export_limit);
          break;
        case Kind::BATTERY:
          if (in.force_on) setpoint = in.force;
          break;
        case Kind::CHARGE_POINT:
          // The set-point ignores the car's caps and any pending phase switch, so it may exceed
          // the power actually drawn.
          setpoint = in.on ? in.current * d.phases_now * VOLTAGE : 0.0;
          break;
        case Kind::SG_HEAT_PUMP:
          setpoint = d.level_power.count(in.mode) ? d.level_power.at(in.mode) : d.level_power.at("Low");
          break;
        case Kind::PV_HEAT_PUMP:
          setpoint = in.setpoint;
          break;
        case Kind::HEATING_ROD:
          if (in.on) setpoint = in.setpoint;
          break;
        case Kind::SWITCH:
          setpoint = in.on ? d.rated : 0.0;
          break;
        default:
          break;
      }
      if (d.kind != Kind::CAR) {
        r.push_back(d.power);
        r.push_back(setpoint);
      }
      if (d.kind == Kind::BATTERY || d.kind == Kind::CAR) r.push_back(d.soc);
      if (d.kind == Kind::CHARGE_POINT) {
        r.push_back(d.phases_now);
        r.push_back(in.current);
      }
      if (d.kind == Kind::SG_HEAT_PUMP) {
        // SG-Ready levels are coded as 1 (Off) to 4 (High); any other mode gives NaN.
        static const std::map<std::string, double> levels = {{"Off", 1}, {"Low", 2}, {"Standard", 3}, {"High", 4}};
        auto it = levels.find(in.mode);
        r.push_back(it != levels.end() ? it->second : NaN);
      }
    }
    return r;
  }

  // Does nothing when neither a sink nor a CSV stream is set, so no row is built for nothing.
  void emit_row() {
    if (!sink && !csv) return;
    const std::vector<double> r = row();
    if (sink) sink(r);
    if (csv) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (i) line += ',';
        // NaN leaves an empty cell, with nothing between its commas.
        if (std::isnan(r[i])) continue;
        // Adding 0.0 keeps -0.0 from being printed as "-0.0".
        line += fmt::format("{:.{}f}", r[i] + 0.0, decimals[i]);
      }
      line += '\n';
      *csv << line;
      csv->flush();
    }
  }

  void write_header() {
    decimals.clear();
    for (const auto& c : columns) {
      const auto ends = [&](const std::string& x) {
        return c.size() >= x.size() && c.compare(c.size() - x.size(), x.size(), x) == 0;
      };
      // Time, phase and level columns get 0 digits, state-of-charge columns get 3, and all others
      // get 1.
      decimals.push_back(c == "time" || ends(".phases") || ends(".level") ? 0 : ends(".soc") ? 3 : 1);
    }
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) line += (i ? "," : "") + columns[i];
    *csv << line << '\n';
    csv->flush();
  }

  // --- stepping ---------------------------------------------------------------------------
  void step_to(double now) {
    const double target = now - start;
    // A time that is not later than the last step (within 1 µs) does nothing: the model never runs
    // backwards.
    if (target <= el + EPS) return;
    read_inputs();
    // A row due at the present time is emitted before any physics, such as the row at 0 s after
    // load_scenario().
    if (el >= next_row - EPS) {
      emit_row();
      next_row += 1.0;
    }
    while (el < target - EPS) {
      const double next = std::min({el + sub_step, target, next_row, next_event_at()});
      advance(next - el, next, true);
      el = next;
      // When an event fired, the inputs are read again, so states it wrote apply from the next
      // sub-step on.
      if (fire_due()) read_inputs();
      if (el >= next_row - EPS) {
        emit_row();
        next_row += 1.0;
      }
    }
    // Outputs are written once per call, after the last sub-step, not after each sub-step.
    write_outputs();
  }
};

// --- PlantModel ---------------------------------------------------------------------------

PlantModel::PlantModel(FakeNymea& fake, const json& plant) : impl_(std::make_unique<Impl>(fake)) {
  // setup() must finish before settle(), which needs the devices and their roles.
  impl_->setup(plant);
  impl_->start = active_clock().now();
  impl_->settle();
}

PlantModel::~PlantModel() = default;

// A file without a "plant" key, or whose top level is no object, gives null, which setup() takes
// as all defaults.
json PlantModel::plant_section(const std::string& household_path) {
  std::ifstream in(household_path);
  if (!in) throw ValueError(fmt::format("cannot read household file {}", household_path));
  std::stringstream ss;
  ss << in.rdbuf();
  const json h = parse_json(ss.str(), "household file " + household_path);
  return h.is_object() ? h.value("plant", json()) : json();
}

// Clears only the sources and pending phase switches. Powers, states of charge and counters carry
// over from the running model.
void PlantModel::load_scenario(const Scenario& scenario) {
  for (const auto& ev : scenario.events) impl_->check_event(ev);
  Impl& m = *impl_;
  // A fresh run: the sources back to their defaults, no phase switch under way.
  m.base_load = Source{};
  m.base_load.value = m.base_load_default;
  for (auto& d : m.devices) {
    if (d.kind == Kind::PV) {
      d.source = Source{};
      d.source.mode = Source::CLEAR_SKY;
      d.source.peak = d.peak;
    }
    d.pending_phases = 0;
  }
  m.scenario = scenario;
  // The clock is restarted, so elapsed time, trace rows and event times count from this call.
  m.start = active_clock().now();
  m.el = 0.0;
  m.next_row = 0.0;
  m.next_event = 0;
  m.start_tod = scenario.start_time_of_day_s;
  // Events at 0 s fire before settling, so the first outputs already show them.
  m.fire_due();
  m.settle();
}

void PlantModel::step(double now) { impl_->step_to(now); }
void PlantModel::step() { impl_->step_to(active_clock().now()); }

double PlantModel::elapsed() const { return impl_->el; }

// A scenario with a duration of 0 or less never finishes.
bool PlantModel::finished() const {
  return impl_->scenario && impl_->scenario->duration_s > 0 &&
         impl_->el >= impl_->scenario->duration_s - EPS;
}

const std::vector<std::string>& PlantModel::trace_columns() const { return impl_->columns; }

void PlantModel::set_trace_sink(std::function<void(const std::vector<double>&)> sink) {
  impl_->sink = std::move(sink);
}

// Drops any file the model owned; `out` must outlive the model or the next write_trace call. The
// header is written at once.
void PlantModel::write_trace(std::ostream& out) {
  impl_->csv_file.reset();
  impl_->csv = &out;
  impl_->write_header();
}

// The file is truncated and must open, or a ValueError is thrown; the model owns it from here on.
void PlantModel::write_trace_file(const std::string& path) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::trunc);
  if (!*file) throw ValueError(fmt::format("cannot write trace file {}", path));
  impl_->csv = file.get();
  impl_->csv_file = std::move(file);
  impl_->write_header();
}

double PlantModel::grid_power() const { return impl_->grid; }

// The grid meter reports the net grid power. Cars and the control box have no modelled power and
// throw, as do unknown things.
double PlantModel::power(const std::string& thing) const {
  const Device* d = impl_->find(thing);
  if (!d || d->kind == Kind::CAR || d->kind == Kind::CONTROL_BOX)
    throw KeyError(fmt::format("plant: '{}' has no modelled power", thing));
  return d->kind == Kind::GRID_METER ? impl_->grid : d->power;
}

double PlantModel::soc(const std::string& thing) const {
  const Device* d = impl_->find(thing);
  if (!d || (d->kind != Kind::BATTERY && d->kind != Kind::CAR))
    throw KeyError(fmt::format("plant: '{}' is no battery or car", thing));
  return d->soc;
}

int PlantModel::phases(const std::string& thing) const {
  const Device* d = impl_->find(thing);
  if (!d || d->kind != Kind::CHARGE_POINT) throw KeyError(fmt::format("plant: '{}' is no charge point", thing));
  return d->phases_now;
}

// An unknown or unmodelled thing gives "none", not an error.
std::string PlantModel::kind(const std::string& thing) const {
  const Device* d = impl_->find(thing);
  return d ? kind_name(d->kind) : "none";
}

// Gives "" for the meter, the control box and things the model does not hold.
std::string PlantModel::trace_name(const std::string& thing) const {
  const Device* d = impl_->find(thing);
  return d ? d->slug : std::string();
}

}  // namespace tavrik::fakes
