// Each primitive of the image, called in a mapped copy, does to the
// simulated machine exactly what the same access made on the machine
// directly does: the same events, the same results. The reference is a
// second machine driven through its own interface.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "image_support.h"
#include "sim/engine/engine.h"
#include "uefi/base.h"

namespace {

// Base of the memory window onto PCI configuration space: the device number is shifted by 15, the
// function by 12, and the register offset added. Device 0x18, function 3, register 0xE4 is
// 0xF8000000 + 0xC0000 + 0x3000 + 0xE4 = 0xF80C30E4.
constexpr uint64_t PciWindow = 0xF8000000;
constexpr uint64_t MmioUart = 0xFEDC9000;
constexpr uint32_t SimulatorLeaf = 0xBACCD00B;

// One mapped copy of the image on its own machine, and a reference machine.
class ImageTraps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
    machine_.SetStopHandler([this](sim::Outcome o, const std::string&) { runner_.RequestStop(o); });
    sim::CopyRequest request;
    request.machine = &machine_;
    request.runner = &runner_;
    request.path = imagetest::ImageFile();
    std::string error;
    copy_ = sim::LoadImageCopy(request, &error);
    ASSERT_NE(copy_, nullptr) << error;
    symbols_ = imagetest::MapSymbols();
    // Both machines start from the same state, because a value set on one alone could show up as a
    // difference in results or traces.
    for (sim::Machine* m : {&machine_, &reference_}) {
      m->SetPciConfig(0, 0x18, 3, 0xE4, 0x12345678);
      m->SetCpuid(0x80000001, 0x00A00F10, 0x11, 0x22, 0x33);
      m->config.simulator_cpuid = true;
    }
  }

  // The primitive Name in the mapped copy (the map gives its RVA; image base 0).
  template <typename F>
  F Fn(const char* name) {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) {
      // Not fatal here, and the caller gets a null pointer, so each test checks HasFailure after
      // its lookups and before its first call.
      ADD_FAILURE() << name << " is not in the image";
      return nullptr;
    }
    return reinterpret_cast<F>(reinterpret_cast<uint64_t>(copy_->ImageBase()) + it->second);
  }

  sim::Outcome Run(const std::function<void()>& action) { return runner_.Run(action); }

  // The whole trace of each machine, one line per event; the private leaf's
  // ECX is whatever the caller left in it.
  static std::vector<std::string> Lines(const sim::Trace& t) {
    std::vector<std::string> out;
    for (const sim::Event& e : t.Events()) {
      sim::Event copy = e;
      // Zeroed so that lines compare by what happened and not by numbering.
      copy.seq = 0;
      if (copy.op == "cpuid" && copy.Num("leaf") == SimulatorLeaf) {
        for (sim::Field& f : copy.fields)
          if (f.key == "ecx-in") f.num = 0;
      }
      out.push_back(sim::Trace::JsonLine(copy));
    }
    return out;
  }

  // Compares position by position and reports the first difference only, since one missing event
  // shifts all that follow. The shorter trace is padded with an end marker, so extra events at the
  // tail count as a difference too.
  void ExpectSameTraces() {
    std::vector<std::string> got = Lines(trace_), want = Lines(reference_trace_);
    for (size_t i = 0; i < std::max(got.size(), want.size()); i++) {
      std::string g = i < got.size() ? got[i] : "(end of trace)";
      std::string w = i < want.size() ? want[i] : "(end of trace)";
      if (g != w) {
        ADD_FAILURE() << "first difference at event " << i << "\n  image:     " << g << "\n  reference: " << w;
        return;
      }
    }
  }

  // The order of these members matters. Each machine is built on the trace declared before it, and
  // copy_, whose load request held pointers to machine_ and runner_, comes after them and so is
  // destroyed first.
  sim::Trace trace_;
  sim::Machine machine_{trace_};
  sim::Trace reference_trace_;
  sim::Machine reference_{reference_trace_};
  sim::Runner runner_;
  std::unique_ptr<sim::DriverCopy> copy_;
  std::map<std::string, uint64_t> symbols_;
};

