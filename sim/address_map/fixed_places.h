// Where the simulator puts the memory the driver sees: the firmware's own
// records, the driver stack, the DXE and SMRAM arenas and the image copies
// each have a fixed place below 2 GiB, so two runs of the same scenario give
// the same addresses and their traces can be diffed. Every place lies below
// 4 GiB (the driver hands addresses to 32-bit registers), below the shadow
// memory of the address sanitizer (from 0x7FFF8000) and below where valgrind
// keeps itself (0x58000000).
//
// A place has a few slots of equal size: a mapping takes the first free one,
// so the first platform of a process always gets the same addresses and a
// platform made while another lives (a nested test fixture) gets the next
// slot. When every slot is taken the mapping fails with a message that names
// the place.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class FixedPlace { FirmwareRecords, DriverStack, DxeArena, SmramArena, ImageCopies };

struct FixedPlaceRange {
  const char* name;  // "the SMRAM arena"
  uint64_t base;
  uint64_t slot_size;
  unsigned slots;
};
const FixedPlaceRange& FixedPlaceOf(FixedPlace place);

// Maps `size` bytes (anonymous, private, with `prot`) at the start of the
// first free slot of the place. NULL with *error set when the size does not
// fit a slot or every slot is taken.
void* MapFixed(FixedPlace place, uint64_t size, int prot, std::string* error);

}  // namespace sim
