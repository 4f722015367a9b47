/*
 * Simulates a nymea server in memory. A household JSON (thing classes, things with state values,
 * energy records, power logs and credentials) is loaded into a private model, and JSON-RPC
 * requests are answered from that model the way nymea would. This covers Hello and token log-in, a
 * lock-out after refused log-ins, conversion and checking of action values, and a FakeNymea.*
 * control namespace. Each request passes through handle_text or handle, which take the single
 * mutex, log the call, apply any queued failure injection and dispatch it. The result is a
 * FakeResponse that tells the front-end whether to reply, drop, delay or close. Per-connection
 * state lives in a FakeSession owned by the caller. InProcessNymeaClient is one such front-end: it
 * sends each request as text with its session and turns the response into a reply or into the
 * connection exceptions the real client raises.
 */
#include "sim/fake_nymea.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/thing_id.hpp"

namespace tavrik::fakes {

namespace {

// Every successful thing call carries this thingError text, and a thing's setupError defaults to
// it.
constexpr const char* NO_ERROR = "ThingErrorNoError";
// These are put into a thing class that does not give its own vendor or plugin id.
constexpr const char* DEFAULT_VENDOR_ID = "f0000000-0000-4000-a000-000000000001";
constexpr const char* DEFAULT_PLUGIN_ID = "f0000000-0000-4000-a000-000000000002";
// This is sent as the server uuid in every Hello reply.
constexpr const char* SERVER_UUID = "f0000000-0000-4000-a000-000000000003";
// Methods with this prefix are the fake's own controls. They are not put in the call log, get no
// injections, and are answered by control() after the same Hello and token checks as other
// methods.
constexpr const char* CONTROL_NAMESPACE = "FakeNymea.";

// Thing ids in requests may come with or without braces and in any case.
std::string id_key(std::string_view id) {
  // Every leading brace or blank is stripped, then every trailing one, so "{ABC}", " abc " and
  // "abc" all give "abc". Braces inside the id are kept. The rest is lowercased byte by byte.
  while (!id.empty() && (id.front() == '{' || std::isspace(static_cast<unsigned char>(id.front()))))
    id.remove_prefix(1);
  while (!id.empty() && (id.back() == '}' || std::isspace(static_cast<unsigned char>(id.back()))))
    id.remove_suffix(1);
  std::string out(id);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An id as nymea writes it in replies: without braces.
json unbraced(const json& id) {
  // A value that is not text is returned unchanged.
  if (!id.is_string()) return id;
  return std::string(thing_id_core(id.get_ref<const std::string&>()));
}

// The member is rewritten in place when present. Records that are not objects, or that lack the
// key, are left alone.
void unbrace_member(json& record, const char* key) {
  if (record.is_object() && record.contains(key)) record[key] = unbraced(record[key]);
}

// How long nymea refuses new connections after a refused token or password.
constexpr double LOCKOUT_S = 3.0;

// The same comparison as id_key(a) == id_key(b), without allocating: ids are
// compared on every lookup of a thing or class, many times per request.
bool same_id(const json& a, std::string_view b) {
  // An id that is not text never matches, so every lookup skips a record whose id is null or a
  // number.
  if (!a.is_string()) return false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == '{' || std::isspace(static_cast<unsigned char>(s.front()))))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == '}' || std::isspace(static_cast<unsigned char>(s.back()))))
      s.remove_suffix(1);
    return s;
  };
  // Only A to Z are lowered; every other byte is compared as it is.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const std::string_view x = trim(a.get_ref<const std::string&>());
  b = trim(b);
  // Both sides are trimmed before this. For example, "{AB-c}" against "ab-C" compares "AB-c" with
  // "ab-C": both have length 4 and match letter by letter, so the result is true.
  if (x.size() != b.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (lower(x[i]) != lower(b[i])) return false;
  return true;
}

// nymea's basic type names; the Qt names of the interface definitions map onto them.
std::string normalize_type(const std::string& t) {
  // The map is built once, on first use. Qt spellings and nymea's own spellings both map to the
  // nymea name, so normalising an already normalised class again changes nothing. For example,
  // "qint64" and "Int" both give "Int", and "QVariantList" gives "Object".
  static const std::map<std::string, std::string> names = {
      {"bool", "Bool"},         {"Bool", "Bool"},           {"int", "Int"},
      {"Int", "Int"},           {"qint64", "Int"},          {"qlonglong", "Int"},
      {"uint", "Uint"},         {"Uint", "Uint"},           {"quint64", "Uint"},
      {"double", "Double"},     {"Double", "Double"},       {"float", "Double"},
      {"QString", "String"},    {"String", "String"},       {"QStringList", "StringList"},
      {"StringList", "StringList"}, {"QVariantMap", "Object"}, {"Object", "Object"},
      {"QVariantList", "Object"}, {"QVariant", "Variant"},  {"Variant", "Variant"},
      {"QColor", "Color"},      {"Color", "Color"},         {"QUuid", "Uuid"},
      {"Uuid", "Uuid"},         {"QTime", "Time"},          {"Time", "Time"},
  };
  auto it = names.find(t);
  // An unknown name makes the whole class load fail; there is no fallback to a default type.
  if (it == names.end()) throw ValueError(fmt::format("unknown nymea state type '{}'", t));
  return it->second;
}

std::string normalize_unit(const std::string& u) {
  // For example, "" and "None" give "UnitNone", "Watt" gives "UnitWatt", and "UnitWatt" is kept as
  // it is, so repeating the call gives the same result.
  if (u.empty() || u == "None") return "UnitNone";
  if (u.rfind("Unit", 0) == 0) return u;
  return "Unit" + u;
}

json default_value_of(const std::string& type) {
  // This is used when a state type gives no defaultValue. Uint gets an unsigned zero so that the
  // JSON number kind fits the type. String, Uuid, Color, Time and any other name get the empty
  // text.
  if (type == "Bool") return false;
  if (type == "Int") return 0;
  if (type == "Uint") return 0u;
  if (type == "Double") return 0.0;
  if (type == "StringList") return json::array();
  if (type == "Object") return json::object();
  if (type == "Variant") return nullptr;
  return "";
}

// This is used in error messages: a text appears bare, and anything else appears in its JSON form.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A text read as a number the way nymea's variant conversion does (leading
// and trailing blanks allowed); nullopt for anything else.
std::optional<double> number_in_text(const std::string& text) {
  // Only space, tab, newline and carriage return count as blanks here.
  std::size_t start = text.find_first_not_of(" \t\n\r");
  std::size_t end = text.find_last_not_of(" \t\n\r");
  // A text that is empty or all blanks holds no number.
  if (start == std::string::npos) return std::nullopt;
  const std::string t = text.substr(start, end - start + 1);
  char* stop = nullptr;
  const double d = std::strtod(t.c_str(), &stop);
  // strtod must consume the whole trimmed text. "12.5" gives 12.5, "12 kW" stops early and gives
  // nullopt, and "inf" or "nan" parse but are refused because they are not finite.
  if (stop != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// A number as text the way nymea writes it ("3000", "1500.5", "true").
std::string number_text(const json& v) {
  // Integral reals are written without a fraction, so 3000.0 gives "3000". The 1e15 bound keeps
  // the int64 cast in range. Everything else is dumped, so 1500.5 gives "1500.5" and true gives
  // "true".
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15)
      return std::to_string(static_cast<std::int64_t>(d));
  }
  return v.dump();
}

