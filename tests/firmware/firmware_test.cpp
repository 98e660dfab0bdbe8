// The simulated firmware's own logic: notifications, event groups, memory,
// configuration tables, fault injection and the SMM Base2 answers.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/firmware/firmware.h"
#include "sim/firmware/guid_names.h"
#include "tools/platform/trace_match.h"
#include "uefi/guids.h"
#include "uefi/hob.h"

namespace sim {
namespace {

// What the handlers below saw.
struct Seen {
  std::vector<std::string> calls;
  const EFI_GUID* guid = nullptr;
  void* iface = nullptr;
  EFI_HANDLE handle = nullptr;
  // Neither TRUE nor FALSE, so a handler that never ran or an InSmm that wrote nothing can't pass
  // for an answer.
  BOOLEAN in_smm = 2;
};
// Global because the handlers are plain function pointers: they can't capture the fixture, and
// most of them ignore or lack a context. The fixture's constructor resets it for each test.
Seen gSeen;
Firmware* gFw = nullptr;

// Appends its context to the name, so calls show which event ran: "A1" for the context "1", plain
// "A" for a null one.
VOID EFIAPI NotifyA(EFI_EVENT, VOID* ctx) {
  gSeen.calls.push_back(std::string("A") + (ctx ? static_cast<const char*>(ctx) : ""));
}
VOID EFIAPI NotifyB(EFI_EVENT, VOID*) { gSeen.calls.push_back("B"); }
// Looks the protocol up, as a driver's notification does.
VOID EFIAPI NotifyLocate(EFI_EVENT, VOID*) {
  // The result is dropped on purpose; the test reads the call's status from the trace, where its
  // place between the other events also counts.
  void* p = nullptr;
  (void)gFw->BootServices()->LocateProtocol(&guids::SmmResetProtocol, nullptr, &p);
  gSeen.calls.push_back("locate");
}
// Keeps the arguments it was given and asks SMM Base2 for the mode while it is still running,
// since the answer only means something during the notification.
EFI_STATUS EFIAPI SmmNotify(const EFI_GUID* g, VOID* iface, EFI_HANDLE h) {
  gSeen.guid = g;
  gSeen.iface = iface;
  gSeen.handle = h;
  EFI_SMM_BASE2_PROTOCOL* base2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(gFw->FindDxeProtocol(guids::SmmBase2Protocol));
  (void)base2->InSmm(base2, &gSeen.in_smm);
  gSeen.calls.push_back("smm");
  return EFI_SUCCESS;
}

class FirmwareTest : public ::testing::Test {
 protected:
  // Sets gFw before a test registers a handler, because NotifyLocate and SmmNotify reach the
  // firmware only through it.
  FirmwareTest() : fw(trace) {
    gFw = &fw;
    gSeen = Seen();
  }
  ~FirmwareTest() override { gFw = nullptr; }
  EFI_BOOT_SERVICES* Bs() { return fw.BootServices(); }
  EFI_SMM_SYSTEM_TABLE2* Smst() { return fw.Smst(); }

  // Has to stay above fw: the firmware is built on this trace, and this order constructs the trace
  // first and destroys it last.
  Trace trace;
  Firmware fw;
};

// The expected trace is nested: the handler and its LocateProtocol lie between the begin and end
// edges of InstallProtocolInterface. Locate must succeed there, so the protocol is in the database
// before its notifications run.
TEST_F(FirmwareTest, ProtocolNotifyRunsInsideTheInstallationThatTriggersIt) {
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyLocate, nullptr, &ev), EFI_SUCCESS);
  void* reg = nullptr;
  ASSERT_EQ(Bs()->RegisterProtocolNotify(&guids::SmmResetProtocol, ev, &reg), EFI_SUCCESS);
  EXPECT_TRUE(gSeen.calls.empty()) << "registration alone must not signal";
  // Drops the events of the setup calls, so the comparison below covers the installation alone.
  trace.Clear();
  int iface = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&h, &guids::SmmResetProtocol, EFI_NATIVE_INTERFACE, &iface),
            EFI_SUCCESS);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(DiffTrace(trace.Events(),
                      {Expect("call", {{"service", "InstallProtocolInterface"}, {"edge", "begin"}}),
                       Expect("handler", {{"edge", "begin"}, {"kind", "event-notify"}, {"world", "dxe"}}),
                       Expect("call", {{"service", "LocateProtocol"}, {"world", "dxe"},
                                       {"protocol", "SmmResetProtocol"}, {"status", EFI_SUCCESS}}),
                       Expect("handler", {{"edge", "end"}}),
                       Expect("call", {{"service", "InstallProtocolInterface"}, {"edge", "end"},
                                       {"status", EFI_SUCCESS}})}),
            "");
  // A closed event is not signalled by a later installation.
  ASSERT_EQ(Bs()->CloseEvent(ev), EFI_SUCCESS);
  // A null handle asks for a new one. The first handle already carries this protocol, and UEFI
  // refuses the same protocol twice on one handle.
  h = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&h, &guids::SmmResetProtocol, EFI_NATIVE_INTERFACE, &iface),
            EFI_SUCCESS);
  // One "locate" in total: the first installation's. The second one found the event closed.
  EXPECT_EQ(gSeen.calls, (std::vector<std::string>{"locate"}));
}

