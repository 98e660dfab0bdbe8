// Two copies of the driver in one run: the second adopts the lock-box
// registry and both boot-script records and creates nothing; a destructor
// frees only what its own copy created, clearing each published address first.
#include "boot_script_fixture.h"

namespace bootscript_test {
namespace {

using sim::Call;

// Everything a copy could create or free, and the destructors' cancellations.
const sim::OpFilter Ownership = Services({"SmmAllocatePool", "AllocatePages", "SmmPcdSet64", "PcdSet64",
                                          "SmmFreePool", "FreePages", "SmmInstallConfigurationTable",
                                          "SmmRegisterProtocolNotify", "CreateEvent", "CloseEvent"});

std::vector<sim::Event> OnlyBootScriptAndLockBox(const std::vector<sim::Event>& events) {
  std::vector<sim::Event> out;
  for (const sim::Event& e : events) {
    const std::string name = e.Text("name");
    if (name.rfind("S3Save", 0) == 0) continue;  // the S3-save library's own record
    if (e.Text("service") == "SmmAllocatePool" && e.Num("size") != 24) continue;
    out.push_back(e);
  }
  return out;
}

TEST(BootScriptCopies, SecondCopyAdoptsAndCreatesNothing) {
  sim::Platform p;
  sim::OutsideBootScript script(p.firmware);
  script.PublishBeforeLoad();
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  const uint64_t registry = sim::LockBoxRegistryAddress(p.firmware);
  BOOT_SCRIPT_PRIVATE_DATA* smram = sim::PublishedSmmBootScriptRecord(p.firmware);

  const size_t from = p.trace.Events().size();
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  EXPECT_EQ(sim::DiffTrace(OnlyBootScriptAndLockBox(Since(p.trace, from)),
                           {
                               // the configuration layer's, which learns of ready-to-lock
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol"),
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol"),
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmEndOfDxeProtocol"),
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmEndOfS3ResumeProtocol"),
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol"),
                           },
                           Ownership),
            "");
  EXPECT_EQ(sim::LockBoxRegistryAddress(p.firmware), registry);
  EXPECT_EQ(sim::PublishedSmmBootScriptRecord(p.firmware), smram);

  // Both copies' handlers run; the shared flags make each piece of work
  // happen once, so the end state is that of one copy.
  ExpectWholeBootEndState(p, script);
}

// The module entry fails, so the destructors run: the published address is
// cleared, then the record freed; the registry entry is removed.
TEST(BootScriptCopies, CreatorsDestructorClearsThenFrees) {
  sim::Platform p;
  p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(p.Load().status, EFI_OUT_OF_RESOURCES);
  auto events = p.trace.Events();
  size_t failed = 0;
  for (size_t i = 0; i < events.size(); i++)
    if (events[i].Text("service") == "SmmInstallProtocolInterface") failed = i;
  // The record's address, from its allocation.
  uint64_t record = 0, s3_save_record = 0;
  for (const sim::Event& e : events) {
    if (e.Text("service") == "SmmAllocatePool" && e.Num("size") == 24) record = e.Num("buffer");
    if (e.Text("service") == "SmmAllocatePool" && e.Num("size") == 16) s3_save_record = e.Num("buffer");
  }
  ASSERT_NE(record, 0u);
  EXPECT_EQ(sim::DiffTrace(OnlyBootScriptAndLockBox(Since(p.trace, failed)),
                           {
                               Call("SmmFreePool", EFI_SUCCESS).F("buffer", s3_save_record),  // the destructor before
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmExitBootServicesProtocol").F("function", 0),
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmLegacyBootProtocol").F("function", 0),
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol").F("function", 0),
                               Call("SmmPcdSet64", EFI_SUCCESS).F("name", "BootScriptSmmPrivateDataAddress").F("value", 0),
                               Call("SmmFreePool", EFI_SUCCESS).F("buffer", record),
                               Call("SmmInstallConfigurationTable").F("guid", "LockBoxRegistry").F("size", 0),
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol").F("function", 0),
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmEndOfDxeProtocol").F("function", 0),
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmEndOfS3ResumeProtocol").F("function", 0),
                               Call("SmmFreePool"),  // the SMRAM-range cache, next in the destructor order
                               // the configuration layer's notification, last
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol").F("function", 0),
                           },
                           Services({"SmmRegisterProtocolNotify", "SmmPcdSet64", "PcdSet64", "SmmFreePool",
                                     "FreePages", "SmmInstallConfigurationTable"})),
            "");
  EXPECT_EQ(sim::PublishedSmmBootScriptRecord(p.firmware), nullptr);
  EXPECT_FALSE(p.firmware.IsLiveAllocation(record, 24));
}

// When the address cannot be cleared, the record stays allocated: nothing
// published is ever left pointing at freed memory.
TEST(BootScriptCopies, RecordKeptWhenItsAddressCannotBeCleared) {
  auto failing_load = [](sim::Platform& p) {
    p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
    p.Load();
  };
  const uint64_t nth = NthCall(failing_load, "SmmPcdSet64", [](const sim::Event& e) {
    return e.Text("name") == "BootScriptSmmPrivateDataAddress" && e.Num("value") == 0;
  });
  sim::Platform p;
  p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  p.firmware.Faults().FailOnce("SmmPcdSet64", nth, EFI_DEVICE_ERROR);
  EXPECT_EQ(p.Load().status, EFI_OUT_OF_RESOURCES);
  BOOT_SCRIPT_PRIVATE_DATA* record = sim::PublishedSmmBootScriptRecord(p.firmware);
  ASSERT_NE(record, nullptr) << "the clear was refused";
  EXPECT_TRUE(p.firmware.IsLiveAllocation(reinterpret_cast<uint64_t>(record), 24));
}

// A second copy whose start-up fails frees and removes nothing of the first's.
TEST(BootScriptCopies, AdoptersDestructorFreesNothingOfTheFirst) {
  sim::Platform p;
  sim::OutsideBootScript script(p.firmware);
  script.PublishBeforeLoad();
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  const uint64_t registry = sim::LockBoxRegistryAddress(p.firmware);
  BOOT_SCRIPT_PRIVATE_DATA* smram = sim::PublishedSmmBootScriptRecord(p.firmware);

  p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 2, EFI_OUT_OF_RESOURCES);
  const size_t from = p.trace.Events().size();
  EXPECT_EQ(p.Load().status, EFI_OUT_OF_RESOURCES);
  auto second = Since(p.trace, from);
  EXPECT_EQ(sim::DiffTrace(OnlyBootScriptAndLockBox(second), {},
                           Services({"FreePages", "SmmPcdSet64", "PcdSet64", "SmmInstallConfigurationTable"})),
            "");
  // Whatever the second copy frees, it allocated itself.
  std::set<uint64_t> own;
  for (const sim::Event& e : second)
    if (e.Text("service") == "SmmAllocatePool" || e.Text("service") == "AllocatePool") own.insert(e.Num("buffer"));
  for (const sim::Event& e : second) {
    if (e.Text("service") == "SmmFreePool" || e.Text("service") == "FreePool") {
      EXPECT_TRUE(own.count(e.Num("buffer"))) << "freed what the first copy holds: " << sim::Trace::JsonLine(e);
    }
  }
  EXPECT_EQ(sim::LockBoxRegistryAddress(p.firmware), registry);
  EXPECT_EQ(sim::PublishedSmmBootScriptRecord(p.firmware), smram);
  EXPECT_TRUE(p.firmware.IsLiveAllocation(reinterpret_cast<uint64_t>(smram), 24));
  EXPECT_EQ(p.firmware.SmmNotifyCount(guids::SmmReadyToLockProtocol), 3u)
      << "only the second copy's notifications were cancelled";

