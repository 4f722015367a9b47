/*
 * Turns doubles, strings and nlohmann JSON values into the daemon's Python-like literal text or
 * its compact JSON text. repr(double) takes the shortest round-trip digits from std::to_chars and
 * lays them out in plain or exponent form. JSON values are walked by write_into, which keeps open
 * arrays and objects on an explicit stack and hands each leaf to write_scalar. A style struct
 * chosen at compile time decides how null, booleans, floats and strings are spelled, so repr(json)
 * and json_text share the walk and differ only in that struct.
 */
#include "tavrik/core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavrik {

namespace {

// Shortest round-trip digits of a finite, non-zero |v| and the decimal point
// position: v = 0.d1d2...dn * 10^decpt.
void shortest_digits(double v, std::string& digits, int& decpt) {
  // Without a precision, to_chars in scientific form yields the shortest digits that read back to
  // the same double: 4158.0 gives "4.158e+03".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // The exponent text carries a sign, e.g. "+03" or "-05", which atoi reads as 3 or -5.
  const int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific form puts one digit before the point, so 4.158e+03 becomes digits "4158" with decpt
  // 4, i.e. 0.4158 * 10^4.
  decpt = exp10 + 1;
}

void append_utf8_escaped_json(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  auto u4 = [&](unsigned cp) {
    out += "\\u";
    out += hex[(cp >> 12) & 0xF];
    out += hex[(cp >> 8) & 0xF];
    out += hex[(cp >> 4) & 0xF];
    out += hex[cp & 0xF];
  };
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            if (c == 0x7f) out += static_cast<char>(c);
            else u4(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; invalid bytes become U+FFFD.
    unsigned cp = 0xFFFD;
    std::size_t len = 1;
    // The lead byte gives the sequence length and its payload bits; a continuation byte (10xxxxxx)
    // or a byte of 0xF8 and above as lead gets len 0 and so U+FFFD.
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else len = 0;
    // A sequence cut short by the end of the input fails here, before any byte past the end is
    // read.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      u4(0xFFFD);
      i += 1;
      continue;
    }
    if (cp >= 0x10000) {
      unsigned v = cp - 0x10000;
      u4(0xD800 + (v >> 10));
      u4(0xDC00 + (v & 0x3FF));
    } else {
      u4(cp);
    }
    i += len;
  }
  out += '"';
}

// The two literal styles the daemon writes containers in: JSON text and the
// Python-like text form. They differ only in scalars and strings.
struct JsonStyle {
  static constexpr const char* NONE = "null";
  static constexpr const char* TRUE_ = "true";
  static constexpr const char* FALSE_ = "false";
  static void string(std::string& out, std::string_view s) { append_utf8_escaped_json(out, s); }
  // Finite values use the same digits as repr, e.g. 1e+16 and 1e-05, which are also valid JSON
  // numbers; NaN and infinities have no JSON form and become null.
  static void real(std::string& out, double d) { out += std::isfinite(d) ? repr(d) : "null"; }
};

struct PyStyle {
  static constexpr const char* NONE = "None";
  static constexpr const char* TRUE_ = "True";
  static constexpr const char* FALSE_ = "False";
  static void string(std::string& out, std::string_view s) { out += repr(s); }
  // Non-finite values appear as nan, inf and -inf.
  static void real(std::string& out, double d) { out += repr(d); }
};

template <class Style, class J>
void write_scalar(std::string& out, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      out += j.template get<bool>() ? Style::TRUE_ : Style::FALSE_;
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(j.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(j.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      Style::real(out, j.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      Style::string(out, j.template get_ref<const std::string&>());
      break;
    default:  // null, discarded, binary
      out += Style::NONE;
      break;
  }
}

// Writes `root` with the open containers on a stack of its own, never by
// recursion: a value of any depth is written in bounded stack space. Most
// values are shallow; their containers fit the inline frames.
template <class Style, class J>
void write_into(std::string& out, const J& root) {
  // One open container: where its next member is and whether a ", " separator is due before it.
  struct Open {
    const J* container;
    typename J::const_iterator next;
    bool first;
  };
  constexpr std::size_t INLINE = 8;
  Open inline_frames[INLINE];
  std::vector<Open> more;  // frames beyond INLINE
  std::size_t depth = 0;
  // Frame i lives inline for the first INLINE levels and in `more` after that, so the frame at
  // index 10 is more[2].
  auto frame = [&](std::size_t i) -> Open& { return i < INLINE ? inline_frames[i] : more[i - INLINE]; };

  const J* v = &root;
  while (v != nullptr) {
    if (v->is_array() || v->is_object()) {
      out += v->is_array() ? '[' : '{';
      const Open f{v, v->cbegin(), true};
      if (depth < INLINE) inline_frames[depth] = f;
      else more.push_back(f);
      ++depth;
    } else {
      write_scalar<Style>(out, *v);
    }
    // The next value to write: the next member of the innermost open
    // container, closing those that are done.
    v = nullptr;
    while (depth > 0) {
      Open& top = frame(depth - 1);
      // A finished container is closed and popped, and the loop goes on to its parent, which may
      // be done too: [[1]] closes both brackets on the same pass.
      if (top.next == top.container->cend()) {
        out += top.container->is_array() ? ']' : '}';
        // After the decrement depth is the index of the frame just closed; that frame sits in
        // `more` only when the index is INLINE or above.
        if (--depth >= INLINE) more.pop_back();
        continue;
      }
      if (!top.first) out += ", ";
      top.first = false;
      if (top.container->is_object()) {
        // Keys go through the style's string writer, so the Python form quotes them as 'k' and the
        // JSON form as "k".
        Style::string(out, top.next.key());
        out += ": ";
      }
      // Advancing before the break leaves the frame at the following member when control comes
      // back after this one is written; [1, {"a": 2}] is written as [, 1, ", ", {, 'a': , 2, }, ].
      v = &*top.next;
      ++top.next;
      break;
    }
  }
}

}  // namespace

std::string repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Zero keeps its sign, as -0.0 or 0.0.
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int decpt = 0;
  shortest_digits(std::fabs(v), digits, decpt);
  std::string out = v < 0 ? "-" : "";
  const int n = static_cast<int>(digits.size());
  // Exponent form is used below 1e-4 or beyond 16 integer digits: 1e-05 has decpt -4 and 1e16 has
  // decpt 17.
  if (decpt <= -4 || decpt > 16) {
    // d.ddde+XX
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    const int e = decpt - 1;
    char buf[16];
    // The exponent always has a sign and at least two digits, e.g. e+16 or e-05.
    std::snprintf(buf, sizeof buf, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
    out += buf;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - n), '0');
    out += ".0";
  } else {
    // Otherwise the point falls inside the digits: 12.5 has digits "125" and decpt 2.
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
  }
  return out;
}

std::string repr(bool v) { return v ? "True" : "False"; }

std::string repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Single quotes unless the text holds a single quote and no double one: it's becomes "it's",
  // while a text with both keeps single quotes and escapes the single ones.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::string repr(const json& j) {
  std::string out;
  write_into<PyStyle>(out, j);
  return out;
}

std::string repr(const ordered_json& j) {
  std::string out;
  write_into<PyStyle>(out, j);
  return out;
}

std::string json_text(const json& j) {
  std::string out;
  write_into<JsonStyle>(out, j);
  return out;
}

std::string json_text(const ordered_json& j) {
  std::string out;
  write_into<JsonStyle>(out, j);
  return out;
}

}  // namespace tavrik
