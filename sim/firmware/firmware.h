// The simulated firmware: boot services, runtime services and the SMST the
// driver is given, the DXE and SMM protocol databases, events, the PCD
// store, the platform protocols (SMM Base2, SMM Access2, Sx dispatch, SMM
// communication, SMBus) and the boot phases. Every table member is a real
// EFIAPI function, so the hosted copies and the shipped image call the same
// entry points. Every service call is recorded in the trace.
//
// Its interface comes in facets, one per kind of caller: the tables the
// driver is given, what the engines control, the SMRAM lock, the platform
// API of the outside modules, the queries and the memory registry, and the
// records of a run. A Firmware is every facet at once; code that needs only
// one can take that facet.
//
// Everything the firmware hands out lies below 4 GiB (arenas at fixed
// places, sim/address_map/fixed_places.h). One Firmware is active at a time in a process: the
// EFIAPI entry points reach it through a process-wide pointer that the
// constructor sets and the destructor gives back to the one active before.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/firmware/fault_plan.h"
#include "sim/firmware/firmware_records.h"
#include "sim/firmware/hob_list_builder.h"
#include "sim/firmware/pcd_names.h"
#include "sim/trace/trace.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace sim {

enum class Phase {
  EndOfDxe,
  DxeSmmReadyToLock,
  SmmReadyToLock,
  ReadyToBoot,
  ExitBootServices,
  LegacyBoot,
  S3Entry,
  EndOfS3Resume,
  VirtualAddressChange,
};
// "end-of-dxe", "dxe-smm-ready-to-lock", "smm-ready-to-lock", "ready-to-boot",
// "exit-boot-services", "legacy-boot", "s3-entry", "end-of-s3-resume",
// "virtual-address-change".
const char* PhaseName(Phase p);
bool ParsePhase(const std::string& name, Phase* out);

// Which table or protocol a `call` event's service belongs to. A
// DxeProtocol is an interface of the boot-services database (SMM Base2,
// SMM Access2, communication, PCD, SMBus); an SmmProtocol one of the SMM
// database (Sx dispatch, the SMM PCD instance).
enum class ServiceTable { None, BootServices, RuntimeServices, Smst, DxeProtocol, SmmProtocol };
ServiceTable TableOfService(const std::string& service);
// "boot-services", "runtime-services", "smst", "dxe-protocol",
// "smm-protocol", or "" for None (the name is not a firmware service).
const char* ServiceTableName(ServiceTable table);
inline const char* ServiceKind(const std::string& service) { return ServiceTableName(TableOfService(service)); }
// Whether the table's code lies outside SMRAM: SMM code that calls it after
// SMM ready-to-lock makes a callout.
bool OutsideSmram(ServiceTable table);

// The SMRAM lock, a platform setting: from SMM ready-to-lock on, DXE code's
// accesses to SMRAM are noted and completed (observe), or answered as a
// locked chipset does (enforce): a fetch is a fault, a read gives all ones,
// a write is dropped.
enum class SmramLock { Observe, Enforce };
const char* SmramLockName(SmramLock lock);  // "observe", "enforce"
bool ParseSmramLock(const std::string& name, SmramLock* out);

// The pool's layout, a platform setting. Plain: allocations lie next to each
// other. Guarded: each pool allocation ends at a page boundary with an
// inaccessible page after it, the bytes between its end and the page end
// hold a pattern that is checked when it is freed, and a freed allocation
// becomes inaccessible; an access past an allocation then faults, naming it.
enum class PoolMode { Plain, Guarded };
const char* PoolModeName(PoolMode mode);  // "plain", "guarded"
bool ParsePoolMode(const std::string& name, PoolMode* out);

struct FirmwareOptions {
  uint32_t system_table_revision = (2u << 16) | 70u;
  // Platform protocols; false leaves each absent.
  bool smm_base2 = true;
  bool smm_access2 = true;
  bool smm_communication = true;
  bool sx_dispatch2 = true;
  bool sw_dispatch2 = true;  // software-SMI dispatch in the SMM database
  bool smbus = true;
  bool pcd_dxe = true;      // EFI_PCD_PROTOCOL in the boot-services database
  bool pcd_smm = true;      // EFI_PCD_PROTOCOL in the SMM database
  bool pcd_others = true;   // the three other PCD-family protocols (dummy interfaces)
  bool hob_list = true;     // publish a minimal HOB list (handoff + end) at start
  // ConvertPointer adds this to every pointer it converts.
  uint64_t virtual_offset = 0xFFFF800000000000ull;
  // The default SMRAM descriptor reports PhysicalStart = CpuStart + this.
  uint64_t smram_physical_delta = 0;
  uint64_t dxe_arena_size = 64ull << 20;
  uint64_t smram_arena_size = 16ull << 20;
  SmramLock smram_lock = SmramLock::Observe;
  PoolMode pool = PoolMode::Plain;
};

