// Decoding of the few instructions the image engine emulates: the ones that
// trap in user mode (port I/O, MSRs, control and debug registers, the clock)
// and the plain MOV loads and stores of the memory-mapped I/O primitives.
// Anything else is not decoded, and the run ends as a fault.
#pragma once

#include <cstddef>
#include <cstdint>

namespace image {

enum class TrapOp {
  None,
  In,       // port in Port (or DX), Width bits, into AL/AX/EAX
  Out,      // port in Port (or DX), Width bits, from AL/AX/EAX
  Rdmsr,
  Wrmsr,
  Rdtsc,
  Rdtscp,
  ReadCr,   // Gpr = CRn (Control = n)
  WriteCr,  // CRn = Gpr
  ReadDr,   // Gpr = DRn
  WriteDr,  // DRn = Gpr
  Load,     // Gpr = [memory], Width bits
  Store,    // [memory] = Gpr, Width bits
};

struct Decoded {
  TrapOp op = TrapOp::None;
  unsigned length = 0;     // bytes to advance RIP
  unsigned width = 0;      // 8, 16 or 32 (port and memory accesses)
  bool port_in_dx = true;  // false: the port is the immediate Port
  uint16_t port = 0;
  unsigned control = 0;    // CR or DR number
  unsigned gpr = 0;        // register number 0..15 (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8..)
  bool high_byte = false;  // 8-bit register AH, CH, DH or BH (no REX prefix, gpr 4..7)
  // Memory operand of Load/Store: Base + Disp (Base is a register number).
  unsigned base = 0;
  int32_t disp = 0;
};

// Decodes the instruction at Code (Available readable bytes) as one that
// traps with a general-protection fault; op None when it is not one of them.
Decoded DecodePrivileged(const uint8_t* Code, size_t Available);

// Decodes the instruction at Code as a MOV load or store through a base
// register; op None for any other form.
Decoded DecodeMemoryAccess(const uint8_t* Code, size_t Available);

}  // namespace image
