// Thing ids compared as the UUIDs they are.
//
// nymea writes thing, thing class and state type ids without braces and in
// lower case; ids in the energy configuration (and in the user's own
// settings) may carry braces or upper-case digits. Wherever one id is looked
// up against another, compare them with these helpers, never as plain texts:
//
//   same_thing_id("{ABC-1}", "abc-1")      true
//   std::unordered_map<std::string, T, ThingIdHash, ThingIdEqual> by_id;
//   by_id.find(std::string_view("{ABC-1}"))   finds the entry stored as "abc-1"
//
// The comparison ignores one pair of surrounding braces and ASCII letter
// case; nothing else about the text is checked or changed (an id that is no
// UUID still compares by that rule). Callers keep and send ids as they were
// configured or given: these helpers never rewrite a stored id. No
// allocation, no exceptions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrik {

// The id without one pair of surrounding braces (a lone brace stays).
std::string_view thing_id_core(std::string_view id) noexcept;
// The id as nymea writes it: without braces, letters in lower case.
std::string canonical_thing_id(std::string_view id);
// True when both name the same thing (braces and letter case ignored).
bool same_thing_id(std::string_view a, std::string_view b) noexcept;

// Hash and equality for containers keyed by thing id; transparent, so a
// lookup by std::string_view or const char* builds no key.
struct ThingIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept;
};
struct ThingIdEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return same_thing_id(a, b);
  }
};

}  // namespace tavrik