// Converts an action's value to the state's type as nymea does (a text to a
// bool, a real rounded to an integer, a number to a text) and checks the
// result against the effective bounds and the possible values. Returns
// nullopt with `why` set for a value nymea refuses: null, a text that is no
// number for a number, a value outside the bounds or the possible values.
std::optional<json> convert_value(const std::string& type, const json& value,
                                  const json* min_value, const json* max_value,
                                  const json* possible, std::string& why) {
  // The type name is taken up front only for the error texts below.
  const std::string got = json_type_name(value);
  // Null is refused for every type, Variant included, so an action whose param value is null never
  // changes a state.
  if (value.is_null()) {
    why = "no value";
    return std::nullopt;
  }
  json out;
  if (type == "Bool") {
    if (value.is_boolean()) {
      out = value;
    } else if (value.is_string()) {
      std::string t = value.get<std::string>();
      for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Case is ignored. Any text other than "", "0" or "false" is true, so "False" gives false
      // while "no" and "off" give true.
      out = !(t.empty() || t == "0" || t == "false");
    } else if (value.is_number()) {
      // A number is true unless it is exactly zero, so 0.2 gives true.
      out = value.get<double>() != 0.0;
    } else {
      why = fmt::format("expected a bool, got {}", got);
      return std::nullopt;
    }
  } else if (type == "Int" || type == "Uint" || type == "Double") {
    std::optional<double> d;
    // A JSON integer for an Int or Uint state keeps its exact value. Only range and sign are
    // checked here; the bounds are checked further down.
    if (value.is_number_integer() && type != "Double") {
      // Integers stay exact (no round trip through a double).
      if (type == "Int" && value.is_number_unsigned() &&
          value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        why = fmt::format("integer {} is out of range", value.dump());
        return std::nullopt;
      }
      // A negative integer sent to a Uint state is refused, not wrapped around.
      if (type == "Uint" && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
        why = fmt::format("expected an unsigned integer, got {}", value.dump());
        return std::nullopt;
      }
      out = value;
    } else {
      // Reals, booleans (as 1 or 0) and number texts all become a double. A Double state takes
      // integers this way too, so 5 is stored as 5.0.
      if (value.is_number()) d = value.get<double>();
      else if (value.is_boolean()) d = value.get<bool>() ? 1.0 : 0.0;
      else if (value.is_string()) d = number_in_text(value.get<std::string>());
      // Arrays, objects, and texts that hold no number end here.
      if (!d) {
        why = fmt::format("expected a number, got {}", value.dump());
        return std::nullopt;
      }
      if (type == "Double") {
        out = *d;
      } else {
        const double r = std::round(*d);  // half away from zero, as nymea rounds
        // Values from 9.2e18 upward are refused, which keeps the integer casts defined; NaN fails
        // the comparison as well. For example, Int 2.5 gives 3 and Int -2.5 gives -3. Uint -0.4
        // rounds to -0.0, which is not below zero, so it is stored as 0.
        if (!(std::fabs(r) < 9.2e18) || (type == "Uint" && r < 0)) {
          why = fmt::format("value {} is out of range", value.dump());
          return std::nullopt;
        }
        out = type == "Uint" ? json(static_cast<std::uint64_t>(r))
                             : json(static_cast<std::int64_t>(r));
      }
    }
  } else if (type == "String" || type == "Uuid" || type == "Color" || type == "Time") {
    // Numbers and booleans are turned into their nymea text, so 3000.0 gives "3000". A text is not
    // checked against the uuid, colour or time format.
    if (value.is_string()) {
      out = value;
    } else if (value.is_number() || value.is_boolean()) {
      out = number_text(value);
    } else {
      why = fmt::format("expected a string, got {}", got);
      return std::nullopt;
    }
  } else if (type == "StringList") {
    // Every element must be a text; an empty array passes.
    if (!value.is_array() || !std::all_of(value.begin(), value.end(),
                                          [](const json& e) { return e.is_string(); })) {
      why = fmt::format("expected a list of strings, got {}", got);
      return std::nullopt;
    }
    out = value;
  } else if (type == "Object") {
    if (!value.is_object()) {
      why = fmt::format("expected an object, got {}", got);
      return std::nullopt;
    }
    out = value;
  } else {
    // Variant, and any type name not handled above, takes the value as it is.
    out = value;
  }
  // Bounds are checked only when the converted value is a number and the bound is itself a number,
  // so booleans and texts skip them. For example, with min 0 and max 100, an Int value "150"
  // becomes 150 and is refused as above the maximum.
  if (out.is_number()) {
    const double v = out.get<double>();
    if (min_value && min_value->is_number() && v < min_value->get<double>()) {
      why = fmt::format("value {} is below the minimum {}", out.dump(), min_value->dump());
      return std::nullopt;
    }
    if (max_value && max_value->is_number() && v > max_value->get<double>()) {
      why = fmt::format("value {} is above the maximum {}", out.dump(), max_value->dump());
      return std::nullopt;
    }
  }
  // A missing or empty list allows any value. The check compares the converted value, so for an
  // Int state with possible values [1, 2], the text "2" passes because it has become the integer
  // 2.
  if (possible && possible->is_array() && !possible->empty() &&
      std::find(possible->begin(), possible->end(), out) == possible->end()) {
    why = fmt::format("value {} is not one of the possible values {}", out.dump(),
                      possible->dump());
    return std::nullopt;
  }
  return out;
}

// A success answer carries its data under "params", and an error carries its text under "error";
// both echo the request id.
json success(const json& id, json params) {
  return {{"id", id}, {"status", "success"}, {"params", std::move(params)}};
}

json error_reply(const json& id, const std::string& text) {
  return {{"id", id}, {"status", "error"}, {"error", text}};
}

// Holds one state's live value, plus per-thing bounds. When set, these bounds override the class's
// minValue and maxValue; they come from a household's wrapped form or from set_state_range.
struct StateEntry {
  std::string type_id;
  json value;
  std::optional<json> min_value;
  std::optional<json> max_value;
};

// states is kept in the same order as the class's stateTypes array. find_state, states_of and the
// by-name accessors rely on that order.
struct ThingEntry {
  json meta;  // the Thing record without "states"
  std::vector<StateEntry> states;
};

// Is `v` the {"value", "minValue", "maxValue"} form of an initial state?
bool is_state_wrapper(const json& v) {
  // Only an object that has "value" and no keys other than value, minValue and maxValue counts as
  // the wrapper. An Object state's initial value with just such keys is therefore read as a
  // wrapper.
  if (!v.is_object() || !v.contains("value")) return false;
  for (const auto& [k, _] : v.items())
    if (k != "value" && k != "minValue" && k != "maxValue") return false;
  return true;
}

}  // namespace

// Holds all of the fake's state, guarded by mu. Each public FakeNymea method takes the lock and
// then calls in here, so Impl's own methods never lock.
struct FakeNymea::Impl {
  mutable std::mutex mu;
  // Normalised thing class records (see normalize_class), kept in the order they were added.
  std::vector<json> classes;
  // Things in insertion order; GetThings lists them in this order.
  std::vector<ThingEntry> things;
  // Energy records by key. They are read and written by the energy methods, the control methods
  // and the public setters.
  std::map<std::string, json> energy;
  json power_logs = json::array();
  // When this is empty, no log-in is asked for and every request is served without a token.
  std::optional<std::pair<std::string, std::string>> credentials;
  // Tokens handed out by authenticate. They outlive connections until forget_tokens,
  // clear_credentials or a new load clears them.
  std::set<std::string> tokens;
  // clear_model does not reset this counter, so token texts stay distinct across loads.
  int next_token = 1;
  std::vector<CallRecord> calls;
  std::vector<ActionRecord> actions;
  std::vector<WriteRecord> writes;
  // Pending failures as pairs of (method name or "*", injection). take_injection searches them in
  // the order they were added.
  std::vector<std::pair<std::string, FailureInjection>> injections;
  // InProcessNymeaClient::reconnect reads this; when it is false, new connections are refused.
  bool accepting = true;
  bool energy_plugin = true;   // false: the TavrikEnergy namespace is unknown
  double locked_until = -1.0;  // active-clock time; new connections are closed before it

  // The comparison uses the active clock, so a test on a manual clock leaves the lock-out by
  // advancing it LOCKOUT_S seconds. Each further refusal restarts the period from the current
  // time.
  bool locked_out() const { return active_clock().now() < locked_until; }
  void lock_out() { locked_until = active_clock().now() + LOCKOUT_S; }

  // --- model ----------------------------------------------------------------------
  void clear_model() {
    // Drops the model, the tokens, the logs and the injections. The lock-out, accepting,
    // energy_plugin and the token counter are kept.
    classes.clear();
    things.clear();
    energy.clear();
    power_logs = json::array();
    credentials.reset();
    tokens.clear();
    calls.clear();
    actions.clear();
    writes.clear();
    injections.clear();
  }

  // These are linear searches using same_id, so any bracing or letter case of an id finds the
  // record; the first match wins.
  json* find_class(std::string_view id) {
    for (auto& c : classes)
      if (same_id(c["id"], id)) return &c;
    return nullptr;
  }

  ThingEntry* find_thing(std::string_view id) {
    for (auto& t : things)
      if (same_id(t.meta["id"], id)) return &t;
    return nullptr;
  }