TEST_F(FirmwareTest, SmmNotifyGetsTheInstallationAndStopsAfterCancellation) {
  void* reg = nullptr;
  ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(&guids::SmmReadyToLockProtocol, SmmNotify, &reg), EFI_SUCCESS);
  int iface = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&h, &guids::SmmReadyToLockProtocol, EFI_NATIVE_INTERFACE, &iface),
            EFI_SUCCESS);
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(gSeen.guid, nullptr);
  EXPECT_TRUE(GuidEqual(*gSeen.guid, guids::SmmReadyToLockProtocol));
  EXPECT_EQ(gSeen.iface, &iface);
  EXPECT_EQ(gSeen.handle, h);
  EXPECT_EQ(gSeen.in_smm, TRUE) << "an SMM notification runs in SMM";

  // A null function cancels the registration that reg names; the count of notifications for the
  // protocol then drops to zero.
  ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(&guids::SmmReadyToLockProtocol, nullptr, &reg), EFI_SUCCESS);
  EXPECT_EQ(fw.SmmNotifyCount(guids::SmmReadyToLockProtocol), 0u);
  fw.RunPhase(Phase::SmmReadyToLock);
  // The single "smm" is from the installation above; running the phase after the cancellation
  // added none.
  EXPECT_EQ(gSeen.calls, (std::vector<std::string>{"smm"}));
  // Cancelling twice finds nothing to cancel.
  EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(&guids::SmmReadyToLockProtocol, nullptr, &reg), EFI_NOT_FOUND);
}

// Four events tell the rules apart: a and b share the group, while plain and loose are in none. A
// stray call of plain would show up as an extra "B".
TEST_F(FirmwareTest, SignallingOneGroupMemberRunsTheWholeGroupInCreationOrder) {
  EFI_EVENT a = nullptr, b = nullptr, plain = nullptr, loose = nullptr;
  // An array rather than a literal, since the context parameter is a pointer to non-const VOID.
  static char ctx[] = "1";
  ASSERT_EQ(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyA, ctx, &guids::EventGroupReadyToBoot, &a),
            EFI_SUCCESS);
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyB, nullptr, &plain), EFI_SUCCESS);
  // Created after a but at the higher TPL_NOTIFY. That a still runs first shows the order comes
  // from creation, not from the task priority level.
  ASSERT_EQ(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NotifyB, nullptr, &guids::EventGroupReadyToBoot, &b),
            EFI_SUCCESS);
  // A NULL group behaves like CreateEvent.
  ASSERT_EQ(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyA, nullptr, nullptr, &loose), EFI_SUCCESS);

  // Signals the later member, and a is still called, and called first.
  ASSERT_EQ(Bs()->SignalEvent(b), EFI_SUCCESS);
  EXPECT_EQ(gSeen.calls, (std::vector<std::string>{"A1", "B"}));
  gSeen.calls.clear();
  // Without a group only the signalled event runs, and its null context gives the bare "A".
  ASSERT_EQ(Bs()->SignalEvent(loose), EFI_SUCCESS);
  EXPECT_EQ(gSeen.calls, (std::vector<std::string>{"A"}));
  gSeen.calls.clear();
  trace.Clear();
  fw.RunPhase(Phase::ReadyToBoot);
  EXPECT_EQ(gSeen.calls, (std::vector<std::string>{"A1", "B"}));
  // The trace shows the levels that creation order overrides: a at TPL 8 (TPL_CALLBACK) runs
  // before b at TPL 16 (TPL_NOTIFY).
  EXPECT_EQ(DiffTrace(trace.Events(),
                      {PhaseEvent("ready-to-boot"),
                       Expect("handler", {{"edge", "begin"}, {"event", reinterpret_cast<uint64_t>(a)},
                                          {"group", "EventGroupReadyToBoot"}, {"tpl", 8}}),
                       Expect("handler", {{"edge", "end"}, {"event", reinterpret_cast<uint64_t>(a)}}),
                       Expect("handler", {{"edge", "begin"}, {"event", reinterpret_cast<uint64_t>(b)}, {"tpl", 16}}),
                       Expect("handler", {{"edge", "end"}, {"event", reinterpret_cast<uint64_t>(b)}})}),
            "");
}

