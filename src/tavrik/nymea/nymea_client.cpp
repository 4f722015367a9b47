#include "tavrik/nymea/nymea_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>
#include <vector>

#include "tavrik/core/clock.hpp"
#include "tavrik/core/log.hpp"

namespace tavrik {

// --- ReplyFilter -------------------------------------------------------------------

// Members named keep their own node; the others are kept whole when
// `others_whole`, else skipped. No members and `others_whole`: all of it.
// `state_values`: a list whose object elements a parse with an output decodes
// into RawStateVals (without one, the list is kept whole).
struct ReplyFilter::Node {
  struct Member;
  std::vector<Member> members;
  bool others_whole = false;
  bool state_values = false;

  bool whole() const { return others_whole && members.empty(); }
  const Node* find(std::string_view key) const;
  Node& add(std::string_view key);
};

struct ReplyFilter::Node::Member {
  std::string key;
  Node node;
};

const ReplyFilter::Node* ReplyFilter::Node::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.node;
  return nullptr;
}

ReplyFilter::Node& ReplyFilter::Node::add(std::string_view key) {
  for (auto& m : members)
    if (m.key == key) return m.node;
  members.push_back(Member{std::string(key), Node{}});
  return members.back().node;
}

namespace {

using FilterNode = ReplyFilter::Node;

const FilterNode WHOLE{{}, true};
const FilterNode& whole_node() { return WHOLE; }

constexpr std::string_view NO_TEXT_ID = "a state value without a text stateTypeId";

// Builds the DOM of the kept parts only; the parser drives it through the
// whole text, so the syntax is checked everywhere. With a state-value output,
// the object elements of the list the filter marks become RawStateVals there
// (what is no object stays in the JSON list, for the caller to refuse).
class FilteringBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  FilteringBuilder(json& root, const FilterNode& root_node, ReplyFilter::StateValues* decoded)
      : root_(root), root_node_(root_node), decoded_(decoded) {
    if (decoded_ != nullptr) {
      decoded_->values.clear();
      decoded_->fault.clear();
    }
  }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(v); }
  bool string(std::string_view v) {
    if (skip_ == 0 && slot_ == Slot::StateTypeId) {
      Frame& f = stack_.back();
      f.state->stateTypeId.assign(v);
      f.id_is_text = true;
      slot_ = Slot::None;
      return true;
    }
    if (skip_ == 0 && slot_ == Slot::Member) {
      slot_member_->set_text(v);
      slot_ = Slot::None;
      return true;
    }
    return put(v);
  }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string_view k) {
    if (skip_ > 0) return true;
    Frame& f = stack_.back();
    slot_ = Slot::None;
    if (f.state != nullptr) {  // a member of a decoded state value
      if (k == "stateTypeId") {
        slot_ = Slot::StateTypeId;  // its value sets or clears id_is_text
      } else if (RawStateVal::Member* m = f.state->slot(k)) {
        slot_ = Slot::Member;
        slot_member_ = m;
        slot_node_ = &whole_node();
      }
      return true;
    }
    const FilterNode* node = f.node->find(k);
    if (node == nullptr && f.node->others_whole) node = &whole_node();
    if (node != nullptr) {
      slot_ = Slot::Json;
      slot_json_ = &(*f.container)[string_t(k)];
      slot_node_ = node;
    }
    return true;
  }

  // Inside a skipped container: neither keys nor values are built.
  bool skipping() const { return skip_ > 0; }
  // The next scalar value would be dropped (skipped container or member).
  bool drops_next() const {
    return skip_ > 0 || (!stack_.empty() && !in_list() && slot_ == Slot::None);
  }

 private:
  // Where the value after a key goes.
  enum class Slot { None, Json, Member, StateTypeId };

  struct Frame {
    json* container;         // null for a decoded state value
    const FilterNode* node;  // for an array: the node of each element
    RawStateVal* state;      // the state value being decoded, or null
    bool decodes;            // an array whose object elements are decoded
    bool id_is_text;         // the state value has a text stateTypeId
  };
  struct Place {
    json* target;  // null: skipped
    const FilterNode* node;
  };

  bool in_list() const {
    const Frame& f = stack_.back();
    return f.container != nullptr && f.container->is_array();
  }

  Place place() {
    if (stack_.empty()) return {&root_, &root_node_};
    Frame& f = stack_.back();
    if (in_list()) return {&f.container->emplace_back(), f.node};
    Place p{slot_ == Slot::Json     ? slot_json_
            : slot_ == Slot::Member ? &slot_member_->emplace()
                                    : nullptr,
            slot_node_};
    slot_ = Slot::None;
    return p;
  }

  // A value in place of a state value's stateTypeId that is no text.
  bool not_a_text_id() {
    if (skip_ > 0 || slot_ != Slot::StateTypeId) return false;
    stack_.back().id_is_text = false;
    slot_ = Slot::None;
    return true;
  }

  template <class V>
  bool put(V&& v) {
    if (skip_ > 0 || not_a_text_id()) return true;
    const Place p = place();
    if (p.target != nullptr) *p.target = std::forward<V>(v);
    return true;
  }

  // A container opens; its JSON value is made only where it is kept.
  bool open(json::value_t kind) {
    if (stack_.size() + skip_ >= ReplyFilter::MAX_DEPTH)
      throw NymeaProtocolError(json_too_deep_text());
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (not_a_text_id()) {
      skip_ = 1;
      return true;
    }
    if (!stack_.empty() && stack_.back().decodes && kind == json::value_t::object) {
      // An element of the decoded list: a state value.
      RawStateVal& raw = decoded_->values.emplace_back();
      stack_.push_back({nullptr, &whole_node(), &raw, false, false});
      return true;
    }
    const Place p = place();
    if (p.target == nullptr) {
      skip_ = 1;
      return true;
    }
    *p.target = json(kind);
    bool decodes = false;
    if (p.target->is_array()) {
      decodes = p.node->state_values && decoded_ != nullptr;
      if (decodes) {
        // A later list of the name replaces an earlier one.
        decoded_->values.clear();
        decoded_->fault.clear();
        if (decoded_->values.capacity() == 0) decoded_->values.reserve(16);
      } else {
        // Most lists nymea sends are short: one allocation instead of doubling from one.
        p.target->get_ref<json::array_t&>().reserve(8);
      }
    }
    stack_.push_back({p.target, p.node, nullptr, decodes, false});
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Frame& f = stack_.back();
    if (f.state != nullptr && !f.id_is_text && decoded_->fault.empty())
      decoded_->fault = NO_TEXT_ID;
    stack_.pop_back();
    slot_ = Slot::None;
    return true;
  }

  json& root_;
  const FilterNode& root_node_;
  ReplyFilter::StateValues* decoded_;
  // The open containers that are built; no allocation (the depth is bounded).
  struct Stack {
    std::array<Frame, ReplyFilter::MAX_DEPTH> frames;
    std::size_t n = 0;
    bool empty() const { return n == 0; }
    std::size_t size() const { return n; }
    Frame& back() { return frames[n - 1]; }
    const Frame& back() const { return frames[n - 1]; }
    void push_back(const Frame& f) { frames[n++] = f; }
    void pop_back() { --n; }
  } stack_;
  std::size_t skip_ = 0;  // depth inside a skipped container
  Slot slot_ = Slot::None;
  json* slot_json_ = nullptr;  // the member the last kept key opened (Slot::Json)
  RawStateVal::Member* slot_member_ = nullptr;  // the same of a state value (Slot::Member)
  const FilterNode* slot_node_ = nullptr;
};

