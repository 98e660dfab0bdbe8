// The kernel passes the exception vector and the page-fault error code in
// the signal context (REG_TRAPNO, REG_ERR); they say more than the signal
// number does (INT 4 and a general-protection fault are both SIGSEGV with
// SI_KERNEL).
#include "image/engine/fault.h"

#include "sim/engine/runner.h"
#include "sim/signals/fault_signals.h"

namespace image {
namespace {

constexpr long VectorDivide = 0, VectorDebug = 1, VectorBreakpoint = 3, VectorOverflow = 4,
               VectorInvalidOpcode = 6, VectorGeneralProtection = 13, VectorPageFault = 14,
               VectorFloatingPoint = 16, VectorAlignment = 17, VectorSimd = 19;
constexpr int CodeSeccomp = 1;  // SYS_SECCOMP: the system-call filter's trap
using sim::PageFaultFetch, sim::PageFaultWrite;

}  // namespace

const char* ExceptionName(Exception e) {
  switch (e) {
    case Exception::DivideError: return "divide error";
    case Exception::Debug: return "debug";
    case Exception::Breakpoint: return "breakpoint";
    case Exception::Overflow: return "overflow";
    case Exception::InvalidOpcode: return "invalid opcode";
    case Exception::GeneralProtection: return "general protection";
    case Exception::PageFault: return "page fault";
    case Exception::InstructionFetch: return "instruction fetch";
    case Exception::StackOverflow: return "stack overflow";
    case Exception::FloatingPoint: return "floating point";
    case Exception::AlignmentCheck: return "alignment check";
    case Exception::SystemCall: return "system call";
    case Exception::Other: return "signal";
  }
  return "signal";
}

// Each early return leaves the exception at its default, Other, so a caller still gets the signal,
// code and rip.
Fault ClassifyFault(int signal, const siginfo_t& info, const ucontext_t& context) {
  const greg_t* g = context.uc_mcontext.gregs;
  Fault f;
  f.signal = signal;
  f.code = info.si_code;
  f.rip = static_cast<uint64_t>(g[REG_RIP]);
  // This must come before the vector is read: for a sent signal REG_TRAPNO does not describe the
  // signal at hand.
  if (info.si_code <= 0) return f;  // sent, not raised by an instruction
  if (signal == SIGSYS) {
    if (info.si_code == CodeSeccomp) {
      f.exception = Exception::SystemCall;
      f.syscall = info.si_syscall;
    }
    return f;
  }
  switch (g[REG_TRAPNO]) {
    case VectorDivide: f.exception = Exception::DivideError; break;
    case VectorDebug: f.exception = Exception::Debug; break;
    case VectorBreakpoint: f.exception = Exception::Breakpoint; break;
    case VectorOverflow: f.exception = Exception::Overflow; break;
    case VectorInvalidOpcode: f.exception = Exception::InvalidOpcode; break;
    case VectorGeneralProtection: f.exception = Exception::GeneralProtection; break;
    case VectorFloatingPoint:
    case VectorSimd: f.exception = Exception::FloatingPoint; break;
    case VectorAlignment: f.exception = Exception::AlignmentCheck; break;
    case VectorPageFault: {
      const uint64_t error = static_cast<uint64_t>(g[REG_ERR]);
      f.address = reinterpret_cast<uint64_t>(info.si_addr);
      f.write = (error & PageFaultWrite) != 0;
      const sim::Runner* run = sim::Runner::Active();
      // The fetch bit is tested first, so a jump into the stack guard is named a fetch, not a
      // stack overflow. With no active runner a load or store is a plain page fault.
      if (error & PageFaultFetch) {
        f.exception = Exception::InstructionFetch;
      } else if (run != nullptr && run->Overflowed(f.address, static_cast<uint64_t>(g[REG_RSP]))) {
        f.exception = Exception::StackOverflow;
      } else {
        f.exception = Exception::PageFault;
      }
      break;
    }
    default:
      // The vector is not passed for every signal on every kernel: fall back
      // on the signal and its code.
      if (signal == SIGTRAP) f.exception = info.si_code == TRAP_TRACE ? Exception::Debug : Exception::Breakpoint;
      if (signal == SIGFPE) f.exception = info.si_code == FPE_INTDIV ? Exception::DivideError : Exception::FloatingPoint;
      if (signal == SIGILL) f.exception = Exception::InvalidOpcode;
      if (signal == SIGBUS && info.si_code == BUS_ADRALN) f.exception = Exception::AlignmentCheck;
      // Only the vector case above fills in address and write; a page fault named here leaves them
      // at 0 and false.
      if (signal == SIGSEGV) f.exception = info.si_code == SI_KERNEL ? Exception::GeneralProtection : Exception::PageFault;
      break;
  }
  return f;
}

}  // namespace image
