// The test forecast file through the energy manager, with avoiding zero
// feed-in compensation on: the battery controller then asks for the forecast
// in every cycle. A file without rows, or one whose PV never falls to zero,
// gives no sunset: error 15 is logged when that starts, at debug while it
// lasts, and once at info when a file with a night replaces it (read at the
// next plan). A file
// without rows is said once as a warning naming the file.
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "ems_rig.hpp"

namespace tavrik::emstest {
namespace {

constexpr const char* NO_SUNSET = "No sunset index found in forecast data";

// A day of 15-minute rows: PV (kW) by `pv(hour)`, 0.4 kW demand.
template <class F>
std::string day_of_rows(F pv) {
  std::string rows;
  for (int q = 0; q < 96; ++q)
    rows += fmt::format("2024-06-01T{:02}:{:02}:00,{},0.4\n", q / 4, q % 4 * 15, pv(q / 4));
  return rows;
}

class TestForecastFile : public EmsRig {
 protected:
  TestForecastFile() {
    add_use_case("HemsUseCaseAvoidZeroCompensation");
    battery_config()["avoidZeroFeedInEnabled"] = true;
    args.test_forecast = true;
    args.forecast_file = files.path + "/forecast.csv";
  }
  void write(const std::string& text) { std::ofstream(args.forecast_file, std::ios::trunc) << text; }

  struct Count {
    std::size_t no_sunset_errors = 0;  // error 15 on the missing sunset
    std::size_t no_sunset_ended = 0;   // "No longer the case: ..." of it
    std::size_t no_rows_warnings = 0;  // the warning naming the file
    std::size_t no_rows_ended = 0;
  };
  // Runs the cycles of `seconds` and counts what was logged.
  Count run_for(double seconds) {
    const double end = clock.now() + seconds;
    while (clock.now() < end) EXPECT_TRUE(ems->cycle());
    Count n;
    for (const auto& e : cap->entries()) {
      const std::string& m = e.record.message;
      const bool ended = e.record.levelno == logging::INFO && m.starts_with("No longer the case: ");
      if (m.find(NO_SUNSET) != std::string::npos) {
        n.no_sunset_errors += e.record.levelno == logging::ERROR && e.record.code == 15;
        n.no_sunset_ended += ended;
      }
      if (m.find("holds no rows") != std::string::npos) {
        const bool names_file = m.find(args.forecast_file) != std::string::npos;
        n.no_rows_warnings += e.record.levelno == logging::WARNING && names_file;
        n.no_rows_ended += ended;
      }
    }
    cap->clear();
    return n;
  }

  logging::ScopedCapture cap{"tavrik", logging::DEBUG};
};

TEST_F(TestForecastFile, AForecastWithoutASunsetIsLoggedOnceAndWhenItEnds) {
  struct Case {
    const char* what;
    std::string file;
    std::size_t no_rows_warnings;
  } cases[] = {
      {"an empty file", "", 1},
      {"PV all day and night", day_of_rows([](int) { return 1.5; }), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.file);
    start();
    const Count lasting = run_for(60.0);
    std::printf("%s, 60 s: %zu errors on the missing sunset\n", c.what, lasting.no_sunset_errors);
    EXPECT_EQ(lasting.no_sunset_errors, 1u);
    EXPECT_EQ(lasting.no_sunset_ended, 0u);
    EXPECT_EQ(lasting.no_rows_warnings, c.no_rows_warnings);

    // A day with a night, read at the next plan: the condition ends, said once.
    write(day_of_rows([](int hour) { return hour >= 6 && hour < 21 ? 2.0 : 0.0; }));
    ems->_trigger_rescheduling();
    const Count after = run_for(60.0);
    EXPECT_EQ(after.no_sunset_errors, 0u);
    EXPECT_EQ(after.no_sunset_ended, 1u);
    EXPECT_EQ(after.no_rows_warnings, 0u);
    EXPECT_EQ(after.no_rows_ended, c.no_rows_warnings);
    TearDown();
  }
}

}  // namespace
}  // namespace tavrik::emstest