void prune(json& v, const FilterNode& node) {
  if (node.whole()) return;
  if (v.is_array()) {
    for (json& e : v) prune(e, node);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    if (const FilterNode* n = node.find(it.key())) {
      prune(*it, *n);
      ++it;
    } else if (node.others_whole) {
      ++it;
    } else {
      it = v.erase(it);
    }
  }
}

}  // namespace

namespace {

// A strict JSON reader for one message that drives the builder directly. It
// accepts exactly what nlohmann's parser accepts (RFC 8259: UTF-8 checked in
// strings, escapes and surrogate pairs, the number grammar, a leading byte
// order mark, nothing but blanks after the value) and refuses, in addition, a
// number beyond a double's range and nesting deeper than MAX_DEPTH. It reads
// the text once, without building token texts character by character, and
// builds no text for a skipped key or value. Errors name the byte position
// only (the text may hold a token).
class ReplyReader {
 public:
  ReplyReader(std::string_view text, FilteringBuilder& builder)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), b_(builder) {}

  void run() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    for (;;) {
      if (!value()) continue;  // a container was opened: read its first member
      if (close_containers()) break;
    }
    blanks();
    if (p_ != end_) fail();
  }

 private:
  static constexpr std::size_t MAX = ReplyFilter::MAX_DEPTH;

  [[noreturn]] void fail() const {
    throw NymeaProtocolError(fmt::format("not JSON at byte {}", p_ - begin_));
  }

  void blanks() {
    // Most messages are compact: one test for a byte that cannot be blank.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  void expect(char c) {
    if (p_ == end_ || *p_ != c) fail();
    ++p_;
  }

  void push(bool object) {
    if (depth_ >= MAX) fail();  // the builder refuses first; a guard for the array
    objects_[depth_++] = object;
  }

  // Reads one value. False when it opened a container that has members to
  // read (the caller reads them next); true when the value is complete.
  bool value() {
    blanks();
    if (p_ == end_) fail();
    switch (*p_) {
      case '{':
        ++p_;
        b_.start_object(0);
        push(true);
        blanks();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          b_.end_object();
          --depth_;
          return true;
        }
        member_key();
        return false;
      case '[':
        ++p_;
        b_.start_array(0);
        push(false);
        blanks();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          b_.end_array();
          --depth_;
          return true;
        }
        return false;
      case '"': {
        const std::string_view s = text();
        if (!b_.drops_next()) b_.string(s);
        return true;
      }
      case 't':
        literal("true", 4);
        b_.boolean(true);
        return true;
      case 'f':
        literal("false", 5);
        b_.boolean(false);
        return true;
      case 'n':
        literal("null", 4);
        b_.null();
        return true;
      default:
        number();
        return true;
    }
  }

  // After a complete value: closes the containers it ends and moves on to
  // the next member. True when the outermost value is complete.
  bool close_containers() {
    for (;;) {
      if (depth_ == 0) return true;
      blanks();
      if (p_ == end_) fail();
      const char c = *p_++;
      const bool object = objects_[depth_ - 1];
      if (c == ',') {
        if (object) {
          blanks();
          member_key();
        }
        return false;
      }
      if (object && c == '}') {
        b_.end_object();
      } else if (!object && c == ']') {
        b_.end_array();
      } else {
        --p_;
        fail();
      }
      --depth_;
    }
  }

  void member_key() {
    if (p_ == end_ || *p_ != '"') fail();
    const std::string_view k = text();
    if (!b_.skipping()) b_.key(k);
    blanks();
    expect(':');
  }

  void literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) fail();
    p_ += n;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void number() {
    const char* start = p_;
    bool real = false;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) fail();
    if (*p_ == '0') {
      ++p_;
    } else if (digit(*p_)) {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      fail();
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) fail();
      while (p_ < end_ && digit(*p_)) ++p_;
      real = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) fail();
      while (p_ < end_ && digit(*p_)) ++p_;
      real = true;
    }
    if (!real) {
      // Integers as nlohmann reads them: negative signed, others unsigned,
      // a real when they do not fit 64 bits.
      if (*start == '-') {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          b_.number_integer(v);
          return;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          b_.number_unsigned(v);
          return;
        }
      }
    }
    double d = 0.0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small (a denormal or zero is fine) or too large (refused).
      const std::string copy(start, p_);
      d = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      fail();
    }
    if (!std::isfinite(d))
      throw NymeaProtocolError(fmt::format("number out of range at byte {}", start - begin_));
    static const std::string no_text;
    b_.number_float(d, no_text);
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  unsigned code_unit() {  // after "\u"
    if (end_ - p_ < 4) fail();
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) fail();
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return v;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool continuation(std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) const {
    if (static_cast<std::size_t>(end_ - p_) <= i) return false;
    const auto c = static_cast<unsigned char>(p_[i]);
    return c >= lo && c <= hi;
  }

  // The length of the well-formed UTF-8 sequence at p_ (RFC 3629), or 0.
  std::size_t utf8_length() const {
    const auto c = static_cast<unsigned char>(*p_);
    if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
    if (c == 0xE0) return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      return continuation(1) && continuation(2) ? 3 : 0;
    if (c == 0xED) return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
    if (c == 0xF0) return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
      return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    if (c == 0xF4) return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
    return 0;
  }

  // Bytes that end a plain run inside a string: control characters, the
  // quote, the backslash and every byte of a multi-byte UTF-8 sequence.
  static constexpr std::array<bool, 256> SPECIAL = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    return t;
  }();

  // The special bytes among the 8 at p, one high bit per byte (little
  // endian: the lowest set bit marks the first). Only the first mark is
  // sure; a borrow may set false ones above it.
  static std::uint64_t specials_in_8(const char* p) {
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t HIGH = 0x8080808080808080u;
    std::uint64_t x = 0;
    std::memcpy(&x, p, 8);
    const std::uint64_t t =
        (x - ONES * 0x20) | ((x ^ (ONES * '"')) - ONES) | ((x ^ (ONES * '\\')) - ONES) | x;
    return t & HIGH;
  }

  // Moves p_ to the next special byte of a string (or the end), eight
  // bytes at a time.
  void plain_run() {
    static_assert(std::endian::native == std::endian::little);
    while (end_ - p_ >= 8) {
      if (const std::uint64_t marks = specials_in_8(p_)) {
        p_ += std::countr_zero(marks) / 8;
        return;
      }
      p_ += 8;
    }
    while (p_ < end_ && !SPECIAL[static_cast<unsigned char>(*p_)]) ++p_;
  }

  // A string at p_ (its opening quote), checked and decoded. The view points
  // into the message when the string holds no escape, else into a buffer of
  // the reader; it is valid until the next string is read.
  std::string_view text() {
    ++p_;
    const char* start = p_;
    for (;;) {
      plain_run();
      if (p_ == end_) fail();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return {start, static_cast<std::size_t>(p_ - 1 - start)};
      }
      if (c < 0x20) fail();
      if (c != '\\') {  // a multi-byte UTF-8 sequence
        const std::size_t n = utf8_length();
        if (n == 0) fail();
        p_ += n;
        continue;
      }
      return escaped_text(start);
    }
  }

  // The rest of a string whose plain start is [start, p_) and which goes on
  // with an escape at p_, decoded into scratch_.
  [[gnu::noinline]] std::string_view escaped_text(const char* start) {
    scratch_.assign(start, p_);
    for (;;) {
      const char* run = p_;
      plain_run();
      scratch_.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) fail();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return scratch_;
      }
      if (c < 0x20) fail();
      if (c >= 0x80) {
        const std::size_t n = utf8_length();
        if (n == 0) fail();
        scratch_.append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      ++p_;
      if (p_ == end_) fail();
      char plain = 0;
      switch (*p_++) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp = code_unit();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail();  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail();
            p_ += 2;
            const unsigned low = code_unit();
            if (low < 0xDC00 || low > 0xDFFF) fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(scratch_, cp);
          continue;
        }
        default:
          --p_;
          fail();
      }
      scratch_ += plain;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  FilteringBuilder& b_;
  std::array<bool, MAX + 1> objects_{};  // per open container: object or array
  std::size_t depth_ = 0;
  std::string scratch_;  // a string with escapes, decoded
};

}  // namespace

