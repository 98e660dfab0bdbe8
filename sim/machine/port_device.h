// A device on the simulated port bus: what one access of its ports reads or
// does. The bus (port_bus.cpp) decodes the port, records the access and
// acts on the effect; a device only answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/machine/outcome.h"

namespace sim {

// What an access did beyond its value: a fault (the access is refused), the
// end of the run it starts, or a software SMI it raises.
struct PortEffect {
  std::string fault;
  std::optional<Outcome> ends;
  std::string why;
  bool raises_smi = false;
};

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  // False for ports only written: a read finds no device.
  virtual bool Readable() const { return true; }
  // Offset: the port's place among the device's ports. Width in bits (8, 16, 32).
  virtual uint32_t Read(unsigned offset, unsigned width, PortEffect& effect) = 0;
  virtual void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) = 0;
};

inline bool ValidWidth(unsigned width) { return width == 8 || width == 16 || width == 32; }
inline uint32_t WidthMask(unsigned width) { return width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1); }

}  // namespace sim
