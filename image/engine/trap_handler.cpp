// The handlers run on the stack of the faulting code (the runner's driver
// stack). The machine may end the run from inside them: its stop handler
// leaves through siglongjmp to the runner, which restores the signal mask.
#include "image/engine/trap_handler.h"

#include <sys/prctl.h>
#include <sys/ucontext.h>
#include <ucontext.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/engine/x86_decode.h"
#include "sim/engine/unloaded_copy.h"

namespace image {
namespace {

constexpr uint16_t DebuggerTrapPort = 0x99CC;
constexpr uint32_t DebuggerTrapEdx = 0xC0BF99CC;
constexpr unsigned MaxInstructionLength = 15;

std::vector<TrapTarget>* mTargets = nullptr;
struct sigaction mOldSegv {};
struct sigaction mOldIll {};
int mOldTsc = PR_TSC_ENABLE;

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

// The fault outcome: recorded, then the run ends. Leaving through the
// runner skips every frame in between, so no string may be alive then: the
// record is made in a call of its own and the run ends after it returned.
void RecordFault(const TrapTarget& t, uint64_t rip, const std::string& what) {
  sim::Event e("image-fault");
  e.Str("at", Where(t, rip));
  e.Fault(what);
  t.machine->trace().Add(std::move(e));
}
// Returns only when no run is active (the caller then passes the signal on).
#define END_WITH_FAULT(t, rip, what)        \
  do {                                       \
    RecordFault((t), (rip), (what));         \
    (t).runner->Stop(sim::Outcome::Fault);   \
  } while (0)

// Lets the previous handler (or the default action) see the signal: the
// faulting instruction runs again once this handler returns.
void PassOn(int sig) {
  sigaction(sig, sig == SIGSEGV ? &mOldSegv : &mOldIll, nullptr);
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

void EmulatePrivileged(const TrapTarget& t, greg_t* g) {
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  Decoded d = DecodePrivileged(reinterpret_cast<const uint8_t*>(rip), CodeAvailable(t, rip));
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
    case TrapOp::ReadCr:
      if (d.control != 4) {
        END_WITH_FAULT(t, rip, "read of CR" + std::to_string(d.control) + " is not modelled");
        return;
      }
      SetGpr(g, d.gpr, 64, m.Cr4Read());
      break;
    case TrapOp::WriteCr:
      if (d.control != 4) {
        END_WITH_FAULT(t, rip, "write of CR" + std::to_string(d.control) + " is not modelled");
        return;
      }
      m.Cr4Write(GetGpr(g, d.gpr, 64));
      break;
    case TrapOp::ReadDr:
      SetGpr(g, d.gpr, 64, m.DrRead(d.control));
      break;
    case TrapOp::WriteDr:
      m.DrWrite(d.control, GetGpr(g, d.gpr, 64));
      break;
    default:
      END_WITH_FAULT(t, rip, "privileged instruction not modelled (" + CodeBytes(t, rip) + ")");
      return;
  }
  t.runner->LeaveAccess();
  // A machine that ended the run without a handler to leave through: the
  // instruction is not completed (the run is over).
  g[REG_RIP] += d.length;
  t.runner->CheckTimeLimit();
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

void OnSegv(int sig, siginfo_t* info, void* context) {
  // A touch of an unloaded copy is the run's fault, whoever touches it.
  if (sim::EndRunOnUnloadedTouch(info, context)) return;
  greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  const TrapTarget* t = TargetWithCode(rip);
  if (info->si_code == SI_KERNEL) {
    // A privileged instruction (si_addr is 0 for these).
    if (t != nullptr) return EmulatePrivileged(*t, g);
    if (HostClock(rip, g)) return;
  } else if (t != nullptr) {
    uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
    if (EmulateMemoryAccess(*t, g, address)) return;
    END_WITH_FAULT(*t, rip, "page fault at " + Hex(address));
  } else if (const TrapTarget* data = TargetContaining(rip)) {
    END_WITH_FAULT(*data, rip, "execution outside the image's code");
  }
  PassOn(sig);
}

void OnIll(int sig, siginfo_t*, void* context) {
  greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  const TrapTarget* t = TargetWithCode(rip);
  SiteKind kind;
  if (t != nullptr && t->image->SiteAt(rip, kind)) {
    if (kind == SiteKind::Cpuid) {
      CpuidRegisters r{};
      r.Eax = static_cast<uint32_t>(GetGpr(g, 0, 32));
      r.Ebx = static_cast<uint32_t>(GetGpr(g, 3, 32));
      r.Ecx = static_cast<uint32_t>(GetGpr(g, 1, 32));
      r.Si = static_cast<uint16_t>(GetGpr(g, 6, 16));
      t->machine->Cpuid(r);
      SetGpr(g, 0, 32, r.Eax);
      SetGpr(g, 3, 32, r.Ebx);
      SetGpr(g, 1, 32, r.Ecx);
      SetGpr(g, 2, 32, r.Edx);
      SetGpr(g, 6, 16, r.Si);
    } else {
      t->machine->Pause();
    }
    g[REG_RIP] += 2;
    t->runner->CheckTimeLimit();
    return;
  }
  if (t != nullptr) END_WITH_FAULT(*t, rip, "invalid instruction (" + CodeBytes(*t, rip) + ")");
  PassOn(sig);
}

void Install() {
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGALRM);  // the time limit waits until a trap is answered
  sa.sa_sigaction = OnSegv;
  sigaction(SIGSEGV, &sa, &mOldSegv);
  sa.sa_sigaction = OnIll;
  sigaction(SIGILL, &sa, &mOldIll);
  int tsc = PR_TSC_ENABLE;
  if (prctl(PR_GET_TSC, &tsc, 0, 0, 0) == 0) mOldTsc = tsc;
  prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
}

void Uninstall() {
  prctl(PR_SET_TSC, mOldTsc, 0, 0, 0);
  sigaction(SIGSEGV, &mOldSegv, nullptr);
  sigaction(SIGILL, &mOldIll, nullptr);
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
