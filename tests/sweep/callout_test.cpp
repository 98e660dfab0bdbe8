// What SMM and DXE code must not do, as the firmware notes it: SMM code
// calling boot services or a boot-services protocol once SMM ready-to-lock
// has been signalled (a callout, with the handlers it ran in), and DXE code
// reading or writing SMRAM or handing a service an address in it after the
// lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/platform/platform.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"
#include "uefi/guids.h"

namespace {

sim::Platform* gPlatform = nullptr;
uint8_t* gSmramByte = nullptr;

EFI_STATUS LocateSomething() {
  VOID* iface = nullptr;
  return gPlatform->firmware.BootServices()->LocateProtocol(&guids::SmmBase2Protocol, nullptr, &iface);
}

EFI_STATUS EFIAPI CallsOutFromNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  (void)LocateSomething();
  return EFI_SUCCESS;
}

VOID EFIAPI WritesSmram(EFI_EVENT, VOID*) { *gSmramByte = 0x5A; }
VOID EFIAPI ReadsSmram(EFI_EVENT, VOID* Context) {
  *static_cast<uint8_t*>(Context) = *static_cast<volatile uint8_t*>(gSmramByte);
}
VOID EFIAPI FreesSmram(EFI_EVENT, VOID*) { (void)gPlatform->firmware.BootServices()->FreePool(gSmramByte); }
VOID EFIAPI StaysOutside(EFI_EVENT, VOID* Context) { *static_cast<uint8_t*>(Context) = 1; }

const EFI_GUID kSomeProtocol = {0x0BADCA11, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(Callouts, SmmCallsIntoBootServicesAfterReadyToLockAreNotedWithTheirPath) {
  sim::Platform p;
  gPlatform = &p;
  // Before SMM ready-to-lock an SMM call into boot services is allowed.
  p.Run([] { (void)LocateSomething(); }, true);
  EXPECT_TRUE(p.firmware.Callouts().empty());

  VOID* registration = nullptr;
  p.Run([&] { (void)p.firmware.Smst()->SmmRegisterProtocolNotify(&kSomeProtocol, CallsOutFromNotify, &registration); },
        true);
  p.Phase(sim::Phase::SmmReadyToLock);
  ASSERT_TRUE(p.firmware.SmmReadyToLockDone());

  p.Run([] { (void)LocateSomething(); }, true);  // SMM code outside any handler
  p.Run([] { (void)LocateSomething(); }, false);  // DXE code may call boot services
  p.Run([&] {
    VOID* iface = nullptr;
    (void)p.firmware.Smst()->SmmLocateProtocol(&guids::SmmSxDispatch2Protocol, nullptr, &iface);  // SMM's own
  }, true);
  p.firmware.PlatformInstallSmmProtocol(kSomeProtocol, nullptr);  // runs the notification in SMM

  const std::vector<sim::Callout>& c = p.firmware.Callouts();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].service, "LocateProtocol");
  EXPECT_EQ(c[0].kind, "boot-services");
  EXPECT_EQ(c[0].path, "smm code outside a handler");
  EXPECT_EQ(c[1].service, "LocateProtocol");
  EXPECT_EQ(c[1].path.rfind("smm-notify ", 0), 0u) << c[1].path;
  for (const sim::Callout& one : c) {
    const sim::Event& e = p.trace.Events()[one.seq];
    EXPECT_EQ(e.Text("service"), one.service);
    EXPECT_TRUE(e.Find("callout"));
    EXPECT_EQ(e.Text("path"), one.path);
  }
  gPlatform = nullptr;
}

// Runs `fn` as a DXE event notification, the way DXE code runs.
void RunAsDxeNotification(sim::Platform& p, EFI_EVENT_NOTIFY fn, void* context) {
  p.Run([&] {
    EFI_BOOT_SERVICES* bs = p.firmware.BootServices();
    EFI_EVENT ev = nullptr;
    (void)bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, fn, context, &ev);
    (void)bs->SignalEvent(ev);
  }, false);
}