namespace {

// The node a path names below `params`, made on the way; kept whole.
FilterNode& add_path(FilterNode& params, std::string_view path) {
  check(!path.empty(), "empty reply filter path");
  FilterNode* node = &params;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string_view step = path.substr(start, dot - start);
    check(!step.empty(), fmt::format("empty step in reply filter path '{}'", path));
    node = &node->add(step);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  node->others_whole = true;
  node->members.clear();
  return *node;
}

std::shared_ptr<FilterNode> make_frame(std::initializer_list<std::string_view> paths,
                                       std::string_view state_values_path) {
  // The message's own keys whole, "params" as the paths say.
  auto frame = std::make_shared<FilterNode>();
  frame->others_whole = true;
  FilterNode& params = frame->add("params");
  // Read by every call (JsonRpcNymeaClient::call).
  params.add("thingError").others_whole = true;
  params.add("displayMessage").others_whole = true;
  for (std::string_view path : paths) add_path(params, path);
  if (!state_values_path.empty()) add_path(params, state_values_path).state_values = true;
  return frame;
}

}  // namespace

ReplyFilter::ReplyFilter(std::initializer_list<std::string_view> paths)
    : frame_(make_frame(paths, {})) {}

ReplyFilter::ReplyFilter(std::initializer_list<std::string_view> paths,
                         std::string_view state_values_path)
    : frame_(make_frame(paths, state_values_path)) {
  check(!state_values_path.empty(), "empty reply filter path");
}

