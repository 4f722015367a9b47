#include "tavrik/core/json.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tavrik/core/errors.hpp"

namespace tavrik {

namespace {

std::string in_where(std::string_view where) {
  return where.empty() ? std::string() : fmt::format(" in {}", where);
}

template <class J>
std::string type_name(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "unknown";
  }
}

template <class J>
const J& require_key_impl(const J& obj, std::string_view key, std::string_view where) {
  if (!obj.is_object())
    throw KeyError(fmt::format("expected an object with key '{}'{}, got {}", key, in_where(where),
                               type_name(obj)));
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(fmt::format("missing key '{}'{}", key, in_where(where)));
  return *it;
}

[[noreturn]] void wrong_type(std::string_view key, std::string_view where, const char* expected,
                             const json& got) {
  throw TypeError(fmt::format("key '{}'{}: expected {}, got {}", key, in_where(where), expected,
                              type_name(got)));
}

}  // namespace

json parse_json(std::string_view text, std::string_view what) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw ValueError(fmt::format("malformed {}: {}", what, e.what()));
  }
}

ordered_json parse_ordered_json(std::string_view text, std::string_view what) {
  try {
    return ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    throw ValueError(fmt::format("malformed {}: {}", what, e.what()));
  }
}

std::string json_type_name(const json& j) { return type_name(j); }
std::string json_type_name(const ordered_json& j) { return type_name(j); }

const json& require_key(const json& obj, std::string_view key, std::string_view where) {
  return require_key_impl(obj, key, where);
}

const ordered_json& require_key(const ordered_json& obj, std::string_view key,
                                std::string_view where) {
  return require_key_impl(obj, key, where);
}

std::string require_string(const json& obj, std::string_view key, std::string_view where) {
  const json& v = require_key(obj, key, where);
  if (!v.is_string()) wrong_type(key, where, "a string", v);
  return v.get<std::string>();
}

double require_number(const json& obj, std::string_view key, std::string_view where) {
  const json& v = require_key(obj, key, where);
  if (!v.is_number()) wrong_type(key, where, "a number", v);
  return v.get<double>();
}

std::int64_t require_int(const json& obj, std::string_view key, std::string_view where) {
  const json& v = require_key(obj, key, where);
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw TypeError(fmt::format("key '{}'{}: integer out of range", key, in_where(where)));
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
  }
  wrong_type(key, where, "an integer", v);
}

bool require_bool(const json& obj, std::string_view key, std::string_view where) {
  const json& v = require_key(obj, key, where);
  if (!v.is_boolean()) wrong_type(key, where, "a boolean", v);
  return v.get<bool>();
}

const json& require_array(const json& obj, std::string_view key, std::string_view where) {
  const json& v = require_key(obj, key, where);
  if (!v.is_array()) wrong_type(key, where, "an array", v);
  return v;
}

const json& require_object(const json& obj, std::string_view key, std::string_view where) {
  const json& v = require_key(obj, key, where);
  if (!v.is_object()) wrong_type(key, where, "an object", v);
  return v;
}

ordered_json to_ordered(const json& j) { return ordered_json::parse(j.dump()); }
json to_unordered(const ordered_json& j) { return json::parse(j.dump()); }

}  // namespace tavrik