  // Fills in every member nymea sends, checks the shapes, and gives each writable state a setter
  // action. It works on its own copy and throws ValueError at the first defect, so a failing class
  // is never half added to the model.
  static json normalize_class(json tc) {
    if (!tc.is_object()) throw ValueError("a thing class must be an object");
    if (!tc.contains("id") || !tc["id"].is_string())
      throw ValueError("a thing class needs an \"id\" text");
    if (!tc.contains("name") || !tc["name"].is_string())
      throw ValueError(fmt::format("thing class {} needs a \"name\" text", text_of(tc["id"])));
    const std::string where = fmt::format("thing class '{}'", tc["name"].get<std::string>());
    // A member is set only if the input lacks it. A given value is kept even if it has the wrong
    // type; the checks that follow catch the members that matter.
    auto def = [&](const char* key, json value) {
      if (!tc.contains(key)) tc[key] = std::move(value);
    };
    def("displayName", tc["name"]);
    def("vendorId", DEFAULT_VENDOR_ID);
    def("pluginId", DEFAULT_PLUGIN_ID);
    def("interfaces", json::array());
    def("providedInterfaces", json::array());
    def("browsable", false);
    def("createMethods", json::array({"CreateMethodUser"}));
    def("setupMethod", "SetupMethodJustAdd");
    def("discoveryType", "DiscoveryTypePrecise");
    def("paramTypes", json::array());
    def("settingsTypes", json::array());
    def("discoveryParamTypes", json::array());
    def("eventTypes", json::array());
    def("browserItemActionTypes", json::array());
    def("actionTypes", json::array());
    def("stateTypes", json::array());
    // The id loses its braces only after the checks above have shown it is text.
    unbrace_member(tc, "id");
    if (!tc["interfaces"].is_array()) throw ValueError(where + ": \"interfaces\" is not a list");
    if (!tc["stateTypes"].is_array()) throw ValueError(where + ": \"stateTypes\" is not a list");
    if (!tc["actionTypes"].is_array()) throw ValueError(where + ": \"actionTypes\" is not a list");

    // State names must be unique within a class, because households, set_state_values and the name
    // lookups address states by name.
    std::set<std::string> names;
    int index = 0;
    for (auto& st : tc["stateTypes"]) {
      if (!st.is_object() || !st.contains("id") || !st["id"].is_string() || !st.contains("name") ||
          !st["name"].is_string() || !st.contains("type") || !st["type"].is_string())
        throw ValueError(where + ": a state type needs \"id\", \"name\" and \"type\" texts");
      const std::string name = st["name"].get<std::string>();
      if (!names.insert(name).second)
        throw ValueError(fmt::format("{}: state '{}' declared twice", where, name));
      unbrace_member(st, "id");
      st["type"] = normalize_type(st["type"].get<std::string>());
      st["unit"] = normalize_unit(st.value("unit", std::string()));
      if (!st.contains("displayName")) st["displayName"] = name;
      // index counts every state type in turn, so a class without indices gets 0, 1, 2 and so on.
      // A given index is kept.
      if (!st.contains("index")) st["index"] = index;
      if (!st.contains("defaultValue")) st["defaultValue"] = default_value_of(st["type"]);
      if (!st.contains("ioType")) st["ioType"] = "IOTypeNone";
      if (!st.contains("possibleValues")) st["possibleValues"] = json::array();
      // writable is only an input flag: it is removed from the record and yields an action type
      // instead.
      const bool writable = st.value("writable", false);
      st.erase("writable");
      ++index;
      if (!writable) continue;
      // A writable state whose id already has an action type keeps that action; otherwise one is
      // generated further down.
      bool has_action = false;
      for (const auto& at : tc["actionTypes"])
        if (at.is_object() && same_id(at.value("id", json()), st["id"].get<std::string>()))
          has_action = true;
      // Action ids and param ids lose their braces so that later lookups and replies show them as
      // nymea writes them.
      for (auto& at : tc["actionTypes"]) {
        unbrace_member(at, "id");
        if (at.is_object() && at.contains("paramTypes") && at["paramTypes"].is_array())
          for (auto& pt : at["paramTypes"]) unbrace_member(pt, "id");
      }
      if (has_action) continue;
      // The generated action and its single param both take the state's id. execute_action depends
      // on this: it finds the state by the action id and the value by a param whose paramTypeId
      // equals that id. For example, a writable state "power" with id S gets action S named
      // "power", displayed as "Set power", whose index is the count of actions before it.
      json param = {{"id", st["id"]},
                    {"name", name},
                    {"displayName", st["displayName"]},
                    {"index", 0},
                    {"type", st["type"]},
                    {"defaultValue", st["defaultValue"]},
                    {"unit", st["unit"]}};
      if (st.contains("minValue")) param["minValue"] = st["minValue"];
      if (st.contains("maxValue")) param["maxValue"] = st["maxValue"];
      // A param calls the state's possibleValues allowedValues.
      if (!st["possibleValues"].empty()) param["allowedValues"] = st["possibleValues"];
      tc["actionTypes"].push_back({{"id", st["id"]},
                                   {"name", name},
                                   {"displayName", "Set " + st["displayName"].get<std::string>()},
                                   {"index", static_cast<int>(tc["actionTypes"].size())},
                                   {"paramTypes", json::array({param})}});
    }
    return tc;
  }

  // Replacing a class rebuilds the states of every thing of that class, so their states stay
  // aligned with the new stateTypes. Values of state types that remain are kept, matched by id.
  void add_class(const json& thing_class) {
    json tc = normalize_class(thing_class);
    const std::string id = tc["id"];
    if (json* existing = find_class(id)) {
      *existing = std::move(tc);
      for (auto& t : things)
        if (same_id(t.meta["thingClassId"], id)) rebuild_states(t, *existing, nullptr);
    } else {
      classes.push_back(std::move(tc));
    }
  }

  // Builds the thing's states in the order of its class's state types; keeps
  // earlier values and takes initial values from `initial` (a household's
  // "states" object) where given.
  static void rebuild_states(ThingEntry& t, const json& tc, const json* initial) {
    // The old entries are moved out first so that each new entry can copy an old one with the same
    // type id, bounds included. Entries whose type is gone are dropped.
    std::vector<StateEntry> old = std::move(t.states);
    t.states.clear();
    std::set<std::string> used;
    for (const auto& st : tc["stateTypes"]) {
      StateEntry e;
      e.type_id = st["id"];
      e.value = st["defaultValue"];
      // Matching goes through id_key, so a change of braces or case between class versions still
      // finds the old value.
      for (const auto& o : old)
        if (id_key(o.type_id) == id_key(e.type_id)) e = o;
      if (initial) {
        // A household may name a state by its name or by its type id. Both are tried in that
        // order, so if both keys appear, the value under the id is the one kept.
        const std::array<std::string, 2> keys = {st["name"].get<std::string>(), e.type_id};
        for (const auto& key : keys) {
          auto it = initial->find(key);
          if (it == initial->end()) continue;
          used.insert(key);
          // A wrapper sets bounds only when it gives them; otherwise any bounds copied from an old
          // entry stay.
          if (is_state_wrapper(*it)) {
            e.value = (*it)["value"];
            if (it->contains("minValue")) e.min_value = (*it)["minValue"];
            if (it->contains("maxValue")) e.max_value = (*it)["maxValue"];
          } else {
            e.value = *it;
          }
        }
      }
      t.states.push_back(std::move(e));
    }
    // A key of initial that matched no state type is an error, so a misspelt state in a household
    // stops the load. For example, {"pwer": 3} on a class without a state named pwer throws
    // ValueError.
    if (initial)
      for (const auto& [k, _] : initial->items())
        if (!used.count(k))
          throw ValueError(fmt::format("thing '{}': class '{}' has no state '{}'",
                                       text_of(t.meta.value("name", t.meta["id"])),
                                       tc["name"].get<std::string>(), k));
  }

  void add_thing(const json& thing) {
    // The class must already exist. load adds all classes before any thing, and FakeNymea.AddThing
    // adds its optional class first.
    if (!thing.is_object() || !thing.contains("id") || !thing["id"].is_string())
      throw ValueError("a thing needs an \"id\" text");
    if (!thing.contains("thingClassId") || !thing["thingClassId"].is_string())
      throw ValueError(fmt::format("thing {} needs a \"thingClassId\" text", text_of(thing["id"])));
    const json* tc = find_class(thing["thingClassId"].get<std::string>());
    if (!tc)
      throw KeyError(fmt::format("thing {}: unknown thing class {}", text_of(thing["id"]),
                                 text_of(thing["thingClassId"])));
    ThingEntry t;
    t.meta = thing;
    // meta holds everything except states. States are rebuilt from the class here and added back
    // only when a reply is built.
    t.meta.erase("states");
    unbrace_member(t.meta, "id");
    unbrace_member(t.meta, "thingClassId");
    auto def = [&](const char* key, json value) {
      if (!t.meta.contains(key)) t.meta[key] = std::move(value);
    };
    def("name", (*tc)["name"]);
    def("params", json::array());
    def("settings", json::array());
    def("setupStatus", "ThingSetupStatusComplete");
    def("setupError", NO_ERROR);
    def("setupComplete", true);
    // A missing "states" becomes an empty object, which gives every state its class default.
    json initial = thing.value("states", json::object());
    if (!initial.is_object())
      throw ValueError(fmt::format("thing {}: \"states\" is not an object", text_of(thing["id"])));
    rebuild_states(t, *tc, &initial);
    // A thing whose id is already known is replaced whole. Its earlier state values are not kept,
    // because rebuild_states ran on a fresh entry.
    if (ThingEntry* existing = find_thing(thing["id"].get<std::string>()))
      *existing = std::move(t);
    else
      things.push_back(std::move(t));
  }

  // Only the first thing with that id is removed; the result is false if there is none.
  bool remove_thing(std::string_view id) {
    auto it = std::find_if(things.begin(), things.end(),
                           [&](const ThingEntry& t) { return same_id(t.meta["id"], id); });
    if (it == things.end()) return false;
    things.erase(it);
    return true;
  }

  // add_thing refuses a thing whose class is unknown, so a missing class here goes through check
  // as an internal fault.
  const json& class_of(const ThingEntry& t) {
    const json* tc = find_class(t.meta["thingClassId"].get<std::string>());
    check(tc != nullptr, "fake nymea: a thing without its class");
    return *tc;
  }

  // The state type record and the entry of a thing's state, by name or id.
  std::pair<const json*, StateEntry*> find_state(ThingEntry& t, std::string_view state) {
    const json& tc = class_of(t);
    for (std::size_t i = 0; i < tc["stateTypes"].size(); ++i) {
      const json& st = tc["stateTypes"][i];
      if (st["name"] == state || same_id(st["id"], state)) return {&st, &t.states.at(i)};
    }
    return {nullptr, nullptr};
  }

