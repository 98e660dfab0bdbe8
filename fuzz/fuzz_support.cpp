/*
 * Backs the fuzz targets with firmware tables and machine primitives that exist only in memory.
 * The table functions carry no context, so they reach their state through the single object
 * Firmware() returns; the machine callbacks reach theirs through gMachine. Boot services and SMST
 * share the same pool and page functions, and with them one set of call counters and one map of
 * live buffers. Bind must run before code under test reads the table globals, and Reset between
 * inputs. Reset leaves the protocol lists, the UEFI configuration table and the machine's
 * registers as they are.
 */
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <cstring>

#include "framework/services.h"

namespace fuzz {
namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  FakeFirmware& fw = Firmware();
  const uint64_t n = ++fw.pool_calls;
  // Bit n-1 decides call n: a mask of 5 fails the first and third calls. The bound on n keeps the
  // shift below 64, so later calls are not failed by the mask.
  if (n <= 64 && (fw.fail_pool_mask >> (n - 1) & 1)) return EFI_OUT_OF_RESOURCES;
  if (Buffer == nullptr) __builtin_trap();
  *Buffer = fw.Allocate(Size, false);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePool(VOID* Buffer) {
  Firmware().Free(Buffer, false);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
  FakeFirmware& fw = Firmware();
  const uint64_t n = ++fw.page_calls;
  if (n <= 64 && (fw.fail_page_mask >> (n - 1) & 1)) return EFI_OUT_OF_RESOURCES;
  if (Memory == nullptr || Pages == 0 || Pages > 64) __builtin_trap();  // the targets save at most a few pages
  *Memory = reinterpret_cast<uint64_t>(fw.Allocate(Pages * 4096, true));
  return EFI_SUCCESS;
}

// The page count is ignored: a free is matched by start address and kind alone.
EFI_STATUS EFIAPI FakeFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN) {
  Firmware().Free(reinterpret_cast<void*>(Memory), true);
  return EFI_SUCCESS;
}

// The first entry for a GUID wins. A miss clears the caller's pointer, so no stale interface
// survives it.
EFI_STATUS Locate(const std::vector<std::pair<EFI_GUID, void*>>& db, const EFI_GUID* Protocol, VOID** Interface) {
  if (Protocol == nullptr || Interface == nullptr) __builtin_trap();
  for (const auto& p : db) {
    if (SameGuid(p.first, *Protocol)) {
      *Interface = p.second;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
  return Locate(Firmware().dxe_protocols, Protocol, Interface);
}

EFI_STATUS EFIAPI FakeSmmLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
  return Locate(Firmware().smm_protocols, Protocol, Interface);
}

EFI_STATUS EFIAPI FakeInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE,
                                               VOID* Interface) {
  if (Handle == nullptr || Protocol == nullptr) __builtin_trap();
  static uint8_t handle;
  FakeFirmware& fw = Firmware();
  // Recorded even when the installation is set to fail, so a target can still inspect the
  // interface the driver offered. The handle stays NULL then, and *Handle is left untouched.
  fw.installed = Interface;
  fw.installed_handle = EfiError(fw.install_status) ? nullptr : &handle;
  if (fw.installed_handle) *Handle = fw.installed_handle;
  return fw.install_status;
}

