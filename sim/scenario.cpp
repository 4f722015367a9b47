/*
 * Reads scenarios from JSON text or a file. The top-level keys are checked against a fixed list,
 * the start time is parsed from HH:MM[:SS], and each event goes through read_event, which looks up
 * its type, rejects keys that type does not take and fills the ScenarioEvent fields for that type.
 * The power source of pv and baseLoad events comes from read_source, which can build a Series from
 * a JSON list or from a CSV trace file found relative to the scenario's folder. A Series keeps
 * time-ordered points, interpolates linearly between them and holds its end values outside them.
 * Malformed input throws ValueError, and the message names where the error is.
 */
#include "sim/scenario.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tavrik/core/errors.hpp"

namespace tavrik::fakes {

namespace {

// Absolute paths, and any path when there is no base folder, pass through unchanged. A relative
// path is joined to the base and normalised: base "scen" with "../traces/pv.csv" gives
// "traces/pv.csv".
std::string resolve(const std::string& base_dir, const std::string& path) {
  const std::filesystem::path p(path);
  if (p.is_absolute() || base_dir.empty()) return p.string();
  return (std::filesystem::path(base_dir) / p).lexically_normal().string();
}

// A number from a CSV field; nullopt for anything else (a header word).
std::optional<double> parse_number(std::string field) {
  while (!field.empty() && std::isspace(static_cast<unsigned char>(field.back()))) field.pop_back();
  // Leading blanks are skipped after the trailing ones are dropped, so " 12.5 " reads as 12.5.
  std::size_t start = 0;
  while (start < field.size() && std::isspace(static_cast<unsigned char>(field[start]))) ++start;
  field = field.substr(start);
  if (field.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(field.c_str(), &end);
  // The whole field must be consumed and the value must be finite. "12abc" stops strtod at 'a',
  // and "nan" parses as not finite, so both count as header words, not numbers.
  if (end != field.c_str() + field.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// "HH:MM" or "HH:MM:SS" -> seconds after midnight.
double parse_time_of_day(const std::string& text) {
  // Single digits are accepted: "7:5" gives 7*3600 + 5*60 = 25500 s. Seconds default to 0 when
  // absent.
  int h = 0, m = 0, s = 0;
  char c1 = 0, c2 = 0;
  std::istringstream in(text);
  in >> h >> c1 >> m;
  bool ok = !in.fail() && c1 == ':';
  // The seconds part is read only when a second colon follows the minutes.
  if (ok && in.peek() == ':') {
    in >> c2 >> s;
    ok = !in.fail();
  }
  // Nothing may follow the last number. "08:30 " with a trailing blank, or "24:00", is rejected.
  ok = ok && (in.peek() == std::char_traits<char>::eof()) && h >= 0 && h <= 23 && m >= 0 &&
       m <= 59 && s >= 0 && s <= 59;
  if (!ok) throw ValueError(fmt::format("scenario: \"startTime\" '{}' is not HH:MM[:SS]", text));
  return h * 3600.0 + m * 60.0 + s;
}

// JSON booleans and texts fail is_number, so "at": true is refused rather than read as 1.
double finite_number(const json& v, const std::string& where, const char* key) {
  if (!v.is_number() || !std::isfinite(v.get<double>()))
    throw ValueError(fmt::format("{}: \"{}\" must be a number", where, key));
  return v.get<double>();
}

// Built once on first use. A type name missing from this map makes read_event reject the event.
const std::map<std::string, ScenarioEventType>& event_types() {
  static const std::map<std::string, ScenarioEventType> types = {
      {"pv", ScenarioEventType::PV},
      {"baseLoad", ScenarioEventType::BASE_LOAD},
      {"importLimit", ScenarioEventType::IMPORT_LIMIT},
      {"exportLimit", ScenarioEventType::EXPORT_LIMIT},
      {"car", ScenarioEventType::CAR},
      {"battery", ScenarioEventType::BATTERY},
      {"useCase", ScenarioEventType::USE_CASE},
      {"state", ScenarioEventType::STATE},
      {"energyRecord", ScenarioEventType::ENERGY_RECORD},
  };
  return types;
}

// The keys each type takes besides "at" and "type".
const std::map<ScenarioEventType, std::vector<std::string>>& event_keys() {
  using T = ScenarioEventType;
  // Each key listed here is only allowed, not required. read_event's switch decides which ones
  // must be present. Every type in event_types needs an entry here, or the lookup at read_event
  // throws.
  static const std::map<T, std::vector<std::string>> keys = {
      {T::PV, {"thing", "power", "trace", "traceFile", "clearSky", "peak"}},
      {T::BASE_LOAD, {"power", "trace", "traceFile"}},
      {T::IMPORT_LIMIT, {"active", "value"}},
      {T::EXPORT_LIMIT, {"active", "value"}},
      {T::CAR, {"thing", "plugged", "soc"}},
      {T::BATTERY, {"thing", "soc"}},
      {T::USE_CASE, {"useCase", "enabled"}},
      {T::STATE, {"thing", "state", "value"}},
      {T::ENERGY_RECORD, {"key", "value", "set", "index"}},
  };
  return keys;
}

// The power source of a pv or baseLoad event.
void read_source(const json& e, ScenarioEvent& ev, const std::string& base_dir, bool pv) {
  // Exactly one source must be given. "peak" is not counted because it only scales "clearSky".
  // {"power": 3000, "clearSky": true} counts 2 and throws.
  const std::string where = ev.where();
  int sources = 0;
  if (e.contains("power")) {
    ev.power = finite_number(e["power"], where, "power");
    ++sources;
  }
  if (e.contains("trace")) {
    ev.trace = Series::from_json(e["trace"], where + " trace");
    ++sources;
  }
  if (e.contains("traceFile")) {
    if (!e["traceFile"].is_string()) throw ValueError(where + ": \"traceFile\" must be a text");
    // The file path is resolved against the scenario's folder, not the working directory. If
    // "trace" is also given, the count check below rejects the event.
    ev.trace = Series::from_csv_file(resolve(base_dir, e["traceFile"].get<std::string>()));
    ++sources;
  }
  // "clearSky" is read before "peak" so the check on "peak" can see whether it is set. For
  // baseLoad events the key check in read_event has already refused both keys.
  if (pv && e.contains("clearSky")) {
    if (e["clearSky"] != json(true)) throw ValueError(where + ": \"clearSky\" must be true");
    ev.clear_sky = true;
    ++sources;
  }
  if (pv && e.contains("peak")) {
    if (!ev.clear_sky) throw ValueError(where + ": \"peak\" goes with \"clearSky\"");
    ev.peak = finite_number(e["peak"], where, "peak");
    if (*ev.peak < 0) throw ValueError(where + ": \"peak\" must not be negative");
  }
  if (sources != 1)
    throw ValueError(where + (pv ? ": needs one of \"power\", \"trace\", \"traceFile\", \"clearSky\""
                                 : ": needs one of \"power\", \"trace\", \"traceFile\""));
}

// Checks run in this order: shape, type, "at", unknown keys, "thing", then the per-type keys. So a
// bad type is reported before any key problem.
ScenarioEvent read_event(const json& e, std::size_t index, const std::string& base_dir) {
  ScenarioEvent ev;
  // The index is set first so every later message, through where(), names the event's position in
  // the file.
  ev.index = index;
  if (!e.is_object()) throw ValueError(fmt::format("scenario: event {} is not an object", index));
  if (!e.contains("type") || !e["type"].is_string())
    throw ValueError(fmt::format("scenario: event {} needs a \"type\" text", index));
  ev.type_name = e["type"].get<std::string>();
  auto t = event_types().find(ev.type_name);
  if (t == event_types().end())
    throw ValueError(fmt::format("scenario: event {} has an unknown type '{}'", index, ev.type_name));
  ev.type = t->second;
  const std::string where = ev.where();
  if (!e.contains("at")) throw ValueError(where + ": needs \"at\"");
  ev.at = finite_number(e["at"], where, "at");
  if (ev.at < 0) throw ValueError(where + ": \"at\" must not be negative");
  // The lookup cannot miss for a type found above, as long as event_keys covers every type.
  const auto& allowed = event_keys().at(ev.type);
  for (const auto& [k, _] : e.items())
    if (k != "at" && k != "type" && std::find(allowed.begin(), allowed.end(), k) == allowed.end())
      throw ValueError(fmt::format("{}: unknown key '{}'", where, k));
  // "thing" is optional for most types and only checked for form here. STATE events demand it
  // below.
  if (e.contains("thing")) {
    if (!e["thing"].is_string() || e["thing"].get<std::string>().empty())
      throw ValueError(where + ": \"thing\" must be a non-empty text");
    ev.thing = e["thing"].get<std::string>();
  }
  // A missing key and a key of the wrong type give the same message.
  auto need_bool = [&](const char* key) {
    if (!e.contains(key) || !e[key].is_boolean())
      throw ValueError(fmt::format("{}: needs \"{}\" true or false", where, key));
    return e[key].get<bool>();
  };
  auto need_text = [&](const char* key) {
    if (!e.contains(key) || !e[key].is_string() || e[key].get<std::string>().empty())
      throw ValueError(fmt::format("{}: needs a \"{}\" text", where, key));
    return e[key].get<std::string>();
  };
  using T = ScenarioEventType;
  switch (ev.type) {
    case T::PV:
      read_source(e, ev, base_dir, true);
      break;
    case T::BASE_LOAD:
      read_source(e, ev, base_dir, false);
      break;
    // The value may be left out only for an inactive limit. {"active": false} passes, {"active":
    // true} without "value" throws.
    case T::IMPORT_LIMIT:
    case T::EXPORT_LIMIT:
      ev.flag = need_bool("active");
      if (e.contains("value")) {
        ev.value = finite_number(e["value"], where, "value");
        if (*ev.value < 0) throw ValueError(where + ": \"value\" must not be negative");
      }
      if (ev.flag && !ev.value)
        throw ValueError(where + ": an active limit needs its \"value\"");
      break;
    // The state of charge is optional and shares the value field. 0 and 100 are both allowed.
    case T::CAR:
      ev.flag = need_bool("plugged");
      if (e.contains("soc")) {
        ev.value = finite_number(e["soc"], where, "soc");
        if (*ev.value < 0 || *ev.value > 100) throw ValueError(where + ": \"soc\" must lie in 0..100");
      }
      break;
    case T::BATTERY:
      if (!e.contains("soc")) throw ValueError(where + ": needs \"soc\"");
      ev.value = finite_number(e["soc"], where, "soc");
      if (*ev.value < 0 || *ev.value > 100) throw ValueError(where + ": \"soc\" must lie in 0..100");
      break;
    case T::USE_CASE:
      ev.name = need_text("useCase");
      ev.flag = need_bool("enabled");
      break;
    case T::STATE:
      if (ev.thing.empty()) throw ValueError(where + ": needs \"thing\"");
      ev.name = need_text("state");
      if (!e.contains("value")) throw ValueError(where + ": needs \"value\"");
      // Any JSON value is taken as is. No type check is made against the named state.
      ev.new_value = e["value"];
      break;
    case T::ENERGY_RECORD:
      ev.name = need_text("key");
      // Exactly one of "value" and "set" is needed. Giving both or neither throws.
      if (e.contains("value") == e.contains("set"))
        throw ValueError(where + ": needs either \"value\" or \"set\"");
      if (e.contains("value")) {
        ev.new_value = e["value"];
        if (e.contains("index")) throw ValueError(where + ": \"index\" goes with \"set\"");
      } else {
        if (!e["set"].is_object()) throw ValueError(where + ": \"set\" must be an object");
        ev.set = e["set"];
        if (e.contains("index")) {
          // "index" must be a non-negative whole number. It is only allowed together with "set".
          if (!e["index"].is_number_integer() || e["index"].get<std::int64_t>() < 0)
            throw ValueError(where + ": \"index\" must be a whole number >= 0");
          ev.record_index = e["index"].get<std::size_t>();
        }
      }
      break;
  }
  return ev;
}

}  // namespace

// --- Series ----------------------------------------------------------------------------

Series Series::constant(double value) { return from_points({{0.0, value}}); }

// Equal times are allowed, so a series can step. Only a time smaller than the previous one throws.
Series Series::from_points(std::vector<std::pair<double, double>> points) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!std::isfinite(points[i].first) || !std::isfinite(points[i].second))
      throw ValueError(fmt::format("series point {} is not finite", i));
    if (i > 0 && points[i].first < points[i - 1].first)
      throw ValueError(fmt::format("series point {} goes back in time ({} after {})", i,
                                   points[i].first, points[i - 1].first));
  }
  Series s;
  s.points_ = std::move(points);
  return s;
}

Series Series::from_json(const json& points, const std::string& where) {
  if (!points.is_array() || points.empty())
    throw ValueError(where + ": must be a non-empty list of [time, value] pairs");
  std::vector<std::pair<double, double>> out;
  for (const auto& p : points) {
    if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
      throw ValueError(fmt::format("{}: {} is not a [time, value] pair", where, p.dump()));
    out.emplace_back(p[0].get<double>(), p[1].get<double>());
  }
  try {
    // Errors from from_points are re-thrown with the caller's location in front.
    return from_points(std::move(out));
  } catch (const ValueError& e) {
    throw ValueError(where + ": " + e.what());
  }
}

Series Series::from_csv_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ValueError(fmt::format("cannot read trace file {}", path));
  std::vector<std::pair<double, double>> out;
  std::string line;
  // Counts every line, blank and comment lines too, so error messages give the real line number in
  // the file.
  int number = 0;
  bool header_allowed = true;
  while (std::getline(in, line)) {
    ++number;
    // A trailing CR is dropped so files with CRLF line endings parse.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const auto comma = line.find(',');
    std::optional<double> t, v;
    // A line must hold exactly one comma. "1,2,3" leaves t and v empty and fails like a header
    // word.
    if (comma != std::string::npos && line.find(',', comma + 1) == std::string::npos) {
      t = parse_number(line.substr(0, comma));
      v = parse_number(line.substr(comma + 1));
    }
    if (!t || !v) {
      // Only the first non-comment line may be a header. Once a data line or a header has been
      // seen, any further unreadable line throws.
      if (header_allowed) {  // a header line
        header_allowed = false;
        continue;
      }
      throw ValueError(fmt::format("trace file {} line {}: expected \"time,value\"", path, number));
    }
    header_allowed = false;
    out.emplace_back(*t, *v);
  }
  if (out.empty()) throw ValueError(fmt::format("trace file {} holds no points", path));
  try {
    return from_points(std::move(out));
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("trace file {}: {}", path, e.what()));
  }
}

