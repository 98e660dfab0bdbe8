// The simulated machine: the port bus and its devices (south-bridge PM
// registers, ACPI PM1 and GPE0 blocks, reset control, POST display, UARTs,
// debugger port, software-SMI ports), memory-mapped devices (PCI Express configuration window,
// memory-mapped UART), MSRs, CR4 and debug registers, CPUID and a virtual
// time-stamp counter. Every access the driver makes is recorded in the trace
// in the order it happens; the machine knows nothing of the firmware.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/hosted/hosted_ops.h"
#include "sim/trace/trace.h"

namespace sim {

// How a run ended. The machine produces the reset, power-off, error-stop and
// fault outcomes; the engine adds returned and time-limit.
// NotDispatched is the firmware's, not the machine's: a run in which a
// volume's file was never dispatched (the boot went on without it).
enum class Outcome { Returned, ColdReset, WarmReset, FullReset, PowerOff, ErrorStop, Fault, TimeLimit, NotDispatched };
const char* OutcomeName(Outcome o);  // "returned", "cold-reset", ..., "time-limit", "not-dispatched"
// The last outcome: every list of outcome names runs up to it, so a new one
// is listed, accepted and named in messages at once.
constexpr Outcome LastOutcome = Outcome::NotDispatched;

struct MachineConfig {
  // Ticks the time-stamp counter advances on every read: a 2.5 s wait at
  // 3600 MHz (9e9 ticks) then takes about 90 reads.
  uint64_t tsc_step = 100000000;
  // Full cycles of six POST values an error stop shows before the run ends.
  unsigned error_stop_cycles = 2;
  // Answer the simulator's private CPUID leaf (0xBACCD00B with EBX = 2) with SI = 1.
  bool simulator_cpuid = false;
  // Port of the POST-port stream (start marker, bytes, end marker).
  uint16_t post_stream_port = 0x80;
  // I/O base of the port-mapped 16550 (THR +0, LSR +5, MSR +6).
  uint16_t io_uart_base = 0x3F8;
  // Address of the memory-mapped 16550 (registers 4 bytes apart: THR +0,
  // LSR +0x14, MSR +0x18); it decodes mmio_uart_size bytes, ahead of the
  // PCI Express window.
  uint64_t mmio_uart_base = 0xFEDC9000;
  uint64_t mmio_uart_size = 0x20;
  // The PCI Express configuration window.
  uint64_t pci_window_base = 0xF8000000;
  uint64_t pci_window_size = 0x10000000;
};

// Line-status behaviour of a UART's transmitter: when reads of the line
// status register show bit 5 (transmit holding register empty).
enum class TxReady {
  Always,      // on every read
  AfterReads,  // from the Nth read counted since the last transmitted byte (N = ready_after)
  Never,       // on no read
};

struct UartState {
  TxReady ready = TxReady::Always;
  uint32_t ready_after = 1;
  uint8_t modem_status = 0xB0;       // clear to send, data set ready, carrier detect
  std::vector<uint8_t> transmitted;  // every byte written to the transmit holding register
  uint8_t regs[8] = {};              // the other registers, kept as written
  uint32_t status_reads = 0;         // line-status reads since the last transmitted byte
  std::string Text() const { return std::string(transmitted.begin(), transmitted.end()); }
};

// One debugger trap: the registers and the bytes the debugger received.
struct DebuggerTrapRecord {
  uint32_t edx = 0, eax = 0, ebx = 0;
  std::vector<uint8_t> bytes;
  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

// The fields of a DebuggerOutputHeader that the driver reads or writes.
struct DebuggerHeaderFields {
  uint32_t signature = 0xDB1099CC;
  uint16_t buffer_size = 0;
  uint16_t count = 0;
  uint8_t enabled = 1;
  uint8_t buffered = 0;
  uint64_t filter = 0;
};
// The bytes of a header with its buffer (0x201 + buffer_size bytes, the
// buffer zero); a scenario publishes them as the heap buffer with handle 0xA014.
std::vector<uint8_t> BuildDebuggerOutputHeader(const DebuggerHeaderFields& f);
inline constexpr uint32_t DebuggerOutputHeaderHandle = 0xA014;
inline constexpr size_t DebuggerOutputBufferOffset = 0x201;

class Machine {
 public:
  explicit Machine(Trace& trace);  // the trace's clock is this machine's time-stamp counter
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  MachineConfig config;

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
  uint8_t& PmRegister(uint8_t index) { return pm_[index]; }
  uint8_t PmIndex() const { return pm_index_; }
  uint16_t Pm1EventBase() const;    // PM registers 0x60/0x61
  uint16_t Pm1ControlPort() const;  // PM registers 0x62/0x63
  uint16_t Gpe0Base() const;        // PM registers 0x68/0x69
  uint16_t& Pm1Status() { return pm1_status_; }
  uint16_t& Pm1Enable() { return pm1_enable_; }
  uint16_t& Pm1Control() { return pm1_control_; }
  uint32_t& Gpe0Status() { return gpe0_status_; }
  uint32_t& Gpe0Enable() { return gpe0_enable_; }
  uint8_t ResetControl() const { return reset_control_; }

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
  void ErasePciConfig(unsigned bus, unsigned dev, unsigned fn, unsigned reg);

