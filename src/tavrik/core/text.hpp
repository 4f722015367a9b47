// Text forms of values, as the daemon shows them everywhere: in log messages,
// record text forms, the published state, request bodies and dump files.
//
//   repr(4158.0)            -> "4158.0"        (float: shortest round-trip digits)
//   repr(1e16)              -> "1e+16"         repr(1e-5) -> "1e-05"
//   repr(500)               -> "500"
//   repr(true)              -> "True"          repr(std::nullopt) -> "None"
//   repr(std::string{"a"})  -> "'a'"
//   repr(vector{"a","b"})   -> "['a', 'b']"    repr(json{{"k",1}}) -> "{'k': 1}"
//   str(x)                  -> like repr, but a string stands as itself
//   json_text(j)            -> JSON with ", " and ": " separators, non-ASCII
//                              escaped as \uXXXX, non-finite numbers as null
//
// In log calls wrap values with py(x) so they print in this form lazily:
//   log.info("limit {}", py(limit_w));
//
// One module does this; nobody formats these by hand.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrik/core/json.hpp"

namespace tavrik {

// --- scalars ---------------------------------------------------------------
std::string repr(double v);
inline std::string repr(float v) { return repr(static_cast<double>(v)); }
std::string repr(bool v);
std::string repr(std::string_view s);
inline std::string repr(const std::string& s) { return repr(std::string_view(s)); }
inline std::string repr(const char* s) { return repr(std::string_view(s)); }
inline std::string repr(std::nullopt_t) { return "None"; }
inline std::string repr(std::nullptr_t) { return "None"; }

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
std::string repr(I v) {
  return std::to_string(v);
}

// --- JSON values (Python literal form) ---------------------------------------
std::string repr(const json& j);
std::string repr(const ordered_json& j);

// --- types that know their own text form -------------------------------------
template <class T>
concept HasReprMember = requires(const T& t) {
  { t.repr() } -> std::convertible_to<std::string>;
};

template <HasReprMember T>
std::string repr(const T& v) {
  return v.repr();
}

// --- containers ------------------------------------------------------------
template <class T>
std::string repr(const std::optional<T>& v);
template <class T>
std::string repr(const std::vector<T>& v);
template <class A, class B>
std::string repr(const std::pair<A, B>& v);
template <class K, class V, class C>
std::string repr(const std::map<K, V, C>& m);

template <class T>
std::string repr(const std::optional<T>& v) {
  return v ? repr(*v) : std::string("None");
}

template <class T>
std::string repr(const std::vector<T>& v) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ", ";
    first = false;
    out += repr(e);
  }
  out += "]";
  return out;
}

template <class A, class B>
std::string repr(const std::pair<A, B>& v) {
  return "(" + repr(v.first) + ", " + repr(v.second) + ")";
}

template <class K, class V, class C>
std::string repr(const std::map<K, V, C>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, val] : m) {
    if (!first) out += ", ";
    first = false;
    out += repr(k) + ": " + repr(val);
  }
  out += "}";
  return out;
}

// --- str: like repr, but text stands as itself ---------------------------------
template <class T>
std::string str(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, json> || std::is_same_v<T, ordered_json>) {
    if (v.is_string()) return v.template get<std::string>();
    return repr(v);
  } else {
    return repr(v);
  }
}

// --- JSON text ---------------------------------------------------------------
// Compact JSON as the daemon writes it: ", " and ": " separators, keys in the
// value's own order (use ordered_json where order matters), strings ASCII-only,
// floats in the shortest round-trip form ("4158.0", "1e-05"), non-finite as null.
std::string json_text(const json& j);
std::string json_text(const ordered_json& j);

// --- lazy log formatting -------------------------------------------------------
template <class T>
struct PyText {
  const T& value;
};

template <class T>
PyText<T> py(const T& v) {
  return PyText<T>{v};
}

}  // namespace tavrik

template <class T>
struct fmt::formatter<tavrik::PyText<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavrik::PyText<T>& p, Ctx& ctx) const {
    const std::string s = tavrik::str(p.value);
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
