// JSON types and the few helpers every module shares.
//
// `json` where values are compared (key order must not matter), `ordered_json`
// where key order is part of the output (request bodies, dumps, price series).
//
// One nesting rule for every JSON text the daemon reads (nymea replies, the
// services' answers, cache files, texts inside nymea records, configuration
// and scenario files): at most MAX_JSON_DEPTH levels of arrays and objects.
// A deeper text is refused while it is read, before the deep part is built,
// with json_too_deep_text(). Every reader goes through parse_json,
// parse_ordered_json, json_fault or sax_parse_json (nymea's reply reader
// counts its own levels against the same bound). So every value the daemon
// holds is at most that deep, and what it does recursively to a value (copy,
// compare) stays within a bounded stack; writing a value (core/text) and
// converting between the two flavours walk it without recursion at all.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrik {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in a JSON text (the outermost
// container is level 1). The deepest texts the daemon meets use about ten.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// What a reader says of a deeper text: "nested deeper than 64 levels".
const std::string& json_too_deep_text();

// What a reader says of a text that stops being JSON at byte `position`:
// "not JSON at byte N". Readers name the position only, never the parser's
// own message, which quotes the offending token (of any length).
std::string json_syntax_error_text(std::size_t position);

// Parses `text`; malformed JSON (nesting deeper than MAX_JSON_DEPTH included)
// throws ValueError naming `what` (e.g. "nymea reply") and the byte where
// the text stops being JSON. Never lets a nlohmann exception escape.
json parse_json(std::string_view text, std::string_view what = "JSON text");
ordered_json parse_ordered_json(std::string_view text, std::string_view what = "JSON text");

// Why `text` is not one JSON value within MAX_JSON_DEPTH ("not JSON at byte
// N", or json_too_deep_text()); empty when it is. Builds nothing.
std::string json_fault(std::string_view text);

// Feeds the whole `text` to a SAX reader as nlohmann's sax_parse does (strict:
// nothing but blanks after the value), counting the levels on the way: the
// first container beyond MAX_JSON_DEPTH throws ValueError(json_too_deep_text())
// before the reader sees it. A NUL byte anywhere (which nlohmann's reader
// would take for the end of the text) throws ValueError("not JSON at byte N")
// before anything is read. Returns what sax_parse returns (false after a
// syntax error the reader did not throw for, or when the reader stopped).
// `J` is the JSON flavour whose value types the reader takes.
template <class J, class Sax>
bool sax_parse_json(std::string_view text, Sax& sax);

// The JSON type name as the daemon reports it in errors ("object", "string",
// "number", "boolean", "null", "array").
std::string json_type_name(const json& j);
std::string json_type_name(const ordered_json& j);

// Access to a member of an object that must be there. Throws KeyError naming
// the key (and `where`) when `obj` is no object or lacks the key.
const json& require_key(const json& obj, std::string_view key, std::string_view where = {});
const ordered_json& require_key(const ordered_json& obj, std::string_view key,
                                std::string_view where = {});

// Typed reads of a member that must be there. Throw KeyError when missing and
// TypeError naming the key when the value is of another kind. Numbers: an
// integer field takes only integral numbers, a double field any number.
std::string require_string(const json& obj, std::string_view key, std::string_view where = {});
double require_number(const json& obj, std::string_view key, std::string_view where = {});
std::int64_t require_int(const json& obj, std::string_view key, std::string_view where = {});
bool require_bool(const json& obj, std::string_view key, std::string_view where = {});
const json& require_array(const json& obj, std::string_view key, std::string_view where = {});
const json& require_object(const json& obj, std::string_view key, std::string_view where = {});

// Conversion between the two JSON flavours (keeps values, and key order where
// the target keeps it; non-finite numbers become null, as in a JSON text).
// Walks the value without recursion.
ordered_json to_ordered(const json& j);
json to_unordered(const ordered_json& j);

// --- implementation of sax_parse_json -------------------------------------------

namespace json_detail {

[[noreturn]] void throw_too_deep();
[[noreturn]] void throw_nul(std::size_t position);

// Passes every event on to `inner`, counting the open containers.
template <class J, class Sax>
class DepthBound {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit DepthBound(Sax& inner) : inner_(inner) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }
  bool start_object(std::size_t n) {
    enter();
    return inner_.start_object(n);
  }
  bool key(string_t& k) { return inner_.key(k); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) {
    enter();
    return inner_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  template <class E>
  bool parse_error(std::size_t position, const std::string& last_token, const E& e) {
    return inner_.parse_error(position, last_token, e);
  }

 private:
  void enter() {
    if (++depth_ > MAX_JSON_DEPTH) throw_too_deep();
  }

  Sax& inner_;
  std::size_t depth_ = 0;
};

}  // namespace json_detail

template <class J, class Sax>
bool sax_parse_json(std::string_view text, Sax& sax) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    json_detail::throw_nul(nul);
  }
  json_detail::DepthBound<J, Sax> bound(sax);
  return J::sax_parse(text.begin(), text.end(), &bound);
}

}  // namespace tavrik
