// The update step of one control cycle on the full household (13 things of
// every kind), and each of its four parts alone:
//
//   ConfigPoll      BrenvoltEnergyConfigHandler::update_all()   (14 requests)
//   UpdateDevices   DeviceManager::update_devices()             (27 requests)
//   UpdateLimits    LimitTier::update_limits()
//   PowerFlow       PrioPowerFlowManager::update()
//   Step            the four in this order, as the energy manager runs them.
//
// The registry holds one device per thing; the controllable devices have
// controller doubles (tests/fakes/controller_doubles.hpp), the PIDs are the
// real ones. The grid meter's currentPower alternates between import and
// export on every refresh, so each refresh diffs all states and sends a change
// signal, and the power-flow manager hands a control power down its list
// every cycle. The clock is manual and advances 0.5 s per cycle.
//
// Replies come from:
//   Canned   message texts recorded once from the fake nymea and parsed on
//            every call, as the websocket client does: the daemon's own CPU
//            per step without socket or fake.
//   Fake     the in-process fake nymea (includes the fake's own work of
//            answering and its call log), for reference.
// Limits:
//   off      the control box as in the fixture: no import or export limit
//            (the usual case);
//   on       import limit 4200 W and export limit 5000 W active: both passes
//            of the grid-limit tier run fully.
//
// The "tavrik" logger is at WARNING, so debug and info lines cost only the
// level check.
//
// BM_EmsCycle is one whole cycle of the energy manager (`EMS::cycle()`) on the
// same household, set up as the daemon's runner does it (real controllers,
// the grid-limit tier, the power-flow manager), after its first cycle: the
// update step, the plan when one is due, state and heartbeat, the health
// report every 300 s, the charging-session record, every controller's inputs
// and update(), the published flags, the change checks and the slot steps.
// The cycle's 0.5 s sleep only advances the manual clock. BM_EmsMemory runs
// {source, cycles} cycles after a warm-up (a day of cycles holds one or two
// plans) and reports the growth of the resident set and the heap.
//
// BM_Memory runs a fixed number of steps after a warm-up and reports the
// resident set size and the heap in use after the warm-up and their growth
// over the run (rss_warm_kB, rss_growth_kB, heap_warm_B, heap_growth_B); run
// it alone (it takes minutes) with
//   bench_control_cycle --benchmark_filter=Memory
// The test stand-ins' own records are emptied every 64 steps (see
// Household::forget_records).
#include "sim/paths.hpp"
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fakes/controller_doubles.hpp"
#include "canned_nymea.hpp"
#include "sim/fake_nymea.hpp"
#include "tavrik/core/clock.hpp"
#include "tavrik/controllers/base_controller.hpp"
#include "tavrik/daemon/runner.hpp"
#include "tavrik/devices/device_manager.hpp"
#include "tavrik/devices/battery.hpp"
#include "tavrik/devices/car.hpp"
#include "tavrik/devices/charge_point.hpp"
#include "tavrik/devices/dyn_electricity_pricing.hpp"
#include "tavrik/devices/energy_meter.hpp"
#include "tavrik/devices/epex_data_source.hpp"
#include "tavrik/devices/grid_support.hpp"
#include "tavrik/devices/heat_pump.hpp"
#include "tavrik/devices/heating_rod.hpp"
#include "tavrik/devices/pv.hpp"
#include "tavrik/devices/switch.hpp"
#include "tavrik/nymea/energy_config_handler.hpp"
#include "tavrik/core/json.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/nymea/nymea_client.hpp"
#include "tavrik/power_flow/limit_tier.hpp"
#include "tavrik/power_flow/prio_power_flow_manager.hpp"