EFI_STATUS EFIAPI FakeUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  FakeFirmware& fw = Firmware();
  // Anything but what was installed is a fault of the caller.
  if (Protocol == nullptr || Handle == nullptr || Handle != fw.installed_handle || Interface != fw.installed)
    __builtin_trap();
  fw.installed = nullptr;
  fw.installed_handle = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* Guid, VOID* Table,
                                                   UINTN) {
  FakeFirmware& fw = Firmware();
  if (Guid == nullptr) __builtin_trap();
  for (size_t i = 0; i < fw.smm_config.size(); ++i) {
    if (!SameGuid(fw.smm_config[i].VendorGuid, *Guid)) continue;
    // For a GUID already present, a table replaces the old one and NULL removes the entry.
    if (Table)
      fw.smm_config[i].VendorTable = Table;
    else
      fw.smm_config.erase(fw.smm_config.begin() + static_cast<long>(i));
    fw.smst.NumberOfTableEntries = fw.smm_config.size();
    fw.smst.SmmConfigurationTable = fw.smm_config.data();
    return EFI_SUCCESS;
  }
  if (!Table) return EFI_NOT_FOUND;
  fw.smm_config.push_back({*Guid, Table});
  // push_back may move the vector's storage, so the SMST's pointer and count are refreshed after
  // each change.
  fw.smst.NumberOfTableEntries = fw.smm_config.size();
  fw.smst.SmmConfigurationTable = fw.smm_config.data();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                VOID** Registration) {
  static uint8_t registration;
  if (Protocol == nullptr || Registration == nullptr) __builtin_trap();
  FakeFirmware& fw = Firmware();
  // A NULL function cancels every registration of the protocol. The entries stay with a NULL
  // function, so Notify returns NULL until a later registration follows them.
  if (Function == nullptr) {
    for (auto& n : fw.smm_notifies)
      if (SameGuid(n.first, *Protocol)) n.second = nullptr;
    return EFI_SUCCESS;
  }
  fw.smm_notifies.push_back({*Protocol, Function});
  *Registration = &registration;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeConvertPointer(UINTN, VOID**) { return EFI_SUCCESS; }

FakeMachine* gMachine = nullptr;

uint32_t OpsIoRead(void*, uint16_t, unsigned) { return 0; }
void OpsIoWrite(void*, uint16_t Port, unsigned, uint32_t Value) { gMachine->io_writes.push_back({Port, Value}); }
uint32_t OpsMmioRead(void*, uint64_t, unsigned) { return 0; }
void OpsMmioWrite(void*, uint64_t, unsigned, uint32_t) {}
uint64_t OpsMsrRead(void*, uint32_t Msr) {
  // find rather than operator[], so reading an unset MSR gives 0 without adding an entry to the
  // map.
  auto it = gMachine->msrs.find(Msr);
  return it == gMachine->msrs.end() ? 0 : it->second;
}
void OpsMsrWrite(void*, uint32_t Msr, uint64_t Value) { gMachine->msrs[Msr] = Value; }
uint64_t OpsCr4Read(void*) { return gMachine->cr4; }
void OpsCr4Write(void*, uint64_t Value) { gMachine->cr4 = Value; }
// Any register number other than 2 and 3 reads DR7.
uint64_t OpsDrRead(void*, unsigned R) { return R == 2 ? gMachine->dr2 : R == 3 ? gMachine->dr3 : gMachine->dr7; }
void OpsDrWrite(void*, unsigned R, uint64_t Value) { (R == 2 ? gMachine->dr2 : gMachine->dr7) = Value; }
void OpsCpuid(void*, CpuidRegisters* R) { R->Eax = R->Ebx = R->Ecx = R->Edx = 0, R->Si = 0; }
uint64_t OpsReadTsc(void*) { return 0; }
void OpsPause(void*) {}
void OpsDebuggerTrap(void*, uint32_t, uint32_t Eax, uint32_t Ebx) {
  // Logged before the callback runs, so the log holds the trap even if the callback then rewrites
  // the debugger's header.
  gMachine->traps.push_back({Eax, Ebx});
  if (gMachine->on_trap) gMachine->on_trap(Eax, Ebx);
}

}  // namespace

// Slots not assigned here stay NULL from the members' initializers, so a driver call through one
// of them faults instead of passing unnoticed.
FakeFirmware::FakeFirmware() {
  boot.AllocatePool = FakeAllocatePool;
  boot.FreePool = FakeFreePool;
  boot.AllocatePages = FakeAllocatePages;
  boot.FreePages = FakeFreePages;
  boot.LocateProtocol = FakeLocateProtocol;
  boot.InstallProtocolInterface = FakeInstallProtocolInterface;
  boot.UninstallProtocolInterface = FakeUninstallProtocolInterface;
  runtime.ConvertPointer = FakeConvertPointer;
  smst.SmmAllocatePool = FakeAllocatePool;
  smst.SmmFreePool = FakeFreePool;
  smst.SmmAllocatePages = FakeAllocatePages;
  smst.SmmFreePages = FakeFreePages;
  smst.SmmLocateProtocol = FakeSmmLocateProtocol;
  smst.SmmInstallConfigurationTable = FakeSmmInstallConfigurationTable;
  smst.SmmRegisterProtocolNotify = FakeSmmRegisterProtocolNotify;
  system.BootServices = &boot;
  system.RuntimeServices = &runtime;
}

