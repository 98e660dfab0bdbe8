#include "framework/firmware_services.h"

#include "framework/services.h"

EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID* Guid, EFI_TPL NotifyTpl,
                                    EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                    VOID** Registration) {
  EFI_EVENT Event = NULL;
  EFI_STATUS Status =
      mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  // No event (a warning may come without one): nothing to register or signal.
  if (EfiError(Status) || Event == NULL) {
    return NULL;
  }
  (void)mBootServices->RegisterProtocolNotify(Guid, Event, Registration);
  (void)mBootServices->SignalEvent(Event);  // the handler checks for the protocol itself
  return Event;
}
