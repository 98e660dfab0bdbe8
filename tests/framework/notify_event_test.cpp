// CreateProtocolNotifyEvent against recording boot services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/firmware_services.h"
#include "framework/services.h"
#include "uefi/guids.h"

namespace {

// Runs CreateProtocolNotifyEvent with a boot services table of fakes that log their arguments as
// text. Comparing the whole log checks the arguments, the order create, register, signal, and that
// nothing follows a failed create. The log and the create status are shared globals, so each case
// resets both before its call.
std::vector<std::string> gCalls;
EFI_STATUS gCreateStatus = EFI_SUCCESS;
// Made-up values that are only compared, never dereferenced; the event is nonzero to tell it from
// the nullptr of a failure.
EFI_EVENT const FakeEvent = reinterpret_cast<EFI_EVENT>(0xE7E47);
VOID* const FakeRegistration = reinterpret_cast<VOID*>(0x4E6);

// Type and TPL are logged in decimal: 512 is 0x200, EVT_NOTIFY_SIGNAL, and 8 is TPL_CALLBACK.
EFI_STATUS EFIAPI FakeCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY, VOID* Context, EFI_EVENT* Event) {
  gCalls.push_back("CreateEvent type=" + std::to_string(Type) + " tpl=" + std::to_string(Tpl) +
                   " context=" + std::to_string(reinterpret_cast<uintptr_t>(Context)));
  if (EfiError(gCreateStatus)) return gCreateStatus;
  *Event = FakeEvent;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeRegister(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  // The GUID is matched by address, so the caller's own pointer has to be passed through.
  gCalls.push_back(std::string("RegisterProtocolNotify") +
                   (Protocol == &guids::DxeSmmReadyToLockProtocol ? " guid" : " other") +
                   (Event == FakeEvent ? " event" : " not-the-event"));
  *Registration = FakeRegistration;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSignal(EFI_EVENT Event) {
  gCalls.push_back(std::string("SignalEvent") + (Event == FakeEvent ? " event" : " not-the-event"));
  return EFI_SUCCESS;
}

VOID EFIAPI Notify(EFI_EVENT, VOID*) {}

struct NotifyCase {
  EFI_STATUS create_status;
  EFI_EVENT result;
  std::vector<std::string> calls;
};

TEST(CreateProtocolNotifyEvent, RegistersAndSignalsOnlyAnEventItCreated) {
  const NotifyCase cases[] = {
      {EFI_SUCCESS, FakeEvent,
       {"CreateEvent type=512 tpl=8 context=0", "RegisterProtocolNotify guid event", "SignalEvent event"}},
      {EFI_OUT_OF_RESOURCES, nullptr, {"CreateEvent type=512 tpl=8 context=0"}},
  };
  EFI_BOOT_SERVICES Bs = {};
  Bs.CreateEvent = FakeCreateEvent;
  Bs.RegisterProtocolNotify = FakeRegister;
  Bs.SignalEvent = FakeSignal;
  EFI_BOOT_SERVICES* Saved = mBootServices;
  mBootServices = &Bs;
  for (const NotifyCase& c : cases) {
    gCalls.clear();
    gCreateStatus = c.create_status;
    VOID* Registration = nullptr;
    EFI_EVENT Event = CreateProtocolNotifyEvent(&guids::DxeSmmReadyToLockProtocol, TPL_CALLBACK, Notify,
                                                nullptr, &Registration);
    EXPECT_EQ(Event, c.result);
    EXPECT_EQ(gCalls, c.calls);
    // The registration must keep its initial nullptr when no event was created.
    EXPECT_EQ(Registration, c.result ? FakeRegistration : nullptr);
  }
  // Put back so that later tests in the same program do not use the local table.
  mBootServices = Saved;
}

}  // namespace
