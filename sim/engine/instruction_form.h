// The form of one x86-64 instruction as far as running it elsewhere needs:
// its length, where its ModRM byte is, whether its memory operand is
// RIP-relative, and whether it transfers control. Legacy and REX encodings
// of the one-, two- and three-byte opcode maps are read; VEX, EVEX and XOP
// encodings are not (the compiler emits none for the code that meets it
// here: the driver builds with general registers only).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

struct InstructionForm {
  unsigned length = 0;
  int modrm_at = -1;        // offset of the ModRM byte, -1 when there is none
  int rex_at = -1;          // offset of the REX prefix, -1 when there is none
  bool rip_relative = false;
  bool transfers_control = false;  // a jump, call, return, interrupt or system call
  unsigned reg = 0;         // the ModRM reg field with REX.R (a register or an opcode extension)
};

// Reads the instruction at Code (Available bytes readable). False when the
// bytes are no instruction this reader knows or run past Available.
bool ReadInstructionForm(const uint8_t* Code, size_t Available, InstructionForm& Form);

}  // namespace sim