using IoRead8Fn = UINT8(EFIAPI*)(UINT16);
using IoRead16Fn = UINT16(EFIAPI*)(UINT16);
using IoRead32Fn = UINT32(EFIAPI*)(UINT16);
using IoWrite8Fn = void(EFIAPI*)(UINT16, UINT8);
using IoWrite16Fn = void(EFIAPI*)(UINT16, UINT16);
using IoWrite32Fn = void(EFIAPI*)(UINT16, UINT32);
using MmioRead8Fn = UINT8(EFIAPI*)(UINTN);
using MmioRead16Fn = UINT16(EFIAPI*)(UINTN);
using MmioRead32Fn = UINT32(EFIAPI*)(UINTN);
using MmioWrite8Fn = UINT8(EFIAPI*)(UINTN, UINT8);
using MmioWrite16Fn = UINT16(EFIAPI*)(UINTN, UINT16);
using MmioWrite32Fn = UINT32(EFIAPI*)(UINTN, UINT32);
using ReadMsrFn = UINT64(EFIAPI*)(UINT32);
using WriteMsrFn = UINT64(EFIAPI*)(UINT32, UINT64);
using RegReadFn = UINTN(EFIAPI*)(void);
using RegWriteFn = UINTN(EFIAPI*)(UINTN);
using CpuidFn = UINT32(EFIAPI*)(UINT32, UINT32*, UINT32*, UINT32*, UINT32*);
using TscFn = UINT64(EFIAPI*)(void);
using VoidFn = void(EFIAPI*)(void);
using CheckFn = UINT16(EFIAPI*)(void);
using TrapFn = void(EFIAPI*)(UINT32, UINT32);

