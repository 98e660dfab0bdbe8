// What the boot-script constructor creates, adopts and registers, in SMM and
// outside it, as firmware calls in order.
#include "boot_script_fixture.h"

namespace bootscript_test {
namespace {

using sim::Any;
using sim::Call;

TEST(BootScriptLoad, InSmmWithNothingPublishedCreatesTheSmramCopy) {
  sim::Platform p;
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  BOOT_SCRIPT_PRIVATE_DATA* smram = sim::PublishedSmmBootScriptRecord(p.firmware);
  ASSERT_NE(smram, nullptr);
  const uint64_t s = reinterpret_cast<uint64_t>(smram);
  EXPECT_EQ(sim::DiffTrace(
                BootScriptConstructorCalls(p.trace.Events()),
                {
                    Call("LocateProtocol", EFI_SUCCESS).F("protocol", "SmmBase2Protocol"),
                    Call("InSmm", EFI_SUCCESS).F("in_smram", true),
                    Call("SmmPcdGet64").F("name", "BootScriptPrivateDataAddress").F("value", 0),
                    Call("LocateProtocol", EFI_SUCCESS).F("protocol", "SmmBase2Protocol"),
                    Call("GetSmstLocation", EFI_SUCCESS),
                    Call("SmmPcdGet64").F("name", "BootScriptSmmPrivateDataAddress").F("value", 0),
                    Call("SmmAllocatePool", EFI_SUCCESS).F("memory_type", "EfiRuntimeServicesData").F("size", 24).F("buffer", s),
                    Call("SmmPcdSet64", EFI_SUCCESS).F("name", "BootScriptSmmPrivateDataAddress").F("value", s),
                    Call("SmmRegisterProtocolNotify").F("protocol", "SmmExitBootServicesProtocol"),
                    Call("SmmRegisterProtocolNotify").F("protocol", "SmmLegacyBootProtocol"),
                    Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol"),
                }),
            "");
  EXPECT_EQ(Bytes(smram, sizeof *smram), std::vector<uint8_t>(sizeof *smram, 0));
  EXPECT_EQ(sim::PublishedBootScriptRecord(p.firmware), nullptr) << "no copy outside SMM from SMM";
}

TEST(BootScriptLoad, InSmmAdoptsAPublishedSmramCopy) {
  sim::Platform p;
  void* existing = p.firmware.PlatformAllocateSmram(24);
  std::memset(existing, 0, 24);
  p.firmware.PlatformSetPcd64(guids::CoreModuleTokenSpace, BootScriptSmmPrivateDataAddressToken,
                              reinterpret_cast<uint64_t>(existing));
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  EXPECT_EQ(sim::DiffTrace(BootScriptConstructorCalls(p.trace.Events()),
                           {
                               Call("LocateProtocol").F("protocol", "SmmBase2Protocol"),
                               Call("InSmm"),
                               Call("SmmPcdGet64").F("name", "BootScriptPrivateDataAddress"),
                               Call("LocateProtocol").F("protocol", "SmmBase2Protocol"),
                               Call("GetSmstLocation", EFI_SUCCESS),
                               Call("SmmPcdGet64")
                                   .F("name", "BootScriptSmmPrivateDataAddress")
                                   .F("value", reinterpret_cast<uint64_t>(existing)),
                               Call("SmmRegisterProtocolNotify").F("protocol", "SmmReadyToLockProtocol"),
                           }),
            "");
}

// DXE code can set the SMRAM record's address. One that does not lie wholly
// in SMRAM is taken as absent: this module creates and publishes its own,
// and never writes where the published value pointed.
TEST(BootScriptLoad, InSmmAPublishedSmramCopyOutsideSmramIsTakenAsAbsent) {
  sim::Platform p;
  sim::OutsideBootScript script(p.firmware);
  script.PublishBeforeLoad();
  void* fake = p.firmware.PlatformAllocatePool(EfiBootServicesData, 24);
  std::memset(fake, 0, 24);
  const uint64_t f = reinterpret_cast<uint64_t>(fake);
  p.firmware.PlatformSetPcd64(guids::CoreModuleTokenSpace, BootScriptSmmPrivateDataAddressToken, f);
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  BOOT_SCRIPT_PRIVATE_DATA* own = sim::PublishedSmmBootScriptRecord(p.firmware);
  ASSERT_NE(own, nullptr);
  const uint64_t s = reinterpret_cast<uint64_t>(own);
  EXPECT_NE(s, f);
  EXPECT_EQ(sim::DiffTrace(BootScriptConstructorCalls(p.trace.Events()),
                           {
                               Call("SmmPcdGet64").F("name", "BootScriptSmmPrivateDataAddress").F("value", f),
                               Call("SmmAllocatePool", EFI_SUCCESS).F("size", 24).F("buffer", s),
                               Call("SmmPcdSet64", EFI_SUCCESS).F("name", "BootScriptSmmPrivateDataAddress").F("value", s),
                           },
                           sim::OpFilter::Where([](const sim::Event& e) {
                             return e.Text("name") == "BootScriptSmmPrivateDataAddress" ||
                                    e.Text("service") == "SmmAllocatePool";
                           })),
            "");
  ExpectWholeBootEndState(p, script);
  EXPECT_EQ(Bytes(fake, 24), std::vector<uint8_t>(24, 0)) << "SMM wrote where the value pointed";
}

TEST(BootScriptLoad, OutsideSmmCreatesTheReservedPageAndItsEvent) {
  sim::Platform p;
  sim::LoadOptions outside;
  outside.in_smm = false;
  p.Load(outside);  // later libraries may stop a driver that is not in SMM; this one has run by then
  BOOT_SCRIPT_PRIVATE_DATA* record = sim::PublishedBootScriptRecord(p.firmware);
  ASSERT_NE(record, nullptr);
  const uint64_t r = reinterpret_cast<uint64_t>(record);
  EXPECT_LT(r + 4096, 0x100000000ull);
  EXPECT_EQ(sim::DiffTrace(
                BootScriptConstructorCalls(p.trace.Events()),
                {
                    Call("LocateProtocol", EFI_SUCCESS).F("protocol", "SmmBase2Protocol"),
                    Call("InSmm", EFI_SUCCESS).F("in_smram", false),
                    Call("PcdGet64").F("name", "BootScriptPrivateDataAddress").F("value", 0),
                    Call("AllocatePages", EFI_SUCCESS)
                        .F("alloc_type", "AllocateMaxAddress").F("memory_type", "EfiReservedMemoryType")
                        .F("pages", 1).F("limit", 0xFFFFFFFFu).F("address", r),
                    Call("PcdSet64", EFI_SUCCESS).F("name", "BootScriptPrivateDataAddress").F("value", r),
                    Call("CreateEvent", EFI_SUCCESS).F("type", EVT_NOTIFY_SIGNAL).F("tpl", TPL_CALLBACK),
                    Call("RegisterProtocolNotify").F("protocol", "DxeSmmReadyToLockProtocol"),
                    Call("SignalEvent").F("edge", "begin"),
                    Call("LocateProtocol", EFI_NOT_FOUND).F("protocol", "DxeSmmReadyToLockProtocol"),
                    Call("SignalEvent").F("edge", "end"),
                    Call("LocateProtocol", EFI_SUCCESS).F("protocol", "SmmBase2Protocol"),
                    Call("PcdGet64").F("name", "BootScriptPrivateDataAddress").F("value", r),
                    Call("LocateProtocol", EFI_SUCCESS).F("protocol", "SmmBase2Protocol"),
                    Call("GetSmstLocation").F("status", Any),
                }),
            "");
  EXPECT_EQ(Bytes(record, sizeof *record), std::vector<uint8_t>(sizeof *record, 0));
  EXPECT_EQ(sim::PublishedSmmBootScriptRecord(p.firmware), nullptr) << "the SMRAM copy is not touched";
}

}  // namespace
}  // namespace bootscript_test
