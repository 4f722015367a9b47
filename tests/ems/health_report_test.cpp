// The periodic health report: the charge point, the mean cycle duration and
// the battery discharging into the grid.
#include "ems_rig.hpp"
#include "tavrik/devices/charge_point.hpp"

namespace tavrik::emstest {
namespace {

// Tests the energy manager's periodic health report through the EmsRig fixture, with its settable
// clock and fake backend. add_logs builds power-log entries a minute apart. report_now makes the
// report due at once. mean_lines counts the INFO lines that carry the mean loop duration. The
// tests cover when the report first runs and then repeats, the warning for a high mean duration,
// the charge-point checks that stop the report before its mean line, and the check for the battery
// discharging into the grid, which reads the battery's and the grid's recent power logs.
class HealthReport : public EmsRig {
 protected:
  // Power-log entries of a thing, one per minute back from now.
  void add_logs(json& entries, const std::string& id, const std::vector<json>& powers) {
    // The first entry is 30 s old and each next one 60 s older, so three entries sit at 30, 90 and
    // 150 s back.
    double age = 30;
    for (const json& p : powers) {
      entries.push_back({{"thingId", id},
                         {"timestamp", clock.now() - age},
                         {"currentPower", p},
                         {"sampleRate", "SampleRate1Min"}});
      age += 60;
    }
  }
  void report_now() {
    // A due time of 0 lies before any clock value, so _health_report runs its checks now; as the
    // charge-point test shows, the report moves the due time to now + 300.
    ems->next_health_report_time = 0;
    ems->_health_report();
  }
  std::size_t mean_lines(const logging::CaptureHandler& cap) {
    std::size_t n = 0;
    // rfind with position 0 only matches at the start, so this is a prefix test, and the bool adds
    // 0 or 1 to the count.
    for (const auto& m : messages_at(cap, logging::INFO)) n += m.rfind("Mean Loop Duration: ", 0) == 0;
    return n;
  }
};

TEST_F(HealthReport, FirstCycleThenEvery300Seconds) {
  logging::ScopedCapture cap("tavrik.ems", logging::INFO);
  start();
  // start() runs the first cycle, which reports at once with no durations recorded yet, so the
  // mean is 0.00 and no code 17 appears.
  EXPECT_EQ(count_message(*cap, "Mean Loop Duration: 0.00 seconds"), 1u);
  EXPECT_TRUE(coded(*cap, 17).empty());

  const double first = ems->next_health_report_time;
  // After the first report the next one is due 300 s after the start time.
  EXPECT_DOUBLE_EQ(first, T0_LOCAL.timestamp() + 300);
  ASSERT_TRUE(ems->cycle());
  clock.set(first);
  // The report needs the clock strictly past the due time, so a cycle at exactly that time logs no
  // second mean line.
  ASSERT_TRUE(ems->cycle());  // at the due time itself: not yet
  EXPECT_EQ(mean_lines(*cap), 1u);
  ASSERT_TRUE(ems->cycle());  // the first cycle later than the due time
  // Each cycle sleeps half a second, which gives a mean of 0.50 s over the recorded cycles.
  EXPECT_EQ(count_message(*cap, "Mean Loop Duration: 0.50 seconds"), 1u);
}

TEST_F(HealthReport, LoopDurationWarningAboveOneSecond) {
  start();
  struct Case {
    std::vector<double> durations;
    std::string line;
    bool warns;
  };
  // The mean of 0.5 and 1.5 is exactly 1.00 and gives no warning. Only a mean above one second,
  // such as 1.01, logs code 17.
  const Case cases[] = {
      {{0.5, 1.5}, "Mean Loop Duration: 1.00 seconds", false},
      {{1.01}, "Mean Loop Duration: 1.01 seconds", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh aggregator keeps the durations of the cycles run by start() out of the mean.
    ems->loop_duration_monitor = MeanAggregator();
    for (double d : c.durations) ems->loop_duration_monitor.add(d);
    logging::ScopedCapture cap("tavrik.ems", logging::INFO);
    report_now();
    EXPECT_EQ(count_message(*cap, c.line), 1u);
    EXPECT_EQ(coded(*cap, 17), c.warns ? std::vector<std::string>{"Loop duration is high: 1.01 seconds"}
                                       : std::vector<std::string>{});
  }
}

TEST_F(HealthReport, ChargePointChecksEndTheReportEarly) {
  start();
  devices::ChargePoint& wallbox = *ems->get_cp();
  controllers::CPController& controller = cp_controller();
  // The charging records and use cases are copied so that each block can put them back before the
  // next one runs.
  const auto charging_records = ems->brenvolt_config()._charging_configs;
  const std::vector<std::string> use_cases = ems->use_cases;

  {  // no charge point
    json record = *charging_records.first();
    // No device has this thing id, so the lookup fails with code 16 and no mean line, yet the next
    // due time still moves to now + 300.
    record["evChargerThingId"] = "b0000000-0000-4000-a000-000000000098";
    ems->brenvolt_config()._charging_configs.store(charging_records.keys().front(), record);
    logging::ScopedCapture cap("tavrik.ems", logging::INFO);
    report_now();
    EXPECT_EQ(coded(*cap, 16), std::vector<std::string>{"No charging point found."});
    EXPECT_EQ(mean_lines(*cap), 0u);
    EXPECT_DOUBLE_EQ(ems->next_health_report_time, clock.now() + 300);
    ems->brenvolt_config()._charging_configs = charging_records;
  }
  {  // no controller
    wallbox.controller = nullptr;
    logging::ScopedCapture cap("tavrik.ems", logging::INFO);
    report_now();
    // The controller is put back right after the report, so the blocks that follow see a wallbox
    // with its controller.
    wallbox.controller = &controller;
    EXPECT_EQ(coded(*cap, 85), std::vector<std::string>{"No CP controller found."});
    EXPECT_EQ(mean_lines(*cap), 0u);
  }
  {  // charging not enabled: no charge point looked for
    // Without the charging use case the unknown charger id is never looked up: there is no code
    // 16, and the report reaches its mean line.
    std::erase(ems->use_cases, "HemsUseCaseCharging");
    json record = *charging_records.first();
    record["evChargerThingId"] = "b0000000-0000-4000-a000-000000000098";
    ems->brenvolt_config()._charging_configs.store(charging_records.keys().front(), record);
    logging::ScopedCapture cap("tavrik.ems", logging::INFO);
    report_now();
    EXPECT_TRUE(coded(*cap, 16).empty());
    EXPECT_EQ(mean_lines(*cap), 1u);
    ems->brenvolt_config()._charging_configs = charging_records;
    ems->use_cases = use_cases;
  }
}

TEST_F(HealthReport, BatteryDischargingIntoTheGrid) {
  start();
  struct Case {
    const char* name;
    std::vector<json> battery, grid;
    std::vector<long long> codes;
    std::string message;
  };
  // Both means must be below -300 W for code 17; a value of exactly -300 W on either side does not
  // count. In "both below", the battery's -450 and -550 average to -500.0 W and the grid gives
  // -400.0 W. An empty battery log gives code 54 and an empty grid log gives code 55. Entries
  // whose power is not a number are dropped, so only -500 W counts.
  const Case cases[] = {
      {"battery at exactly -300 W", {-300.0, -300.0}, {-500.0}, {}, ""},
      {"grid at exactly -300 W", {-500.0}, {-300.0, -300.0}, {}, ""},
      {"both below", {-450.0, -550.0}, {-400.0, -400.0}, {17},
       "Battery is discharging into the grid! Battery production in last 2 minutes: -500.0 W, "
       "NTP surplus: -400.0 W"},
      {"grid importing", {-800.0}, {200.0}, {}, ""},
      {"only grid entries", {}, {-400.0}, {54}, "Battery logs are empty"},
      {"only battery entries", {-500.0}, {}, {55}, "ntp powerlogs are empty"},
      {"entries without a number are skipped", {-500.0, "n/a", nullptr}, {-400.0}, {17},
       "Battery is discharging into the grid! Battery production in last 2 minutes: -500.0 W, "
       "NTP surplus: -400.0 W"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json entries = json::array();
    add_logs(entries, BATTERY, c.battery);
    add_logs(entries, GRID, c.grid);
    // Older than 150 s: not asked for.
    entries.push_back({{"thingId", BATTERY}, {"timestamp", clock.now() - 200}, {"currentPower", -5000.0}});
    fake.set_power_logs(entries);
    logging::ScopedCapture cap("tavrik.ems");
    ems->check_battery_grid_discharge();
    std::vector<long long> codes;
    std::string message;
    // Every record with an event code is gathered, and the message kept is the one from the last
    // such record.
    for (const auto& e : cap->entries()) {
      if (e.record.code) {
        codes.push_back(*e.record.code);
        message = e.record.message;
      }
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(message, c.message);
    if (!c.codes.empty() && c.codes[0] == 17) {
      EXPECT_TRUE(cap->has_code(17, logging::ERROR));
    }
  }
  // The request checked is the last one the loop sent: both things, one-minute samples, from 150 s
  // back and no upper bound.
  const auto request = fake.calls("TavrikEnergy.GetThingPowerLogs").back().params;
  EXPECT_EQ(request["thingIds"], (json{BATTERY, GRID}));
  EXPECT_EQ(request["sampleRate"], "SampleRate1Min");
  EXPECT_DOUBLE_EQ(request["from"].get<double>(), clock.now() - 150);
  EXPECT_FALSE(request.contains("to"));
}

TEST_F(HealthReport, NoBatteryNoCheckAndAFailingRequestIsSkipped) {
  start();
  const std::size_t requests = fake.calls("TavrikEnergy.GetThingPowerLogs").size();
  const auto battery_records = ems->brenvolt_config()._battery_configs;
  // With no battery configuration the check returns before any request and logs nothing.
  ems->brenvolt_config()._battery_configs = {};
  {
    logging::ScopedCapture cap("tavrik.ems");
    ems->check_battery_grid_discharge();
    EXPECT_TRUE(cap->entries().empty());
    EXPECT_EQ(fake.calls("TavrikEnergy.GetThingPowerLogs").size(), requests);
  }
  ems->brenvolt_config()._battery_configs = battery_records;

  // With the fake failing the power-log request, a due report inside a cycle logs code 24 once
  // instead of code 54, and the cycle still succeeds. The second cycle confirms the manager goes
  // on running.
  fake.inject_error("TavrikEnergy.GetThingPowerLogs", "power logs unavailable");
  ems->next_health_report_time = 0;
  logging::ScopedCapture cap("tavrik.ems", logging::INFO);
  EXPECT_TRUE(ems->cycle());
  ASSERT_EQ(coded(*cap, 24).size(), 1u);
  EXPECT_TRUE(coded(*cap, 54).empty());
  EXPECT_TRUE(ems->cycle());
}

}  // namespace
}  // namespace tavrik::emstest