// Each misuse has its own fault text: a closed event is remembered as closed, so it differs from a
// value that was never an event.
TEST_F(FirmwareTest, ClosingAnEventTwiceIsACallerFaultAndAClosedEventNeverRuns) {
  EFI_EVENT a = nullptr;
  ASSERT_EQ(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyA, nullptr,
                                &guids::EventGroupExitBootServices, &a),
            EFI_SUCCESS);
  trace.Clear();
  EXPECT_EQ(Bs()->CloseEvent(a), EFI_SUCCESS);
  EXPECT_EQ(Bs()->CloseEvent(a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->CloseEvent(reinterpret_cast<EFI_EVENT>(0x1234)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->SignalEvent(a), EFI_INVALID_PARAMETER);
  // The closed event was a member of this phase's group, so the phase would call NotifyA if
  // closing had left it there.
  fw.RunPhase(Phase::ExitBootServices);
  EXPECT_TRUE(gSeen.calls.empty());
  // CloseEvent leaves one event per call, whereas SignalEvent leaves a begin and an end even when
  // it is refused, and its status and fault stand on the end.
  EXPECT_EQ(DiffTrace(trace.Events(),
                      {Call("CloseEvent", EFI_SUCCESS),
                       Call("CloseEvent", EFI_INVALID_PARAMETER).Fault("event already closed"),
                       Call("CloseEvent", EFI_INVALID_PARAMETER).Fault("unknown event"),
                       Expect("call", {{"service", "SignalEvent"}, {"edge", "begin"}}),
                       Expect("call", {{"service", "SignalEvent"}, {"edge", "end"},
                                       {"status", EFI_INVALID_PARAMETER}}).Fault("event already closed"),
                       PhaseEvent("exit-boot-services")}),
            "");
}

TEST_F(FirmwareTest, AllocationsLieBelow4GiBAndHonourTheMaximumAddress) {
  void* pool = nullptr;
  ASSERT_EQ(Bs()->AllocatePool(EfiRuntimeServicesData, 100, &pool), EFI_SUCCESS);
  EXPECT_LT(reinterpret_cast<uint64_t>(pool) + 100, 1ull << 32);
  // The range is checked against the requested size: 100 bytes are live, and one byte more is not,
  // whatever rounding the pool does.
  EXPECT_TRUE(fw.IsLiveAllocation(reinterpret_cast<uint64_t>(pool), 100));
  EXPECT_FALSE(fw.IsLiveAllocation(reinterpret_cast<uint64_t>(pool), 101));
  EXPECT_FALSE(fw.InSmram(reinterpret_cast<uint64_t>(pool), 100));

  // For AllocateMaxAddress this is input and output: the highest address the pages may reach going
  // in, their base coming out.
  EFI_PHYSICAL_ADDRESS addr = 0xFFFFFFFF;
  ASSERT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 3, &addr), EFI_SUCCESS);
  EXPECT_EQ(addr % EFI_PAGE_SIZE, 0u);
  // The limit applies to the last byte of the three pages, addr + 0x3000 - 1, not just to their
  // base.
  EXPECT_LE(addr + 3 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFull);

  // A page at 0x1000 would end at 0x1FFF, above the limit, which leaves only page 0; the allocator
  // must refuse instead of handing out address zero.
  EFI_PHYSICAL_ADDRESS low = 0x1000;
  EXPECT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &low), EFI_NOT_FOUND);
  EXPECT_EQ(low, 0x1000u) << "a failed allocation leaves the address alone";

  // AllocateAnyPages ignores the address passed in, so zero is no request here.
  EFI_PHYSICAL_ADDRESS smm = 0;
  ASSERT_EQ(Smst()->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &smm), EFI_SUCCESS);
  EXPECT_TRUE(fw.InSmram(smm, 2 * EFI_PAGE_SIZE));
  void* smm_pool = nullptr;
  ASSERT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 24, &smm_pool), EFI_SUCCESS);
  EXPECT_TRUE(fw.InSmram(reinterpret_cast<uint64_t>(smm_pool), 24));
  // The SMM system table itself lies in SMRAM, while the DXE system table is only required to be
  // below 4 GiB.
  EXPECT_TRUE(fw.InSmram(reinterpret_cast<uint64_t>(fw.Smst()), sizeof(EFI_SMM_SYSTEM_TABLE2)));
  EXPECT_LT(reinterpret_cast<uint64_t>(fw.SystemTable()), 1ull << 32);

  EXPECT_EQ(Bs()->FreePages(addr, 3), EFI_SUCCESS);
  EXPECT_FALSE(fw.IsLiveAllocation(addr, 1));
  // Offset 5000 is in the second of the three pages (4096 to 8191), so the whole range counts as
  // freed, not only its first page.
  EXPECT_TRUE(fw.IsFreedMemory(addr + 5000));
  EXPECT_FALSE(fw.IsFreedMemory(reinterpret_cast<uint64_t>(pool)));
  EXPECT_EQ(Smst()->SmmFreePages(smm, 2), EFI_SUCCESS);
}

