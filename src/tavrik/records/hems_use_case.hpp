// Home-energy use cases that the user enables in nymea.
//
// nymea reports the enabled use cases as a list of strings; each member here
// names one of them. A use case is enabled when its member's value() is one
// of the strings of the current list (exact, case-sensitive). Strings from
// nymea are never turned into members, and a string that is no member's value
// is simply not matched.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik {

enum class HemsUseCase {
  BlackoutProtection,
  Heating,
  Charging,
  Pv,
  Battery,
  HeatingRod,
  Switch,
  DynamicEPricing,
  HemsUseCaseWashingMachine,
  AvoidZeroCompensation,
};

// Every member in declaration order.
inline constexpr std::array<HemsUseCase, 10> ALL_HEMS_USE_CASES = {
    HemsUseCase::BlackoutProtection, HemsUseCase::Heating,
    HemsUseCase::Charging,           HemsUseCase::Pv,
    HemsUseCase::Battery,            HemsUseCase::HeatingRod,
    HemsUseCase::Switch,             HemsUseCase::DynamicEPricing,
    HemsUseCase::HemsUseCaseWashingMachine, HemsUseCase::AvoidZeroCompensation,
};

// The string nymea reports for the use case, e.g. "HemsUseCasePv".
std::string_view value(HemsUseCase use_case);
// The member's name, e.g. "Pv".
std::string_view name(HemsUseCase use_case);
// Text form, e.g. "HemsUseCase.Pv".
std::string repr(HemsUseCase use_case);

// Whether `use_case` is enabled in `use_cases` (nymea's list of strings).
bool is_enabled(HemsUseCase use_case, const std::vector<std::string>& use_cases);

}  // namespace tavrik