TEST_F(ImageTraps, EveryPrimitiveDoesWhatTheMachineDoes) {
  // Slot i of results and of want belong to the same step. The image run fills one, the reference
  // calls below the other, and comparison waits until both are done.
  uint64_t results[32] = {};
  uint64_t want[32] = {};
  UINT32 regs[4] = {};
  // Text the debugger trap hands over: it must lie below 4 GiB.
  void* text = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(text, MAP_FAILED);
  memcpy(text, "hello", 5);
  // Loses nothing, as MAP_32BIT keeps the page's address within 32 bits.
  const uint32_t text32 = static_cast<uint32_t>(reinterpret_cast<uint64_t>(text));

  auto io_read8 = Fn<IoRead8Fn>("IoRead8");
  auto io_read16 = Fn<IoRead16Fn>("IoRead16");
  auto io_read32 = Fn<IoRead32Fn>("IoRead32");
  auto io_write8 = Fn<IoWrite8Fn>("IoWrite8");
  auto io_write16 = Fn<IoWrite16Fn>("IoWrite16");
  auto io_write32 = Fn<IoWrite32Fn>("IoWrite32");
  auto mmio_read8 = Fn<MmioRead8Fn>("MmioRead8");
  auto mmio_read16 = Fn<MmioRead16Fn>("MmioRead16");
  auto mmio_read32 = Fn<MmioRead32Fn>("MmioRead32");
  auto mmio_write8 = Fn<MmioWrite8Fn>("MmioWrite8");
  auto mmio_write16 = Fn<MmioWrite16Fn>("MmioWrite16");
  auto mmio_write32 = Fn<MmioWrite32Fn>("MmioWrite32");
  auto read_msr = Fn<ReadMsrFn>("ReadMsr64");
  auto write_msr = Fn<WriteMsrFn>("WriteMsr64");
  auto or_msr = Fn<WriteMsrFn>("OrMsr64");
  auto read_cr4 = Fn<RegReadFn>("ReadCr4");
  auto write_cr4 = Fn<RegWriteFn>("WriteCr4");
  auto read_dr2 = Fn<RegReadFn>("ReadDr2");
  auto read_dr3 = Fn<RegReadFn>("ReadDr3");
  auto read_dr7 = Fn<RegReadFn>("ReadDr7");
  auto write_dr2 = Fn<RegWriteFn>("WriteDr2");
  auto write_dr7 = Fn<RegWriteFn>("WriteDr7");
  auto cpuid = Fn<CpuidFn>("Cpuid");
  auto read_tsc = Fn<TscFn>("ReadTsc");
  auto pause = Fn<VoidFn>("CpuPause");
  auto simulator_check = Fn<CheckFn>("SimulatorCheck");
  auto debugger_trap = Fn<TrapFn>("DebuggerTrap");
  // A name missing from the map gave a null pointer, which the run below would call.
  ASSERT_FALSE(HasFailure());

  sim::Outcome outcome = Run([&] {
    // The steps here and the reference calls further down must keep the same order, because the
    // traces are compared event by event; a step added here needs its twin there.
    io_write8(0xCD6, 0x10);
    results[0] = io_read8(0xCD7);
    io_write16(0xE0, 0xDEAD);
    io_write32(0x80, 0x00090672);
    results[1] = io_read16(0x804);
    results[2] = io_read32(0x80);
    results[3] = mmio_read32(PciWindow + (0x18 << 15) + (3 << 12) + 0xE4);
    // Parts of the register just read whole, at offsets 2 and 1 into it, to show that address and
    // width both survive the trap.
    results[4] = mmio_read16(PciWindow + (0x18 << 15) + (3 << 12) + 0xE6);
    results[5] = mmio_read8(PciWindow + (0x18 << 15) + (3 << 12) + 0xE5);
    results[6] = mmio_write8(MmioUart, 'A');
    results[7] = mmio_read8(MmioUart + 0x14);
    results[8] = mmio_write32(MmioUart, 'B');
    results[9] = read_msr(0xC0010058);
    results[10] = or_msr(0xC001100A, 1);
    results[11] = write_cr4(read_cr4() | 8);
    results[12] = write_dr2(0x99CC);
    results[13] = write_dr7(0x02000420);
    results[14] = read_dr2() + read_dr3() + read_dr7();
    results[15] = cpuid(0x80000001, &regs[0], &regs[1], &regs[2], &regs[3]);
    results[16] = read_tsc();
    results[17] = read_tsc();
    pause();
    results[18] = simulator_check();
    debugger_trap(text32, 5);
    // The host clock still works while the counter faults for image code.
    auto a = std::chrono::steady_clock::now();
    auto b = std::chrono::steady_clock::now();
    results[19] = b >= a;
    // Both halves of the value are non-zero, since WRMSR takes it split over EDX (0x12345678) and
    // EAX (5) and a lost or swapped half would show.
    results[20] = write_msr(0xC001100A, 0x1234567800000005ull);
    results[21] = mmio_write16(PciWindow + (0x18 << 15) + (3 << 12) + 0xE6, 0xBEEF);
    results[22] = mmio_read32(PciWindow + (0x18 << 15) + (3 << 12) + 0xE4);
  });
  EXPECT_EQ(outcome, sim::Outcome::Returned);

  sim::Machine& r = reference_;
  r.IoWrite(0xCD6, 8, 0x10);
  want[0] = r.IoRead(0xCD7, 8);
  r.IoWrite(0xE0, 16, 0xDEAD);
  r.IoWrite(0x80, 32, 0x00090672);
  want[1] = r.IoRead(0x804, 16);
  want[2] = r.IoRead(0x80, 32);
  want[3] = r.MmioRead(PciWindow + (0x18 << 15) + (3 << 12) + 0xE4, 32);
  want[4] = r.MmioRead(PciWindow + (0x18 << 15) + (3 << 12) + 0xE6, 16);
  want[5] = r.MmioRead(PciWindow + (0x18 << 15) + (3 << 12) + 0xE5, 8);
  r.MmioWrite(MmioUart, 8, 'A');
  // The image's write primitives return the value they stored, so these expected results are
  // literals and not something read back.
  want[6] = 'A';
  want[7] = r.MmioRead(MmioUart + 0x14, 8);
  r.MmioWrite(MmioUart, 32, 'B');
  want[8] = 'B';
  want[9] = r.MsrRead(0xC0010058);
  // OrMsr64 is a read followed by a write and returns the new value; the reference must make both
  // accesses to leave the same events.
  want[10] = r.MsrRead(0xC001100A) | 1;
  r.MsrWrite(0xC001100A, want[10]);
  want[11] = r.Cr4Read() | 8;
  r.Cr4Write(want[11]);
  r.DrWrite(2, 0x99CC);
  want[12] = 0x99CC;
  r.DrWrite(7, 0x02000420);
  want[13] = 0x02000420;
  want[14] = r.DrRead(2) + r.DrRead(3) + r.DrRead(7);
  CpuidRegisters c{0x80000001, 0, 0x80000001, 0, 0};
  r.Cpuid(c);
  want[15] = 0x80000001;
  want[16] = r.ReadTsc();
  want[17] = r.ReadTsc();
  r.Pause();
  CpuidRegisters s{SimulatorLeaf, 2, 0, 0, 0};
  r.Cpuid(s);
  // The check returns what the private leaf leaves in SI; SetUp turned the leaf on, and a result
  // of 1 is required further down.
  want[18] = s.Si;
  // DebuggerTrap in the image takes only the address and length, while the machine's own call
  // needs its first argument spelled out as well.
  r.DebuggerTrap(0xC0BF99CC, text32, 5);
  want[19] = 1;
  r.MsrWrite(0xC001100A, 0x1234567800000005ull);
  want[20] = 0x1234567800000005ull;
  r.MmioWrite(PciWindow + (0x18 << 15) + (3 << 12) + 0xE6, 16, 0xBEEF);
  want[21] = 0xBEEF;
  want[22] = r.MmioRead(PciWindow + (0x18 << 15) + (3 << 12) + 0xE4, 32);

  // Slots 0 to 22 are in use; the rest of the 32 stay 0, and the bound has to grow with each new
  // step.
  for (int i = 0; i < 23; i++) EXPECT_EQ(results[i], want[i]) << "result " << i;
  EXPECT_EQ(regs[0], c.Eax);
  EXPECT_EQ(regs[1], c.Ebx);
  EXPECT_EQ(regs[2], c.Ecx);
  EXPECT_EQ(regs[3], c.Edx);
  EXPECT_EQ(results[18], 1u) << "the simulator answers its private leaf";
  ASSERT_EQ(machine_.DebuggerTraps().size(), 1u);
  EXPECT_EQ(machine_.DebuggerTraps()[0].Text(), "hello");
  ExpectSameTraces();
  munmap(text, 4096);
}

