// Copies are kept by their bytes: the same instruction always runs from
// the same copy, written once, so no copy is ever changed under a processor
// (or a translating processor model) that has run it. A full page of copies
// makes Start refuse, and the caller falls back to the trap flag.
#include "sim/engine/out_of_line.h"

#include <sys/mman.h>
#include <sys/ucontext.h>

#include <cstring>

#include "sim/engine/instruction_form.h"

namespace sim {
namespace {

constexpr size_t CopiesSize = 64 * 1024;
constexpr size_t CopySize = 32;  // 15 bytes of instruction and HLT, rounded up
constexpr uint8_t Hlt[1] = {0xF4};
constexpr unsigned Rsi = 6, Rdi = 7;

uint8_t* mCopies = nullptr;
size_t mUsed = 0;

// The copy holding exactly these bytes, made when there is none; nullptr when full.
uint64_t CopyOf(const uint8_t* bytes, unsigned length) {
  if (mCopies == nullptr) {
    void* map = mmap(nullptr, CopiesSize, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 0;
    mCopies = static_cast<uint8_t*>(map);
  }
  for (size_t at = 0; at < mUsed; at += CopySize)
    if (mCopies[at] == length && std::memcmp(mCopies + at + 1, bytes, length) == 0) return reinterpret_cast<uint64_t>(mCopies + at + 1);
  if (mUsed + CopySize > CopiesSize) return 0;
  uint8_t* slot = mCopies + mUsed;
  slot[0] = static_cast<uint8_t>(length);  // the copy starts after its length byte
  std::memcpy(slot + 1, bytes, length);
  std::memcpy(slot + 1 + length, Hlt, sizeof Hlt);
  mUsed += CopySize;
  return reinterpret_cast<uint64_t>(slot + 1);
}

}  // namespace

bool OutOfLine::Start(ucontext_t* uc, const uint8_t* code) {
  InstructionForm form;
  if (!ReadInstructionForm(code, 15, form) || form.transfers_control) return false;
  uint8_t bytes[15];
  std::memcpy(bytes, code, form.length);
  int scratch = -1;
  unsigned scratch_number = 0;
  if (form.rip_relative) {
    scratch_number = form.reg == Rsi ? Rdi : Rsi;
    scratch = scratch_number == Rsi ? REG_RSI : REG_RDI;
    bytes[form.modrm_at] = static_cast<uint8_t>(0x80 | (bytes[form.modrm_at] & 0x38) | scratch_number);
    if (form.rex_at >= 0) bytes[form.rex_at] &= static_cast<uint8_t>(~0x01);  // REX.B: the low register
  }
  const uint64_t copy = CopyOf(bytes, form.length);
  if (copy == 0) return false;
  greg_t* regs = uc->uc_mcontext.gregs;
  running_ = true;
  rip_ = static_cast<uint64_t>(regs[REG_RIP]);
  copy_ = copy;
  length_ = form.length;
  scratch_ = scratch;
  if (scratch >= 0) {
    saved_ = static_cast<uint64_t>(regs[scratch]);
    regs[scratch] = static_cast<greg_t>(rip_ + form.length);
  }
  regs[REG_RIP] = static_cast<greg_t>(copy);
  return true;
}

void OutOfLine::Restore(ucontext_t* uc, uint64_t rip) {
  greg_t* regs = uc->uc_mcontext.gregs;
  if (scratch_ >= 0) regs[scratch_] = static_cast<greg_t>(saved_);
  regs[REG_RIP] = static_cast<greg_t>(rip);
  running_ = false;
}

void OutOfLine::Finish(ucontext_t* uc) { Restore(uc, rip_ + length_); }

void OutOfLine::Abandon(ucontext_t* uc) { Restore(uc, rip_); }

}  // namespace sim