// What protects SMRAM: the engines own the memory protection
// (sim/engine/smram_guard.h); the firmware, which knows the phase and which
// code runs, tells it when DXE code runs after SMM ready-to-lock.
class SmramProtection {
 public:
  virtual ~SmramProtection() = default;
  virtual void DxeCodeRuns(bool runs) = 0;
};

// Who runs, as the watch on SMM code's writes outside SMRAM needs to know:
// the firmware itself (a service, a dispatch between handlers), SMM code
// (a handler, the entry of a copy loaded into SMM, another SMM module) or
// other code (DXE code, the host between steps).
enum class Running { Firmware, SmmCode, OtherCode };

// What watches SMM code's writes outside SMRAM: the engines own the memory
// protection (sim/engine/outside_write_watch.h); the firmware, which knows
// which code runs, tells it at every service's entry and return and around
// every handler. Most calls repeat what it was last told.
class OutsideWriteProtection {
 public:
  virtual ~OutsideWriteProtection() = default;
  virtual void Runs(Running who) = 0;
};

// What makes the guarded pool's pages inaccessible: the engines own the
// memory protection (sim/engine/pool_guard.h); the firmware, which lays the
// allocations out, tells it which pages no one may touch from now on and
// which bytes past an allocation's end the address sanitizer should refuse.
class PoolProtection {
 public:
  virtual ~PoolProtection() = default;
  // Whole pages: the guard page after an allocation, a freed allocation's pages.
  virtual void CloseGuardPages(uint64_t address, uint64_t size) = 0;
  // The bytes from an allocation's end to its page end: refused (poisoned)
  // while it is live, readable again for the firmware's check at its free.
  virtual void RefuseSlack(uint64_t address, uint64_t size, bool refuse) = 0;
};

// Handler model of an SMM module that receives Communicate messages whose
// header carries its GUID: `data` is the message after the 24-byte header,
// `size` points at the header's MessageLength.
using CommunicateHandler = std::function<EFI_STATUS(void* data, UINTN* size)>;

// The firmware's inner state (firmware_impl.h), shared by its facets.
struct FirmwareState;

// The tables handed to the driver, and what the firmware was made with.
class FirmwareTables {
 public:
  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();
  EFI_SMM_SYSTEM_TABLE2* Smst();
  Trace& GetTrace();
  const FirmwareOptions& Options() const;

 protected:
  explicit FirmwareTables(FirmwareState* state) : impl_(state) {}
  FirmwareState* impl_;
};

// What the engines and the runner drive: how a run stops, which world runs,
// the phases and SMIs, and the image handles of the loaded copies.
class FirmwareControl {
 public:
  // Called when a caller error must end the run as a crash would on real
  // firmware (a table member that should never be called). Without a stop
  // handler the fault is only recorded and the call returns EFI_UNSUPPORTED.
  void SetStopHandler(std::function<void(const std::string& reason)> stop);
  // Called at the entry of every service the driver calls, before the
  // service does anything: a point where the run may end (the time limit).
  void SetSafePoint(std::function<void()> safe_point);

  // Set by the engine around each call into a copy that runs in SMM.
  void SetInSmm(bool in_smm);
  // SMM while the engine says so or inside an SMM notification, dispatch or
  // communicate handler; DXE inside a DXE event notification.
  World CurrentWorld() const;
  bool SmmReadyToLockDone() const;
  // After a run was stopped inside a handler (a non-local jump out of it):
  // forget the handlers that were running so the next step starts clean.
  void AbandonHandlers();
  // The firmware has control again after a step, however it ended: SMRAM is open.
  void TakeControl();

  // Writes {"op":"phase","name":...} then installs or signals what the
  // platform would at that point.
  void RunPhase(Phase phase);
  // A software SMI: the machine saw `command` written to the software-SMI
  // command port (`data` on the data port). Runs, in SMM, every handler
  // registered for that command value, in registration order, between an
  // "smi" entry and exit event; a value nobody registered runs nothing.
  void SoftwareSmi(uint8_t command, uint8_t data);

