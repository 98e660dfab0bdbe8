// The boot-services and runtime-services tables, and the memory and protocol
// services the boot services share with the SMST.
#include <cstring>

#include "sim/firmware/firmware_impl.h"

namespace sim {
namespace {

using Impl = Firmware::Impl;

uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Used for page allocations as well as pool. Types below EfiUnacceptedMemoryType pass, except
// conventional and persistent memory, and so do values from 0x70000000 up. The gap between is
// refused: 0x6FFFFFFF fails, 0x70000000 passes.
bool ValidPoolType(EFI_MEMORY_TYPE t) {
  return t != EfiConventionalMemory && t != EfiPersistentMemory && t != EfiUnacceptedMemoryType &&
         (t < EfiUnacceptedMemoryType || t >= 0x70000000u);
}

}  // namespace

// AllocatePagesService logs the type before checking it, so a value outside the enum must still
// give a text: 77 comes out as "77".
std::string AllocTypeName(EFI_ALLOCATE_TYPE t) {
  switch (t) {
    case AllocateAnyPages: return "AllocateAnyPages";
    case AllocateMaxAddress: return "AllocateMaxAddress";
    case AllocateAddress: return "AllocateAddress";
    default: return std::to_string(static_cast<uint32_t>(t));
  }
}

// --- Shared by the boot services and the SMST ------------------------------------
// The DXE (smm=false) or the SMRAM arena and protocol database; `service` is
// the name the event and the fault injection know the call by.

EFI_STATUS AllocatePagesService(const char* service, bool smm, EFI_ALLOCATE_TYPE Type,
                                EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  // The pattern many services here follow: Call opens the event, Inject may settle the outcome
  // beforehand, Finish closes the event with the status. An injected call skips both the argument
  // checks and the allocation, and s is then what Inject left in it.
  Impl& fw = *gFirmware;
  Event e = fw.Call(service, false);
  e.Str("alloc_type", AllocTypeName(Type)).Str("memory_type", MemoryTypeName(MemoryType)).Int("pages", Pages);
  // With these types *Memory comes in holding the caller's address, which a successful call
  // overwrites, so it is logged first.
  if (Memory && Type != AllocateAnyPages) e.Hex("limit", *Memory);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject(service, true, &s);
  if (!inj) {
    // Memory is tested before the branches below read and write through it. The cap on Pages keeps
    // the byte count from wrapping: 2^40 pages of 4096 bytes are 2^52 bytes, well inside 64 bits.
    if (!Memory || Type >= MaxAllocateType || !ValidPoolType(MemoryType) || Pages == 0 ||
        Pages > (1ull << 40)) {
      s = EFI_INVALID_PARAMETER;
    } else if (Type == AllocateAddress) {
      s = EFI_NOT_FOUND;  // the arena hands out no caller-chosen address
    } else {
      uint64_t limit = Type == AllocateMaxAddress ? *Memory : ~0ull;
      void* p = fw.Allocate(smm, true, MemoryType, Pages * EFI_PAGE_SIZE, limit, false);
      if (p) *Memory = U(p);
      // On failure *Memory keeps the caller's value. The status depends on the type: with a
      // ceiling it is EFI_NOT_FOUND, without one EFI_OUT_OF_RESOURCES.
      s = p ? EFI_SUCCESS : (Type == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES);
    }
  }
  if (!EfiError(s) && Memory) e.Hex("address", *Memory);
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS AllocatePoolService(const char* service, bool smm, EFI_MEMORY_TYPE PoolType, UINTN Size,
                               VOID** Buffer) {
  Impl& fw = *gFirmware;
  Event e = fw.Call(service, false);
  e.Str("memory_type", MemoryTypeName(PoolType)).Int("size", Size);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject(service, true, &s);
  if (!inj) {
    if (!Buffer || !ValidPoolType(PoolType)) {
      s = EFI_INVALID_PARAMETER;
    } else {
      void* p = fw.Allocate(smm, false, PoolType, Size, ~0ull, false);
      s = p ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
      // Written on success alone, so after a failed allocation the caller's pointer has its old
      // value.
      if (p) *Buffer = p;
    }
  }
  if (!EfiError(s) && Buffer) e.Hex("buffer", U(*Buffer));
  fw.Finish(e, s, inj);
  return s;
}

namespace {

// The freeing half of FreePages and FreePool: the event carries the fault.
EFI_STATUS FreeInto(Impl& fw, Event& e, const char* service, bool smm, bool pages, uint64_t addr,
                    uint64_t pages_count) {
  EFI_STATUS s = EFI_SUCCESS;
  // Asked before anything is freed, so an injected outcome leaves the block as it was.
  bool inj = fw.Inject(service, false, &s);
  if (!inj) {
    // Free reports trouble as text, and an empty text means success. Any other text becomes the
    // event's fault, and the caller gets EFI_INVALID_PARAMETER whatever the text says.
    std::string fault = fw.Free(smm, pages, addr, pages_count);
    if (!fault.empty()) e.Fault(fault);
    s = fault.empty() ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  fw.Finish(e, s, inj);
  return s;
}

}  // namespace

EFI_STATUS FreePagesService(const char* service, bool smm, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  Impl& fw = *gFirmware;
  Event e = fw.Call(service, false);
  e.Hex("address", Memory).Int("pages", Pages);
  return FreeInto(fw, e, service, smm, true, Memory, Pages);
}

EFI_STATUS FreePoolService(const char* service, bool smm, VOID* Buffer) {
  Impl& fw = *gFirmware;
  Event e = fw.Call(service, false);
  e.Hex("buffer", U(Buffer));
  // FreePool has no page count to give, so 0 is passed; the false before the address tells Free
  // that this is pool memory.
  return FreeInto(fw, e, service, smm, false, U(Buffer), 0);
}

EFI_STATUS InstallProtocolService(const char* service, bool smm, EFI_HANDLE* Handle,
                                  const EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                  VOID* Interface) {
  Impl& fw = *gFirmware;
  // Installing can run notifications that log events of their own, so the call is recorded as a
  // begin and an end edge with theirs in between. The handle logged here is the input: 0 means
  // either no Handle pointer or a request for a new handle.
  fw.trace.Add(fw.Call(service, false)
                   .Str("edge", "begin").Str("protocol", GuidName(Protocol)).Hex("interface", U(Interface))
                   .Hex("handle", Handle ? U(*Handle) : 0));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject(service, false, &s);
  if (!inj) {
    // The notifications run inside: no record of ours is alive across them.
    s = InterfaceType != EFI_NATIVE_INTERFACE
            ? EFI_INVALID_PARAMETER
            : fw.Install(smm ? fw.smm_db : fw.dxe_db, Handle, Protocol, Interface);
  }
  Event e = fw.Call(service, false);
  e.Str("edge", "end").Str("protocol", GuidName(Protocol));
  // Install may have filled in a new handle, so *Handle is read again: a call that began with
  // handle 0 can end with a real one.
  if (!EfiError(s) && Handle) e.Hex("handle", U(*Handle));
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS UninstallProtocolService(const char* service, bool smm, EFI_HANDLE Handle,
                                    const EFI_GUID* Protocol, VOID* Interface) {
  Impl& fw = *gFirmware;
  Event e = fw.Call(service, false);
  e.Hex("handle", U(Handle)).Str("protocol", GuidName(Protocol)).Hex("interface", U(Interface));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject(service, false, &s);
  if (!inj) {
    // The answer when the loop finds no match. A null Protocol can match nothing and is reported
    // as a bad argument instead.
    s = Protocol ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
    for (ProtocolEntry& p : (smm ? fw.smm_db : fw.dxe_db).entries) {
      if (Protocol && p.live && p.handle == Handle && GuidEqual(p.guid, *Protocol) &&
          p.iface == Interface) {
        // The entry is marked dead and kept in place, because the DxeNotify cursors are positions
        // in this list. Erasing entry 0 with a cursor at 3 would move entry 3 to place 2, and
        // LocateIn would pass over it. The handle stays known to the database, even when this was
        // its last protocol.
        p.live = false;
        s = EFI_SUCCESS;
        break;
      }
    }
  }
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS HandleProtocolService(const char* service, bool smm, EFI_HANDLE Handle,
                                 const EFI_GUID* Protocol, VOID** Interface) {
  Impl& fw = *gFirmware;
  const Database& db = smm ? fw.smm_db : fw.dxe_db;
  Event e = fw.Call(service, false);
  e.Hex("handle", U(Handle)).Str("protocol", GuidName(Protocol));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject(service, false, &s);
  if (inj) {
    // Cleared so that a caller that overlooks the status finds null and not an old pointer.
    if (Interface) *Interface = nullptr;
  } else if (!Protocol || !Interface || !fw.KnownHandle(db, Handle)) {
    // *Interface is left alone here. A known handle that merely lacks the protocol takes the last
    // branch, which clears it and returns EFI_UNSUPPORTED.
    s = EFI_INVALID_PARAMETER;
  } else if (const ProtocolEntry* p = fw.FindEntry(db, Handle, *Protocol)) {
    *Interface = p->iface;
    s = EFI_SUCCESS;
  } else {
    *Interface = nullptr;
    s = EFI_UNSUPPORTED;
  }
  if (!EfiError(s) && Interface) e.Hex("interface", U(*Interface));
  fw.Finish(e, s, inj);
  return s;
}

namespace {

// A registration is looked up only in the DXE database.
EFI_STATUS LocateIn(Impl& fw, Database& db, const EFI_GUID* Protocol, VOID* Registration,
                    VOID** Interface) {
  // Either a protocol or a registration is enough to search by. *Interface is cleared right after
  // this check, so the later failures leave it null.
  if (!Interface || (!Protocol && !Registration)) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // The GUID stored at registration is what counts in this branch; a Protocol passed along with
  // the registration is ignored.
  if (Registration && &db == &fw.dxe_db) {
    for (DxeNotify& n : fw.dxe_notifies) {
      if (n.registration != Registration) continue;
      // The cursor lives in the registration, so repeated calls walk forward through the installs,
      // one live match at a time. With the cursor at 5 and the next match at place 7, the call
      // returns entry 7 and leaves the cursor at 8. When no further match exists the answer is
      // EFI_NOT_FOUND until another is installed.
      for (; n.cursor < db.entries.size(); ++n.cursor) {
        const ProtocolEntry& p = db.entries[n.cursor];
        if (p.live && GuidEqual(p.guid, n.guid)) {
          *Interface = p.iface;
          // The return skips the loop's own increment; without this step the next call would find
          // the same entry again.
          ++n.cursor;
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    // No such registration. That is also the case once its event has been closed, because
    // BsCloseEvent erases the registrations tied to it.
    return EFI_NOT_FOUND;
  }
  // Reached with a null Protocol when a registration is given for the SMM database, where it is
  // not looked up.
  if (!Protocol) return EFI_INVALID_PARAMETER;
  const ProtocolEntry* p = fw.FirstEntry(db, *Protocol);
  if (!p) return EFI_NOT_FOUND;
  *Interface = p->iface;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LocateProtocolService(const char* service, bool smm, const EFI_GUID* Protocol,
                                 VOID* Registration, VOID** Interface) {
  Impl& fw = *gFirmware;
  Event e = fw.Call(service, false);
  e.Str("protocol", GuidName(Protocol));
  if (Registration) e.Hex("registration", U(Registration));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject(service, false, &s);
  if (inj) {
    if (Interface) *Interface = nullptr;
  } else {
    s = LocateIn(fw, smm ? fw.smm_db : fw.dxe_db, Protocol, Registration, Interface);
  }
  if (!EfiError(s) && Interface) e.Hex("interface", U(*Interface));
  fw.Finish(e, s, inj);
  return s;
}

namespace {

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
