// The boot-services and runtime-services tables: the members DXE code calls.
#include "sim/firmware/firmware_impl.h"

namespace sim {
namespace {

using Impl = Firmware::Impl;

uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

// --- Task priority ------------------------------------------------------------

EFI_TPL gTpl = TPL_APPLICATION;

// gTpl changes even when a fault is injected, because the caller gets the old level and no status:
// the injected status shows up only in the event. The return value is what the caller later hands
// to BsRestoreTpl.
EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL NewTpl) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("RaiseTPL", false);
  e.Int("tpl", NewTpl);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("RaiseTPL", false, &s);
  EFI_TPL old = gTpl;
  gTpl = NewTpl;
  e.Int("old_tpl", old);
  fw.Finish(e, inj ? s : EFI_SUCCESS, inj);
  return old;
}

VOID EFIAPI BsRestoreTpl(EFI_TPL OldTpl) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("RestoreTPL", false);
  e.Int("tpl", OldTpl);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("RestoreTPL", false, &s);
  // Not subject to inj, as in BsRaiseTpl: the caller has no status that could say the level
  // stayed.
  gTpl = OldTpl;
  fw.Finish(e, inj ? s : EFI_SUCCESS, inj);
}

// --- Memory -------------------------------------------------------------------

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                  EFI_PHYSICAL_ADDRESS* Memory) {
  return AllocatePagesService("AllocatePages", false, Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return FreePagesService("FreePages", false, Memory, Pages);
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return AllocatePoolService("AllocatePool", false, PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI BsFreePool(VOID* Buffer) { return FreePoolService("FreePool", false, Buffer); }

// --- Events ---------------------------------------------------------------------

EFI_STATUS CreateCommon(const char* service, UINT32 Type, EFI_TPL NotifyTpl,
                        EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext,
                        const EFI_GUID* EventGroup, bool with_group, EFI_EVENT* Event_) {
  Impl& fw = *gFirmware;
  Event e = fw.Call(service, false);
  e.Hex("type", Type).Int("tpl", NotifyTpl).Hex("function", U(reinterpret_cast<const void*>(NotifyFunction)))
      .Hex("context", U(NotifyContext));
  // with_group tells the two services apart, not whether a group was given: CreateEventEx logs a
  // group field even for a null EventGroup.
  if (with_group) e.Str("group", GuidName(EventGroup));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject(service, false, &s);
  if (!inj) s = fw.NewEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event_);
  if (!EfiError(s) && Event_) e.Hex("event", U(*Event_));
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                VOID* NotifyContext, EFI_EVENT* Event_) {
  return CreateCommon("CreateEvent", Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, false,
                      Event_);
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  const VOID* NotifyContext, const EFI_GUID* EventGroup,
                                  EFI_EVENT* Event_) {
  return CreateCommon("CreateEventEx", Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup,
                      true, Event_);
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Ev) {
  Impl& fw = *gFirmware;
  fw.trace.Add(fw.Call("SignalEvent", false).Str("edge", "begin").Hex("event", U(Ev)));
  EFI_STATUS s = EFI_SUCCESS;
  // Held as plain text until the end edge is built, which must wait for the notifications.
  const char* fault = nullptr;
  bool inj = fw.Inject("SignalEvent", false, &s);
  if (!inj) {
    EventRec* r = fw.FindEvent(Ev);
    // A closed event keeps its record, which is how it can be told from one that was never
    // created.
    if (!r || !r->live) {
      fault = r ? "event already closed" : "unknown event";
      s = EFI_INVALID_PARAMETER;
    } else {
      // The notification runs inside: no record of ours is alive across it.
      fw.Signal(*r);
      s = EFI_SUCCESS;
    }
  }
  Event e = fw.Call("SignalEvent", false);
  e.Str("edge", "end").Hex("event", U(Ev));
  if (fault) e.Fault(fault);
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Ev) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("CloseEvent", false);
  e.Hex("event", U(Ev));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("CloseEvent", false, &s);
  if (!inj) {
    EventRec* r = fw.FindEvent(Ev);
    if (!r || !r->live) {
      e.Fault(r ? "event already closed" : "unknown event");
      s = EFI_INVALID_PARAMETER;
    } else {
      // Only marked: event_index holds positions in events, so removing the record would shift
      // those behind it. The mark also lets a second close be reported as already closed.
      r->live = false;
      // A closed event is not notified any more, so its registrations go as well; their tokens
      // then find nothing in LocateIn.
      std::erase_if(fw.dxe_notifies, [&](const DxeNotify& n) { return n.event == Ev; });
      s = EFI_SUCCESS;
    }
  }
  fw.Finish(e, s, inj);
  return s;
}

// --- Protocols --------------------------------------------------------------------

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                             EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  return InstallProtocolService("InstallProtocolInterface", false, Handle, Protocol, InterfaceType,
                                Interface);
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                               VOID* Interface) {
  return UninstallProtocolService("UninstallProtocolInterface", false, Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  return HandleProtocolService("HandleProtocol", false, Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Ev,
                                           VOID** Registration) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("RegisterProtocolNotify", false);
  e.Str("protocol", GuidName(Protocol)).Hex("event", U(Ev));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("RegisterProtocolNotify", false, &s);
  if (!inj) {
    EventRec* r = fw.FindEvent(Ev);
    if (!Protocol || !Registration) {
      s = EFI_INVALID_PARAMETER;
    } else if (!r || !r->live) {
      e.Fault(r ? "event already closed" : "unknown event");
      s = EFI_INVALID_PARAMETER;
    } else {
      DxeNotify n;
      n.guid = *Protocol;
      n.event = Ev;
      // The token is the address of a fresh block from the firmware's own arena. LocateIn only
      // compares it, so nothing is stored in the block.
      n.registration = fw.own.TakeZero(16);
      // Starts at the end of the list, so the registration reports only protocols installed from
      // now on: with 5 entries present the cursor is 5, and the next install becomes entry 5, the
      // first one it looks at.
      n.cursor = fw.dxe_db.entries.size();
      fw.dxe_notifies.push_back(n);
      *Registration = n.registration;
      s = EFI_SUCCESS;
    }
  }
  if (!EfiError(s) && Registration) e.Hex("registration", U(*Registration));
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  return LocateProtocolService("LocateProtocol", false, Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID* Guid, VOID* Table) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("InstallConfigurationTable", false);
  e.Str("guid", GuidName(Guid)).Hex("table", U(Table));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("InstallConfigurationTable", false, &s);
  // A null Table is passed on: SetConfig takes it as a request to remove the GUID's entry.
  if (!inj) s = Guid ? fw.SetConfig(fw.uefi_config, *Guid, Table) : EFI_INVALID_PARAMETER;
  fw.Finish(e, s, inj);
  return s;
}

// --- Runtime services --------------------------------------------------------------

constexpr UINTN EFI_OPTIONAL_PTR = 1;

// Shifts the pointer at Address by the run's virtual_offset: 0x2000 with an offset of 0x10000000
// becomes 0x10002000. Nothing remembers that a pointer was converted, so a second call on the same
// one adds the offset again.
EFI_STATUS EFIAPI RtConvertPointer(UINTN DebugDisposition, VOID** Address) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("ConvertPointer", false);
  e.Hex("disposition", DebugDisposition).Hex("address", Address ? U(*Address) : 0);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("ConvertPointer", false, &s);
  if (!inj) {
    if (!Address) {
      s = EFI_INVALID_PARAMETER;
    } else if (!*Address) {
      // A null value is not shifted by the offset. Disposition 1 marks it as optional, and it
      // passes unchanged with success; with disposition 0 the same value is refused.
      s = (DebugDisposition & EFI_OPTIONAL_PTR) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    } else {
      *Address = reinterpret_cast<VOID*>(U(*Address) + fw.options.virtual_offset);
      s = EFI_SUCCESS;
    }
  }
  if (!EfiError(s) && Address) e.Hex("converted", U(*Address));
  // A NULL pointer to convert is refused but harmless: no fault.
  fw.Finish(e, s, inj, !Address);
  return s;
}

}  // namespace

