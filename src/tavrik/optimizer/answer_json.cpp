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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  ordered_json root;
  std::string error_;

 private:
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
  if (!ok) {
    throw ValueError(fmt::format("Malformed {}: {}", what,
                                 builder.error_.empty() ? "parse error" : builder.error_));
  }
  return std::move(builder.root);
}

void append_member(ordered_json& object, std::string key, ordered_json value) {
  members(object).emplace_back(std::move(key), std::move(value));
}

}  // namespace tavrik::optimizer