void FakeFirmware::Reset() {
  // One free serves both kinds, since aligned_alloc memory is also released with free.
  for (const auto& [address, pages] : live) std::free(reinterpret_cast<void*>(address));
  live.clear();
  pool_calls = page_calls = 0;
  fail_pool_mask = fail_page_mask = 0;
  smm_config.clear();
  smst.NumberOfTableEntries = 0;
  smst.SmmConfigurationTable = nullptr;
  smm_notifies.clear();
  install_status = EFI_SUCCESS;
  installed = nullptr;
  installed_handle = nullptr;
}

void* FakeFirmware::Allocate(size_t size, bool pages) {
  // A zero-size pool request still gets a unique address to track. Page sizes are multiples of
  // 4096, as aligned_alloc expects.
  void* p = pages ? std::aligned_alloc(4096, size) : std::malloc(size ? size : 1);
  if (p == nullptr) __builtin_trap();
  live[reinterpret_cast<uint64_t>(p)] = pages;
  return p;
}

void FakeFirmware::Free(void* buffer, bool pages) {
  auto it = live.find(reinterpret_cast<uint64_t>(buffer));
  // Not a live buffer of this service: a double or stray free.
  if (it == live.end() || it->second != pages) __builtin_trap();
  live.erase(it);
  std::free(buffer);
}

void FakeFirmware::SetUefiConfig(const EFI_GUID& guid, void* table) {
  for (auto& e : uefi_config) {
    if (SameGuid(e.VendorGuid, guid)) {
      // Replacing in place moves no storage, so the system table needs no update.
      e.VendorTable = table;
      return;
    }
  }
  uefi_config.push_back({guid, table});
  system.NumberOfTableEntries = uefi_config.size();
  system.ConfigurationTable = uefi_config.data();
}

// Scans to the end so that the last entry wins, including one whose function was cleared to NULL.
EFI_SMM_NOTIFY_FN FakeFirmware::Notify(const EFI_GUID& guid) const {
  EFI_SMM_NOTIFY_FN fn = nullptr;
  for (const auto& n : smm_notifies)
    if (SameGuid(n.first, guid)) fn = n.second;
  return fn;
}

void FakeFirmware::Bind(bool in_smm) {
  mSystemTable = &system;
  mBootServices = &boot;
  mRuntimeServices = &runtime;
  // Outside SMM the SMST is NULL, which also undoes an earlier Bind(true).
  mSmst = in_smm ? &smst : nullptr;
}

FakeFirmware& Firmware() {
  // Never destroyed, so the tables stay valid through process exit.
  static FakeFirmware* fw = new FakeFirmware;
  return *fw;
}

FakeMachine::FakeMachine() {
  // The callbacks ignore their context argument and use this pointer, so the machine constructed
  // last receives all accesses and must outlive them.
  gMachine = this;
  ops = HostedMachineOps{this,       OpsIoRead,   OpsIoWrite, OpsMmioRead, OpsMmioWrite,
                         OpsMsrRead, OpsMsrWrite, OpsCr4Read, OpsCr4Write, OpsDrRead,
                         OpsDrWrite, OpsCpuid,    OpsReadTsc, OpsPause,    OpsDebuggerTrap};
  SmmResetHostedBind(&ops);
}

// The first call binds the hosted operations, so a target makes it before running code that relies
// on this machine.
FakeMachine& Machine() {
  static FakeMachine* m = new FakeMachine;
  return *m;
}

}  // namespace fuzz
