// The planning period and its slots: slot times and the index in wall-clock
// quarter hours, `slot_changed`, the per-slot PV-excess means, a daylight
// saving change, and a current time outside the period.
#include <gtest/gtest.h>

#include "ems_test_support.hpp"
#include "tavrik/core/signals.hpp"
#include "tavrik/devices/energy_meter.hpp"

namespace tavrik::ems_test {
namespace {

using logging::DEBUG;
using logging::WARNING;

TEST(EmsSlots, TimestampsAndSlots) {
  const DateTime start = local_dt(2026, 6, 10, 14, 0);
  struct Row {
    int duration;
    int len_intervals;
    std::size_t count;
    DateTime last;
  };
  const std::vector<Row> rows = {
      {24, 60, 24, local_dt(2026, 6, 11, 13, 0)},
      {24, 15, 96, local_dt(2026, 6, 11, 13, 45)},
      {24, 7, 192, local_dt(2026, 6, 11, 12, 17)},  // 8 per hour, 22 h 17 min after the start
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.len_intervals);
    const std::vector<DateTime> ts = EMS::_gen_timestamps(start, row.duration, row.len_intervals);
    ASSERT_EQ(ts.size(), row.count);
    EXPECT_EQ(ts.front(), start);
    EXPECT_EQ(wall_clock_difference(ts[1], ts[0]), row.len_intervals * 60.0);
    EXPECT_EQ(ts.back(), row.last);
  }
  EXPECT_EQ(EMS::_gen_timestamps(start), EMS::_gen_timestamps(start, 24, 60));
  EmsEnv env;
  auto ems = env.make_ems();
  EXPECT_EQ(ems->_gen_slots(start), EMS::_gen_timestamps(start, 24, 15));
}

TEST(EmsSlots, TheIndexCountsQuarterHoursFromThePeriodStart) {
  EmsEnv env;
  auto ems = env.make_ems();  // period from 14:00
  struct Row {
    double at;
    long long index;
  };
  const std::vector<Row> rows = {
      {local_ts(2026, 6, 10, 13, 59, 59.999), -1},
      {local_ts(2026, 6, 10, 14, 0, 0), 0},
      {local_ts(2026, 6, 10, 14, 14, 59.999), 0},
      {local_ts(2026, 6, 10, 14, 15, 0), 1},
      {local_ts(2026, 6, 11, 13, 59, 59), 95},
      {local_ts(2026, 6, 11, 14, 0, 0), 96},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(EMS::ts2string(row.at));
    env.clock.set(row.at);
    EXPECT_EQ(ems->_get_current_slot_idx(), row.index);
  }
}

// The full household as the runner sets it up, whose first cycle (the first
// plan) runs at `first_cycle`.
struct Planned {
  explicit Planned(double first_cycle, json household = full_household()) : env(household, first_cycle) {
    ems = env.set_up();
    signals::slot_changed.connect(listener, "probe", [this](const std::any&, const std::any&) {
      ++slot_changes;
    });
    EXPECT_TRUE(ems->cycle());
  }
  ~Planned() { signals::slot_changed.disconnect(listener, "probe"); }

  // One cycle at local time `at`.
  void cycle_at(double at) {
    env.clock.set(at);
    EXPECT_TRUE(ems->cycle()) << EMS::ts2string(at);
  }