namespace {

using namespace tavrik;
using namespace tavrik::devices;

const std::string HOUSEHOLD = tavrik::sim::households_dir() + "/household_full.json";

std::string thing(int n) { return fmt::format("a0000000-0000-4000-a000-{:012d}", n); }

constexpr double METER_IMPORT = 350.0;
constexpr double METER_EXPORT = -1200.0;

using bench::CannedNymeaClient;

enum class Source { Canned, Fake };

// The household with everything the update step needs. Members are declared
// in the order of construction; destruction runs backwards (controllers
// before the registry, handler and registry before the client).
struct Household {
  Household(Source source, bool limits_on)
      : scoped_clock(clock), fake(fakes::FakeNymea::from_household_file(HOUSEHOLD)) {
    logging::get_logger("tavrik").set_level(logging::WARNING);
    if (limits_on) {
      fake.set_state_value(thing(11), "isLpcActive", true);
      fake.set_state_value(thing(11), "isLppActive", true);
    }
    if (source == Source::Canned) {
      auto c = std::make_unique<CannedNymeaClient>(
          fake, thing(1),
          fake.state_value(thing(1), "currentPower").get<double>() == METER_IMPORT ? METER_EXPORT
                                                                                   : METER_IMPORT);
      canned = c.get();
      client = std::move(c);
    } else {
      client = std::make_unique<fakes::InProcessNymeaClient>(fake);
    }
    client->handshake();
    handler = std::make_unique<BrenvoltEnergyConfigHandler>(*client);
    dm = std::make_unique<DeviceManager>(*client);
    meter = &dm->add<EnergyMeter>(thing(1));
    pv_south = &dm->add<PV>(thing(2));
    pv_garage = &dm->add<PV>(thing(3));
    auto& battery = dm->add<Battery>(thing(4));
    auto& sg = dm->add<HeatPump>(thing(5));
    auto& pv_hp = dm->add<HeatPump>(thing(6));
    auto& rod = dm->add<HeatingRod>(thing(7));
    auto& sw = dm->add<Switch>(thing(8));
    auto& cp = dm->add<ChargePoint>(thing(9));
    cp.assigned_car = &dm->add<Car>(thing(10));
    grid = &dm->add<GridSupport>(thing(11));
    dm->add<DynamicElectricityPricing>(thing(12));
    dm->add<EPEXDataSource>(thing(13));
    dm->update_devices();

    battery_ctrl = &control<fakes::BatteryControllerDouble>(battery);
    control<fakes::PVControllerDouble>(*pv_south);
    control<fakes::PVControllerDouble>(*pv_garage);
    sg_ctrl = &control<fakes::SGReadyHPControllerDouble>(sg);
    pv_hp_ctrl = &control<fakes::PVSurplusHPControllerDouble>(pv_hp);
    rod_ctrl = &control<fakes::HeatingRodControllerDouble>(rod);
    switch_ctrl = &control<fakes::SwitchControllerDouble>(sw);
    cp_ctrl = &control<fakes::CPControllerDouble>(cp);
    cp_ctrl->max_power_w = 11000.0;

    tier = std::make_unique<power_flow::LimitTier>(*dm, *grid, *meter,
                                                   std::vector<PV*>{pv_south, pv_garage}, *handler);
    pfm = std::make_unique<PrioPowerFlowManager>(*dm);
  }

  ~Household() {
    if (pfm) pfm->cleanup();
    handler->cleanup();
  }

  template <class Ctrl>
  Ctrl& control(BaseDevice& device) {
    auto c = std::make_unique<Ctrl>(device);
    Ctrl& ref = *c;
    controllers.push_back(std::move(c));
    return ref;
  }

  // New meter values for the next refresh.
  void flip_meter() {
    if (canned != nullptr) {
      canned->flip_meter();
    } else {
      meter_importing = !meter_importing;
      fake.set_state_value(thing(1), "currentPower",
                           meter_importing ? METER_IMPORT : METER_EXPORT);
    }
  }

  void step() {
    clock.advance(0.5);
    flip_meter();
    handler->update_all();
    dm->update_devices();
    tier->update_limits();
    pfm->update();
  }

  // The doubles record every call and the fake logs every request: empty
  // those records now and then (their capacity stays), so that a long run
  // measures the daemon's memory, not the test stand-ins'.
  void forget_records(benchmark::IterationCount i) {
    if (i % 64 != 0) return;
    battery_ctrl->deltas_offered.clear();
    battery_ctrl->prio_soc_indices.clear();
    battery_ctrl->margin_requests.clear();
    rod_ctrl->deltas_offered.clear();
    cp_ctrl->deltas_offered.clear();
    cp_ctrl->shiftable_requests.clear();
    sg_ctrl->shiftable_requests.clear();
    pv_hp_ctrl->shiftable_requests.clear();
    switch_ctrl->shiftable_requests.clear();
    fake.clear_logs();
  }

