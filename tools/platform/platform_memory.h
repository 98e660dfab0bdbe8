// Reading the simulated platform's memory from outside it, as expectations,
// the summary and the walkers of shared lists do: only memory the simulator
// owns, copied so that an unreadable page is an answer, not a fault.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/platform/platform.h"

namespace sim {

// Reads `size` bytes of simulated memory at `addr` into *out: only memory the
// simulator owns (an allocation the firmware handed out, live or freed, the
// SMRAM arena, a loaded copy of the driver). False, reading nothing, for any
// other address.
bool ReadSimMemory(const Platform& platform, uint64_t addr, uint64_t size, std::vector<uint8_t>* out);

// The same for one record of a driver layout: false when any byte of it is
// not readable.
template <typename Record>
bool ReadSimRecord(const Platform& platform, uint64_t addr, Record* record) {
  std::vector<uint8_t> bytes;
  if (!ReadSimMemory(platform, addr, sizeof(Record), &bytes)) return false;
  std::memcpy(record, bytes.data(), sizeof(Record));
  return true;
}

}  // namespace sim
