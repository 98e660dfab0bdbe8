// The simulated machine, the one face the rest of the simulator sees: the
// port bus and its devices (south-bridge PM registers, ACPI PM1 and GPE0
// blocks, reset control, POST display, UARTs, debugger ports, software-SMI
// ports), memory-mapped devices (PCI Express configuration window,
// memory-mapped UART), MSRs, CR4 and debug registers, CPUID and a virtual
// time-stamp counter. Every access the driver makes is recorded in the trace
// in the order it happens; the machine knows nothing of the firmware. Each
// device lives in a file of its own; their numbers are in registers.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/hosted/hosted_ops.h"
#include "sim/machine/acpi_blocks.h"
#include "sim/machine/debugger_output_header.h"
#include "sim/machine/debugger_ports.h"
#include "sim/machine/machine_config.h"
#include "sim/machine/outcome.h"
#include "sim/machine/pm_registers.h"
#include "sim/machine/post_display.h"
#include "sim/machine/post_stream.h"
#include "sim/machine/q35_board.h"
#include "sim/machine/reset_control.h"
#include "sim/machine/smi_ports.h"
#include "sim/machine/uart.h"
#include "sim/trace/trace.h"

namespace sim {

class Machine {
 public:
  explicit Machine(Trace& trace);  // the trace's clock is this machine's time-stamp counter
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  MachineConfig config;
  // Answers as the board does from now on (q35_board.h).
  void SetBoard(Board board);

  // --- Driver-facing accesses; each is recorded in the trace. Widths in bits (8, 16, 32).
  uint32_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint32_t value);
  uint32_t MmioRead(uint64_t addr, unsigned width);
  void MmioWrite(uint64_t addr, unsigned width, uint32_t value);
  // Whether the whole access falls on a memory-mapped device (not traced).
  bool IsMmio(uint64_t addr, unsigned width) const;
  uint64_t MsrRead(uint32_t msr);
  void MsrWrite(uint32_t msr, uint64_t value);
  uint64_t Cr4Read();
  void Cr4Write(uint64_t value);
  uint64_t DrRead(unsigned reg);
  void DrWrite(unsigned reg, uint64_t value);
  void Cpuid(CpuidRegisters& regs);  // in: EAX, EBX, ECX, SI; out as the instruction leaves them
  uint64_t ReadTsc();
  void Pause();
  // The 32-bit OUT to port 0x99CC with these registers (the engine calls
  // this, not IoWrite, for that instruction).
  void DebuggerTrap(uint32_t edx, uint32_t eax, uint32_t ebx);

  // --- Ending a run. The handler is called after the event that ends the
  // run is recorded and the machine's state is complete; the engine's handler
  // does not return. Without a handler the outcome is kept and the access
  // returns normally.
  void SetStopHandler(std::function<void(Outcome, const std::string& why)> handler);
  // Ends the run for a machine this one stands for (the QEMU engine's
  // machine is QEMU's): as if this machine had seen it, nothing recorded.
  void EndRun(Outcome o, const std::string& why) { Stop(o, why); }
  std::optional<Outcome> StoppedWith() const { return stopped_; }
  const std::string& StopReason() const { return stop_reason_; }
  void ClearStop();

  // --- SMIs. A write of the software-SMI command port (0xB2; a 16-bit write
  // there fills the data port 0xB3 too) raises an SMI: once the write is
  // recorded the handler gets the command and data bytes. The machine only
  // raises it; whoever set the handler decides what an SMI runs. Without a
  // handler the write is just recorded.
  void SetSmiHandler(std::function<void(uint8_t command, uint8_t data)> handler);

  // The ops table hosted driver copies are bound to (Context = this).
  const HostedMachineOps* HostedOps() const { return &ops_; }

  Trace& trace() { return trace_; }

  // --- Set-up and observation (not traced).
  uint8_t& PmRegister(uint8_t index) { return pm_.regs[index]; }
  uint8_t PmIndex() const { return pm_.index; }
  uint16_t Pm1EventBase() const;    // PM registers 0x60/0x61
  uint16_t Pm1ControlPort() const;  // PM registers 0x62/0x63
  uint16_t Gpe0Base() const;        // PM registers 0x68/0x69
  uint16_t& Pm1Status() { return acpi_.pm1_status; }
  uint16_t& Pm1Enable() { return acpi_.pm1_enable; }
  uint16_t& Pm1Control() { return acpi_.pm1_control; }
  uint32_t& Gpe0Status() { return acpi_.gpe0_status; }
  uint32_t& Gpe0Enable() { return acpi_.gpe0_enable; }
  uint8_t ResetControl() const { return reset_.value; }

