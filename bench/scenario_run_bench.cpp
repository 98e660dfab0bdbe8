// A whole `boot` in this process: the built-in scenario run again and again
// through scenario::Run, on each engine and pool mode, as the image fuzz
// target runs its inputs. The figure is the cost of one run from platform
// set-up to the end event, with the report left out.
//
// The script is parsed once outside the timed part; each run builds its own
// platform, loads the copy and ends by dropping the result, so nothing of
// one run reaches the next. The fault-signal handler is held for the whole
// benchmark, as a process that runs one input after another holds it.
#include <benchmark/benchmark.h>

#include <string>

#include "sim/signals/fault_signals.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"

namespace {

void BootInProcess(benchmark::State& state, sim::EngineKind engine, sim::PoolMode pool) {
  scenario::Script script;
  std::string error;
  if (!scenario::LoadScenario({"boot"}, &script, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  scenario::RunOptions options;
  options.engine = engine;
  options.pool = pool;
  const sim::FaultSignalsHeld held;
  for (auto _ : state) {
    scenario::RunResult r = scenario::Run(script, options);
    if (r.exit_status != scenario::ExitCompleted) {
      state.SkipWithError(("the boot did not complete: " + r.error + r.failure).c_str());
      return;
    }
    benchmark::DoNotOptimize(r.platform.get());
  }
}

BENCHMARK_CAPTURE(BootInProcess, hosted, sim::EngineKind::Hosted, sim::PoolMode::Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BootInProcess, hosted_guarded, sim::EngineKind::Hosted, sim::PoolMode::Guarded)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BootInProcess, image, sim::EngineKind::Image, sim::PoolMode::Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BootInProcess, image_guarded, sim::EngineKind::Image, sim::PoolMode::Guarded)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
