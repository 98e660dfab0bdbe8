// Phase steps, the Sx and communication handlers, and the PCD store as the
// driver's two protocol instances see it.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/firmware/firmware.h"
#include "sim/firmware/guid_names.h"
#include "tools/platform/trace_match.h"
#include "uefi/guids.h"

namespace sim {
namespace {

// The callbacks below cannot capture the firmware, so the test that uses them sets this pointer
// first and clears it at its end.
Firmware* gPhaseFw = nullptr;
int gSxRuns = 0;

// Registered for both S3 and S5 entry, so it checks the type in its context: a call for S5 would
// fail here as well as raise the count.
EFI_STATUS EFIAPI OnS3Entry(EFI_HANDLE, const VOID* ctx, VOID*, UINTN*) {
  auto* c = static_cast<const EFI_SMM_SX_REGISTER_CONTEXT*>(ctx);
  EXPECT_EQ(c->Type, SxS3);
  ++gSxRuns;
  // A boot-services call from SMM code after the lock: recorded with both marks.
  void* p = nullptr;
  (void)gPhaseFw->BootServices()->LocateProtocol(&guids::SmbusHcProtocol, nullptr, &p);
  return EFI_SUCCESS;
}

// Registers the same handler twice, once per sleep type, so that the later S3 phase has a
// registration it must pass over. The sleep-state protocol is looked up in the SMM database.
EFI_STATUS EFIAPI OnEndOfDxe(const EFI_GUID*, VOID*, EFI_HANDLE) {
  auto* sx = static_cast<EFI_SMM_SX_DISPATCH2_PROTOCOL*>(gPhaseFw->FindSmmProtocol(guids::SmmSxDispatch2Protocol));
  EFI_SMM_SX_REGISTER_CONTEXT s3 = {SxS3, SxEntry}, s5 = {SxS5, SxEntry};
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(sx->Register(sx, OnS3Entry, &s3, &h), EFI_SUCCESS);
  EXPECT_EQ(sx->Register(sx, OnS3Entry, &s5, &h), EFI_SUCCESS);
  return EFI_SUCCESS;
}

TEST(FirmwarePhases, EndOfDxeRegistrationRunsAtS3EntryOnlyForS3) {
  Trace trace;
  Firmware fw(trace);
  gPhaseFw = &fw;
  gSxRuns = 0;
  void* reg = nullptr;
  ASSERT_EQ(fw.Smst()->SmmRegisterProtocolNotify(&guids::SmmEndOfDxeProtocol, OnEndOfDxe, &reg), EFI_SUCCESS);
  // The order matters: end of DXE has to run first, because its notification makes the
  // registrations. The ready-to-lock phase then sets the lock that shows up as smm_locked in the
  // S3 trace.
  fw.RunPhase(Phase::EndOfDxe);
  fw.RunPhase(Phase::SmmReadyToLock);
  trace.Clear();
  fw.RunPhase(Phase::S3Entry);
  // One run out of two registrations: the S5 one stayed silent.
  EXPECT_EQ(gSxRuns, 1);
  EXPECT_EQ(DiffTrace(trace.Events(),
                      {PhaseEvent("s3-entry"),
                       Expect("handler", {{"edge", "begin"}, {"world", "smm"}, {"kind", "sx-dispatch"}}),
                       Call("LocateProtocol", EFI_SUCCESS).F("world", "smm").F("smm_locked", true),
                       Expect("handler", {{"edge", "end"}, {"status", EFI_SUCCESS}})}),
            "");
  // fw is a local of this test, so the pointer may not survive it.
  gPhaseFw = nullptr;
}

TEST(FirmwarePhases, CommunicateRecordsTheMessageAndReachesTheHandlerOfItsGuid) {
  Trace trace;
  Firmware fw(trace);
  std::vector<uint8_t> seen;
  fw.RegisterCommunicateHandler(guids::S3SaveCommunication, [&](void* data, UINTN* size) {
    // data and size describe the message alone, without the header in front of it. The bytes are
    // copied out so that they can be checked after the handler has returned.
    seen.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + *size);
    EXPECT_EQ(fw.CurrentWorld(), World::Smm);
    return EFI_SUCCESS;
  });
  auto* comm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(fw.FindDxeProtocol(guids::SmmCommunicationProtocol));
  ASSERT_NE(comm, nullptr);
  // 40 bytes are a 24-byte header, made of a 16-byte GUID and an 8-byte length, followed by a
  // 16-byte message.
  uint8_t buf[40] = {};
  auto* hdr = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER*>(buf);
  hdr->HeaderGuid = guids::S3SaveCommunication;
  hdr->MessageLength = 16;
  // Offset 24 is the first byte after the header, so the handler must see this 1 as the first byte
  // of its data.
  buf[24] = 1;
  UINTN size = sizeof buf;
  EXPECT_EQ(comm->Communicate(comm, buf, &size), EFI_SUCCESS);
  ASSERT_EQ(fw.Messages().size(), 1u);
  // The record keeps the whole buffer with its header, 40 bytes, while the handler is given only
  // the 16 of the message.
  EXPECT_EQ(fw.Messages()[0].size, 40u);
  EXPECT_EQ(std::memcmp(fw.Messages()[0].bytes.data(), buf, 40), 0);
  EXPECT_TRUE(fw.Messages()[0].handled);
  ASSERT_EQ(seen.size(), 16u);
  EXPECT_EQ(seen[0], 1);
  // A message claiming more than its buffer holds is refused before any handler.
  hdr->MessageLength = 17;
  EXPECT_EQ(comm->Communicate(comm, buf, &size), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(trace.Events().back().fault, "message longer than the buffer");
}

TEST(FirmwarePhases, BothPcdInstancesShareOneStoreAndTraceTheTokenName) {
  Trace trace;
  Firmware fw(trace);
  ASSERT_TRUE(fw.PlatformSetPcdByName("ColdResetIsFullReset", 1));
  // An unknown name is reported by the return value and does not create an entry.
  EXPECT_FALSE(fw.PlatformSetPcdByName("NoSuchValue", 1));
  auto* dxe = static_cast<EFI_PCD_PROTOCOL*>(fw.FindDxeProtocol(guids::PcdProtocol));
  auto* smm = static_cast<EFI_PCD_PROTOCOL*>(fw.FindSmmProtocol(guids::PcdProtocol));
  // The two interfaces have to be separate objects, or reading through one what the other wrote
  // would prove nothing.
  ASSERT_TRUE(dxe && smm && dxe != smm);
  trace.Clear();
  // Written through the SMM instance and read back through the DXE one, by the same token space
  // and number.
  EXPECT_EQ(smm->Set64(&guids::S3SaveTokenSpace, 0x27000, 0x1234), EFI_SUCCESS);
  EXPECT_EQ(dxe->Get64(&guids::S3SaveTokenSpace, 0x27000), 0x1234u);
  // This is the value set by name at the start. Reading it by token shows that both ways lead to
  // the same entry.
  EXPECT_EQ(dxe->GetBool(&guids::SouthBridgeTokenSpace, 0xA6002), TRUE);
  // The Smm prefix in the service name tells the instances apart in the trace, and the token
  // number is traced under its readable name.
  EXPECT_EQ(DiffTrace(trace.Events(),
                      {Call("SmmPcdSet64", EFI_SUCCESS).F("token_space", "S3SaveTokenSpace")
                           .F("name", "S3SavePrivateDataAddress").F("value", 0x1234),
                       Call("PcdGet64").F("name", "S3SavePrivateDataAddress").F("value", 0x1234),
                       Call("PcdGetBool").F("name", "ColdResetIsFullReset").F("value", true)}),
            "");
}

TEST(FirmwarePhases, AbsentPlatformProtocolsAreNotFound) {
  FirmwareOptions o;
  // With each platform protocol switched off, a driver that looks for one has to meet
  // EFI_NOT_FOUND rather than a stub.
  o.smm_base2 = o.smm_access2 = o.smm_communication = o.sx_dispatch2 = o.smbus = false;
  o.pcd_dxe = o.pcd_smm = o.pcd_others = false;
  Trace trace;
  Firmware fw(trace, o);
  const EFI_GUID* dxe[] = {&guids::SmmBase2Protocol, &guids::SmmAccess2Protocol, &guids::SmmCommunicationProtocol,
                           &guids::SmbusHcProtocol, &guids::PcdProtocol, &guids::FirmwarePcdProtocol};
  for (const EFI_GUID* g : dxe) {
    // Starts as a non-null value, so the null check after the call proves that the failed lookup
    // cleared it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(fw.BootServices()->LocateProtocol(g, nullptr, &p), EFI_NOT_FOUND) << GuidName(*g);
    EXPECT_EQ(p, nullptr);
  }
  void* p = nullptr;
  // The SMM database is separate from the DXE one, so the absence is checked through its own
  // lookup service too.
  EXPECT_EQ(fw.Smst()->SmmLocateProtocol(&guids::SmmSxDispatch2Protocol, nullptr, &p), EFI_NOT_FOUND);
  EXPECT_EQ(fw.Smst()->SmmLocateProtocol(&guids::PcdProtocol, nullptr, &p), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// The prefixes overlap (SmmPcd, Smm, Pcd): each name lands in its own table.
TEST(FirmwareServiceKind, EachServiceBelongsToItsTable) {
  // Matching on the start of a name is not enough: SmmLocateProtocol belongs to the SMM system
  // table, SmmPcdGet64 to an SMM protocol and SmmAccess2.Open to a DXE protocol, though all three
  // begin with Smm.
  const std::pair<const char*, const char*> rows[] = {
      {"LocateProtocol", "boot-services"},   {"CreateEventEx", "boot-services"},
      {"Stall", "boot-services"},            {"ConvertPointer", "runtime-services"},
      {"SmmLocateProtocol", "smst"},         {"SmmAllocatePages", "smst"},
      {"SmmIo.Io.Read", "smst"},             {"SmiManage", "smst"},
      {"PcdGet64", "dxe-protocol"},          {"SmmPcdGet64", "smm-protocol"},
      {"InSmm", "dxe-protocol"},             {"Communicate", "dxe-protocol"},
      {"SmmAccess2.Open", "dxe-protocol"},   {"SxRegister", "smm-protocol"},
      {"NotAService", ""},
  };
  for (const auto& [service, kind] : rows) EXPECT_STREQ(ServiceKind(service), kind) << service;
}

}  // namespace
}  // namespace sim
