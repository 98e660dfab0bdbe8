// A whole boot and one S3 cycle after the driver has loaded, and the check
// of the boot-script bookkeeping.
#include "tools/platform/boot_flow.h"

#include <cstring>

#include "s3/lock_box.h"
#include "sim/trace/hex.h"
#include "uefi/guids.h"

namespace sim {

// Drives a platform through its boot phases and then compares the boot-script state left in memory
// with a model built from the published table. The phase list fixes the order in which
// RunWholeBoot calls the platform. CheckBootScriptState first finds the two records, then checks
// their fields, the live table and the lock boxes, gathering differences in a Problems object. It
// changes nothing in the firmware, and its expectations hold only after the whole sequence has
// run.
const std::vector<enum Phase>& WholeBootPhases() {
  static const std::vector<enum Phase> phases = {
      Phase::EndOfDxe,         Phase::DxeSmmReadyToLock, Phase::SmmReadyToLock, Phase::ReadyToBoot,
      Phase::ExitBootServices, Phase::S3Entry,           Phase::EndOfS3Resume,
  };
  return phases;
}

Outcome RunWholeBoot(Platform& p) {
  Outcome outcome = Outcome::Returned;
  for (enum Phase phase : WholeBootPhases()) {
    outcome = p.Phase(phase);
    if (outcome != Outcome::Returned) break;
  }
  return outcome;
}

namespace {

// Gathers mismatches instead of stopping at the first, so one check can report several independent
// differences.
class Problems {
 public:
  // Both sides are widened to 64 bits, so fields of different widths and flags can be compared and
  // printed alike.
  template <typename A, typename B>
  void Same(const std::string& what, const A& got, const B& want) {
    if (static_cast<uint64_t>(got) != static_cast<uint64_t>(want)) {
      lines_.push_back(what + ": " + HexNumber(static_cast<uint64_t>(got)) + ", expected " +
                       HexNumber(static_cast<uint64_t>(want)));
    }
  }
  void Bytes(const std::string& what, const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got == want) return;
    // If one side is a prefix of the other, the index stops at the shorter length: 1 2 3 against 1
    // 2 reports a first difference at 2.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
    lines_.push_back(what + ": " + std::to_string(got.size()) + " bytes, expected " + std::to_string(want.size()) +
                     "; first difference at " + HexNumber(i));
  }
  void Add(const std::string& line) { lines_.push_back(line); }
  // Moves the lines out, so call it last.
  std::vector<std::string> Take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
};

// Copies the record's raw object bytes, padding included, because a lock box is compared byte for
// byte.
std::vector<uint8_t> RecordBytes(const BOOT_SCRIPT_PRIVATE_DATA& r) {
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(b, b + sizeof r);
}

}  // namespace

