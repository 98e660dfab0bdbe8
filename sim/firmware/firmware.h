// The simulated firmware: boot services, runtime services and the SMST the
// driver is given, the DXE and SMM protocol databases, events, the PCD
// store, the platform protocols (SMM Base2, SMM Access2, Sx dispatch, SMM
// communication, SMBus) and the boot phases. Every table member is a real
// EFIAPI function, so the hosted copies and the shipped image call the same
// entry points. Every service call is recorded in the trace.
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

#include "sim/trace/trace.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace sim {

enum class World { Dxe, Smm };
const char* WorldName(World w);  // "dxe", "smm"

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

// Makes a service fail. `service` is the trace's service string, or
// "allocation" for every allocation service at once (AllocatePool,
// AllocatePages, SmmAllocatePool, SmmAllocatePages share one counter under
// that name). Calls are counted from 1, per service, driver calls only.
struct FaultRule {
  std::string service;
  uint64_t nth = 1;
  bool persistent = false;  // false: only call nth; true: nth and every later one
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
};

// The services a fault rule can fail, by name, and "allocation" (every
// allocation service counted together).
const std::vector<std::string>& InjectableServices();

class FaultPlan {
 public:
  void FailOnce(const std::string& service, uint64_t nth, EFI_STATUS status);
  void FailFrom(const std::string& service, uint64_t nth, EFI_STATUS status);
  void Add(const FaultRule& rule) { rules_.push_back(rule); }
  void Clear() { rules_.clear(); }
  // True when call number `nth` of `service` is to fail; sets *status.
  bool Match(const std::string& service, uint64_t nth, EFI_STATUS* status) const;
  const std::vector<FaultRule>& Rules() const { return rules_; }

 private:
  std::vector<FaultRule> rules_;
};

// The SMRAM lock, a platform setting: from SMM ready-to-lock on, DXE code's
// accesses to SMRAM are noted and completed (observe), or answered as a
// locked chipset does (enforce): a fetch is a fault, a read gives all ones,
// a write is dropped.
enum class SmramLock { Observe, Enforce };
const char* SmramLockName(SmramLock lock);  // "observe", "enforce"
bool ParseSmramLock(const std::string& name, SmramLock* out);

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
};

// One live or freed allocation of the DXE or SMRAM arena.
struct Allocation {
  uint64_t address = 0;
  uint64_t size = 0;  // bytes (pages * 4096 for page allocations)
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  World world = World::Dxe;  // Smm: from the SMRAM arena
  bool pages = false;
  bool live = true;
  bool platform = false;  // made through the platform API
};

// A pointer the firmware holds on someone's behalf (protocol interface,
// configuration-table entry, 64-bit PCD value). A fault sweep checks these
// against the allocation registry.
struct Published {
  std::string what;  // "dxe-protocol", "smm-protocol", "config-table", "smm-config-table", "pcd"
  std::string name;  // GUID name, or PCD name/key
  uint64_t pointer = 0;
};

struct SmmMessage {
  EFI_GUID guid{};
  uint64_t size = 0;             // *CommSize on entry (or 24 + MessageLength)
  std::vector<uint8_t> bytes;    // the buffer as sent, `size` bytes
  bool handled = false;
};

// A call SMM code made into boot or runtime services or a boot-services
// protocol after SMM ready-to-lock. On a real machine that code lies outside
// SMRAM, where code outside SMM may have replaced it since: each such call
// is a hole.
struct Callout {
  uint64_t seq = 0;     // the call's event in the trace
  std::string service;  // "LocateProtocol", "Communicate", ...
  std::string kind;     // ServiceTableName: "boot-services", "runtime-services" or "dxe-protocol"
  std::string path;     // the handlers running, outermost first ("phase ready-to-boot > event-notify ...")
};

