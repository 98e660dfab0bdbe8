// Records that are absent: never published, refused, or never allocated.
// No handler reads through an absent record, and nothing is zeroed or
// published at an address that was not allocated.
#include "boot_script_fixture.h"

namespace bootscript_test {
namespace {

void ReadyToLockThenRuntime(sim::Platform& p) {
  for (PhaseKind phase : {PhaseKind::EndOfDxe, PhaseKind::DxeSmmReadyToLock, PhaseKind::SmmReadyToLock,
                          PhaseKind::ExitBootServices})
    EXPECT_EQ(p.Phase(phase), sim::Outcome::Returned) << p.StopReason();
}

// In SMM with no outside copy, or with one that lies in SMRAM (SMM code
// would write into it): the ready-to-lock work finds no record, the SMRAM
// copy stays unfilled, and at runtime only the SMRAM record is saved.
TEST(BootScriptAbsent, NoUsableOutsideCopyInSmm) {
  for (bool in_smram : {false, true}) {
    SCOPED_TRACE(in_smram ? "outside copy published in SMRAM" : "no outside copy published");
    sim::Platform p;
    sim::OutsideBootScriptOptions o;
    o.record_in_smram = in_smram;
    o.publish = in_smram;
    sim::OutsideBootScript script(p.firmware, o);
    script.PublishBeforeLoad();
    std::vector<uint8_t> planted;
    if (in_smram) planted = Bytes(script.Record(), sizeof(BOOT_SCRIPT_PRIVATE_DATA));
    ASSERT_EQ(p.Load().status, EFI_SUCCESS);
    ReadyToLockThenRuntime(p);

    BOOT_SCRIPT_PRIVATE_DATA* smram = sim::PublishedSmmBootScriptRecord(p.firmware);
    ASSERT_NE(smram, nullptr);
    EXPECT_EQ(smram->InSmm, 0) << "not filled from another copy";
    EXPECT_EQ(smram->SmmLocked, 0);
    EXPECT_EQ(smram->TableAddress, 0u);
    EXPECT_EQ(smram->AtRuntime, 1) << "the runtime work moved to the SMRAM copy";
    EXPECT_EQ(smram->BootTimeLength, 3u);
    EXPECT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{RecordBox}));
    if (in_smram) {
      EXPECT_EQ(Bytes(script.Record(), sizeof(BOOT_SCRIPT_PRIVATE_DATA)), planted)
          << "SMM code wrote into a record in SMRAM";
      EXPECT_EQ(Bytes(script.Table(), script.TableImage().size()), script.TableImage());
    }
  }
}

// The SMRAM copy's allocation fails: nothing is zeroed or published, no
// runtime handler is registered, and SMM ready-to-lock still terminates and
// saves the table but leaves the current record where it is.
TEST(BootScriptAbsent, SmramCopyAllocationFails) {
  auto load = [](sim::Platform& p) {
    sim::OutsideBootScript script(p.firmware);
    script.PublishBeforeLoad();
    p.Load();
  };
  const uint64_t nth = NthCall(load, "SmmAllocatePool", [](const sim::Event& e) { return e.Num("size") == 24; });
  sim::Platform p;
  sim::OutsideBootScript script(p.firmware);
  script.PublishBeforeLoad();
  p.firmware.Faults().FailOnce("SmmAllocatePool", nth, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  EXPECT_EQ(sim::DiffTrace(BootScriptConstructorCalls(p.trace.Events()),
                           {
                               sim::Call("LocateProtocol").F("protocol", "SmmBase2Protocol"),
                               sim::Call("InSmm"),
                               sim::Call("SmmPcdGet64").F("name", "BootScriptPrivateDataAddress"),
                               sim::Call("LocateProtocol").F("protocol", "SmmBase2Protocol"),
                               sim::Call("GetSmstLocation"),
                               sim::Call("SmmPcdGet64").F("name", "BootScriptSmmPrivateDataAddress"),
                               sim::Call("SmmAllocatePool", EFI_OUT_OF_RESOURCES).F("size", 24),
                               sim::Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol"),
                           }),
            "");
  EXPECT_EQ(sim::PublishedSmmBootScriptRecord(p.firmware), nullptr);

  ReadyToLockThenRuntime(p);
  EXPECT_EQ(script.Table()[0x100], 0xFF) << "the table is still terminated";
  EXPECT_EQ(script.Record()->SmmLocked, 1);
  EXPECT_EQ(script.Record()->AtRuntime, 0) << "no runtime work without an SMRAM copy";
  EXPECT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{TableBox, AddressBox}));
}

// Outside SMM the page allocation fails: nothing is zeroed or published and
// no event is created, so no handler can run on the missing copy.
TEST(BootScriptAbsent, OutsidePageAllocationFails) {
  sim::Platform p;
  p.firmware.Faults().FailOnce("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  sim::LoadOptions outside;
  outside.in_smm = false;
  p.Load(outside);
  EXPECT_EQ(sim::DiffTrace(BootScriptConstructorCalls(p.trace.Events()),
                           {
                               sim::Call("LocateProtocol").F("protocol", "SmmBase2Protocol"),
                               sim::Call("InSmm").F("in_smram", false),
                               sim::Call("PcdGet64").F("name", "BootScriptPrivateDataAddress").F("value", 0),
                               sim::Call("AllocatePages", EFI_OUT_OF_RESOURCES),
                               sim::Call("LocateProtocol").F("protocol", "SmmBase2Protocol"),
                               sim::Call("PcdGet64").F("name", "BootScriptPrivateDataAddress").F("value", 0),
                               sim::Call("LocateProtocol").F("protocol", "SmmBase2Protocol"),
                               sim::Call("GetSmstLocation"),
                           }),
            "");
  EXPECT_EQ(sim::PublishedBootScriptRecord(p.firmware), nullptr);
}

// Outside SMM with the DXE-SMM ready-to-lock protocol already installed, the
// event's first signal inside its creation runs the handler at once: it works
// on the copy just created, not through an unset record.
TEST(BootScriptAbsent, ImmediateSignalWorksOnTheNewCopy) {
  sim::Platform p;
  p.Phase(PhaseKind::DxeSmmReadyToLock);
  sim::LoadOptions outside;
  outside.in_smm = false;
  p.Load(outside);
  BOOT_SCRIPT_PRIVATE_DATA* record = sim::PublishedBootScriptRecord(p.firmware);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->SmmLocked, 1);
  EXPECT_EQ(record->TableAddress, 0u);
  auto calls = BootScriptConstructorCalls(p.trace.Events());
  EXPECT_EQ(sim::DiffTrace(calls,
                           {sim::Call("RegisterProtocolNotify", EFI_SUCCESS),
                            sim::Call("SignalEvent").F("edge", "begin"),
                            sim::Call("LocateProtocol", EFI_SUCCESS).F("protocol", "DxeSmmReadyToLockProtocol"),
                            sim::Call("SignalEvent").F("edge", "end")},
                           sim::OpFilter::Where([](const sim::Event& e) {
                             return e.Text("service") == "SignalEvent" ||
                                    e.Text("protocol") == "DxeSmmReadyToLockProtocol";
                           })),
            "");
}

}  // namespace
}  // namespace bootscript_test