// Each service set here is either one of the functions above or a stub that carries the service's
// name. To support another one, write its Bs function and put it in place of the stub. The table's
// header is not set in this function.
void FillBootServices(EFI_BOOT_SERVICES* bs) {
  bs->RaiseTPL = BsRaiseTpl;
  bs->RestoreTPL = BsRestoreTpl;
  bs->AllocatePages = BsAllocatePages;
  bs->FreePages = BsFreePages;
  bs->GetMemoryMap = UnexpectedStub("GetMemoryMap");
  bs->AllocatePool = BsAllocatePool;
  bs->FreePool = BsFreePool;
  bs->CreateEvent = BsCreateEvent;
  bs->SetTimer = UnexpectedStub("SetTimer");
  bs->WaitForEvent = UnexpectedStub("WaitForEvent");
  bs->SignalEvent = BsSignalEvent;
  bs->CloseEvent = BsCloseEvent;
  bs->CheckEvent = UnexpectedStub("CheckEvent");
  bs->InstallProtocolInterface = BsInstallProtocolInterface;
  bs->ReinstallProtocolInterface = UnexpectedStub("ReinstallProtocolInterface");
  bs->UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs->HandleProtocol = BsHandleProtocol;
  bs->Reserved = UnexpectedStub("Reserved");
  bs->RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs->LocateHandle = UnexpectedStub("LocateHandle");
  bs->LocateDevicePath = UnexpectedStub("LocateDevicePath");
  bs->InstallConfigurationTable = BsInstallConfigurationTable;
  bs->LoadImage = UnexpectedStub("LoadImage");
  bs->StartImage = UnexpectedStub("StartImage");
  bs->Exit = UnexpectedStub("Exit");
  bs->UnloadImage = UnexpectedStub("UnloadImage");
  bs->ExitBootServices = UnexpectedStub("ExitBootServices");
  bs->GetNextMonotonicCount = UnexpectedStub("GetNextMonotonicCount");
  bs->Stall = UnexpectedStub("Stall");
  bs->SetWatchdogTimer = UnexpectedStub("SetWatchdogTimer");
  bs->ConnectController = UnexpectedStub("ConnectController");
  bs->DisconnectController = UnexpectedStub("DisconnectController");
  bs->OpenProtocol = UnexpectedStub("OpenProtocol");
  bs->CloseProtocol = UnexpectedStub("CloseProtocol");
  bs->OpenProtocolInformation = UnexpectedStub("OpenProtocolInformation");
  bs->ProtocolsPerHandle = UnexpectedStub("ProtocolsPerHandle");
  bs->LocateHandleBuffer = UnexpectedStub("LocateHandleBuffer");
  bs->LocateProtocol = BsLocateProtocol;
  bs->InstallMultipleProtocolInterfaces = UnexpectedStub("InstallMultipleProtocolInterfaces");
  bs->UninstallMultipleProtocolInterfaces = UnexpectedStub("UninstallMultipleProtocolInterfaces");
  bs->CalculateCrc32 = UnexpectedStub("CalculateCrc32");
  bs->CopyMem = UnexpectedStub("CopyMem");
  bs->SetMem = UnexpectedStub("SetMem");
  bs->CreateEventEx = BsCreateEventEx;
}

