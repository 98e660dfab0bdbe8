// Inner state of the simulated firmware, shared by its source files only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/address_map/fixed_places.h"
#include "sim/firmware/firmware.h"
#include "sim/firmware/guid_names.h"
#include "sim/firmware/stubs.h"

// Turns off the undefined-behaviour sanitizer's call-type check, which reads
// the callee's first bytes.
#if defined(__clang__)
#define SMMRESET_NO_CALL_TYPE_CHECK __attribute__((no_sanitize("function")))
#else
#define SMMRESET_NO_CALL_TYPE_CHECK
#endif

namespace sim {

// A bump arena of memory at its fixed place below 4 GiB. Freed memory is never handed out again,
// so a stale pointer keeps pointing at the bytes it saw and the registry can
// tell a freed buffer from a live one.
class Arena {
 public:
  Arena(FixedPlace place, uint64_t size);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // NULL when the arena is exhausted or the end would lie above `limit`.
  void* Take(uint64_t size, uint64_t align, uint64_t limit = ~0ull);
  // Like Take, zeroed; aborts the process when exhausted (firmware-internal).
  void* TakeZero(uint64_t size, uint64_t align = 16);
  uint64_t Base() const { return reinterpret_cast<uint64_t>(base_); }
  uint64_t Size() const { return size_; }
  bool Contains(uint64_t addr, uint64_t size) const;
  uint64_t Used() const { return next_; }  // bytes handed out from the base on

 private:
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t next_ = 0;
};

struct EventRec {
  EFI_EVENT id = nullptr;
  uint32_t type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY fn = nullptr;
  void* ctx = nullptr;
  bool has_group = false;
  EFI_GUID group{};
  bool live = true;
  bool running = false;
};

struct ProtocolEntry {
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid{};
  void* iface = nullptr;
  bool live = true;
};

struct DxeNotify {
  EFI_GUID guid{};
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  size_t cursor = 0;  // next database entry LocateProtocol(reg) may return
};

struct SmmNotify {
  EFI_GUID guid{};
  EFI_SMM_NOTIFY_FN fn = nullptr;
  void* registration = nullptr;
  bool live = true;
};

struct Database {
  World world = World::Dxe;
  std::vector<ProtocolEntry> entries;  // in installation order
  std::vector<EFI_HANDLE> handles;
};

// A configuration table kept as an array in firmware memory below 4 GiB.
struct ConfigTable {
  std::vector<EFI_CONFIGURATION_TABLE> entries;
  EFI_CONFIGURATION_TABLE* array = nullptr;
  size_t capacity = 0;
  bool in_smram = false;  // the SMM table's array lies in SMRAM, as the SMST does
};

struct PcdStoreKey {
  EFI_GUID space{};
  uint64_t token = 0;
  bool operator<(const PcdStoreKey& o) const;
};

struct FirmwareState {
  FirmwareState(Trace& t, const FirmwareOptions& o);

  Trace& trace;
  FirmwareOptions options;
  std::function<void(const std::string&)> stop;
  std::string stop_reason;  // what `stop` was last given
  std::function<void()> safe_point;  // at the entry of every driver call
  FirmwareState* previous = nullptr;  // the firmware that was active before this one

  Arena own;    // tables, handles, events, interfaces, HOB lists
  Arena dxe;    // boot-services pool and pages
  Arena smram;  // SMM pool and pages; also the SMST and the SMM side's own records
  // Where the firmware keeps its own records of a world.
  Arena& OwnArena(World w) { return w == World::Smm ? smram : own; }

  EFI_SYSTEM_TABLE* st = nullptr;
  EFI_BOOT_SERVICES* bs = nullptr;
  EFI_RUNTIME_SERVICES* rt = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  EFI_SMM_BASE2_PROTOCOL* base2 = nullptr;
  EFI_SMM_ACCESS2_PROTOCOL* access2 = nullptr;
  EFI_SMM_SX_DISPATCH2_PROTOCOL* sx = nullptr;
  EFI_SMM_SW_DISPATCH2_PROTOCOL* sw = nullptr;
  EFI_SMM_COMMUNICATION_PROTOCOL* comm = nullptr;
  EFI_SMBUS_HC_PROTOCOL* smbus = nullptr;
  EFI_PCD_PROTOCOL* pcd_dxe = nullptr;
  EFI_PCD_PROTOCOL* pcd_smm = nullptr;

  // Worlds.
  bool in_smm = false;
  std::vector<World> world_stack;
  bool smm_locked = false;
  World CurrentWorld() const;

  // Databases, events, tables.
  Database dxe_db;
  Database smm_db;
  std::deque<EventRec> events;
  std::map<EFI_EVENT, size_t> event_index;
  std::vector<DxeNotify> dxe_notifies;
  // The events each RunDxeNotifies in progress is signalling (innermost last).
  std::vector<std::vector<EFI_EVENT>> notify_snapshots;
  std::vector<SmmNotify> smm_notifies;
  ConfigTable uefi_config;
  ConfigTable smm_config;
  std::vector<EFI_LOADED_IMAGE_PROTOCOL*> images;

