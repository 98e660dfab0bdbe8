// Start-up and shutdown of a loaded copy as the trace shows them: the
// constructors in slot order (each one that calls the firmware is seen by
// a call of its own), the module entry, the destructors after a failing
// entry, and the revision check of the settings variant.
#include <gtest/gtest.h>

#include "tests/framework/trace_helpers.h"

namespace {

using sim::Call;
using sim::Expect;
using spine_test::Since;

Expect Locate(const char* protocol) { return Call("LocateProtocol").F("protocol", protocol); }

// One call that only the constructor of each slot makes.
const sim::OpFilter SlotMarkers = sim::OpFilter::Where([](const sim::Event& e) {
  if (e.op == "dr-read") return true;  // slot 14: the debugger back-end's DR2 test
  if (e.op != "call" || e.Text("by") == "platform") return false;
  std::string service = e.Text("service");
  std::string protocol = e.Text("protocol");
  if (service == "LocateProtocol") {
    return protocol == "FirmwarePcdProtocol" || protocol == "PcdProtocol" ||
           protocol == "FirmwarePcdInfoProtocol" || protocol == "GetPcdInfoProtocol" ||
           protocol == "SmmAccess2Protocol" || protocol == "SmbusHcProtocol" ||
           protocol == "HeapRegistryProtocol";
  }
  if (service == "SmmInstallConfigurationTable") return e.Text("guid") == "LockBoxRegistry";
  if (service == "SmmRegisterProtocolNotify") return protocol == "SmmExitBootServicesProtocol";
  if (service == "CreateEventEx") return e.Text("group") == "EventGroupReadyToBoot";
  if (service == "SmmInstallProtocolInterface") return e.Text("edge") == "end";
  return false;
});

std::vector<sim::EngineKind> Engines() {
  std::vector<sim::EngineKind> kinds = {sim::EngineKind::Hosted};
  if (sim::ImageEngineAvailable()) kinds.push_back(sim::EngineKind::Image);
  return kinds;
}

TEST(StartupTrace, ConstructorsRunInSlotOrderThenTheModuleEntryInstallsTheProtocol) {
  for (sim::EngineKind engine : Engines()) {
    SCOPED_TRACE(sim::EngineKindName(engine));
    sim::Platform p;
    sim::LoadOptions options;
    options.engine = engine;
    sim::LoadedCopy& copy = p.Load(options);
    ASSERT_EQ(copy.status, EFI_SUCCESS) << copy.error;
    const std::vector<Expect> want = {
        Locate("FirmwarePcdProtocol"),      // 3: configuration values, in cache order
        Locate("PcdProtocol"),
        Locate("FirmwarePcdInfoProtocol"),
        Locate("GetPcdInfoProtocol"),
        Locate("SmmAccess2Protocol"),       // 5: SMRAM ranges (4, the SMST, is checked below)
        Call("SmmInstallConfigurationTable").F("guid", "LockBoxRegistry"),  // 6: lock-box store
        Locate("SmbusHcProtocol"),          // 7: SMBus host controller
        Call("SmmRegisterProtocolNotify").F("protocol", "SmmExitBootServicesProtocol"),  // 9
        Call("CreateEventEx").F("group", "EventGroupReadyToBoot"),  // 10: S3-save library
        Locate("HeapRegistryProtocol"),     // 13: heap registry
        sim::DrR(2),                        // 14: debug back-ends, last
        Call("SmmInstallProtocolInterface", EFI_SUCCESS).F("protocol", "SmmResetProtocol"),
    };
    EXPECT_EQ(sim::DiffTrace(p.trace.Events(), want, SlotMarkers), "");

    // Slot 4 finds the SMST after the configuration layer has found its own
    // and before the SMRAM ranges are read.
    const std::vector<Expect> smst = {
        Locate("SmmBase2Protocol"), Call("InSmm"), Call("GetSmstLocation", EFI_SUCCESS),  // 3
        Locate("SmmBase2Protocol"), Call("GetSmstLocation", EFI_SUCCESS),                 // 4
        Locate("SmmAccess2Protocol")};                                                     // 5
    const sim::OpFilter smst_filter = sim::OpFilter::Where([](const sim::Event& e) {
      std::string service = e.Text("service");
      std::string protocol = e.Text("protocol");
      return e.op == "call" &&
             (service == "InSmm" || service == "GetSmstLocation" ||
              (service == "LocateProtocol" &&
               (protocol == "SmmBase2Protocol" || protocol == "SmmAccess2Protocol")));
    });
    size_t end = spine_test::IndexOf(p, Locate("SmmAccess2Protocol")) + 1;
    std::vector<sim::Event> head(p.trace.Events().begin(), p.trace.Events().begin() + end);
    EXPECT_EQ(sim::DiffTrace(head, smst, smst_filter), "");
    EXPECT_NE(p.firmware.FindSmmProtocol(guids::SmmResetProtocol), nullptr);
    EXPECT_TRUE(spine_test::Faults(p).empty());
  }
}

// A failing module entry: its error is the image's result and the five
// destructors run in order. Each leaves a call of its own: the S3-save
// library closes its two events, the boot-script bootstrap clears its SMRAM
// address, the lock-box store removes its registry entry, the SMRAM-range
// cache frees its descriptor buffer. The configuration layer, in SMM, has
// nothing to close.
TEST(StartupTrace, AFailingEntryRunsTheDestructorsInOrderAndReturnsItsError) {
  sim::Platform p;
  p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  sim::LoadedCopy& copy = p.Load();
  EXPECT_TRUE(copy.returned);
  EXPECT_EQ(copy.status, EFI_OUT_OF_RESOURCES);

  // The descriptor buffer is the SMRAM-range cache's first pool allocation.
  size_t alloc = spine_test::IndexOf(p, Call("SmmAllocatePool"));
  ASSERT_LT(alloc, p.trace.Events().size());
  uint64_t descriptors = p.trace.Events()[alloc].Num("buffer");

  size_t entry = spine_test::IndexOf(p, Call("SmmInstallProtocolInterface").F("edge", "end"));
  const sim::OpFilter markers = sim::OpFilter::Where([descriptors](const sim::Event& e) {
    if (e.op != "call") return false;
    std::string service = e.Text("service");
    if (service == "SmmInstallProtocolInterface") return e.Text("edge") == "end";
    if (service == "SmmPcdSet64") return e.Text("name") == "BootScriptSmmPrivateDataAddress";
    if (service == "SmmInstallConfigurationTable") return e.Text("guid") == "LockBoxRegistry";
    if (service == "SmmFreePool") return e.Num("buffer") == descriptors;
    return service == "CloseEvent" || service == "HandleProtocol";
  });
  const std::vector<Expect> want = {
      Call("SmmInstallProtocolInterface", EFI_OUT_OF_RESOURCES),
      Call("CloseEvent", EFI_SUCCESS),  // 1: S3-save library, ready-to-lock event
      Call("CloseEvent", EFI_SUCCESS),  // 1: S3-save library, ready-to-boot event
      Call("SmmPcdSet64").F("value", 0),  // 2: boot-script bootstrap
      Call("SmmInstallConfigurationTable").F("table", 0),  // 3: lock-box store
      Call("SmmFreePool", EFI_SUCCESS),  // 4: SMRAM ranges
  };
  EXPECT_EQ(sim::DiffTrace(Since(p, entry), want, markers), "");
  EXPECT_EQ(p.firmware.FindSmmProtocol(guids::SmmResetProtocol), nullptr);
  EXPECT_TRUE(spine_test::Faults(p).empty());
}

struct RevisionCase {
  uint32_t required;
  uint32_t firmware;
  bool accepted;
};

// The settings variant with a required revision: an equal or newer firmware
// loads; an older one gets EFI_INCOMPATIBLE_VERSION before the driver makes
// a single call or access.
TEST(StartupTrace, RevisionCheckOfTheSettingsVariant) {
  const RevisionCase cases[] = {
      {0x00020046, 0x00020046, true},
      {0x00020046, 0x00020050, true},
      {0x00020046, 0x0002003C, false},
      {0, 0x00010000, true},
  };
  for (const RevisionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "required " << c.required << " firmware " << c.firmware);
    sim::FirmwareOptions firmware;
    firmware.system_table_revision = c.firmware;
    sim::Platform p(firmware);
    sim::LoadOptions options;
    options.engine = sim::EngineKind::HostedSettings;
    options.settings.RequiredFirmwareRevision = c.required;
    size_t mark = p.trace.Events().size();
    sim::LoadedCopy& copy = p.Load(options);
    ASSERT_TRUE(copy.returned) << copy.error;
    if (c.accepted) {
      EXPECT_EQ(copy.status, EFI_SUCCESS);
      EXPECT_NE(p.firmware.FindSmmProtocol(guids::SmmResetProtocol), nullptr);
    } else {
      EXPECT_EQ(copy.status, EFI_INCOMPATIBLE_VERSION);
      std::vector<sim::Event> after = Since(p, mark);
      const sim::OpFilter driver = sim::OpFilter::Where(
          [](const sim::Event& e) {
            return e.op != "phase" && e.op != "end" && e.op != "load" && e.op != "unload" &&
                   e.Text("by") != "platform";
          });
      EXPECT_EQ(sim::DiffTrace(after, {}, driver), "");
    }
  }
}

