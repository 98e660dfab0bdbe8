// The memory and protocol services the boot services share with the SMST,
// on the DXE or the SMRAM arena and protocol database.
#include "sim/firmware/firmware_impl.h"

namespace sim {
namespace {

using Impl = Firmware::Impl;

uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

bool ValidPoolType(EFI_MEMORY_TYPE t) {
  // Shared by page and pool requests. It refuses the types a caller may not ask for, and also the
  // gap between the last defined type and 0x70000000, where the UEFI ranges for OEM and OS loader
  // types begin.
  return t != EfiConventionalMemory && t != EfiPersistentMemory && t != EfiUnacceptedMemoryType &&
         (t < EfiUnacceptedMemoryType || t >= 0x70000000u);
}

}  // namespace

std::string MemoryTypeName(EFI_MEMORY_TYPE t) {
  static const char* const kNames[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",         "EfiLoaderData",
      "EfiBootServicesCode",   "EfiBootServicesData",   "EfiRuntimeServicesCode",
      "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
      "EfiACPIReclaimMemory",  "EfiACPIMemoryNVS",      "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",       "EfiPersistentMemory",
      "EfiUnacceptedMemoryType"};
  // The type is used as an index, so the names must stay in the order of the enum. Larger values
  // print in decimal: 0x70000000 becomes "1879048192".
  if (t < sizeof kNames / sizeof kNames[0]) return kNames[t];
  return std::to_string(static_cast<uint32_t>(t));
}

std::string AllocTypeName(EFI_ALLOCATE_TYPE t) {
  switch (t) {
    case AllocateAnyPages: return "AllocateAnyPages";
    case AllocateMaxAddress: return "AllocateMaxAddress";
    case AllocateAddress: return "AllocateAddress";
    default: return std::to_string(static_cast<uint32_t>(t));
  }
}

// The DXE (smm=false) or the SMRAM arena and protocol database; `service` is
// the name the event and the fault injection know the call by.

EFI_STATUS AllocatePagesService(const char* service, bool smm, EFI_ALLOCATE_TYPE Type,
                                EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  Impl& fw = *gFirmware;
  Event e = fw.Call(service, false);
  e.Str("alloc_type", AllocTypeName(Type)).Str("memory_type", MemoryTypeName(MemoryType)).Int("pages", Pages);
  // For AllocateAnyPages *Memory is output only and may be uninitialised, so it is not read.
  if (Memory && Type != AllocateAnyPages) e.Hex("limit", *Memory);
  EFI_STATUS s = EFI_SUCCESS;
  // Asked before the arguments are checked, so an injected status comes back even for a call that
  // would have been refused.
  bool inj = fw.Inject(service, true, &s);
  if (!inj) {
    // The upper bound on Pages keeps the byte count below from overflowing: 2^40 pages of 4 KiB
    // are 2^52 bytes.
    if (!Memory || Type >= MaxAllocateType || !ValidPoolType(MemoryType) || Pages == 0 ||
        Pages > (1ull << 40)) {
      s = EFI_INVALID_PARAMETER;
    } else if (Type == AllocateAddress) {
      s = EFI_NOT_FOUND;  // the arena hands out no caller-chosen address
    } else {
      uint64_t limit = Type == AllocateMaxAddress ? *Memory : ~0ull;
      void* p = fw.Allocate(smm, true, MemoryType, Pages * EFI_PAGE_SIZE, limit, false);
      // Written only on success, so a failed call leaves the caller's limit as it was.
      if (p) *Memory = U(p);
      // With a ceiling, failure means nothing suitable lies below it, hence EFI_NOT_FOUND; without
      // one, the arena has run out.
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
    // Unlike a page count, a Size of zero is not refused here but passed on to Allocate.
    if (!Buffer || !ValidPoolType(PoolType)) {
      s = EFI_INVALID_PARAMETER;
    } else {
      void* p = fw.Allocate(smm, false, PoolType, Size, ~0ull, false);
      s = p ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
      // On failure *Buffer keeps its old value, and the event then shows no buffer.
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
  // An injected failure skips Free altogether, so the block stays allocated and can be freed again
  // later.
  bool inj = fw.Inject(service, false, &s);
  if (!inj) {
    // The returned text describes the fault and is empty on success. The detail goes to the trace,
    // while the caller gets only EFI_INVALID_PARAMETER.
    std::string fault = fw.Free(smm, pages, addr, pages_count);
    if (!fault.empty()) e.Fault(fault);
    // An overrun does not change the status; for pool memory FreePoolService acts on it
    // afterwards.
    if (!fw.pool_overrun.empty()) e.Fault("pool overrun: " + fw.pool_overrun);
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
  // Declared outside the block so that the status outlives the event.
  EFI_STATUS s;
  {
    Event e = fw.Call(service, false);
    e.Hex("buffer", U(Buffer));
    s = FreeInto(fw, e, service, smm, false, U(Buffer), 0);
  }
  fw.StopOnPoolOverrun();  // outside the event's frame: the stop leaves through here
  return s;
}

EFI_STATUS InstallProtocolService(const char* service, bool smm, EFI_HANDLE* Handle,
                                  const EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                  VOID* Interface) {
  Impl& fw = *gFirmware;
  // Traced even when the call is then made to fail, so a begin always has its end. A null Handle
  // is shown as 0.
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
  // Created only now, so it follows the events of any notification the installation ran.
  Event e = fw.Call(service, false);
  e.Str("edge", "end").Str("protocol", GuidName(Protocol));
  // Read again because Install may have put a new handle there.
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
    // The answer if the search finds nothing. A match needs the same handle, an equal GUID and the
    // identical interface pointer.
    s = Protocol ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
    for (ProtocolEntry& p : (smm ? fw.smm_db : fw.dxe_db).entries) {
      if (Protocol && p.live && p.handle == Handle && GuidEqual(p.guid, *Protocol) &&
          p.iface == Interface) {
        // Marked dead, not erased: the notification cursors used by LocateIn are indexes into this
        // list, and removing an entry would shift them.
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
    // An injected failure clears the output, so a caller that ignores the status finds null and
    // not a stale pointer.
    if (Interface) *Interface = nullptr;
  } else if (!Protocol || !Interface || !fw.KnownHandle(db, Handle)) {
    // A handle the database does not know is an invalid parameter, while a known handle without
    // the protocol gives EFI_UNSUPPORTED. Only the latter clears *Interface.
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
  if (!Interface || (!Protocol && !Registration)) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // With a registration the search uses the GUID stored in it, and Protocol is ignored.
  if (Registration && &db == &fw.dxe_db) {
    for (DxeNotify& n : fw.dxe_notifies) {
      if (n.registration != Registration) continue;
      // The cursor is kept between calls, so repeated calls walk through the matches. With matches
      // at entries 1 and 3, the first call returns 1, the second 3 and the third EFI_NOT_FOUND; an
      // entry appended later is found by the next call.
      for (; n.cursor < db.entries.size(); ++n.cursor) {
        const ProtocolEntry& p = db.entries[n.cursor];
        if (p.live && GuidEqual(p.guid, n.guid)) {
          *Interface = p.iface;
          // The return skips the loop's own increment, so without this line the next call would
          // find the same entry again.
          ++n.cursor;
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    return EFI_NOT_FOUND;
  }
  // Reached for the SMM database even when a Registration was given: there it does not count, so a
  // Protocol is required.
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
    // The search may advance a registration's cursor. An injected failure does not get here, so no
    // match is lost and a retry still finds it.
    s = LocateIn(fw, smm ? fw.smm_db : fw.dxe_db, Protocol, Registration, Interface);
  }
  if (!EfiError(s) && Interface) e.Hex("interface", U(*Interface));
  fw.Finish(e, s, inj);
  return s;
}

}  // namespace sim