TEST_F(FirmwareTest, FreeingWhatTheServiceDidNotHandOutIsAFault) {
  void* pool = nullptr;
  ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, 16, &pool), EFI_SUCCESS);
  void* smm_pool = nullptr;
  ASSERT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &smm_pool), EFI_SUCCESS);
  // The address of a stack variable, one that no allocation service handed out.
  int local = 0;
  trace.Clear();
  EXPECT_EQ(Bs()->FreePool(&local), EFI_INVALID_PARAMETER);
  // The refusal must leave the buffer alone: the FreePool right after it still succeeds. Only the
  // second FreePool is a double free.
  EXPECT_EQ(Smst()->SmmFreePool(pool), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(pool), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->FreePool(smm_pool), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DiffTrace(trace.Events(),
                      {Call("FreePool", EFI_INVALID_PARAMETER).Fault("unknown buffer"),
                       Call("SmmFreePool", EFI_INVALID_PARAMETER).Fault("buffer of another allocation service"),
                       Call("FreePool", EFI_SUCCESS),
                       Call("FreePool", EFI_INVALID_PARAMETER).Fault("buffer already freed"),
                       Call("FreePool", EFI_INVALID_PARAMETER).Fault("buffer of another allocation service")}),
            "");
  // The refused FreePool didn't release the SMM buffer.
  EXPECT_TRUE(fw.IsLiveAllocation(reinterpret_cast<uint64_t>(smm_pool), 16));
}

