// The claims run on the alternate signal stack (fault_signals.h), so a driver
// stack that is used up can still be reported. The machine may end the run
// from inside it: its stop handler leaves through siglongjmp to the runner,
// which restores the signal mask.
#include "image/engine/trap_handler.h"

#include <sys/prctl.h>
#include <sys/ucontext.h>
#include <ucontext.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/engine/cpu_faulting.h"
#include "image/engine/fault.h"
#include "image/engine/syscall_filter.h"
#include "image/engine/x86_decode.h"
#include "sim/signals/fault_signals.h"

namespace image {
namespace {

constexpr uint16_t DebuggerTrapPort = 0x99CC;
constexpr uint32_t DebuggerTrapEdx = 0xC0BF99CC;
constexpr unsigned MaxInstructionLength = 15;

constexpr unsigned long long FlagTrap = 1ull << 8, FlagAlignmentCheck = 1ull << 18;

std::vector<TrapTarget>* mTargets = nullptr;
int mOldTsc = PR_TSC_ENABLE;
bool mCpuidFaulting = false;  // on while copies are loaded, when the kernel allows

const int GprIndex[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                          REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

uint64_t& Gpr(greg_t* g, unsigned n) { return reinterpret_cast<uint64_t&>(g[GprIndex[n & 15]]); }

// Writes a result the way the instruction would: 32-bit results clear the
// upper half, 8- and 16-bit ones keep the rest of the register.
void SetGpr(greg_t* g, unsigned n, unsigned width, uint64_t value, bool high_byte = false) {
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

uint64_t GetGpr(greg_t* g, unsigned n, unsigned width, bool high_byte = false) {
  uint64_t r = Gpr(g, high_byte ? n - 4 : n);
  if (high_byte) r >>= 8;
  switch (width) {
    case 8: return r & 0xFF;
    case 16: return r & 0xFFFF;
    case 32: return r & 0xFFFFFFFFull;
    default: return r;
  }
}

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

// Readable code bytes from RIP up to the end of its section.
size_t CodeAvailable(const TrapTarget& t, uint64_t rip) {
  size_t n = 0;
  while (n < MaxInstructionLength && t.image->InCode(rip, n + 1)) n++;
  return n;
}

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Where in the image an address lies, as "section+offset" (stable between
// loads at different addresses).
std::string Where(const TrapTarget& t, uint64_t address) {
  std::string section = t.image->SectionName(address);
  const PeSection* s = t.image->Pe().SectionAt(static_cast<uint32_t>(address - t.image->Base()));
  if (s == nullptr) return "image+" + Hex(address - t.image->Base());
  return section + "+" + Hex(address - t.image->Base() - s->virtual_address);
}

std::string CodeBytes(const TrapTarget& t, uint64_t rip) {
  std::string out;
  size_t n = CodeAvailable(t, rip);
  const uint8_t* code = reinterpret_cast<const uint8_t*>(rip);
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
  for (unsigned i = 0; i < 16; i++) out += std::string(names[i]) + "=" + Hex(static_cast<uint64_t>(g[GprIndex[i]])) + " ";
  return out + "rip=" + Hex(static_cast<uint64_t>(g[REG_RIP])) + " rflags=" + Hex(static_cast<uint64_t>(g[REG_EFL]));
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

// RDTSC and RDTSCP in host code: the real counter, read with the fault
// switched off for the moment.
bool HostClock(uint64_t rip, greg_t* g) {
  const uint8_t* code = reinterpret_cast<const uint8_t*>(rip);
  if (code[0] != 0x0F) return false;
  bool tscp = false;
  if (code[1] == 0x31) {
    tscp = false;
  } else if (code[1] == 0x01 && code[2] == 0xF9) {
    tscp = true;
  } else {
    return false;
  }
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  uint32_t lo, hi, aux = 0;
  if (tscp) {
    __asm__ volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(aux));
  } else {
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  }
  prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  SetGpr(g, 0, 32, lo);
  SetGpr(g, 2, 32, hi);
  if (tscp) SetGpr(g, 1, 32, aux);
  g[REG_RIP] += tscp ? 3 : 2;
  return true;
}

// CPUID in host code while it faults: the real instruction, with the fault
// switched off for the moment.
bool HostCpuid(uint64_t rip, greg_t* g) {
  const uint8_t* code = reinterpret_cast<const uint8_t*>(rip);
  if (code[0] != 0x0F || code[1] != 0xA2) return false;
  SetCpuidFaulting(false);
  uint32_t a = static_cast<uint32_t>(GetGpr(g, 0, 32)), b, c = static_cast<uint32_t>(GetGpr(g, 1, 32)), d;
  __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
  SetCpuidFaulting(true);
  SetGpr(g, 0, 32, a);
  SetGpr(g, 3, 32, b);
  SetGpr(g, 1, 32, c);
  SetGpr(g, 2, 32, d);
  g[REG_RIP] += 2;
  return true;
}

// CPUID in image code, answered by the machine (its leaves and the
// simulator's private one, which also returns SI).
void AnswerCpuid(const TrapTarget& t, greg_t* g) {
  CpuidRegisters r{};
  r.Eax = static_cast<uint32_t>(GetGpr(g, 0, 32));
  r.Ebx = static_cast<uint32_t>(GetGpr(g, 3, 32));
  r.Ecx = static_cast<uint32_t>(GetGpr(g, 1, 32));
  r.Si = static_cast<uint16_t>(GetGpr(g, 6, 16));
  t.runner->EnterAccess();
  t.machine->Cpuid(r);
  t.runner->LeaveAccess();
  SetGpr(g, 0, 32, r.Eax);
  SetGpr(g, 3, 32, r.Ebx);
  SetGpr(g, 1, 32, r.Ecx);
  SetGpr(g, 2, 32, r.Edx);
  SetGpr(g, 6, 16, r.Si);
  g[REG_RIP] += 2;
  t.runner->CheckTimeLimit();
}

// False when the instruction is not one the machine answers (a fault).
bool EmulatePrivileged(const TrapTarget& t, greg_t* g) {
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  const size_t available = CodeAvailable(t, rip);
  const uint8_t* code = reinterpret_cast<const uint8_t*>(rip);
  if (available >= 2 && code[0] == 0x0F && code[1] == 0xA2) {
    AnswerCpuid(t, g);
    return true;
  }
  Decoded d = DecodePrivileged(code, available);
  if (d.op == TrapOp::None) return false;
  if ((d.op == TrapOp::ReadCr || d.op == TrapOp::WriteCr) && d.control != 4) return false;
  sim::Machine& m = *t.machine;
  // A stop the machine asks for waits until its frames have returned (they
  // hold strings that leaving through the runner would never free).
  t.runner->EnterAccess();
  switch (d.op) {
    case TrapOp::In: {
      uint16_t port = d.port_in_dx ? static_cast<uint16_t>(GetGpr(g, 2, 16)) : d.port;
      SetGpr(g, 0, d.width, m.IoRead(port, d.width));
      break;
    }
    case TrapOp::Out: {
      uint16_t port = d.port_in_dx ? static_cast<uint16_t>(GetGpr(g, 2, 16)) : d.port;
      uint32_t value = static_cast<uint32_t>(GetGpr(g, 0, d.width));
      uint32_t edx = static_cast<uint32_t>(GetGpr(g, 2, 32));
      if (d.width == 32 && port == DebuggerTrapPort && d.port_in_dx && edx == DebuggerTrapEdx) {
        m.DebuggerTrap(edx, value, static_cast<uint32_t>(GetGpr(g, 3, 32)));
      } else {
        m.IoWrite(port, d.width, value);
      }
      break;
    }
    case TrapOp::Rdmsr: {
      uint64_t v = m.MsrRead(static_cast<uint32_t>(GetGpr(g, 1, 32)));
      SetGpr(g, 0, 32, v);
      SetGpr(g, 2, 32, v >> 32);
      break;
    }
    case TrapOp::Wrmsr:
      m.MsrWrite(static_cast<uint32_t>(GetGpr(g, 1, 32)), GetGpr(g, 2, 32) << 32 | GetGpr(g, 0, 32));
      break;
    case TrapOp::Rdtsc:
    case TrapOp::Rdtscp: {
      uint64_t v = m.ReadTsc();
      SetGpr(g, 0, 32, v);
      SetGpr(g, 2, 32, v >> 32);
      if (d.op == TrapOp::Rdtscp) SetGpr(g, 1, 32, 0);
      break;
    }
    case TrapOp::ReadCr: SetGpr(g, d.gpr, 64, m.Cr4Read()); break;
    case TrapOp::WriteCr: m.Cr4Write(GetGpr(g, d.gpr, 64)); break;
    case TrapOp::ReadDr: SetGpr(g, d.gpr, 64, m.DrRead(d.control)); break;
    case TrapOp::WriteDr: m.DrWrite(d.control, GetGpr(g, d.gpr, 64)); break;
    default: break;
  }
  t.runner->LeaveAccess();
  // A machine that ended the run without a handler to leave through: the
  // instruction is not completed (the run is over).
  g[REG_RIP] += d.length;
  t.runner->CheckTimeLimit();
  return true;
}

// A load or store of a device address; false when it is not one.
bool EmulateMemoryAccess(const TrapTarget& t, greg_t* g, uint64_t fault_address) {
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  Decoded d = DecodeMemoryAccess(reinterpret_cast<const uint8_t*>(rip), CodeAvailable(t, rip));
  if (d.op != TrapOp::Load && d.op != TrapOp::Store) return false;
  uint64_t address = Gpr(g, d.base) + static_cast<int64_t>(d.disp);
  if (address != fault_address || !t.machine->IsMmio(address, d.width)) return false;
  t.runner->EnterAccess();
  if (d.op == TrapOp::Load) {
    SetGpr(g, d.gpr, d.width, t.machine->MmioRead(address, d.width), d.high_byte);
  } else {
    t.machine->MmioWrite(address, d.width, static_cast<uint32_t>(GetGpr(g, d.gpr, d.width, d.high_byte)));
  }
  t.runner->LeaveAccess();
  g[REG_RIP] += d.length;
  t.runner->CheckTimeLimit();
  return true;
}

// The UD2 that stands in for a CPUID or PAUSE site; false anywhere else.
bool AnswerTrapSite(const TrapTarget& t, greg_t* g) {
  const uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  SiteKind kind;
  if (!t.image->SiteAt(rip, kind) || !t.image->Patched(kind)) return false;
  if (kind == SiteKind::Cpuid) {
    AnswerCpuid(t, g);
    return true;
  }
  t.runner->EnterAccess();
  t.machine->Pause();
  t.runner->LeaveAccess();
  g[REG_RIP] += 2;
  t.runner->CheckTimeLimit();
  return true;
}

// The byte at Address when it is image code of T.
bool CodeByte(const TrapTarget& t, uint64_t address, uint8_t* byte) {
  if (!t.image->InCode(address)) return false;
  *byte = *reinterpret_cast<const uint8_t*>(address);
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
         " bytes is used up (access at " + Hex(address) + ", " + Hex(r.StackLow() - address) +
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
      return "page fault at " + Hex(f.address) + (f.write ? " (write)" : " (read)");
    case Exception::StackOverflow: return StackText(*t.runner, f.address);
    case Exception::FloatingPoint: return "floating-point exception";
    case Exception::AlignmentCheck: return "alignment check (an unaligned access with EFLAGS.AC set)";
    case Exception::SystemCall:
      return "system call " + std::to_string(f.syscall) + " from image code (not passed to the host)";
    case Exception::InstructionFetch: return "execution of " + Hex(f.address) + ", which is not code";
    case Exception::Other: break;
  }
  return "signal " + std::to_string(f.signal);
}

void EndWithImageFault(const TrapTarget& t, const Fault& f, greg_t* g) {
  const uint64_t at = InstructionStart(t, f);
  RecordFault(t, Where(t, at), f.exception, FaultText(t, f, at), g);
  t.runner->Stop(sim::Outcome::Fault);
}

bool OnImageFault(const TrapTarget& t, const Fault& f, greg_t* g) {
  switch (f.exception) {
    case Exception::GeneralProtection:
      if (EmulatePrivileged(t, g)) return true;
      break;
    case Exception::PageFault:
      if (EmulateMemoryAccess(t, g, f.address)) return true;
      break;
    case Exception::InvalidOpcode:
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
  std::string what = "execution of " + Hex(f.rip);
  if (const TrapTarget* data = TargetContaining(f.rip)) {
    what += " (" + Where(*data, f.rip) + ", outside the image's code)";
  } else {
    what += ", which is not mapped executable";
  }
  if (caller != nullptr) {
    what += ", called from " + Where(*caller, call);
    RecordFault(*caller, Where(*caller, call), f.exception, what, g);
  } else {
    RecordFault(*active, Hex(f.rip), f.exception, what, g);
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
      RecordFault(*active, "host code " + Hex(f.rip), f.exception,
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