// What the model does not know ends the run as a fault, recorded in the
// trace; nothing is answered silently.
TEST_F(ImageTraps, UnknownAccessesEndTheRunAsAFault) {
  struct Case {
    const char* name;
    std::function<void()> action;
    const char* op;     // the last event
    const char* fault;  // a part of its fault text
  };
  auto read_msr = Fn<ReadMsrFn>("ReadMsr64");
  auto mmio_read32 = Fn<MmioRead32Fn>("MmioRead32");
  auto mmio_write32 = Fn<MmioWrite32Fn>("MmioWrite32");
  ASSERT_FALSE(HasFailure());
  // The third case hits 0xF8000000 - 4 = 0xF7FFFFFC, the last aligned word before the window,
  // which catches a lower bound that is too generous.
  const Case cases[] = {
      {"unknown MSR", [&] { read_msr(0x12345678); }, "msr-read", "no MSR"},
      {"load from no memory at all", [&] { mmio_read32(0x1000); }, "image-fault", "page fault at 0x1000"},
      {"store just below the PCI window", [&] { mmio_write32(PciWindow - 4, 1); }, "image-fault", "page fault at 0xf7fffffc"},
      {"store into the image's own code",
       [&] { mmio_write32(reinterpret_cast<uint64_t>(copy_->ImageBase()) + 0x1000, 1); }, "image-fault", "page fault"},
  };
  for (const Case& c : cases) {
    // Without these two calls, events and the stop of the case before would carry over, and the
    // last event might not be this case's.
    trace_.Clear();
    machine_.ClearStop();
    sim::Outcome outcome = Run(c.action);
    EXPECT_EQ(outcome, sim::Outcome::Fault) << c.name;
    ASSERT_FALSE(trace_.Events().empty()) << c.name;
    const sim::Event& last = trace_.Events().back();
    EXPECT_EQ(last.op, c.op) << c.name;
    EXPECT_NE(last.fault.find(c.fault), std::string::npos) << c.name << ": " << last.fault;
  }
  // The copy is still usable after a fault.
  trace_.Clear();
  machine_.ClearStop();
  uint64_t v = 0;
  EXPECT_EQ(Run([&] { v = read_msr(0xC0010058); }), sim::Outcome::Returned);
  EXPECT_EQ(v, 0xF8000021u);
}

}  // namespace