double Series::at(double t) const {
  // Only a default-built Series can be empty, because the factories reject empty input.
  if (points_.empty()) return 0.0;
  if (t <= points_.front().first) return points_.front().second;
  if (t >= points_.back().first) return points_.back().second;
  // The first point after t (there is one, and one at or before it).
  auto hi = std::upper_bound(points_.begin(), points_.end(), t,
                             [](double x, const std::pair<double, double>& p) { return x < p.first; });
  // lo is the last point at or before t. With points (0, 0) and (10, 100), at(2.5) gives 0 +
  // 100*2.5/10 = 25. With two points at the same time, the later one's value applies from that
  // time on.
  auto lo = hi - 1;
  const double span = hi->first - lo->first;
  if (span <= 0) return hi->second;
  return lo->second + (hi->second - lo->second) * (t - lo->first) / span;
}

// --- Scenario -------------------------------------------------------------------------

std::string ScenarioEvent::where() const {
  // For example "scenario event 3 (pv)", where 3 is the event's position in the file before
  // sorting.
  return fmt::format("scenario event {} ({})", index, type_name);
}

Scenario Scenario::from_json(const json& j, const std::string& base_dir) {
  if (!j.is_object()) throw ValueError("scenario: must be a JSON object");
  // An unknown top-level key throws, so a misspelt "duraton" is caught rather than ignored.
  for (const auto& [k, _] : j.items()) {
    static const std::vector<std::string> known = {"description", "household", "startTime",
                                                   "duration", "events"};
    if (std::find(known.begin(), known.end(), k) == known.end())
      throw ValueError(fmt::format("scenario: unknown key '{}'", k));
  }
  Scenario s;
  if (j.contains("description")) {
    if (!j["description"].is_string()) throw ValueError("scenario: \"description\" must be a text");
    s.description = j["description"].get<std::string>();
  }
  if (j.contains("household")) {
    if (!j["household"].is_string()) throw ValueError("scenario: \"household\" must be a text");
    // The household path is resolved like trace files, relative to the scenario's folder.
    s.household = resolve(base_dir, j["household"].get<std::string>());
  }
  if (j.contains("startTime")) {
    if (!j["startTime"].is_string()) throw ValueError("scenario: \"startTime\" must be a text");
    s.start_time_of_day_s = parse_time_of_day(j["startTime"].get<std::string>());
  }
  if (j.contains("duration")) {
    s.duration_s = finite_number(j["duration"], "scenario", "duration");
    if (s.duration_s < 0) throw ValueError("scenario: \"duration\" must not be negative");
  }
  // A scenario without "events" has none. A present but non-list value throws below.
  const json events = j.value("events", json::array());
  if (!events.is_array()) throw ValueError("scenario: \"events\" must be a list");
  for (std::size_t i = 0; i < events.size(); ++i) s.events.push_back(read_event(events[i], i, base_dir));
  // The sort is stable, so events with the same "at" keep the order in which they are listed.
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.at < b.at; });
  return s;
}

Scenario Scenario::from_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ValueError(fmt::format("cannot read scenario file {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  const json j = parse_json(ss.str(), "scenario file " + path);
  // The base folder is the file's parent: "scen/a.json" makes "pv.csv" resolve to "scen/pv.csv".
  // For a bare "a.json" the parent is empty and relative paths stay as written.
  return from_json(j, std::filesystem::path(path).parent_path().string());
}

}  // namespace tavrik::fakes