ReplyFilter ReplyFilter::decoding_into(StateValues& out) const {
  ReplyFilter copy(*this);
  copy.decoded_ = &out;
  return copy;
}

json ReplyFilter::parse(std::string_view text) const {
  json root;
  FilteringBuilder builder(root, frame_ ? *frame_ : whole_node(), frame_ ? decoded_ : nullptr);
  ReplyReader(text, builder).run();
  return root;
}

void ReplyFilter::apply(json& message) const {
  if (frame_) prune(message, *frame_);
}

namespace nymea_methods {

const EnergyOp& energy_op(std::string_view op) {
  for (const auto& e : ENERGY_OPS)
    if (e.op == op) return e;
  throw KeyError(fmt::format("unknown energy configuration operation '{}'", op));
}

const EnergyOp* energy_op_by_method(std::string_view method) {
  for (const auto& e : ENERGY_OPS)
    if (e.method == method) return &e;
  return nullptr;
}

const ReplyFilter& reply_filter(std::string_view method) {
  static const ReplyFilter keep_all;
  static const ReplyFilter things{"things.id", "things.thingClassId"};
  static const ReplyFilter state_types{"stateTypes.id", "stateTypes.name"};
  static const ReplyFilter state_values({}, "values");
  if (method == GET_THINGS) return things;
  if (method == GET_STATE_TYPES) return state_types;
  if (method == GET_STATE_VALUES) return state_values;
  return keep_all;
}

}  // namespace nymea_methods