  // Throws KeyError instead of returning nulls. control() turns that error into an error reply,
  // while the public accessors pass it on to the caller.
  std::pair<ThingEntry*, StateEntry*> require_state(std::string_view thing_id,
                                                    std::string_view state) {
    ThingEntry* t = find_thing(thing_id);
    if (!t) throw KeyError(fmt::format("fake nymea: no thing {}", thing_id));
    auto [st, e] = find_state(*t, state);
    if (!e)
      throw KeyError(fmt::format("fake nymea: thing {} has no state {}", thing_id, state));
    return {t, e};
  }

  // A per-thing bound wins over the class bound; when neither exists, the member is left out.
  json state_record(const json& st, const StateEntry& e) const {
    json s = {{"stateTypeId", e.type_id}, {"value", e.value}, {"filter", "StateValueFilterNone"}};
    if (e.min_value)
      s["minValue"] = *e.min_value;
    else if (st.contains("minValue"))
      s["minValue"] = st["minValue"];
    if (e.max_value)
      s["maxValue"] = *e.max_value;
    else if (st.contains("maxValue"))
      s["maxValue"] = st["maxValue"];
    return s;
  }

  json states_of(ThingEntry& t) {
    const json& tc = class_of(t);
    json out = json::array();
    for (std::size_t i = 0; i < t.states.size(); ++i)
      out.push_back(state_record(tc["stateTypes"][i], t.states[i]));
    return out;
  }

  // The stored meta never holds states; they are added only to this copy.
  json thing_record(ThingEntry& t) {
    json r = t.meta;
    r["states"] = states_of(t);
    return r;
  }

  json things_json() {
    json out = json::array();
    for (auto& t : things) out.push_back(thing_record(t));
    return out;
  }

  // Unknown top-level keys are rejected first. Classes are then added before things, so every
  // thing can find its class, and a missing class surfaces as a ValueError that names the
  // household.
  void load(const json& h) {
    if (!h.is_object()) throw ValueError("a household must be a JSON object");
    clear_model();
    for (const auto& [k, _] : h.items()) {
      static const std::set<std::string> known = {"thingClasses", "things", "energy",
                                                  "datasourcePlugins", "thingPowerLogEntries",
                                                  "auth", "description", "plant"};
      if (!known.count(k)) throw ValueError(fmt::format("household: unknown key '{}'", k));
    }
    const json classes_in = h.value("thingClasses", json::array());
    const json things_in = h.value("things", json::array());
    if (!classes_in.is_array()) throw ValueError("household: \"thingClasses\" is not a list");
    if (!things_in.is_array()) throw ValueError("household: \"things\" is not a list");
    for (const auto& tc : classes_in) add_class(tc);
    for (const auto& t : things_in) {
      try {
        add_thing(t);
      } catch (const KeyError& e) {
        throw ValueError(std::string("household: ") + e.what());
      }
    }
    const json energy_in = h.value("energy", json::object());
    if (!energy_in.is_object()) throw ValueError("household: \"energy\" is not an object");
    for (const auto& [k, v] : energy_in.items()) {
      // Allowed keys are tavrikState and the keys of the getter energy operations.
      // datasourcePlugins and thingPowerLogEntries are excluded because they have top-level keys
      // of their own.
      bool known = k == "tavrikState";
      for (const auto& e : nymea_methods::ENERGY_OPS)
        if (!e.setter && e.key == k) known = true;
      if (!known || k == "datasourcePlugins" || k == "thingPowerLogEntries")
        throw ValueError(fmt::format("household: unknown energy record '{}'", k));
      energy[k] = v;
    }
    // A null datasourcePlugins counts as absent.
    if (h.contains("datasourcePlugins") && !h["datasourcePlugins"].is_null())
      energy["datasourcePlugins"] = h["datasourcePlugins"];
    if (h.contains("thingPowerLogEntries")) {
      if (!h["thingPowerLogEntries"].is_array())
        throw ValueError("household: \"thingPowerLogEntries\" is not a list");
      power_logs = h["thingPowerLogEntries"];
    }
    if (h.contains("auth")) {
      const json& a = h["auth"];
      if (!a.is_object() || !a.contains("username") || !a["username"].is_string() ||
          !a.contains("password") || !a["password"].is_string())
        throw ValueError("household: \"auth\" needs \"username\" and \"password\" texts");
      // Setting credentials makes every later request, controls included, need a token.
      credentials = {a["username"].get<std::string>(), a["password"].get<std::string>()};
    }
  }

  // --- injections -------------------------------------------------------------------
  std::optional<FailureInjection> take_injection(const std::string& method) {
    // An exact method match is looked for first, then the wildcard "*", each in the order added.
    // The injection is copied before its count is lowered, so its last use still returns it. A
    // counted injection is erased when the count reaches zero, while an ALWAYS one stays. For
    // example, count 2 fires on two calls, and the third call is served normally.
    for (const std::string& m : {method, std::string("*")}) {
      for (auto it = injections.begin(); it != injections.end(); ++it) {
        if (it->first != m) continue;
        FailureInjection inj = it->second;
        if (it->second.count != FailureInjection::ALWAYS && --it->second.count <= 0)
          injections.erase(it);
        return inj;
      }
    }
    return std::nullopt;
  }

  // --- handlers ---------------------------------------------------------------------
  bool token_valid(const json& request) const {
    // Only a text token that authenticate handed out and that has not been forgotten since counts
    // as valid.
    auto it = request.find("token");
    return it != request.end() && it->is_string() && tokens.count(it->get<std::string>());
  }

  json hello(const json& id, const json& request, const json& params, FakeSession& session) {
    // Marks the session as greeted, which handle requires before any other method. A token sent in
    // Hello binds the session: dispatch then refuses requests that carry a different token.
    session.hello = true;
    if (auto t = request.find("token"); t != request.end() && t->is_string())
      session.hello_token = t->get<std::string>();
    // authenticated, and username, appear only when the Hello carried a token. The locale is
    // echoed when it is a text.
    json p = {{"authenticationRequired", credentials.has_value()},
              {"initialSetupRequired", false},
              {"language", "en_US"},
              {"locale", params.contains("locale") && params["locale"].is_string()
                             ? params["locale"]
                             : json("en_US")},
              {"name", "nymea"},
              {"protocol version", "9.0"},
              {"pushButtonAuthAvailable", false},
              {"server", "nymea"},
              {"uuid", SERVER_UUID},
              {"version", "1.9.0"}};
    if (request.contains("token")) {
      const bool valid = token_valid(request);
      p["authenticated"] = valid;
      if (valid && credentials) p["username"] = credentials->first;
      // A token nymea does not know counts as a failed log-in.
      if (!valid) lock_out();
    }
    return success(id, std::move(p));
  }

  // deviceName must be present but is otherwise unused. Each success makes a new token, so two
  // log-ins give two valid tokens. With no credentials set, every attempt fails and starts a
  // lock-out.
  json authenticate(const json& id, const json& params, FakeSession& session) {
    for (const char* k : {"username", "password", "deviceName"})
      if (!params.contains(k) || !params[k].is_string())
        return error_reply(id, fmt::format("Invalid params: missing or invalid '{}'", k));
    if (credentials && params["username"] == credentials->first &&
        params["password"] == credentials->second) {
      const std::string token = fmt::format("fake-nymea-token-{}", next_token++);
      tokens.insert(token);
      session.token = token;
      return success(id, {{"success", true},
                          {"token", token},
                          {"username", credentials->first},
                          {"scopes", json::array({"PermissionScopeAdmin"})}});
    }
    // One refused password resets every new connection for a while.
    lock_out();
    return success(id, {{"success", false}});
  }

  // A class must pass every filter given: vendorId, compared through same_id, and membership in
  // thingClassIds. A non-text entry matches nothing, and an empty thingClassIds list returns no
  // classes.
  json get_thing_classes(const json& id, const json& params) {
    json out = json::array();
    const json* ids = params.contains("thingClassIds") ? &params["thingClassIds"] : nullptr;
    if (ids && !ids->is_array())
      return error_reply(id, "Invalid params: thingClassIds is not a list");
    for (const auto& tc : classes) {
      if (params.contains("vendorId") && !same_id(tc["vendorId"], text_of(params["vendorId"])))
        continue;
      if (ids && std::none_of(ids->begin(), ids->end(), [&](const json& x) {
            return x.is_string() && same_id(tc["id"], x.get<std::string>());
          }))
        continue;
      out.push_back(tc);
    }
    return success(id, {{"thingClasses", out}, {"thingError", NO_ERROR}});
  }

  // With a thingId, the reply is a one-element list or ThingErrorThingNotFound; without one, it
  // lists every thing.
  json get_things(const json& id, const json& params) {
    if (params.contains("thingId")) {
      if (!params["thingId"].is_string())
        return error_reply(id, "Invalid params: thingId is not a text");
      ThingEntry* t = find_thing(params["thingId"].get<std::string>());
      if (!t) return thing_error_reply(id, "ThingErrorThingNotFound");
      return success(id, {{"things", json::array({thing_record(*t)})}, {"thingError", NO_ERROR}});
    }
    return success(id, {{"things", things_json()}, {"thingError", NO_ERROR}});
  }

