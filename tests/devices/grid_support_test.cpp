// The grid operator's control box: all four states are required.
#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "tavrik/devices/grid_support.hpp"

using namespace tavrik;
using namespace tavrik::devices;
using namespace tavrik::devtest;

namespace {

// lpcValue and lppValue are required even while both limits are inactive. The int 4200 is read as
// a double.
TEST(GridSupportTest, EveryStateIsRequiredEvenWithoutALimitInForce) {
  const json all = {{"isLpcActive", val("g1", false)}, {"lpcValue", val("g2", 4200)},
                    {"isLppActive", val("g3", false)}, {"lppValue", val("g4", 5000.0)}};
  const auto s = GridSupportStates::from_named(all);
  EXPECT_DOUBLE_EQ(s.lpcValue.value, 4200.0);
  for (const char* missing : {"isLpcActive", "lpcValue", "isLppActive", "lppValue"}) {
    json named = all;
    named.erase(missing);
    EXPECT_THROW(GridSupportStates::from_named(named), ValidationError) << missing;
  }
}

// A change to isLpcActive fires isLpcActive_changed once, with the box as sender and true as the
// value.
TEST(GridSupportTest, HouseholdControlBoxThroughTheRegistry) {
  FakeRegistry reg;
  auto& box = reg.manager->add<GridSupport>(GRID_SUPPORT);
  reg.manager->update_devices();
  EXPECT_FALSE(box.states().isLpcActive.value);
  EXPECT_DOUBLE_EQ(box.states().lppValue.value, 5000.0);

  // The recorder is attached after the first refresh, so only the change is seen.
  SignalRecorder rec;
  rec.watch("isLpcActive_changed");
  reg.fake.set_state_value(GRID_SUPPORT, "isLpcActive", true);
  reg.manager->update_devices();
  ASSERT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(rec.deliveries[0].sender, &box);
  EXPECT_TRUE(std::any_cast<bool>(rec.deliveries[0].value));
}

}  // namespace
