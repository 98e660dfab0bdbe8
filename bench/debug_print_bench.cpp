// DebugPrint of a 100-character message through the POST-port back-end, the
// only back-end switched on: one formatting into the stack buffer, then the
// start marker, 101 byte writes (the line feed goes out as CR LF) and the
// end marker on port 0x80.
//
// The port writes leave the driver through the hosted backend of the
// primitives. DebugPrint100_PortDiscarded binds that backend to a table whose
// port write does nothing but count, so the figure is the driver's own code
// plus one indirect call per access (what an OUT instruction replaces on the
// machine). DebugPrint100_SimulatedMachine binds it to a simulated machine
// that records every write in its trace: the difference between the two is
// the simulator's share. FormatAscii100 is the formatting step alone.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "diagnostics/debug_print.h"
#include "diagnostics/print_format.h"
#include "framework/build_settings.h"
#include "sim/hosted/hosted_ops.h"
#include "sim/machine/machine.h"
#include "sim/trace/trace.h"

namespace {

// 99 characters and a line feed, no conversion: as the system's messages are.
const std::string& Message() {
  static const std::string m = [] {
    std::string s = "QelS3SaveCloseTableCallBack: ";
    while (s.size() < 99) s += static_cast<char>('a' + s.size() % 26);
    return s + "\n";
  }();
  return m;
}

void SwitchOnPostPortOnly() {
  mBuildSettings = ShippedBuildSettings;
  mBuildSettings.DebugPrintEnable = TRUE;
  mBuildSettings.PortStreamOutputEnable = TRUE;
  mBuildSettings.DebuggerOutputEnable = FALSE;
  mBuildSettings.SerialOutputEnable = FALSE;
  mBuildSettings.AssertStopEnable = FALSE;
}

struct Counter {
  uint64_t writes = 0;
  uint64_t bytes = 0;
};
Counter gCounter;

HostedMachineOps DiscardingOps() {
  HostedMachineOps o{};
  o.Context = &gCounter;
  o.IoWrite = [](void* c, uint16_t, unsigned width, uint32_t) {
    auto* k = static_cast<Counter*>(c);
    k->writes++;
    k->bytes += width / 8;
  };
  o.IoRead = [](void*, uint16_t, unsigned) -> uint32_t { return 0xFF; };
  o.DrRead = [](void*, unsigned) -> uint64_t { return 0; };
  o.DrWrite = [](void*, unsigned, uint64_t) {};
  return o;
}

void DebugPrint100_PortDiscarded(benchmark::State& state) {
  SwitchOnPostPortOnly();
  static const HostedMachineOps ops = DiscardingOps();
  SmmResetHostedBind(&ops);
  gCounter = {};
  const char* text = Message().c_str();
  for (auto _ : state) {
    DebugPrint(DebugLevelS3Save, text);
  }
  if (state.iterations() > 0 && gCounter.writes != 103 * static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("unexpected number of port writes per message");
  }
  state.counters["port_writes"] = benchmark::Counter(static_cast<double>(gCounter.writes) /
                                                     static_cast<double>(state.iterations()));
}

void DebugPrint100_SimulatedMachine(benchmark::State& state) {
  SwitchOnPostPortOnly();
  static sim::Trace trace;
  static sim::Machine machine(trace);
  static const HostedMachineOps ops = [] {
    HostedMachineOps o{};
    o.Context = &machine;
    o.IoWrite = [](void* c, uint16_t p, unsigned w, uint32_t v) { static_cast<sim::Machine*>(c)->IoWrite(p, w, v); };
    o.IoRead = [](void* c, uint16_t p, unsigned w) { return static_cast<sim::Machine*>(c)->IoRead(p, w); };
    o.DrRead = [](void* c, unsigned r) { return static_cast<sim::Machine*>(c)->DrRead(r); };
    o.DrWrite = [](void* c, unsigned r, uint64_t v) { static_cast<sim::Machine*>(c)->DrWrite(r, v); };
    return o;
  }();
  SmmResetHostedBind(&ops);
  trace.Clear();
  const char* text = Message().c_str();
  for (auto _ : state) {
    DebugPrint(DebugLevelS3Save, text);
    if (trace.Events().size() > (1u << 16)) {  // keep the trace's memory bounded
      state.PauseTiming();
      trace.Clear();
      state.ResumeTiming();
    }
  }
}

UINTN CallFormat(CHAR8* buffer, UINTN size, const PrintLimits& limits, const CHAR8* format, ...) {
  va_list args;
  va_start(args, format);
  UINTN length = FormatAscii(buffer, size, limits, format, args);
  va_end(args);
  return length;
}

void FormatAscii100(benchmark::State& state) {
  SwitchOnPostPortOnly();
  const PrintLimits limits = {mBuildSettings.MaxAsciiStringLength, mBuildSettings.MaxUcs2StringLength};
  const char* text = Message().c_str();
  char buffer[512];
  // The length is checked once, outside the timed loop.
  const UINTN length = CallFormat(buffer, sizeof(buffer), limits, text);
  if (length != 101) {
    static std::string why;
    why = "formatted length is " + std::to_string(length) + ", not 101";
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(CallFormat(buffer, sizeof(buffer), limits, text));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(DebugPrint100_PortDiscarded);
BENCHMARK(DebugPrint100_SimulatedMachine);
BENCHMARK(FormatAscii100);