// DXE code reaching into SMRAM after SMM ready-to-lock, which a locked
// chipset refuses. "code": DXE code fetched an instruction from SMRAM;
// "read" and "write": DXE code read or wrote SMRAM; all three are caught by
// the protection of SMRAM while DXE code runs (SmramProtection). "argument":
// DXE code handed a service an address in SMRAM (the firmware's services run
// with SMRAM open, so what they would touch there is told by the address).
struct SmramAccess {
  uint64_t seq = 0;      // the smram-access event in the trace
  std::string kind;      // "code", "read", "write" or "argument"
  uint64_t address = 0;  // the byte fetched, read or written (a write: the first byte it changed)
  uint64_t size = 0;     // a write: bytes it changed; an argument: 1; otherwise 0
  std::string what;      // the allocation, record or image section it lies in; for an argument, the service and field
  std::string path;      // the handlers running, outermost first
  // How the platform answered: "completed" (observe), "all-ones" (a read
  // under enforce), "dropped" (a write under enforce), "fault" (a fetch
  // under enforce: the run ends), "" for an argument.
  std::string answer;
};

// What protects SMRAM: the engines own the memory protection
// (sim/engine/smram_guard.h); the firmware, which knows the phase and which
// code runs, tells it when DXE code runs after SMM ready-to-lock.
class SmramProtection {
 public:
  virtual ~SmramProtection() = default;
  virtual void DxeCodeRuns(bool runs) = 0;
};

struct SxRegistration {
  EFI_HANDLE dispatch_handle = nullptr;
  EFI_SMM_HANDLER_ENTRY_POINT2 function = nullptr;
  EFI_SMM_SX_REGISTER_CONTEXT context{};
  bool live = true;
};

// A software-SMI handler: it runs when `value` is written to the
// software-SMI command port.
struct SwRegistration {
  EFI_HANDLE dispatch_handle = nullptr;
  EFI_SMM_HANDLER_ENTRY_POINT2 function = nullptr;
  uint64_t value = 0;
  bool live = true;
};

// Handler model of an SMM module that receives Communicate messages whose
// header carries its GUID: `data` is the message after the 24-byte header,
// `size` points at the header's MessageLength.
using CommunicateHandler = std::function<EFI_STATUS(void* data, UINTN* size)>;

// Key of a dynamic configuration value.
struct PcdKey {
  EFI_GUID space{};
  uint64_t token = 0;
};
struct PcdName {
  const char* name;        // "ColdResetIsFullReset"
  const EFI_GUID* space;
  const char* space_name;  // "SouthBridgeTokenSpace"
  uint64_t token;
  bool boolean;
};
const PcdName* FindPcdByName(const std::string& name);
const PcdName* FindPcdByKey(const EFI_GUID& space, uint64_t token);
const std::vector<PcdName>& PcdNames();

// Builds a HOB list: the handoff HOB first, then the HOBs in call order,
// then the end HOB. Publish with Firmware::PublishHobList.
class HobListBuilder {
 public:
  HobListBuilder();
  // GUID HOB with raw data; the length is 24 + size rounded up to 8.
  HobListBuilder& Guid(const EFI_GUID& name, const void* data, size_t size);
  // GUID HOB whose 16-bit length field is written as `hob_length` while
  // `size` data bytes follow (malformed input: wrong or short length).
  HobListBuilder& GuidWithLength(const EFI_GUID& name, const void* data, size_t size,
                                 uint16_t hob_length);
  // Heap HOB: HeapBufferHeader (signature, handle, size, kind, import flag,
  // reserved u16) then the contents. `size` overrides the header's size field
  // when set (a lying header).
  HobListBuilder& Heap(uint32_t handle, const std::vector<uint8_t>& contents, uint8_t kind = 0,
                       uint8_t import_flag = 1, uint32_t signature = 0x50414548u,
                       uint16_t reserved = 0, const uint32_t* size = nullptr);
  // Arbitrary bytes (a HOB of any type, written as given).
  HobListBuilder& Raw(const void* bytes, size_t size);
  // Leave out the end HOB (a list that runs off its end).
  HobListBuilder& NoEnd();
  // The list as bytes; the handoff HOB's end-of-list field is filled by Publish.
  std::vector<uint8_t> Bytes() const;
  size_t HandoffSize() const;
  bool HasEnd() const { return end_; }

