// One step of the plant model over the simulated household, as a closed-loop
// run calls it after every control cycle: 0.5 s of simulated time (five
// sub-steps), the set-points read from the fake nymea and the measured states
// written back. The car charges and the PV follows a trace, so every step
// writes; the trace goes to a sink that keeps nothing.
//
//   Step/no trace    the model alone
//   Step/CSV trace   with the CSV trace written to a string stream
#include <benchmark/benchmark.h>

#include <sstream>

#include "sim/fake_nymea.hpp"
#include "sim/paths.hpp"
#include "sim/plant_model.hpp"
#include "tavrik/core/clock.hpp"

namespace {

using namespace tavrik;
using namespace tavrik::fakes;

const std::string HOUSEHOLD = tavrik::sim::households_dir() + "/household_sim.json";

void run(benchmark::State& state, bool csv) {
  ManualClock clock{1700000000.0};
  ScopedClock scoped{clock};
  FakeNymea fake = FakeNymea::from_household_file(HOUSEHOLD);
  PlantModel plant(fake, PlantModel::plant_section(HOUSEHOLD));
  json trace = json::array();
  for (int t = 0; t <= 600; t += 10) trace.push_back({t, 4000 + (t % 60) * 50});
  plant.load_scenario(Scenario::from_json(
      {{"startTime", "12:00"},
       {"events",
        {{{"at", 0}, {"type", "car"}, {"plugged", true}, {"soc", 20}},
         {{"at", 0}, {"type", "pv"}, {"trace", trace}}}}}));
  const std::string wallbox = "b0000000-0000-4000-a000-000000000009";
  fake.set_state_value(wallbox, "power", true);
  std::ostringstream out;
  if (csv) plant.write_trace(out);
  for (auto _ : state) {
    clock.advance(0.5);
    plant.step();
    if (out.tellp() > (1 << 20)) out.str({});
  }
}

void BM_Step(benchmark::State& state) { run(state, false); }
void BM_StepWithCsvTrace(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_Step);
BENCHMARK(BM_StepWithCsvTrace);
