// The driver's memory copy and zero against the C library's memcpy, memset
// and memmove, and against each general-register method alone (the
// candidates of bench/memory_ops_candidates.h), interleaved finely enough
// that a busy machine slows them all alike.
//
// One benchmark per operation and length runs rounds: in each round every
// method times one batch of calls (about 256 KiB of bytes), the methods in
// an order that rotates from round to round. A method's figure is its median
// batch; its ratio to the C library, or the driver's to the best candidate,
// is the median over the rounds of the two batches' ratio in the same round.
// Every routine is called through a pointer the compiler cannot see
// through, on the same buffers, so only the routine differs.
//
// The source is page-aligned, the destination 2 KiB past a page boundary:
// unrelated buffers seldom share their offset in the page, and when they do
// each load waits on the stores before it whose address matches in its low
// 12 bits, which costs a loop of 8-byte moves far more than a routine with a
// fourth as many. MemCopySamePageOffset times that case too.
// perf/bench_goals.py reads the counters from the run's JSON.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/memory_ops_candidates.h"
#include "framework/memory_ops.h"

namespace {

constexpr size_t kMaxBytes = 1u << 20;

struct Buffers {
  unsigned char* source;
  unsigned char* destination;
};

// One pair for the whole run, filled once so no page is first touched in a
// timed batch. The destination has room for a copy at its offset.
Buffers& Pair() {
  static Buffers b = [] {
    Buffers p{static_cast<unsigned char*>(std::aligned_alloc(4096, kMaxBytes + 4096)),
              static_cast<unsigned char*>(std::aligned_alloc(4096, kMaxBytes + 4096))};
    for (size_t i = 0; i < kMaxBytes; i++) p.source[i] = static_cast<unsigned char>(i * 131u);
    std::memset(p.destination, 0xA5, kMaxBytes + 4096);
    return p;
  }();
  return b;
}

using CopyFn = void* (*)(void*, const void*, size_t);
// ZeroMem and the candidates take no fill byte; the C library's memset does.
using ZeroFn = void* (*)(void*, size_t);
using FillFn = void* (*)(void*, int, size_t);

// The general-register loops run up to 4 KiB, past the length where the
// driver leaves them for the string instructions.
constexpr size_t kLoopSizes = 4 << 10;

struct Method {
  const char* name;
  bool candidate;
  CopyFn copy;
  CopyFn overlap_copy;  // for the copy 8 bytes up; null: not timed
  ZeroFn zero;
  FillFn fill;
  size_t max_size;
};

const Method kMethods[] = {
    {"driver", false, CopyMem, CopyMem, ZeroMem, nullptr, kMaxBytes},
    {"libc", false, std::memcpy, std::memmove, nullptr, std::memset, kMaxBytes},
    {"blocks", true, candidates::CopyBlocks, nullptr, candidates::ZeroBlocks, nullptr, kLoopSizes},
    {"string", true, candidates::CopyString, nullptr, candidates::ZeroString, nullptr, kMaxBytes},
    {"loop8", true, candidates::CopyLoop8, nullptr, candidates::ZeroLoop8, nullptr, kLoopSizes},
};

enum class Operation { kCopy, kCopySamePageOffset, kZero, kCopyOverlapUp };

constexpr size_t kDestinationOffset = 2048;

// One batch of `calls` calls, in nanoseconds.
double TimeBatch(const Method& m, Operation op, size_t n, size_t calls) {
  Buffers& b = Pair();
  auto start = std::chrono::steady_clock::now();
  if (op == Operation::kCopy || op == Operation::kCopySamePageOffset) {
    unsigned char* to = b.destination + (op == Operation::kCopy ? kDestinationOffset : 0);
    CopyFn f = m.copy;
    benchmark::DoNotOptimize(f);
    for (size_t i = 0; i < calls; i++) {
      benchmark::DoNotOptimize(f(to, b.source, n));
      benchmark::ClobberMemory();
    }
  } else if (op == Operation::kCopyOverlapUp) {
    CopyFn f = m.overlap_copy;
    benchmark::DoNotOptimize(f);
    for (size_t i = 0; i < calls; i++) {
      benchmark::DoNotOptimize(f(b.destination + 8, b.destination, n));
      benchmark::ClobberMemory();
    }
  } else if (m.zero) {
    ZeroFn f = m.zero;
    benchmark::DoNotOptimize(f);
    for (size_t i = 0; i < calls; i++) {
      benchmark::DoNotOptimize(f(b.destination, n));
      benchmark::ClobberMemory();
    }
  } else {
    FillFn f = m.fill;
    benchmark::DoNotOptimize(f);
    for (size_t i = 0; i < calls; i++) {
      benchmark::DoNotOptimize(f(b.destination, 0, n));
      benchmark::ClobberMemory();
    }
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

constexpr auto kRoundsFor = std::chrono::milliseconds(40);
constexpr size_t kMinRounds = 30;
constexpr size_t kBatchBytes = 256 << 10;

void TimeRounds(benchmark::State& state, Operation op) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<const Method*> methods;
  for (const Method& m : kMethods) {
    bool usable = op == Operation::kCopyOverlapUp ? m.overlap_copy != nullptr : n <= m.max_size;
    if (usable) methods.push_back(&m);
  }
  const size_t calls = std::max<size_t>(1, kBatchBytes / n);
  std::vector<std::vector<double>> batches(methods.size());
  for (auto _ : state) {
    for (const Method* m : methods) TimeBatch(*m, op, n, calls);  // warm up
    auto end = std::chrono::steady_clock::now() + kRoundsFor;
    for (size_t round = 0; round < kMinRounds || std::chrono::steady_clock::now() < end; round++) {
      for (size_t k = 0; k < methods.size(); k++) {
        size_t i = (round + k) % methods.size();
        batches[i].push_back(TimeBatch(*methods[i], op, n, calls));
      }
    }
  }
  const size_t rounds = batches[0].size();
  const double bytes = static_cast<double>(n) * static_cast<double>(calls);
  // Each method's throughput, and its ratio to the C library's in the same
  // round (methods[0] is the driver, methods[1] the C library).
  size_t best = 0;
  double best_rate = 0;
  for (size_t i = 0; i < methods.size(); i++) {
    const double rate = bytes / Median(batches[i]);
    state.counters[methods[i]->name] = rate;  // GB/s: bytes per nanosecond
    std::vector<double> ratio(rounds);
    for (size_t r = 0; r < rounds; r++) ratio[r] = batches[1][r] / batches[i][r];
    state.counters[std::string(methods[i]->name) + "_to_libc"] = Median(ratio);
    if (methods[i]->candidate && rate > best_rate) best = i, best_rate = rate;
  }
  if (best != 0) {
    std::vector<double> ratio(rounds);
    for (size_t r = 0; r < rounds; r++) ratio[r] = batches[best][r] / batches[0][r];
    state.counters["driver_to_best"] = Median(ratio);
    state.SetLabel(std::string("best ") + methods[best]->name);
  }
  state.counters["rounds"] = static_cast<double>(rounds);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {64, 128, 256, 384, 512, 640, 768, 1 << 10, 2 << 10, 4 << 10, 64 << 10, 1 << 20}) b->Arg(n);
  b->Iterations(1)->Unit(benchmark::kMillisecond);
}

void MemCopy(benchmark::State& state) { TimeRounds(state, Operation::kCopy); }
void MemCopySamePageOffset(benchmark::State& state) { TimeRounds(state, Operation::kCopySamePageOffset); }
void MemZero(benchmark::State& state) { TimeRounds(state, Operation::kZero); }
// The destination 8 bytes above its source, inside it: the direction that
// must run from the end down; the C library's memmove beside it.
void MemCopyOverlapUp(benchmark::State& state) { TimeRounds(state, Operation::kCopyOverlapUp); }

}  // namespace

BENCHMARK(MemCopy)->Apply(Sizes);
BENCHMARK(MemCopySamePageOffset)->Arg(64)->Arg(256)->Arg(1 << 10)->Arg(4 << 10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MemZero)->Apply(Sizes);
BENCHMARK(MemCopyOverlapUp)->Arg(256)->Arg(4 << 10)->Arg(64 << 10)->Iterations(1)->Unit(benchmark::kMillisecond);
