// What a processor exception raised in this process was, read from the
// signal the kernel delivered for it. Every handler of the image engine asks
// this one place, so a fault has one name wherever it is answered or
// reported.
#pragma once

#include <csignal>
#include <cstdint>
#include <ucontext.h>

namespace image {

enum class Exception {
  DivideError,        // #DE (DIV or IDIV by zero or overflow)
  Debug,              // #DB: a single step with the trap flag, or ICEBP
  Breakpoint,         // #BP: INT3
  Overflow,           // #OF: INTO, or INT 4
  InvalidOpcode,      // #UD (UD2 among them)
  GeneralProtection,  // #GP: a privileged instruction, CPUID or RDTSC while they fault, INT n, ...
  PageFault,          // #PF on a load or store
  InstructionFetch,   // #PF on a fetch: a jump or call to memory that is not mapped executable
  StackOverflow,      // #PF in the guard below the driver stack
  FloatingPoint,      // #MF or #XM
  AlignmentCheck,     // #AC (EFLAGS.AC set)
  SystemCall,         // SYSCALL or INT 0x80 trapped by the system-call filter
  Other,              // a signal that is no processor exception (kill, ...)
};

// The exception's name as reports write it ("breakpoint", "page fault", ...).
const char* ExceptionName(Exception e);

struct Fault {
  int signal = 0;
  int code = 0;  // si_code
  Exception exception = Exception::Other;
  uint64_t rip = 0;      // where the context resumes (after the instruction for traps)
  uint64_t address = 0;  // page faults: the address accessed
  bool write = false;    // page faults: a store
  int syscall = -1;      // system calls: the number
};

// Classifies a signal taken with SA_SIGINFO. Faults a program cannot raise
// on purpose (the signal came from kill or raise) are Other.
Fault ClassifyFault(int signal, const siginfo_t& info, const ucontext_t& context);

}  // namespace image
