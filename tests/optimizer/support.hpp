// Shared helpers of the optimizer tests: a stand-in energy manager, a
// private temporary folder, and a fixture with a manual clock, the fake
// cloud optimizer and public PV services, and a client pointed at them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/scratch_dir.hpp"
#include "fakes/fake_http.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/private_file.hpp"
#include "tavrik/optimizer/slot_time.hpp"
#include "tavrik/optimizer/tav_opt.hpp"

namespace tavrik::opttest {

using optimizer::OptimizerEmsView;
using optimizer::TavOpt;
using optimizer::TavOptOptions;

class TestEms : public OptimizerEmsView {
 public:
  const std::vector<DateTime>& slots() const override { return slot_list; }
  bool use_case_charging() const override { return charging; }

  std::vector<DateTime> slot_list;
  bool charging = false;
};

// `n` naive local slot starts, 15 minutes apart on the clock face.
inline std::vector<DateTime> period(const DateTime& start, int n = 96) {
  std::vector<DateTime> out;
  for (int i = 0; i < n; ++i) out.push_back(optimizer::add_wall_minutes(start, 15LL * i));
  return out;
}

// A private folder below the system's temporary folder, removed at the end.
class TempDir : public testing::ScratchDir {
 public:
  TempDir() : ScratchDir("tavrik-opt"), path(dir()) {}
  std::string read(const std::string& name) const { return read_private_file(file(name), 64 << 20); }

  const std::string path;
};

// A PV configuration record as nymea sends it.
inline json pv_config(double kw_peak, double lat = 48.14, double lon = 11.58, json roof_pitch = 30.0,
                      json alignment = 180.0) {
  return {{"pvThingId", "a0000000-0000-4000-a000-000000000002"},
          {"latitude", lat},
          {"longitude", lon},
          {"roofPitch", std::move(roof_pitch)},
          {"alignment", std::move(alignment)},
          {"kwPeak", kw_peak},
          {"controllableLocalSystem", true}};
}

// 2024-06-01 (CEST): the plan at 10:07:42 covers 10:00 to 09:45 the next day.
inline const DateTime PLAN_START{2024, 6, 1, 10, 0, 0};
inline const DateTime PLAN_TIME{2024, 6, 1, 10, 7, 42};

class OptimizerTest : public ::testing::Test {
 protected:
  OptimizerTest() : clock(PLAN_TIME.timestamp()), scoped(clock) {
    ems.slot_list = period(PLAN_START);
    pv.set_range(DateTime{2024, 6, 1, 0, 0, 0}, DateTime{2024, 6, 3, 0, 0, 0});
  }

  TavOptOptions options() const {
    TavOptOptions o;
    o.files_dir = dir.path;
    o.public_pv_url = pv.base_url();
    o.post_timeout_s = 5.0;
    o.get_timeout_s = 5.0;
    return o;
  }

  std::unique_ptr<TavOpt> make_client(bool test_forecast = false, std::string file = "",
                                      std::optional<std::string> user = "opti-user",
                                      std::optional<std::string> password = "s3cret") {
    return std::make_unique<TavOpt>(opti.base_url(), std::move(user), std::move(password), 900, &ems,
                                    test_forecast, std::move(file), options());
  }

  // Ready for update_all: planning start and PV configurations set.
  std::unique_ptr<TavOpt> planned_client(std::vector<json> pv_confs = {pv_config(9.8)}) {
    auto client = make_client();
    client->set_forecast_start(PLAN_START);
    client->set_photovoltaic_confs(std::move(pv_confs));
    return client;
  }

  ManualClock clock;
  ScopedClock scoped;
  TempDir dir;
  fakes::FakeOptimizerService opti;
  fakes::FakePvForecastService pv;
  TestEms ems;
};

// Messages of captured records with this code.
inline std::vector<std::string> coded(const logging::CaptureHandler& cap, long long code) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries()) {
    if (e.record.code && *e.record.code == code) out.push_back(e.record.message);
  }
  return out;
}

}  // namespace tavrik::opttest