  json get_state_types(const json& id, const json& params) {
    if (!params.contains("thingClassId") || !params["thingClassId"].is_string())
      return error_reply(id, "Invalid params: missing or invalid 'thingClassId'");
    const json* tc = find_class(params["thingClassId"].get<std::string>());
    // An unknown class gives an empty list, not an error.
    return success(id, {{"stateTypes", tc ? (*tc)["stateTypes"] : json::array()}});
  }

  json get_state_values(const json& id, const json& params) {
    if (!params.contains("thingId") || !params["thingId"].is_string())
      return error_reply(id, "Invalid params: missing or invalid 'thingId'");
    ThingEntry* t = find_thing(params["thingId"].get<std::string>());
    if (!t) return thing_error_reply(id, "ThingErrorThingNotFound");
    return success(id, {{"values", states_of(*t)}, {"thingError", NO_ERROR}});
  }

  // nymea's thing errors carry no display message.
  static json thing_error_reply(const json& id, const char* thing_error) {
    return success(id, {{"thingError", thing_error}});
  }

  // Validates the call, finds the setter action and its state, converts the value to the state's
  // type, and writes it only if conversion succeeds. Every outcome after the thing is found is
  // recorded in the action log.
  json execute_action(const json& id, const json& params) {
    for (const char* k : {"thingId", "actionTypeId"})
      if (!params.contains(k) || !params[k].is_string())
        return error_reply(id, fmt::format("Invalid params: missing or invalid '{}'", k));
    const std::string thing_id = params["thingId"];
    const std::string action_type_id = params["actionTypeId"];
    ThingEntry* t = find_thing(thing_id);
    if (!t) return thing_error_reply(id, "ThingErrorThingNotFound");
    const json& tc = class_of(*t);
    const json* action = nullptr;
    // If several action types share the id, the last one is taken.
    for (const auto& at : tc["actionTypes"])
      if (same_id(at["id"], action_type_id)) action = &at;
    // The state is looked up by the action's id, so only actions that share a state's id (the
    // generated setters among them) can change a state.
    auto [st, entry] = find_state(*t, action_type_id);

    // The record is filled in before validation, so refused calls are logged too, with the value
    // that was sent.
    ActionRecord rec;
    rec.thing_id = t->meta["id"];
    rec.action_type_id = action_type_id;
    rec.state_name = st ? (*st)["name"].get<std::string>() : std::string();
    rec.time = active_clock().now();
    auto refuse = [&](const char* thing_error) {
      rec.accepted = false;
      rec.thing_error = thing_error;
      actions.push_back(rec);
      return thing_error_reply(id, thing_error);
    };

    const json action_params = params.value("params", json::array());
    const json* value = nullptr;
    // The value comes from the param whose paramTypeId equals the action id; if several match, the
    // last wins. All other params are ignored.
    if (action_params.is_array())
      for (const auto& p : action_params)
        if (p.is_object() && p.contains("value") && same_id(p.value("paramTypeId", json()), action_type_id))
          value = &p["value"];
    if (value) rec.value = *value;
    // Only the actions of writable states exist in this fake.
    if (!action || !st) return refuse("ThingErrorActionTypeNotFound");
    if (!action_params.is_array()) return refuse("ThingErrorInvalidParameter");
    // A missing param takes the state's default value, as nymea does.
    const json default_value = (*st)["defaultValue"];
    if (!value) {
      value = &default_value;
      rec.value = default_value;
    }
    // The thing's own bounds take precedence over the class's, as they do in state_record.
    const json* min_value = entry->min_value ? &*entry->min_value
                            : st->contains("minValue") ? &(*st)["minValue"]
                                                       : nullptr;
    const json* max_value = entry->max_value ? &*entry->max_value
                            : st->contains("maxValue") ? &(*st)["maxValue"]
                                                       : nullptr;
    std::string why;
    // For example, with an Int state whose maxValue is 16, the value "16.4" becomes 16 and is
    // stored. A value of 16.6 rounds to 17 and is refused with ThingErrorInvalidParameter, leaving
    // the state unchanged.
    std::optional<json> converted = convert_value((*st)["type"].get<std::string>(), *value,
                                                  min_value, max_value,
                                                  &(*st)["possibleValues"], why);
    if (!converted) return refuse("ThingErrorInvalidParameter");
    // Only a successful conversion writes the state, and the accepted action is logged after the
    // write.
    entry->value = std::move(*converted);
    actions.push_back(rec);
    return success(id, {{"thingError", NO_ERROR}});
  }

  json energy_getter(const json& id, const nymea_methods::EnergyOp& op, const json& params) {
    const std::string key(op.key);
    // Power logs are filtered from the stored list instead of being read from the energy map.
    if (key == "thingPowerLogEntries") {
      const json ids = params.value("thingIds", json::array());
      const json from = params.value("from", json());
      const json to = params.value("to", json());
      if (!ids.is_array() || !(from.is_null() || from.is_number()) || !(to.is_null() || to.is_number()))
        return error_reply(id, "Invalid params: thingIds must be a list, from/to numbers");
      json out = json::array();
      for (const auto& e : power_logs) {
        // With an empty thingIds list, every entry passes this test. Otherwise, entries that are
        // not objects, or whose thingId matches none of the ids, are skipped.
        if (!ids.empty() && (!e.is_object() || std::none_of(ids.begin(), ids.end(), [&](const json& x) {
                               return x.is_string() && same_id(e.value("thingId", json()), x.get<std::string>());
                             })))
          continue;
        const json ts = e.is_object() ? e.value("timestamp", json()) : json();
        // Both bounds are inclusive, and once a bound is given, entries without a numeric
        // timestamp are dropped. For example, from 100 and to 200 keep timestamps 100 and 200 and
        // drop 99.5.
        if (from.is_number() && (!ts.is_number() || ts.get<double>() < from.get<double>())) continue;
        if (to.is_number() && (!ts.is_number() || ts.get<double>() > to.get<double>())) continue;
        out.push_back(e);
      }
      return success(id, {{key, out}});
    }
    // A record that was never set gives success with empty params, not an error.
    json p = json::object();
    if (auto it = energy.find(key); it != energy.end()) p[key] = it->second;
    return success(id, std::move(p));
  }

  json energy_setter(const json& id, const nymea_methods::EnergyOp& op, const json& params) {
    const std::string key(op.key);
    if (!params.contains(key))
      return error_reply(id, fmt::format("Invalid params: missing '{}'", key));
    const json& value = params[key];
    // Every setter call that has its key is logged before its value is stored.
    writes.push_back({std::string(op.method), key, value, active_clock().now()});
    // The EMS and charging session configurations are kept as a list whose first element is
    // replaced; the list grows only when it is empty.
    if (op.op == "set_ems_config") {
      json& list = energy["emsConfigurations"];
      if (!list.is_array()) list = json::array();
      if (list.empty())
        list.push_back(value);
      else
        list[0] = value;
    } else if (op.op == "set_charging_session") {
      json& list = energy["chargingSessionConfigurations"];
      if (!list.is_array()) list = json::array();
      if (list.empty())
        list.push_back(value);
      else
        list[0] = value;
    } else if (op.op == "set_battery_config") {
      json& list = energy["batteryConfigurations"];
      if (!list.is_array()) list = json::array();
      // A battery configuration replaces the record with the same batteryThingId. Failing that it
      // replaces the first record, and it is appended only when the list is empty.
      json* target = nullptr;
      if (value.is_object() && value.contains("batteryThingId"))
        for (auto& r : list)
          if (r.is_object() && r.contains("batteryThingId") &&
              r["batteryThingId"].is_string() && value["batteryThingId"].is_string() &&
              same_id(r["batteryThingId"], value["batteryThingId"].get<std::string>()))
            target = &r;
      if (!target && !list.empty()) target = &list[0];
      if (target)
        *target = value;
      else
        list.push_back(value);
    } else {
      energy[key] = value;  // the daemon's own state ("tavrikState")
    }
    return success(id, json::object());
  }

  json control(const json& id, const std::string& method, const json& params);

  // The connection controls: what the front-end does after the reply. A bad
  // "seconds" turns the reply into an error.
  static void connection_control(const std::string& method, const json& params, FakeResponse& r) {
    // Only a successful control reply acts on connections; an error reply leaves them as they are.
    if (!r.reply || r.reply->value("status", "") != "success") return;
    if (method == "FakeNymea.DropConnections" || method == "FakeNymea.ForgetTokens") {
      r.drop_all_connections = true;
    } else if (method == "FakeNymea.RefuseConnections") {
      const json seconds = params.value("seconds", json());
      // The negated comparison also refuses NaN. The range allowed is 0 to 3600 seconds, both ends
      // included.
      if (!seconds.is_number() || !(seconds.get<double>() >= 0) || seconds.get<double>() > 3600) {
        r.reply = error_reply(r.reply->value("id", json(-1)),
                              "Invalid params: seconds must be a number from 0 to 3600");
        return;
      }
      r.refuse_connections_s = seconds.get<double>();
    }
  }

