// The stages of the boot-script record: open, SMM-locked, at runtime, with
// the worked table and the four lock boxes.
#include "boot_script_fixture.h"

namespace bootscript_test {
namespace {

TEST(BootScriptStages, WorkedTableThroughEveryStage) {
  sim::Platform p;
  sim::OutsideBootScript script(p.firmware);  // 1 page, length 0x100
  script.PublishBeforeLoad();
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  BOOT_SCRIPT_PRIVATE_DATA* outside = script.Record();
  BOOT_SCRIPT_PRIVATE_DATA* smram = sim::PublishedSmmBootScriptRecord(p.firmware);
  ASSERT_NE(smram, nullptr);
  uint8_t* table = script.Table();

  p.Phase(PhaseKind::EndOfDxe);
  p.Phase(PhaseKind::DxeSmmReadyToLock);
  EXPECT_EQ(outside->SmmLocked, 0) << "a driver in SMM has no DXE event of its own";
  EXPECT_TRUE(BoxNames(p.firmware).empty());

  p.Phase(PhaseKind::SmmReadyToLock);
  EXPECT_EQ(Bytes(table + 0x100, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  uint32_t header = 0;
  std::memcpy(&header, table + 5, 4);
  EXPECT_EQ(header, 0x103u);
  EXPECT_EQ(outside->TableLength, 0x100u) << "the record's length never counts the terminate entry";
  EXPECT_EQ(outside->SmmLocked, 1);
  EXPECT_EQ(smram->TableAddress, script.TableAddress());
  EXPECT_EQ(smram->InSmm, 1);
  EXPECT_EQ(smram->SmmLocked, 1);
  EXPECT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{TableBox, AddressBox}));
  const std::vector<uint8_t> closed = Bytes(table, 4096);

  // Either ready-to-lock signalled again after its work does nothing.
  size_t again = p.trace.Events().size();
  p.Phase(PhaseKind::DxeSmmReadyToLock);
  p.Phase(PhaseKind::SmmReadyToLock);
  // The configuration values', the lock-box store's and the boot script's
  // notifications, the last one with the record already switched.
  EXPECT_EQ(sim::DiffTrace(Since(p.trace, again),
                           {sim::PhaseEvent("dxe-smm-ready-to-lock"), sim::PhaseEvent("smm-ready-to-lock"),
                            NotifyEnd("SmmReadyToLockProtocol"), NotifyEnd("SmmReadyToLockProtocol"),
                            NotifyEnd("SmmReadyToLockProtocol")},
                           PhasesCallsAndStatuses),
            "");
  EXPECT_EQ(Bytes(table, 4096), closed);

  // The OS-to-be scribbles on the table; the runtime handler puts it back
  // from its box before saving the boot-time script.
  p.Phase(PhaseKind::ReadyToBoot);
  std::memset(table + 0x10, 0xCC, 0x40);
  p.Phase(PhaseKind::ExitBootServices);
  EXPECT_EQ(Bytes(table, 4096), closed);
  EXPECT_EQ(smram->AtRuntime, 1);
  EXPECT_EQ(smram->BootTimeLength, 0x103u);
  EXPECT_EQ(smram->Saving, 0) << "the live record never keeps the saving flag";
  EXPECT_EQ(outside->AtRuntime, 0) << "the work moved to the SMRAM copy";

  auto boxes = sim::ReadLockBoxes(p.firmware);
  ASSERT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{TableBox, AddressBox, BootTimeBox, RecordBox}));
  EXPECT_EQ(boxes[2].length, 0x103u);
  EXPECT_EQ(boxes[2].attributes, 0u);
  EXPECT_EQ(boxes[2].data, Bytes(closed.data(), 0x103));
  BOOT_SCRIPT_PRIVATE_DATA held{};
  ASSERT_EQ(boxes[3].data.size(), sizeof held);
  std::memcpy(&held, boxes[3].data.data(), sizeof held);
  EXPECT_EQ(held.Saving, 1);
  EXPECT_EQ(held.AtRuntime, 1);
  EXPECT_EQ(held.BootTimeLength, 0x103u);
  EXPECT_EQ(boxes[3].buffer, reinterpret_cast<uint64_t>(smram));