  ExpectWholeBootEndState(p, script);
}

}  // namespace
}  // namespace bootscript_test

namespace bootscript_test {
namespace {

// Outside SMM the driver proper cannot start, so the destructors run: the
// event is closed, the published address cleared, then the page freed.
TEST(BootScriptCopies, OutsideCreatorsDestructorClearsThenFreesThePage) {
  sim::Platform p;
  sim::LoadOptions outside;
  outside.in_smm = false;
  outside.engine = sim::EngineKind::HostedSettings;
  outside.settings.AssertStopEnable = FALSE;  // let start-up reach its end without an SMST
  const sim::LoadedCopy& copy = p.Load(outside);
  ASSERT_TRUE(copy.returned) << p.StopReason();
  EXPECT_TRUE(EfiError(copy.status));
  uint64_t page = 0, event = 0;
  for (const sim::Event& e : p.trace.Events()) {
    if (e.Text("service") == "AllocatePages") page = e.Num("address");
    if (e.Text("service") == "RegisterProtocolNotify" && e.Text("protocol") == "DxeSmmReadyToLockProtocol")
      event = e.Num("event");
  }
  ASSERT_NE(page, 0u);
  size_t closing = 0;
  const auto& events = p.trace.Events();
  for (size_t i = 0; i < events.size(); i++)
    if (events[i].Text("service") == "CloseEvent" && events[i].Num("event") == event) closing = i;
  ASSERT_NE(closing, 0u) << "the DXE ready-to-lock event was not closed";
  EXPECT_EQ(sim::DiffTrace(Since(p.trace, closing),
                           {
                               Call("CloseEvent", EFI_SUCCESS).F("event", event),
                               Call("PcdSet64", EFI_SUCCESS).F("name", "BootScriptPrivateDataAddress").F("value", 0),
                               Call("FreePages", EFI_SUCCESS).F("address", page).F("pages", 1),
                               Call("CloseEvent"),  // the configuration layer's, last in the destructor order
                           },
                           Services({"CloseEvent", "PcdSet64", "FreePages"})),
            "");
  EXPECT_EQ(sim::PublishedBootScriptRecord(p.firmware), nullptr);
}

}  // namespace
}  // namespace bootscript_test
