// Helpers over the boot services.
#pragma once

#include "uefi/tables.h"

// Creates a signal event, registers it for installations of Guid and signals
// it once, so NotifyFunction runs at once even before Guid is installed.
// When CreateEvent fails it returns NULL and registers and signals nothing.
EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID* Guid, EFI_TPL NotifyTpl,
                                    EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                    VOID** Registration);
