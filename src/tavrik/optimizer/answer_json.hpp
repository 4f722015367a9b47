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

#include <cstddef>
#include <string>
#include <string_view>

#include "tavrik/core/json.hpp"

namespace tavrik::optimizer {

// Parses `text`; malformed JSON throws ValueError naming `what`.
ordered_json parse_answer(std::string_view text, std::string_view what);

// Appends a member to an object without looking for an equal key (the
// caller knows the key is new). `object` must be an object.
void append_member(ordered_json& object, std::string key, ordered_json value);

// About how many bytes of memory `value` holds: its values, the containers'
// reserved room and the texts that do not fit in place, with some allocation
// overhead per block. A parsed answer of small numbers holds about eight
// times its text. Stops counting once the count is above `stop_above`. Walks
// the value without recursion.
std::size_t answer_bytes(const ordered_json& value,
                         std::size_t stop_above = static_cast<std::size_t>(-1));

}  // namespace tavrik::optimizer
