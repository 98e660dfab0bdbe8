// The port accesses QEMU saw, read from its trace log: QEMU writes a line
// for every access that reaches a device model (memory_region_ops_read and
// _write), in the order the guest made them. An access to a port no device
// decodes reaches none and leaves no line (on q35: 0xCD6/0xCD7 among them),
// and the processor's own registers (MSRs, CR4, debug registers, CPUID, the
// time-stamp counter) are not devices: none of them is seen. The engine
// puts recording devices (isa-debugcon, answering 0x00 as q35 does) at the
// PM index and data ports 0xCD6/0xCD7 so that the driver's accesses there
// are seen too.
//
// QEMU's POST-port and DMA devices take bytes: a 16- or 32-bit access to
// them arrives as consecutive byte accesses (0x80, 0x81, ...), which the log
// joins back into the one access the instruction made. Two byte accesses of
// the driver's own at adjacent ports of such a device would be joined too:
// the driver makes none.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qemu {

struct PortAccess {
  bool write = false;
  uint16_t port = 0;
  unsigned width = 8;  // bits
  uint32_t value = 0;
  std::string device;  // QEMU's name of the region ("lpc-reset-control")
  uint64_t region = 0;  // QEMU's region, as the log names it
};

class PortLog {
 public:
  explicit PortLog(std::string path) : path_(std::move(path)) {}
  ~PortLog();
  PortLog(const PortLog&) = delete;
  PortLog& operator=(const PortLog&) = delete;

  const std::string& Path() const { return path_; }
  // The port accesses logged since the last call (memory-mapped ones are
  // left out); a line not yet complete waits for the next call. While the
  // guest runs, bytes of a byte-wide device wait too (more of the same
  // access may follow); with guest_waits (it has stopped to talk to the
  // host, or has ended) they are the whole access.
  std::vector<PortAccess> Take(bool guest_waits);

 private:
  std::string path_;
  FILE* file_ = nullptr;
  std::string partial_;
  std::vector<PortAccess> held_;  // bytes of a byte-wide device that a later byte may join
};

// One line of the log as a port access; false for any other line.
bool ParsePortLine(const std::string& line, PortAccess* out);

}  // namespace qemu
