// The SMRAM lock as a platform setting: a DXE-side probe (host code, so it
// lies outside SMRAM) reads and writes an SMM pool byte after SMM
// ready-to-lock; observe completes both, enforce answers as a locked
// chipset does. And the whole boot on a platform that enforces the lock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/platform/platform.h"

namespace {

struct Probe {
  volatile uint8_t* smram = nullptr;
  uint8_t read = 0;
  bool write = false;
};

VOID EFIAPI ProbeSmram(EFI_EVENT, VOID* Context) {
  auto* probe = static_cast<Probe*>(Context);
  if (probe->write) {
    *probe->smram = 0x5A;
  } else {
    probe->read = *probe->smram;
  }
}

TEST(SmramLock, AProbeOutsideSmramReadsAndWritesAsTheLockSays) {
  struct Row {
    sim::SmramLock lock;
    bool write;
    uint8_t read;    // what the probe's read gave
    uint8_t after;   // the byte in SMRAM afterwards
    const char* answer;
  };
  const Row rows[] = {
      {sim::SmramLock::Observe, false, 0x42, 0x42, "completed"},
      {sim::SmramLock::Observe, true, 0, 0x5A, "completed"},
      {sim::SmramLock::Enforce, false, 0xFF, 0x42, "all-ones"},
      {sim::SmramLock::Enforce, true, 0, 0x42, "dropped"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(sim::SmramLockName(r.lock)) + (r.write ? " write" : " read"));
    sim::Platform p;
    p.firmware.SetSmramLock(r.lock);
    auto* byte = static_cast<uint8_t*>(p.firmware.PlatformAllocateSmram(8));
    byte[0] = 0x42;
    byte[1] = 0x43;  // a neighbour on the same page keeps its value either way
    p.Phase(sim::Phase::SmmReadyToLock);
    Probe probe{byte, 0, r.write};
    EXPECT_EQ(p.Run([&] {
      EFI_BOOT_SERVICES* bs = p.firmware.BootServices();
      EFI_EVENT ev = nullptr;
      (void)bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeSmram, &probe, &ev);
      (void)bs->SignalEvent(ev);
    }, false), sim::Outcome::Returned);
    EXPECT_EQ(probe.read, r.read);
    EXPECT_EQ(byte[0], r.after);
    EXPECT_EQ(byte[1], 0x43);
    const std::vector<sim::SmramAccess>& a = p.firmware.SmramAccesses();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, r.write ? "write" : "read");
    EXPECT_EQ(a[0].address, reinterpret_cast<uint64_t>(byte));
    EXPECT_EQ(a[0].size, r.write ? 1u : 0u);
    EXPECT_EQ(a[0].answer, r.answer);
    const sim::Event& e = p.trace.Events()[a[0].seq];
    EXPECT_EQ(e.Text("answer"), r.answer);
    EXPECT_EQ(e.Text("path").rfind("event-notify #", 0), 0u) << e.Text("path");
  }
}

// One 4-byte load across the boundary of two SMRAM pages: both faults are
// the one instruction's, so both pages are opened (or filled) for its step.
VOID EFIAPI ProbeStraddling(EFI_EVENT, VOID* Context) {
  auto* at = static_cast<uint32_t**>(Context);
  uint32_t value;
  __asm__ volatile("movl (%1), %0" : "=r"(value) : "r"(at[0]) : "memory");
  *at[1] = value;
}

TEST(SmramLock, ALoadAcrossTwoPagesIsOneAccessPerPage) {
  for (sim::SmramLock lock : {sim::SmramLock::Observe, sim::SmramLock::Enforce}) {
    SCOPED_TRACE(sim::SmramLockName(lock));
    sim::Platform p;
    p.firmware.SetSmramLock(lock);
    auto* pages = static_cast<uint8_t*>(p.firmware.PlatformAllocateSmram(3 * 4096));
    uint8_t* boundary = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(pages) + 4096) & ~uint64_t{4095});
    const uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(boundary - 2, bytes, 4);
    p.Phase(sim::Phase::SmmReadyToLock);
    uint32_t value = 0;
    uint32_t* context[2] = {reinterpret_cast<uint32_t*>(boundary - 2), &value};
    p.Run([&] {
      EFI_BOOT_SERVICES* bs = p.firmware.BootServices();
      EFI_EVENT ev = nullptr;
      (void)bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeStraddling, context, &ev);
      (void)bs->SignalEvent(ev);
    }, false);
    EXPECT_EQ(value, lock == sim::SmramLock::Enforce ? 0xFFFFFFFFu : 0x44332211u);
    EXPECT_EQ(std::memcmp(boundary - 2, bytes, 4), 0);
    const std::vector<sim::SmramAccess>& a = p.firmware.SmramAccesses();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kind, "read");
    EXPECT_EQ(a[1].kind, "read");
    // The processor reports the first byte on each page: the load's start and the boundary.
    const uint64_t start = reinterpret_cast<uint64_t>(boundary - 2), second = reinterpret_cast<uint64_t>(boundary);
    EXPECT_TRUE((a[0].address == start && a[1].address == second) || (a[0].address == second && a[1].address == start))
        << std::hex << a[0].address << " " << a[1].address;
  }
}

// The driver registers its CloseTable handler from SMM code, so the handler
// lies in its image in SMRAM; ready-to-boot runs it as DXE code after the
// lock. A platform that enforces the lock refuses the fetch.
TEST(SmramLock, EnforcedTheBootEndsAtTheFetchOfTheCloseTableHandler) {
  if (!sim::ImageEngineAvailable()) GTEST_SKIP() << "no image in this build";
  sim::Platform p;
  p.firmware.SetSmramLock(sim::SmramLock::Enforce);
  sim::LoadOptions options;
  options.engine = sim::EngineKind::Image;
  ASSERT_EQ(p.Load(options).status, EFI_SUCCESS);
  for (sim::Phase phase : {sim::Phase::EndOfDxe, sim::Phase::DxeSmmReadyToLock, sim::Phase::SmmReadyToLock})
    ASSERT_EQ(p.Phase(phase), sim::Outcome::Returned);
  EXPECT_EQ(p.Phase(sim::Phase::ReadyToBoot), sim::Outcome::Fault);
  const std::vector<sim::SmramAccess>& a = p.firmware.SmramAccesses();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, "code");
  EXPECT_EQ(a[0].answer, "fault");
  const sim::Event& begin = p.trace.Events()[a[0].seq - 1];
  EXPECT_EQ(begin.op, "handler");
  EXPECT_EQ(begin.Text("group"), "EventGroupReadyToBoot");
  EXPECT_EQ(begin.Num("function"), a[0].address);
  EXPECT_NE(p.trace.Events()[a[0].seq].fault, "");
  EXPECT_NE(p.StopReason().find("fetched"), std::string::npos) << p.StopReason();
  // SMRAM is open again for the platform once the run has ended.
  EXPECT_FALSE(p.smram_guard.Closed());
}

}  // namespace
