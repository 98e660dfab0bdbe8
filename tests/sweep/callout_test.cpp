// What SMM and DXE code must not do, as the firmware notes it: SMM code
// calling boot services or a boot-services protocol once SMM ready-to-lock
// has been signalled (a callout, with the handlers it ran in), and DXE code
// writing into the SMRAM arena or handing a service an address in it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/lib/builtin_scenarios.h"
#include "tools/lib/platform.h"
#include "tools/lib/scenario.h"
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

TEST(SmramAccesses, DxeHandlersWritingSmramOrPassingItsAddressesAreNoted) {
  sim::Platform p;
  gPlatform = &p;
  gSmramByte = static_cast<uint8_t*>(p.firmware.PlatformAllocateSmram(8));
  uint8_t outside = 0;
  struct Row {
    const char* what;
    EFI_EVENT_NOTIFY fn;
    void* context;
    const char* kind;  // nullptr: nothing is noted
  };
  // The handlers here are host functions registered from DXE: no "code" note.
  const Row rows[] = {
      {"a write into an SMM pool buffer", WritesSmram, nullptr, "write"},
      {"an SMRAM address handed to FreePool", FreesSmram, nullptr, "argument"},
      {"a write outside SMRAM", StaysOutside, &outside, nullptr},
  };
  for (const Row& r : rows) {
    const size_t before = p.firmware.SmramAccesses().size();
    p.Run([&] {
      EFI_BOOT_SERVICES* bs = p.firmware.BootServices();
      EFI_EVENT ev = nullptr;
      (void)bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, r.fn, r.context, &ev);
      (void)bs->SignalEvent(ev);
    }, false);
    const std::vector<sim::SmramAccess>& a = p.firmware.SmramAccesses();
    if (r.kind == nullptr) {
      EXPECT_EQ(a.size(), before) << r.what;
      continue;
    }
    ASSERT_EQ(a.size(), before + 1) << r.what;
    EXPECT_EQ(a.back().kind, r.kind) << r.what;
    EXPECT_EQ(a.back().address, reinterpret_cast<uint64_t>(gSmramByte)) << r.what;
    EXPECT_EQ(a.back().path.rfind("event-notify ", 0), 0u) << a.back().path;
    EXPECT_EQ(p.trace.Events()[a.back().seq].op, "smram-access");
  }

  // An event SMM code created: its function is SMM code, run by DXE.
  EFI_EVENT ev = nullptr;
  p.Run([&] { (void)p.firmware.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StaysOutside, &outside, &ev); },
        true);
  const size_t before = p.firmware.SmramAccesses().size();
  p.Run([&] { (void)p.firmware.BootServices()->SignalEvent(ev); }, false);
  ASSERT_EQ(p.firmware.SmramAccesses().size(), before + 1);
  EXPECT_EQ(p.firmware.SmramAccesses().back().kind, "code");
  EXPECT_EQ(p.firmware.SmramAccesses().back().address, reinterpret_cast<uint64_t>(&StaysOutside));
  gPlatform = nullptr;
}

// What the driver does on a whole boot: its SMM code makes no callout after
// SMM ready-to-lock, but its two DXE event handlers are its own code, in
// SMRAM, run by DXE: BootScriptLock (at its immediate signal during load and
// at DXE-SMM ready-to-lock) and CloseTable (at ready-to-boot, after SMRAM is
// locked); each writes one flag of the S3-save record, which lies in SMRAM.
TEST(SmramAccesses, AWholeBootWritesTheTwoFlagsOfTheSmramS3SaveRecordFromDxe) {
  scenario::Script script;
  std::string error;
  ASSERT_TRUE(scenario::LoadScenario({"s3"}, &script, &error)) << error;
  scenario::RunResult r = scenario::Run(script);
  ASSERT_TRUE(r.platform);
  const sim::Firmware& fw = r.platform->firmware;
  EXPECT_TRUE(fw.Callouts().empty());
  uint64_t record = 0;
  ASSERT_TRUE(scenario::PlaceAddress(r, "s3-save-record", &record));
  std::vector<sim::SmramAccess> code, a;
  for (const sim::SmramAccess& one : fw.SmramAccesses()) (one.kind == "code" ? code : a).push_back(one);
  ASSERT_EQ(code.size(), 3u);
  EXPECT_EQ(code[0].path, "event-notify #1");
  EXPECT_EQ(code[1].path, "phase dxe-smm-ready-to-lock > event-notify #1");
  EXPECT_EQ(code[2].path, "phase ready-to-boot > event-notify #2 group EventGroupReadyToBoot");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].kind, "write");
  EXPECT_EQ(a[0].address, record + 0);  // BootScriptLocked
  EXPECT_NE(a[0].path.find("phase dxe-smm-ready-to-lock"), std::string::npos) << a[0].path;
  EXPECT_EQ(a[1].address, record + 1);  // TableClosed
  EXPECT_NE(a[1].path.find("phase ready-to-boot"), std::string::npos) << a[1].path;
}

}  // namespace
