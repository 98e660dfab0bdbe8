// The processor's registers the driver reaches: MSRs (only those the
// machine has; any other faults as the processor would), CR4 and the debug
// registers DR0..DR3, DR6 and DR7.
#include <string>

#include "sim/machine/machine.h"
#include "sim/trace/hex.h"

namespace sim {

namespace {
bool DebugRegisterExists(unsigned reg) { return reg <= 3 || reg == 6 || reg == 7; }
}  // namespace

std::optional<uint64_t> Machine::GetMsr(uint32_t msr) const {
  auto it = msrs_.find(msr);
  if (it == msrs_.end()) return std::nullopt;
  return it->second;
}

uint64_t Machine::MsrRead(uint32_t msr) {
  Event e("msr-read");
  e.Hex("msr", msr);
  if (config.msrs == MsrAnswers::Q35) {  // q35's processor under TCG: 0, no fault
    trace_.Add(std::move(e.Hex("value", 0)));
    return 0;
  }
  auto it = msrs_.find(msr);
  if (it == msrs_.end()) {
    FaultEvent(std::move(e), "general-protection fault: no MSR " + HexNumber(msr));
    return 0;
  }
  trace_.Add(std::move(e.Hex("value", it->second)));
  return it->second;
}

void Machine::MsrWrite(uint32_t msr, uint64_t value) {
  Event e("msr-write");
  e.Hex("msr", msr).Hex("value", value);
  if (config.msrs == MsrAnswers::Q35) {  // q35's processor under TCG drops it
    trace_.Add(std::move(e));
    return;
  }
  auto it = msrs_.find(msr);
  if (it == msrs_.end()) {
    FaultEvent(std::move(e), "general-protection fault: no MSR " + HexNumber(msr));
    return;
  }
  it->second = value;
  trace_.Add(std::move(e));
}

uint64_t Machine::Cr4Read() {
  trace_.Add(std::move(Event("cr4-read").Hex("value", cr4_)));
  return cr4_;
}

void Machine::Cr4Write(uint64_t value) {
  cr4_ = value;
  trace_.Add(std::move(Event("cr4-write").Hex("value", value)));
}

uint64_t Machine::DrRead(unsigned reg) {
  Event e("dr-read");
  e.Int("reg", reg);
  if (!DebugRegisterExists(reg)) {
    FaultEvent(std::move(e), "no debug register DR" + std::to_string(reg));
    return 0;
  }
  trace_.Add(std::move(e.Hex("value", dr_[reg])));
  return dr_[reg];
}

void Machine::DrWrite(unsigned reg, uint64_t value) {
  Event e("dr-write");
  e.Int("reg", reg).Hex("value", value);
  if (!DebugRegisterExists(reg)) {
    FaultEvent(std::move(e), "no debug register DR" + std::to_string(reg));
    return;
  }
  dr_[reg] = value;
  trace_.Add(std::move(e));
}

}  // namespace sim
