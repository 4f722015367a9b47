/*
 * Reads JSON text into the library's unordered and ordered values through a SAX builder, and turns
 * every refusal into a ValueError that gives only a byte position, never the text. `json_fault`
 * runs the same parse without building anything and reports where the text stops being JSON. The
 * `require_*` readers fetch a key of an object and check its type, throwing KeyError or TypeError
 * with the key and an optional place in the message. `to_ordered` and `to_unordered` copy a value
 * between the two flavours with an explicit stack.
 */
#include "tavrik/core/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "tavrik/core/errors.hpp"

namespace tavrik {

namespace {

// With `where` "reply" a message reads "missing key 'id' in reply"; with it empty, "missing key
// 'id'".
std::string in_where(std::string_view where) {
  return where.empty() ? std::string() : fmt::format(" in {}", where);
}

template <class J>
std::string type_name(const J& j) {
  // All three number kinds read as "number"; binary and discarded values fall to "unknown".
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
  // A value that is not an object (null, array, number) gives KeyError too, not TypeError; the
  // reference returned points into `obj` and lives as long as it does.
  if (!obj.is_object())
    throw KeyError(fmt::format("expected an object with key '{}'{}, got {}", key, in_where(where),
                               type_name(obj)));
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(fmt::format("missing key '{}'{}", key, in_where(where)));
  return *it;
}

// Marked noreturn so that `require_int` can end with this call and need no return after it.
[[noreturn]] void wrong_type(std::string_view key, std::string_view where, const char* expected,
                             const json& got) {
  throw TypeError(fmt::format("key '{}'{}: expected {}, got {}", key, in_where(where), expected,
                              type_name(got)));
}

// The value of a whole text, built as nlohmann's own parse builds it.
template <class J>
J parse_bounded(std::string_view text, std::string_view what) {
  J result;
  // With exceptions allowed, the builder reports errors by throwing the library's exception types,
  // which the handlers below rewrite; `parse_error` must be caught before its base `exception`.
  nlohmann::detail::json_sax_dom_parser<J> builder(result, true);
  try {
    sax_parse_json<J>(text, builder);
  } catch (const typename J::parse_error& e) {
    // The position only: the parser's own message quotes the offending token,
    // which may be megabytes long or hold a secret.
    throw ValueError(fmt::format("malformed {}: {}", what, json_syntax_error_text(e.byte)));
  } catch (const typename J::exception& e) {
    // A number beyond a double's range, the only other refusal while reading.
    throw ValueError(fmt::format("malformed {}: {}", what,
                                 e.id == 406 ? "a number beyond a double's range" : "not JSON"));
  } catch (const ValueError& e) {
    // A ValueError raised during the parse keeps its text, prefixed with `what` like the others.
    throw ValueError(fmt::format("malformed {}: {}", what, e.what()));
  }
  return result;
}

// A copy of `from` in the other flavour, walked with a stack of its own.
template <class To, class From>
To convert(const From& from) {
  // One container still being copied: its source, the next member to copy and the target value
  // already placed.
  struct Open {
    const From* source;
    typename From::const_iterator next;
    To* target;
  };
  // An explicit stack instead of recursion, so deeply nested input does not deepen the call stack.
  std::vector<Open> open;
  // Sets `target` to `source` (an empty container for one, opened).
  auto place = [&open](const From& source, To& target) {
    switch (source.type()) {
      case nlohmann::json::value_t::boolean: target = source.template get<bool>(); break;
      case nlohmann::json::value_t::number_integer:
        target = source.template get<std::int64_t>();
        break;
      case nlohmann::json::value_t::number_unsigned:
        target = source.template get<std::uint64_t>();
        break;
      case nlohmann::json::value_t::number_float: {
        const double d = source.template get<double>();
        // NaN and infinities have no JSON form and become null; for example 1.5 is copied as 1.5,
        // while inf becomes null.
        if (std::isfinite(d)) target = d;
        else target = nullptr;
        break;
      }
      case nlohmann::json::value_t::string:
        target = source.template get_ref<const std::string&>();
        break;
      case nlohmann::json::value_t::binary: target = To::binary(source.get_binary()); break;
      case nlohmann::json::value_t::array:
        target = To::array();
        target.template get_ref<typename To::array_t&>().reserve(source.size());
        open.push_back({&source, source.cbegin(), &target});
        break;
      case nlohmann::json::value_t::object:
        target = To::object();
        open.push_back({&source, source.cbegin(), &target});
        break;
      default: target = nullptr; break;
    }
  };
  To out;
  place(from, out);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.source->cend()) {
      open.pop_back();
      continue;
    }
    // The container is not touched again before this member is complete, so
    // the pointer to it stays valid.
    To* slot = nullptr;
    // An array gets a default element appended and filled in place; an object member is created by
    // indexing with its key, so members land in the source's iteration order (sorted keys when
    // coming from `json`).
    if (top.source->is_array()) {
      top.target->push_back(To());
      slot = &top.target->back();
    } else {
      slot = &(*top.target)[top.next.key()];
    }
    const From& member = *top.next;
    ++top.next;
    place(member, *slot);  // may push: `top` is not used after this
  }
  return out;
}

}  // namespace

namespace json_detail {

// These throw the same messages that the functions below produce, so a fault found anywhere in
// parsing reads alike.
void throw_too_deep() { throw ValueError(json_too_deep_text()); }

void throw_nul(std::size_t position) { throw ValueError(json_syntax_error_text(position)); }

}  // namespace json_detail

const std::string& json_too_deep_text() {
  // Built once, on first call, and shared as a reference afterwards.
  static const std::string text = fmt::format("nested deeper than {} levels", MAX_JSON_DEPTH);
  return text;
}

std::string json_syntax_error_text(std::size_t position) {
  return fmt::format("not JSON at byte {}", position);
}

json parse_json(std::string_view text, std::string_view what) {
  return parse_bounded<json>(text, what);
}

ordered_json parse_ordered_json(std::string_view text, std::string_view what) {
  return parse_bounded<ordered_json>(text, what);
}

// Returns an empty string when the whole text is JSON, otherwise a short message placing the first
// fault.
std::string json_fault(std::string_view text) {
  // Accepts every value and notes where the text stops being JSON (the
  // position only: the text may be long, or hold a secret).
  struct Checker : nlohmann::detail::json_sax_acceptor<ordered_json> {
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
      fault = json_syntax_error_text(position);
      // Returning false stops the parse at the first fault, so only that position is kept.
      return false;
    }
    std::string fault;
  } checker;
  try {
    if (!sax_parse_json<ordered_json>(text, checker) && checker.fault.empty()) return "not JSON";
  } catch (const ValueError& e) {
    return e.what();
  }
  return checker.fault;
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
  // Integer values come back as doubles, so those beyond 2^53 in magnitude may be rounded.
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

// Both copy through `convert`, so a non-finite float comes out as null in either direction.
ordered_json to_ordered(const json& j) { return convert<ordered_json>(j); }
json to_unordered(const ordered_json& j) { return convert<json>(j); }

}  // namespace tavrik
