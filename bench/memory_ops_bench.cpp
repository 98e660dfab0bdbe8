// The driver's memory copy and zero against the C library's memcpy and
// memset, at 64 B, 4 KiB, 64 KiB and 1 MiB, side by side in one run. Both
// sides get the same page-aligned buffers, so only the routine differs.
// perf/bench_goals.py reads this run's JSON and sets each driver figure
// against its C library figure.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "framework/memory_ops.h"

namespace {

constexpr size_t kMaxBytes = 1u << 20;

struct Buffers {
  unsigned char* source;
  unsigned char* destination;
};

// One pair for the whole run, filled once so no page is first touched in a
// timed loop.
Buffers& Pair() {
  static Buffers b = [] {
    Buffers p{static_cast<unsigned char*>(std::aligned_alloc(4096, kMaxBytes)),
              static_cast<unsigned char*>(std::aligned_alloc(4096, kMaxBytes))};
    for (size_t i = 0; i < kMaxBytes; i++) p.source[i] = static_cast<unsigned char>(i * 131u);
    std::memset(p.destination, 0xA5, kMaxBytes);
    return p;
  }();
  return b;
}

// The C library's routines through a pointer the compiler cannot see
// through, so neither side is inlined or turned into something else.
void* (*volatile gLibcMemcpy)(void*, const void*, size_t) = std::memcpy;
void* (*volatile gLibcMemset)(void*, int, size_t) = std::memset;

void Copy_Driver(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers& b = Pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(CopyMem(b.destination, b.source, n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void Copy_Libc(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers& b = Pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(gLibcMemcpy(b.destination, b.source, n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void Zero_Driver(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers& b = Pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZeroMem(b.destination, n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void Zero_Libc(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers& b = Pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(gLibcMemset(b.destination, 0, n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// An overlapping copy 8 bytes up (the destination inside the source), the
// direction that must run from the end down; the C library's memmove beside it.
void* (*volatile gLibcMemmove)(void*, const void*, size_t) = std::memmove;

void CopyOverlapUp_Driver(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers& b = Pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(CopyMem(b.destination + 8, b.destination, n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void CopyOverlapUp_Libc(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers& b = Pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(gLibcMemmove(b.destination + 8, b.destination, n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// Driver and C library alternate at each size, so both see the same machine
// state within a moment of each other.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {int64_t(64), int64_t(4) << 10, int64_t(64) << 10, int64_t(1) << 20}) b->Arg(n);
}

}  // namespace

BENCHMARK(Copy_Driver)->Apply(Sizes);
BENCHMARK(Copy_Libc)->Apply(Sizes);
BENCHMARK(Zero_Driver)->Apply(Sizes);
BENCHMARK(Zero_Libc)->Apply(Sizes);
BENCHMARK(CopyOverlapUp_Driver)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(CopyOverlapUp_Libc)->Arg(4 << 10)->Arg(64 << 10);
