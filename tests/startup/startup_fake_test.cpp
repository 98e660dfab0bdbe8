// Start-up and shutdown with every library hook and the module entry
// replaced by recording fakes: the order of all fourteen constructors
// (including those that make no firmware call), the six destructors, the
// statuses the module-entry list and ExitDriver produce, the revision check
// and the unload handler.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/build_settings.h"
#include "framework/driver_entry.h"
#include "framework/library_hooks.h"
#include "framework/services.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"

// The test links the framework layer built with overridable settings: the
// table is this test's.
BuildSettingsTable mBuildSettings = ShippedBuildSettings;

// The globals services.cpp would define (the fakes stand in for its
// constructor, so it is not linked).
EFI_HANDLE mImageHandle = nullptr;
EFI_SYSTEM_TABLE* mSystemTable = nullptr;
EFI_BOOT_SERVICES* mBootServices = nullptr;
EFI_RUNTIME_SERVICES* mRuntimeServices = nullptr;
EFI_SMM_SYSTEM_TABLE2* mSmst = nullptr;

namespace {

std::vector<std::string> gLog;
EFI_SYSTEM_TABLE* gLastHookTable = nullptr;
std::function<EFI_STATUS()> gModuleEntry;

// Every constructor fails, to show that no constructor status stops start-up.
constexpr EFI_STATUS ConstructorStatus = EFI_OUT_OF_RESOURCES;

EFI_STATUS Record(const char* Name, EFI_SYSTEM_TABLE* SystemTable, EFI_STATUS Status) {
  gLog.push_back(Name);
  gLastHookTable = SystemTable;
  return Status;
}

}  // namespace