  uint64_t& Tsc() { return tsc_; }
  uint64_t TscReads() const { return tsc_reads_; }
  uint64_t Pauses() const { return pauses_; }

  uint32_t PostDisplay() const { return post_display_; }  // the four-byte display on port 0x80
  uint16_t PortE0() const { return port_e0_; }
  const std::vector<std::string>& PostMessages() const { return post_messages_; }  // complete stream messages
  bool PostMessageOpen() const { return stream_open_; }
  const std::string& PostPartial() const { return stream_text_; }  // bytes of an unfinished message

  UartState& IoUart() { return io_uart_; }
  UartState& MmioUart() { return mmio_uart_; }

  const std::vector<DebuggerTrapRecord>& DebuggerTraps() const { return traps_; }
  const std::vector<uint16_t>& DebuggerPortWrites() const { return ffed_writes_; }  // 16-bit writes to 0xFFED

 private:
  enum class Dev { None, PmIndex, PmData, ResetCtl, Post80, PortE0, Stream, IoUart, DebugPort, TrapPort,
                   Pm1Event, Pm1Control, Gpe0, SmiPorts };
  Dev Decode(uint16_t port, unsigned& offset) const;
  bool ValidWidth(unsigned width) const { return width == 8 || width == 16 || width == 32; }
  void Stop(Outcome o, const std::string& why);
  void FaultEvent(Event e, const std::string& why);

  uint32_t BlockRead(uint8_t* bytes, unsigned size, unsigned offset, unsigned width) const;
  void BlockWrite(uint8_t* bytes, const uint8_t* w1c, unsigned size, unsigned offset, unsigned width, uint32_t value);
  void PostWrite(unsigned width, uint32_t value);
  void StreamWrite(unsigned width, uint32_t value);
  uint8_t UartRead(UartState& u, unsigned reg);
  void UartWrite(UartState& u, unsigned reg, uint8_t value);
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

  uint8_t pm_[256] = {};
  uint8_t pm_index_ = 0;
  uint16_t pm1_status_ = 0, pm1_enable_ = 0, pm1_control_ = 0;
  uint32_t gpe0_status_ = 0, gpe0_enable_ = 0;
  uint8_t reset_control_ = 0;
  uint8_t smi_ports_[2] = {};  // command, data

  std::map<uint32_t, uint64_t> msrs_;
  std::map<uint32_t, CpuidRegisters> cpuid_;
  std::map<uint64_t, uint32_t> pci_;  // key: bus<<20 | dev<<15 | fn<<12 | reg (aligned)
  uint64_t cr4_ = 0;
  uint64_t dr_[8] = {};
  uint64_t tsc_ = 0;
  uint64_t tsc_reads_ = 0, pauses_ = 0;

  uint32_t post_display_ = 0;
  uint16_t port_e0_ = 0;
  // Error-stop watch: armed by 0xDEAD on 0xE0; follows the 32-bit writes to 0x80.
  bool es_armed_ = false;
  unsigned es_writes_ = 0;  // 32-bit writes to 0x80 since arming
  uint32_t es_code_ = 0;    // the code the first write showed
  uint64_t es_value_ = 0;   // rotating value the next write must show
  unsigned es_step_ = 0;    // position within the current cycle of six

  bool stream_open_ = false;
  std::string stream_text_;
  std::vector<std::string> post_messages_;

  UartState io_uart_, mmio_uart_;
  std::vector<DebuggerTrapRecord> traps_;
  std::vector<uint16_t> ffed_writes_;
};

}  // namespace sim