namespace {

using AssertStopFn = BOOLEAN(EFIAPI*)(UINT32);  // the image's own convention is the firmware's

// Only 32-bit writes to port 0x80 count, in trace order; narrower writes to that port are left
// out.
std::vector<uint64_t> PostWrites(const sim::Trace& t) {
  std::vector<uint64_t> out;
  for (const sim::Event& e : t.Events()) {
    if (e.op == "io-write" && e.Num("port") == 0x80 && e.Num("width") == 32) out.push_back(e.Num("value"));
  }
  return out;
}

// The endless loop of an error stop runs in image code with its stalls timed
// by the trapped counter; the machine ends the run from inside a trap.
TEST_F(ImageTraps, AnErrorStopCyclesItsCodeUntilTheMachineEndsTheRun) {
  // The map lists this C++ function under its decorated name, which encodes the signature, so a
  // changed parameter or return type needs a new string here.
  auto assert_stop = Fn<AssertStopFn>("?AssertStop@@YAEI@Z");
  ASSERT_FALSE(HasFailure());
  // With the private leaf unanswered the stop takes its endless path; the second half of the test
  // turns the leaf on again.
  machine_.config.simulator_cpuid = false;
  sim::Outcome outcome = Run([&] { assert_stop(0x00090672); });
  EXPECT_EQ(outcome, sim::Outcome::ErrorStop);
  // Within a cycle each value is the one before moved left by a byte, with the next byte of 0xDEAD
  // and then of the code coming in: from 0x0000DEAD, 00 gives 0x00DEAD00, 09 gives 0xDEAD0009, 06
  // gives 0xAD000906 and 72 gives 0x00090672.
  const std::vector<uint64_t> cycle = {0x720000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0009, 0xAD000906, 0x00090672};
  // The code goes out once before the cycles begin, so two cycles would make 1 + 2 * 6 = 13
  // writes.
  std::vector<uint64_t> want = {0x00090672};
  for (unsigned i = 0; i < machine_.config.error_stop_cycles; i++) want.insert(want.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(PostWrites(trace_), want);
  EXPECT_GT(machine_.TscReads(), 0u);

  // Under a simulator that answers the private leaf the stop returns at once.
  trace_.Clear();
  machine_.ClearStop();
  machine_.config.simulator_cpuid = true;
  BOOLEAN result = 0;
  EXPECT_EQ(Run([&] { result = assert_stop(0x00010170); }), sim::Outcome::Returned);
  EXPECT_EQ(result, TRUE);
  EXPECT_EQ(PostWrites(trace_), std::vector<uint64_t>{0x00010170});
}

}  // namespace

namespace {

// An error stop that would cycle for ever: the time limit ends it at one of
// the trap handler's safe points.
TEST_F(ImageTraps, TheTimeLimitEndsAnEndlessStopInImageCode) {
  auto assert_stop = Fn<AssertStopFn>("?AssertStop@@YAEI@Z");
  ASSERT_FALSE(HasFailure());
  machine_.config.simulator_cpuid = false;
  // Far more cycles than 100 ms allow, so that the machine's own limit does not end the run before
  // the time limit does.
  machine_.config.error_stop_cycles = 1u << 30;
  runner_.SetTimeLimitMs(100);
  EXPECT_EQ(Run([&] { assert_stop(0x00010133); }), sim::Outcome::TimeLimit);
  // Shows that the stop had begun its output when the limit struck.
  EXPECT_FALSE(PostWrites(trace_).empty());
}

}  // namespace