TEST_F(FirmwareTest, SmmConfigurationTableInstallReplaceRemove) {
  // Only the addresses matter: three distinct pointers to tell the entries apart.
  int t1 = 0, t2 = 0, t3 = 0;
  // Reads the count and the array through the SMST at each call, so it doesn't hold on to a table
  // pointer that an installation may have changed.
  auto entries = [&] {
    std::vector<std::pair<std::string, void*>> out;
    for (UINTN i = 0; i < Smst()->NumberOfTableEntries; ++i)
      out.emplace_back(GuidName(Smst()->SmmConfigurationTable[i].VendorGuid),
                       Smst()->SmmConfigurationTable[i].VendorTable);
    return out;
  };
  using Entries = std::vector<std::pair<std::string, void*>>;
  EXPECT_EQ(Smst()->SmmInstallConfigurationTable(Smst(), &guids::LockBoxRegistry, &t1, 4), EFI_SUCCESS);
  EXPECT_EQ(Smst()->SmmInstallConfigurationTable(Smst(), &guids::HeapHob, &t2, 4), EFI_SUCCESS);
  EXPECT_EQ(entries(), (Entries{{"LockBoxRegistry", &t1}, {"HeapHob", &t2}}));
  // A GUID already in the table has its pointer replaced in place: the count stays at two and the
  // entry keeps its position ahead of HeapHob.
  EXPECT_EQ(Smst()->SmmInstallConfigurationTable(Smst(), &guids::LockBoxRegistry, &t3, 4), EFI_SUCCESS);
  EXPECT_EQ(entries(), (Entries{{"LockBoxRegistry", &t3}, {"HeapHob", &t2}}));
  // A null table removes the GUID's entry and the remaining one moves up. Removing it again finds
  // nothing and must leave HeapHob as it is.
  EXPECT_EQ(Smst()->SmmInstallConfigurationTable(Smst(), &guids::LockBoxRegistry, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(entries(), (Entries{{"HeapHob", &t2}}));
  EXPECT_EQ(Smst()->SmmInstallConfigurationTable(Smst(), &guids::LockBoxRegistry, nullptr, 0), EFI_NOT_FOUND);
  EXPECT_EQ(entries(), (Entries{{"HeapHob", &t2}}));
}

TEST_F(FirmwareTest, InjectedFailuresAreTransientOrPersistent) {
  // Fails the second call only, so of the three LocateProtocol calls below the first and third
  // succeed.
  fw.Faults().FailOnce("LocateProtocol", 2, EFI_DEVICE_ERROR);
  // Fails the second and every later call. "allocation" is counted across services: AllocatePool
  // is call 1 and succeeds, SmmAllocatePool is call 2 and SmmAllocatePages call 3, and both fail.
  fw.Faults().FailFrom("allocation", 2, EFI_OUT_OF_RESOURCES);
  trace.Clear();
  void* p = nullptr;
  for (int i = 0; i < 3; ++i) (void)Bs()->LocateProtocol(&guids::SmmBase2Protocol, nullptr, &p);
  void* a = nullptr;
  EFI_PHYSICAL_ADDRESS pa = 0;
  (void)Bs()->AllocatePool(EfiBootServicesData, 8, &a);
  (void)Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &a);
  (void)Smst()->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &pa);
  EXPECT_EQ(DiffTrace(trace.Events(),
                      {Call("LocateProtocol", EFI_SUCCESS),
                       Call("LocateProtocol", EFI_DEVICE_ERROR).F("injected", true),
                       Call("LocateProtocol", EFI_SUCCESS),
                       Call("AllocatePool", EFI_SUCCESS),
                       Call("SmmAllocatePool", EFI_OUT_OF_RESOURCES).F("injected", true),
                       Call("SmmAllocatePages", EFI_OUT_OF_RESOURCES).F("injected", true)}),
            "");
  // A call that wasn't made to fail carries no "injected" field at all, rather than one set to
  // false.
  EXPECT_FALSE(trace.Events()[0].Find("injected"));
  // Calls that were made to fail count as well, so both counters stand at three.
  EXPECT_EQ(fw.CallCount("LocateProtocol"), 3u);
  EXPECT_EQ(fw.CallCount("allocation"), 3u);
}

