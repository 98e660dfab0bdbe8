// A debugger output header's bytes, laid out by the driver's declaration.
#include "sim/machine/debugger_output_header.h"

#include <cstring>

namespace sim {

std::vector<uint8_t> BuildDebuggerOutputHeader(const DebuggerHeaderFields& f) {
  std::vector<uint8_t> b(DebuggerOutputBufferOffset + f.buffer_size, 0);
  DebuggerOutputHeader h{};
  h.Signature = f.signature;
  h.BufferSize = f.buffer_size;
  h.Count = f.count;
  h.OutputEnabled = f.enabled;
  h.Buffered = f.buffered;
  h.LevelFilter = f.filter;
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}

}  // namespace sim
