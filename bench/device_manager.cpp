// The device registry's refresh, update_devices(), for the full household
// (13 devices of all eleven kinds: 27 requests per refresh).
//
//   Canned/parsed   nymea's replies come from canned message texts that are
//                   parsed on every call, as the websocket client does: the
//                   registry's own CPU per refresh (request building, reply
//                   parse, status check, filing, record build, diff, signal)
//                   without any socket.
//   Canned/copied   the same with pre-parsed replies (copied per call): the
//                   registry's work without the parse.
//   InProcessFake   through the in-process fake nymea (includes the fake's
//                   own work of answering), for reference.
// In every case the grid meter's currentPower alternates between two values,
// so every refresh diffs all states and sends one change signal to one
// receiver.
#include "sim/paths.hpp"
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "canned_nymea.hpp"
#include "sim/fake_nymea.hpp"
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
#include "tavrik/core/json.hpp"
#include "tavrik/core/log.hpp"
#include "tavrik/core/signals.hpp"

namespace {

using namespace tavrik;
using namespace tavrik::devices;

const std::string HOUSEHOLD = tavrik::sim::households_dir() + "/household_full.json";

std::string thing(int n) { return fmt::format("a0000000-0000-4000-a000-{:012d}", n); }

void register_household(DeviceManager& dm) {
  dm.add<EnergyMeter>(thing(1));
  dm.add<PV>(thing(2));
  dm.add<PV>(thing(3));
  dm.add<Battery>(thing(4));
  dm.add<HeatPump>(thing(5));
  dm.add<HeatPump>(thing(6));
  dm.add<HeatingRod>(thing(7));
  dm.add<Switch>(thing(8));
  dm.add<ChargePoint>(thing(9));
  dm.add<Car>(thing(10));
  dm.add<GridSupport>(thing(11));
  dm.add<DynamicElectricityPricing>(thing(12));
  dm.add<EPEXDataSource>(thing(13));
}

using bench::CannedNymeaClient;

void run_refreshes(benchmark::State& state, bool parse) {
  logging::get_logger("tavrik").set_level(logging::WARNING);
  fakes::FakeNymea fake = fakes::FakeNymea::from_household_file(HOUSEHOLD);
  CannedNymeaClient client(fake, thing(1), -1200.0, parse);
  DeviceManager dm(client);
  register_household(dm);
  dm.update_devices();
  std::size_t signals = 0;
  auto conn = signal("currentPower_changed").connect_scoped([&](const std::any&, const std::any&) {
    ++signals;
  });
  for (auto _ : state) {
    client.flip_meter();
    dm.update_devices();
  }
  state.counters["signals/refresh"] =
      static_cast<double>(signals) / static_cast<double>(state.iterations());
}

void BM_UpdateDevices_CannedParsed(benchmark::State& state) { run_refreshes(state, true); }
void BM_UpdateDevices_CannedCopied(benchmark::State& state) { run_refreshes(state, false); }

// The same 27 requests made directly on the client, without the registry:
// subtracting this from the refresh gives the registry's own work.
void run_requests_only(benchmark::State& state, bool parse) {
  fakes::FakeNymea fake = fakes::FakeNymea::from_household_file(HOUSEHOLD);
  CannedNymeaClient client(fake, thing(1), -1200.0, parse);
  DeviceManager dm(client);
  register_household(dm);
  dm.update_devices();
  for (auto _ : state) {
    client.flip_meter();
    json things = client.get_things();
    benchmark::DoNotOptimize(things);
    for (const auto& d : dm.devices()) {
      json types = client.get_state_types(*d->nymea_thing_class_id);
      RawStateVals vals = client.get_state_vals(d->nymea_thing_id);
      benchmark::DoNotOptimize(types);
      benchmark::DoNotOptimize(vals);
    }
  }
}
void BM_RequestsOnly_CannedParsed(benchmark::State& state) { run_requests_only(state, true); }
void BM_RequestsOnly_CannedCopied(benchmark::State& state) { run_requests_only(state, false); }

void BM_UpdateDevices_InProcessFake(benchmark::State& state) {
  logging::get_logger("tavrik").set_level(logging::WARNING);
  fakes::FakeNymea fake = fakes::FakeNymea::from_household_file(HOUSEHOLD);
  fakes::InProcessNymeaClient client(fake);
  client.handshake();
  DeviceManager dm(client);
  register_household(dm);
  dm.update_devices();
  double power = 350.0;
  for (auto _ : state) {
    state.PauseTiming();
    power = -power;
    fake.set_state_value(thing(1), "currentPower", power);
    fake.clear_logs();
    state.ResumeTiming();
    dm.update_devices();
  }
}

BENCHMARK(BM_UpdateDevices_CannedParsed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateDevices_CannedCopied)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestsOnly_CannedParsed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestsOnly_CannedCopied)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateDevices_InProcessFake)->Unit(benchmark::kMicrosecond);

}  // namespace
