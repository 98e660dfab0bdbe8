// The SMM system table: SMRAM pool and pages, the SMM protocol database and
// notifications, the SMM configuration table.
#include "sim/firmware/firmware_impl.h"

namespace sim {
namespace {

using Impl = Firmware::Impl;

uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

bool ValidType(EFI_MEMORY_TYPE t) {
  return t != EfiConventionalMemory && t != EfiPersistentMemory && t != EfiUnacceptedMemoryType &&
         (t < EfiUnacceptedMemoryType || t >= 0x70000000u);
}

EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2* SystemTable,
                                               const EFI_GUID* Guid, VOID* Table, UINTN TableSize) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmInstallConfigurationTable", false);
  e.Str("guid", GuidName(Guid)).Hex("table", U(Table)).Int("size", TableSize);
  if (SystemTable != fw.smst) e.Fault("not this firmware's SMST");
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmInstallConfigurationTable", false, &s);
  if (!inj) {
    s = Guid ? fw.SetConfig(fw.smm_config, *Guid, Table) : EFI_INVALID_PARAMETER;
    fw.smst->NumberOfTableEntries = fw.smm_config.entries.size();
    fw.smst->SmmConfigurationTable = fw.smm_config.array;
  }
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmAllocatePool", false);
  e.Str("memory_type", MemoryTypeName(PoolType)).Int("size", Size);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmAllocatePool", true, &s);
  if (!inj) {
    if (!Buffer || !ValidType(PoolType)) {
      s = EFI_INVALID_PARAMETER;
    } else {
      void* p = fw.Allocate(true, false, PoolType, Size, ~0ull, false);
      s = p ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
      if (p) *Buffer = p;
    }
  }
  if (!EfiError(s) && Buffer) e.Hex("buffer", U(*Buffer));
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI SmmFreePool(VOID* Buffer) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmFreePool", false);
  e.Hex("buffer", U(Buffer));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmFreePool", false, &s);
  if (!inj) {
    std::string fault = fw.Free(true, false, U(Buffer), 0);
    if (!fault.empty()) e.Fault(fault);
    s = fault.empty() ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS* Memory) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmAllocatePages", false);
  e.Str("alloc_type", AllocTypeName(Type)).Str("memory_type", MemoryTypeName(MemoryType)).Int("pages", Pages);
  if (Memory && Type != AllocateAnyPages) e.Hex("limit", *Memory);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmAllocatePages", true, &s);
  if (!inj) {
    if (!Memory || Type >= MaxAllocateType || !ValidType(MemoryType) || Pages == 0 ||
        Pages > (1ull << 40)) {
      s = EFI_INVALID_PARAMETER;
    } else if (Type == AllocateAddress) {
      s = EFI_NOT_FOUND;
    } else {
      uint64_t limit = Type == AllocateMaxAddress ? *Memory : ~0ull;
      void* p = fw.Allocate(true, true, MemoryType, Pages * EFI_PAGE_SIZE, limit, false);
      if (p) *Memory = U(p);
      s = p ? EFI_SUCCESS : (Type == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES);
    }
  }
  if (!EfiError(s) && Memory) e.Hex("address", *Memory);
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmFreePages", false);
  e.Hex("address", Memory).Int("pages", Pages);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmFreePages", false, &s);
  if (!inj) {
    std::string fault = fw.Free(true, true, Memory, Pages);
    if (!fault.empty()) e.Fault(fault);
    s = fault.empty() ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  Impl& fw = *gFirmware;
  fw.trace.Add(fw.Call("SmmInstallProtocolInterface", false)
                   .Str("edge", "begin").Str("protocol", GuidName(Protocol)).Hex("interface", U(Interface))
                   .Hex("handle", Handle ? U(*Handle) : 0));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmInstallProtocolInterface", false, &s);
  if (!inj) {
    // The notifications run inside: no record of ours is alive across them.
    s = InterfaceType != EFI_NATIVE_INTERFACE ? EFI_INVALID_PARAMETER
                                              : fw.Install(fw.smm_db, Handle, Protocol, Interface);
  }
  Event e = fw.Call("SmmInstallProtocolInterface", false);
  e.Str("edge", "end").Str("protocol", GuidName(Protocol));
  if (!EfiError(s) && Handle) e.Hex("handle", U(*Handle));
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                VOID* Interface) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmUninstallProtocolInterface", false);
  e.Hex("handle", U(Handle)).Str("protocol", GuidName(Protocol)).Hex("interface", U(Interface));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmUninstallProtocolInterface", false, &s);
  if (!inj) {
    s = Protocol ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
    for (ProtocolEntry& p : fw.smm_db.entries) {
      if (Protocol && p.live && p.handle == Handle && GuidEqual(p.guid, *Protocol) &&
          p.iface == Interface) {
        p.live = false;
        s = EFI_SUCCESS;
        break;
      }
    }
  }
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmHandleProtocol", false);
  e.Hex("handle", U(Handle)).Str("protocol", GuidName(Protocol));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmHandleProtocol", false, &s);
  if (inj) {
    if (Interface) *Interface = nullptr;
  } else if (!Protocol || !Interface || !fw.KnownHandle(fw.smm_db, Handle)) {
    s = EFI_INVALID_PARAMETER;
  } else if (const ProtocolEntry* p = fw.FindEntry(fw.smm_db, Handle, *Protocol)) {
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

EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                            VOID** Registration) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmRegisterProtocolNotify", false);
  e.Str("protocol", GuidName(Protocol)).Hex("function", U(reinterpret_cast<const void*>(Function)));
  if (!Function && Registration) e.Hex("registration", U(*Registration));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmRegisterProtocolNotify", false, &s);
  if (!inj) {
    if (!Protocol || !Registration) {
      s = EFI_INVALID_PARAMETER;
    } else if (!Function) {
      // Cancellation: the registration must be a live one of that GUID.
      s = EFI_NOT_FOUND;
      for (SmmNotify& n : fw.smm_notifies) {
        if (n.live && n.registration == *Registration && GuidEqual(n.guid, *Protocol)) {
          n.live = false;
          s = EFI_SUCCESS;
          break;
        }
      }
      if (EfiError(s)) e.Fault("no such registration");
    } else {
      SmmNotify n;
      n.guid = *Protocol;
      n.fn = Function;
      n.registration = fw.smram.TakeZero(16);
      fw.smm_notifies.push_back(n);
      *Registration = n.registration;
      e.Hex("registration", U(n.registration));
    }
  }
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmLocateProtocol", false);
  e.Str("protocol", GuidName(Protocol));
  if (Registration) e.Hex("registration", U(Registration));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmLocateProtocol", false, &s);
  if (inj) {
    if (Interface) *Interface = nullptr;
  } else {
    s = LocateIn(fw, fw.smm_db, Protocol, Registration, Interface);
  }
  if (!EfiError(s) && Interface) e.Hex("interface", U(*Interface));
  fw.Finish(e, s, inj);
  return s;
}

}  // namespace

