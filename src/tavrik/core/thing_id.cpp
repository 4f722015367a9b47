/*
 * Compares, canonicalises and hashes thing ids with one pair of outer braces dropped and ASCII
 * letters folded to lower case, each going through thing_id_core and lower so that hash and
 * equality agree.
 */
#include "tavrik/core/thing_id.hpp"

#include <cstdint>

namespace tavrik {

namespace {

constexpr char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view thing_id_core(std::string_view id) noexcept {
  // "{}" yields an empty id; a lone "{" is too short and stays as it is.
  if (id.size() >= 2 && id.front() == '{' && id.back() == '}') return id.substr(1, id.size() - 2);
  return id;
}

std::string canonical_thing_id(std::string_view id) {
  std::string out(thing_id_core(id));
  for (char& c : out) c = lower(c);
  return out;
}

bool same_thing_id(std::string_view a, std::string_view b) noexcept {
  a = thing_id_core(a);
  b = thing_id_core(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::size_t ThingIdHash::operator()(std::string_view id) const noexcept {
  // FNV-1a over the canonical form.
  std::uint64_t h = 14695981039346656037ull;
  // Hashing the brace-stripped, lower-cased bytes makes any two ids that same_thing_id accepts
  // hash equal.
  for (char c : thing_id_core(id)) {
    h ^= static_cast<unsigned char>(lower(c));
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace tavrik
