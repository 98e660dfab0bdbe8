// The POST display (port 0x80, four bytes), its extended port 0xE0 and the
// watch for an error stop: after 0xDEAD on the extended port, the display
// must show the code and then cycle it, six values a cycle; the configured
// number of full cycles ends the run.
#pragma once

#include <cstdint>

#include "sim/machine/machine_config.h"
#include "sim/machine/port_device.h"

namespace sim {

class PostDisplayPorts : public PortDevice {
 public:
  static constexpr unsigned DisplayOffset = 0, ExtendedOffset = 1;  // ports 0x80, 0xE0

  explicit PostDisplayPorts(const MachineConfig& config) : config_(config) {}

  uint32_t display = 0;
  uint16_t extended = 0;

  uint32_t Read(unsigned offset, unsigned width, PortEffect& effect) override;
  void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) override;

 private:
  void Watch(unsigned width, uint32_t value);

  const MachineConfig& config_;
  bool armed_ = false;
  unsigned writes_ = 0;  // 32-bit writes to the display since arming
  uint32_t code_ = 0;    // the code the first write showed
  uint64_t value_ = 0;   // rotating value the next write must show
  unsigned step_ = 0;    // position within the current cycle
};

}  // namespace sim
