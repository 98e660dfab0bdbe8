#include "image/engine/trap_emulation.h"

#include <sys/prctl.h>

#include "image/engine/cpu_faulting.h"
#include "image/engine/trap_registers.h"
#include "image/engine/x86_decode.h"
#include "sim/machine/registers.h"

namespace image {
namespace {

constexpr unsigned MaxInstructionLength = 15;

}  // namespace

// Readable code bytes from RIP up to the end of its section.
size_t CodeAvailable(const TrapTarget& t, uint64_t rip) {
  size_t n = 0;
  while (n < MaxInstructionLength && t.image->InCode(rip, n + 1)) n++;
  return n;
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

namespace {

// CPUID in image code, answered by the machine (its leaves and the
// simulator's private one, which also returns SI).
void AnswerCpuid(const TrapTarget& t, greg_t* g) {
  CpuidRegisters r{};
  r.Eax = static_cast<uint32_t>(GetGpr(g, 0, 32));
  r.Ebx = static_cast<uint32_t>(GetGpr(g, 3, 32));
  r.Ecx = static_cast<uint32_t>(GetGpr(g, 1, 32));
  r.Si = static_cast<uint16_t>(GetGpr(g, 6, 16));
  t.runner->EnterAccess(sim::Runner::Reach::RegistersOnly);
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

}  // namespace

// False when the instruction is not one the machine answers (a fault).
bool EmulatePrivileged(const TrapTarget& t, greg_t* g) {
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  const size_t available = CodeAvailable(t, rip);
  const uint8_t* code = t.image->Loaded(rip);
  if (available >= 2 && code[0] == 0x0F && code[1] == 0xA2) {
    AnswerCpuid(t, g);
    return true;
  }
  Decoded d = DecodePrivileged(code, available);
  if (d.op == TrapOp::None) return false;
  if ((d.op == TrapOp::ReadCr || d.op == TrapOp::WriteCr) && d.control != 4) return false;
  sim::Machine& m = *t.machine;
  // A stop the machine asks for waits until its frames have returned (they
  // hold strings that leaving through the runner would never free). A port
  // access may reach memory (a debugger's trap reads its text; an SMI runs
  // handlers); the rest touch registers only.
  const bool port = d.op == TrapOp::In || d.op == TrapOp::Out;
  t.runner->EnterAccess(port ? sim::Runner::Reach::Memory : sim::Runner::Reach::RegistersOnly);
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
      if (d.width == 32 && port == sim::hw::DebuggerTrapPort && d.port_in_dx && edx == sim::hw::DebuggerTrapEdx) {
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
  // The instruction is done: step past it. A machine that ended the run
  // left through the runner at LeaveAccess and never gets here, unless no run
  // was active to leave (then the access just returned, as on a hosted copy).
  g[REG_RIP] += d.length;
  t.runner->CheckTimeLimit();
  return true;
}

// A load or store of a device address; false when it is not one.
bool EmulateMemoryAccess(const TrapTarget& t, greg_t* g, uint64_t fault_address) {
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  Decoded d = DecodeMemoryAccess(t.image->Loaded(rip), CodeAvailable(t, rip));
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

// The HLT that stands in for a CPUID or PAUSE site; false anywhere else.
bool AnswerTrapSite(const TrapTarget& t, greg_t* g) {
  const uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  SiteKind kind;
  if (!t.image->SiteAt(rip, kind) || !t.image->Patched(kind)) return false;
  if (kind == SiteKind::Cpuid) {
    AnswerCpuid(t, g);
    return true;
  }
  t.runner->EnterAccess(sim::Runner::Reach::RegistersOnly);
  t.machine->Pause();
  t.runner->LeaveAccess();
  g[REG_RIP] += 2;
  t.runner->CheckTimeLimit();
  return true;
}

}  // namespace image
