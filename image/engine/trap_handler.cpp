// The trap handler's routing: whose fault a signal is (an instruction image
// code may not run, host code, the end of a run) and, for every fault no one
// answers, the image-fault record that names it (trap_emulation.cpp answers
// the rest). The claims run on the alternate signal stack (fault_signals.h),
// so a driver stack that is used up can still be reported. The machine may
// end the run from inside it: its stop handler leaves through siglongjmp to
// the runner, which restores the signal mask.
#include "image/engine/trap_handler.h"

#include <sys/prctl.h>
#include <sys/ucontext.h>
#include <ucontext.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/engine/coverage.h"
#include "image/engine/cpu_faulting.h"
#include "image/engine/fault.h"
#include "image/engine/syscall_filter.h"
#include "image/engine/trap_emulation.h"
#include "image/engine/trap_registers.h"
#include "sim/signals/fault_signals.h"
#include "sim/trace/hex.h"

namespace image {
namespace {

using sim::HexNumber;

constexpr unsigned long long FlagTrap = 1ull << 8, FlagAlignmentCheck = 1ull << 18;

std::vector<TrapTarget>* mTargets = nullptr;
int mOldTsc = PR_TSC_ENABLE;
bool mCpuidFaulting = false;  // on while copies are loaded, when the kernel allows

const TrapTarget* TargetWithCode(uint64_t rip) {
  if (mTargets == nullptr) return nullptr;
  for (const TrapTarget& t : *mTargets) {
    if (t.image->InCode(rip)) return &t;
  }
  return nullptr;
}

const TrapTarget* TargetContaining(uint64_t address) {
  if (mTargets == nullptr) return nullptr;
  for (const TrapTarget& t : *mTargets) {
    if (t.image->Contains(address)) return &t;
  }
  return nullptr;
}

// Where in the image an address lies, as "section+offset" (stable between
// loads at different addresses).
std::string Where(const TrapTarget& t, uint64_t address) {
  std::string section = t.image->SectionName(address);
  const PeSection* s = t.image->Pe().SectionAt(static_cast<uint32_t>(address - t.image->Base()));
  if (s == nullptr) return "image+" + HexNumber(address - t.image->Base());
  return section + "+" + HexNumber(address - t.image->Base() - s->virtual_address);
}

std::string CodeBytes(const TrapTarget& t, uint64_t rip) {
  std::string out;
  size_t n = CodeAvailable(t, rip);
  const uint8_t* code = t.image->Loaded(rip);
  for (size_t i = 0; i < n && i < 4; i++) {
    char buf[4];
    snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", code[i]);
    out += buf;
  }
  return out;
}

// The registers of the faulting context, for the report.
std::string Registers(const greg_t* g) {
  static const char* const names[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                        "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  std::string out;
  for (unsigned i = 0; i < 16; i++) out += std::string(names[i]) + "=" + HexNumber(uint64_t(g[GprIndex[i]])) + " ";
  return out + "rip=" + HexNumber(uint64_t(g[REG_RIP])) + " rflags=" + HexNumber(uint64_t(g[REG_EFL]));
}

// The fault outcome: recorded, then the run ends. Leaving through the
// runner skips every frame in between, so no string may be alive then: the
// record is made in a call of its own and the run ends after it returned
// (Stop returns only when no run is active; the signal is then passed on).
void RecordFault(const TrapTarget& t, const std::string& at, Exception exception, const std::string& what,
                 const greg_t* g) {
  sim::Event e("image-fault");
  e.Str("at", at);
  e.Str("exception", ExceptionName(exception));
  e.Str("registers", Registers(g));
  e.Fault(what);
  t.machine->trace().Add(std::move(e));
}

// The copy whose run is active, for faults outside image code.
const TrapTarget* ActiveTarget() {
  const sim::Runner* active = sim::Runner::Active();
  if (mTargets == nullptr || active == nullptr || !active->Running()) return nullptr;
  for (const TrapTarget& t : *mTargets)
    if (t.runner == active) return &t;
  return nullptr;
}

// The byte at Address when it is image code of T.
bool CodeByte(const TrapTarget& t, uint64_t address, uint8_t* byte) {
  if (!t.image->InCode(address)) return false;
  *byte = *t.image->Loaded(address);
  return true;
}

// Where the instruction that raised a trap starts: the context resumes after
// INT3 (CC or CD 03), ICEBP (F1), INT 4 and the system-call instructions
// (SYSCALL 0F 05, INT 0x80 CD 80), at the faulting instruction otherwise.
uint64_t InstructionStart(const TrapTarget& t, const Fault& f) {
  uint8_t b1 = 0, b2 = 0;
  const bool has1 = CodeByte(t, f.rip - 1, &b1), has2 = CodeByte(t, f.rip - 2, &b2);
  switch (f.exception) {
    case Exception::Breakpoint:
      if (has1 && b1 == 0xCC) return f.rip - 1;
      return has2 ? f.rip - 2 : f.rip;
    case Exception::Debug:
      return has1 && b1 == 0xF1 ? f.rip - 1 : f.rip;
    case Exception::Overflow:
    case Exception::SystemCall:
      return has2 ? f.rip - 2 : f.rip;
    default:
      return f.rip;
  }
}

// Which TrapTarget holds the instruction: the context's RIP, or just before
// it for a trap at the end of a section.
const TrapTarget* TargetOfFault(const Fault& f) {
  if (const TrapTarget* t = TargetWithCode(f.rip)) return t;
  const bool trap = f.exception == Exception::Breakpoint || f.exception == Exception::Debug ||
                    f.exception == Exception::Overflow || f.exception == Exception::SystemCall;
  if (!trap) return nullptr;
  if (const TrapTarget* t = TargetWithCode(f.rip - 1)) return t;
  return TargetWithCode(f.rip - 2);
}

std::string StackText(const sim::Runner& r, uint64_t address) {
  return "the driver stack of " + std::to_string(r.StackHigh() - r.StackLow()) +
         " bytes is used up (access at " + HexNumber(address) + ", " + HexNumber(r.StackLow() - address) +
         " bytes below it)";
}

// What went wrong, for a fault in image code that is not answered.
std::string FaultText(const TrapTarget& t, const Fault& f, uint64_t at) {
  switch (f.exception) {
    case Exception::Breakpoint: return "breakpoint (INT3)";
    case Exception::Debug: return at != f.rip ? "debug trap (ICEBP)" : "debug trap (single step: the trap flag is set)";
    case Exception::DivideError: return "divide error";
    case Exception::Overflow: return "overflow trap (INT 4)";
    case Exception::InvalidOpcode: return "invalid instruction (" + CodeBytes(t, at) + ")";
    case Exception::GeneralProtection: return "privileged instruction not modelled (" + CodeBytes(t, at) + ")";
    case Exception::PageFault:
      return "page fault at " + HexNumber(f.address) + (f.write ? " (write)" : " (read)");
    case Exception::StackOverflow: return StackText(*t.runner, f.address);
    case Exception::FloatingPoint: return "floating-point exception";
    case Exception::AlignmentCheck: return "alignment check (an unaligned access with EFLAGS.AC set)";
    case Exception::SystemCall:
      return "system call " + std::to_string(f.syscall) + " from image code (not passed to the host)";
    case Exception::InstructionFetch: return "execution of " + HexNumber(f.address) + ", which is not code";
    case Exception::Other: break;
  }
  return "signal " + std::to_string(f.signal);
}

void EndWithImageFault(const TrapTarget& t, const Fault& f, greg_t* g) {
  const uint64_t at = InstructionStart(t, f);
  RecordFault(t, Where(t, at), f.exception, FaultText(t, f, at) + t.image->UnrelocatedNote(), g);
  t.runner->Stop(sim::Outcome::Fault);
}

bool OnImageFault(const TrapTarget& t, const Fault& f, greg_t* g) {
  switch (f.exception) {
    case Exception::GeneralProtection:
      if (AnswerTrapSite(t, g) || EmulatePrivileged(t, g)) return true;
      break;
    case Exception::PageFault:
      if (EmulateMemoryAccess(t, g, f.address)) return true;
      break;
    case Exception::InvalidOpcode:  // a site's HLT under valgrind
      if (AnswerTrapSite(t, g)) return true;
      break;
    case Exception::Other:
      return false;
    default:
      break;
  }
  EndWithImageFault(t, f, g);
  return false;  // no run to end
}

// The call instruction before a return address in image code, when there is
// one: E8 rel32, FF /2 through a register, a base with or without a
// displacement, or RIP-relative.
bool CallBefore(const TrapTarget& t, uint64_t ret, uint64_t* call) {
  for (unsigned length : {5u, 6u, 2u, 3u, 7u, 4u}) {
    uint8_t op = 0, modrm = 0;
    if (!CodeByte(t, ret - length, &op) || !t.image->InCode(ret - 1)) continue;
    if (length == 5 && op == 0xE8) return *call = ret - 5, true;
    if (op == 0xFF && CodeByte(t, ret - length + 1, &modrm) && ((modrm >> 3) & 7) == 2) return *call = ret - length, true;
    if (length >= 3 && (op & 0xF0) == 0x40 && CodeByte(t, ret - length + 1, &op) && op == 0xFF &&
        CodeByte(t, ret - length + 2, &modrm) && ((modrm >> 3) & 7) == 2)
      return *call = ret - length, true;
  }
  return false;
}

// A jump or call from image code to memory that is not code: the address
// jumped to, and the call that went there when the return address on top of
// the driver stack tells it.
bool EndWithWildJump(const Fault& f, greg_t* g) {
  const TrapTarget* active = ActiveTarget();
  if (active == nullptr) return false;
  const sim::Runner& r = *active->runner;
  const uint64_t rsp = static_cast<uint64_t>(g[REG_RSP]);
  uint64_t ret = 0, call = 0;
  const TrapTarget* caller = nullptr;
  if (rsp >= r.StackLow() && rsp + 8 <= r.StackHigh()) {
    ret = *reinterpret_cast<const uint64_t*>(rsp);
    caller = TargetWithCode(ret);
    if (caller != nullptr && !CallBefore(*caller, ret, &call)) caller = nullptr;
  }
  std::string what = "execution of " + HexNumber(f.rip);
  if (const TrapTarget* data = TargetContaining(f.rip)) {
    what += " (" + Where(*data, f.rip) + ", outside the image's code)";
  } else {
    what += ", which is not mapped executable";
  }
  if (caller != nullptr) {
    what += ", called from " + Where(*caller, call);
    RecordFault(*caller, Where(*caller, call), f.exception, what, g);
  } else {
    RecordFault(*active, HexNumber(f.rip), f.exception, what, g);
  }
  active->runner->Stop(sim::Outcome::Fault);
  return false;
}

// Faults outside image code: the host clock and CPUID while they fault for
// the image, flags image code left set, and the ends of a run that host code
// cannot go on from (the driver stack used up, a jump to no code).
bool OnHostFault(const Fault& f, greg_t* g) {
  const TrapTarget* active = ActiveTarget();
  switch (f.exception) {
    case Exception::GeneralProtection:
      return HostClock(f.rip, g) || (mCpuidFaulting && HostCpuid(f.rip, g));
    case Exception::Debug:
      // Image code returned or called the firmware with the trap flag set.
      if (active == nullptr || f.code != TRAP_TRACE) return false;
      g[REG_EFL] &= ~static_cast<greg_t>(FlagTrap);
      return true;
    case Exception::AlignmentCheck:
      // Likewise with EFLAGS.AC: host code is not written for it.
      g[REG_EFL] &= ~static_cast<greg_t>(FlagAlignmentCheck);
      return true;
    case Exception::StackOverflow:
      if (active == nullptr) return false;
      RecordFault(*active, "host code " + HexNumber(f.rip), f.exception,
                  StackText(*active->runner, f.address) + " in host code called by the image", g);
      active->runner->Stop(sim::Outcome::Fault);
      return false;
    case Exception::InstructionFetch:
      return EndWithWildJump(f, g);
    default:
      return false;
  }
}

// The engine's two claims while image copies are loaded: a fault of image
// code is the image's whether answered or not; host code's come after every
// other claimant's.
bool ClaimImageFault(void*, int sig, siginfo_t* info, ucontext_t* context) {
  if (ClaimCoverageTrap(sig, *info, *context)) return true;
  const Fault f = ClassifyFault(sig, *info, *context);
  const TrapTarget* t = TargetOfFault(f);
  return t != nullptr && OnImageFault(*t, f, context->uc_mcontext.gregs);
}

bool ClaimHostFault(void*, int sig, siginfo_t* info, ucontext_t* context) {
  const Fault f = ClassifyFault(sig, *info, *context);
  return TargetOfFault(f) == nullptr && OnHostFault(f, context->uc_mcontext.gregs);
}

void Install() {
  sim::ClaimFaults(sim::FaultRank::Engine, ClaimImageFault, nullptr);
  sim::ClaimFaults(sim::FaultRank::HostFault, ClaimHostFault, nullptr);
  InstallSyscallFilter();
  int tsc = PR_TSC_ENABLE;
  if (prctl(PR_GET_TSC, &tsc, 0, 0, 0) == 0) mOldTsc = tsc;
  prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  mCpuidFaulting = CpuidFaultingWorks() && SetCpuidFaulting(true);
}

void Uninstall() {
  if (mCpuidFaulting) SetCpuidFaulting(false);
  mCpuidFaulting = false;
  prctl(PR_SET_TSC, mOldTsc, 0, 0, 0);
  sim::ReleaseFaults(ClaimHostFault, nullptr);
  sim::ReleaseFaults(ClaimImageFault, nullptr);
}

}  // namespace

void RegisterTrapTarget(const TrapTarget& target) {
  if (mTargets == nullptr) mTargets = new std::vector<TrapTarget>();
  if (mTargets->empty()) Install();
  mTargets->push_back(target);
}

void UnregisterTrapTarget(const MappedImage* image) {
  if (mTargets == nullptr) return;
  for (size_t i = 0; i < mTargets->size(); i++) {
    if ((*mTargets)[i].image == image) {
      mTargets->erase(mTargets->begin() + static_cast<long>(i));
      break;
    }
  }
  if (mTargets->empty()) Uninstall();
}

}  // namespace image
