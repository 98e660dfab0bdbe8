// The general registers of a faulting context as the trapped instructions
// see them: numbered as in the instruction encoding, read and written at
// the instruction's operand width.
#pragma once

#include <sys/ucontext.h>
#include <ucontext.h>

#include <cstdint>

namespace image {

inline constexpr int GprIndex[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                     REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

inline uint64_t& Gpr(greg_t* g, unsigned n) { return reinterpret_cast<uint64_t&>(g[GprIndex[n & 15]]); }

// Writes a result the way the instruction would: 32-bit results clear the
// upper half, 8- and 16-bit ones keep the rest of the register.
inline void SetGpr(greg_t* g, unsigned n, unsigned width, uint64_t value, bool high_byte = false) {
  uint64_t& r = Gpr(g, high_byte ? n - 4 : n);
  switch (width) {
    case 8:
      if (high_byte) {
        r = (r & ~0xFF00ull) | ((value & 0xFF) << 8);
      } else {
        r = (r & ~0xFFull) | (value & 0xFF);
      }
      break;
    case 16: r = (r & ~0xFFFFull) | (value & 0xFFFF); break;
    case 32: r = value & 0xFFFFFFFFull; break;
    default: r = value; break;
  }
}

inline uint64_t GetGpr(greg_t* g, unsigned n, unsigned width, bool high_byte = false) {
  uint64_t r = Gpr(g, high_byte ? n - 4 : n);
  if (high_byte) r >>= 8;
  switch (width) {
    case 8: return r & 0xFF;
    case 16: return r & 0xFFFF;
    case 32: return r & 0xFFFFFFFFull;
    default: return r;
  }
}

}  // namespace image