  // A new image handle carrying a loaded-image protocol (one per loaded copy).
  EFI_HANDLE CreateImageHandle(EFI_MEMORY_TYPE code_type, void* base, uint64_t size);
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage(EFI_HANDLE image);
  // The copy behind the handle was unloaded: its loaded-image protocol goes,
  // and the handle with it unless the copy installed more on it.
  void ForgetImageHandle(EFI_HANDLE image);

 protected:
  explicit FirmwareControl(FirmwareState* state) : impl_(state) {}
  FirmwareState* impl_;
};

// SMRAM: where it lies, what GetCapabilities reports, and the lock the
// engines' protection enforces while DXE code runs.
class FirmwareSmram {
 public:
  void SetSmramLock(SmramLock lock);
  SmramLock GetSmramLock() const;
  // The protection that closes SMRAM while DXE code runs (NULL: none).
  void SetSmramProtection(SmramProtection* protection);
  // A copy loaded into SMRAM that the protection cannot cover (a hosted
  // copy runs from a shared object outside SMRAM): a DXE notification whose
  // function lies in it is noted as a fetch when it runs.
  void AddUnprotectedSmramCode(uint64_t base, uint64_t size);
  // From the protection: DXE code fetched ("code"), read or wrote SMRAM at
  // `address`; `size` is a write's changed bytes, `in` where it lies (""
  // lets the firmware say: an allocation or its own records). Under
  // enforce a fetch ends the run: EndRunAfterSmramFetch, once the caller's
  // own frames hold nothing.
  void NoteSmramAccess(const char* kind, uint64_t address, uint64_t size, const std::string& in);
  void EndRunAfterSmramFetch();
  // The watch on SMM code's writes outside SMRAM (NULL: none).
  void SetOutsideWriteProtection(OutsideWriteProtection* protection);
  // From the watch: SMM code wrote at `address` outside SMRAM, changing
  // `size` bytes (0: it wrote what was there). The firmware says what the
  // address lies in and whether the design writes there, and records it.
  void NoteSmmWrite(uint64_t address, uint64_t size);
  // What GetCapabilities reports (default: one descriptor over the arena).
  void SetSmramDescriptors(const std::vector<EFI_SMRAM_DESCRIPTOR>& descriptors);
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramDescriptors() const;
  // An image loaded into SMM lies in SMRAM: GetCapabilities reports its
  // range after the descriptors above (it stays SMRAM after an unload).
  void DeclareSmramImage(uint64_t base, uint64_t size);
  uint64_t SmramBase() const;
  uint64_t SmramSize() const;

 protected:
  explicit FirmwareSmram(FirmwareState* state) : impl_(state) {}
  FirmwareState* impl_;
};

// The platform API: what the outside modules of a scenario do (traced with
// "by":"platform", not counted, never injected).
class FirmwarePlatformApi {
 public:
  EFI_HANDLE PlatformInstallProtocol(const EFI_GUID& guid, void* iface, EFI_HANDLE handle = nullptr);
  EFI_HANDLE PlatformInstallSmmProtocol(const EFI_GUID& guid, void* iface,
                                        EFI_HANDLE handle = nullptr);
  void* PlatformAllocatePool(EFI_MEMORY_TYPE type, uint64_t size);  // boot-services pool
  void* PlatformAllocateSmram(uint64_t size);                        // SMM pool
  bool PlatformFree(void* buffer);                                   // either pool
  void PlatformSetPcd64(const EFI_GUID& space, uint64_t token, uint64_t value);
  void PlatformSetPcdBool(const EFI_GUID& space, uint64_t token, bool value);
  // NAME=VALUE from the command line; false for an unknown name.
  bool PlatformSetPcdByName(const std::string& name, uint64_t value);
  void RegisterCommunicateHandler(const EFI_GUID& guid, CommunicateHandler handler);
  // UEFI configuration table (NULL table removes). Returns the status.
  EFI_STATUS PlatformInstallConfigurationTable(const EFI_GUID& guid, void* table);
  // Copies the list into firmware memory (outside SMRAM), fills the handoff
  // HOB's end-of-list field and publishes it under EFI_HOB_LIST_GUID.
  void* PublishHobList(const HobListBuilder& builder);

 protected:
  explicit FirmwarePlatformApi(FirmwareState* state) : impl_(state) {}
  FirmwareState* impl_;
};