  ManualClock clock{1781000000.0};
  ScopedClock scoped_clock;
  fakes::FakeNymea fake;
  std::unique_ptr<JsonRpcNymeaClient> client;
  CannedNymeaClient* canned = nullptr;
  bool meter_importing = true;
  std::unique_ptr<BrenvoltEnergyConfigHandler> handler;
  std::unique_ptr<DeviceManager> dm;
  EnergyMeter* meter = nullptr;
  PV* pv_south = nullptr;
  PV* pv_garage = nullptr;
  GridSupport* grid = nullptr;
  std::vector<std::unique_ptr<controllers::BaseController>> controllers;
  fakes::BatteryControllerDouble* battery_ctrl = nullptr;
  fakes::SGReadyHPControllerDouble* sg_ctrl = nullptr;
  fakes::PVSurplusHPControllerDouble* pv_hp_ctrl = nullptr;
  fakes::HeatingRodControllerDouble* rod_ctrl = nullptr;
  fakes::SwitchControllerDouble* switch_ctrl = nullptr;
  fakes::CPControllerDouble* cp_ctrl = nullptr;
  std::unique_ptr<power_flow::LimitTier> tier;
  std::unique_ptr<PrioPowerFlowManager> pfm;
};

Source source_of(const benchmark::State& state) {
  return state.range(0) == 0 ? Source::Canned : Source::Fake;
}
bool limits_of(const benchmark::State& state) { return state.range(1) != 0; }
void label(benchmark::State& state) {
  state.SetLabel(fmt::format("{}, limits {}", source_of(state) == Source::Canned ? "canned" : "fake",
                             limits_of(state) ? "on" : "off"));
}

void BM_Step(benchmark::State& state) {
  Household h(source_of(state), limits_of(state));
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) {
    h.step();
    h.forget_records(state.iterations());
  }
  label(state);
}

void BM_ConfigPoll(benchmark::State& state) {
  Household h(source_of(state), limits_of(state));
  for (auto _ : state) {
    h.handler->update_all();
    h.forget_records(state.iterations());
  }
  label(state);
}

void BM_UpdateDevices(benchmark::State& state) {
  Household h(source_of(state), limits_of(state));
  for (auto _ : state) {
    h.flip_meter();
    h.dm->update_devices();
    h.forget_records(state.iterations());
  }
  label(state);
}

void BM_UpdateLimits(benchmark::State& state) {
  Household h(source_of(state), limits_of(state));
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) {
    h.tier->update_limits();
  }
  label(state);
}

void BM_PowerFlow(benchmark::State& state) {
  Household h(source_of(state), limits_of(state));
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) {
    h.clock.advance(0.5);
    h.pfm->update();
    h.forget_records(state.iterations());
  }
  label(state);
}

// A fixed number of steps in a function of their own, for profilers, e.g.
//   valgrind --tool=callgrind --toggle-collect='*profiled_steps*'
//       bench_control_cycle --benchmark_filter=BM_Profile/limits:1
// (one command; PROFILED_STEPS steps per run, so the Ir per step are the
// collected Ir / PROFILED_STEPS).
constexpr int PROFILED_STEPS = 100;

[[gnu::noinline]] void profiled_steps(Household& h) {
  for (int i = 0; i < PROFILED_STEPS; ++i) h.step();
}

void BM_Profile(benchmark::State& state) {
  Household h(Source::Canned, state.range(0) != 0);
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) profiled_steps(h);
  state.SetLabel(fmt::format("canned, limits {}, {} steps", state.range(0) ? "on" : "off",
                             PROFILED_STEPS));
}

// Resident set size in kB.
long rss_kb() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes of heap in use (allocated and not freed).
double heap_in_use() { return static_cast<double>(mallinfo2().uordblks); }

// {source, limits, steps}: `steps` cycles after a warm-up of 5000. Both
// readings are taken inside the timed loop (entering it allocates too).
// Runs `step(i)` for a warm-up of 5000 and then `steps` more, and reports
// resident size and heap in use after the warm-up and their growth since.
template <class Step>
void measure_memory(benchmark::State& state, long long steps, Step&& step) {
  constexpr int WARM_UP = 5000;
  long rss_warm = 0;
  long rss_end = 0;
  double heap_warm = 0.0;
  double heap_end = 0.0;
  for (auto _ : state) {
    for (int i = 1; i <= WARM_UP; ++i) step(i);
    rss_warm = rss_kb();
    heap_warm = heap_in_use();
    for (long long i = 1; i <= steps; ++i) step(i);
    rss_end = rss_kb();
    heap_end = heap_in_use();
  }
  state.counters["rss_warm_kB"] = static_cast<double>(rss_warm);
  state.counters["rss_growth_kB"] = static_cast<double>(rss_end - rss_warm);
  state.counters["heap_warm_B"] = heap_warm;
  state.counters["heap_growth_B"] = heap_end - heap_warm;
}

