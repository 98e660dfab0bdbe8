// The header a debugger leaves in the heap registry, built for a scenario
// or a test from the fields the driver reads and writes. The layout is the
// driver's own (diagnostics/debugger_header.h): a shared fact, not a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "diagnostics/debugger_header.h"

namespace sim {

// The fields of a DebuggerOutputHeader that the driver reads or writes.
struct DebuggerHeaderFields {
  uint32_t signature = DebuggerHeaderSignature;
  uint16_t buffer_size = 0;
  uint16_t count = 0;
  uint8_t enabled = 1;
  uint8_t buffered = 0;
  uint64_t filter = 0;
};
// The bytes of a header with its buffer (0x201 + buffer_size bytes, the
// buffer zero); a scenario publishes them as the heap buffer with handle 0xA014.
std::vector<uint8_t> BuildDebuggerOutputHeader(const DebuggerHeaderFields& f);
inline constexpr uint32_t DebuggerOutputHeaderHandle = DebuggerHeaderHandle;
inline constexpr size_t DebuggerOutputBufferOffset = DebuggerBufferOffset;

}  // namespace sim
