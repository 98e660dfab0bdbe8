// The forms are those of the x86-64 primitives (framework/*_x64.S) and the
// architectural encodings of the same instructions with other registers.
#include "image/engine/x86_decode.h"

namespace image {
namespace {

struct Prefixes {
  bool operand16 = false;
  uint8_t rex = 0;
  size_t length = 0;
};

Prefixes ReadPrefixes(const uint8_t* code, size_t available) {
  Prefixes p;
  while (p.length < available && p.length < 4) {
    uint8_t b = code[p.length];
    if (b == 0x66 && p.rex == 0) {
      p.operand16 = true;
    } else if ((b & 0xF0) == 0x40 && p.rex == 0) {
      p.rex = b;  // REX must come last; anything after it is the opcode
    } else {
      break;
    }
    p.length++;
  }
  return p;
}

bool RexW(const Prefixes& p) { return (p.rex & 8) != 0; }
unsigned RexR(const Prefixes& p) { return (p.rex & 4) ? 8 : 0; }
unsigned RexB(const Prefixes& p) { return (p.rex & 1) ? 8 : 0; }

}  // namespace

Decoded DecodePrivileged(const uint8_t* code, size_t available) {
  Decoded d;
  Prefixes p = ReadPrefixes(code, available);
  size_t i = p.length;
  if (i >= available) return d;
  uint8_t op = code[i++];
  unsigned io_width = (op & 1) == 0 ? 8 : (p.operand16 ? 16 : 32);
  switch (op) {
    case 0xEC: case 0xED: case 0xEE: case 0xEF:
      d.op = (op <= 0xED) ? TrapOp::In : TrapOp::Out;
      d.width = io_width;
      d.length = static_cast<unsigned>(i);
      return d;
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:
      if (i >= available) return d;
      d.op = (op <= 0xE5) ? TrapOp::In : TrapOp::Out;
      d.width = io_width;
      d.port_in_dx = false;
      d.port = code[i++];
      d.length = static_cast<unsigned>(i);
      return d;
    case 0x0F:
      break;
    default:
      return d;
  }
  if (i >= available) return d;
  uint8_t op2 = code[i++];
  switch (op2) {
    case 0x30: d.op = TrapOp::Wrmsr; break;
    case 0x31: d.op = TrapOp::Rdtsc; break;
    case 0x32: d.op = TrapOp::Rdmsr; break;
    case 0x01:
      if (i >= available || code[i] != 0xF9) return d;
      i++;
      d.op = TrapOp::Rdtscp;
      break;
    case 0x20: case 0x21: case 0x22: case 0x23: {
      // MOV to or from a control or debug register: the ModRM byte always
      // names a general register (its mod field is ignored).
      if (i >= available) return d;
      uint8_t modrm = code[i++];
      d.control = ((modrm >> 3) & 7) + RexR(p);
      d.gpr = (modrm & 7) + RexB(p);
      d.op = op2 == 0x20 ? TrapOp::ReadCr : op2 == 0x21 ? TrapOp::ReadDr
           : op2 == 0x22 ? TrapOp::WriteCr : TrapOp::WriteDr;
      break;
    }
    default:
      return d;
  }
  d.length = static_cast<unsigned>(i);
  return d;
}

Decoded DecodeMemoryAccess(const uint8_t* code, size_t available) {
  Decoded d;
  Prefixes p = ReadPrefixes(code, available);
  size_t i = p.length;
  if (i + 1 >= available) return d;
  uint8_t op = code[i++];
  if (op != 0x88 && op != 0x89 && op != 0x8A && op != 0x8B) return d;
  if (RexW(p)) return d;  // 64-bit device accesses are not part of the bus model
  uint8_t modrm = code[i++];
  unsigned mod = modrm >> 6;
  unsigned rm = modrm & 7;
  if (mod == 3) return d;  // register to register: no memory operand
  if (rm == 4) {
    // A SIB byte: only the form without an index register is decoded.
    if (i >= available) return d;
    uint8_t sib = code[i++];
    if (((sib >> 3) & 7) != 4 || (p.rex & 2)) return d;
    rm = sib & 7;
    if (rm == 5 && mod == 0) return d;  // absolute disp32, no base
  } else if (rm == 5 && mod == 0) {
    return d;  // RIP-relative: never a device address
  }
  d.base = rm + RexB(p);
  if (mod == 1) {
    if (i >= available) return d;
    d.disp = static_cast<int8_t>(code[i++]);
  } else if (mod == 2) {
    if (i + 4 > available) return d;
    d.disp = static_cast<int32_t>(code[i] | code[i + 1] << 8 | code[i + 2] << 16 |
                                  static_cast<uint32_t>(code[i + 3]) << 24);
    i += 4;
  }
  d.gpr = ((modrm >> 3) & 7) + RexR(p);
  bool byte_op = (op == 0x88 || op == 0x8A);
  d.width = byte_op ? 8 : (p.operand16 ? 16 : 32);
  d.high_byte = byte_op && p.rex == 0 && d.gpr >= 4 && d.gpr <= 7;
  d.op = (op == 0x88 || op == 0x89) ? TrapOp::Store : TrapOp::Load;
  d.length = static_cast<unsigned>(i);
  return d;
}

}  // namespace image
