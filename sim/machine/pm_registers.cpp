// The PM register file's index and data ports.
#include "sim/machine/pm_registers.h"

namespace sim {

namespace {
constexpr const char* ByteOnly = "PM register file takes 8-bit accesses";
}  // namespace

uint32_t PmRegisterFile::Read(unsigned offset, unsigned width, PortEffect& effect) {
  if (width != 8) {
    // The bus turns this into a fault event and hands its reader all ones of the width, so the 0
    // below is never seen.
    effect.fault = ByteOnly;
    return 0;
  }
  return offset == IndexOffset ? index : regs[index];
}

void PmRegisterFile::Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) {
  if (width != 8) {
    // A refused write leaves both index and regs as they were.
    effect.fault = ByteOnly;
  } else if (offset == IndexOffset) {
    index = uint8_t(value);
  } else {
    regs[index] = uint8_t(value);
  }
}

}  // namespace sim