  // Whichever of exit boot services and legacy boot comes second does nothing.
  const size_t from = p.trace.Events().size();
  p.Phase(PhaseKind::LegacyBoot);
  p.Phase(PhaseKind::ExitBootServices);
  EXPECT_EQ(sim::DiffTrace(Since(p.trace, from),
                           {sim::PhaseEvent("legacy-boot"), NotifyEnd("SmmLegacyBootProtocol"),
                            sim::PhaseEvent("exit-boot-services"), NotifyEnd("SmmExitBootServicesProtocol")},
                           PhasesCallsAndStatuses),
            "");
  EXPECT_EQ(sim::ReadLockBoxes(p.firmware).size(), 4u);
}

// Legacy boot first: it does the runtime work, exit boot services then nothing.
// Another processor or a device rewrites the outside record while SMM
// ready-to-lock does its work (here: as the lock-box store allocates its
// first copy), pointing it at SMRAM with a longer table. SMM read the
// record once: the SMRAM copy and every box hold what was checked.
TEST(BootScriptStages, AnOutsideRecordRewrittenDuringTheLockWorkIsUsedAsChecked) {
  // What the listener uses outlives the platform, which writes its last event as it goes.
  bool locking = false, rewritten = false;
  BOOT_SCRIPT_PRIVATE_DATA* outside = nullptr;
  uint64_t smram_base = 0;
  sim::Platform p;
  sim::OutsideBootScript script(p.firmware);  // 1 page, length 0x100
  script.PublishBeforeLoad();
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  outside = script.Record();
  smram_base = p.firmware.SmramBase();
  BOOT_SCRIPT_PRIVATE_DATA* smram = sim::PublishedSmmBootScriptRecord(p.firmware);
  ASSERT_NE(smram, nullptr);
  const BOOT_SCRIPT_PRIVATE_DATA checked = *outside;
  p.trace.Listen([&locking, &rewritten, &outside, &smram_base](const sim::Event& e) {
    if (e.op == "phase") locking = e.Text("name") == "smm-ready-to-lock";
    if (locking && !rewritten && e.op == "call" && !e.Find("by") &&
        e.Text("service").rfind("SmmAllocate", 0) == 0) {
      outside->TableAddress = smram_base;
      outside->TableLength = 0x2000;
      outside->TablePages = 3;
      rewritten = true;
    }
  });
  p.Phase(PhaseKind::EndOfDxe);
  p.Phase(PhaseKind::DxeSmmReadyToLock);
  p.Phase(PhaseKind::SmmReadyToLock);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(smram->TableAddress, checked.TableAddress);
  EXPECT_EQ(smram->TableLength, checked.TableLength);
  EXPECT_EQ(smram->TablePages, checked.TablePages);
  EXPECT_EQ(smram->SmmLocked, 1);
  EXPECT_EQ(smram->InSmm, 1);
  auto boxes = sim::ReadLockBoxes(p.firmware);
  ASSERT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{TableBox, AddressBox}));
  EXPECT_EQ(boxes[0].buffer, checked.TableAddress);
  EXPECT_EQ(boxes[0].length, 0x1000u * checked.TablePages);

  p.Phase(PhaseKind::ExitBootServices);
  boxes = sim::ReadLockBoxes(p.firmware);
  ASSERT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{TableBox, AddressBox, BootTimeBox, RecordBox}));
  EXPECT_EQ(boxes[2].buffer, checked.TableAddress);
  EXPECT_EQ(boxes[2].length, checked.TableLength + 3u);
}

TEST(BootScriptStages, LegacyBootFirstDoesTheRuntimeWork) {
  sim::Platform p;
  sim::OutsideBootScript script(p.firmware);
  script.PublishBeforeLoad();
  p.Load();
  for (PhaseKind phase : {PhaseKind::EndOfDxe, PhaseKind::DxeSmmReadyToLock, PhaseKind::SmmReadyToLock,
                          PhaseKind::LegacyBoot})
    p.Phase(phase);
  EXPECT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{TableBox, AddressBox, BootTimeBox, RecordBox}));
  const size_t from = p.trace.Events().size();
  p.Phase(PhaseKind::ExitBootServices);
  EXPECT_EQ(sim::DiffTrace(Since(p.trace, from),
                           {sim::PhaseEvent("exit-boot-services"), NotifyEnd("SmmExitBootServicesProtocol")},
                           PhasesCallsAndStatuses),
            "");
}