  // Answers one parsed request for one connection. The order is: shape checks, session checks,
  // logging and injection, dispatch, and finally changes to the response made by the connection
  // controls or the injection.
  FakeResponse handle(const json& request, FakeSession& session) {
    FakeResponse r;
    if (!request.is_object()) return r;  // nymea does not answer a JSON array (or any non-object)
    // A missing or non-integer id still gets an error reply, with id 0.
    if (!request.contains("id") || !request["id"].is_number_integer()) {
      r.reply = error_reply(0, "Error parsing command. Missing 'id'");
      return r;
    }
    // nymea reads the id as a 32-bit integer and echoes what it read.
    const json& raw_id = request["id"];
    // For example, 4294967297 keeps its low 32 bits and becomes 1, 2147483648 becomes -2147483648,
    // and -1 stays -1.
    const std::uint64_t bits = raw_id.is_number_unsigned()
                                   ? raw_id.get<std::uint64_t>()
                                   : static_cast<std::uint64_t>(raw_id.get<std::int64_t>());
    const json id = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    if (!request.contains("method") || !request["method"].is_string()) {
      r.reply = error_reply(id, "Error parsing command. Missing 'method'");
      return r;
    }
    const std::string method = request["method"];
    const json params = request.contains("params") ? request["params"] : json::object();
    if (!params.is_object()) {
      r.reply = error_reply(id, "Invalid params: params is not an object");
      return r;
    }
    const bool is_control = method.rfind(CONTROL_NAMESPACE, 0) == 0;
    if (session.rejected) {
      // Opened during the lock-out: nymea closes it unread.
      r.drop_connection = true;
      return r;
    }
    if (!session.hello && method != nymea_methods::HELLO) {
      // nymea closes a connection whose first message is not Hello, without a reply.
      r.drop_connection = true;
      return r;
    }
    std::optional<FailureInjection> inj;
    // Controls are neither logged nor given injections, so tests can steer the fake without
    // changing the records they check.
    if (!is_control) {
      std::optional<std::string> token;
      if (auto t = request.find("token"); t != request.end() && t->is_string())
        token = t->get<std::string>();
      // The call is logged before injections and token checks, so failed and refused calls appear
      // in the call log too.
      calls.push_back({method, params, active_clock().now(), std::move(token), session.connection_id});
      inj = take_injection(method);
    }
    if (inj) {
      // ErrorStatus, DropConnection and RawText replace the answer and skip dispatch, so the call
      // has no effect on the model. The other kinds act on the real answer below.
      switch (inj->kind) {
        case FailureKind::ErrorStatus:
          r.reply = error_reply(id, inj->text.empty() ? "Injected failure" : inj->text);
          return r;
        case FailureKind::DropConnection:
          r.drop_connection = true;
          return r;
        case FailureKind::RawText:
          r.raw_text = inj->text;
          return r;
        default:
          break;
      }
    }
    r.reply = dispatch(id, method, request, params, session);
    // dispatch gives the "unauthorized" status only from its token checks.
    if (r.reply->value("status", "") == "unauthorized") {
      // nymea closes the connection after this answer and resets new ones
      // for a while.
      r.close_after = true;
      lock_out();
    }
    if (is_control) connection_control(method, params, r);
    if (inj) {
      switch (inj->kind) {
        case FailureKind::MissingKey:
          // An empty key removes the whole params member; otherwise only that key is removed, and
          // only from an object params.
          if (inj->key.empty())
            r.reply->erase("params");
          else if (r.reply->contains("params") && (*r.reply)["params"].is_object())
            (*r.reply)["params"].erase(inj->key);
          break;
        case FailureKind::Delay:
          r.delay_s = inj->delay_s;
          break;
        case FailureKind::Notifications:
          r.notifications_before = inj->notifications;
          break;
        default:
          break;
      }
    }
    return r;
  }

  // The checks run in a fixed order: unknown method, missing energy plugin, Hello, the token bound
  // by Hello, Authenticate, the token check when credentials are set, and then the handlers.
  // Authenticate must come before the token check, or logging in would need a token.
  json dispatch(const json& id, const std::string& method, const json& request,
                const json& params, FakeSession& session) {
    using namespace nymea_methods;
    const bool is_control = method.rfind(CONTROL_NAMESPACE, 0) == 0;
    const EnergyOp* op = energy_op_by_method(method);
    static const std::set<std::string_view> core = {HELLO,           AUTHENTICATE,
                                                     GET_THING_CLASSES, GET_THINGS,
                                                     GET_STATE_TYPES, GET_STATE_VALUES,
                                                     EXECUTE_ACTION};
    if (!op && !is_control && !core.count(method)) {
      // For example, "Foo.Bar" gives "No such namespace" while "JSONRPC.Foo" gives "No such
      // method". TavrikEnergy counts as a known namespace only while the energy plugin is loaded.
      const std::string ns = method.substr(0, method.find('.'));
      if (ns != "JSONRPC" && ns != "Integrations" && (ns != "TavrikEnergy" || !energy_plugin))
        return error_reply(id, "No such namespace");
      return error_reply(id, "No such method");
    }
    if (op && !energy_plugin) return error_reply(id, "No such namespace");
    if (method == HELLO) return hello(id, request, params, session);
    if (session.hello_token) {
      // The connection is bound to the token its Hello presented.
      const auto t = request.find("token");
      if (t == request.end() || !t->is_string() || *t != json(*session.hello_token))
        return {{"id", id},
                {"status", "unauthorized"},
                {"error", "Changing the user (token) requires a new handshake"}};
    }
    if (method == AUTHENTICATE) return authenticate(id, params, session);
    // When credentials are set, control methods need a valid token too.
    if (credentials && !token_valid(request))
      return {{"id", id}, {"status", "unauthorized"}, {"error", "Forbidden: Invalid token."}};
    if (is_control) return control(id, method, params);
    if (method == GET_THING_CLASSES) return get_thing_classes(id, params);
    if (method == GET_THINGS) return get_things(id, params);
    if (method == GET_STATE_TYPES) return get_state_types(id, params);
    if (method == GET_STATE_VALUES) return get_state_values(id, params);
    if (method == EXECUTE_ACTION) return execute_action(id, params);
    // op is not null here, since every other method was answered above.
    return op->setter ? energy_setter(id, *op, params) : energy_getter(id, *op, params);
  }
};

