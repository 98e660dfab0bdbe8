// The SMM system table: SMRAM pool and pages, the SMM protocol database and
// notifications, the SMM configuration table.
#include "sim/firmware/firmware_impl.h"

namespace sim {
namespace {

using Impl = Firmware::Impl;

// Implements the functions of the SMM system table and puts them into it with FillSmst. The pool,
// page and protocol functions only pass their traced name and a true flag for the SMM side to
// common service functions. Configuration tables and protocol notifications are handled here, in
// the order event, Inject, work, Finish, so an injected failure changes no state. They all work on
// gFirmware, which must be set before the table is used.
uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

// A wrong SystemTable is only noted as a fault in the event, and the call goes on. TableSize is
// traced but not handed to SetConfig, which gets just the GUID and the pointer.
EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2* SystemTable,
                                               const EFI_GUID* Guid, VOID* Table, UINTN TableSize) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmInstallConfigurationTable", false);
  e.Str("guid", GuidName(Guid)).Hex("table", U(Table)).Int("size", TableSize);
  if (SystemTable != fw.smst) e.Fault("not this firmware's SMST");
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmInstallConfigurationTable", false, &s);
  if (!inj) s = Guid ? fw.SetConfig(fw.smm_config, *Guid, Table) : EFI_INVALID_PARAMETER;
  fw.Finish(e, s, inj);
  return s;
}

// The name passed on is the one ServiceKind sorts by, so it has to keep its "Smm" prefix to count
// as a system-table service. The same holds for the wrappers below.
EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return AllocatePoolService("SmmAllocatePool", true, PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI SmmFreePool(VOID* Buffer) { return FreePoolService("SmmFreePool", true, Buffer); }

EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS* Memory) {
  return AllocatePagesService("SmmAllocatePages", true, Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return FreePagesService("SmmFreePages", true, Memory, Pages);
}

EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  return InstallProtocolService("SmmInstallProtocolInterface", true, Handle, Protocol, InterfaceType,
                                Interface);
}

EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                VOID* Interface) {
  return UninstallProtocolService("SmmUninstallProtocolInterface", true, Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  return HandleProtocolService("SmmHandleProtocol", true, Handle, Protocol, Interface);
}

// Registers a notification or, when Function is NULL, cancels one. Registration is an output in
// the first case and an input in the second, and must not be NULL in either.
EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                            VOID** Registration) {
  Impl& fw = *gFirmware;
  Event e = fw.Call("SmmRegisterProtocolNotify", false);
  e.Str("protocol", GuidName(Protocol)).Hex("function", U(reinterpret_cast<const void*>(Function)));
  // Read only when cancelling; for a new registration the caller's variable may still be
  // uninitialized.
  if (!Function && Registration) e.Hex("registration", U(*Registration));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SmmRegisterProtocolNotify", false, &s);
  if (!inj) {
    if (!Protocol || !Registration) {
      s = EFI_INVALID_PARAMETER;
    } else if (!Function) {
      // Cancellation: the registration must be a live one of that GUID.
      s = EFI_NOT_FOUND;
      // Both the token and the GUID must match a live entry, so cancelling the same registration
      // twice gives EFI_NOT_FOUND the second time.
      for (SmmNotify& n : fw.smm_notifies) {
        if (n.live && n.registration == *Registration && GuidEqual(n.guid, *Protocol)) {
          // The entry is marked dead rather than erased, so the other entries keep their positions
          // in the list.
          n.live = false;
          s = EFI_SUCCESS;
          break;
        }
      }
      if (EfiError(s)) e.Fault("no such registration");
    } else {
      // Registering only stores the entry; the function is not called here for protocols that are
      // already installed.
      SmmNotify n;
      n.guid = *Protocol;
      n.fn = Function;
      // The address of a fresh SMRAM block is the token, so registering the same function twice
      // for one GUID gives two tokens that can be cancelled separately.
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
  return LocateProtocolService("SmmLocateProtocol", true, Protocol, Registration, Interface);
}

}  // namespace

// Sets only function pointers and leaves the other fields of the table as they are. Members
// without a model get a stub under their own name, so a call to one can be told from the rest.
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