// Without an SMST (no SMM base protocol, a failing GetSmstLocation, or an
// image loaded outside SMM) nothing is called through a missing interface:
// the module entry refuses with EFI_UNSUPPORTED, and the destructors (which
// run as for any failing entry) touch nothing that was never made.
struct NoSmstCase {
  const char* name;
  bool smm_base2;
  bool in_smm;
  const char* fail;  // service that fails from its nth call on, or NULL
  uint64_t nth;
  unsigned smst_calls;  // GetSmstLocation calls made before the entry
};

TEST(StartupTrace, WithoutAnSmstTheEntryRefusesAndTheDestructorsRun) {
  const NoSmstCase cases[] = {
      {"no SMM base protocol", false, true, nullptr, 0, 0},
      {"every GetSmstLocation fails", true, true, "GetSmstLocation", 1, 2},
      {"the SMST constructor's GetSmstLocation fails", true, true, "GetSmstLocation", 2, 2},
      {"loaded outside SMM", true, false, nullptr, 0, 1},
  };
  for (const NoSmstCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::FirmwareOptions firmware;
    firmware.smm_base2 = c.smm_base2;
    sim::Platform p(firmware);
    if (c.fail) p.firmware.Faults().FailFrom(c.fail, c.nth, EFI_UNSUPPORTED);
    sim::LoadedCopy& copy = p.Load(spine_test::QuietSettings(c.in_smm));
    ASSERT_TRUE(copy.returned) << copy.error << " " << p.StopReason();
    EXPECT_EQ(copy.status, EFI_UNSUPPORTED);
    EXPECT_EQ(p.firmware.CallCount("SmmInstallProtocolInterface"), 0u);
    EXPECT_EQ(p.firmware.FindSmmProtocol(guids::SmmResetProtocol), nullptr);
    // The SMST constructor asks GetSmstLocation only of a protocol it found.
    size_t entry_point = spine_test::IndexOf(p, Locate("SmmAccess2Protocol"));
    std::vector<sim::Event> head(p.trace.Events().begin(), p.trace.Events().begin() + entry_point);
    std::vector<Expect> smst(c.smst_calls, Call("GetSmstLocation"));
    EXPECT_EQ(sim::DiffTrace(head, smst, spine_test::Services({"GetSmstLocation"})), "");
    EXPECT_TRUE(spine_test::Faults(p).empty()) << spine_test::Faults(p).front();
  }
}

}  // namespace
