/*
 * Builds the optional-bound range record for the charger's current set-point and implements the
 * charger's three commands. Both record constructors read their fields through take_fields. Each
 * command logs, checks its input and then passes the value to _execute_action for the matching
 * state.
 */
#include "tavrik/devices/charge_point.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::devices {

namespace svd = state_vals_detail;

namespace {
constexpr std::string_view INT_OPT_RANGE = "IntOptRangeStateVal";
}

IntOptRangeStateVal::IntOptRangeStateVal(const json& obj) {
  // Only the JSON constructor checks that the input is an object; the raw form goes straight to
  // reading fields.
  if (!obj.is_object()) svd::fail_not_object(INT_OPT_RANGE, obj);
  take_fields(obj);
}

IntOptRangeStateVal::IntOptRangeStateVal(const RawStateVal& raw) { take_fields(raw); }

template <class Source>
void IntOptRangeStateVal::take_fields(const Source& obj) {
  // Problems from all five fields are collected first, so the single failure names every bad
  // field, not just the first one.
  std::vector<std::string> errors;
  svd::take<svd::Integer>(obj, "value", value, errors);
  svd::take<svd::Text>(obj, "filter", filter, errors);
  svd::take<svd::Text>(obj, "stateTypeId", stateTypeId, errors);
  auto bound = [&](const char* name, std::optional<std::int64_t>& out) {
    const json* b = svd::member(obj, name);
    // A missing or null bound leaves the optional empty; e.g. {"value": 16, "maxValue": 32} yields
    // maxValue 32 and no minValue.
    if (b == nullptr || b->is_null()) return;
    std::int64_t v = 0;
    // convert returns problem text on failure; it is recorded as "maxValue: <problem>" and the
    // bound stays empty.
    if (auto problem = svd::Integer::convert(*b, v)) {
      errors.push_back(std::string(name) + ": " + *problem);
      return;
    }
    out = v;
  };
  bound("maxValue", maxValue);
  bound("minValue", minValue);
  if (!errors.empty()) svd::fail(INT_OPT_RANGE, errors);
}

bool IntOptRangeStateVal::same_value(const json& raw) const {
  std::int64_t converted = 0;
  // A raw value that does not convert to an integer never counts as the same value.
  if (svd::Integer::convert(raw, converted)) return false;
  return converted == value;
}

std::string IntOptRangeStateVal::repr() const {
  auto bound = [](const std::optional<std::int64_t>& b) { return b ? json(*b) : json(nullptr); };
  return fmt::format("IntOptRangeStateVal({}, {}, {}, {}, {})", svd::field_text("value", value),
                     svd::field_text("filter", filter),
                     svd::field_text("stateTypeId", stateTypeId),
                     svd::field_text("maxValue", bound(maxValue)),
                     svd::field_text("minValue", bound(minValue)));
}

void ChargePoint::set_max_curr(const json& value) {
  log().debug("Setting max. current to {}.", py(value));
  // A current set-point that is no finite number would reach the charger as
  // garbage (NaN travels as null).
  if (!value.is_number()) {
    throw TypeError(
        fmt::format("Charging current must be a number, got {}.", json_type_name(value)));
  }
  // The type check and this finiteness check both run before the registry check, so bad input
  // fails even on an unregistered charger.
  if (!std::isfinite(value.get<double>())) {
    throw ValueError("Charging current must be a finite number.");
  }
  _check_registered();
  _execute_action(states().maxChargingCurrent, value);
}

void ChargePoint::set_power(const json& value) {
  log().debug("Setting power to {}.", py(value));
  // No type check: whatever JSON is given goes to the power state.
  _check_registered();
  _execute_action(states().power, value);
}

void ChargePoint::set_desired_phase_count(const json& value) {
  log().debug("Setting desired phase count to {}.", py(value));
  // The registry check comes first here, so an unregistered device throws before the state and
  // value checks, which only log and return.
  _check_registered();
  const auto& state = states().desiredPhaseCount;
  if (!state) {
    log().error(logging::Code(81), "Device does not support phase switching.");
    return;
  }
  if (!(value == json(1) || value == json(3))) {
    log().error(logging::Code(82), "Invalid phase count. Must be 1 or 3.");
    return;
  }
  _execute_action(*state, value);
}

}  // namespace tavrik::devices
