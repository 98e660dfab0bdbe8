// CPUID: the answers a scenario set per leaf, and the simulator's private
// leaf, which answers in SI.
#include "sim/machine/machine.h"
#include "sim/machine/registers.h"

namespace sim {

void Machine::SetCpuid(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  cpuid_[leaf] = CpuidRegisters{eax, ebx, ecx, edx, 0};
}

void Machine::SetExtendedFamily(uint8_t family) {
  CpuidRegisters& r = cpuid_[hw::ExtendedSignatureLeaf];
  r.Eax = (r.Eax & ~hw::ExtendedFamilyMask) | (uint32_t(family) << hw::ExtendedFamilyShift);
}

void Machine::Cpuid(CpuidRegisters& regs) {
  uint32_t leaf = regs.Eax, ebx_in = regs.Ebx, ecx_in = regs.Ecx;
  auto it = cpuid_.find(leaf);
  CpuidRegisters out = it == cpuid_.end() ? CpuidRegisters{0, 0, 0, 0, 0} : it->second;
  out.Si = regs.Si;  // the instruction never writes SI
  if (leaf == hw::SimulatorLeaf && ebx_in == hw::SimulatorLeafEbx && config.simulator_cpuid) out.Si = 1;
  regs = out;
  Event e("cpuid");
  e.Hex("leaf", leaf).Hex("ebx-in", ebx_in).Hex("ecx-in", ecx_in);
  e.Hex("eax", out.Eax).Hex("ebx", out.Ebx).Hex("ecx", out.Ecx).Hex("edx", out.Edx).Int("si", out.Si);
  trace_.Add(std::move(e));
}

}  // namespace sim
