// Which reset a write of the reset-control port starts.
#include "sim/machine/reset_control.h"

#include "sim/machine/registers.h"
#include "sim/trace/hex.h"

namespace sim {

namespace {
// Keeps the byte last written to the port and ends the run when the CPU-reset bit goes from 0 to
// 1. Write compares the new value with the stored byte and, on such an edge, passes both to
// EndInReset, which picks the outcome. An access of another width faults and leaves the stored
// byte alone.
constexpr const char* ByteOnly = "reset control takes 8-bit accesses";
}  // namespace

void EndInReset(const PmRegisterFile& pm, uint32_t written, uint8_t prev, PortEffect& effect) {
  // Tested first, so the full-reset bit wins even when the system bit and the cold configuration
  // are set too.
  if (written & hw::ResetFullBit) {
    effect.ends = Outcome::FullReset;
  } else if ((written & hw::ResetSystemBit) && (pm.regs[hw::PmResetConfig] & hw::PmResetConfigCold)) {
    effect.ends = Outcome::ColdReset;
  } else {
    effect.ends = Outcome::WarmReset;
  }
  effect.why = "reset control " + HexNumber(hw::ResetControlPort) + " written " + HexNumber(written) + " after " +
               HexNumber(prev);
}

uint32_t ResetControlRegister::Read(unsigned /*offset*/, unsigned width, PortEffect& effect) {
  if (width != 8) effect.fault = ByteOnly;
  return width == 8 ? value : 0;
}

void ResetControlRegister::Write(unsigned /*offset*/, unsigned width, uint32_t written, PortEffect& effect) {
  if (width != 8) {
    effect.fault = ByteOnly;
    return;
  }
  const uint8_t prev = value;
  value = uint8_t(written);
  // The byte is stored before this test, so a write with the bit clear arms the next edge, and
  // repeating a set bit starts nothing.
  if (!(written & hw::ResetCpuBit) || (prev & hw::ResetCpuBit)) return;
  EndInReset(pm_, written, prev, effect);
}

}  // namespace sim
