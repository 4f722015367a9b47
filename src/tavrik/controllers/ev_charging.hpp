// The charging mode and the charging status of the charge point, shared by the
// charge-point controller (which decides them) and the battery controller
// (which blocks the home battery while the car charges from the grid).
//
// `EvChargingMode` is the first digit of the charging configuration's
// `optimizationMode`; the digits 6, 7 and 8 name no mode. `EvChargingStatus`
// is the snapshot the energy manager reads from the charge-point controller
// once per cycle and hands to the battery controller.
#pragma once

#include <string>
#include <string_view>

#include "tavrik/core/errors.hpp"

namespace tavrik::controllers {

enum class EvChargingMode : int {
  UNSET = 9,
  NO_OPTIMIZATION = 0,
  PV_OPTIMIZED = 1,
  PV_EXCESS = 2,
  SIMPLE_PV_EXCESS = 3,
  DYN_PRICING = 4,
  SCHEDULED = 5,
};

// The member's digit.
constexpr int value(EvChargingMode mode) { return static_cast<int>(mode); }

// The member's name ("DYN_PRICING").
inline std::string_view ev_charging_mode_name(EvChargingMode mode) {
  switch (mode) {
    case EvChargingMode::UNSET: return "UNSET";
    case EvChargingMode::NO_OPTIMIZATION: return "NO_OPTIMIZATION";
    case EvChargingMode::PV_OPTIMIZED: return "PV_OPTIMIZED";
    case EvChargingMode::PV_EXCESS: return "PV_EXCESS";
    case EvChargingMode::SIMPLE_PV_EXCESS: return "SIMPLE_PV_EXCESS";
    case EvChargingMode::DYN_PRICING: return "DYN_PRICING";
    case EvChargingMode::SCHEDULED: return "SCHEDULED";
  }
  return "?";
}

// The text form in log lines: "EvChargingMode.DYN_PRICING".
inline std::string to_text(EvChargingMode mode) {
  return "EvChargingMode." + std::string(ev_charging_mode_name(mode));
}

// The member of a digit; ValueError for a digit that names none (6, 7, 8, or
// anything outside 0..9).
inline EvChargingMode ev_charging_mode_from(int value) {
  switch (value) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 9:
      return static_cast<EvChargingMode>(value);
    default:
      throw ValueError(std::to_string(value) + " is not a valid EvChargingMode");
  }
}

// The charge point's status in one cycle: plugged in, a session charging and
// not paused, the mode in force. Compared by value.
struct EvChargingStatus {
  bool plugged_in;
  bool actively_charging;
  EvChargingMode opti_mode;

  friend bool operator==(const EvChargingStatus&, const EvChargingStatus&) = default;
};

}  // namespace tavrik::controllers