namespace {

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("tavrik.nymea_client");
  return l;
}

std::string text_of(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Appends `text` as a JSON string; a text that is not UTF-8 throws
// ValueError naming `method` only.
void append_json_text(std::string& out, std::string_view text, std::string_view method) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  try {
    out += json(text).dump();
  } catch (const json::type_error&) {
    throw ValueError(fmt::format("{}: the request holds text that is not valid UTF-8", method));
  }
}

}  // namespace

// What the process keeps of its log-in at one nymea as one user.
struct JsonRpcNymeaClient::Login {
  std::optional<std::string> token;  // the last token nymea gave
  double refused_at = std::nan("");  // active-clock time of the last refusal
  std::string refused_password;      // the password refused then
};

namespace {

std::mutex logins_mutex;
std::map<std::string, std::shared_ptr<void>>& login_store() {
  static std::map<std::string, std::shared_ptr<void>> store;
  return store;
}

}  // namespace

std::shared_ptr<JsonRpcNymeaClient::Login> JsonRpcNymeaClient::login_of(const std::string& key) {
  std::lock_guard lock(logins_mutex);
  auto& slot = login_store()[key];
  if (!slot) slot = std::make_shared<Login>();
  return std::static_pointer_cast<Login>(slot);
}

void JsonRpcNymeaClient::forget_logins() {
  std::lock_guard lock(logins_mutex);
  login_store().clear();
}

JsonRpcNymeaClient::JsonRpcNymeaClient(std::string user, std::string password,
                                       std::string login_key)
    : user_(std::move(user)), password_(std::move(password)), login_key_(std::move(login_key)) {
  if (login_key_.empty()) own_login_ = std::make_shared<Login>();
}

JsonRpcNymeaClient::~JsonRpcNymeaClient() = default;

JsonRpcNymeaClient::Login& JsonRpcNymeaClient::login() {
  // Looked up per handshake: forget_logins() may have replaced the record.
  // Per user and password: a token stays with the credentials that won it.
  if (!own_login_ || !login_key_.empty())
    own_login_ = login_of(login_key_ + '\n' + user_ + '\n' + password_);
  return *own_login_;
}

json JsonRpcNymeaClient::transact_text(std::int64_t id, std::string_view method,
                                       std::string_view params_text, const std::string* token,
                                       const ReplyFilter& keep) {
  json params = parse_json(params_text, "request parameters");
  return transact(id, method, params, token, keep);
}

json JsonRpcNymeaClient::transact(std::int64_t id, std::string_view method, json& params,
                                  const std::string* token, const ReplyFilter& keep) {
  // Filled key by key: an initializer list would build and copy a temporary
  // array for every pair.
  json request = json::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  if (token != nullptr) request["token"] = *token;
  return transact(request, keep);
}

NymeaProtocolError JsonRpcNymeaClient::protocol_failure(const std::string& what) {
  close_connection("protocol error: " + what);
  return NymeaProtocolError(what);
}

json JsonRpcNymeaClient::call(std::string_view method, const json& params) {
  return call(method, json(params));
}

