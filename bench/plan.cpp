// One plan of the cloud optimizer client, with the fake services on
// 127.0.0.1 answering at once:
//
//   Plan          update_all() + gen_cp_schedule() for 96 slots and two PV
//                 configurations: PV forecast from the disk cache (after the
//                 first plan), standard load profile, request records, dump
//                 files, optimisation request and answer, schedule and CSV.
//                 Includes the loopback HTTP round trips (two or three per
//                 plan) and the fakes' own work.
//   PlanWork/n    the client's own work for n slots without HTTP: PV merge,
//                 conversion and interpolation from the cache files, request
//                 records and body text, answer parsing and schedule
//                 conversion. Reported with its complexity in n, which must
//                 stay linear (or n log n).
//
// The "tavrik" logger is at WARNING, so debug lines cost only the level check.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/fake_http.hpp"
#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/text.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/optimizer/slot_time.hpp"
#include "tavrik/optimizer/tav_opt.hpp"

using namespace tavrik;
using namespace tavrik::optimizer;

namespace {

class Ems : public OptimizerEmsView {
 public:
  const std::vector<DateTime>& slots() const override { return list; }
  bool use_case_charging() const override { return true; }
  std::vector<DateTime> list;
};

const DateTime START{2024, 6, 1, 10, 0, 0};

json pv_config(double kwp, double alignment) {
  return {{"pvThingId", "a0000000-0000-4000-a000-000000000002"},
          {"latitude", 48.14},
          {"longitude", 11.58},
          {"roofPitch", 30.0},
          {"alignment", alignment},
          {"kwPeak", kwp},
          {"controllableLocalSystem", true}};
}

// Fakes, handler, folder and a client planning `slots` slots.
struct Setup {
  explicit Setup(int slots)
      : clock(DateTime{2024, 6, 1, 10, 7, 42}.timestamp()),
        scoped(clock),
        fake(fakes::FakeNymea::from_household_file(sim::households_dir() + "/household_full.json")),
        nycli(fake) {
    logging::get_logger("tavrik").set_level(logging::WARNING);
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    for (int i = 0; i < slots; ++i) ems.list.push_back(add_wall_minutes(START, 15LL * i));
    pv.set_range(DateTime{2024, 6, 1, 0, 0, 0}, add_wall_minutes(START, 15LL * slots + 24 * 60));
    nycli.handshake();
    handler = std::make_unique<BrenvoltEnergyConfigHandler>(nycli);
    handler->cp_max_power = 11.04;
    handler->cp_min_power = 4.14;
    handler->cp_phase_count = 3;
    handler->charging_energy_needed = 12.0;
    TavOptOptions options;
    options.files_dir = dir;
    options.public_pv_url = pv.base_url();
    client = std::make_unique<TavOpt>(opti.base_url(), "user", "secret", 900, &ems, false, "", options);
    client->brenvolt_config = handler.get();
    client->set_forecast_start(START);
    client->set_photovoltaic_confs({pv_config(9.8, 180.0), pv_config(4.2, 90.0)});
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  ManualClock clock;
  ScopedClock scoped;
  std::string dir;
  fakes::FakeOptimizerService opti;
  fakes::FakePvForecastService pv;
  fakes::FakeNymea fake;
  fakes::InProcessNymeaClient nycli;
  std::unique_ptr<BrenvoltEnergyConfigHandler> handler;
  Ems ems;
  std::unique_ptr<TavOpt> client;
};

void BM_Plan(benchmark::State& state) {
  Setup s(96);
  s.client->update_all();  // fills the PV cache
  for (auto _ : state) {
    s.client->update_all();
    benchmark::DoNotOptimize(s.client->gen_cp_schedule());
  }
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMillisecond);

void BM_PlanWork(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Setup s(n);
  s.client->update_all();
  const std::string answer = json_text(*s.client->opti_out);
  for (auto _ : state) {
    s.client->gen_slots();
    s.client->update_pv_forecast_public();  // from the cache files
    s.client->e_demand_conf.set_slots(s.client->slots_forecast());
    s.client->prepare_confs();
    benchmark::DoNotOptimize(json_text(s.client->opti_conf->get_json()));
    s.client->opti_out = parse_ordered_json(answer);
    benchmark::DoNotOptimize(s.client->gen_cp_schedule());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_PlanWork)->RangeMultiplier(4)->Range(96, 96 * 16)->Unit(benchmark::kMicrosecond)->Complexity();

}  // namespace