std::vector<std::string> CheckBootScriptState(const Firmware& firmware, const OutsideBootScript& script) {
  Problems p;
  const BOOT_SCRIPT_PRIVATE_DATA* outside = PublishedBootScriptRecord(firmware);
  const BOOT_SCRIPT_PRIVATE_DATA* smram = PublishedSmmBootScriptRecord(firmware);
  const uint64_t table = script.TableAddress();
  const uint32_t length = script.Options().table_length;
  const uint64_t area = uint64_t{script.Options().table_pages} * EFI_PAGE_SIZE;
  // Compares pointers, not contents: a copy with equal fields elsewhere still fails. Returning
  // here keeps the code below from dereferencing a null record.
  if (!outside || outside != script.Record()) {
    p.Add("BootScriptPrivateDataAddress is not the published record");
    return p.Take();
  }
  // The whole record must lie in SMRAM, not just its first byte.
  if (!smram || !firmware.InSmram(reinterpret_cast<uint64_t>(smram), sizeof *smram)) {
    p.Add("BootScriptSmmPrivateDataAddress is not an SMRAM record");
    return p.Take();
  }

  p.Same("outside record: table address", outside->TableAddress, table);
  p.Same("outside record: table length", outside->TableLength, length);
  p.Same("outside record: SMM-locked", outside->SmmLocked, 1);
  p.Same("outside record: in-SMM", outside->InSmm, 0);
  p.Same("outside record: saving", outside->Saving, 0);

  p.Same("SMRAM record: table address", smram->TableAddress, table);
  p.Same("SMRAM record: table length", smram->TableLength, length);
  p.Same("SMRAM record: table pages", smram->TablePages, script.Options().table_pages);
  p.Same("SMRAM record: in-SMM", smram->InSmm, 1);
  p.Same("SMRAM record: SMM-locked", smram->SmmLocked, 1);
  p.Same("SMRAM record: at-runtime", smram->AtRuntime, 1);
  // The terminate entry takes 3 bytes, so a table length of 100 gives a boot-time length of 103,
  // while the TableLength field stays at 100.
  p.Same("SMRAM record: boot-time length", smram->BootTimeLength, length + 3);
  p.Same("SMRAM record: saving", smram->Saving, 0);

  // The table as it should stand: terminated, the header counting the entry.
  std::vector<uint8_t> closed = script.TableImage();
  // This guards the copies and iterator ranges below. In 32 bits a length of 0xFFFFFFFE plus 3
  // would wrap to 1 and pass; widened first, it is 0x100000001 and is refused.
  if (closed.size() < area || static_cast<uint64_t>(length) + 3 > area) {  // no 32-bit wrap
    p.Add("the published table is not a sound one");
    return p.Take();
  }
  std::memcpy(closed.data() + length, BOOT_SCRIPT_TERMINATE_ENTRY, 3);
  uint32_t header = length + 3;
  std::memcpy(closed.data() + BOOT_SCRIPT_TABLE_LENGTH_OFFSET, &header, 4);
  // The table address is used directly as a host pointer, and the full page area is compared,
  // including the bytes after the terminator.
  const auto* live = reinterpret_cast<const uint8_t*>(table);
  p.Bytes("table", std::vector<uint8_t>(live, live + area), std::vector<uint8_t>(closed.begin(), closed.begin() + area));

  // The record box is expected to hold the record as it stood with Saving set, although the live
  // record must already have it back at 0.
  BOOT_SCRIPT_PRIVATE_DATA saved = *smram;
  saved.Saving = 1;
  struct Want {
    const char* name;
    const EFI_GUID* guid;
    uint64_t buffer;
    uint64_t attributes;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> address(8);
  std::memcpy(address.data(), &table, 8);
  // The order matters, since boxes are matched by index. The boot-time box shares its buffer with
  // the table box but holds only the terminated entries, length + 3 bytes instead of the whole
  // area, and carries no restore-in-place attribute.
  const Want wants[] = {
      {"table box", &guids::BootScriptTableBox, table, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE,
       std::vector<uint8_t>(closed.begin(), closed.begin() + area)},
      {"table-address box", &guids::BootScriptTableAddressBox, reinterpret_cast<uint64_t>(outside),
       LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE, address},
      {"boot-time box", &guids::BootScriptBootTimeBox, table, 0,
       std::vector<uint8_t>(closed.begin(), closed.begin() + length + 3)},
      {"record box", &guids::BootScriptRecordBox, reinterpret_cast<uint64_t>(smram),
       LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE, RecordBytes(saved)},
  };
  std::vector<LockBoxView> boxes = ReadLockBoxes(firmware);
  p.Same("number of lock boxes", boxes.size(), 4);
  // Bounded on both sides: a missing or extra box shows up only in the count above.
  for (size_t i = 0; i < 4 && i < boxes.size(); i++) {
    const Want& w = wants[i];
    const LockBoxView& b = boxes[i];
    if (std::memcmp(&b.guid, w.guid, sizeof b.guid) != 0) {
      p.Add(std::string("lock box ") + std::to_string(i) + " is not the " + w.name);
      // With the wrong GUID, the field comparisons would only add noise about an unrelated box.
      continue;
    }
    p.Same(std::string(w.name) + ": buffer", b.buffer, w.buffer);
    p.Same(std::string(w.name) + ": length", b.length, w.data.size());
    p.Same(std::string(w.name) + ": attributes", b.attributes, w.attributes);
    p.Bytes(std::string(w.name) + ": contents", b.data, w.data);
  }
  return p.Take();
}

}  // namespace sim