json JsonRpcNymeaClient::call(std::string_view method, json&& params) {
  return call(method, std::move(params), nymea_methods::reply_filter(method));
}

std::int64_t JsonRpcNymeaClient::take_request_id() {
  const std::int64_t id = next_id_;
  next_id_ = next_id_ >= MAX_REQUEST_ID ? 1 : next_id_ + 1;
  return id;
}

json JsonRpcNymeaClient::call(std::string_view method, json&& params, const ReplyFilter& keep) {
  const std::int64_t id = take_request_id();
  return checked_params(method, transact(id, method, params, token_ ? &*token_ : nullptr, keep));
}

json JsonRpcNymeaClient::call_text(std::string_view method, std::string_view params_text,
                                   const ReplyFilter& keep) {
  const std::int64_t id = take_request_id();
  return checked_params(method,
                        transact_text(id, method, params_text, token_ ? &*token_ : nullptr, keep));
}

json JsonRpcNymeaClient::checked_params(std::string_view method, json reply) {
  if (!reply.is_object())
    throw protocol_failure(fmt::format("{}: reply is not a JSON object", method));
  const auto status_it = reply.find("status");
  const std::string_view status = status_it != reply.end() && status_it->is_string()
                                      ? std::string_view(status_it->get_ref<const std::string&>())
                                      : std::string_view();
  if (status != "success") {
    std::string err = "no error text";
    if (auto e = reply.find("error"); e != reply.end()) err = text_of(*e);
    if (status.empty())
      throw protocol_failure(fmt::format("{}: reply without a status: {}", method, err));
    if (status == "unauthorized") {
      // nymea closes the connection after this answer; the token it refused
      // is of no further use.
      close_connection("nymea answered unauthorized and closes the connection");
      if (token_) {
        Login& l = login();
        if (l.token == token_) l.token.reset();
        token_.reset();
      }
    }
    throw NymeaRequestError(std::string(method), std::string(status), err);
  }
  auto params_it = reply.find("params");
  if (params_it == reply.end() || !params_it->is_object())
    throw protocol_failure(fmt::format("{}: reply without a params object", method));
  if (auto te = params_it->find("thingError"); te != params_it->end()) {
    if (!te->is_string())
      throw protocol_failure(fmt::format("{}: thingError is not a text", method));
    const std::string& thing_error = te->get_ref<const std::string&>();
    if (thing_error != "ThingErrorNoError") {
      // nymea's display message when it gives one, else the error's name.
      std::string text = thing_error;
      const auto dm = params_it->find("displayMessage");
      if (dm != params_it->end() && !dm->is_null() && *dm != json(""))
        text = text_of(*dm);
      throw NymeaRequestError(std::string(method), thing_error, text);
    }
  }
  return std::move(*params_it);
}

json JsonRpcNymeaClient::hello() {
  try {
    return call(nymea_methods::HELLO, json::object({{"locale", "en_US"}}));
  } catch (const NymeaConnectionLost& e) {
    // Upgraded, then closed unanswered: nymea's lock-out after a failed
    // log-in. A refusal to retry, not a broken link.
    throw NymeaConnectionReset(fmt::format(
        "{} closed the connection before answering Hello (locked out after a failed log-in?): {}",
        where(), e.what()));
  }
}

std::string JsonRpcNymeaClient::where() const {
  return login_key_.empty() ? std::string("nymea") : "nymea at " + login_key_;
}

void JsonRpcNymeaClient::reopen() {
  throw NymeaConnectionReset(where() + ": a new connection is needed (this client cannot reopen)");
}