void FillSmst(EFI_SMM_SYSTEM_TABLE2* smst) {
  smst->SmmInstallConfigurationTable = SmmInstallConfigurationTable;
  smst->SmmIo.Mem.Read = UnexpectedStub("SmmIo.Mem.Read");
  smst->SmmIo.Mem.Write = UnexpectedStub("SmmIo.Mem.Write");
  smst->SmmIo.Io.Read = UnexpectedStub("SmmIo.Io.Read");
  smst->SmmIo.Io.Write = UnexpectedStub("SmmIo.Io.Write");
  smst->SmmAllocatePool = SmmAllocatePool;
  smst->SmmFreePool = SmmFreePool;
  smst->SmmAllocatePages = SmmAllocatePages;
  smst->SmmFreePages = SmmFreePages;
  smst->SmmStartupThisAp = UnexpectedStub("SmmStartupThisAp");
  smst->SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  smst->SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  smst->SmmHandleProtocol = SmmHandleProtocol;
  smst->SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  smst->SmmLocateHandle = UnexpectedStub("SmmLocateHandle");
  smst->SmmLocateProtocol = SmmLocateProtocol;
  smst->SmiManage = UnexpectedStub("SmiManage");
  smst->SmiHandlerRegister = UnexpectedStub("SmiHandlerRegister");
  smst->SmiHandlerUnRegister = UnexpectedStub("SmiHandlerUnRegister");
}

}  // namespace sim
