// The EV charger. The energy manager relays its `charging` and `pluggedIn`
// changes (process-wide "charging_changed" / "pluggedIn_changed", shared with
// the car's pluggedIn), assigns it the configured car and derives its power
// range from `maxChargingCurrent` and `phaseCount`; the charge-point
// controller drives it with three commands; the grid-limit tier writes its
// charging cap `lpc_charging_power_limit` (on the base, W, none = no cap).
//
// Commands log on the device's own logger and send every accepted call, also
// when the state already holds the value:
//   set_max_curr(A)               maxChargingCurrent  sent as given, also outside min/max
//   set_power(bool)               power
//   set_desired_phase_count(1|3)  desiredPhaseCount   error 81 without the state, error 82
//                                                     for another count; never throws for these
// Without a registry each fails with an AssertionError without message.
//
// `maxChargingCurrent` carries the set-point (A) and the settable range; a
// charger may leave either bound out (or send it as null), so its record
// holds the bounds as optional values (`IntOptRangeStateVal`). What a missing
// bound means is up to the reader: the charge-point controller and the
// grid-limit tier each say so where they read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavrik/devices/base_device.hpp"
#include "tavrik/core/json.hpp"

namespace tavrik::devices {

class Car;

// An integer state with a range whose bounds nymea may leave out, e.g.
//   {"stateTypeId": "<uuid>", "filter": "...", "value": 16, "maxValue": 32}
// `value`, `filter` and `stateTypeId` follow the rules of the other records
// (state_vals.hpp: required, an integral real rounded half to even); a bound
// that is missing or null is none, one that is no number fails the build
// (ValidationError naming it).
class IntOptRangeStateVal final : public StateValRecord {
 public:
  std::int64_t value{};
  std::string filter;
  std::string stateTypeId;
  std::optional<std::int64_t> maxValue;
  std::optional<std::int64_t> minValue;

  explicit IntOptRangeStateVal(const json& obj);
  explicit IntOptRangeStateVal(const RawStateVal& raw);
  IntOptRangeStateVal(const IntOptRangeStateVal&) = default;
  IntOptRangeStateVal(IntOptRangeStateVal&&) noexcept = default;
  IntOptRangeStateVal& operator=(const IntOptRangeStateVal&) = default;
  IntOptRangeStateVal& operator=(IntOptRangeStateVal&&) noexcept = default;

  std::string_view kind() const override { return "IntOptRangeStateVal"; }
  const std::string& state_type_id() const override { return stateTypeId; }
  json value_json() const override { return json(value); }
  std::any value_any() const override { return std::any(value); }
  bool same_value(const json& raw) const override;
  // IntOptRangeStateVal(value=16, filter='...', stateTypeId='...', maxValue=32, minValue=None)
  std::string repr() const override;

 private:
  template <class Source>
  void take_fields(const Source& obj);
};

#define TAVRIK_CHARGE_POINT_STATES(F)                 \
  F(BoolStateVal, power, REQUIRED)                    \
  F(IntOptRangeStateVal, maxChargingCurrent, REQUIRED) \
  F(BoolStateVal, pluggedIn, REQUIRED)                \
  F(BoolStateVal, charging, REQUIRED)                 \
  F(IntRangeStateVal, phaseCount, REQUIRED)           \
  F(FloatStateVal, totalEnergyConsumed, OPTIONAL)     \
  F(IntStateVal, currentPower, OPTIONAL)              \
  F(IntRangeStateVal, desiredPhaseCount, OPTIONAL)
TAVRIK_DEFINE_STATES(ChargePointStates, TAVRIK_CHARGE_POINT_STATES)

class ChargePoint : public Device<ChargePointStates> {
  TAVRIK_DEVICE_KIND(ChargePoint)
  using Device::Device;  // ChargePoint(nymea_thing_id)

  // The car assigned last by the energy manager (registered in the same
  // registry), or nullptr; not owned, never set back to nullptr.
  Car* assigned_car = nullptr;

  void set_max_curr(const json& value);
  void set_power(const json& value);
  void set_desired_phase_count(const json& value);
};

}  // namespace tavrik::devices
