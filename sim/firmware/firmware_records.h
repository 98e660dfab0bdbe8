// What the firmware keeps of a run for its callers to read: allocations,
// published pointers, SMM messages, callouts, SMRAM accesses, SMM writes
// outside SMRAM and the registrations of the SMM dispatch protocols.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace sim {

enum class World { Dxe, Smm };
const char* WorldName(World w);  // "dxe", "smm"

// One live or freed allocation of the DXE or SMRAM arena.
struct Allocation {
  uint64_t address = 0;
  uint64_t size = 0;  // bytes (pages * 4096 for page allocations)
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  World world = World::Dxe;  // Smm: from the SMRAM arena
  bool pages = false;
  bool live = true;
  bool platform = false;  // made through the platform API
  bool by_smm_code = false;  // asked for by SMM code (a boot service it called before the lock)
  // Guarded pool: the pages it occupies up to its guard page, which follows them.
  uint64_t pages_base = 0, guard_page = 0;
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

// SMM code writing memory outside SMRAM that the simulator owns (the DXE
// arena, the firmware's own records), caught by the watch on it while SMM
// code runs (OutsideWriteProtection). Allowed: a place the design writes
// after checking that it lies outside SMRAM (smm_writes.cpp names them).
struct SmmWrite {
  uint64_t seq = 0;      // the smm-write event in the trace
  uint64_t address = 0;  // the first byte changed, or the byte written when it changed none
  uint64_t size = 0;     // bytes changed
  std::string what;      // the allocation or record it lies in, with the offset
  std::string path;      // the handlers running, outermost first
  bool allowed = false;
};

// A range of the simulator's memory.
struct MemoryRange {
  uint64_t base = 0, size = 0;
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

}  // namespace sim
