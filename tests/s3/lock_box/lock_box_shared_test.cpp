// The registry: installed by the first module, adopted by later ones, removed
// only by its installer; and a store with no list at all.
#include "other_module.h"

namespace lockbox_test {
namespace {

const EFI_GUID Mine = {0x0BBE0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Every operation on a store with no list: the argument tests still come
// first, then a failure that touches no list and allocates nothing.
void ExpectNoList(sim::Platform& p, OtherModule& m) {
  uint8_t data[4] = {1, 2, 3, 4};
  UINTN len = sizeof data;
  const size_t from = p.trace.Events().size();
  EXPECT_EQ(m.Save(&Mine, nullptr, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.Save(&Mine, data, sizeof data), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(m.SetAttributes(&Mine, 3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.SetAttributes(&Mine, 1), EFI_NOT_FOUND);
  EXPECT_EQ(m.Restore(&Mine, data, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.Restore(&Mine, data, &len), EFI_NOT_FOUND);
  EXPECT_EQ(m.Restore(&Mine, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(sim::DiffTrace(Since(p.trace, from), {}, Calls), "") << "no firmware call without a list";
}

TEST(LockBoxRegistry, InstallFailureLeavesNoList) {
  InFreshModule([] {
    sim::Platform p;
    OtherModule m(p);
    p.firmware.Faults().FailOnce("SmmInstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.Load(), EFI_OUT_OF_RESOURCES) << "the constructor reports the installation";
    EXPECT_EQ(sim::LockBoxRegistryAddress(p.firmware), 0u);
    ExpectNoList(p, m);
  });
}

TEST(LockBoxRegistry, NoSmstRegistersAndInstallsNothing) {
  InFreshModule([] {
    sim::Platform p;
    OtherModule m(p);
    const size_t from = p.trace.Events().size();
    EXPECT_TRUE(EfiError(m.Load(/*with_smst=*/false)));
    EXPECT_EQ(m.Unload(), EFI_SUCCESS);
    EXPECT_EQ(sim::DiffTrace(Since(p.trace, from), {}, Calls), "");
    ExpectNoList(p, m);
  });
}

TEST(LockBoxRegistry, InstallerRemovesItsEntryAndCancelsItsNotifications) {
  InFreshModule([] {
    sim::Platform p;
    OtherModule m(p);
    size_t from = p.trace.Events().size();
    ASSERT_EQ(m.Load(), EFI_SUCCESS);
    EXPECT_EQ(sim::DiffTrace(Since(p.trace, from),
                             {sim::Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol"),
                              sim::Call("SmmRegisterProtocolNotify").F("protocol", "SmmEndOfDxeProtocol"),
                              sim::Call("SmmRegisterProtocolNotify").F("protocol", "SmmEndOfS3ResumeProtocol"),
                              sim::Call("SmmInstallConfigurationTable", EFI_SUCCESS)
                                  .F("guid", "LockBoxRegistry").F("size", 16)},
                             Calls),
              "");
    auto* context = reinterpret_cast<LOCK_BOX_REGISTRY_CONTEXT*>(sim::LockBoxRegistryAddress(p.firmware));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->Signature, LOCK_BOX_REGISTRY_SIGNATURE);
    auto* head = reinterpret_cast<LIST_ENTRY*>(context->ListHeadAddress);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->ForwardLink, head) << "an empty list";
    EXPECT_EQ(head->BackLink, head);

    from = p.trace.Events().size();
    EXPECT_EQ(m.Unload(), EFI_SUCCESS);
    EXPECT_EQ(sim::DiffTrace(Since(p.trace, from),
                             {sim::Call("SmmInstallConfigurationTable").F("guid", "LockBoxRegistry").F("size", 0),
                              sim::Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol").F("function", 0),
                              sim::Call("SmmRegisterProtocolNotify").F("protocol", "SmmEndOfDxeProtocol").F("function", 0),
                              sim::Call("SmmRegisterProtocolNotify").F("protocol", "SmmEndOfS3ResumeProtocol").F("function", 0)},
                             Calls),
              "");
    EXPECT_EQ(sim::LockBoxRegistryAddress(p.firmware), 0u);
    EXPECT_EQ(p.firmware.SmmNotifyCount(guids::SmmReadyToLockProtocol), 0u);
  });
}

// The hosted driver installed the registry: this module adopts it, installs
// nothing, and its destructor leaves the entry and every box alone.
TEST(LockBoxRegistry, LaterModuleAdoptsTheDriversList) {
  InFreshModule([] {
    sim::Platform p;
    sim::OutsideBootScript script(p.firmware);
    script.PublishBeforeLoad();
    ASSERT_EQ(p.Load().status, EFI_SUCCESS);
    const uint64_t registry = sim::LockBoxRegistryAddress(p.firmware);
    ASSERT_NE(registry, 0u);

    OtherModule m(p);
    size_t from = p.trace.Events().size();
    ASSERT_EQ(m.Load(), EFI_SUCCESS);
    EXPECT_EQ(sim::DiffTrace(Since(p.trace, from),
                             {sim::Call("SmmRegisterProtocolNotify"), sim::Call("SmmRegisterProtocolNotify"),
                              sim::Call("SmmRegisterProtocolNotify")},
                             Calls),
              "")
        << "adopting installs nothing";

    uint8_t mine[3] = {7, 7, 7};
    ASSERT_EQ(m.Save(&Mine, mine, sizeof mine), EFI_SUCCESS);
    p.Phase(PhaseKind::DxeSmmReadyToLock);
    p.Phase(PhaseKind::SmmReadyToLock);  // the driver saves the table and its address

    // A box the driver saved, found and restored through this module.
    uint64_t address = 0;
    UINTN len = sizeof address;
    EXPECT_EQ(m.Restore(&guids::BootScriptTableAddressBox, &address, &len), EFI_SUCCESS);
    EXPECT_EQ(address, script.TableAddress());
    auto boxes = sim::ReadLockBoxes(p.firmware);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].guid.Data1, Mine.Data1);
    EXPECT_EQ(boxes[1].guid.Data1, guids::BootScriptTableBox.Data1);
    EXPECT_EQ(boxes[2].guid.Data1, guids::BootScriptTableAddressBox.Data1);

    from = p.trace.Events().size();
    EXPECT_EQ(m.Unload(), EFI_SUCCESS);
    EXPECT_EQ(sim::DiffTrace(Since(p.trace, from),
                             {sim::Call("SmmRegisterProtocolNotify").F("function", 0),
                              sim::Call("SmmRegisterProtocolNotify").F("function", 0),
                              sim::Call("SmmRegisterProtocolNotify").F("function", 0)},
                             Calls),
              "");
    EXPECT_EQ(sim::LockBoxRegistryAddress(p.firmware), registry);
    EXPECT_EQ(sim::ReadLockBoxes(p.firmware).size(), 3u);
  });
}

// This module installed the registry first: the driver adopts it and finds
// this module's boxes (its own save of the same GUID is refused).
TEST(LockBoxRegistry, DriverAdoptsThisModulesList) {
  InFreshModule([] {
    sim::Platform p;
    sim::OutsideBootScript script(p.firmware);
    script.PublishBeforeLoad();
    OtherModule m(p);
    ASSERT_EQ(m.Load(), EFI_SUCCESS);
    const uint64_t registry = sim::LockBoxRegistryAddress(p.firmware);
    uint64_t planted = 0x1234;
    ASSERT_EQ(m.Save(&guids::BootScriptTableAddressBox, &planted, sizeof planted), EFI_SUCCESS);

    const size_t from = p.trace.Events().size();
    ASSERT_EQ(p.Load().status, EFI_SUCCESS);
    auto installs = sim::FilterTrace(Since(p.trace, from), sim::OpFilter::Where([](const sim::Event& e) {
      return e.Text("service") == "SmmInstallConfigurationTable";
    }));
    EXPECT_TRUE(installs.empty()) << "the driver installed a second registry";
    EXPECT_EQ(sim::LockBoxRegistryAddress(p.firmware), registry);

    p.Phase(PhaseKind::DxeSmmReadyToLock);
    p.Phase(PhaseKind::SmmReadyToLock);
    auto boxes = sim::ReadLockBoxes(p.firmware);
    ASSERT_EQ(boxes.size(), 2u) << "the driver's table box joined this module's list";
    EXPECT_EQ(boxes[0].guid.Data1, guids::BootScriptTableAddressBox.Data1);
    EXPECT_EQ(boxes[0].data, std::vector<uint8_t>({0x34, 0x12, 0, 0, 0, 0, 0, 0}))
        << "the first box keeps its data";
    EXPECT_EQ(boxes[1].guid.Data1, guids::BootScriptTableBox.Data1);
    uint8_t table[16] = {};
    UINTN len = sizeof table;
    EXPECT_EQ(m.Restore(&guids::BootScriptTableBox, table, &len), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4096u);
  });
}

}  // namespace
}  // namespace lockbox_test