// What the databases, the PCD store and the dispatch protocols hold now.
class FirmwareQueries {
 public:
  uint64_t GetPcd64(const EFI_GUID& space, uint64_t token) const;
  bool GetPcdBool(const EFI_GUID& space, uint64_t token) const;
  void* FindDxeProtocol(const EFI_GUID& guid) const;  // first instance or NULL
  void* FindSmmProtocol(const EFI_GUID& guid) const;
  // Whether the database holds the protocol (an interface of NULL counts).
  bool HasProtocol(World database, const EFI_GUID& guid) const;
  void* FindConfigurationTable(const EFI_GUID& guid) const;     // UEFI
  void* FindSmmConfigurationTable(const EFI_GUID& guid) const;  // SMST
  bool IsLiveEvent(EFI_EVENT event) const;
  size_t LiveEventCount() const;
  size_t SmmNotifyCount(const EFI_GUID& guid) const;  // live SMM registrations
  const std::vector<SxRegistration>& SxRegistrations() const;
  const std::vector<SwRegistration>& SwRegistrations() const;

 protected:
  explicit FirmwareQueries(FirmwareState* state) : impl_(state) {}
  FirmwareState* impl_;
};

// The allocation registry: where memory lies and whether it is live.
class FirmwareMemory {
 public:
  // True when [addr, addr+size) lies inside one live allocation.
  bool IsLiveAllocation(uint64_t addr, uint64_t size) const;
  // True when addr lies inside an allocation that was freed (freed memory is
  // never handed out again, so such a pointer is stale).
  bool IsFreedMemory(uint64_t addr) const;
  // True when [addr, addr+size) lies inside the SMRAM arena (which also holds
  // the SMST and the firmware's SMM-side records).
  bool InSmram(uint64_t addr, uint64_t size) const;
  // True when addr lies in memory the firmware keeps for its own records
  // (tables, handles, events, platform interfaces, the SMST): never handed
  // out by an allocation service.
  bool IsFirmwareRecord(uint64_t addr) const;
  const std::vector<Allocation>& Allocations() const;
  std::vector<Published> PublishedPointers() const;
  PoolMode GetPoolMode() const;
  // The protection that keeps the guarded pool's pages closed (NULL: none;
  // the layout stays guarded, nothing faults).
  void SetPoolProtection(PoolProtection* protection);
  // The guarded allocation whose guard page or freed pages hold addr, NULL
  // for any other address.
  const Allocation* GuardedAllocationAt(uint64_t addr) const;
  // The memory outside SMRAM that SMM code could reach and the firmware
  // owns: its own records (tables, handles, events, interfaces, HOB lists)
  // and the DXE arena.
  std::vector<MemoryRange> OutsideSmramArenas() const;
  // "SMM pool buffer 0x40001fe8 of 24 bytes (PCD BootScriptSmmPrivateDataAddress)":
  // which allocation, as its AllocatePool event and the pointers published to it name it.
  std::string AllocationName(const Allocation& a) const;

 protected:
  explicit FirmwareMemory(FirmwareState* state) : impl_(state) {}
  FirmwareState* impl_;
};

// Fault injection, the call counters and the records of a run.
class FirmwareRecords {
 public:
  FaultPlan& Faults();
  uint64_t CallCount(const std::string& service) const;
  const std::map<std::string, uint64_t>& CallCounts() const;
  const std::vector<SmmMessage>& Messages() const;
  // Every SMM callout after SMM ready-to-lock, and every DXE access to the
  // SMRAM arena the firmware saw, in trace order.
  const std::vector<Callout>& Callouts() const;
  const std::vector<SmramAccess>& SmramAccesses() const;
  // Every SMM write outside SMRAM the watch caught, in trace order.
  const std::vector<SmmWrite>& SmmWrites() const;

 protected:
  explicit FirmwareRecords(FirmwareState* state) : impl_(state) {}
  FirmwareState* impl_;
};

// The state comes first: every facet points at it.
class FirmwareStateOwner {
 protected:
  FirmwareStateOwner(Trace& trace, const FirmwareOptions& options);
  ~FirmwareStateOwner();
  std::unique_ptr<FirmwareState> state_;
};

class Firmware : private FirmwareStateOwner,
                 public FirmwareTables,
                 public FirmwareControl,
                 public FirmwareSmram,
                 public FirmwarePlatformApi,
                 public FirmwareQueries,
                 public FirmwareMemory,
                 public FirmwareRecords {
 public:
  explicit Firmware(Trace& trace, const FirmwareOptions& options = {});
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  using Impl = FirmwareState;
};

}  // namespace sim
