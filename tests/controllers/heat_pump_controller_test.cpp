// The heat pump controller base: the class factory, construction from the
// chosen class, the `ems_initialized` announcement with replay, and cleanup
// leaving no receiver behind.
#include "tavrik/controllers/heat_pump_controller.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "heat_pump_rig.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/devices/switch.hpp"

namespace tavrik::controllers {
namespace {

using hptest::HeatPumpRig;
using hptest::PV_HEAT_PUMP;
using hptest::SG_HEAT_PUMP;

// When a device has both interfaces, smartgridheatpump wins. Neither interface gives a ValueError,
// and other interfaces are ignored.
TEST(HPControllerFactory, ChoosesTheClassFromTheInterfaces) {
  struct Case {
    std::vector<std::string> interfaces;
    std::optional<HPControllerClass> expected;  // none: ValueError
  };
  const std::vector<Case> cases = {
      {{"smartgridheatpump", "heatpump"}, HPControllerClass::SGReadyHPController},
      {{"pvsurplusheatpump", "limitableconsumer"}, HPControllerClass::PVSurplusHPController},
      {{"pvsurplusheatpump", "smartgridheatpump"}, HPControllerClass::SGReadyHPController},
      {{"heatpump", "smartmeterconsumer"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.interfaces));
    devices::HeatPump hp("hp");
    hp.interfaces = c.interfaces;
    if (c.expected) {
      EXPECT_EQ(HPController::hp_controller_class_factory(hp), *c.expected);
    } else {
      // Try/catch rather than EXPECT_THROW, so the message can be checked as well. An exception of
      // another type escapes and fails the test.
      try {
        (void)HPController::hp_controller_class_factory(hp);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' "
                     "interface.");
      }
    }
  }
}

TEST(HPControllerFactory, RefusesADeviceOfAnotherKind) {
  devices::Switch sw("sw");
  sw.interfaces = {"smartgridheatpump"};  // the kind is tested before any interface
  try {
    (void)HPController::hp_controller_class_factory(sw);
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class HeatPump.");
  }
  // The constructor refuses it too, and leaves the device unbound.
  try {
    (void)make_hp_controller(HPControllerClass::PVSurplusHPController, sw, HeatingConfiguration{});
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class HeatPump.");
  }
  EXPECT_EQ(sw.controller, nullptr);
}

TEST(HPControllerFactory, BuildsTheChosenClassForTheHouseholdsHeatPumps) {
  HeatPumpRig rig;
  // For each heat pump, the built controller names the class the factory chose, binds itself to
  // the device, and keeps a configuration equal to the household's record.
  for (auto* hp : {&rig.sg, &rig.pv}) {
    const HPControllerClass cls = HPController::hp_controller_class_factory(*hp);
    auto ctrl = make_hp_controller(cls, *hp, rig.config(hp->nymea_thing_id), nullptr);
    EXPECT_EQ(ctrl->class_name(), hp_controller_class_name(cls));
    EXPECT_EQ(hp->controller, ctrl.get());
    EXPECT_EQ(ctrl->heating_config, rig.config(hp->nymea_thing_id));
  }
  EXPECT_EQ(hp_controller_class_name(HPController::hp_controller_class_factory(rig.sg)),
            "SGReadyHPController");
  EXPECT_EQ(hp_controller_class_name(HPController::hp_controller_class_factory(rig.pv)),
            "PVSurplusHPController");
}

TEST(HPControllerFactory, OptimizationModeTextsRoundTrip) {
  for (auto mode : {HPOptimizationMode::OptimizationModePVSurplus,
                    HPOptimizationMode::OptimizationModeDynamicPricing,
                    HPOptimizationMode::OptimizationModeOff}) {
    // Each mode's text parses back to the same mode.
    EXPECT_EQ(hp_optimization_mode_from(value(mode)), mode);
  }
  // Parsing is exact: a difference only in letter case is rejected.
  EXPECT_THROW(hp_optimization_mode_from("OptimizationModePvSurplus"), ValueError);
}

// --- ems_initialized ------------------------------------------------------------------------

TEST(HPControllerEmsInitialized, FollowsTheAnnouncementWithReplay) {
  HeatPumpRig rig;  // announced false
  // A baseline, since other receivers may already be registered.
  const std::size_t receivers = signals::ems_initialized.receivers();

  SGReadyHPController during_setup(rig.sg, rig.config(SG_HEAT_PUMP));
  // Built while the last announcement was false.
  EXPECT_FALSE(during_setup._ems_initialized);
  signals::ems_initialized.send({}, true);
  EXPECT_TRUE(during_setup._ems_initialized);

  // Built after the announcement: initialised at once.
  PVSurplusHPController later(rig.pv, rig.config(PV_HEAT_PUMP));
  // Built after a true announcement: the flag takes that value at construction.
  EXPECT_TRUE(later._ems_initialized);
  // Each controller adds one receiver.
  EXPECT_EQ(signals::ems_initialized.receivers(), receivers + 2);

  // After cleanup the flag no longer follows.
  later.cleanup();
  during_setup.cleanup();
  // Cleanup removes both receivers.
  EXPECT_EQ(signals::ems_initialized.receivers(), receivers);
  signals::ems_initialized.send({}, false);
  // The false announcement no longer reaches them, so both flags stay true.
  EXPECT_TRUE(during_setup._ems_initialized);
  EXPECT_TRUE(later._ems_initialized);
}

TEST(HPControllerEmsInitialized, ADestroyedControllerLeavesNoReceiver) {
  HeatPumpRig rig;
  const std::size_t ems_receivers = signals::ems_initialized.receivers();
  const std::size_t slot_receivers = signal("currentSlot_changed").receivers();
  {
    // Only this priced SG-Ready controller with a tariff also listens for slot changes, hence +1
    // there against +2 here.
    SGReadyHPController priced(
        rig.sg, rig.config(SG_HEAT_PUMP, {{"optimizationMode", "OptimizationModeDynamicPricing"}}),
        &rig.tariff);
    PVSurplusHPController pv(rig.pv, rig.config(PV_HEAT_PUMP));
    EXPECT_EQ(signals::ems_initialized.receivers(), ems_receivers + 2);
    EXPECT_EQ(signal("currentSlot_changed").receivers(), slot_receivers + 1);
  }  // destroyed without cleanup
  // Destruction alone removes every receiver the controllers added.
  EXPECT_EQ(signals::ems_initialized.receivers(), ems_receivers);
  EXPECT_EQ(signal("currentSlot_changed").receivers(), slot_receivers);
  signals::ems_initialized.send({}, true);  // reaches nobody
  // An announcement and a slot change after destruction reach none of the destroyed controllers.
  rig.next_slot(0.1, -50);
}

}  // namespace
}  // namespace tavrik::controllers