  EmsEnv env;
  std::unique_ptr<EMS> ems;
  Trackable listener;
  int slot_changes = 0;
};

TEST(EmsSlots, APlanSendsNoSlotChangeAndEveryNewQuarterHourExactlyOne) {
  Planned p(local_ts(2026, 6, 10, 14, 7, 31));
  EXPECT_EQ(p.ems->current_period_start, local_dt(2026, 6, 10, 14, 0));
  EXPECT_EQ(p.ems->slots().size(), 96u);
  EXPECT_EQ(p.ems->_current_slot, local_dt(2026, 6, 10, 14, 0));
  EXPECT_EQ(p.slot_changes, 0);

  const std::vector<std::pair<double, int>> steps = {
      {local_ts(2026, 6, 10, 14, 14, 59.5), 0}, {local_ts(2026, 6, 10, 14, 15, 0), 1},
      {local_ts(2026, 6, 10, 14, 20, 0), 1},    {local_ts(2026, 6, 10, 14, 29, 59.5), 1},
      {local_ts(2026, 6, 10, 14, 30, 0), 2},
  };
  for (const auto& [at, changes] : steps) {
    p.cycle_at(at);
    EXPECT_EQ(p.slot_changes, changes) << EMS::ts2string(at);
  }
  EXPECT_EQ(p.ems->_current_slot, local_dt(2026, 6, 10, 14, 30));
  // A second plan in the same quarter hour sends none either.
  p.ems->_trigger_rescheduling();
  p.cycle_at(local_ts(2026, 6, 10, 14, 31, 0));
  EXPECT_EQ(p.slot_changes, 2);
  EXPECT_EQ(p.ems->current_period_start, local_dt(2026, 6, 10, 14, 30));
  // A plan in the cycle that crosses a boundary keeps that boundary's signal.
  p.ems->_trigger_rescheduling();
  p.cycle_at(local_ts(2026, 6, 10, 14, 45, 0.2));
  EXPECT_EQ(p.ems->current_period_start, local_dt(2026, 6, 10, 14, 45));
  EXPECT_EQ(p.slot_changes, 3);
  p.cycle_at(local_ts(2026, 6, 10, 14, 45, 0.7));
  EXPECT_EQ(p.slot_changes, 3);
}

TEST(EmsSlots, NeighboursOfTheFirstAndLastSlot) {
  Planned p(local_ts(2026, 6, 10, 14, 0, 10));
  logging::ScopedCapture capture("tavrik.ems", DEBUG);
  EXPECT_FALSE(p.ems->_get_previous_slot());
  EXPECT_EQ(p.ems->_get_next_slot(), local_dt(2026, 6, 10, 14, 15));
  p.env.clock.set(local_ts(2026, 6, 11, 13, 50, 0));
  EXPECT_EQ(p.ems->_get_previous_slot(), local_dt(2026, 6, 11, 13, 30));
  EXPECT_EQ(p.ems->_get_current_slot(), local_dt(2026, 6, 11, 13, 45));
  EXPECT_EQ(capture->count_code(22), 0u);
  EXPECT_FALSE(p.ems->_get_next_slot());
  EXPECT_TRUE(capture->has_code(22, WARNING));
  EXPECT_EQ(count_message(*capture, "End of period reached"), 1u);
}

TEST(EmsSlots, PvExcessMeansOfTheCurrentPeriodOnly) {
  Planned p(local_ts(2026, 6, 10, 14, 7, 31));
  const DateTime slot = local_dt(2026, 6, 10, 14, 0);
  ASSERT_EQ(p.ems->energy_logs.size(), 96u);
  // The first cycle sampled once after its plan; two more samples.
  p.env.fake.set_state_value(thing(1), "currentPower", -1500.0);
  p.cycle_at(local_ts(2026, 6, 10, 14, 8, 0));
  p.cycle_at(local_ts(2026, 6, 10, 14, 9, 0));
  const MeanAggregator* mean = p.ems->energy_log(slot);
  ASSERT_NE(mean, nullptr);
  EXPECT_EQ(mean->count(), 3);
  EXPECT_EQ(p.ems->energy_log(local_dt(2026, 6, 10, 14, 15))->count(), 0);

  // A second plan in the same quarter hour starts every mean afresh.
  p.ems->_trigger_rescheduling();
  p.cycle_at(local_ts(2026, 6, 10, 14, 10, 0));
  EXPECT_EQ(p.ems->energy_log(slot)->count(), 1);
  EXPECT_EQ(p.ems->energy_log(slot)->mean().value(), p.ems->get_solar_excess());

  // Plans on later days replace the slots: the means never pile up.
  for (int day = 11; day <= 14; ++day) {
    p.cycle_at(local_ts(2026, 6, day, 14, 10, 0));
    EXPECT_EQ(p.ems->current_period_start, local_dt(2026, 6, day, 14, 0));
    EXPECT_EQ(p.ems->energy_logs.size(), 96u);
    EXPECT_EQ(p.ems->energy_log(slot), nullptr);
  }
}

TEST(EmsSlots, WithoutThePvUseCaseNoMeansAreKept) {
  json household = full_household();
  household["energy"]["availableUseCases"] = json::array({"HemsUseCaseHeating"});
  EmsEnv env(household);
  auto ems = env.make_ems();
  ems->add_device(std::make_unique<devices::EnergyMeter>(thing(1)));
  ASSERT_TRUE(ems->cycle());
  EXPECT_EQ(ems->slots().size(), 96u);
  EXPECT_TRUE(ems->energy_logs.empty());
  ems->_write_energy_logs();
  EXPECT_TRUE(ems->energy_logs.empty());
}

TEST(EmsSlots, OnTheSpringForwardDayTheSlotsSpanTwentyFourWallClockHours) {
  // 2026-03-29: the clocks go from 02:00 to 03:00.
  Planned p(local_ts(2026, 3, 29, 0, 0, 5));
  const auto& slots = p.ems->slots();
  ASSERT_EQ(slots.size(), 96u);
  EXPECT_EQ(slots[8], local_dt(2026, 3, 29, 2, 0));
  EXPECT_EQ(slots[12], local_dt(2026, 3, 29, 3, 0));
  EXPECT_EQ(slots.back(), local_dt(2026, 3, 29, 23, 45));
  EXPECT_EQ(p.ems->current_period_end, local_dt(2026, 3, 30, 0, 0));

  p.cycle_at(local_ts(2026, 3, 29, 1, 59, 59));
  EXPECT_EQ(p.ems->_get_current_slot_idx(), 7);
  p.cycle_at(local_ts(2026, 3, 29, 3, 0, 0));  // one real hour later
  EXPECT_EQ(p.ems->_get_current_slot_idx(), 12);
  EXPECT_EQ(p.ems->_get_current_slot(), local_dt(2026, 3, 29, 3, 0));
  const double planned = p.ems->last_schedule_update;
  p.cycle_at(local_ts(2026, 3, 29, 23, 59, 59));
  EXPECT_EQ(p.ems->_get_current_slot_idx(), 95);
  EXPECT_EQ(p.ems->last_schedule_update, planned) << "23 real hours: no plan due by the clock";

  // Midnight is only 23 real hours after the start, but the period is over:
  // a plan is made at once, and nothing fails on the way.
  p.cycle_at(local_ts(2026, 3, 30, 0, 0, 0));
  EXPECT_GT(p.ems->last_schedule_update, planned);
  EXPECT_EQ(p.ems->current_period_start, local_dt(2026, 3, 30, 0, 0));
  EXPECT_EQ(p.ems->_get_current_slot_idx(), 0);
}

TEST(EmsSlots, ACurrentTimeOutsideThePeriodMakesAPlanDue) {
  {
    // No slots before the first plan: a plan is due.
    EmsEnv env;
    auto fresh = env.make_ems();
    EXPECT_TRUE(fresh->slots().empty());
    EXPECT_FALSE(fresh->_get_current_slot());
    EXPECT_TRUE(fresh->_is_time_to_reschedule());
  }
  Planned p(local_ts(2026, 6, 10, 14, 7, 31));
  EXPECT_FALSE(p.ems->_is_time_to_reschedule());

  // The clock set back before the period start.
  p.env.clock.set(local_ts(2026, 6, 10, 13, 40, 0));
  EXPECT_FALSE(p.ems->_get_current_slot());
  EXPECT_NO_THROW(p.ems->_write_energy_logs());
  p.cycle_at(local_ts(2026, 6, 10, 13, 40, 0));
  EXPECT_EQ(p.ems->current_period_start, local_dt(2026, 6, 10, 13, 30));
  EXPECT_EQ(p.ems->_get_current_slot(), local_dt(2026, 6, 10, 13, 30));
}

}  // namespace
}  // namespace tavrik::ems_test
