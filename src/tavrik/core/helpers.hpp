// Time and averaging helpers.
//
//   round_time(dt, 900, "down")        align an instant to a multiple of a step
//                                      (counted from the epoch, not local midnight)
//   next_datetime(now, 13, {.minute = 0})
//                                      next occurrence of a time of day, strictly
//                                      after `now`; next_timestamp: the same as
//                                      seconds since the epoch
//   MeanAggregator                     running mean (loop duration, PV excess per slot)
//   sort_by_type_order(items, {is_instance<ChargePoint>(), is_instance<Switch>()})
//                                      stable sort by the first listed kind an
//                                      item belongs to; unlisted kinds go last
//
// `Numeric` is a number that remembers whether it is an integer or a real, for
// the places where the difference shows in text ("0" vs "0.0"): the mean of an
// empty aggregator is the integer 0, and a schedule's default comes back as it
// was given.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrik/core/clock.hpp"

namespace tavrik {

// A number that is either an integer or a real. Reads as a double; the text
// form keeps the kind (`6` vs `6.0`). Integers are held exactly up to 2^53.
class Numeric {
 public:
  // The integer 0.
  constexpr Numeric() = default;
  constexpr Numeric(double v) : value_(v), integer_(false) {}  // NOLINT: implicit on purpose
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  constexpr Numeric(I v) : value_(static_cast<double>(v)), integer_(true) {}  // NOLINT

  constexpr double value() const { return value_; }
  constexpr bool is_integer() const { return integer_; }
  constexpr operator double() const { return value_; }  // NOLINT: reads as a number

  // "6" for an integer, "6.0" for a real (the daemon's number text).
  std::string repr() const;

 private:
  double value_ = 0.0;
  bool integer_ = true;
};

std::ostream& operator<<(std::ostream& os, const Numeric& n);

// --- time ---------------------------------------------------------------------

// `dt` (the current local time when none) rounded to a multiple of `round_to`
// seconds since the epoch: down when `to` is "down", up for any other text.
// The result is in `dt`'s zone (naive local when `dt` is naive or none).
// Throws ZeroDivisionError for a step of 0, ValueError for a negative or
// non-finite step, an invalid `dt`, or a result outside years 1 to 9999.
DateTime round_time(const std::optional<DateTime>& dt = std::nullopt, double round_to = 60,
                    std::string_view to = "down");

// Time-of-day fields that `next_datetime` may set besides the hour; fields
// left empty are taken from the current time.
struct TimeFields {
  std::optional<int> minute;
  std::optional<int> second;
  std::optional<int> microsecond;
};

// `current` with `hour` and the given fields replaced, moved forward by whole
// calendar days (same wall-clock time, local DST-aware for a naive value) until
// it lies strictly after `current`. A field out of range throws ValueError.
DateTime next_datetime(const DateTime& current, int hour, const TimeFields& fields = {});

// `next_datetime(...)` as seconds since the epoch (naive read as local time).
double next_timestamp(const DateTime& current, int hour, const TimeFields& fields = {});

// --- running mean -------------------------------------------------------------

class MeanAggregator {
 public:
  MeanAggregator() = default;

  void add(double value) {
    total_ += value;
    count_ += 1;
  }
  // total / count as a real, or the integer 0 while nothing was added.
  Numeric calculate_mean() const {
    if (count_ > 0) return Numeric(total_ / static_cast<double>(count_));
    return Numeric(0);
  }
  Numeric mean() const { return calculate_mean(); }
  void clear_values() {
    total_ = 0.0;
    count_ = 0;
  }

  double total() const { return total_; }
  long long count() const { return count_; }

  // "MeanAggregator(total=6.0, samples=2)": shows the running total.
  std::string repr() const;

 private:
  double total_ = 0.0;
  long long count_ = 0;
};

// --- sorting by kind ------------------------------------------------------------

// A type test on objects of kind T (true when the object is of some kind).
template <class T>
using TypePredicate = std::function<bool(const T&)>;

// Type test "is an instance of Kind" (a derived kind counts as its base).
// Converts to TypePredicate<T> for any object kind T.
template <class Kind>
struct IsInstance {
  template <class T>
  bool operator()(const T& obj) const {
    if constexpr (std::is_base_of_v<Kind, T>) {
      return true;
    } else if constexpr (std::is_polymorphic_v<T>) {
      return dynamic_cast<const Kind*>(&obj) != nullptr;
    } else {
      return false;
    }
  }
};

template <class Kind>
IsInstance<Kind> is_instance() {
  return {};
}

namespace detail {

template <class Item>
decltype(auto) sort_item_object(const Item& item) {
  if constexpr (requires { item.get(); *item.get(); }) {
    return *item.get();  // smart pointer
  } else if constexpr (requires { item.get(); }) {
    return item.get();  // std::reference_wrapper
  } else {
    return *item;  // raw pointer
  }
}

template <class Item>
bool sort_item_is_null(const Item& item) {
  if constexpr (requires { item == nullptr; }) {
    return item == nullptr;
  } else {
    return false;
  }
}

template <class Item>
using sort_item_object_t =
    std::remove_cvref_t<decltype(sort_item_object(std::declval<const Item&>()))>;

}  // namespace detail

// A new list of `items` (pointers, smart pointers or reference_wrappers to
// objects) sorted stably by the position of the first predicate in
// `type_order` that the object satisfies; objects that satisfy none (and null
// pointers) get the key `type_order.size()` and keep their order at the end.
template <class Item>
std::vector<Item> sort_by_type_order(
    const std::vector<Item>& items,
    const std::vector<TypePredicate<detail::sort_item_object_t<Item>>>& type_order) {
  std::vector<std::pair<std::size_t, std::size_t>> keyed;  // (key, index)
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::size_t key = type_order.size();
    if (!detail::sort_item_is_null(items[i])) {
      const auto& obj = detail::sort_item_object(items[i]);
      for (std::size_t k = 0; k < type_order.size(); ++k) {
        if (type_order[k] && type_order[k](obj)) {
          key = k;
          break;
        }
      }
    }
    keyed.emplace_back(key, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Item> out;
  out.reserve(items.size());
  for (const auto& [key, i] : keyed) out.push_back(items[i]);
  return out;
}

}  // namespace tavrik
