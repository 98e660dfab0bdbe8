// Reset control (port 0xCF9): a rising edge of the CPU-reset bit resets the
// machine; the other bits and the PM reset configuration choose which reset.
#pragma once

#include <cstdint>

#include "sim/machine/pm_registers.h"
#include "sim/machine/port_device.h"

namespace sim {

class ResetControlRegister : public PortDevice {
 public:
  explicit ResetControlRegister(const PmRegisterFile& pm) : pm_(pm) {}

  uint8_t value = 0;

  uint32_t Read(unsigned offset, unsigned width, PortEffect& effect) override;
  void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) override;

 private:
  const PmRegisterFile& pm_;
};

}  // namespace sim