  void SetMsr(uint32_t msr, uint64_t value) { msrs_[msr] = value; }
  std::optional<uint64_t> GetMsr(uint32_t msr) const;
  void EraseMsr(uint32_t msr) { msrs_.erase(msr); }

  // CPUID answers per leaf (the sub-leaf is not looked at); unknown leaves answer zeros.
  void SetCpuid(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
  void EraseCpuid(uint32_t leaf) { cpuid_.erase(leaf); }
  // Sets the extended family (bits 27..20 of leaf 0x80000001 EAX), keeping the other bits.
  void SetExtendedFamily(uint8_t family);

  uint64_t& Cr4() { return cr4_; }
  uint64_t& Dr(unsigned reg) { return dr_[reg & 7]; }

  // PCI configuration registers, 32 bits at a 4-byte aligned register offset.
  void SetPciConfig(unsigned bus, unsigned dev, unsigned fn, unsigned reg, uint32_t value);
  std::optional<uint32_t> GetPciConfig(unsigned bus, unsigned dev, unsigned fn, unsigned reg) const;

  // The clock: the counter, and what moves it (by default the costs of
  // config.clock; null goes back to them).
  uint64_t& Tsc() { return tsc_; }
  void SetClockModel(std::unique_ptr<ClockModel> model) { clock_model_ = std::move(model); }
  uint64_t TscReads() const { return tsc_reads_; }
  uint64_t Pauses() const { return pauses_; }

  uint32_t PostDisplay() const { return post_.display; }  // the four-byte display on port 0x80
  uint16_t PortE0() const { return post_.extended; }
  const std::vector<std::string>& PostMessages() const { return stream_.messages; }  // complete stream messages
  bool PostMessageOpen() const { return stream_.open; }
  const std::string& PostPartial() const { return stream_.text; }  // bytes of an unfinished message

  UartState& IoUart() { return io_uart_; }
  UartState& MmioUart() { return mmio_uart_; }

  const std::vector<DebuggerTrapRecord>& DebuggerTraps() const { return traps_; }
  const std::vector<uint16_t>& DebuggerPortWrites() const { return debugger_ports_.notices; }  // writes to 0xFFED

 private:
  // One stretch of ports on the bus: a fixed base, or one that moves with
  // the configuration or the PM registers.
  struct PortWindow {
    uint16_t fixed;
    uint16_t (*moving)(const Machine&);  // null: the base is fixed
    unsigned size;
    PortDevice* device;
    unsigned first_offset;  // the device's offset of the window's first port
  };
  void WirePorts();
  // The device that decodes the port and the port's offset on it (null: none).
  PortDevice* DecodePort(uint16_t port, unsigned& offset) const;
  void Stop(Outcome o, const std::string& why);
  uint64_t Stamp(const Event& e);  // the trace's clock
  void FaultEvent(Event e, const std::string& why);

  bool MmioDecode(uint64_t addr, unsigned width, bool& pci, uint64_t& offset) const;
  // Decodes a read or write and checks it fits the device: false, with the
  // fault recorded from `e`, when it does not.
  bool MmioAccess(Event& e, uint64_t addr, unsigned width, bool& pci, uint64_t& offset);
  bool DebuggerArmed() const;

  Trace& trace_;
  std::function<void(Outcome, const std::string&)> stop_handler_;
  std::optional<Outcome> stopped_;
  std::string stop_reason_;
  std::function<void(uint8_t, uint8_t)> smi_handler_;
  HostedMachineOps ops_;

  // Port-bus devices (the windows point at them).
  PmRegisterFile pm_;
  AcpiRegisters acpi_;
  AcpiBlock pm1_event_block_;
  Pm1ControlBlock pm1_control_block_;
  AcpiBlock gpe0_block_;
  ResetControlRegister reset_;
  PostDisplayPorts post_;
  PostStream stream_;
  UartState io_uart_, mmio_uart_;
  PortUart io_uart_port_;
  SmiPorts smi_;
  DebuggerPorts debugger_ports_;
  Q35PmPorts q35_pm_{pm_};
  Q35DmaChannels q35_dma_;
  Q35ResetControl q35_reset_{pm_};
  std::vector<PortWindow> ports_;  // in decode order: the first that holds the port decodes it

  std::map<uint32_t, uint64_t> msrs_;
  std::map<uint32_t, CpuidRegisters> cpuid_;
  std::map<uint64_t, uint32_t> pci_;  // key: bus<<20 | dev<<15 | fn<<12 | reg (aligned)
  uint64_t cr4_ = 0;
  uint64_t dr_[8] = {};
  uint64_t tsc_ = 0;
  CostClock cost_clock_{config.clock};
  std::unique_ptr<ClockModel> clock_model_;
  uint64_t tsc_reads_ = 0, pauses_ = 0;

  std::vector<DebuggerTrapRecord> traps_;
};

}  // namespace sim
