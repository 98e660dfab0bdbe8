// The software-SMI ports: a write of the command port (0xB2) raises an SMI;
// the data port beside it (0xB3) carries one more byte for the handler. A
// 16-bit write of the command port fills both.
#pragma once

#include <cstdint>

#include "sim/machine/port_device.h"

namespace sim {

class SmiPorts : public PortDevice {
 public:
  uint8_t command() const { return bytes_[0]; }
  uint8_t data() const { return bytes_[1]; }

  uint32_t Read(unsigned offset, unsigned width, PortEffect& effect) override;
  void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) override;

 private:
  bool Fits(unsigned offset, unsigned width, PortEffect& effect) const;
  uint8_t bytes_[2] = {};  // command, data
};

}  // namespace sim
