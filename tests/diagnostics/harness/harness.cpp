/*
 * Gives each diagnostics test a simulated machine behind the hosted hardware operations, plus a
 * fake heap registry. SetUp points the shared bracket at the fixture's machine and runner, then
 * binds a table whose entries go through Access. HeapPublish fills a low buffer that HeapLocate
 * hands out, noting each look-up in the running test's trace. This state is file-wide, so only one
 * fixture can be active at a time, and TearDown drops the trace, the registry entry and the
 * changed settings before the next one.
 */
#include "tests/diagnostics/harness/harness.h"

#include <sys/mman.h>

#include <cstring>
#include <type_traits>

#include "memory/heap_registry.h"

namespace diag {
namespace {

// Null outside a test; HeapLocate then still answers but records nothing.
sim::Trace* mTrace = nullptr;
HeapEntry mHeap;
bool mHeapPresent = false;
uint8_t* mHeapBytes = nullptr;
size_t mHeapCapacity = 0;

// The ops table the diagnostics under test are bound to: the machine's,
// each access bracketed so that a stop takes effect once the machine's own
// frames have returned.
struct Bracket {
  sim::Machine* Machine;
  sim::Runner* Runner;
};
Bracket mBracket;

// The result has to be held until LeaveAccess has run, and a void call has none to hold, hence the
// two branches. A stop raised inside Do is only requested there and takes effect after the machine
// call is over.
template <typename F>
auto Access(void* C, F&& Do) {
  auto* B = static_cast<Bracket*>(C);
  B->Runner->EnterAccess();
  if constexpr (std::is_void_v<decltype(Do(*B->Machine))>) {
    Do(*B->Machine);
    B->Runner->LeaveAccess();
  } else {
    auto Result = Do(*B->Machine);
    B->Runner->LeaveAccess();
    return Result;
  }
}

// The lambdas capture nothing, so they convert to plain function pointers; the machine is reached
// through Context alone.
HostedMachineOps BracketedOps() {
  HostedMachineOps O{};
  O.Context = &mBracket;
  O.IoRead = [](void* C, uint16_t P, unsigned W) { return Access(C, [&](sim::Machine& M) { return M.IoRead(P, W); }); };
  O.IoWrite = [](void* C, uint16_t P, unsigned W, uint32_t V) { Access(C, [&](sim::Machine& M) { M.IoWrite(P, W, V); }); };
  O.MmioRead = [](void* C, uint64_t A, unsigned W) { return Access(C, [&](sim::Machine& M) { return M.MmioRead(A, W); }); };
  O.MmioWrite = [](void* C, uint64_t A, unsigned W, uint32_t V) {
    Access(C, [&](sim::Machine& M) { M.MmioWrite(A, W, V); });
  };
  O.MsrRead = [](void* C, uint32_t R) { return Access(C, [&](sim::Machine& M) { return M.MsrRead(R); }); };
  O.MsrWrite = [](void* C, uint32_t R, uint64_t V) { Access(C, [&](sim::Machine& M) { M.MsrWrite(R, V); }); };
  O.Cr4Read = [](void* C) { return Access(C, [&](sim::Machine& M) { return M.Cr4Read(); }); };
  O.Cr4Write = [](void* C, uint64_t V) { Access(C, [&](sim::Machine& M) { M.Cr4Write(V); }); };
  O.DrRead = [](void* C, unsigned R) { return Access(C, [&](sim::Machine& M) { return M.DrRead(R); }); };
  O.DrWrite = [](void* C, unsigned R, uint64_t V) { Access(C, [&](sim::Machine& M) { M.DrWrite(R, V); }); };
  O.Cpuid = [](void* C, CpuidRegisters* R) { Access(C, [&](sim::Machine& M) { M.Cpuid(*R); }); };
  O.ReadTsc = [](void* C) { return Access(C, [&](sim::Machine& M) { return M.ReadTsc(); }); };
  O.Pause = [](void* C) { Access(C, [&](sim::Machine& M) { M.Pause(); }); };
  O.DebuggerTrap = [](void* C, uint32_t D, uint32_t A, uint32_t B) {
    Access(C, [&](sim::Machine& M) { M.DebuggerTrap(D, A, B); });
  };
  return O;
}

}  // namespace

BuildSettingsTable TestSettings() {
  BuildSettingsTable S = ShippedBuildSettings;
  S.DebugPrintEnable = TRUE;
  S.PortStreamOutputEnable = TRUE;
  S.SerialOutputEnable = TRUE;
  S.AssertStopEnable = FALSE;
  return S;
}

uint8_t* LowAlloc(size_t Bytes) {
  // MAP_32BIT keeps the mapping in the low 2 GiB, so its address fits in 32 bits.
  void* P = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (P == MAP_FAILED) {
    ADD_FAILURE() << "no memory below 4 GiB";
    std::abort();
  }
  return static_cast<uint8_t*>(P);
}

const char* LowText(const std::string& Text) {
  // The extra byte keeps the length above zero for an empty Text, which mmap would refuse.
  uint8_t* P = LowAlloc(Text.size() + 1);
  std::memcpy(P, Text.data(), Text.size());
  return reinterpret_cast<const char*>(P);
}

void HeapPublish(const HeapEntry& Entry) {
  mHeap = Entry;
  mHeapPresent = true;
  // Keeps at least 64 spare bytes behind the entry. A first entry of 100 bytes maps 4196, and
  // later entries of up to 4132 bytes reuse that mapping.
  if (mHeapCapacity < Entry.bytes.size() + 64) {
    mHeapCapacity = Entry.bytes.size() + 4096;
    mHeapBytes = LowAlloc(mHeapCapacity);
  }
  // Clearing the full capacity keeps the tail of a longer earlier entry from showing behind a
  // shorter one.
  std::memset(mHeapBytes, 0, mHeapCapacity);
  std::memcpy(mHeapBytes, Entry.bytes.data(), Entry.bytes.size());
}

// Only the flag is dropped; the buffer stays mapped for the next HeapPublish.
void HeapClear() { mHeapPresent = false; }

uint8_t* HeapBufferAddress() { return mHeapPresent ? mHeapBytes : nullptr; }

sim::Expect HeapLocateOp(uint32_t Handle, sim::ExpectValue Result) {
  return sim::Expect("heap-locate").F("handle", Handle).F("result", Result);
}

void MachineTest::SetUp() {
  mBuildSettings = TestSettings();
  mTrace = &trace;
  HeapClear();
  mBracket = {&machine, &runner};
  ops_ = BracketedOps();
  SmmResetHostedBind(&ops_);
  machine.SetStopHandler([this](sim::Outcome O, const std::string&) { runner.RequestStop(O); });
}

void MachineTest::TearDown() {
  // The handler captures this fixture, so it must not outlive the test.
  machine.SetStopHandler(nullptr);
  mTrace = nullptr;
  HeapClear();
  mBuildSettings = ShippedBuildSettings;
}

}  // namespace diag

// The registry the debugger back-end consults, faked: one buffer at most.
UINT32 HeapLocate(HeapLocateRequest* Request) {
  // A miss returns 2 with address and size zeroed, so the caller's request keeps no stale values.
  UINT32 Result = 2;
  Request->Address = 0;
  Request->Size = 0;
  if (diag::mHeapPresent && Request->Handle == diag::mHeap.handle) {
    Request->Address = reinterpret_cast<UINT64>(diag::mHeapBytes);
    // A test can report a size that differs from the bytes really held.
    Request->Size = diag::mHeap.reported.value_or(static_cast<uint32_t>(diag::mHeap.bytes.size()));
    Result = 0;
  }
  if (diag::mTrace != nullptr) {
    diag::mTrace->Add(sim::Event("heap-locate").Hex("handle", Request->Handle).Int("result", Result));
  }
  return Result;
}