// ConvertPointer is the one runtime service with an implementation here; the others, the variable
// services among them, are stubs that carry their names.
void FillRuntimeServices(EFI_RUNTIME_SERVICES* rt) {
  rt->GetTime = UnexpectedStub("GetTime");
  rt->SetTime = UnexpectedStub("SetTime");
  rt->GetWakeupTime = UnexpectedStub("GetWakeupTime");
  rt->SetWakeupTime = UnexpectedStub("SetWakeupTime");
  rt->SetVirtualAddressMap = UnexpectedStub("SetVirtualAddressMap");
  rt->ConvertPointer = RtConvertPointer;
  rt->GetVariable = UnexpectedStub("GetVariable");
  rt->GetNextVariableName = UnexpectedStub("GetNextVariableName");
  rt->SetVariable = UnexpectedStub("SetVariable");
  rt->GetNextHighMonotonicCount = UnexpectedStub("GetNextHighMonotonicCount");
  rt->ResetSystem = UnexpectedStub("ResetSystem");
  rt->UpdateCapsule = UnexpectedStub("UpdateCapsule");
  rt->QueryCapsuleCapabilities = UnexpectedStub("QueryCapsuleCapabilities");
  rt->QueryVariableInfo = UnexpectedStub("QueryVariableInfo");
}

}  // namespace sim