  // --- The guarded pool (guarded_pool.cpp) ------------------------------------
  PoolProtection* pool_protection = nullptr;
  // Lays out a guarded pool allocation (Allocate for a pool in guarded mode).
  void* AllocateGuarded(Arena& arena, uint64_t size, uint64_t limit, Allocation* a);
  // Checks the pattern past its end and closes its pages. What the check
  // found ("" when the pattern holds) is kept in pool_overrun for the
  // service to end the run with once its event is recorded.
  void FreeGuarded(const Allocation& a);
  std::string pool_overrun;
  // After a free's event: a changed pattern ends the run as a fault.
  void StopOnPoolOverrun();

  // Memory registry: every allocation; live ones indexed by address.
  std::vector<Allocation> allocations;
  std::map<uint64_t, size_t> live_by_address;
  std::map<uint64_t, size_t> freed_by_address;

  std::map<PcdStoreKey, uint64_t> pcd;
  std::vector<EFI_SMRAM_DESCRIPTOR> smram_descriptors;
  // The images of the copies loaded into SMM: GetCapabilities reports each
  // after smram_descriptors, as the SMRAM they were loaded into.
  std::vector<EFI_SMRAM_DESCRIPTOR> smram_images;
  std::vector<SxRegistration> sx_registrations;
  std::vector<SwRegistration> sw_registrations;
  std::vector<SmmMessage> messages;
  std::vector<std::pair<EFI_GUID, CommunicateHandler>> comm_handlers;

  FaultPlan faults;
  std::map<std::string, uint64_t> counts;

  // --- What SMM and DXE code must not do -------------------------------------
  // The handlers running, outermost first, for the path of a callout.
  std::vector<std::string> path_stack;
  std::string Path() const;
  std::vector<Callout> callouts;
  std::vector<SmramAccess> smram_accesses;
  bool InDxeHandler() const { return !world_stack.empty() && world_stack.back() == World::Dxe; }
  std::string SmramWhat(uint64_t address) const;

  // --- The SMRAM lock (smram_lock.cpp) ----------------------------------------
  SmramLock smram_lock = SmramLock::Observe;
  SmramProtection* protection = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> unprotected_code;  // base, size
  std::string smram_fetch_reason;  // what ended the run under enforce
  // Who runs from here on: DXE code (a DXE notification's function, or its
  // caller again when a service returns) or not (the firmware, SMM code).
  // SMRAM is closed while DXE code runs after SMM ready-to-lock.
  void DxeCodeRuns(bool runs) const;
  // A DXE notification's function that lies in a copy the protection cannot cover.
  void NoteUnprotectedFetch(uint64_t function);
  void RecordSmramAccess(SmramAccess a, const char* fault);

  // --- SMM code's writes outside SMRAM (smm_writes.cpp) ---------------------
  OutsideWriteProtection* outside_protection = nullptr;
  // Set while the firmware has control (a service from its call to its
  // finish, a phase, a software SMI's dispatch), cleared while a handler it
  // calls runs: the firmware's own writes are not SMM code's.
  mutable bool firmware_runs = false;
  mutable bool firmware_ran_before_platform_call = false;
  Running WhoRuns() const;
  void TellWhoRuns() const;
  // Around the call of a handler's function of `world`: its code runs;
  // afterwards the firmware has control again.
  void HandlerCodeRuns(World world);
  void HandlerCodeReturned();
  std::vector<SmmWrite> smm_writes;
  // What an address outside SMRAM lies in: an allocation or one of the
  // firmware's records, with the offset.
  std::string OutsideWhat(uint64_t address) const;
  // Whether [address, address + size) lies in a place the design writes.
  bool SmmWriteAllowed(uint64_t address, uint64_t size) const;

  // --- Call recording ---------------------------------------------------
  // Starts the event of a call: op, world, service and (platform) by. A
  // driver's call passes the safe point first, before anything is built.
  Event Call(const char* service, bool platform) const;
  // Counts a driver call and tells whether it is to fail.
  bool Inject(const char* service, bool allocation, EFI_STATUS* status);
  // Appends status, injected and smm_locked, then records the event. An
  // EFI_INVALID_PARAMETER the firmware answered is the caller's fault unless
  // `caller_fault` is false.
  void Finish(Event& e, EFI_STATUS status, bool injected, bool caller_fault = true);
  // The parts of Finish: the status fields; whether SMM code calling a
  // service of `table` now makes a callout; the SMRAM addresses (field,
  // address) DXE code hands to a service after the lock; and the accesses
  // they make, noted after the call.
  void AppendOutcome(Event& e, EFI_STATUS status, bool injected, bool caller_fault) const;
  bool IsCallout(ServiceTable table) const;
  std::vector<std::pair<std::string, uint64_t>> SmramArguments(const Event& e) const;
  void NoteSmramArguments(const std::string& service, const std::vector<std::pair<std::string, uint64_t>>& arguments);
  // A call through a member the firmware does not serve: recorded as a
  // fault, then the run stops.
  EFI_STATUS Unexpected(const char* service);

