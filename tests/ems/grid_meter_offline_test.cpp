// The grid meter offline, through the energy manager: nymea reports the
// meter's `connected` state false (a meter whose Wi-Fi dropped) for 10 s,
// then true again, then false once more.
//
// The figure: how often each "NTP is not connected" error (event codes 95 to
// 101: the power-flow manager and the six PV-surplus controllers of the full
// household) is logged in those 10 s. The safe state is applied every cycle
// all the same: the message still shows each cycle at debug, and the heat
// pump that takes a surplus keeps being told -500 W. When the meter is back,
// one info line per condition says so; when it drops again, every error is
// logged again.
#include <cstdio>
#include <map>
#include <string>

#include "ems_rig.hpp"

namespace tavrik::emstest {
namespace {

constexpr const char* OFFLINE_TEXT = "NTP is not connected";

// The codes of the conditions, with the logger each one is logged by.
const std::map<long long, std::string> FAULT_CODES = {
    {95, "prio_power_flow_manager.PrioPowerFlowManager"},
    {96, "BatteryController"},
    {97, "CPController"},
    {98, "PVSurplusHPController"},
    {99, "SGReadyHPController"},
    {100, "HeatingRodController"},
    {101, "SwitchController"},
};

// What was logged over a stretch of cycles.
struct Stretch {
  int cycles = 0;
  std::map<long long, std::size_t> errors;  // error records per code 95..101
  std::size_t offline_lines = 0;            // records naming the condition, any level
  std::size_t ended = 0;                    // "No longer the case: NTP is not connected ..."
  std::size_t lines = 0;                    // records at info and above

  Stretch& operator+=(const Stretch& o) {
    for (const auto& [code, n] : o.errors) errors[code] += n;
    offline_lines += o.offline_lines;
    ended += o.ended;
    lines += o.lines;
    return *this;
  }
};

class GridMeterOffline : public EmsRig {
 protected:
  // Runs the cycles of `seconds` (none for 0) and counts what was logged
  // since the last count.
  Stretch run_for(double seconds) {
    Stretch s;
    const double end = clock.now() + seconds;
    while (clock.now() < end) {
      EXPECT_TRUE(ems->cycle());  // sleeps its half second on the manual clock
      ++s.cycles;
    }
    for (const auto& e : cap->entries()) {
      const std::string& m = e.record.message;
      if (e.record.levelno >= logging::INFO) ++s.lines;
      if (m.find(OFFLINE_TEXT) == std::string::npos) continue;
      ++s.offline_lines;
      if (m.starts_with("No longer the case: ") && e.record.levelno == logging::INFO) ++s.ended;
      if (e.record.levelno == logging::ERROR && e.record.code &&
          FAULT_CODES.contains(*e.record.code)) {
        ++s.errors[*e.record.code];
      }
    }
    cap->clear();
    return s;
  }
  void meter_connected(bool connected) { fake.set_state_value(GRID, "connected", connected); }

  logging::ScopedCapture cap{"tavrik", logging::DEBUG};
};

TEST_F(GridMeterOffline, EachConditionIsLoggedWhenItStartsAndWhenItEnds) {
  start();
  run_for(2.0);

  meter_connected(false);
  Stretch offline = run_for(10.0);
  std::printf("grid meter offline for 10 s: %zu lines at info and above;", offline.lines);
  for (const auto& [code, logger] : FAULT_CODES) {
    std::printf(" E%04lld %zu", code, offline.errors[code]);
  }
  std::printf("\n");
  for (const auto& [code, logger] : FAULT_CODES) {
    SCOPED_TRACE(logger);
    EXPECT_EQ(offline.errors[code], 1u);
  }
  // Every condition is met (and its safe state applied) every cycle.
  EXPECT_GE(offline.offline_lines, FAULT_CODES.size() * static_cast<std::size_t>(offline.cycles));
  EXPECT_EQ(fake.state_value(HP_PV, "actualPvSurplus"), json(-500.0));
  EXPECT_EQ(offline.ended, 0u);

  // Back for good: one info line per condition once the meter has stayed
  // back for the hold time, well within 30 s.
  meter_connected(true);
  const Stretch back = run_for(30.0);
  EXPECT_EQ(back.ended, FAULT_CODES.size());
  EXPECT_EQ(back.offline_lines, FAULT_CODES.size());  // those info lines, nothing else

  meter_connected(false);
  Stretch again = run_for(10.0);
  for (const auto& [code, logger] : FAULT_CODES) {
    SCOPED_TRACE(logger);
    EXPECT_EQ(again.errors[code], 1u);
  }
  EXPECT_EQ(again.ended, 0u);
}

// A weak Wi-Fi link: the meter drops every other cycle for 10 minutes. Each
// cycle without the meter still applies the safe state, but a condition that
// comes back within the hold time after it ended is the same condition: each
// error is logged once, and its "No longer the case" line comes once the meter
// has stayed back, not at every return.
TEST_F(GridMeterOffline, AMeterThatDropsEveryOtherCycleIsLoggedOnce) {
  start();
  run_for(2.0);

  Stretch flapping;
  const double end = clock.now() + 600.0;
  std::size_t safe_cycles = 0;
  for (bool connected = false; clock.now() < end; connected = !connected) {
    meter_connected(connected);
    EXPECT_TRUE(ems->cycle());
    ++flapping.cycles;
    if (!connected) safe_cycles += fake.state_value(HP_PV, "actualPvSurplus") == json(-500.0);
    // Counted as it goes: ten minutes of debug lines are many to keep.
    if (flapping.cycles % 100 == 0) flapping += run_for(0.0);
  }
  flapping += run_for(0.0);
  std::size_t errors = 0;
  for (const auto& [code, n] : flapping.errors) errors += n;
  std::printf("grid meter dropping every other cycle for 10 min (%d cycles): %zu errors 95-101, "
              "%zu \"No longer the case\" lines\n",
              flapping.cycles, errors, flapping.ended);
  for (const auto& [code, logger] : FAULT_CODES) {
    SCOPED_TRACE(logger);
    EXPECT_EQ(flapping.errors[code], 1u);
  }
  EXPECT_EQ(flapping.ended, 0u);
  EXPECT_EQ(safe_cycles, static_cast<std::size_t>(flapping.cycles / 2));  // every offline cycle

  meter_connected(true);
  Stretch back = run_for(30.0);
  EXPECT_EQ(back.ended, FAULT_CODES.size());
  for (const auto& [code, logger] : FAULT_CODES) EXPECT_EQ(back.errors[code], 0u) << logger;
}

}  // namespace
}  // namespace tavrik::emstest