// Any Error raised by the model, such as a KeyError for an unknown thing or a ValueError for a bad
// class, becomes an error reply.
json FakeNymea::Impl::control(const json& id, const std::string& method, const json& params) {
  auto text_param = [&](const char* key) -> std::optional<std::string> {
    if (params.contains(key) && params[key].is_string()) return params[key].get<std::string>();
    return std::nullopt;
  };
  // stateName is preferred over stateTypeId when both are given.
  auto state_param = [&]() -> std::optional<std::string> {
    if (auto s = text_param("stateName")) return s;
    return text_param("stateTypeId");
  };
  try {
    if (method == "FakeNymea.SetStateValue" || method == "FakeNymea.GetStateValue") {
      auto thing = text_param("thingId");
      auto state = state_param();
      if (!thing || !state)
        return error_reply(id, "Invalid params: needs thingId and stateName or stateTypeId");
      auto [t, e] = require_state(*thing, *state);
      if (method == "FakeNymea.GetStateValue") return success(id, {{"value", e->value}});
      if (!params.contains("value")) return error_reply(id, "Invalid params: missing 'value'");
      // The value is stored as given, without the conversion and bounds of execute_action, so
      // tests can set any value.
      e->value = params["value"];
      return success(id, json::object());
    }
    if (method == "FakeNymea.SetEnergyRecord" || method == "FakeNymea.GetEnergyRecord") {
      auto key = text_param("key");
      if (!key) return error_reply(id, "Invalid params: missing 'key'");
      if (method == "FakeNymea.GetEnergyRecord") {
        auto it = energy.find(*key);
        return success(id, {{"value", it == energy.end() ? json() : it->second}});
      }
      const json value = params.value("value", json());
      // A null or missing value removes the record.
      if (value.is_null())
        energy.erase(*key);
      else
        energy[*key] = value;
      return success(id, json::object());
    }
    if (method == "FakeNymea.AddThing") {
      // The class is added or replaced first so that the thing can refer to it.
      if (params.contains("thingClass")) add_class(params["thingClass"]);
      if (!params.contains("thing")) return error_reply(id, "Invalid params: missing 'thing'");
      add_thing(params["thing"]);
      return success(id, json::object());
    }
    if (method == "FakeNymea.RemoveThing") {
      auto thing = text_param("thingId");
      if (!thing) return error_reply(id, "Invalid params: missing 'thingId'");
      if (!remove_thing(*thing)) return error_reply(id, "No thing " + *thing);
      return success(id, json::object());
    }
    if (method == "FakeNymea.SetDatasourcePlugins") {
      const json v = params.value("datasourcePlugins", json());
      if (v.is_null())
        energy.erase("datasourcePlugins");
      else
        energy["datasourcePlugins"] = v;
      return success(id, json::object());
    }
    if (method == "FakeNymea.SetPowerLogs") {
      const json v = params.value("thingPowerLogEntries", json());
      if (!v.is_array()) return error_reply(id, "Invalid params: thingPowerLogEntries is no list");
      power_logs = v;
      return success(id, json::object());
    }
    if (method == "FakeNymea.GetCallLog") {
      auto only = text_param("method");
      json out = json::array();
      for (const auto& c : calls)
        if (!only || c.method == *only)
          out.push_back({{"method", c.method}, {"params", c.params}, {"time", c.time},
                         {"connection", c.connection_id}});
      return success(id, {{"calls", out}});
    }
    if (method == "FakeNymea.GetActionLog") {
      json out = json::array();
      for (const auto& a : actions)
        out.push_back({{"thingId", a.thing_id},
                       {"actionTypeId", a.action_type_id},
                       {"stateName", a.state_name},
                       {"value", a.value},
                       {"time", a.time},
                       {"accepted", a.accepted},
                       {"thingError", a.thing_error}});
      return success(id, {{"actions", out}});
    }
    if (method == "FakeNymea.GetWriteLog") {
      json out = json::array();
      for (const auto& w : writes)
        out.push_back({{"method", w.method}, {"key", w.key}, {"value", w.value}, {"time", w.time}});
      return success(id, {{"writes", out}});
    }
    if (method == "FakeNymea.ClearLogs") {
      calls.clear();
      actions.clear();
      writes.clear();
      return success(id, json::object());
    }
    if (method == "FakeNymea.InjectFailure") {
      auto target = text_param("method");
      auto kind = text_param("kind");
      if (!target || !kind) return error_reply(id, "Invalid params: needs method and kind");
      static const std::map<std::string, FailureKind> kinds = {
          {"error", FailureKind::ErrorStatus},   {"missingKey", FailureKind::MissingKey},
          {"delay", FailureKind::Delay},         {"drop", FailureKind::DropConnection},
          {"rawText", FailureKind::RawText},     {"notifications", FailureKind::Notifications}};
      auto k = kinds.find(*kind);
      if (k == kinds.end()) return error_reply(id, "Invalid params: unknown kind " + *kind);
      FailureInjection inj;
      inj.kind = k->second;
      // count defaults to 1. Every param is read and checked before the injection is stored, so a
      // bad param stores nothing.
      const json count = params.value("count", json(1));
      if (!count.is_number_integer()) return error_reply(id, "Invalid params: count");
      inj.count = count.get<int>();
      inj.text = text_param("text").value_or("");
      inj.key = text_param("key").value_or("");
      const json delay = params.value("delay", json(0.0));
      if (!delay.is_number()) return error_reply(id, "Invalid params: delay");
      inj.delay_s = delay.get<double>();
      const json notes = params.value("notifications", json::array());
      if (!notes.is_array()) return error_reply(id, "Invalid params: notifications");
      inj.notifications = notes.get<std::vector<json>>();
      if (inj.count == 0 || inj.count < FailureInjection::ALWAYS)
        return error_reply(id, "Invalid params: count must be positive or -1");
      injections.emplace_back(*target, inj);
      return success(id, json::object());
    }
    if (method == "FakeNymea.ClearFailures") {
      injections.clear();
      return success(id, json::object());
    }
    if (method == "FakeNymea.ForgetTokens") {
      tokens.clear();
      return success(id, json::object());
    }
    // Carried out by the front-end (connection_control).
    if (method == "FakeNymea.DropConnections" || method == "FakeNymea.RefuseConnections")
      return success(id, json::object());
  } catch (const Error& e) {
    return error_reply(id, e.what());
  }
  // Any other FakeNymea.* name ends here.
  return error_reply(id, fmt::format("No such method: {}", method));
}

// --- FakeNymea ----------------------------------------------------------------------------

FakeNymea::FakeNymea() : impl_(std::make_unique<Impl>()) {}
// A household that fails to load makes the constructor throw.
FakeNymea::FakeNymea(const json& household) : FakeNymea() { load(household); }
FakeNymea::~FakeNymea() = default;
FakeNymea::FakeNymea(FakeNymea&&) noexcept = default;
FakeNymea& FakeNymea::operator=(FakeNymea&&) noexcept = default;

namespace {
// The whole file is read into one string and parsed; a file that cannot be opened raises
// ValueError naming the path.
json read_household(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ValueError(fmt::format("cannot read household file {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_json(ss.str(), "household file " + path);
}
}  // namespace

FakeNymea FakeNymea::from_household_file(const std::string& path) {
  return FakeNymea(read_household(path));
}

void FakeNymea::load(const json& household) {
  // Loaded aside first, so a malformed household leaves the model as it was.
  Impl staged;
  staged.load(household);
  // Only then is the lock taken and the model swapped in. Tokens, logs and injections are cleared,
  // while the lock-out, accepting and energy_plugin stay.
  std::lock_guard lock(impl_->mu);
  impl_->clear_model();
  impl_->classes = std::move(staged.classes);
  impl_->things = std::move(staged.things);
  impl_->energy = std::move(staged.energy);
  impl_->power_logs = std::move(staged.power_logs);
  impl_->credentials = std::move(staged.credentials);
}

void FakeNymea::load_file(const std::string& path) { load(read_household(path)); }

// Catches any std::exception, so a fault inside the fake reaches the front-end as a reply.
FakeResponse FakeNymea::handle(const json& request, FakeSession& session) {
  std::lock_guard lock(impl_->mu);
  try {
    return impl_->handle(request, session);
  } catch (const std::exception& e) {
    // Never let a fault of the fake reach the front-end as an exception.
    FakeResponse r;
    // The request id is echoed if the request is an object that has one, else -1.
    r.reply = error_reply(request.is_object() ? request.value("id", json(-1)) : json(-1),
                          std::string("Internal error: ") + e.what());
    return r;
  }
}

FakeResponse FakeNymea::handle_text(const std::string& text, FakeSession& session) {
  json request;
  try {
    request = parse_json(text, "request");
  } catch (const ValueError& e) {
    FakeResponse r;
    // nymea takes text that does not end in '}' for the start of a longer
    // message and waits for the rest: no reply.
    const auto last = text.find_last_not_of(" \t\r\n");
    // For example, {"id": 1 gets no reply, while {"id": 1,} is answered with an error under id -1.
    if (last != std::string::npos && text[last] == '}')
      r.reply = error_reply(-1, std::string("Failed to parse JSON data: ") + e.what());
    return r;
  }
  // Anything but an object (a JSON array among them) gets no reply either.
  if (!request.is_object()) return FakeResponse{};
  return handle(request, session);
}

// Tokens handed out earlier stay valid.
void FakeNymea::set_credentials(const std::string& username, const std::string& password) {
  std::lock_guard lock(impl_->mu);
  impl_->credentials = {username, password};
}

void FakeNymea::forget_tokens() {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.clear();
}

// Without credentials, requests need no token; the old tokens are dropped as well.
void FakeNymea::clear_credentials() {
  std::lock_guard lock(impl_->mu);
  impl_->credentials.reset();
  impl_->tokens.clear();
}

bool FakeNymea::auth_required() const {
  std::lock_guard lock(impl_->mu);
  return impl_->credentials.has_value();
}

void FakeNymea::add_thing_class(const json& thing_class) {
  std::lock_guard lock(impl_->mu);
  impl_->add_class(thing_class);
}

void FakeNymea::add_thing(const json& thing) {
  std::lock_guard lock(impl_->mu);
  impl_->add_thing(thing);
}

bool FakeNymea::remove_thing(const std::string& thing_id) {
  std::lock_guard lock(impl_->mu);
  return impl_->remove_thing(thing_id);
}

bool FakeNymea::has_thing(const std::string& thing_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->find_thing(thing_id) != nullptr;
}

void FakeNymea::set_state_value(const std::string& thing_id, const std::string& state,
                                const json& value) {
  std::lock_guard lock(impl_->mu);
  // Writes the value as given, with no conversion or bounds check; an unknown thing or state
  // throws KeyError.
  impl_->require_state(thing_id, state).second->value = value;
}

json FakeNymea::state_value(const std::string& thing_id, const std::string& state) const {
  std::lock_guard lock(impl_->mu);
  return impl_->require_state(thing_id, state).second->value;
}

// An empty optional removes the thing's own bound, so the class bound applies again.
void FakeNymea::set_state_range(const std::string& thing_id, const std::string& state,
                                std::optional<double> min_value, std::optional<double> max_value) {
  std::lock_guard lock(impl_->mu);
  StateEntry* e = impl_->require_state(thing_id, state).second;
  e->min_value = min_value ? std::optional<json>(*min_value) : std::nullopt;
  e->max_value = max_value ? std::optional<json>(*max_value) : std::nullopt;
}

std::string FakeNymea::state_type_id(const std::string& thing_id,
                                     const std::string& state_name) const {
  std::lock_guard lock(impl_->mu);
  return impl_->require_state(thing_id, state_name).second->type_id;
}

// Pairs each state with its type's name by index, relying on the order kept by rebuild_states.
json FakeNymea::state_values_by_name(const std::string& thing_id) const {
  std::lock_guard lock(impl_->mu);
  ThingEntry* t = impl_->find_thing(thing_id);
  if (!t) throw KeyError(fmt::format("fake nymea: no thing {}", thing_id));
  const json& types = impl_->class_of(*t)["stateTypes"];
  json out = json::object();
  for (std::size_t i = 0; i < t->states.size(); ++i)
    out[types[i]["name"].get_ref<const std::string&>()] = t->states[i].value;
  return out;
}

// Every name is checked before any state is written, so an unknown name leaves the thing
// unchanged. Names are unique in a class, so each key found gives exactly one write; only when
// fewer writes than keys are found are the names searched for the culprit.
void FakeNymea::set_state_values(const std::string& thing_id, const json& values) {
  if (!values.is_object()) throw ValueError("state values must be an object of state names");
  std::lock_guard lock(impl_->mu);
  ThingEntry* t = impl_->find_thing(thing_id);
  if (!t) throw KeyError(fmt::format("fake nymea: no thing {}", thing_id));
  const json& types = impl_->class_of(*t)["stateTypes"];
  std::vector<std::pair<std::size_t, const json*>> writes;
  for (std::size_t i = 0; i < t->states.size(); ++i)
    if (auto it = values.find(types[i]["name"].get_ref<const std::string&>()); it != values.end())
      writes.emplace_back(i, &*it);
  if (writes.size() != values.size())
    for (const auto& item : values.items())
      if (const std::string& name = item.key();
          std::none_of(types.begin(), types.end(), [&](const json& st) { return st["name"] == name; }))
        throw KeyError(fmt::format("fake nymea: thing {} has no state {}", thing_id, name));
  for (const auto& [i, v] : writes) t->states[i].value = *v;
}

void FakeNymea::set_energy_record(const std::string& key, const json& value) {
  std::lock_guard lock(impl_->mu);
  impl_->energy[key] = value;
}

void FakeNymea::remove_energy_record(const std::string& key) {
  std::lock_guard lock(impl_->mu);
  impl_->energy.erase(key);
}

std::optional<json> FakeNymea::energy_record(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->energy.find(key);
  if (it == impl_->energy.end()) return std::nullopt;
  return it->second;
}

void FakeNymea::set_datasource_plugins(const std::optional<json>& plugins) {
  std::lock_guard lock(impl_->mu);
  if (plugins)
    impl_->energy["datasourcePlugins"] = *plugins;
  else
    impl_->energy.erase("datasourcePlugins");
}

// Replaces the whole list; a value that is not an array is refused before locking.
void FakeNymea::set_power_logs(const json& entries) {
  if (!entries.is_array()) throw ValueError("power log entries must be a list");
  std::lock_guard lock(impl_->mu);
  impl_->power_logs = entries;
}

// The entry is appended as given; the getter skips entries that are not objects only when
// filtering by thing.
void FakeNymea::add_power_log_entry(const json& entry) {
  std::lock_guard lock(impl_->mu);
  impl_->power_logs.push_back(entry);
}

json FakeNymea::thing_classes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->classes;
}

json FakeNymea::things() const {
  std::lock_guard lock(impl_->mu);
  return impl_->things_json();
}

std::vector<CallRecord> FakeNymea::call_log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<CallRecord> FakeNymea::calls(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<CallRecord> out;
  for (const auto& c : impl_->calls)
    if (c.method == method) out.push_back(c);
  return out;
}

std::vector<ActionRecord> FakeNymea::action_log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->actions;
}