  // --- Internal operations (shared by the EFIAPI entry points and the
  // platform API) --------------------------------------------------------
  EFI_HANDLE NewHandle(Database& db);
  bool KnownHandle(const Database& db, EFI_HANDLE h) const;
  const ProtocolEntry* FindEntry(const Database& db, EFI_HANDLE h, const EFI_GUID& g) const;
  const ProtocolEntry* FirstEntry(const Database& db, const EFI_GUID& g) const;
  // Installs and then runs the notifications of that GUID.
  EFI_STATUS Install(Database& db, EFI_HANDLE* handle, const EFI_GUID* guid, void* iface);
  void RunDxeNotifies(const EFI_GUID& guid);
  void RunSmmNotifies(const EFI_GUID& guid, void* iface, EFI_HANDLE handle);

  EventRec* FindEvent(EFI_EVENT e);
  EFI_STATUS NewEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void* ctx,
                      const EFI_GUID* group, EFI_EVENT* out);
  void Signal(EventRec& ev);
  void SignalGroup(const EFI_GUID& group, uint32_t type_bits);
  void RunNotify(size_t index);

  // Adds, replaces or (table NULL) removes an entry; the system table or the
  // SMST then lists the new array.
  EFI_STATUS SetConfig(ConfigTable& t, const EFI_GUID& guid, void* table);
  void* FindConfig(const ConfigTable& t, const EFI_GUID& guid) const;

  // Allocation from the DXE (smm=false) or SMRAM arena; NULL when it cannot be met.
  void* Allocate(bool smm, bool pages, EFI_MEMORY_TYPE type, uint64_t size, uint64_t limit,
                 bool platform);
  // "" when the buffer was a live allocation of that kind and is now freed;
  // otherwise the fault to report.
  std::string Free(bool smm, bool pages, uint64_t addr, uint64_t pages_count);
  void ResetSmramDescriptors();

  uint64_t PcdGet(const EFI_GUID& space, uint64_t token) const;
  void PcdSet(const EFI_GUID& space, uint64_t token, uint64_t value);

  void InstallPlatformProtocols();
  void InstallSwDispatch();
  void InstallPcdProtocols();
};

// The memory and protocol services the boot services and the SMST share, on
// the DXE (smm=false) or the SMRAM arena and database. `service` names the
// call in its events and to fault injection; each records what the
// boot-services one of that name does.
EFI_STATUS AllocatePagesService(const char* service, bool smm, EFI_ALLOCATE_TYPE Type,
                                EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory);
EFI_STATUS FreePagesService(const char* service, bool smm, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS AllocatePoolService(const char* service, bool smm, EFI_MEMORY_TYPE PoolType, UINTN Size,
                               VOID** Buffer);
EFI_STATUS FreePoolService(const char* service, bool smm, VOID* Buffer);
EFI_STATUS InstallProtocolService(const char* service, bool smm, EFI_HANDLE* Handle,
                                  const EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                  VOID* Interface);
EFI_STATUS UninstallProtocolService(const char* service, bool smm, EFI_HANDLE Handle,
                                    const EFI_GUID* Protocol, VOID* Interface);
EFI_STATUS HandleProtocolService(const char* service, bool smm, EFI_HANDLE Handle,
                                 const EFI_GUID* Protocol, VOID** Interface);
// A registration is looked up only in the DXE database.
EFI_STATUS LocateProtocolService(const char* service, bool smm, const EFI_GUID* Protocol,
                                 VOID* Registration, VOID** Interface);

// The active firmware (one per process at a time).
extern Firmware::Impl* gFirmware;

// UnRegister of a child dispatch protocol (Sx, software SMI): the live
// registration of `handle` ends; an unknown handle is EFI_INVALID_PARAMETER.
// Traced and injectable as `service`.
template <typename Registration>
EFI_STATUS UnRegisterDispatch(const char* service, std::vector<Registration>& registrations, EFI_HANDLE handle) {
  Firmware::Impl& fw = *gFirmware;
  Event e = fw.Call(service, false);
  e.Hex("dispatch_handle", reinterpret_cast<uint64_t>(handle));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject(service, false, &s);
  if (!inj) {
    s = EFI_INVALID_PARAMETER;
    for (Registration& r : registrations) {
      if (r.live && r.dispatch_handle == handle) {
        r.live = false;
        s = EFI_SUCCESS;
      }
    }
    if (EfiError(s)) e.Fault("unknown dispatch handle");
  }
  fw.Finish(e, s, inj);
  return s;
}

std::string MemoryTypeName(EFI_MEMORY_TYPE t);
std::string AllocTypeName(EFI_ALLOCATE_TYPE t);
void FillBootServices(EFI_BOOT_SERVICES* bs);
void FillRuntimeServices(EFI_RUNTIME_SERVICES* rt);
void FillSmst(EFI_SMM_SYSTEM_TABLE2* smst);
// The start of a handler event: op "handler", edge, world, kind.
Event HandlerEvent(const char* edge, World world, const char* kind);

}  // namespace sim
