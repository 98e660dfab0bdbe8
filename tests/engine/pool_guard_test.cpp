// The guarded pool: every pool allocation ends at a page boundary before an
// inaccessible page, the bytes up to it are checked at its free, a freed one
// is inaccessible, and a touch past an allocation ends the run as a fault
// whose reason names the allocation, on either engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/firmware/outside_boot_script.h"
#include "sim/firmware/outside_s3_save.h"
#include "tools/platform/platform.h"
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_ASAN 1
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace sim {
namespace {

FirmwareOptions Guarded() {
  FirmwareOptions o;
  o.pool = PoolMode::Guarded;
  return o;
}

uint8_t* SmmPool(Platform& p, UINTN size) {
  VOID* b = nullptr;
  EXPECT_EQ(p.firmware.Smst()->SmmAllocatePool(EfiRuntimeServicesData, size, &b), EFI_SUCCESS);
  return static_cast<uint8_t*>(b);
}

// Uninstrumented, as the image's code is: under the address sanitizer the
// guard itself must catch the touch.
__attribute__((no_sanitize("address"))) void Touch(uint8_t* at, bool write) {
  volatile uint8_t* v = at;
  if (write) {
    *v = 0x5A;
  } else {
    (void)*v;
  }
}

TEST(GuardedPool, AnAllocationEndsWhereItsGuardPageBegins) {
  Platform p(Guarded());
  for (UINTN size : {UINTN{1}, UINTN{21}, UINTN{24}, UINTN{40}, UINTN{4096}, UINTN{5000}}) {
    SCOPED_TRACE(size);
    const uint64_t a = reinterpret_cast<uint64_t>(SmmPool(p, size));
    EXPECT_EQ(a % 8, 0u) << "the pool promises 8-byte alignment";
    EXPECT_EQ((a + ((size + 7) & ~UINTN{7})) % EFI_PAGE_SIZE, 0u);
    EXPECT_TRUE(p.firmware.IsLiveAllocation(a, size));
    EXPECT_EQ(p.firmware.GuardedAllocationAt(a), nullptr) << "a live allocation's own bytes are no guard";
    const Allocation* guard = p.firmware.GuardedAllocationAt((a + size + 7) & ~uint64_t{7});
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(guard->address, a);
  }
}

TEST(GuardedPool, ATouchPastAnAllocationOrOfAFreedOneEndsTheRunNamingIt) {
  struct Case {
    const char* what;
    bool smm;
    UINTN size;
    bool freed;
    bool close_smram;  // SMRAM closed and opened again before the touch
    UINTN offset;
    bool write;
    const char* expected;  // the reason after the address
  };
  const Case cases[] = {
      {"a write just past 24 SMM bytes", true, 24, false, false, 24, true,
       ", 0 bytes past the end of SMM pool buffer "},
      {"a read 3 bytes past 21 SMM bytes", true, 21, false, false, 24, false,
       ", 3 bytes past the end of SMM pool buffer "},
      {"a write past the platform's 40-byte buffer", false, 40, false, false, 40, true,
       ", 0 bytes past the end of pool buffer "},
      {"a read of a freed buffer", true, 24, true, false, 8, false, ", offset 8 in freed SMM pool buffer "},
      {"a write past SMM bytes after SMRAM closed and opened", true, 24, false, true, 24, true,
       ", 0 bytes past the end of SMM pool buffer "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Platform p(Guarded());
    uint8_t* b = c.smm ? SmmPool(p, c.size)
                       : static_cast<uint8_t*>(p.firmware.PlatformAllocatePool(EfiRuntimeServicesData, c.size));
    ASSERT_NE(b, nullptr);
    if (c.freed) {
      ASSERT_TRUE(p.firmware.PlatformFree(b));
    }
    if (c.close_smram) {
      p.smram_guard.DxeCodeRuns(true);
      p.smram_guard.DxeCodeRuns(false);
    }
    EXPECT_EQ(p.Run([&] { Touch(b + c.offset, c.write); }), Outcome::Fault);
    const std::string reason = p.StopReason();
    EXPECT_NE(reason.find(std::string(c.write ? "write" : "read") + " of "), std::string::npos) << reason;
    EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
    EXPECT_NE(reason.find(" of " + std::to_string(c.size) + " bytes"), std::string::npos) << reason;
    ASSERT_FALSE(p.trace.Events().empty());
    EXPECT_EQ(p.trace.Events().back().op, "pool-guard");
  }
}

TEST(GuardedPool, BytesWrittenBetweenTheEndAndTheGuardPageFailTheFree) {
  Platform p(Guarded());
  uint8_t* kept = SmmPool(p, 21);
  uint8_t* b = SmmPool(p, 21);
  EXPECT_EQ(p.Run([&] { EXPECT_EQ(p.firmware.Smst()->SmmFreePool(kept), EFI_SUCCESS); }), Outcome::Returned)
      << "an untouched pattern frees cleanly";
  EXPECT_EQ(p.Run([&] {
              Touch(b + 22, true);
              (void)p.firmware.Smst()->SmmFreePool(b);
            }),
            Outcome::Fault);
  EXPECT_NE(p.StopReason().find("pool overrun: 1 of the 3 bytes past the end of SMM pool buffer "), std::string::npos)
      << p.StopReason();
  EXPECT_NE(p.StopReason().find("of 21 bytes were written (the first at offset 22)"), std::string::npos)
      << p.StopReason();
#ifdef POOL_TEST_ASAN
  // Hosted code the sanitizer instruments is refused those bytes at once.
  uint8_t* live = SmmPool(p, 21);
  EXPECT_FALSE(__asan_address_is_poisoned(live + 20));
  EXPECT_TRUE(__asan_address_is_poisoned(live + 21));
  EXPECT_TRUE(__asan_address_is_poisoned(live + 23));
#endif
}

// A platform that hands over a communication buffer shorter than the
// message: the driver's zeroing of it meets the guard page, on either engine.
TEST(GuardedPool, TheDriverWritingPastAShortCommunicationBufferFaultsOnEveryEngine) {
  for (EngineKind engine : {EngineKind::Hosted, EngineKind::Image}) {
    if (engine == EngineKind::Image && !ImageEngineAvailable()) continue;
    SCOPED_TRACE(EngineKindName(engine));
    Platform p(Guarded());
    OutsideBootScript script(p.firmware);
    script.PublishBeforeLoad();
    OutsideS3Save s3(p.firmware);
    s3.InstallBeforeLoad();
    void* shorter = p.firmware.PlatformAllocatePool(EfiRuntimeServicesData, 32);
    p.firmware.PlatformSetPcdByName("S3SaveCommBufferAddress", reinterpret_cast<uint64_t>(shorter));
    LoadOptions load;
    load.engine = engine;
    ASSERT_EQ(p.Load(load).status, EFI_SUCCESS);
    ASSERT_TRUE(s3.FillTable());
    for (Phase ph : {Phase::EndOfDxe, Phase::DxeSmmReadyToLock, Phase::SmmReadyToLock, Phase::ReadyToBoot})
      p.Phase(ph);
    EXPECT_EQ(p.Stopped(), Outcome::Fault);
    EXPECT_NE(p.StopReason().find("write of "), std::string::npos) << p.StopReason();
    EXPECT_NE(p.StopReason().find("bytes past the end of pool buffer "), std::string::npos) << p.StopReason();
    EXPECT_NE(p.StopReason().find(" of 32 bytes (the platform's, pcd S3SaveCommBufferAddress)"), std::string::npos)
        << p.StopReason();
  }
}

}  // namespace
}  // namespace sim