 private:
  std::vector<uint8_t> body_;
  bool end_ = true;
};

class Firmware {
 public:
  explicit Firmware(Trace& trace, const FirmwareOptions& options = {});
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // Called when a caller error must end the run as a crash would on real
  // firmware (a table member that should never be called). Without a stop
  // handler the fault is only recorded and the call returns EFI_UNSUPPORTED.
  void SetStopHandler(std::function<void(const std::string& reason)> stop);
  // Called at the entry of every service the driver calls, before the
  // service does anything: a point where the run may end (the time limit).
  void SetSafePoint(std::function<void()> safe_point);

  Trace& GetTrace();
  const FirmwareOptions& Options() const;

  // --- Tables handed to the driver --------------------------------------
  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();
  EFI_SMM_SYSTEM_TABLE2* Smst();

  // A new image handle carrying a loaded-image protocol (one per loaded copy).
  EFI_HANDLE CreateImageHandle(EFI_MEMORY_TYPE code_type, void* base, uint64_t size);
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage(EFI_HANDLE image);
  // The copy behind the handle was unloaded: its loaded-image protocol goes,
  // and the handle with it unless the copy installed more on it.
  void ForgetImageHandle(EFI_HANDLE image);

  // --- Worlds ---------------------------------------------------------------
  // Set by the engine around each call into a copy that runs in SMM.
  void SetInSmm(bool in_smm);
  // SMM while the engine says so or inside an SMM notification, dispatch or
  // communicate handler; DXE inside a DXE event notification.
  World CurrentWorld() const;
  bool SmmReadyToLockDone() const;
  // After a run was stopped inside a handler (a non-local jump out of it):
  // forget the handlers that were running so the next step starts clean.
  void AbandonHandlers();

  // --- SMIs -------------------------------------------------------------------
  // A software SMI: the machine saw `command` written to the software-SMI
  // command port (`data` on the data port). Runs, in SMM, every handler
  // registered for that command value, in registration order, between an
  // "smi" entry and exit event; a value nobody registered runs nothing.
  void SoftwareSmi(uint8_t command, uint8_t data);
  const std::vector<SwRegistration>& SwRegistrations() const;

  // --- Phases -----------------------------------------------------------------
  // Writes {"op":"phase","name":...} then installs or signals what the
  // platform would at that point.
  void RunPhase(Phase phase);

  // --- Platform API (outside modules; traced with "by":"platform", not
  // counted, never injected) --------------------------------------------------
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

  // --- Queries ----------------------------------------------------------------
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

  // --- SMRAM ------------------------------------------------------------------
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
  // The firmware has control again after a step, however it ended: SMRAM is open.
  void TakeControl();
  // What GetCapabilities reports (default: one descriptor over the arena).
  void SetSmramDescriptors(const std::vector<EFI_SMRAM_DESCRIPTOR>& descriptors);
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramDescriptors() const;
  // An image loaded into SMM lies in SMRAM: GetCapabilities reports its
  // range after the descriptors above (it stays SMRAM after an unload).
  void DeclareSmramImage(uint64_t base, uint64_t size);
  uint64_t SmramBase() const;
  uint64_t SmramSize() const;

  // --- Allocation registry ----------------------------------------------------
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

  // --- Fault injection and counters -------------------------------------------
  FaultPlan& Faults();
  uint64_t CallCount(const std::string& service) const;
  const std::map<std::string, uint64_t>& CallCounts() const;

  // --- Records ------------------------------------------------------------------
  const std::vector<SmmMessage>& Messages() const;
  // Every SMM callout after SMM ready-to-lock, and every DXE access to the
  // SMRAM arena the firmware saw, in trace order.
  const std::vector<Callout>& Callouts() const;
  const std::vector<SmramAccess>& SmramAccesses() const;
  const std::vector<SxRegistration>& SxRegistrations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
