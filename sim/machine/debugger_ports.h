// The debugger's side of the machine: its ports on the bus (the trap port
// 0x99CC, which takes only the trap, and the notice port 0xFFED, whose
// 16-bit writes precede buffered text) and the record of each trap (the
// 32-bit OUT with its registers, Machine::DebuggerTrap in debugger_trap.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/port_device.h"

namespace sim {

// One debugger trap: the registers and the bytes the debugger received.
struct DebuggerTrapRecord {
  uint32_t edx = 0, eax = 0, ebx = 0;
  std::vector<uint8_t> bytes;
  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

class DebuggerPorts : public PortDevice {
 public:
  static constexpr unsigned TrapOffset = 0, NoticeOffset = 1;

  std::vector<uint16_t> notices;  // values written to the notice port

  bool Readable() const override { return false; }
  uint32_t Read(unsigned, unsigned, PortEffect&) override { return 0; }
  void Write(unsigned offset, unsigned width, uint32_t value, PortEffect& effect) override;
};

}  // namespace sim
