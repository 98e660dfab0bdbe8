// Table-driven, after the opcode maps of the processor manuals: which
// opcodes take a ModRM byte and how many immediate bytes follow.
#include "sim/engine/instruction_form.h"

namespace sim {
namespace {

enum Imm : uint8_t {
  None,
  Byte,       // ib
  Word,       // iw
  Full,       // iz: 16 bits with the operand-size prefix, else 32
  Wide,       // iv: 64 bits with REX.W, else as Full (MOV r, imm)
  Offset,     // moffs: 64 bits, 32 with the address-size prefix
  WordByte,   // ENTER: iw, ib
  ByGroup3,   // F6/F7: an immediate only for TEST (/0, /1)
};

constexpr bool OneByteHasModrm(uint8_t op) {
  if (op < 0x40) return (op & 7) < 4;
  return op == 0x62 || op == 0x63 || op == 0x69 || op == 0x6B || (op >= 0x80 && op <= 0x8F) || op == 0xC0 ||
         op == 0xC1 || (op >= 0xC4 && op <= 0xC7) || (op >= 0xD0 && op <= 0xD3) || (op >= 0xD8 && op <= 0xDF) ||
         op == 0xF6 || op == 0xF7 || op == 0xFE || op == 0xFF;
}

constexpr Imm OneByteImmediate(uint8_t op) {
  if (op < 0x40) {
    if ((op & 7) == 4) return Byte;
    if ((op & 7) == 5) return Full;
    return None;
  }
  if (op >= 0x70 && op <= 0x7F) return Byte;
  if (op >= 0xB0 && op <= 0xB7) return Byte;
  if (op >= 0xB8 && op <= 0xBF) return Wide;
  if (op >= 0xA0 && op <= 0xA3) return Offset;
  if (op >= 0xE0 && op <= 0xE7) return Byte;
  switch (op) {
    case 0x68: case 0x69: case 0x81: case 0xA9: case 0xC7: case 0xE8: case 0xE9: return Full;
    case 0x6A: case 0x6B: case 0x80: case 0x83: case 0xA8: case 0xC0: case 0xC1: case 0xC6: case 0xCD:
    case 0xEB: return Byte;
    case 0xC2: case 0xCA: return Word;
    case 0xC8: return WordByte;
    case 0xF6: case 0xF7: return ByGroup3;
    default: return None;
  }
}

constexpr bool OneByteTransfers(uint8_t op) {
  return (op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3) || op == 0xE8 || op == 0xE9 || op == 0xEB ||
         op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || (op >= 0xCC && op <= 0xCF) || op == 0x9A ||
         op == 0xEA || op == 0xF1;
}

// Two-byte map (0F xx): everything takes ModRM except these.
constexpr bool TwoByteHasModrm(uint8_t op) {
  if (op <= 0x0B) return op <= 0x03;
  if (op >= 0x30 && op <= 0x37) return false;
  if (op >= 0x80 && op <= 0x8F) return false;
  if (op >= 0xC8 && op <= 0xCF) return false;
  switch (op) {
    case 0x0E: case 0x77: case 0xA0: case 0xA1: case 0xA2: case 0xA8: case 0xA9: case 0xAA: return false;
    default: return true;
  }
}

constexpr Imm TwoByteImmediate(uint8_t op) {
  if (op >= 0x70 && op <= 0x73) return Byte;
  if (op >= 0x80 && op <= 0x8F) return Full;
  switch (op) {
    case 0x0F: case 0xA4: case 0xAC: case 0xBA: case 0xC2: case 0xC4: case 0xC5: case 0xC6: return Byte;
    default: return None;
  }
}

constexpr bool TwoByteTransfers(uint8_t op) {
  return (op >= 0x80 && op <= 0x8F) || op == 0x05 || op == 0x07 || op == 0x0B || op == 0x34 || op == 0x35;
}

}  // namespace

bool ReadInstructionForm(const uint8_t* code, size_t available, InstructionForm& form) {
  form = InstructionForm{};
  size_t at = 0;
  bool operand16 = false, address32 = false;
  uint8_t rex = 0;
  auto have = [&](size_t n) { return at + n <= available && at + n <= 15; };
  for (;;) {
    if (!have(1)) return false;
    const uint8_t b = code[at];
    if (b == 0x66) {
      operand16 = true;
    } else if (b == 0x67) {
      address32 = true;
    } else if (b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26 ||
               b == 0x64 || b == 0x65) {
    } else {
      break;
    }
    at++;
  }
  if ((code[at] & 0xF0) == 0x40) {
    rex = code[at];
    form.rex_at = static_cast<int>(at++);
    if (!have(1)) return false;
  }
  const bool wide = (rex & 0x08) != 0;
  uint8_t op = code[at++];
  const bool group5 = op == 0xFF;  // INC, DEC, CALL, JMP, PUSH by the reg field
  bool modrm = false;
  Imm imm = None;
  if (op == 0xC4 || op == 0xC5 || op == 0x62) return false;  // VEX, EVEX
  if (op == 0x0F) {
    if (!have(1)) return false;
    op = code[at++];
    if (op == 0x38 || op == 0x3A) {
      if (!have(1)) return false;
      at++;
      modrm = true;
      imm = op == 0x3A ? Byte : None;
    } else {
      modrm = TwoByteHasModrm(op);
      imm = TwoByteImmediate(op);
      form.transfers_control = TwoByteTransfers(op);
    }
  } else {
    if (op == 0x8F && have(1) && ((code[at] >> 3) & 7) != 0) return false;  // XOP
    modrm = OneByteHasModrm(op);
    imm = OneByteImmediate(op);
    form.transfers_control = OneByteTransfers(op);
  }
  if (modrm) {
    if (!have(1)) return false;
    const uint8_t m = code[at];
    form.modrm_at = static_cast<int>(at++);
    const unsigned mod = m >> 6, rm = m & 7;
    form.reg = ((m >> 3) & 7) | ((rex & 0x04) ? 8u : 0u);
    if (group5) form.transfers_control = ((m >> 3) & 7) >= 2 && ((m >> 3) & 7) <= 5;
    if (mod != 3) {
      unsigned disp = mod == 1 ? 1 : mod == 2 ? 4 : 0;
      if (rm == 4) {
        if (!have(1)) return false;
        if (mod == 0 && (code[at] & 7) == 5) disp = 4;
        at++;
      } else if (mod == 0 && rm == 5) {
        disp = 4;
        form.rip_relative = true;
      }
      at += disp;
    }
    if (imm == ByGroup3) imm = ((m >> 3) & 7) < 2 ? (op == 0xF6 ? Byte : Full) : None;
  } else if (imm == ByGroup3) {
    return false;
  }
  switch (imm) {
    case None: break;
    case Byte: at += 1; break;
    case Word: at += 2; break;
    case Full: at += operand16 ? 2 : 4; break;
    case Wide: at += wide ? 8 : (operand16 ? 2 : 4); break;
    case Offset: at += address32 ? 4 : 8; break;
    case WordByte: at += 3; break;
    case ByGroup3: break;
  }
  if (at > available || at > 15) return false;
  form.length = static_cast<unsigned>(at);
  return true;
}

}  // namespace sim
