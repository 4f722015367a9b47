// Cost of the daemon's text forms, used on every published state and log line.
#include <benchmark/benchmark.h>

#include "tavrik/core/text.hpp"

static void BM_float_repr(benchmark::State& state) {
  double v = 4158.25;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrik::repr(v));
    v += 0.125;
  }
}
BENCHMARK(BM_float_repr);

static void BM_json_text_96_slots(benchmark::State& state) {
  tavrik::ordered_json j = tavrik::ordered_json::object();
  for (int i = 0; i < 96; ++i) j["2026-12-14T00:00:00+01:00#" + std::to_string(i)] = 0.1234 * i;
  for (auto _ : state) benchmark::DoNotOptimize(tavrik::json_text(j));
}
BENCHMARK(BM_json_text_96_slots);
