// JSON types and the few helpers every module shares.
//
// `json` where values are compared (key order must not matter), `ordered_json`
// where key order is part of the output (request bodies, dumps, price series).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tavrik {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Parses `text`; malformed JSON throws ValueError naming `what` (e.g. "nymea
// reply") and the parser's message. Never lets a nlohmann exception escape.
json parse_json(std::string_view text, std::string_view what = "JSON text");
ordered_json parse_ordered_json(std::string_view text, std::string_view what = "JSON text");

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
// the target keeps it).
ordered_json to_ordered(const json& j);
json to_unordered(const ordered_json& j);

}  // namespace tavrik
