#include "tests/diagnostics/harness/harness.h"

#include <setjmp.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>

#include "memory/heap_registry.h"
#include "sim/hosted/hosted_ops.h"

namespace diag {
namespace {

sim::Trace* mTrace = nullptr;
HeapEntry mHeap;
bool mHeapPresent = false;
uint8_t* mHeapBytes = nullptr;
size_t mHeapCapacity = 0;

jmp_buf mStopJump;
bool mRunning = false;
sim::Outcome mOutcome = sim::Outcome::Returned;

const std::function<void()>* mLowBody = nullptr;
ucontext_t mLowCaller;

void LowEntry() { (*mLowBody)(); }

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
  void* P = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (P == MAP_FAILED) {
    ADD_FAILURE() << "no memory below 4 GiB";
    std::abort();
  }
  return static_cast<uint8_t*>(P);
}

const char* LowText(const std::string& Text) {
  uint8_t* P = LowAlloc(Text.size() + 1);
  std::memcpy(P, Text.data(), Text.size());
  return reinterpret_cast<const char*>(P);
}

void HeapPublish(const HeapEntry& Entry) {
  mHeap = Entry;
  mHeapPresent = true;
  if (mHeapCapacity < Entry.bytes.size() + 64) {
    mHeapCapacity = Entry.bytes.size() + 4096;
    mHeapBytes = LowAlloc(mHeapCapacity);
  }
  std::memset(mHeapBytes, 0, mHeapCapacity);
  std::memcpy(mHeapBytes, Entry.bytes.data(), Entry.bytes.size());
}

void HeapClear() { mHeapPresent = false; }

uint8_t* HeapBufferAddress() { return mHeapPresent ? mHeapBytes : nullptr; }

sim::Expect HeapLocateOp(uint32_t Handle, sim::ExpectValue Result) {
  return sim::Expect("heap-locate").F("handle", Handle).F("result", Result);
}

void MachineTest::SetUp() {
  mBuildSettings = TestSettings();
  mTrace = &trace;
  HeapClear();
  SmmResetHostedBind(machine.HostedOps());
  machine.SetStopHandler([](sim::Outcome O, const std::string&) {
    if (mRunning) {
      mOutcome = O;
      longjmp(mStopJump, 1);
    }
  });
}

void MachineTest::TearDown() {
  machine.SetStopHandler(nullptr);
  mTrace = nullptr;
  HeapClear();
  mBuildSettings = ShippedBuildSettings;
}

sim::Outcome MachineTest::Run(const std::function<void()>& Body) {
  mOutcome = sim::Outcome::Returned;
  mRunning = true;
  if (setjmp(mStopJump) == 0) {
    Body();
  }
  mRunning = false;
  return mOutcome;
}

sim::Outcome MachineTest::RunOnLowStack(const std::function<void()>& Body) {
  constexpr size_t StackSize = 256 * 1024;
  static uint8_t* Stack = LowAlloc(StackSize);
  std::function<void()> Guarded = [&] { (void)Run(Body); };
  mLowBody = &Guarded;
  ucontext_t Task;
  getcontext(&Task);
  Task.uc_stack.ss_sp = Stack;
  Task.uc_stack.ss_size = StackSize;
  Task.uc_link = &mLowCaller;
  makecontext(&Task, LowEntry, 0);
  swapcontext(&mLowCaller, &Task);
  mLowBody = nullptr;
  return mOutcome;
}

}  // namespace diag

// The registry the debugger back-end consults, faked: one buffer at most.
UINT32 HeapLocate(HeapLocateRequest* Request) {
  UINT32 Result = 2;
  Request->Address = 0;
  Request->Size = 0;
  if (diag::mHeapPresent && Request->Handle == diag::mHeap.handle) {
    Request->Address = reinterpret_cast<UINT64>(diag::mHeapBytes);
    Request->Size = diag::mHeap.reported.value_or(static_cast<uint32_t>(diag::mHeap.bytes.size()));
    Result = 0;
  }
  if (diag::mTrace != nullptr) {
    diag::mTrace->Add(sim::Event("heap-locate").Hex("handle", Request->Handle).Int("result", Result));
  }
  return Result;
}
