// Reset control (port 0xCF9): a rising edge of the CPU-reset bit resets the
// machine; the other bits and the PM reset configuration choose which reset.
#pragma once

#include <cstdint>

#include "sim/machine/pm_registers.h"
#include "sim/machine/port_device.h"

namespace sim {

// Ends the run in the reset a write of the CPU-reset bit starts: a full
// reset by its bit, else cold or warm by the PM reset configuration; both
// boards name it so.
void EndInReset(const PmRegisterFile& pm, uint32_t written, uint8_t prev, PortEffect& effect);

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
