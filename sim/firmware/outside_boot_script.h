// Models of the modules outside the driver that share the S3 boot-script
// bookkeeping and the lock boxes:
// - the DXE module that records the script: before the driver loads it
//   publishes BootScriptPrivateData (BootScriptPrivateDataAddress) and the
//   script table it describes, sound or, for failure tests, unsound;
// - a reader of the lock-box store as any SMM module sharing it sees it,
//   through the registry in the SMM configuration table.
//
//   sim::OutsideBootScript script(p.firmware);
//   script.PublishBeforeLoad();           // record + 1-page table, length 0x100
//   p.Load();
//   ...phases...
//   auto boxes = sim::ReadLockBoxes(p.firmware);
//
// Lock-box calls as another SMM module: a test links s3/lock_box.cpp into its
// own program (see tests/s3/lock_box/extra.cmake), which is exactly another
// module carrying the store, with globals of its own, and runs the calls with
// Platform::Run.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/config_value.h"
#include "s3/boot_script_layout.h"
#include "sim/firmware/firmware.h"

namespace sim {

enum class TablePlace { Outside, Smram };

struct OutsideBootScriptOptions {
  bool publish = true;            // false: BootScriptPrivateDataAddress stays 0
  bool table = true;              // false: the record's table address is 0
  uint32_t table_length = 0x100;  // bytes used; the header at byte 5 says the same
  uint16_t table_pages = 1;       // what the record says (0: an unsound table)
  // Pages actually allocated for the table (0: table_pages, at least one).
  uint16_t allocated_pages = 0;
  // Smram: an area inside SMRAM. (For an area that only partly overlaps
  // SMRAM, declare an SMRAM range over part of it with SetSmramDescriptors.)
  TablePlace table_place = TablePlace::Outside;
  bool record_in_smram = false;   // the published record itself lies in SMRAM
};

// The byte the model writes at offset `i` of the table (header bytes 0..4
// and 9.. come from here; bytes 5..8 hold the table length).
uint8_t BootScriptTableByte(uint64_t i);

class OutsideBootScript {
 public:
  explicit OutsideBootScript(Firmware& firmware, const OutsideBootScriptOptions& options = {});
  OutsideBootScript(const OutsideBootScript&) = delete;
  OutsideBootScript& operator=(const OutsideBootScript&) = delete;

  // Allocates and fills the record and the table and publishes the record,
  // as the options say. Returns the record's address (0 when not published).
  uint64_t PublishBeforeLoad();

  BOOT_SCRIPT_PRIVATE_DATA* Record() const { return record_; }
  uint8_t* Table() const { return table_; }
  uint64_t TableAddress() const { return reinterpret_cast<uint64_t>(table_); }
  uint64_t TableAllocationBytes() const { return table_bytes_; }  // from Table()
  // The table as published, Table() .. + TableAllocationBytes().
  const std::vector<uint8_t>& TableImage() const { return image_; }
  const OutsideBootScriptOptions& Options() const { return options_; }

 private:
  Firmware& firmware_;
  OutsideBootScriptOptions options_;
  BOOT_SCRIPT_PRIVATE_DATA* record_ = nullptr;
  uint8_t* table_ = nullptr;
  uint64_t table_bytes_ = 0;
  std::vector<uint8_t> image_;
};

// The published copies now (NULL while a value is 0).
BOOT_SCRIPT_PRIVATE_DATA* PublishedBootScriptRecord(const FirmwareQueries& firmware);
BOOT_SCRIPT_PRIVATE_DATA* PublishedSmmBootScriptRecord(const FirmwareQueries& firmware);

// One lock box as the shared list holds it.
struct LockBoxView {
  uint64_t record = 0;  // address of the LOCK_BOX_RECORD
  uint64_t signature = 0;
  EFI_GUID guid{};
  uint64_t buffer = 0;
  uint64_t length = 0;
  uint64_t attributes = 0;
  uint64_t smram_copy = 0;
  std::vector<uint8_t> data;  // the first `length` bytes of the SMRAM copy
};

// Address of the registry context in the SMM configuration table, or 0.
uint64_t LockBoxRegistryAddress(const FirmwareQueries& firmware);
// Every box in list order; empty when there is no registry.
std::vector<LockBoxView> ReadLockBoxes(const Firmware& firmware);
// The box named `guid` in `boxes`, or NULL.
const LockBoxView* FindLockBox(const std::vector<LockBoxView>& boxes, const EFI_GUID& guid);

}  // namespace sim
