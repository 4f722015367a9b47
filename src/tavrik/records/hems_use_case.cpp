/*
 * Maps each HemsUseCase member to the string nymea reports for it (value), to its member name
 * (name) and to a prefixed text form built from that name (repr). It tests whether a member is
 * enabled by comparing its value() with nymea's list of enabled strings.
 */
#include "tavrik/records/hems_use_case.hpp"

#include <algorithm>

namespace tavrik {

// Each case returns a string literal, so the returned view stays valid for the whole program.
std::string_view value(HemsUseCase use_case) {
  switch (use_case) {
    case HemsUseCase::BlackoutProtection: return "HemsUseCaseBlackoutProtection";
    case HemsUseCase::Heating: return "HemsUseCaseHeating";
    case HemsUseCase::Charging: return "HemsUseCaseCharging";
    case HemsUseCase::Pv: return "HemsUseCasePv";
    case HemsUseCase::Battery: return "HemsUseCaseBattery";
    case HemsUseCase::HeatingRod: return "HemsUseCaseHeatingRod";
    case HemsUseCase::Switch: return "HemsUseCaseSwitch";
    case HemsUseCase::DynamicEPricing: return "HemsUseCaseDynamicEPricing";
    case HemsUseCase::HemsUseCaseWashingMachine: return "HemsUseCaseWashingMachine";
    case HemsUseCase::AvoidZeroCompensation: return "HemsUseCaseAvoidZeroCompensation";
  }
  // Reached only for a number outside the declared members, which then yields an empty view.
  return {};
}

std::string_view name(HemsUseCase use_case) {
  switch (use_case) {
    case HemsUseCase::BlackoutProtection: return "BlackoutProtection";
    case HemsUseCase::Heating: return "Heating";
    case HemsUseCase::Charging: return "Charging";
    case HemsUseCase::Pv: return "Pv";
    case HemsUseCase::Battery: return "Battery";
    case HemsUseCase::HeatingRod: return "HeatingRod";
    case HemsUseCase::Switch: return "Switch";
    case HemsUseCase::DynamicEPricing: return "DynamicEPricing";
    case HemsUseCase::HemsUseCaseWashingMachine: return "HemsUseCaseWashingMachine";
    case HemsUseCase::AvoidZeroCompensation: return "AvoidZeroCompensation";
  }
  return {};
}

// For HemsUseCase::Charging this builds "HemsUseCase.Charging".
std::string repr(HemsUseCase use_case) {
  std::string out = "HemsUseCase.";
  out += name(use_case);
  return out;
}

// Linear scan with exact comparison. HemsUseCase::Pv checked against {"HemsUseCaseBattery",
// "HemsUseCasePv"} is true, against {"hemsusecasepv"} it is false, and an empty list gives false.
bool is_enabled(HemsUseCase use_case, const std::vector<std::string>& use_cases) {
  const std::string_view v = value(use_case);
  return std::any_of(use_cases.begin(), use_cases.end(),
                     [&](const std::string& s) { return s == v; });
}

}  // namespace tavrik
