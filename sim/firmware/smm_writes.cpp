// SMM code's writes outside SMRAM: the firmware tells the watch who runs,
// and judges what the watch caught: where the write lies and whether the
// design writes there.
//
// The places outside SMRAM that SMM code writes by design, each after it
// checked that the place lies outside SMRAM:
// - the published boot-script record (BootScriptPrivateDataAddress), four
//   fields of it: SMM ready-to-lock marks it SMM-locked, and the runtime
//   handler, while the record is still the one it works on, sets its
//   runtime flag, boot-time length and saving flag. At start-up SMM code
//   refuses a record that touches SMRAM.
// - the table area that record describes (its address, its pages): SMM
//   ready-to-lock terminates the table there, and the runtime handler
//   restores the area from its lock box. Only an area wholly outside SMRAM
//   is terminated or saved.
// - the buffer of each lock box restored in place: a restore without a
//   buffer writes the box's data back where it was saved from (the table
//   area, the record's table-address field), places checked as above when
//   they were saved.
// - the Unload field of a loaded-image record: the entry point of a build
//   with an unload handler sets it in the record of its own image handle,
//   which the firmware handed it.
// - a live allocation SMM code asked the boot services for itself: the
//   firmware placed it, no one handed SMM code its address (a copy that
//   cannot find SMM Base2 takes itself for a DXE driver and fills the
//   outside boot-script record it allocates).
// The communication buffer is not among them: DXE code writes the message,
// and the SMM handler that answers it is the platform's, not the driver's.
#include <cstring>
#include <iterator>

#include "framework/config_value.h"
#include "s3/boot_script_layout.h"
#include "s3/lock_box.h"
#include "s3/lock_box_layout.h"
#include "sim/firmware/firmware_impl.h"
#include "sim/trace/hex.h"
#include "uefi/guids.h"

