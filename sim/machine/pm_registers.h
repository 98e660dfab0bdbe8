// The south bridge's PM register file: 256 bytes reached through an index
// port and a data port; some of its registers place the ACPI blocks.
#pragma once

#include <cstdint>

#include "sim/machine/port_device.h"

namespace sim {

class PmRegisterFile : public PortDevice {
 public:
  static constexpr unsigned IndexOffset = 0, DataOffset = 1;  // ports 0xCD6, 0xCD7

  uint8_t regs[256] = {};
  uint8_t index = 0;

  // A 16-bit value kept in two registers, low byte first (a block's base port).
  uint16_t Word(uint8_t reg) const { return uint16_t(regs[reg] | regs[uint8_t(reg + 1)] << 8); }

  uint32_t Read(unsigned offset, unsigned width, PortEffect& effect) override;
  void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) override;
};

}  // namespace sim