TEST(SmramAccesses, DxeHandlersTouchingSmramAfterTheLockAreNoted) {
  sim::Platform p;
  gPlatform = &p;
  gSmramByte = static_cast<uint8_t*>(p.firmware.PlatformAllocateSmram(8));
  uint8_t outside = 0;
  // Before SMM ready-to-lock SMRAM is open to DXE code.
  RunAsDxeNotification(p, ReadsSmram, &outside);
  EXPECT_TRUE(p.firmware.SmramAccesses().empty());
  p.Phase(sim::Phase::SmmReadyToLock);

  struct Row {
    const char* what;
    EFI_EVENT_NOTIFY fn;
    void* context;
    const char* kind;  // nullptr: nothing is noted
    uint64_t size;
  };
  // The handlers are host functions, outside SMRAM: no "code" note.
  const Row rows[] = {
      {"a write into an SMM pool buffer", WritesSmram, nullptr, "write", 1},
      {"a read of it", ReadsSmram, &outside, "read", 0},
      {"an SMRAM address handed to FreePool", FreesSmram, nullptr, "argument", 1},
      {"a write outside SMRAM", StaysOutside, &outside, nullptr, 0},
  };
  for (const Row& r : rows) {
    const size_t before = p.firmware.SmramAccesses().size();
    RunAsDxeNotification(p, r.fn, r.context);
    const std::vector<sim::SmramAccess>& a = p.firmware.SmramAccesses();
    if (r.kind == nullptr) {
      EXPECT_EQ(a.size(), before) << r.what;
      continue;
    }
    ASSERT_EQ(a.size(), before + 1) << r.what;
    EXPECT_EQ(a.back().kind, r.kind) << r.what;
    EXPECT_EQ(a.back().address, reinterpret_cast<uint64_t>(gSmramByte)) << r.what;
    EXPECT_EQ(a.back().size, r.size) << r.what;
    EXPECT_EQ(a.back().path.rfind("event-notify ", 0), 0u) << a.back().path;
    EXPECT_EQ(p.trace.Events()[a.back().seq].op, "smram-access");
  }
  EXPECT_EQ(*gSmramByte, 0x5A);  // observe completes the write

  // An event SMM code created whose function lies outside SMRAM: nothing is
  // fetched from SMRAM, so nothing is noted (who registered it does not matter).
  EFI_EVENT ev = nullptr;
  p.Run([&] { (void)p.firmware.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StaysOutside, &outside, &ev); },
        true);
  const size_t before = p.firmware.SmramAccesses().size();
  p.Run([&] { (void)p.firmware.BootServices()->SignalEvent(ev); }, false);
  EXPECT_EQ(p.firmware.SmramAccesses().size(), before);
  gPlatform = nullptr;
}

// What the driver does on a whole boot: its SMM code makes no callout after
// SMM ready-to-lock, but its DXE event handlers are its own code, run by
// DXE. BootScriptLock runs before the lock (at its immediate signal during
// load and at DXE-SMM ready-to-lock), while SMRAM is open; CloseTable runs
// at ready-to-boot, after the lock, and writes the closed flag of the
// S3-save record, which lies in SMRAM. On the image engine the handler
// itself lies in SMRAM: fetching it is noted too.
TEST(SmramAccesses, AWholeBootWritesTheClosedFlagOfTheSmramS3SaveRecordFromDxe) {
  for (sim::EngineKind engine : {sim::EngineKind::Hosted, sim::EngineKind::Image}) {
    if (engine == sim::EngineKind::Image && !sim::ImageEngineAvailable()) continue;
    SCOPED_TRACE(sim::EngineKindName(engine));
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::LoadScenario({"s3"}, &script, &error)) << error;
    scenario::RunOptions options;
    options.engine = engine;
    scenario::RunResult r = scenario::Run(script, options);
    ASSERT_TRUE(r.platform);
    const sim::Firmware& fw = r.platform->firmware;
    EXPECT_TRUE(fw.Callouts().empty());
    uint64_t record = 0;
    ASSERT_TRUE(scenario::PlaceAddress(r, "s3-save-record", &record));
    std::vector<sim::SmramAccess> code, record_writes;
    for (const sim::SmramAccess& one : fw.SmramAccesses()) {
      EXPECT_NE(one.path.find("phase ready-to-boot > event-notify #2 group EventGroupReadyToBoot"), std::string::npos)
          << one.path;
      if (one.kind == "code") code.push_back(one);
      if (one.kind == "write" && one.address - record < 16) record_writes.push_back(one);
    }
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(code[0].seq, fw.SmramAccesses()[0].seq);  // the handler is fetched before it touches anything
    ASSERT_EQ(record_writes.size(), 1u);
    EXPECT_EQ(record_writes[0].address, record + 1);  // TableClosed
    EXPECT_EQ(record_writes[0].size, 1u);
  }
}

}  // namespace
