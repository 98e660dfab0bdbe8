// Reads and writes of the software-SMI ports.
#include "sim/machine/smi_ports.h"

namespace sim {

// Holds two bytes that Read and Write move in little-endian order. Both ask Fits first, so an
// access past the end faults, changes nothing and reads as 0.
bool SmiPorts::Fits(unsigned offset, unsigned width, PortEffect& effect) const {
  if (offset + width / 8 <= sizeof bytes_) return true;
  effect.fault = "access runs past the software-SMI ports";
  return false;
}

uint32_t SmiPorts::Read(unsigned offset, unsigned width, PortEffect& effect) {
  if (!Fits(offset, width, effect)) return 0;
  uint32_t v = 0;
  for (unsigned i = 0; i < width / 8; i++) v |= uint32_t(bytes_[offset + i]) << (8 * i);
  return v;
}

void SmiPorts::Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) {
  if (!Fits(offset, width, effect)) return;
  for (unsigned i = 0; i < width / 8; i++) bytes_[offset + i] = uint8_t(value >> (8 * i));
  // A 16-bit write of 0x1234 at offset 0 stores 0x34 and 0x12 and raises; a byte write at offset 1
  // only stores.
  effect.raises_smi = offset == 0;
}

}  // namespace sim
