// Clock steps in the middle of a cycle, as a gateway without a real-time
// clock sees them when time sync arrives: the wall clock jumps forward by an
// hour, days or years, or back by seconds or minutes. After the step, normal
// cycles plan at most once, ask the cloud optimizer only for that plan, keep
// measuring their own duration (so the health report stays quiet), and a
// heat pump's raised-level runtime grows by the time that really passed.
#include "ems_rig.hpp"
#include "ems_test_support.hpp"
#include "tavrik/controllers/heat_pump_controller.hpp"

namespace tavrik::emstest {
namespace {

struct Step {
  const char* name;
  double seconds;  // how far the wall clock jumps
  bool new_day;    // the step lands on another local date
  int plans;       // plans the cycles after the step make
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class ClockSteps : public EmsRig, public ::testing::WithParamInterface<Step> {
 protected:
  controllers::SGReadyHPController& sg_ready() {
    for (controllers::BaseController* c : ems->controllers()) {
      if (auto* hp = dynamic_cast<controllers::SGReadyHPController*>(c)) return *hp;
    }
    throw std::runtime_error("no SG-Ready controller");
  }
};

constexpr int BEFORE = 20;  // cycles before the step, the first one included
constexpr int AFTER = 40;   // cycles after the step's cycle

TEST_P(ClockSteps, NormalCyclesGoOnAfterTheStep) {
  const Step& step = GetParam();
  charging()["optimizationMode"] = 1;  // PV_OPTIMIZED: every plan asks the cloud optimizer
  build();
  // A controller that runs last in every cycle steps the clock when told to.
  auto* probe = ems->add_controller<ems_test::ProbeController>(*ems->get_ntp());
  bool step_now = false;
  probe->on_update = [&] {
    if (step_now) clock.step(step.seconds);
    step_now = false;
  };
  // The heat pump reports a raised level in every cycle, whatever it was sent.
  auto cycle = [&] {
    fake.set_state_value(HP_SG, "sgReadyMode", "Standard");
    return ems->cycle();
  };

  for (int i = 0; i < BEFORE; ++i) ASSERT_TRUE(cycle());
  const std::size_t requests_per_plan = opti.server.count();
  ASSERT_GT(requests_per_plan, 0u);
  const DateTime landing = DateTime::local_from_timestamp(clock.now() + step.seconds);
  pv.set_range(landing.add_days(-1), landing.add_days(2));

  logging::ScopedCapture cap("tavrik.ems", logging::INFO);
  step_now = true;
  ASSERT_TRUE(cycle());
  ems->next_health_report_time = 0;  // the next cycle reports, the step's cycle counted
  for (int i = 0; i < AFTER; ++i) ASSERT_TRUE(cycle());

  EXPECT_EQ(static_cast<int>(count_message(*cap, "Rescheduling")), step.plans);
  // The first plan's requests, at most, for each plan (results may come from the cache).
  EXPECT_LE(opti.server.count() - requests_per_plan, requests_per_plan * step.plans);
  EXPECT_TRUE(coded(*cap, 15).empty()) << "a plan failed";
  // Every cycle took its 0.5 s of sleep, the step's cycle too.
  EXPECT_DOUBLE_EQ(ems->loop_duration_monitor.mean().value(), 0.5);
  EXPECT_EQ(count_message(*cap, "Mean Loop Duration: 0.50 seconds"), 1u);
  EXPECT_TRUE(coded(*cap, 17).empty()) << "Loop duration is high";
  // Raised for every cycle's 0.5 s (the first accounting adds nothing); on a
  // new date the count starts again with the first cycle after the step.
  const int counted = step.new_day ? AFTER : BEFORE + AFTER;
  EXPECT_DOUBLE_EQ(sg_ready()._today_high_seconds, counted * 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    ForwardAndBack, ClockSteps,
    ::testing::Values(Step{"forward_1h", 3600.0, false, 0},
                      Step{"forward_10_days", 10 * 86400.0, true, 1},
                      Step{"forward_50_years", 50 * 365.25 * 86400.0, true, 1},
                      // 08:00:10 back to 07:59:40, before the period's start.
                      Step{"back_30s", -30.0, false, 1},
                      Step{"back_30min", -1800.0, false, 1}),
    [](const ::testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrik::emstest