TEST_F(FirmwareTest, SmmBase2AnswersByWorld) {
  auto* base2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(fw.FindDxeProtocol(guids::SmmBase2Protocol));
  ASSERT_NE(base2, nullptr);
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  // Outside SMM the table's location is withheld, and the caller's pointer must stay null.
  EXPECT_EQ(base2->GetSmstLocation(base2, &smst), EFI_UNSUPPORTED);
  EXPECT_EQ(smst, nullptr);
  BOOLEAN in = 2;
  EXPECT_EQ(base2->InSmm(base2, &in), EFI_SUCCESS);
  EXPECT_EQ(in, FALSE);
  // From here on the same protocol instance answers for SMM. The null argument is tried first and
  // must be refused even in SMM.
  fw.SetInSmm(true);
  EXPECT_EQ(base2->GetSmstLocation(base2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(base2->GetSmstLocation(base2, &smst), EFI_SUCCESS);
  EXPECT_EQ(smst, fw.Smst());
  EXPECT_EQ(base2->InSmm(base2, &in), EFI_SUCCESS);
  EXPECT_EQ(in, TRUE);
  // The last event is the InSmm call just made; it records the world the call came from.
  EXPECT_EQ(trace.Events().back().Text("world"), "smm");
}

TEST_F(FirmwareTest, SmramMapReportsItsSizeWhenTooSmall) {
  auto* access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(fw.FindDxeProtocol(guids::SmmAccess2Protocol));
  ASSERT_NE(access, nullptr);
  // Made-up regions; in the second the CPU start equals the physical start, in the first it
  // doesn't, so swapped fields would show in the comparison.
  EFI_SMRAM_DESCRIPTOR two[2] = {{0x1000, 0x2000, 0x100, 0}, {0x5000, 0x5000, 0x200, 0}};
  fw.SetSmramDescriptors({two[0], two[1]});
  // The usual two-step query: a size of zero with no buffer returns the size needed, 2 x 32 = 64
  // bytes, and the same variable then goes into the real call.
  UINTN size = 0;
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  // Zeroed, so a call that reports success without filling the buffer fails the comparison.
  EFI_SMRAM_DESCRIPTOR got[2] = {};
  EXPECT_EQ(access->GetCapabilities(access, &size, got), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(got, two, sizeof two), 0);
}

// Walks the list as a consumer does, from the handoff HOB by each HobLength, to reach the heap HOB
// and then the end marker.
TEST_F(FirmwareTest, HeapHobIsPublishedWithItsHeaderLayout) {
  HobListBuilder b;
  b.Heap(0xA014, {1, 2, 3}, 8, 1);
  auto* list = static_cast<uint8_t*>(fw.PublishHobList(b));
  EXPECT_EQ(fw.FindConfigurationTable(guids::HobList), list);
  EXPECT_LT(reinterpret_cast<uint64_t>(list), 1ull << 32);
  auto* handoff = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(list);
  EXPECT_EQ(handoff->HobType, EFI_HOB_TYPE_HANDOFF);
  auto* heap = reinterpret_cast<EFI_HOB_GUID_TYPE*>(list + handoff->HobLength);
  EXPECT_EQ(heap->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  // The first 24 are the generic header (8) and the GUID (16). The data is 16 + 3 = 19 bytes,
  // rounded up to 24, for 48 in all.
  EXPECT_EQ(heap->Header.HobLength, 24 + 24);  // 16 header + 3 bytes, rounded to 8
  EXPECT_TRUE(GuidEqual(heap->Name, guids::HeapHob));
  // The data begins right behind the GUID.
  const uint8_t* d = reinterpret_cast<uint8_t*>(heap + 1);
  // Multi-byte values are little-endian: 0xA014 is stored as 14 A0 00 00 and the length 3 as 03 00
  // 00 00. The 8 and the 1 take a byte each, two zero bytes follow, then the three data bytes. The
  // five bytes of padding aren't compared.
  const uint8_t want[] = {'H', 'E', 'A', 'P', 0x14, 0xA0, 0, 0, 3, 0, 0, 0, 8, 1, 0, 0, 1, 2, 3};
  EXPECT_EQ(std::memcmp(d, want, sizeof want), 0);
  // Steps by the rounded length; with the unrounded one the walk would land inside the padding and
  // miss the end marker.
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<uint8_t*>(heap) + heap->Header.HobLength);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST_F(FirmwareTest, AnUnexpectedServiceIsAFaultThatStopsTheRun) {
  std::string reason;
  // Catches the reason in a local string, so the test can carry on after the stop and look at it.
  fw.SetStopHandler([&](const std::string& r) { reason = r; });
  using Stall = EFI_STATUS(EFIAPI*)(UINTN);
  // The slot is cast to a callable signature first. The call still returns to its caller, with
  // EFI_UNSUPPORTED, besides reporting the stop.
  EXPECT_EQ(reinterpret_cast<Stall>(Bs()->Stall)(10), EFI_UNSUPPORTED);
  EXPECT_EQ(reason, "unexpected service Stall");
  EXPECT_EQ(DiffTrace(trace.Events(), {Call("Stall").Fault("unexpected service")}), "");
}

}  // namespace
}  // namespace sim
