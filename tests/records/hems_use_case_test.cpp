/*
 * Tests the HemsUseCase enum. ALL_HEMS_USE_CASES yields the ten members, whose values are the
 * listed texts in that order. is_enabled reports whether a member's exact text appears in a list
 * of strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrik/records/hems_use_case.hpp"

using namespace tavrik;

TEST(HemsUseCase, ValuesInDeclarationOrder) {
  const std::vector<std::string> want = {
      "HemsUseCaseBlackoutProtection", "HemsUseCaseHeating",        "HemsUseCaseCharging",
      "HemsUseCasePv",                 "HemsUseCaseBattery",        "HemsUseCaseHeatingRod",
      "HemsUseCaseSwitch",             "HemsUseCaseDynamicEPricing", "HemsUseCaseWashingMachine",
      "HemsUseCaseAvoidZeroCompensation"};
  std::vector<std::string> got;
  for (auto uc : ALL_HEMS_USE_CASES) got.emplace_back(value(uc));
  EXPECT_EQ(got, want);
  // Some members have short names such as Pv, and repr prints "HemsUseCase.Name". For
  // HemsUseCaseWashingMachine the name equals its value.
  EXPECT_EQ(repr(HemsUseCase::Pv), "HemsUseCase.Pv");
  EXPECT_EQ(name(HemsUseCase::HemsUseCaseWashingMachine), value(HemsUseCase::HemsUseCaseWashingMachine));
}

TEST(HemsUseCase, EnabledOnlyByTheExactString) {
  // An empty list enables nothing.
  EXPECT_FALSE(is_enabled(HemsUseCase::Pv, {}));
  // A lower-cased text, a bare name and an unknown text match nothing. The duplicated Battery text
  // still enables only Battery.
  const std::vector<std::string> list = {"hemsusecasepv", "Pv",           "HemsUseCaseUnknown",
                                         "HemsUseCaseBattery", "HemsUseCaseBattery"};
  for (auto uc : ALL_HEMS_USE_CASES)
    EXPECT_EQ(is_enabled(uc, list), uc == HemsUseCase::Battery) << value(uc);
  EXPECT_TRUE(is_enabled(HemsUseCase::Pv, {"HemsUseCasePv"}));
}
