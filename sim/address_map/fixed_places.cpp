// Mapping at the fixed places: the first free slot of a place, or a message naming it.
#include "sim/address_map/fixed_places.h"

#include <sys/mman.h>

#include "sim/trace/hex.h"

namespace sim {

const FixedPlaceRange& FixedPlaceOf(FixedPlace place) {
  static const FixedPlaceRange ranges[] = {
      {"the firmware's own records", 0x10000000, 16ull << 20, 4},
      {"the driver stack", 0x14000000, 16ull << 20, 4},
      {"the DXE arena", 0x20000000, 128ull << 20, 4},
      {"the SMRAM arena", 0x40000000, 64ull << 20, 4},
      {"the image copies", 0x50000000, 1ull << 20, 64},
  };
  return ranges[static_cast<int>(place)];
}

void* MapFixed(FixedPlace place, uint64_t size, int prot, std::string* error) {
  const FixedPlaceRange& r = FixedPlaceOf(place);
  if (size == 0 || size > r.slot_size) {
    *error = "cannot map " + std::to_string(size) + " bytes for " + r.name + ": its place holds at most " +
             std::to_string(r.slot_size) + " bytes";
    return nullptr;
  }
  for (unsigned i = 0; i < r.slots; i++) {
    void* want = reinterpret_cast<void*>(r.base + i * r.slot_size);
    void* p = mmap(want, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == want) return p;
    // A kernel or valgrind that reads the flag as a hint maps elsewhere.
    if (p != MAP_FAILED) munmap(p, size);
  }
  *error = std::string("cannot map ") + r.name + ": every place for it from " + HexNumber(r.base) + " to " +
           HexNumber(r.base + r.slots * r.slot_size) + " is taken";
  return nullptr;
}

}  // namespace sim
