// The grid meter's states record: required and optional phases, `connected`.
#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "tavrik/devices/energy_meter.hpp"

using namespace tavrik;
using namespace tavrik::devices;
using namespace tavrik::devtest;

namespace {

// Only phase A is present. currentPower is given as the int -350 to show that it is read as a
// double.
json single_phase_meter() {
  return {{"totalEnergyConsumed", val("m1", 12345.6)}, {"totalEnergyProduced", val("m2", 6543.2)},
          {"currentPower", val("m3", -350)},           {"currentPhaseA", val("m4", 1.5)},
          {"voltagePhaseA", val("m5", 230.0)},         {"currentPowerPhaseA", val("m6", -350.0)}};
}

TEST(EnergyMeterTest, SinglePhaseMeterRefreshesWithPhasesBAndCNone) {
  const auto s = EnergyMeterStates::from_named(single_phase_meter());
  EXPECT_DOUBLE_EQ(s.currentPower.value, -350.0);
  EXPECT_TRUE(s.currentPowerPhaseA.has_value());
  EXPECT_FALSE(s.currentPhaseB || s.currentPhaseC || s.voltagePhaseB || s.voltagePhaseC ||
               s.currentPowerPhaseB || s.energyConsumedPhaseC);
  EXPECT_FALSE(s.connected.has_value());  // no state: counts as connected for its readers
}

// Each of the five is removed in turn; phase A is required even though phases B and C are
// optional.
TEST(EnergyMeterTest, EachRequiredStateIsNeeded) {
  for (const char* missing : {"totalEnergyConsumed", "totalEnergyProduced", "currentPower",
                              "currentPhaseA", "voltagePhaseA"}) {
    json named = single_phase_meter();
    named.erase(missing);
    EXPECT_THROW(EnergyMeterStates::from_named(named), ValidationError) << missing;
  }
}

TEST(EnergyMeterTest, HouseholdMeterThroughTheRegistry) {
  FakeRegistry reg;
  auto& meter = reg.manager->add<EnergyMeter>(GRID_METER);
  reg.manager->update_devices();
  EXPECT_EQ(reg.manager->get_ntp(), &meter);
  ASSERT_TRUE(meter.states().connected.has_value());
  EXPECT_TRUE(meter.states().connected->value);
  EXPECT_DOUBLE_EQ(meter.states().currentPower.value, 350.0);
  // The record declares 19 fields, required and optional together.
  EXPECT_EQ(meter.states().field_names().size(), 19u);

  reg.fake.set_state_value(GRID_METER, "connected", false);
  reg.manager->update_devices();
  EXPECT_FALSE(meter.states().connected->value);
}

}  // namespace
