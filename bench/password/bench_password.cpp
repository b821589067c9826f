// What a web interface password costs the station: the slow check of a
// stored hash (paid once per browser and per wrong password) and the
// remembered check every later request of that browser pays.
#include <benchmark/benchmark.h>

#include "common/password_hash.h"

namespace {

void BM_VerifyStoredHash(benchmark::State& state) {
  const std::string stored = zf::hashPassword("Open-Sesame7");
  for (auto _ : state) benchmark::DoNotOptimize(zf::verifyPassword(stored, "Open-Sesame7"));
  state.counters["iterations"] = zf::kPasswordIterations;
}
BENCHMARK(BM_VerifyStoredHash)->Unit(benchmark::kMillisecond);

void BM_RememberedPassword(benchmark::State& state) {
  zf::PasswordCheck check(zf::hashPassword("Open-Sesame7"));
  if (!check.matches("Open-Sesame7")) state.SkipWithError("the right password was refused");
  for (auto _ : state) benchmark::DoNotOptimize(check.matches("Open-Sesame7"));
}
BENCHMARK(BM_RememberedPassword)->Unit(benchmark::kMicrosecond);

void BM_WrongPassword(benchmark::State& state) {
  zf::PasswordCheck check(zf::hashPassword("Open-Sesame7"));
  check.matches("Open-Sesame7");
  for (auto _ : state) benchmark::DoNotOptimize(check.matches("Open-Sesame8"));
}
BENCHMARK(BM_WrongPassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
