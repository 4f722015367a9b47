/*
 * Implements the schema checker: load reads api.json into an instance only it can construct, and
 * check_params or check_returns picks a method's "params" or "returns" shape and hands it to the
 * recursive check. That check appends one path-prefixed message per mismatch to a shared list. It
 * resolves "$ref:" names against enums, then flags, then types, and treats a one-element array as
 * a list of that element. Objects are checked strictly, allowing only keys the shape names once
 * their o:, r: and d: prefixes are stripped. A method absent from the schema gives a single
 * problem instead of an exception.
 */
#include "fakes/api_schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace tavrik::testing {

namespace {

bool is_uuid(const json& v) {
  static const std::regex re(
      "\\{?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}?");
  return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

bool basic_fits(const std::string& type, const json& v) {
  if (type == "Variant") return true;
  if (type == "Bool") return v.is_boolean();
  if (type == "Int") return v.is_number_integer();
  // Accepts signed integers that are not negative, since a value built in code from an int literal
  // is stored signed.
  if (type == "Uint") return v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0);
  if (type == "Double") return v.is_number();
  if (type == "String" || type == "Time" || type == "Color") return v.is_string();
  if (type == "Uuid") return is_uuid(v);
  if (type == "Object") return v.is_object();
  if (type == "StringList") {
    if (!v.is_array()) return false;
    for (const auto& e : v)
      if (!e.is_string()) return false;
    return true;
  }
  // A type name that is not listed gives false, so it surfaces as a problem.
  return false;
}

}  // namespace

std::optional<ApiSchema> ApiSchema::load(const std::string& path) {
  // Only a missing file gives nullopt. An existing file is read whole and parsed.
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return ApiSchema(parse_json(text.str(), path));
}

bool ApiSchema::has_method(const std::string& method) const {
  return api_["methods"].contains(method);
}

std::vector<std::string> ApiSchema::check_params(const std::string& method,
                                                 const json& params) const {
  if (!has_method(method)) return {fmt::format("no method {} in the schema", method)};
  std::vector<std::string> problems;
  // A method without a "params" entry is checked against an empty object. Empty params then fit,
  // and any key in them is unexpected.
  check(api_["methods"][method].value("params", json::object()), params, method + ".params",
        problems);
  return problems;
}

std::vector<std::string> ApiSchema::check_returns(const std::string& method,
                                                  const json& params) const {
  if (!has_method(method)) return {fmt::format("no method {} in the schema", method)};
  std::vector<std::string> problems;
  check(api_["methods"][method].value("returns", json::object()), params, method + ".returns",
        problems);
  return problems;
}

void ApiSchema::check(const json& schema, const json& value, const std::string& path,
                      std::vector<std::string>& problems) const {
  if (schema.is_string()) {
    const std::string s = schema.get<std::string>();
    if (s.rfind("$ref:", 0) == 0) {
      const std::string name = s.substr(5);
      if (api_["enums"].contains(name)) {
        const auto& values = api_["enums"][name];
        if (!value.is_string() || std::find(values.begin(), values.end(), value) == values.end())
          problems.push_back(fmt::format("{}: {} is no {}", path, value.dump(), name));
        return;
      }
      // The whole flags entry is used as the schema, so its array form makes the value a list
      // checked element by element.
      if (api_["flags"].contains(name)) return check(api_["flags"][name], value, path, problems);
      if (api_["types"].contains(name)) return check(api_["types"][name], value, path, problems);
      problems.push_back(fmt::format("{}: unknown reference {}", path, name));
      return;
    }
    if (!basic_fits(s, value))
      problems.push_back(fmt::format("{}: {} is no {}", path, value.dump(), s));
    return;
  }
  if (schema.is_array()) {
    if (!value.is_array()) {
      problems.push_back(fmt::format("{}: expected a list, got {}", path, value.dump()));
      return;
    }
    for (std::size_t i = 0; i < value.size(); ++i)
      check(schema.at(0), value[i], fmt::format("{}[{}]", path, i), problems);
    return;
  }
  if (!value.is_object()) {
    problems.push_back(fmt::format("{}: expected an object, got {}", path, value.dump()));
    return;
  }
  std::set<std::string> known;
  for (const auto& [raw_key, sub] : schema.items()) {
    std::string key = raw_key;
    bool optional = false;
    // Strips prefixes until none is left, e.g. "r:o:x" becomes "o:x" and then "x", marked
    // optional. Only o: sets `optional`.
    for (;;) {
      if (key.rfind("o:", 0) == 0) optional = true;
      else if (key.rfind("r:", 0) != 0 && key.rfind("d:", 0) != 0) break;
      key = key.substr(2);
    }
    known.insert(key);
    const auto it = value.find(key);
    if (it == value.end()) {
      if (!optional) problems.push_back(fmt::format("{}: missing key \"{}\"", path, key));
      continue;
    }
    check(sub, *it, path + "." + key, problems);
  }
  // Strict objects: a value key not among the stripped shape keys is reported.
  for (const auto& [key, v] : value.items())
    if (!known.count(key)) problems.push_back(fmt::format("{}: unexpected key \"{}\"", path, key));
}

}  // namespace tavrik::testing