#define FAKE_CONSTRUCTOR(Name) \
  EFI_STATUS Name(EFI_HANDLE, EFI_SYSTEM_TABLE* St) { return Record(#Name, St, ConstructorStatus); }
#define FAKE_DESTRUCTOR(Name) \
  EFI_STATUS Name(EFI_HANDLE, EFI_SYSTEM_TABLE* St) { return Record(#Name, St, EFI_DEVICE_ERROR); }

FAKE_CONSTRUCTOR(RuntimeServicesTableConstructor)
FAKE_CONSTRUCTOR(ServiceTablesConstructor)
FAKE_CONSTRUCTOR(ConfigValueConstructor)
FAKE_CONSTRUCTOR(SmstLocationConstructor)
FAKE_CONSTRUCTOR(SmramRangesConstructor)
FAKE_CONSTRUCTOR(LockBoxConstructor)
FAKE_CONSTRUCTOR(SmbusConstructor)
FAKE_CONSTRUCTOR(EmptyConstructor)
FAKE_CONSTRUCTOR(BootScriptConstructor)
FAKE_CONSTRUCTOR(QelS3SaveLibConstructor)
FAKE_CONSTRUCTOR(PciExpressBaseConstructor)
FAKE_CONSTRUCTOR(HobListConstructor)
FAKE_CONSTRUCTOR(HeapRegistryConstructor)
FAKE_CONSTRUCTOR(DebugBackendConstructorPass)
FAKE_DESTRUCTOR(HeapRegistryDestructor)
FAKE_DESTRUCTOR(QelS3SaveLibDestructor)
FAKE_DESTRUCTOR(BootScriptDestructor)
FAKE_DESTRUCTOR(LockBoxDestructor)
FAKE_DESTRUCTOR(SmramRangesDestructor)
FAKE_DESTRUCTOR(ConfigValueDestructor)

// The configuration layer's end of start-up: it only closes the layer to
// later writes, which this test does not make.
void ConfigValueStartUpEnded(void) {}

EFI_STATUS SmmResetModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  gLog.push_back("ModuleEntry");
  return gModuleEntry();
}

namespace {

const std::vector<std::string> Constructors = {
    "RuntimeServicesTableConstructor", "ServiceTablesConstructor", "ConfigValueConstructor",
    "SmstLocationConstructor",         "SmramRangesConstructor",   "LockBoxConstructor",
    "SmbusConstructor",                "EmptyConstructor",         "BootScriptConstructor",
    "QelS3SaveLibConstructor",         "PciExpressBaseConstructor", "HobListConstructor",
    "HeapRegistryConstructor",         "DebugBackendConstructorPass"};
const std::vector<std::string> Destructors = {"HeapRegistryDestructor", "QelS3SaveLibDestructor",
                                              "BootScriptDestructor",   "LockBoxDestructor",
                                              "SmramRangesDestructor",  "ConfigValueDestructor"};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> Parts) {
  std::vector<std::string> All;
  for (const auto& Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

EFI_LOADED_IMAGE_PROTOCOL gLoadedImage;
EFI_STATUS gHandleProtocolStatus = EFI_SUCCESS;

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE, const EFI_GUID* Protocol, VOID** Interface) {
  gLog.push_back("HandleProtocol");
  EXPECT_EQ(0, std::memcmp(Protocol, &guids::LoadedImageProtocol, sizeof(EFI_GUID)));
  if (EfiError(gHandleProtocolStatus)) {
    return gHandleProtocolStatus;  // as the firmware does: *Interface untouched
  }
  *Interface = &gLoadedImage;
  return EFI_SUCCESS;
}

// ExitDriver from two calls below the module entry, as a library would.
[[gnu::noinline]] void ExitInner(EFI_STATUS Status) { ExitDriver(Status); }
[[gnu::noinline]] void ExitOuter(EFI_STATUS Status) { ExitInner(Status); }

class StartupFake : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog.clear();
    gLastHookTable = nullptr;
    mBuildSettings = ShippedBuildSettings;
    gLoadedImage = {};
    gHandleProtocolStatus = EFI_SUCCESS;
    BootServices = {};
    BootServices.HandleProtocol = FakeHandleProtocol;
    SystemTable = {};
    SystemTable.Hdr.Revision = (2u << 16) | 70u;
    SystemTable.BootServices = &BootServices;
    // The fake service-tables constructor stores nothing: set what it would.
    mBootServices = &BootServices;
    mSystemTable = &SystemTable;
    gModuleEntry = [] { return EFI_SUCCESS; };
  }

  EFI_STATUS Enter() { return DriverEntryPoint(ImageHandle, &SystemTable); }

  EFI_BOOT_SERVICES BootServices;
  EFI_SYSTEM_TABLE SystemTable;
  EFI_HANDLE ImageHandle = reinterpret_cast<EFI_HANDLE>(0x1234);
};

TEST_F(StartupFake, ConstructorsRunInSlotOrderAndTheirErrorsDoNotStopStartUp) {
  EXPECT_EQ(Enter(), EFI_SUCCESS);
  EXPECT_EQ(gLog, Concat({Constructors, {"ModuleEntry"}}));
}

struct EntryCase {
  const char* name;
  std::function<EFI_STATUS()> entry;
  EFI_STATUS result;
  bool destructors_run;
};

TEST_F(StartupFake, TheModuleEntryDecidesTheResultAndAFailureRunsTheDestructors) {
  const EntryCase Cases[] = {
      {"returns success", [] { return EFI_SUCCESS; }, EFI_SUCCESS, false},
      {"returns a warning", [] { return EFI_WARN_STALE_DATA; }, EFI_WARN_STALE_DATA, false},
      {"returns an error", [] { return EFI_NOT_FOUND; }, EFI_NOT_FOUND, true},
      {"returns the load error itself", [] { return EFI_LOAD_ERROR; }, EFI_LOAD_ERROR, true},
      {"exits with an error from a deeper call",
       [] { ExitOuter(EFI_ACCESS_DENIED); return EFI_SUCCESS; }, EFI_ACCESS_DENIED, true},
      {"exits with success from a deeper call",
       [] { ExitOuter(EFI_SUCCESS); return EFI_NOT_FOUND; }, EFI_SUCCESS, false},
  };
  for (const EntryCase& Case : Cases) {
    SetUp();
    gModuleEntry = Case.entry;
    EXPECT_EQ(Enter(), Case.result) << Case.name;
    std::vector<std::string> Want = Concat({Constructors, {"ModuleEntry"}});
    if (Case.destructors_run) Want = Concat({Want, Destructors});
    EXPECT_EQ(gLog, Want) << Case.name;
    if (Case.destructors_run) {
      EXPECT_EQ(gLastHookTable, &SystemTable) << "destructors get the entry's system table";
    }
  }
}

// Each copy of the entry starts from EFI_LOAD_ERROR again: a success of the
// first run does not hide the error of the second.
TEST_F(StartupFake, EachEntryStartsFromTheLoadError) {
  EXPECT_EQ(Enter(), EFI_SUCCESS);
  gLog.clear();
  gModuleEntry = [] { return EFI_INVALID_PARAMETER; };
  EXPECT_EQ(Enter(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gLog, Concat({Constructors, {"ModuleEntry"}, Destructors}));
}

struct RevisionCase {
  UINT32 required;
  UINT32 firmware;
  bool accepted;
};

TEST_F(StartupFake, RevisionCheckRefusesOnlyAnOlderFirmwareAndRunsNothingThen) {
  const RevisionCase Cases[] = {
      {0, 0, true},                       // 0 disables the test
      {0, 0xFFFFFFFF, true},
      {0x0002003C, 0x0002003C, true},     // equal passes
      {0x0002003C, 0x0002003D, true},
      {0x0002003C, 0x0002003B, false},
      {0x0002003C, 0x00000000, false},
      {0x80000000, 0x7FFFFFFF, false},    // unsigned compare
      {0x80000000, 0x80000001, true},
  };
  for (const RevisionCase& Case : Cases) {
    SetUp();
    mBuildSettings.RequiredFirmwareRevision = Case.required;
    SystemTable.Hdr.Revision = Case.firmware;
    EFI_STATUS Status = Enter();
    if (Case.accepted) {
      EXPECT_EQ(Status, EFI_SUCCESS) << std::hex << Case.required << " " << Case.firmware;
      EXPECT_EQ(gLog, Concat({Constructors, {"ModuleEntry"}}));
    } else {
      EXPECT_EQ(Status, EFI_INCOMPATIBLE_VERSION) << std::hex << Case.required << " " << Case.firmware;
      EXPECT_TRUE(gLog.empty()) << "nothing runs before a refused revision";
    }
  }
}

TEST_F(StartupFake, UnloadHandlerIsInstalledOnlyWhenAskedForAndRunsTheDestructors) {
  EXPECT_EQ(Enter(), EFI_SUCCESS);
  EXPECT_EQ(gLoadedImage.Unload, nullptr) << "UnloadHandlerCount 0 installs nothing";
  EXPECT_EQ(gLog, Concat({Constructors, {"ModuleEntry"}}));

  SetUp();
  mBuildSettings.UnloadHandlerCount = 1;
  EXPECT_EQ(Enter(), EFI_SUCCESS);
  EXPECT_EQ(gLog, Concat({Constructors, {"HandleProtocol", "ModuleEntry"}}));
  ASSERT_EQ(gLoadedImage.Unload, &DriverUnloadHandler);

  gLog.clear();
  EXPECT_EQ(gLoadedImage.Unload(ImageHandle), EFI_SUCCESS);
  EXPECT_EQ(gLog, Destructors);
  EXPECT_EQ(gLastHookTable, &SystemTable) << "the unload handler passes the stored system table";
}

// Without a loaded-image record there is nothing to install the handler
// into; start-up goes on as usual.
TEST_F(StartupFake, UnloadHandlerIsSkippedWhenTheLoadedImageCannotBeFound) {
  mBuildSettings.UnloadHandlerCount = 1;
  gHandleProtocolStatus = EFI_UNSUPPORTED;
  EXPECT_EQ(Enter(), EFI_SUCCESS);
  EXPECT_EQ(gLog, Concat({Constructors, {"HandleProtocol", "ModuleEntry"}}));
}

}  // namespace