namespace sim {
namespace {

// The registry's view from inside the firmware, for naming an allocation.
struct MemoryView : FirmwareMemory {
  explicit MemoryView(FirmwareState* state) : FirmwareMemory(state) {}
};

// [address, address + size) within [base, base + length); a write that
// changed nothing counts as its one byte.
bool Within(uint64_t address, uint64_t size, uint64_t base, uint64_t length) {
  const uint64_t span = size ? size : 1;
  return address >= base && address - base < length && span <= length - (address - base);
}

template <typename T>
bool InRecord(uint64_t address, const T* record) {
  return record != nullptr && address - reinterpret_cast<uint64_t>(record) < sizeof(T);
}

constexpr uint64_t RecordFieldsSmmWrites[][2] = {
    {offsetof(BOOT_SCRIPT_PRIVATE_DATA, AtRuntime), 1},
    {offsetof(BOOT_SCRIPT_PRIVATE_DATA, BootTimeLength), 4},
    {offsetof(BOOT_SCRIPT_PRIVATE_DATA, SmmLocked), 1},
    {offsetof(BOOT_SCRIPT_PRIVATE_DATA, Saving), 1},
};

}  // namespace

Running Firmware::Impl::WhoRuns() const {
  if (firmware_runs) return Running::Firmware;
  return CurrentWorld() == World::Smm ? Running::SmmCode : Running::OtherCode;
}

void Firmware::Impl::TellWhoRuns() const {
  if (outside_protection) outside_protection->Runs(WhoRuns());
}

void Firmware::Impl::HandlerCodeRuns(World world) {
  world_stack.push_back(world);
  firmware_runs = false;
  TellWhoRuns();
}

void Firmware::Impl::HandlerCodeReturned() {
  world_stack.pop_back();
  firmware_runs = true;
  TellWhoRuns();
}

std::string Firmware::Impl::OutsideWhat(uint64_t address) const {
  for (const auto* index : {&live_by_address, &freed_by_address}) {
    auto it = index->upper_bound(address);
    if (it == index->begin()) continue;
    const Allocation& a = allocations[std::prev(it)->second];
    if (address - a.address >= (a.size ? a.size : 1)) continue;
    return std::string(a.live ? "" : "freed ") + MemoryView(const_cast<FirmwareState*>(this)).AllocationName(a) +
           "+" + HexNumber(address - a.address);
  }
  auto at = [address](const char* name, const void* record) {
    return std::string(name) + "+" + HexNumber(address - reinterpret_cast<uint64_t>(record));
  };
  if (InRecord(address, st)) return at("the system table", st);
  if (InRecord(address, bs)) return at("the boot-services table", bs);
  if (InRecord(address, rt)) return at("the runtime-services table", rt);
  for (const EFI_LOADED_IMAGE_PROTOCOL* li : images)
    if (InRecord(address, li)) return at("a loaded-image record", li);
  if (uefi_config.array && address - reinterpret_cast<uint64_t>(uefi_config.array) <
                               uefi_config.capacity * sizeof(EFI_CONFIGURATION_TABLE))
    return at("the UEFI configuration table", uefi_config.array);
  if (own.Contains(address, 1)) return "the firmware's own records+" + HexNumber(address - own.Base());
  return "the DXE arena, in no allocation, +" + HexNumber(address - dxe.Base());
}

bool Firmware::Impl::SmmWriteAllowed(uint64_t address, uint64_t size) const {
  // Only memory the firmware owns is read here: the values are anyone's.
  auto owned = [this](uint64_t at, uint64_t length) { return dxe.Contains(at, length) || own.Contains(at, length); };
  const uint64_t record = PcdGet(guids::CoreModuleTokenSpace, BootScriptPrivateDataAddressToken);
  if (record && owned(record, sizeof(BOOT_SCRIPT_PRIVATE_DATA))) {
    for (const auto& [offset, length] : RecordFieldsSmmWrites)
      if (Within(address, size, record + offset, length)) return true;
    BOOT_SCRIPT_PRIVATE_DATA r;
    std::memcpy(&r, reinterpret_cast<const void*>(record), sizeof r);
    const uint64_t area = uint64_t{r.TablePages} * EFI_PAGE_SIZE;
    if (r.TableAddress && area && r.TableAddress + area > r.TableAddress &&
        !smram.Contains(r.TableAddress, 1) && !smram.Contains(r.TableAddress + area - 1, 1) &&
        Within(address, size, r.TableAddress, area))
      return true;
  }

  // The lock boxes, as any SMM module walks them: only records in SMRAM.
  const auto* context = static_cast<const LOCK_BOX_REGISTRY_CONTEXT*>(FindConfig(smm_config, guids::LockBoxRegistry));
  const uint64_t head = context && smram.Contains(reinterpret_cast<uint64_t>(context), sizeof *context)
                            ? context->ListHeadAddress
                            : 0;
  auto readable_link = [this, head](uint64_t link) {
    if (smram.Contains(link, sizeof(LIST_ENTRY))) return true;
    // The head may lie in a copy's globals, in the image it was loaded from.
    for (const EFI_SMRAM_DESCRIPTOR& d : smram_images)
      if (link == head && Within(link, sizeof(LIST_ENTRY), d.CpuStart, d.PhysicalSize)) return true;
    return false;
  };
  if (head && readable_link(head)) {
    uint64_t link = reinterpret_cast<uint64_t>(reinterpret_cast<const LIST_ENTRY*>(head)->ForwardLink);
    for (int n = 0; link != head && n < 4096; ++n) {
      const uint64_t at = link - offsetof(LOCK_BOX_RECORD, Link);
      if (!smram.Contains(at, sizeof(LOCK_BOX_RECORD))) break;
      const auto* box = reinterpret_cast<const LOCK_BOX_RECORD*>(at);
      if ((box->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) && Within(address, size, box->Buffer, box->Length))
        return true;
      link = reinterpret_cast<uint64_t>(box->Link.ForwardLink);
    }
  }

  for (const EFI_LOADED_IMAGE_PROTOCOL* li : images)
    if (Within(address, size, reinterpret_cast<uint64_t>(&li->Unload), sizeof li->Unload)) return true;
  auto it = live_by_address.upper_bound(address);
  if (it == live_by_address.begin()) return false;
  const Allocation& a = allocations[std::prev(it)->second];
  return a.by_smm_code && Within(address, size, a.address, a.size);
}

void FirmwareSmram::SetOutsideWriteProtection(OutsideWriteProtection* protection) {
  impl_->outside_protection = protection;
}

void FirmwareSmram::NoteSmmWrite(uint64_t address, uint64_t size) {
  FirmwareState& fw = *impl_;
  SmmWrite w;
  w.address = address;
  w.size = size;
  w.what = fw.OutsideWhat(address);
  w.path = fw.Path();
  w.allowed = fw.SmmWriteAllowed(address, size);
  Event e("smm-write");
  e.Str("world", "smm").Hex("address", address).Int("size", size).Str("in", w.what).Str("path", w.path);
  e.Bool("allowed", w.allowed);
  w.seq = fw.trace.Add(e);
  fw.smm_writes.push_back(std::move(w));
}

std::vector<MemoryRange> FirmwareMemory::OutsideSmramArenas() const {
  return {{impl_->own.Base(), impl_->own.Size()}, {impl_->dxe.Base(), impl_->dxe.Size()}};
}

const std::vector<SmmWrite>& FirmwareRecords::SmmWrites() const { return impl_->smm_writes; }

}  // namespace sim
