// The PV controller against the fake nymea: which limit actions each kind of
// inverter receives for no limit, a limit of 0 W and a positive limit, cycle
// after cycle.
#include "tavrik/controllers/pv_controller.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devices/device_test_support.hpp"
#include "tavrik/core/errors.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"

namespace tavrik::controllers {
namespace {

using devtest::PV_GARAGE;
using devtest::PV_SOUTH;
using Actions = std::vector<std::pair<std::string, json>>;

const std::vector<std::string> EXPORT = {"limitgridexport"};
const std::vector<std::string> PRODUCER = {"limitableproducer"};
const std::vector<std::string> BOTH = {"limitableproducer", "limitgridexport"};
const std::vector<std::string> NEITHER = {"solarinverter"};

// One PV inverter of the household on the fake, refreshed before every cycle
// as the energy manager does.
struct PVHome : devtest::FakeRegistry {
  explicit PVHome(const std::string& thing_id) : pv(manager->add<devices::PV>(thing_id)) {
    manager->update_devices();
  }

  // One control cycle: refresh, then update(); answers the actions it caused.
  Actions cycle(PVController& ctrl, std::optional<std::vector<std::string>> interfaces = {}) {
    manager->update_devices();
    if (interfaces) pv.interfaces = *interfaces;
    fake.clear_logs();
    ctrl.update();
    Actions out;
    for (const auto& a : fake.action_log()) {
      EXPECT_TRUE(a.accepted) << a.state_name << " " << a.thing_error;
      out.emplace_back(a.state_name, a.value);
    }
    return out;
  }

  devices::PV& pv;
};

struct LimitCase {
  const char* name;
  std::string thing;
  std::vector<std::string> interfaces;
  std::optional<double> limit;
  Actions first;   // the first cycle (the inverter's limit is off before it)
  Actions later;   // every later cycle
  std::string debug;  // the controller's debug line, "" for none
};

// A case prints as its name, not as a dump of its bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class PVLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PVLimitTest, SendsTheLimitEveryCycle) {
  const LimitCase& c = GetParam();
  PVHome home(c.thing);
  PVController ctrl(home.pv);
  home.pv.lpp_pv_limit = c.limit;
  logging::ScopedCapture cap("tavrik.controllers", logging::DEBUG);
  EXPECT_EQ(home.cycle(ctrl, c.interfaces), c.first);
  EXPECT_EQ(home.cycle(ctrl, c.interfaces), c.later);
  EXPECT_EQ(home.cycle(ctrl, c.interfaces), c.later);
  const std::vector<std::string> expected_debug =
      c.debug.empty() ? std::vector<std::string>{}
                      : std::vector<std::string>{c.debug, c.debug, c.debug};
  EXPECT_EQ(cap->messages(), expected_debug);
}

INSTANTIATE_TEST_SUITE_P(
    InterfaceByLimit, PVLimitTest,
    ::testing::Values(
        LimitCase{"export_4950", PV_SOUTH, EXPORT, 4950.0,
                  {{"enableExportLimit", true}, {"exportLimit", 4950.0}},
                  {{"exportLimit", 4950.0}},
                  "PV is limited to 4950.0 W."},
        LimitCase{"export_0_is_a_limit", PV_SOUTH, EXPORT, 0.0,
                  {{"enableExportLimit", true}, {"exportLimit", 0.0}},
                  {{"exportLimit", 0.0}},
                  "PV is limited to 0.0 W."},
        LimitCase{"export_none", PV_SOUTH, EXPORT, std::nullopt,
                  {{"enableExportLimit", false}},
                  {{"enableExportLimit", false}},
                  ""},
        LimitCase{"producer_3000", PV_GARAGE, PRODUCER, 3000.0,
                  {{"activateLpp", true}, {"powerLimitProducer", 3000.0}},
                  {{"powerLimitProducer", 3000.0}},
                  "PV " + PV_GARAGE + " is limited to 3000.0 W."},
        LimitCase{"producer_0_is_a_limit", PV_GARAGE, PRODUCER, 0.0,
                  {{"activateLpp", true}, {"powerLimitProducer", 0.0}},
                  {{"powerLimitProducer", 0.0}},
                  "PV " + PV_GARAGE + " is limited to 0.0 W."},
        LimitCase{"producer_none", PV_GARAGE, PRODUCER, std::nullopt,
                  {{"activateLpp", false}},
                  {{"activateLpp", false}},
                  ""},
        // An inverter with both interfaces is driven by its export limit only.
        LimitCase{"both_4950", PV_SOUTH, BOTH, 4950.0,
                  {{"enableExportLimit", true}, {"exportLimit", 4950.0}},
                  {{"exportLimit", 4950.0}},
                  "PV is limited to 4950.0 W."},
        LimitCase{"both_none", PV_SOUTH, BOTH, std::nullopt,
                  {{"enableExportLimit", false}},
                  {{"enableExportLimit", false}},
                  ""},
        LimitCase{"neither_4950", PV_SOUTH, NEITHER, 4950.0, {}, {}, ""},
        LimitCase{"neither_none", PV_GARAGE, NEITHER, std::nullopt, {}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PVController, MissingLimitStatesAreReportedOnceAndSkipped) {
  // The garage inverter has no export-limit states.
  PVHome home(PV_GARAGE);
  PVController ctrl(home.pv);
  home.pv.lpp_pv_limit = 2000.0;
  logging::ScopedCapture cap("tavrik.controllers", logging::DEBUG);
  EXPECT_EQ(home.cycle(ctrl, EXPORT), Actions{});
  EXPECT_EQ(home.cycle(ctrl, EXPORT), Actions{});
  home.pv.lpp_pv_limit = std::nullopt;
  EXPECT_EQ(home.cycle(ctrl, EXPORT), Actions{});
  EXPECT_EQ(cap->count_code(102), 1u);
  EXPECT_EQ(cap->messages(logging::ERROR),
            std::vector<std::string>{"PV " + PV_GARAGE +
                                     " lists the interface limitgridexport but has no "
                                     "enableExportLimit state. Cannot apply its limit."});
  // Driven normally again through the interface it has.
  EXPECT_EQ(home.cycle(ctrl, PRODUCER), (Actions{{"activateLpp", false}}));
}

TEST(PVController, RefusesOtherDevices) {
  devices::Switch sw("s");
  try {
    PVController ctrl(sw);
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class PV.");
  }
  EXPECT_EQ(sw.controller, nullptr);
}

}  // namespace
}  // namespace tavrik::controllers
