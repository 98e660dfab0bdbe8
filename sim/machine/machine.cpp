// The machine as a whole: its power-on state, how a run ends (the stop
// handler and the fault event every device's refusal records) and the ops
// table hosted driver copies reach it through.
#include "sim/machine/machine.h"

#include "sim/machine/registers.h"

namespace sim {

namespace {

// The context must be the Machine pointer that the constructor stores in ops_, as these functions
// cast it back unchecked.
uint32_t OpsIoRead(void* c, uint16_t port, unsigned width) { return static_cast<Machine*>(c)->IoRead(port, width); }
void OpsIoWrite(void* c, uint16_t port, unsigned width, uint32_t v) { static_cast<Machine*>(c)->IoWrite(port, width, v); }
uint32_t OpsMmioRead(void* c, uint64_t a, unsigned width) { return static_cast<Machine*>(c)->MmioRead(a, width); }
void OpsMmioWrite(void* c, uint64_t a, unsigned width, uint32_t v) { static_cast<Machine*>(c)->MmioWrite(a, width, v); }
uint64_t OpsMsrRead(void* c, uint32_t msr) { return static_cast<Machine*>(c)->MsrRead(msr); }
void OpsMsrWrite(void* c, uint32_t msr, uint64_t v) { static_cast<Machine*>(c)->MsrWrite(msr, v); }
uint64_t OpsCr4Read(void* c) { return static_cast<Machine*>(c)->Cr4Read(); }
void OpsCr4Write(void* c, uint64_t v) { static_cast<Machine*>(c)->Cr4Write(v); }
uint64_t OpsDrRead(void* c, unsigned reg) { return static_cast<Machine*>(c)->DrRead(reg); }
void OpsDrWrite(void* c, unsigned reg, uint64_t v) { static_cast<Machine*>(c)->DrWrite(reg, v); }
void OpsCpuid(void* c, CpuidRegisters* r) { static_cast<Machine*>(c)->Cpuid(*r); }
uint64_t OpsReadTsc(void* c) { return static_cast<Machine*>(c)->ReadTsc(); }
void OpsPause(void* c) { static_cast<Machine*>(c)->Pause(); }
void OpsDebuggerTrap(void* c, uint32_t edx, uint32_t eax, uint32_t ebx) {
  static_cast<Machine*>(c)->DebuggerTrap(edx, eax, ebx);
}

}  // namespace

Machine::Machine(Trace& trace)
    : trace_(trace),
      pm1_event_block_("the PM1 event block", {{&acpi_.pm1_status, 2, true}, {&acpi_.pm1_enable, 2, false}}),
      pm1_control_block_(acpi_, pm_),
      gpe0_block_("the GPE0 block", {{&acpi_.gpe0_status, 4, true}, {&acpi_.gpe0_enable, 4, false}}),
      reset_(pm_),
      post_(config),
      io_uart_port_(io_uart_) {
  trace_.SetClock([this](const Event& e) { return Stamp(e); });
  ops_ = HostedMachineOps{this,        OpsIoRead, OpsIoWrite, OpsMmioRead, OpsMmioWrite, OpsMsrRead,
                          OpsMsrWrite, OpsCr4Read, OpsCr4Write, OpsDrRead, OpsDrWrite, OpsCpuid,
                          OpsReadTsc,  OpsPause,  OpsDebuggerTrap};
  WirePorts();
  // ACPI blocks at their usual places; the next reset is a warm one.
  uint8_t* pm = pm_.regs;
  pm[hw::PmPm1EventBlock] = 0x00, pm[hw::PmPm1EventBlock + 1] = 0x08;      // 0x800
  pm[hw::PmPm1ControlBlock] = 0x04, pm[hw::PmPm1ControlBlock + 1] = 0x08;  // 0x804
  pm[hw::PmGpe0Block] = 0x20, pm[hw::PmGpe0Block + 1] = 0x08;              // 0x820
  pm[hw::PmResetConfig] = 0;

  // One processor: configuration window at its usual base with 256 buses
  // (2^8 in bits 5..2, enabled in bit 0), running in P0 at 3600 MHz
  // (frequency id 0x90, divisor 8), P1 2400 MHz, P2 1600 MHz, P3..P7 not enabled.
  msrs_[hw::MsrMmioConfig] = config.pci_window_base | (8u << 2) | 1u;
  msrs_[hw::MsrPStateStatus] = 0;
  msrs_[hw::MsrPStateDef0 + 0] = hw::PStateEnabled | (8u << 8) | 0x90;
  msrs_[hw::MsrPStateDef0 + 1] = hw::PStateEnabled | (8u << 8) | 0x60;
  msrs_[hw::MsrPStateDef0 + 2] = hw::PStateEnabled | (8u << 8) | 0x40;
  for (uint32_t n = 3; n < hw::PStateCount; n++) msrs_[hw::MsrPStateDef0 + n] = 0;
  msrs_[hw::MsrDebugExtension] = 0;

  SetCpuid(hw::ExtendedMaxLeaf, 0x80000008, 0, 0, 0);
  SetCpuid(hw::ExtendedSignatureLeaf, 0x00800F12, 0, 0, 0);  // extended family 8, base family 0xF

  SetPciConfig(0, 0x18, 4, 0x15C, 0);  // no boost states
}

Machine::~Machine() { trace_.SetClock(nullptr); }

void Machine::SetStopHandler(std::function<void(Outcome, const std::string&)> handler) {
  stop_handler_ = std::move(handler);
}

// Clears only the recorded stop. Device state stays as it was, including the reset control value
// that the next edge is measured against.
void Machine::ClearStop() {
  stopped_.reset();
  stop_reason_.clear();
}

// A later stop replaces the recorded outcome and reason. The state is set before the handler runs,
// so the handler can already see it. If the handler returns, so does this call, and the access
// that caused the stop carries on.
void Machine::Stop(Outcome o, const std::string& why) {
  stopped_ = o;
  stop_reason_ = why;
  if (stop_handler_) stop_handler_(o, why);
}

// The event is recorded before the stop, so the trace already holds the faulting access when the
// handler runs. It is moved from, so callers must not use it afterwards.
void Machine::FaultEvent(Event e, const std::string& why) {
  e.Fault(why);
  trace_.Add(std::move(e));
  Stop(Outcome::Fault, why);
}

}  // namespace sim
