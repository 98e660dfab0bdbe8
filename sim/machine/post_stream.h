// The POST-port stream: text sent a byte at a time on the stream port
// between a 32-bit start marker and an end marker. It listens to every
// write of its port, whichever device also decodes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/port_device.h"

namespace sim {

class PostStream : public PortDevice {
 public:
  bool open = false;
  std::string text;                   // bytes of the unfinished message
  std::vector<std::string> messages;  // complete messages

  // Every write of the stream port, before the device that decodes it.
  void Observe(unsigned width, uint32_t value);

  // Where no other device decodes the port: written only, and the write is the stream's.
  bool Readable() const override { return false; }
  uint32_t Read(unsigned, unsigned, PortEffect&) override { return 0; }
  void Write(unsigned, unsigned, uint32_t, PortEffect&) override {}
};

}  // namespace sim
