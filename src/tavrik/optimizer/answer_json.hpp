// Reading the services' answers into ordered JSON in linear time.
//
// The answers of the PV and demand services are objects with one member per
// sample (hundreds of members), and their member order carries meaning.
// Building an `ordered_json` member by member looks each key up among the
// members before it, which costs time quadratic in the member count; this
// reader appends members instead and finds repeated keys through a hash map
// (a repeated key keeps its first position and takes the last value, as the
// JSON readers of the services' own languages do).
#pragma once

#include <string>
#include <string_view>

#include "tavrik/core/json.hpp"

namespace tavrik::optimizer {

// Parses `text`; malformed JSON throws ValueError naming `what`.
ordered_json parse_answer(std::string_view text, std::string_view what);

// Appends a member to an object without looking for an equal key (the
// caller knows the key is new). `object` must be an object.
void append_member(ordered_json& object, std::string key, ordered_json value);

}  // namespace tavrik::optimizer
