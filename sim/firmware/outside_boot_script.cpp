// The models of the boot-script module and the lock-box reader outside the driver.
#include "sim/firmware/outside_boot_script.h"

#include <cstring>

#include "s3/lock_box_layout.h"
#include "uefi/guids.h"

namespace sim {

// Plays the module that publishes a boot-script record before the driver loads, and reads back
// what the firmware then holds. PublishBeforeLoad allocates the record, fills a table with the
// pattern from BootScriptTableByte, keeps a copy in image_ for later comparison and stores the
// record's address in a PCD. The pattern runs 0x5A, 0x5D and so on, and repeats every 256 bytes.
// ReadLockBoxes separately walks the shared list from the SMM configuration table and copies each
// box into a view.
uint8_t BootScriptTableByte(uint64_t i) { return static_cast<uint8_t>(0x5A ^ (i * 7)); }

OutsideBootScript::OutsideBootScript(Firmware& firmware, const OutsideBootScriptOptions& options)
    : firmware_(firmware), options_(options) {}

uint64_t OutsideBootScript::PublishBeforeLoad() {
  if (!options_.publish) return 0;
  void* record = options_.record_in_smram
                     ? firmware_.PlatformAllocateSmram(sizeof(BOOT_SCRIPT_PRIVATE_DATA))
                     : firmware_.PlatformAllocatePool(EfiReservedMemoryType,
                                                      sizeof(BOOT_SCRIPT_PRIVATE_DATA));
  if (!record) return 0;
  record_ = static_cast<BOOT_SCRIPT_PRIVATE_DATA*>(record);
  // Without a table, by option or because its allocation fails, the record is still published, and
  // its address, length and page count must then read 0.
  std::memset(record_, 0, sizeof(*record_));

  if (options_.table) {
    // The allocation and the record's claim are separate: with allocated_pages 3 and table_pages
    // 1, three pages are taken but the record says 1. With both 0, one page is taken and the
    // record says 0.
    uint64_t pages = options_.allocated_pages ? options_.allocated_pages : options_.table_pages;
    if (pages == 0) pages = 1;
    uint64_t bytes = pages * EFI_PAGE_SIZE;
    void* area = options_.table_place == TablePlace::Smram
                     ? firmware_.PlatformAllocateSmram(bytes)
                     : firmware_.PlatformAllocatePool(EfiReservedMemoryType, bytes);
    if (area) {
      uint8_t* start = static_cast<uint8_t*>(area);
      table_ = start;
      table_bytes_ = bytes;
      for (uint64_t i = 0; i < bytes; i++) start[i] = BootScriptTableByte(i);
      // Must follow the pattern fill, which would overwrite the length, and precede the copy into
      // image_, which has to match the table as published.
      std::memcpy(start + BOOT_SCRIPT_TABLE_LENGTH_OFFSET, &options_.table_length, 4);
      image_.assign(start, start + table_bytes_);
      record_->TableAddress = reinterpret_cast<uint64_t>(start);
      record_->TableLength = options_.table_length;
      record_->TablePages = options_.table_pages;
    }
  }
  uint64_t address = reinterpret_cast<uint64_t>(record_);
  firmware_.PlatformSetPcd64(guids::CoreModuleTokenSpace, BootScriptPrivateDataAddressToken, address);
  return address;
}

BOOT_SCRIPT_PRIVATE_DATA* PublishedBootScriptRecord(const FirmwareQueries& firmware) {
  return reinterpret_cast<BOOT_SCRIPT_PRIVATE_DATA*>(
      firmware.GetPcd64(guids::CoreModuleTokenSpace, BootScriptPrivateDataAddressToken));
}

BOOT_SCRIPT_PRIVATE_DATA* PublishedSmmBootScriptRecord(const FirmwareQueries& firmware) {
  return reinterpret_cast<BOOT_SCRIPT_PRIVATE_DATA*>(
      firmware.GetPcd64(guids::CoreModuleTokenSpace, BootScriptSmmPrivateDataAddressToken));
}

uint64_t LockBoxRegistryAddress(const FirmwareQueries& firmware) {
  return reinterpret_cast<uint64_t>(firmware.FindSmmConfigurationTable(guids::LockBoxRegistry));
}

std::vector<LockBoxView> ReadLockBoxes(const Firmware& firmware) {
  std::vector<LockBoxView> boxes;
  auto* context = reinterpret_cast<const LOCK_BOX_REGISTRY_CONTEXT*>(LockBoxRegistryAddress(firmware));
  // A registry whose list head is not set yet counts as empty.
  if (!context || !context->ListHeadAddress) return boxes;
  auto* head = reinterpret_cast<const LIST_ENTRY*>(context->ListHeadAddress);
  // Bounded walk: a broken list must not hang a test.
  for (const LIST_ENTRY* link = head->ForwardLink; link && link != head && boxes.size() < 4096;
       link = link->ForwardLink) {
    // The list links point at the Link member inside each record, so its offset is subtracted to
    // reach the record's start.
    auto* r = reinterpret_cast<const LOCK_BOX_RECORD*>(reinterpret_cast<const uint8_t*>(link) -
                                                       offsetof(LOCK_BOX_RECORD, Link));
    LockBoxView v;
    v.record = reinterpret_cast<uint64_t>(r);
    v.signature = r->Signature;
    v.guid = r->Guid;
    v.buffer = r->Buffer;
    v.length = r->Length;
    v.attributes = r->Attributes;
    v.smram_copy = r->SmramCopy;
    // The copy is read only if the firmware reports it as a live allocation for that length;
    // otherwise data stays empty while the other fields still show what the record says.
    if (r->SmramCopy && firmware.IsLiveAllocation(r->SmramCopy, r->Length)) {
      auto* data = reinterpret_cast<const uint8_t*>(r->SmramCopy);
      v.data.assign(data, data + r->Length);
    }
    boxes.push_back(std::move(v));
  }
  return boxes;
}

// The first match wins. The result points into boxes, so it must not outlive the vector or a
// change to it.
const LockBoxView* FindLockBox(const std::vector<LockBoxView>& boxes, const EFI_GUID& guid) {
  for (const LockBoxView& b : boxes)
    if (std::memcmp(&b.guid, &guid, sizeof guid) == 0) return &b;
  return nullptr;
}

}  // namespace sim
