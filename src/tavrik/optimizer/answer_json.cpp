/*
 * Parses the services' answers with a SAX handler that builds an ordered_json by appending each
 * member straight to the object's underlying vector. Each open object keeps a hash index of its
 * keys, so a repeated key is found without a linear search. parse_answer runs the Builder and
 * turns both a thrown error and a reported syntax error into a ValueError naming the answer.
 * answer_bytes estimates a value's memory by walking its containers with an explicit stack, and it
 * can stop early.
 */
#include "tavrik/optimizer/answer_json.hpp"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"

namespace tavrik::optimizer {

namespace {

using Members = std::vector<std::pair<const std::string, ordered_json>>;

// The longest text held inside a string object itself.
const std::size_t SHORT_TEXT = std::string().capacity();

// ordered_json's object type derives from this vector of pairs. The cast exposes its plain
// emplace_back, which appends without the key search that the object's own insert does.
Members& members(ordered_json& object) {
  return static_cast<Members&>(object.get_ref<ordered_json::object_t&>());
}

// Builds the value of a SAX parse; objects grow by appending.
class Builder : public nlohmann::json_sax<ordered_json> {
 public:
  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t& v) override { return add(ordered_json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    ordered_json* obj = add(ordered_json::object());
    open_.push_back({obj, {}});
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    ordered_json* arr = add(ordered_json::array());
    open_.push_back({arr, {}});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    error_ = json_syntax_error_text(position);
    return false;
  }

  ordered_json root;
  std::string error_;

 private:
  // value points into the parent's storage. It stays valid because only the innermost open
  // container grows, and a parent takes its next element only after this one is closed.
  struct Open {
    ordered_json* value;
    std::unordered_map<std::string, std::size_t> index;  // objects: key -> position
  };

  template <class V>
  ordered_json* add(V&& v) {
    if (open_.empty()) {
      root = ordered_json(std::forward<V>(v));
      return &root;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& arr = top.value->get_ref<ordered_json::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    Members& m = members(*top.value);
    // try_emplace stores a copy of key_ with the position the member would get. For a repeated
    // key, the value at the first position is replaced: {"a":1,"b":2,"a":3} gives a:3 then b:2.
    const auto [it, fresh] = top.index.try_emplace(key_, m.size());
    if (!fresh) {
      m[it->second].second = ordered_json(std::forward<V>(v));
      return &m[it->second].second;
    }
    m.emplace_back(std::move(key_), ordered_json(std::forward<V>(v)));
    return &m.back().second;
  }

  std::vector<Open> open_;
  std::string key_;
};

}  // namespace

ordered_json parse_answer(std::string_view text, std::string_view what) {
  Builder builder;
  bool ok = false;
  try {
    ok = sax_parse_json<ordered_json>(text, builder);
  } catch (const ValueError& e) {  // nested too deep, or a NUL byte
    throw ValueError(fmt::format("Malformed {}: {}", what, e.what()));
  }
  // If the parse returns false without parse_error having run, error_ stays empty, hence the
  // generic text.
  if (!ok) {
    throw ValueError(fmt::format("Malformed {}: {}", what,
                                 builder.error_.empty() ? "parse error" : builder.error_));
  }
  return std::move(builder.root);
}

void append_member(ordered_json& object, std::string key, ordered_json value) {
  members(object).emplace_back(std::move(key), std::move(value));
}

std::size_t answer_bytes(const ordered_json& value, std::size_t stop_above) {
  constexpr std::size_t BLOCK = 16;  // allocation overhead per heap block
  // The heap blocks of a value besides the value itself; a container's
  // members are counted when the container is taken from the stack.
  auto own_bytes = [](const ordered_json& v) -> std::size_t {
    switch (v.type()) {
      case ordered_json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // A json string lives in a heap block of its own. Its text takes a second block, plus one
        // byte for the terminator, only when it outgrows the in-place buffer that SHORT_TEXT
        // measures.
        return sizeof(std::string) + BLOCK + (s.capacity() > SHORT_TEXT ? s.capacity() + 1 + BLOCK : 0);
      }
      case ordered_json::value_t::binary:
        return sizeof(ordered_json::binary_t) + 2 * BLOCK + v.get_binary().capacity();
      case ordered_json::value_t::array:
        // This counts two blocks: the container the json allocates and its element buffer.
        // Elements count at full sizeof by capacity, so a scalar inside adds nothing; three
        // integers at capacity three add 3 * sizeof(ordered_json).
        return sizeof(ordered_json::array_t) + 2 * BLOCK +
               v.get_ref<const ordered_json::array_t&>().capacity() * sizeof(ordered_json);
      case ordered_json::value_t::object:
        return sizeof(ordered_json::object_t) + 2 * BLOCK +
               static_cast<const Members&>(v.get_ref<const ordered_json::object_t&>()).capacity() *
                   sizeof(Members::value_type);
      default: return 0;  // held in place
    }
  };
  std::size_t bytes = sizeof(ordered_json) + own_bytes(value);
  std::vector<const ordered_json*> open;  // containers whose members are still to count
  if (value.is_structured()) open.push_back(&value);
  // The limit is checked only between containers, so the result may exceed stop_above by one
  // container's members.
  while (!open.empty() && bytes <= stop_above) {
    const ordered_json* c = open.back();
    open.pop_back();
    if (c->is_array()) {
      for (const auto& e : *c) {
        bytes += own_bytes(e);
        if (e.is_structured()) open.push_back(&e);
      }
    } else {
      for (const auto& [key, member] :
           static_cast<const Members&>(c->get_ref<const ordered_json::object_t&>())) {
        // A key's string object is already inside sizeof(Members::value_type). Only a key longer
        // than the in-place buffer adds a heap block.
        if (key.capacity() > SHORT_TEXT) bytes += key.capacity() + 1 + BLOCK;
        bytes += own_bytes(member);
        if (member.is_structured()) open.push_back(&member);
      }
    }
  }
  return bytes;
}

}  // namespace tavrik::optimizer
