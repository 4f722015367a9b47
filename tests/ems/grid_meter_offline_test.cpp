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
};

class GridMeterOffline : public EmsRig {
 protected:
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

  meter_connected(true);
  const Stretch back = run_for(2.0);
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

}  // namespace
}  // namespace tavrik::emstest