void JsonRpcNymeaClient::handshake() {
  Login& l = login();
  const bool have_credentials = !user_.empty() && !password_.empty();
  token_.reset();
  if (have_credentials) token_ = l.token;
  json reply = hello();
  auto required = [&] {
    const auto it = reply.find("authenticationRequired");
    return it != reply.end() && it->is_boolean() ? it->get<bool>() : have_credentials;
  };
  if (!required()) return;
  if (token_) {
    const auto a = reply.find("authenticated");
    if (a != reply.end() && a->is_boolean() && a->get<bool>()) {
      log().debug("nymea accepted the token of an earlier connection");
      return;
    }
    // Revoked, or nymea was reset. nymea counts the unknown token as a failed
    // log-in (its lock-out runs) and keeps this connection bound to it: log
    // in on a new connection once the lock-out is over.
    if (l.token == token_) l.token.reset();
    token_.reset();
    log().info("{} no longer knows the token of an earlier log-in; logging in again on a new "
               "connection in {} s",
               where(), LOCKOUT_WAIT_S);
    close_connection("nymea no longer knows the token presented in Hello");
    active_clock().sleep(LOCKOUT_WAIT_S);
    reopen();
    reply = hello();
    if (!required()) return;
  }
  if (!have_credentials) {
    const char* missing = user_.empty() && password_.empty() ? "user name and no password"
                          : user_.empty()                    ? "user name"
                                                             : "password";
    throw NymeaAuthenticationError(
        std::string(nymea_methods::HELLO),
        fmt::format("nymea requires authentication, but no {} is configured", missing),
        RETRY_AFTER_REFUSAL_S);
  }
  authenticate(l, where());
}

void JsonRpcNymeaClient::authenticate(Login& l, const std::string& where) {
  const std::string method(nymea_methods::AUTHENTICATE);
  const double now = active_clock().now();
  if (!std::isnan(l.refused_at) && l.refused_password == password_ &&
      now - l.refused_at < RETRY_AFTER_REFUSAL_S) {
    const double wait = RETRY_AFTER_REFUSAL_S - (now - l.refused_at);
    throw NymeaAuthenticationError(
        method,
        fmt::format("{} refused the password of user {} less than {} s ago; not sent again for "
                    "{:.0f} s",
                    where, user_, RETRY_AFTER_REFUSAL_S, std::ceil(wait)),
        wait);
  }
  const json p = call(nymea_methods::AUTHENTICATE,
                      {{"username", user_}, {"password", password_}, {"deviceName", "tavrikd"}});
  const auto success = p.find("success");
  const auto token = p.find("token");
  if (success == p.end() || !success->is_boolean() || !success->get<bool>() || token == p.end() ||
      !token->is_string() || token->get<std::string>().empty()) {
    l.refused_at = now;
    l.refused_password = password_;
    log().error(
        "{} refused the user name or password of user {}: check the configured credentials; "
        "next attempt in {} s at the earliest",
        where, user_, RETRY_AFTER_REFUSAL_S);
    throw NymeaAuthenticationError(method, "authentication failed for user " + user_,
                                   RETRY_AFTER_REFUSAL_S);
  }
  token_ = token->get<std::string>();
  l.token = token_;
  l.refused_at = std::nan("");
  l.refused_password.clear();
  log().debug("Authenticated at nymea as {}", user_);
}

json JsonRpcNymeaClient::get_thing_classes() {
  const json p = call(nymea_methods::GET_THING_CLASSES);
  json by_id = json::object();
  const auto it = p.find("thingClasses");
  if (it == p.end()) return by_id;
  if (!it->is_array()) throw protocol_failure("thingClasses is not a list");
  for (const auto& tc : *it) {
    if (!tc.is_object() || !tc.contains("id") || !tc["id"].is_string())
      throw protocol_failure("thing class without an id");
    by_id[tc["id"].get<std::string>()] = tc;
  }
  return by_id;
}

json JsonRpcNymeaClient::get_things() {
  json p = call(nymea_methods::GET_THINGS);
  if (!p.contains("things")) p["things"] = json::array();
  if (!p["things"].is_array()) throw protocol_failure("things is not a list");
  return p;
}

json JsonRpcNymeaClient::get_state_types(const std::string& thing_class_id) {
  json p = call(nymea_methods::GET_STATE_TYPES, {{"thingClassId", thing_class_id}});
  auto it = p.find("stateTypes");
  if (it == p.end() || !it->is_array())
    throw protocol_failure("GetStateTypes: reply without a stateTypes list");
  return std::move(*it);
}