void BM_Memory(benchmark::State& state) {
  Household h(source_of(state), limits_of(state));
  measure_memory(state, state.range(2), [&](long long i) {
    h.step();
    h.forget_records(i);
  });
  label(state);
}

// The full household under a whole energy manager.
struct EmsHousehold {
  explicit EmsHousehold(Source source)
      : scoped_clock(clock), fake(fakes::FakeNymea::from_household_file(HOUSEHOLD)) {
    logging::get_logger("tavrik").set_level(logging::WARNING);
    RunnerEnv env;
    char dir[] = "/tmp/tavrik_bench_XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("no temporary folder");
    files_dir = dir;
    env.ems_options.files_dir = files_dir;
    env.ems_options.opti_url = "http://127.0.0.1:1/";
    env.client_factory = [this, source](const NymeaConnectOptions&) -> std::unique_ptr<NymeaClient> {
      if (source == Source::Fake) return std::make_unique<fakes::InProcessNymeaClient>(fake);
      auto c = std::make_unique<CannedNymeaClient>(fake, thing(1), METER_EXPORT);
      canned = c.get();
      return c;
    };
    DaemonOptions args;
    args.host = "127.0.0.1";
    ems = set_up_ems(args, env);
    if (!ems->cycle()) throw std::runtime_error("the first cycle ended the run");
  }
  ~EmsHousehold() {
    if (ems) ems->cleanup();
    ems.reset();
    std::error_code ec;
    std::filesystem::remove_all(files_dir, ec);
  }

  void cycle() {
    if (canned != nullptr) {
      canned->flip_meter();
    } else {
      meter_importing = !meter_importing;
      fake.set_state_value(thing(1), "currentPower", meter_importing ? METER_IMPORT : METER_EXPORT);
    }
    if (!ems->cycle()) throw std::runtime_error("a cycle ended the run");
  }

  void forget_records(benchmark::IterationCount i) {
    if (i % 64 == 0) fake.clear_logs();
  }

  ManualClock clock{1781000000.0};
  ScopedClock scoped_clock;
  fakes::FakeNymea fake;
  std::string files_dir;
  CannedNymeaClient* canned = nullptr;
  bool meter_importing = true;
  std::unique_ptr<EMS> ems;
};

void BM_EmsCycle(benchmark::State& state) {
  EmsHousehold h(source_of(state));
  for (int i = 0; i < 4; ++i) h.cycle();
  for (auto _ : state) {
    h.cycle();
    h.forget_records(state.iterations());
  }
  state.SetLabel(source_of(state) == Source::Canned ? "canned" : "fake");
}

void BM_EmsMemory(benchmark::State& state) {
  EmsHousehold h(source_of(state));
  const auto cycles = state.range(1);
  measure_memory(state, cycles, [&](long long i) {
    h.cycle();
    h.forget_records(i);
  });
  state.SetLabel(fmt::format("{}, {} cycles", source_of(state) == Source::Canned ? "canned" : "fake",
                             cycles));
}

// {source (0 canned, 1 fake), limits (0 off, 1 on)}
#define TAVRIK_CYCLE_ARGS \
  ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"fake", "limits"})->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_Step)->TAVRIK_CYCLE_ARGS;
BENCHMARK(BM_ConfigPoll)->TAVRIK_CYCLE_ARGS;
BENCHMARK(BM_UpdateDevices)->TAVRIK_CYCLE_ARGS;
BENCHMARK(BM_UpdateLimits)->TAVRIK_CYCLE_ARGS;
BENCHMARK(BM_PowerFlow)->TAVRIK_CYCLE_ARGS;
BENCHMARK(BM_EmsCycle)->Arg(0)->Arg(1)->ArgName("fake")->Unit(benchmark::kMicrosecond);
// 345600 cycles: two days of the daemon's clock.
BENCHMARK(BM_EmsMemory)
    ->Args({0, 345600})
    ->ArgNames({"fake", "cycles"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Profile)->Arg(0)->Arg(1)->ArgName("limits")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory)
    ->Args({0, 1, 200000})
    ->Args({1, 1, 200000})
    ->Args({0, 1, 10000})  // short enough for valgrind --tool=massif
    ->ArgNames({"fake", "limits", "steps"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