std::vector<WriteRecord> FakeNymea::write_log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->writes;
}

void FakeNymea::clear_logs() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
  impl_->actions.clear();
  impl_->writes.clear();
}

// The same count rule as FakeNymea.InjectFailure, checked before the lock is taken.
void FakeNymea::inject(const std::string& method, const FailureInjection& injection) {
  if (injection.count == 0 || injection.count < FailureInjection::ALWAYS)
    throw ValueError("an injection's count must be positive or ALWAYS");
  std::lock_guard lock(impl_->mu);
  impl_->injections.emplace_back(method, injection);
}

// These helpers each fill in one injection kind and pass it to inject, so they share its count
// check.
void FakeNymea::inject_error(const std::string& method, const std::string& text, int count) {
  FailureInjection i;
  i.kind = FailureKind::ErrorStatus;
  i.text = text;
  i.count = count;
  inject(method, i);
}

void FakeNymea::inject_missing_key(const std::string& method, const std::string& key, int count) {
  FailureInjection i;
  i.kind = FailureKind::MissingKey;
  i.key = key;
  i.count = count;
  inject(method, i);
}

void FakeNymea::inject_delay(const std::string& method, double delay_s, int count) {
  FailureInjection i;
  i.kind = FailureKind::Delay;
  i.delay_s = delay_s;
  i.count = count;
  inject(method, i);
}

void FakeNymea::inject_drop(const std::string& method, int count) {
  FailureInjection i;
  i.kind = FailureKind::DropConnection;
  i.count = count;
  inject(method, i);
}

void FakeNymea::inject_raw_text(const std::string& method, const std::string& text, int count) {
  FailureInjection i;
  i.kind = FailureKind::RawText;
  i.text = text;
  i.count = count;
  inject(method, i);
}

void FakeNymea::inject_notifications(const std::string& method,
                                     const std::vector<json>& notifications, int count) {
  FailureInjection i;
  i.kind = FailureKind::Notifications;
  i.notifications = notifications;
  i.count = count;
  inject(method, i);
}

void FakeNymea::clear_injections() {
  std::lock_guard lock(impl_->mu);
  impl_->injections.clear();
}

bool FakeNymea::locked_out() const {
  std::lock_guard lock(impl_->mu);
  return impl_->locked_out();
}

void FakeNymea::set_accepting(bool accepting) {
  std::lock_guard lock(impl_->mu);
  impl_->accepting = accepting;
}

bool FakeNymea::accepting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepting;
}

void FakeNymea::set_energy_plugin(bool loaded) {
  std::lock_guard lock(impl_->mu);
  impl_->energy_plugin = loaded;
}

bool FakeNymea::energy_plugin() const {
  std::lock_guard lock(impl_->mu);
  return impl_->energy_plugin;
}

// --- InProcessNymeaClient -------------------------------------------------------------------

InProcessNymeaClient::InProcessNymeaClient(FakeNymea& fake, std::string user,
                                           std::string password, double timeout_s)
    : JsonRpcNymeaClient(std::move(user), std::move(password)), fake_(fake), timeout_s_(timeout_s) {
  // The constructor opens the first connection, so a client built against a fake that is not
  // accepting throws at once.
  reconnect();
}

// A new connection gets a fresh session, so Hello and any token binding must be done again. A
// connection opened during a lock-out is marked rejected and is dropped on its first request.
void InProcessNymeaClient::reconnect() {
  if (!fake_.accepting())
    throw NymeaConnectionRefused("fake nymea: connection refused");
  session_ = FakeSession{};
  session_.rejected = fake_.locked_out();
  closed_ = false;
}

void InProcessNymeaClient::reopen() { reconnect(); }

void InProcessNymeaClient::close() { closed_ = true; }

json InProcessNymeaClient::transact(const json& request, const ReplyFilter& keep) {
  const std::string method = request.value("method", std::string());
  // A closed connection fails every call until reconnect or reopen.
  if (closed_) throw NymeaConnectionLost(fmt::format("{}: the connection to nymea is closed", method));
  // Through text, as on the wire (non-finite numbers become null, number kinds stay).
  const std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace);
  FakeResponse r = fake_.handle_text(text, session_);
  // Notifications are delivered even when the call then fails.
  for (auto& n : r.notifications_before) notifications_.push_back(std::move(n));
  if (r.drop_connection) {
    closed_ = true;
    throw NymeaConnectionLost(fmt::format("{}: nymea closed the connection", method));
  }
  if (r.close_after) closed_ = true;
  // A delay longer than the timeout, or a response with neither a reply nor raw text, counts as a
  // timeout and closes the connection; it is raised without sleeping. A shorter delay sleeps on
  // the active clock, so a manual clock advances instead of waiting.
  if (r.delay_s > timeout_s_ || (!r.reply && !r.raw_text)) {
    closed_ = true;
    throw NymeaTimeout(fmt::format("{}: no reply from nymea within {} s", method, timeout_s_));
  }
  if (r.delay_s > 0) active_clock().sleep(r.delay_s);
  if (r.raw_text) {
    json reply;
    try {
      // Raw text goes through the call's filter like a reply read off the wire. It must be an
      // object that echoes the request id; otherwise the connection is closed with a protocol
      // error.
      reply = keep.parse(*r.raw_text);
    } catch (const NymeaProtocolError& e) {
      closed_ = true;
      throw NymeaProtocolError(fmt::format("{}: malformed reply: {}", method, e.what()));
    }
    if (!reply.is_object() || reply.value("id", json()) != request["id"]) {
      closed_ = true;
      throw NymeaProtocolError(fmt::format("{}: unexpected message", method));
    }
    return reply;
  }
  // What the websocket client builds of the reply text with the call's filter.
  keep.apply(*r.reply);
  return std::move(*r.reply);
}

}  // namespace tavrik::fakes
