// The QEMU engine's wall times (a benchmark, never a timed test): a whole
// `boot` and a whole `reset cold`, QEMU's start to its end, and one round
// trip through the mailbox (the host posts, the guest answers). Run:
//   build/qemu/smmreset_qemu_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "qemu/engine/qemu_session.h"
#include "tools/platform/platform.h"

namespace {

void LoadOnQemu(sim::Platform& p, benchmark::State& state) {
  sim::LoadOptions o;
  o.engine = sim::EngineKind::Qemu;
  sim::LoadedCopy& c = p.Load(o);
  if (!c.copy || c.status != EFI_SUCCESS) state.SkipWithError(("the copy did not load: " + c.error).c_str());
}

void Boot(benchmark::State& state) {
  for (auto _ : state) {
    sim::Platform p;
    LoadOnQemu(p, state);
    for (sim::Phase ph : {sim::Phase::EndOfDxe, sim::Phase::DxeSmmReadyToLock, sim::Phase::SmmReadyToLock,
                          sim::Phase::ReadyToBoot, sim::Phase::ExitBootServices})
      if (p.Phase(ph) != sim::Outcome::Returned) state.SkipWithError("a phase did not return");
  }
}
BENCHMARK(Boot)->Unit(benchmark::kMillisecond)->UseRealTime();

void ResetCold(benchmark::State& state) {
  for (auto _ : state) {
    sim::Platform p;
    LoadOnQemu(p, state);
    if (p.CallResetSystem(EfiResetCold) != sim::Outcome::ColdReset) state.SkipWithError("no cold reset");
  }
}
BENCHMARK(ResetCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// One host message and its answer: the guest reads an MSR (outside SMM) and
// answers; QEMU runs while the benchmark runs.
void MailboxRoundTrip(benchmark::State& state) {
  sim::Platform p;
  std::shared_ptr<void> keep;
  std::string error;
  qemu::Session* s = qemu::Session::For(&p.machine, &p.firmware, &p.runner, &keep, &error);
  if (!s) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(s->ReadMsr(0x1B));
}
BENCHMARK(MailboxRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