// The firmware calls each stage makes, in order, and the status each SMM
// handler returns, for a table of two pages
// whose boot-time script also takes two: the lock-box store's pages and its
// 72-byte record for each box, the table area's box first.
TEST(BootScriptStages, EachStageCallsTheFirmwareInOrder) {
  sim::Platform p;
  sim::OutsideBootScriptOptions o;
  o.table_length = 0x1100;
  o.table_pages = 2;
  sim::OutsideBootScript script(p.firmware, o);
  script.PublishBeforeLoad();
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  auto box = [](UINTN pages) {
    return std::vector<sim::Expect>{
        sim::Call("SmmAllocatePages", EFI_SUCCESS)
            .F("alloc_type", "AllocateAnyPages").F("memory_type", "EfiRuntimeServicesData").F("pages", pages),
        sim::Call("SmmAllocatePool", EFI_SUCCESS).F("memory_type", "EfiRuntimeServicesData").F("size", 72)};
  };
  auto join = [](std::vector<sim::Expect> a, const std::vector<sim::Expect>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Row {
    const char* name;
    PhaseKind phase;
    std::vector<sim::Expect> calls;
  };
  // Each SMM handler's status as the firmware receives it, after its calls.
  const sim::Expect ready = NotifyEnd("SmmReadyToLockProtocol");
  const Row rows[] = {
      {"end of DXE", PhaseKind::EndOfDxe,
       {sim::Call("SmmLocateProtocol", EFI_SUCCESS).F("protocol", "SmmSxDispatch2Protocol"),
        sim::Call("SxRegister", EFI_SUCCESS).F("sx_type", 3).F("sx_phase", 0), NotifyEnd("SmmEndOfDxeProtocol")}},
      // Only the S3-save library's event: a driver in SMM has no boot-script event.
      {"DXE-SMM ready-to-lock", PhaseKind::DxeSmmReadyToLock,
       {sim::Call("LocateProtocol", EFI_SUCCESS).F("protocol", "DxeSmmReadyToLockProtocol"),
        sim::Call("CloseEvent", EFI_SUCCESS)}},
      {"SMM ready-to-lock: table area, then table address", PhaseKind::SmmReadyToLock,
       join(join(join({ready, ready, sim::Call("LocateProtocol", EFI_SUCCESS).F("protocol", "DxeSmmReadyToLockProtocol")},
                      box(2)),
                 box(1)),
            {ready})},
      {"exit boot services: boot-time script, then the record", PhaseKind::ExitBootServices,
       join(join(box(2), box(1)), {NotifyEnd("SmmExitBootServicesProtocol")})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t from = p.trace.Events().size();
    ASSERT_EQ(p.Phase(row.phase), sim::Outcome::Returned) << p.StopReason();
    EXPECT_EQ(sim::DiffTrace(Since(p.trace, from), row.calls, CallsAndStatuses), "");
  }
  EXPECT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{TableBox, AddressBox, BootTimeBox, RecordBox}));
}

// A record with no table: nothing is terminated, the record is locked all
// the same and the table-address box holds 0; at runtime there is no
// boot-time script to save, only the record.
TEST(BootScriptStages, ATableAddressOfZeroIsLockedAndItsAddressSaved) {
  sim::Platform p;
  sim::OutsideBootScriptOptions o;
  o.table = false;
  sim::OutsideBootScript script(p.firmware, o);
  script.PublishBeforeLoad();
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  BOOT_SCRIPT_PRIVATE_DATA* outside = script.Record();
  ASSERT_NE(outside, nullptr);
  BOOT_SCRIPT_PRIVATE_DATA* smram = sim::PublishedSmmBootScriptRecord(p.firmware);
  ASSERT_NE(smram, nullptr);

  for (PhaseKind phase : {PhaseKind::EndOfDxe, PhaseKind::DxeSmmReadyToLock, PhaseKind::SmmReadyToLock})
    ASSERT_EQ(p.Phase(phase), sim::Outcome::Returned) << p.StopReason();
  EXPECT_EQ(outside->TableAddress, 0u);
  EXPECT_EQ(outside->SmmLocked, 1);
  auto boxes = sim::ReadLockBoxes(p.firmware);
  ASSERT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{AddressBox}));
  EXPECT_EQ(boxes[0].data, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(boxes[0].buffer, reinterpret_cast<uint64_t>(outside)) << "the record's own address";
  EXPECT_EQ(boxes[0].attributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  EXPECT_EQ(smram->InSmm, 1) << "filled from the outside copy";
  EXPECT_EQ(smram->SmmLocked, 1);

  ASSERT_EQ(p.Phase(PhaseKind::ExitBootServices), sim::Outcome::Returned) << p.StopReason();
  EXPECT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{AddressBox, RecordBox}));
  EXPECT_EQ(smram->AtRuntime, 1);
  EXPECT_EQ(smram->BootTimeLength, 3u);
}