RawStateVals JsonRpcNymeaClient::get_state_vals(const std::string& thing_id) {
  const std::string_view method = nymea_methods::GET_STATE_VALUES;
  // The params are written as text (called for every device every cycle).
  params_text_.assign(R"({"thingId":)");
  append_json_text(params_text_, thing_id, method);
  params_text_ += '}';
  // A front-end that parses text decodes the list straight into `decoded`;
  // one that has the reply built leaves it in the JSON.
  ReplyFilter::StateValues decoded;
  decoded.values.reserve(state_values_seen_);
  json p = call_text(method, params_text_,
                     nymea_methods::reply_filter(method).decoding_into(decoded));
  const auto it = p.find("values");
  if (it == p.end()) return {};
  if (!it->is_array()) throw protocol_failure("GetStateValues: values is not a list");
  if (!decoded.fault.empty()) throw protocol_failure(fmt::format("GetStateValues: {}", decoded.fault));
  RawStateVals values = std::move(decoded.values);
  for (const json& v : *it) {
    try {
      values.push_back(RawStateVal::from_json(v));
    } catch (const Error& e) {
      throw protocol_failure(fmt::format("GetStateValues: {}", e.what()));
    }
  }
  // The next reply's list in one allocation (a thing has a few dozen states).
  state_values_seen_ = std::clamp<std::size_t>(values.size(), state_values_seen_, 256);
  return values;
}

void JsonRpcNymeaClient::execute_action(const std::string& thing_id,
                                        const std::string& action_type_id, const json& value) {
  call(nymea_methods::EXECUTE_ACTION,
       {{"thingId", thing_id},
        {"actionTypeId", action_type_id},
        {"params", json::array({{{"paramTypeId", action_type_id}, {"value", value}}})}});
}

json JsonRpcNymeaClient::energy_get(std::string_view op) {
  return call(nymea_methods::energy_op(op).method);
}

void JsonRpcNymeaClient::energy_set(std::string_view op, const json& params) {
  const auto& e = nymea_methods::energy_op(op);
  if (!params.is_object() || !params.contains(e.key))
    throw ValueError(fmt::format("{}: params need the key '{}'", op, e.key));
  call(e.method, params);
}

json JsonRpcNymeaClient::get_hems_use_cases() { return energy_get("get_hems_use_cases"); }
json JsonRpcNymeaClient::get_root_meter() { return energy_get("get_root_meter"); }
json JsonRpcNymeaClient::get_phase_limit() { return energy_get("get_phase_limit"); }
json JsonRpcNymeaClient::get_grid_support_thing_id() {
  const json p = energy_get("get_grid_support_thing_id");
  return p.value("gridSupportThingId", json());
}
json JsonRpcNymeaClient::get_dynamic_e_pricing_configs() {
  return energy_get("get_dynamic_e_pricing_configs");
}
json JsonRpcNymeaClient::get_pv_configs() { return energy_get("get_pv_configs"); }
json JsonRpcNymeaClient::get_heating_configs() { return energy_get("get_heating_configs"); }
json JsonRpcNymeaClient::get_switch_configs() { return energy_get("get_switch_configs"); }
json JsonRpcNymeaClient::get_heating_rod_configs() { return energy_get("get_heating_rod_configs"); }
json JsonRpcNymeaClient::get_charging_configs() { return energy_get("get_charging_configs"); }
json JsonRpcNymeaClient::get_charging_optimization_configs() {
  return energy_get("get_charging_optimization_configs");
}
json JsonRpcNymeaClient::get_battery_configs() { return energy_get("get_battery_configs"); }
json JsonRpcNymeaClient::get_dev_config_pv_surplus() {
  return energy_get("get_dev_config_pv_surplus");
}
json JsonRpcNymeaClient::get_ems_config() { return energy_get("get_ems_config"); }
json JsonRpcNymeaClient::get_charging_sessions() { return energy_get("get_charging_sessions"); }
void JsonRpcNymeaClient::set_ems_config(const json& p) { energy_set("set_ems_config", p); }
void JsonRpcNymeaClient::set_charging_session(const json& p) {
  energy_set("set_charging_session", p);
}
void JsonRpcNymeaClient::set_battery_config(const json& p) { energy_set("set_battery_config", p); }
void JsonRpcNymeaClient::set_tavrik_state(const json& p) { energy_set("set_tavrik_state", p); }

json JsonRpcNymeaClient::get_datasource_plugins() {
  const json p = energy_get("get_datasource_plugins");
  return p.value("datasourcePlugins", json());
}

json JsonRpcNymeaClient::get_thing_power_logs(const std::vector<std::string>& thing_ids,
                                              std::optional<double> from, std::optional<double> to,
                                              const std::string& sample_rate) {
  json params = {{"thingIds", thing_ids}, {"sampleRate", sample_rate}};
  if (from) params["from"] = *from;
  if (to) params["to"] = *to;
  return call(nymea_methods::energy_op("get_thing_power_logs").method, params);
}

}  // namespace tavrik
