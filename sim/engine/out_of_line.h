// One instruction of interrupted code run out of line: a copy of it with
// HLT after it, in a page of copies kept for the life of the process, so
// whoever moved the context there regains control after exactly that
// instruction: HLT in user mode is a general-protection fault (SIGSEGV; a
// processor model such as valgrind's raises SIGILL instead). The trap flag
// would do the same, but a debugger tracing the process takes every
// single-step trap as its own. UD2 would too, but on a virtual machine the
// hypervisor intercepts every invalid-opcode exception, which makes each
// step several times dearer than a general-protection fault.
//
// The copy runs on the interrupted context's registers. A RIP-relative
// operand is rewritten to address through RSI or RDI (one the instruction
// does not name), which holds the original next-instruction address while
// the copy runs and gets its own value back afterwards. Control transfers
// are not copied: their targets and return addresses would be the copy's.
#pragma once

#include <ucontext.h>

#include <csignal>
#include <cstdint>

namespace sim {

class OutOfLine {
 public:
  // Moves the context to a copy of the instruction at its RIP, read from
  // Code. False (the context unchanged) when it cannot run elsewhere.
  bool Start(ucontext_t* uc, const uint8_t* code);
  bool Running() const { return running_; }
  // The context stands at the copy's first instruction (run again after
  // another fault) or at the UD2 after it.
  bool AtCopy(uint64_t rip) const { return running_ && rip == copy_; }
  bool AtEnd(uint64_t rip) const { return running_ && rip == copy_ + length_; }
  // The signal is the one the HLT after the copy raised.
  bool Ended(int signal, const ucontext_t* uc) const {
    return (signal == SIGSEGV || signal == SIGILL) && AtEnd(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]));
  }
  // Puts the context after the original instruction (Finish) or back at it
  // (Abandon: the copy faulted for a reason of its own).
  void Finish(ucontext_t* uc);
  void Abandon(ucontext_t* uc);
  // Forgets a copy whose context was left (the run ended in between).
  void Forget() { running_ = false; }

 private:
  void Restore(ucontext_t* uc, uint64_t rip);

  bool running_ = false;
  uint64_t rip_ = 0;   // the original instruction
  uint64_t copy_ = 0;  // its copy
  unsigned length_ = 0;
  int scratch_ = -1;   // the register that stands in for RIP (a gregs index), -1 for none
  uint64_t saved_ = 0;
};

}  // namespace sim