// Another module has already filled the SMRAM copy: SMM ready-to-lock leaves
// it as it is, and still makes it the current record, so a second SMM
// ready-to-lock finds nothing to do.
TEST(BootScriptStages, AnSmramCopyAlreadyFilledIsKeptAndBecomesCurrent) {
  sim::Platform p;
  sim::OutsideBootScript script(p.firmware);
  script.PublishBeforeLoad();
  auto* filled = static_cast<BOOT_SCRIPT_PRIVATE_DATA*>(p.firmware.PlatformAllocateSmram(24));
  ASSERT_NE(filled, nullptr);
  std::memset(filled, 0, sizeof *filled);
  filled->TableAddress = script.TableAddress();
  filled->TableLength = 0x80;
  filled->TablePages = 1;
  filled->InSmm = 1;
  p.firmware.PlatformSetPcd64(guids::CoreModuleTokenSpace, BootScriptSmmPrivateDataAddressToken,
                              reinterpret_cast<uint64_t>(filled));
  const std::vector<uint8_t> before = Bytes(filled, sizeof *filled);
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);

  for (PhaseKind phase : {PhaseKind::EndOfDxe, PhaseKind::DxeSmmReadyToLock, PhaseKind::SmmReadyToLock})
    ASSERT_EQ(p.Phase(phase), sim::Outcome::Returned) << p.StopReason();
  EXPECT_EQ(Bytes(filled, sizeof *filled), before) << "the filled SMRAM copy was overwritten";
  EXPECT_EQ(script.Record()->SmmLocked, 1) << "the outside copy's table is still terminated and saved";
  EXPECT_EQ(script.Table()[0x100], 0xFF);
  EXPECT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{TableBox, AddressBox}));

  const size_t again = p.trace.Events().size();
  p.Phase(PhaseKind::SmmReadyToLock);
  EXPECT_EQ(sim::DiffTrace(Since(p.trace, again),
                           {sim::PhaseEvent("smm-ready-to-lock"), NotifyEnd("SmmReadyToLockProtocol"),
                            NotifyEnd("SmmReadyToLockProtocol"), NotifyEnd("SmmReadyToLockProtocol")},
                           PhasesCallsAndStatuses),
            "");
}

// A whole boot and an S3 cycle, checked at the end, for tables up to the
// last byte their pages hold.
TEST(BootScriptStages, WholeBootLeavesRecordsAndBoxes) {
  struct Case {
    uint32_t length;
    uint16_t pages;
  };
  for (Case c : {Case{0x100, 1}, Case{4093, 1}, Case{0x2345, 3}, Case{0, 1}}) {
    SCOPED_TRACE("table length " + std::to_string(c.length) + ", pages " + std::to_string(c.pages));
    sim::Platform p;
    sim::OutsideBootScriptOptions o;
    o.table_length = c.length;
    o.table_pages = c.pages;
    sim::OutsideBootScript script(p.firmware, o);
    script.PublishBeforeLoad();
    ASSERT_EQ(p.Load().status, EFI_SUCCESS);
    ExpectWholeBootEndState(p, script);
  }
}

}  // namespace
}  // namespace bootscript_test

namespace bootscript_test {
namespace {

// The shipped image goes through the same boot to the same end state.
TEST(BootScriptStages, WholeBootOnTheImage) {
  if (!sim::ImageEngineAvailable()) GTEST_SKIP() << "no image engine in this build";
  sim::Platform p;
  sim::OutsideBootScript script(p.firmware);
  script.PublishBeforeLoad();
  sim::LoadOptions image;
  image.engine = sim::EngineKind::Image;
  const sim::LoadedCopy& copy = p.Load(image);
  ASSERT_TRUE(copy.returned) << copy.error << p.StopReason();
  ASSERT_EQ(copy.status, EFI_SUCCESS);
  ExpectWholeBootEndState(p, script);
}

}  // namespace
}  // namespace bootscript_test
