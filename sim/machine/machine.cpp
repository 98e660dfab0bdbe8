/*
 * Simulates the hardware a firmware driver touches, from ports and memory-mapped devices to MSRs,
 * debug registers, CPUID and the time stamp counter. Hosted drivers call in through the ops_
 * table, whose functions turn the context pointer back into the Machine. A port or memory access
 * builds a trace event, finds the device, then either updates state and records the event or ends
 * in FaultEvent, which records it and stops the run. Resets, power-off and the error stop reach
 * the same Stop. Software SMIs leave through their own handler, after the write that raised them
 * has been recorded.
 */
#include "sim/machine/machine.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// South-bridge PM register file and the registers in it that locate the ACPI blocks.
constexpr uint16_t PmIndexPort = 0xCD6;
constexpr uint16_t PmDataPort = 0xCD7;
constexpr uint8_t PmResetConfig = 0x10;  // bit 1: the next reset is a cold one
constexpr uint8_t PmResetConfigCold = 1u << 1;
constexpr uint8_t PmPm1EventBlock = 0x60;
constexpr uint8_t PmPm1ControlBlock = 0x62;
constexpr uint8_t PmGpe0Block = 0x68;

// Reset control: a rising edge of the reset bit starts the reset the other bits select.
constexpr uint16_t ResetControlPort = 0xCF9;
constexpr uint8_t ResetSystemBit = 1u << 1;
constexpr uint8_t ResetCpuBit = 1u << 2;
constexpr uint8_t ResetFullBit = 1u << 3;

// PM1 control: sleep enable with sleep type 5 (S5) powers the machine off.
constexpr uint16_t Pm1SleepEnable = 1u << 13;
constexpr uint16_t Pm1SleepTypeMask = 7u << 10;
constexpr uint16_t Pm1SleepTypeS5 = 5u << 10;

// POST display and the error stop's marker.
// Software SMIs: a write of the command port raises an SMI; the data port
// beside it carries one more byte for the handler.
constexpr uint16_t SmiCommandPort = 0xB2;
constexpr uint16_t SmiDataPort = 0xB3;

constexpr uint16_t PostPort = 0x80;
constexpr uint16_t PostPortE0 = 0xE0;
constexpr uint16_t ErrorStopMarker = 0xDEAD;
// The marker sits in the top 16 bits. PostWrite puts the 32-bit code in bits 16 to 47 and leaves
// the low 16 bits zero.
constexpr uint64_t ErrorStopPattern = 0xDEAD000000000000ull;

// POST-port stream framing.
constexpr uint32_t StreamStart = 0x5F535452;
constexpr uint32_t StreamEnd = 0x5F454E44;

// 16550 registers (index) and bits.
constexpr unsigned UartThr = 0, UartLsr = 5, UartMsr = 6;
constexpr uint8_t LsrTransmitterEmpty = 0x60;  // THR empty (bit 5) and transmitter idle (bit 6)

// Debugger channel.
constexpr uint16_t DebuggerTrapPort = 0x99CC;
// Must equal the EDX value the hosted driver passes, because DebuggerTrap faults on a different
// one.
constexpr uint32_t DebuggerTrapEdx = 0xC0BF99CC;
constexpr uint16_t DebuggerPort = 0xFFED;
constexpr uint32_t DebuggerTextLimit = 1u << 20;

// Processor defaults.
constexpr uint32_t MsrMmioConfig = 0xC0010058;
constexpr uint32_t MsrPStateStatus = 0xC0010063;
constexpr uint32_t MsrPStateDef0 = 0xC0010064;
constexpr uint32_t MsrDebugExtension = 0xC001100A;
constexpr uint64_t PStateEnabled = 1ull << 63;
constexpr uint32_t SimulatorLeaf = 0xBACCD00B;
constexpr uint32_t SimulatorLeafEbx = 2;

// Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. Width 8 gives
// 0xFF, width 16 gives 0xFFFF.
uint32_t WidthMask(unsigned width) { return width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1); }

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// n must be 1 to 63, since 0 would shift right by 64, which is undefined. The callers pass 8 and
// 16.
uint64_t Rotl(uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); }

// Reads len bytes at addr of this process without faulting on an unmapped address.
bool ReadOwnMemory(uint64_t addr, uint32_t len, std::vector<uint8_t>& out) {
  // The buffer gets its full size before the read, so a failed read still leaves len bytes in it.
  out.assign(len, 0);
  if (len == 0) return true;
  iovec local{out.data(), len};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), len};
  // The kernel reports a bad address as an error here, where a plain memcpy would crash the host.
  // A range that is only partly mapped gives a short count, which counts as a failure.
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(len)) return true;
  // Only ENOSYS and EPERM say that the call itself is unavailable. Other errors, such as EFAULT,
  // are already the answer about the address.
  if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
  // The call is not allowed here: a write into a pipe checks the address just
  // as well (EFAULT instead of a crash), a page at a time.
  int fds[2];
  if (pipe(fds) != 0) return false;
  bool ok = true;
  // Each chunk is read back before the next is written, so the pipe holds at most 4096 bytes and
  // this single thread does not block on a full pipe. 5000 bytes go as 4096 and then 904.
  for (uint32_t done = 0; ok && done < len;) {
    uint32_t chunk = std::min<uint32_t>(len - done, 4096);
    ok = write(fds[1], static_cast<const uint8_t*>(remote.iov_base) + done, chunk) == ssize_t(chunk) &&
         read(fds[0], out.data() + done, chunk) == ssize_t(chunk);
    done += chunk;
  }
  close(fds[0]);
  close(fds[1]);
  return ok;
}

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

// The key equals the byte offset of the register in the memory-mapped configuration window, so the
// MMIO paths can look up an offset directly. Device 0x18, function 4, register 0x15C gives 0xC0000
// + 0x4000 + 0x15C = 0xC415C. The low two bits of reg are dropped, since entries are whole 32-bit
// registers.
uint64_t PciKey(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return (uint64_t(bus & 0xFF) << 20) | (uint64_t(dev & 0x1F) << 15) | (uint64_t(fn & 7) << 12) | (reg & 0xFFC);
}

}  // namespace

// The switch has no default, so a compiler with switch warnings can point at an Outcome that lacks
// a name. A value outside the enum gets "unknown".
const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Returned: return "returned";
    case Outcome::ColdReset: return "cold-reset";
    case Outcome::WarmReset: return "warm-reset";
    case Outcome::FullReset: return "full-reset";
    case Outcome::PowerOff: return "power-off";
    case Outcome::ErrorStop: return "error-stop";
    case Outcome::Fault: return "fault";
    case Outcome::TimeLimit: return "time-limit";
    case Outcome::NotDispatched: return "not-dispatched";
  }
  return "unknown";
}

// Fields go in at fixed byte offsets in host byte order; the gaps and the text buffer stay zero.
// With buffer_size 0 the vector is only DebuggerOutputBufferOffset bytes long, so that offset must
// be at least 0x20 for the filter at 0x18 to fit.
std::vector<uint8_t> BuildDebuggerOutputHeader(const DebuggerHeaderFields& f) {
  std::vector<uint8_t> b(DebuggerOutputBufferOffset + f.buffer_size, 0);
  std::memcpy(&b[0], &f.signature, 4);
  std::memcpy(&b[6], &f.buffer_size, 2);
  std::memcpy(&b[8], &f.count, 2);
  b[0x0A] = f.enabled;
  b[0x12] = f.buffered;
  std::memcpy(&b[0x18], &f.filter, 8);
  return b;
}

Machine::Machine(Trace& trace) : trace_(trace) {
  // Trace events take their time from tsc_. The lambda holds this, which is why the destructor
  // removes the clock again, and why the trace must outlive the machine.
  trace_.SetClock([this] { return tsc_; });
  // The order must follow the members of HostedMachineOps. Cr4Read and ReadTsc have the same
  // signature, so swapping them would still compile. The table holds the address of this object,
  // which must therefore stay in place while drivers use it.
  ops_ = HostedMachineOps{this,        OpsIoRead, OpsIoWrite, OpsMmioRead, OpsMmioWrite, OpsMsrRead,
                          OpsMsrWrite, OpsCr4Read, OpsCr4Write, OpsDrRead, OpsDrWrite, OpsCpuid,
                          OpsReadTsc,  OpsPause,  OpsDebuggerTrap};
  // ACPI blocks at their usual places; the next reset is a warm one.
  pm_[PmPm1EventBlock] = 0x00, pm_[PmPm1EventBlock + 1] = 0x08;      // 0x800
  pm_[PmPm1ControlBlock] = 0x04, pm_[PmPm1ControlBlock + 1] = 0x08;  // 0x804
  pm_[PmGpe0Block] = 0x20, pm_[PmGpe0Block + 1] = 0x08;              // 0x820
  pm_[PmResetConfig] = 0;

  // One processor: configuration window at 0xF8000000 with 256 buses,
  // running in P0 at 3600 MHz (frequency id 0x90, divisor 8), P1 2400 MHz,
  // P2 1600 MHz, P3..P7 not enabled.
  msrs_[MsrMmioConfig] = 0xF8000000ull | (8u << 2) | 1u;
  msrs_[MsrPStateStatus] = 0;
  // The speed is the frequency id divided by the divisor, times 200 MHz: 0x90 / 8 = 18 gives 3600,
  // 0x60 / 8 = 12 gives 2400 and 0x40 / 8 = 8 gives 1600.
  msrs_[MsrPStateDef0 + 0] = PStateEnabled | (8u << 8) | 0x90;
  msrs_[MsrPStateDef0 + 1] = PStateEnabled | (8u << 8) | 0x60;
  msrs_[MsrPStateDef0 + 2] = PStateEnabled | (8u << 8) | 0x40;
  // The states that are not enabled need an entry of 0, because reading an MSR without an entry is
  // a fault.
  for (uint32_t n = 3; n < 8; n++) msrs_[MsrPStateDef0 + n] = 0;
  msrs_[MsrDebugExtension] = 0;

  SetCpuid(0x80000000, 0x80000008, 0, 0, 0);
  SetCpuid(0x80000001, 0x00800F12, 0, 0, 0);  // extended family 8, base family 0xF

  // A stored 0 differs from no entry: this register reads as 0, while an absent one reads as all
  // ones.
  SetPciConfig(0, 0x18, 4, 0x15C, 0);  // no boost states
}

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

// ---- Port bus --------------------------------------------------------------

uint16_t Machine::Pm1EventBase() const { return uint16_t(pm_[PmPm1EventBlock] | pm_[PmPm1EventBlock + 1] << 8); }
// Low byte first: 0x04 and 0x08 give 0x804. The address is computed from the PM registers on each
// call, so a driver that rewrites those bytes through the PM data port moves the block at once.
uint16_t Machine::Pm1ControlPort() const {
  return uint16_t(pm_[PmPm1ControlBlock] | pm_[PmPm1ControlBlock + 1] << 8);
}
uint16_t Machine::Gpe0Base() const { return uint16_t(pm_[PmGpe0Block] | pm_[PmGpe0Block + 1] << 8); }

// Looks only at the first port of an access; the callers check that its end stays inside the
// block. The order settles overlaps: fixed ports come first, then the stream port, the UART, and
// last the ACPI blocks, which the driver can move.
Machine::Dev Machine::Decode(uint16_t port, unsigned& offset) const {
  offset = 0;
  switch (port) {
    case PmIndexPort: return Dev::PmIndex;
    case PmDataPort: return Dev::PmData;
    case ResetControlPort: return Dev::ResetCtl;
    case PostPort: return Dev::Post80;
    case PostPortE0: return Dev::PortE0;
    case DebuggerTrapPort: return Dev::TrapPort;
    case DebuggerPort: return Dev::DebugPort;
    case SmiCommandPort: return Dev::SmiPorts;
    case SmiDataPort: offset = 1; return Dev::SmiPorts;
    default: break;
  }
  // If the stream is configured on a fixed port such as 0x80, the switch has already returned that
  // device. IoWrite therefore compares the port with the stream port itself as well.
  if (port == config.post_stream_port) return Dev::Stream;
  auto in = [&](uint16_t base, unsigned size) {
    if (port >= base && unsigned(port - base) < size) {
      offset = port - base;
      return true;
    }
    return false;
  };
  if (in(config.io_uart_base, 8)) return Dev::IoUart;
  if (in(Pm1EventBase(), 4)) return Dev::Pm1Event;
  if (in(Pm1ControlPort(), 2)) return Dev::Pm1Control;
  if (in(Gpe0Base(), 8)) return Dev::Gpe0;
  return Dev::None;
}

// Assembles the value low byte first. Bytes past the end of the block read as 0.
uint32_t Machine::BlockRead(uint8_t* bytes, unsigned size, unsigned offset, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width / 8 && offset + i < size; i++) v |= uint32_t(bytes[offset + i]) << (8 * i);
  return v;
}

// Where w1c is nonzero, a written 1 clears the bit and a 0 keeps it; other bytes are simply
// replaced. A status byte of 0x31 written with 0x01 becomes 0x30. A null w1c makes the whole block
// plain storage.
void Machine::BlockWrite(uint8_t* bytes, const uint8_t* w1c, unsigned size, unsigned offset, unsigned width,
                         uint32_t value) {
  for (unsigned i = 0; i < width / 8 && offset + i < size; i++) {
    uint8_t b = uint8_t(value >> (8 * i));
    if (w1c && w1c[offset + i])
      bytes[offset + i] &= uint8_t(~b);
    else
      bytes[offset + i] = b;
  }
}

// A fault is collected as text and raised once after the switch. If the stop handler returns, the
// driver gets all ones in the width it asked for.
uint32_t Machine::IoRead(uint16_t port, unsigned width) {
  Event e("io-read");
  e.Int("port", port).Int("width", width);
  if (!ValidWidth(width)) {
    FaultEvent(std::move(e), "no " + std::to_string(width) + "-bit port access");
    return 0xFFFFFFFFu;
  }
  unsigned off = 0;
  Dev d = Decode(port, off);
  unsigned bytes = width / 8;
  uint32_t v = 0;
  std::string fault;
  switch (d) {
    case Dev::PmIndex:
    case Dev::PmData:
      if (width != 8) fault = "PM register file takes 8-bit accesses";
      else v = d == Dev::PmIndex ? pm_index_ : pm_[pm_index_];
      break;
    case Dev::ResetCtl:
      if (width != 8) fault = "reset control takes 8-bit accesses";
      else v = reset_control_;
      break;
    case Dev::Post80: v = post_display_; break;
    case Dev::PortE0: v = port_e0_; break;
    case Dev::IoUart:
      if (width != 8) fault = "UART registers take 8-bit accesses";
      else v = UartRead(io_uart_, off);
      break;
    case Dev::Pm1Event: {
      if (off + bytes > 4) { fault = "access runs past the PM1 event block"; break; }
      // Status takes offsets 0 and 1, enable offsets 2 and 3. A 16-bit read at offset 2 thus
      // returns the enable register, and a 32-bit read at offset 0 returns both.
      uint8_t b[4] = {uint8_t(pm1_status_), uint8_t(pm1_status_ >> 8), uint8_t(pm1_enable_), uint8_t(pm1_enable_ >> 8)};
      v = BlockRead(b, 4, off, width);
      break;
    }
    case Dev::Pm1Control: {
      if (off + bytes > 2) { fault = "access runs past the PM1 control register"; break; }
      uint8_t b[2] = {uint8_t(pm1_control_), uint8_t(pm1_control_ >> 8)};
      v = BlockRead(b, 2, off, width);
      break;
    }
    case Dev::Gpe0: {
      if (off + bytes > 8) { fault = "access runs past the GPE0 block"; break; }
      uint8_t b[8];
      // Status fills bytes 0 to 3 and enable bytes 4 to 7. The copy gives port byte order because
      // the host is little-endian.
      std::memcpy(b, &gpe0_status_, 4);
      std::memcpy(b + 4, &gpe0_enable_, 4);
      v = BlockRead(b, 8, off, width);
      break;
    }
    case Dev::SmiPorts:
      if (off + bytes > 2) fault = "access runs past the software-SMI ports";
      else v = BlockRead(smi_ports_, 2, off, width);
      break;
    case Dev::Stream:
    case Dev::TrapPort:
    case Dev::DebugPort:
    case Dev::None: fault = "no device reads port " + Hex(port); break;
  }
  if (!fault.empty()) {
    FaultEvent(std::move(e), fault);
    return WidthMask(width);
  }
  v &= WidthMask(width);
  trace_.Add(std::move(e.Int("value", v)));
  return v;
}

void Machine::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  Event e("io-write");
  e.Int("port", port).Int("width", width);
  if (!ValidWidth(width)) {
    e.Int("value", value);
    FaultEvent(std::move(e), "no " + std::to_string(width) + "-bit port access");
    return;
  }
  value &= WidthMask(width);
  e.Int("value", value);
  unsigned off = 0;
  Dev d = Decode(port, off);
  unsigned bytes = width / 8;
  std::string fault;
  std::optional<Outcome> ends;
  std::string why;
  // Runs before the device switch, so stream text is collected even when the port also belongs to
  // another device.
  if (port == config.post_stream_port) StreamWrite(width, value);
  switch (d) {
    case Dev::PmIndex:
    case Dev::PmData:
      if (width != 8) fault = "PM register file takes 8-bit accesses";
      else if (d == Dev::PmIndex) pm_index_ = uint8_t(value);
      else pm_[pm_index_] = uint8_t(value);
      break;
    case Dev::ResetCtl: {
      if (width != 8) { fault = "reset control takes 8-bit accesses"; break; }
      uint8_t prev = reset_control_;
      reset_control_ = uint8_t(value);
      // Only a change of this bit from 0 to 1 resets. With the cold flag set in the PM registers,
      // 0x02 followed by 0x06 is a cold reset; without the flag it is a warm one. 0x0E is a full
      // reset whatever the flag says. 0x04 alone lacks the system bit and stays warm. A second
      // 0x06 does nothing until the bit has been cleared.
      if ((value & ResetCpuBit) && !(prev & ResetCpuBit)) {
        if (value & ResetFullBit) ends = Outcome::FullReset;
        else if ((value & ResetSystemBit) && (pm_[PmResetConfig] & PmResetConfigCold)) ends = Outcome::ColdReset;
        else ends = Outcome::WarmReset;
        why = "reset control " + Hex(ResetControlPort) + " written " + Hex(value) + " after " + Hex(prev);
      }
      break;
    }
    case Dev::Post80: {
      uint32_t m = WidthMask(width);
      // A narrow write replaces only the low digits: 0x55 written with 8 bits over 0x11223344
      // shows 0x11223355.
      post_display_ = (post_display_ & ~m) | value;
      PostWrite(width, value);
      // One write shows the code and six more make each full cycle, so two cycles end the run at
      // write 13. Disarming afterwards keeps the same error stop from being reported again.
      if (es_armed_ && es_writes_ == 1 + 6 * config.error_stop_cycles) {
        ends = Outcome::ErrorStop;
        why = "error stop: code " + Hex(uint32_t(es_code_)) + " cycled " + std::to_string(config.error_stop_cycles) +
              (config.error_stop_cycles == 1 ? " time" : " times") + " on the POST display";
        es_armed_ = false;
      }
      break;
    }
    case Dev::PortE0: {
      uint32_t m = WidthMask(width);
      port_e0_ = uint16_t((port_e0_ & ~m) | value);
      // Only a 16-bit write of the marker arms the watch. Another value or width on this port
      // disarms it, and the count restarts in either case.
      es_armed_ = width == 16 && value == ErrorStopMarker;
      es_writes_ = 0;
      break;
    }
    case Dev::IoUart:
      if (width != 8) fault = "UART registers take 8-bit accesses";
      else UartWrite(io_uart_, off, uint8_t(value));
      break;
    case Dev::Pm1Event: {
      if (off + bytes > 4) { fault = "access runs past the PM1 event block"; break; }
      uint8_t b[4] = {uint8_t(pm1_status_), uint8_t(pm1_status_ >> 8), uint8_t(pm1_enable_), uint8_t(pm1_enable_ >> 8)};
      static const uint8_t w1c[4] = {1, 1, 0, 0};  // PM1 status bits clear when written with one
      BlockWrite(b, w1c, 4, off, width, value);
      pm1_status_ = uint16_t(b[0] | b[1] << 8);
      pm1_enable_ = uint16_t(b[2] | b[3] << 8);
      break;
    }
    case Dev::Pm1Control: {
      if (off + bytes > 2) { fault = "access runs past the PM1 control register"; break; }
      uint8_t b[2] = {uint8_t(pm1_control_), uint8_t(pm1_control_ >> 8)};
      BlockWrite(b, nullptr, 2, off, width, value);
      pm1_control_ = uint16_t(b[0] | b[1] << 8);
      // The low byte holds neither field, so a write that touches only offset 0 cannot power the
      // machine off, even if the upper byte already holds the pattern. The smallest matching value
      // is 0x2000 + 0x1400 = 0x3400.
      if (off + bytes > 1 && (pm1_control_ & Pm1SleepEnable) && (pm1_control_ & Pm1SleepTypeMask) == Pm1SleepTypeS5) {
        ends = Outcome::PowerOff;
        why = "PM1 control " + Hex(Pm1ControlPort()) + " written " + Hex(pm1_control_) + ": sleep type 5 entered";
      }
      break;
    }
    case Dev::Gpe0: {
      if (off + bytes > 8) { fault = "access runs past the GPE0 block"; break; }
      uint8_t b[8];
      std::memcpy(b, &gpe0_status_, 4);
      std::memcpy(b + 4, &gpe0_enable_, 4);
      static const uint8_t w1c[8] = {1, 1, 1, 1, 0, 0, 0, 0};  // GPE0 status clears when written with one
      BlockWrite(b, w1c, 8, off, width, value);
      std::memcpy(&gpe0_status_, b, 4);
      std::memcpy(&gpe0_enable_, b + 4, 4);
      break;
    }
    case Dev::SmiPorts:
      if (off + bytes > 2) fault = "access runs past the software-SMI ports";
      else BlockWrite(smi_ports_, nullptr, 2, off, width, value);
      break;
    case Dev::DebugPort: ffed_writes_.push_back(uint16_t(value)); break;
    case Dev::Stream: break;  // decoded above
    case Dev::TrapPort: fault = "port 0x99cc is the debugger trap; it takes the trap registers"; break;
    case Dev::None: fault = "no device at port " + Hex(port); break;
  }
  if (!fault.empty()) {
    FaultEvent(std::move(e), fault);
    return;
  }
  // Recorded before the stop and the SMI, so the trace shows the write ahead of what it sets off.
  trace_.Add(std::move(e));
  if (ends) Stop(*ends, why);
  // The SMI follows the write that raised it, once the write is complete.
  if (d == Dev::SmiPorts && off == 0 && smi_handler_) smi_handler_(smi_ports_[0], smi_ports_[1]);
}

// IoWrite calls the handler for a write that starts at the command port. A 16-bit write of 0x3412
// there stores both bytes first, so the handler gets command 0x12 and data 0x34. Writing the data
// port alone raises nothing, so separate byte writes must store the data first.
void Machine::SetSmiHandler(std::function<void(uint8_t command, uint8_t data)> handler) {
  smi_handler_ = std::move(handler);
}

// The error-stop watch: after 0xDEAD on port 0xE0 the first 32-bit write to
// port 0x80 shows the code; each later one must show the next value of the
// rotating cycle. Any other write to the display ends the watch.
void Machine::PostWrite(unsigned width, uint32_t value) {
  if (!es_armed_) return;
  if (width != 32) {
    es_armed_ = false;
    return;
  }
  if (es_writes_ == 0) {
    es_code_ = value;
    // Code 0x12345678 gives 0xDEAD123456780000. Turning it left by 8 bits at a time, the low 32
    // bits must then show 0x780000DE, 0x0000DEAD, 0x00DEAD12, 0xDEAD1234, 0xAD123456 and, sixth,
    // the code again.
    es_value_ = (uint64_t(value) << 16) | ErrorStopPattern;
    es_step_ = 0;
    es_writes_ = 1;
    return;
  }
  uint64_t next = Rotl(es_value_, 8);
  if (uint32_t(next) != value) {
    es_armed_ = false;
    return;
  }
  es_value_ = next;
  es_writes_++;
  // Six turns of 8 bits make 48, and these 16 complete the 64, so every cycle starts from the same
  // value. This last turn has no display write of its own.
  if (++es_step_ == 6) {
    es_step_ = 0;
    es_value_ = Rotl(es_value_, 16);
  }
}

void Machine::StreamWrite(unsigned width, uint32_t value) {
  // A start marker inside an open message drops the text so far, and an end marker without a start
  // adds no message. Text counts only as 8-bit writes while a message is open; other writes are
  // ignored and leave it open.
  if (width == 32 && value == StreamStart) {
    stream_open_ = true;
    stream_text_.clear();
  } else if (width == 32 && value == StreamEnd) {
    if (stream_open_) post_messages_.push_back(stream_text_);
    stream_open_ = false;
    stream_text_.clear();
  } else if (width == 8 && stream_open_) {
    stream_text_ += char(value);
  }
}

// ---- UARTs -----------------------------------------------------------------

uint8_t Machine::UartRead(UartState& u, unsigned reg) {
  switch (reg) {
    case UartThr: return 0;  // nothing is ever received
    case UartLsr: {
      // Counts the polls since the last byte sent. In the AfterReads mode with ready_after 3, the
      // first two polls return 0 and the third returns 0x60. A setting that is neither Always nor
      // AfterReads never becomes ready.
      u.status_reads++;
      bool ready = u.ready == TxReady::Always ||
                   (u.ready == TxReady::AfterReads && u.status_reads >= u.ready_after);
      return ready ? LsrTransmitterEmpty : 0;
    }
    case UartMsr: return u.modem_status;
    default: return u.regs[reg & 7];
  }
}

void Machine::UartWrite(UartState& u, unsigned reg, uint8_t value) {
  switch (reg) {
    case UartThr:
      // The byte is kept even if the transmitter was not reported ready. Resetting the count makes
      // the driver wait again before the next byte.
      u.transmitted.push_back(value);
      u.status_reads = 0;
      break;
    case UartLsr:
    case UartMsr: break;  // status registers ignore writes
    default: u.regs[reg & 7] = value;
  }
}

// ---- Memory-mapped devices -------------------------------------------------

bool Machine::MmioDecode(uint64_t addr, unsigned width, bool& pci, uint64_t& offset) const {
  uint64_t bytes = width / 8;
  auto in = [&](uint64_t base, uint64_t size) {
    // The whole access must fit in the window. Comparing against the space left, instead of adding
    // to addr, avoids wrapping near the top of the address range.
    return addr >= base && addr - base < size && size - (addr - base) >= bytes;
  };
  // The UART first: a window of 256 buses at 0xF8000000 reaches past 4 GiB
  // and covers the UART's address, which the UART claims.
  if (in(config.mmio_uart_base, config.mmio_uart_size)) {
    pci = false;
    offset = addr - config.mmio_uart_base;
    return true;
  }
  if (in(config.pci_window_base, config.pci_window_size)) {
    pci = true;
    offset = addr - config.pci_window_base;
    return true;
  }
  return false;
}

// A pure query: it records no event and cannot stop the machine. Access rules inside a device,
// such as alignment, are not checked here.
bool Machine::IsMmio(uint64_t addr, unsigned width) const {
  bool pci;
  uint64_t off;
  return ValidWidth(width) && MmioDecode(addr, width, pci, off);
}

// On success e is untouched and the caller finishes and records it. On false the event has already
// been recorded as a fault, so the caller must only return.
bool Machine::MmioAccess(Event& e, uint64_t addr, unsigned width, bool& pci, uint64_t& offset) {
  const char* fault = nullptr;
  if (!ValidWidth(width) || !MmioDecode(addr, width, pci, offset)) {
    FaultEvent(std::move(e), "no device at address " + Hex(addr));
    return false;
  }
  // A 16-bit access at byte 3 of a register gives 3 + 2 = 5 and faults; at byte 2 it just fits. A
  // 32-bit access must start at byte 0.
  if (pci && (offset & 3) + width / 8 > 4) fault = "configuration access crosses a register";
  if (!pci && ((offset & 3) || (width != 8 && width != 32)))
    fault = "UART registers take aligned 8- or 32-bit accesses";
  if (fault) FaultEvent(std::move(e), fault);
  return !fault;
}

uint32_t Machine::MmioRead(uint64_t addr, unsigned width) {
  Event e("mmio-read");
  e.Hex("addr", addr).Int("width", width);
  bool pci = false;
  uint64_t off = 0;
  if (!MmioAccess(e, addr, width, pci, off)) return WidthMask(width);
  uint32_t v = 0;
  if (pci) {
    // Entries are whole 32-bit registers, so a narrow read picks its part out. Offset 0xC415E with
    // 16 bits takes the upper half of the entry at 0xC415C.
    unsigned shift = unsigned(off & 3) * 8;
    auto it = pci_.find(off & ~3ull);
    uint32_t dword = it == pci_.end() ? 0xFFFFFFFFu : it->second;  // no device: all ones, as on the bus
    v = (dword >> shift) & WidthMask(width);
  } else {
    // The registers lie four bytes apart here, unlike the port UART, so offset 0x14 is register 5,
    // the line status.
    v = UartRead(mmio_uart_, unsigned(off / 4));
  }
  trace_.Add(std::move(e.Int("value", v)));
  return v;
}

void Machine::MmioWrite(uint64_t addr, unsigned width, uint32_t value) {
  Event e("mmio-write");
  value &= WidthMask(width);
  e.Hex("addr", addr).Int("width", width).Int("value", value);
  bool pci = false;
  uint64_t off = 0;
  if (!MmioAccess(e, addr, width, pci, off)) return;
  if (pci) {
    auto it = pci_.find(off & ~3ull);
    if (it != pci_.end()) {  // writes to absent registers go nowhere
      unsigned shift = unsigned(off & 3) * 8;
      // Only the bytes addressed change. With 0x11223344 stored, an 8-bit 0xAA at byte 1 uses mask
      // 0xFF00 and leaves 0x1122AA44.
      uint32_t m = WidthMask(width) << shift;
      it->second = (it->second & ~m) | (value << shift);
    }
  } else {
    UartWrite(mmio_uart_, unsigned(off / 4), uint8_t(value));
  }
  trace_.Add(std::move(e));
}

// Sets the full 32-bit register and creates it if absent. Driver writes cannot create one, so a
// register must be set here before they have an effect. No trace event is recorded.
void Machine::SetPciConfig(unsigned bus, unsigned dev, unsigned fn, unsigned reg, uint32_t value) {
  pci_[PciKey(bus, dev, fn, reg)] = value;
}
std::optional<uint32_t> Machine::GetPciConfig(unsigned bus, unsigned dev, unsigned fn, unsigned reg) const {
  auto it = pci_.find(PciKey(bus, dev, fn, reg));
  if (it == pci_.end()) return std::nullopt;
  return it->second;
}
void Machine::ErasePciConfig(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  pci_.erase(PciKey(bus, dev, fn, reg));
}

// ---- Processor registers ---------------------------------------------------

std::optional<uint64_t> Machine::GetMsr(uint32_t msr) const {
  auto it = msrs_.find(msr);
  if (it == msrs_.end()) return std::nullopt;
  return it->second;
}

// An MSR exists only if it has an entry; a missing one faults and, if the handler returns, reads
// as 0. GetMsr looks up the same table without a trace event or a fault.
uint64_t Machine::MsrRead(uint32_t msr) {
  Event e("msr-read");
  e.Hex("msr", msr);
  auto it = msrs_.find(msr);
  if (it == msrs_.end()) {
    FaultEvent(std::move(e), "general-protection fault: no MSR " + Hex(msr));
    return 0;
  }
  trace_.Add(std::move(e.Hex("value", it->second)));
  return it->second;
}

void Machine::MsrWrite(uint32_t msr, uint64_t value) {
  Event e("msr-write");
  e.Hex("msr", msr).Hex("value", value);
  auto it = msrs_.find(msr);
  if (it == msrs_.end()) {
    FaultEvent(std::move(e), "general-protection fault: no MSR " + Hex(msr));
    return;
  }
  // The value is stored whole, with no reserved or read-only bits enforced.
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

// DR4 and DR5 fault here. The check also guards the array access in DrRead and DrWrite, which
// index dr_ by register number.
static bool DebugRegisterExists(unsigned reg) { return reg <= 3 || reg == 6 || reg == 7; }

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

void Machine::SetCpuid(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  cpuid_[leaf] = CpuidRegisters{eax, ebx, ecx, edx, 0};
}

void Machine::SetExtendedFamily(uint8_t family) {
  CpuidRegisters& r = cpuid_[0x80000001];
  // Replaces bits 20 to 27 and keeps the rest: family 0x0A turns 0x00800F12 into 0x00A00F12. The
  // base family stays 0xF.
  r.Eax = (r.Eax & ~0x0FF00000u) | (uint32_t(family) << 20);
}

void Machine::Cpuid(CpuidRegisters& regs) {
  uint32_t leaf = regs.Eax, ebx_in = regs.Ebx, ecx_in = regs.Ecx;
  auto it = cpuid_.find(leaf);
  // An unknown leaf returns zeros and does not fault, unlike an unknown MSR.
  CpuidRegisters out = it == cpuid_.end() ? CpuidRegisters{0, 0, 0, 0, 0} : it->second;
  out.Si = regs.Si;  // the instruction never writes SI
  if (leaf == SimulatorLeaf && ebx_in == SimulatorLeafEbx && config.simulator_cpuid) out.Si = 1;
  regs = out;
  Event e("cpuid");
  e.Hex("leaf", leaf).Hex("ebx-in", ebx_in).Hex("ecx-in", ecx_in);
  e.Hex("eax", out.Eax).Hex("ebx", out.Ebx).Hex("ecx", out.Ecx).Hex("edx", out.Edx).Int("si", out.Si);
  trace_.Add(std::move(e));
}

Machine::~Machine() { trace_.SetClock(nullptr); }

uint64_t Machine::ReadTsc() {
  // The event is at the value read; the clock then moves on.
  uint64_t v = tsc_;
  tsc_reads_++;
  trace_.Add(std::move(Event("tsc-read").Hex("value", v)));
  // Moving the clock per read lets a driver's delay loop finish. With a step of 0 the time would
  // stand still between reads.
  tsc_ += config.tsc_step;
  return v;
}

// Does not advance the clock, so a loop that waits for time must also read the counter.
void Machine::Pause() {
  pauses_++;
  trace_.Add(Event("pause"));
}

// ---- Debugger --------------------------------------------------------------

bool Machine::DebuggerArmed() const {
  uint64_t dr7 = dr_[7];
  bool enabled = dr7 & ((1u << 4) | (1u << 5));  // breakpoint 2, local or global
  bool io_type = ((dr7 >> 24) & 3) == 2;
  // All four conditions are needed: DR2 holds the trap port, breakpoint 2 is enabled, its type in
  // DR7 bits 24 and 25 is 2 for I/O, and CR4 bit 3 turns on debugging extensions, without which
  // that type is not available. DR7 0x02000010 meets the two DR7 conditions.
  return (dr_[2] & 0xFFFF) == DebuggerTrapPort && enabled && io_type && (cr4_ & (1u << 3));
}

void Machine::DebuggerTrap(uint32_t edx, uint32_t eax, uint32_t ebx) {
  Event e("debugger-trap");
  e.Hex("edx", edx).Hex("eax", eax).Int("ebx", ebx);
  if (edx != DebuggerTrapEdx) {
    FaultEvent(std::move(e), "trap without EDX 0xc0bf99cc");
    return;
  }
  // Exactly 1 MiB is still accepted. The check comes before the read, so a wild length never sizes
  // the buffer.
  if (ebx > DebuggerTextLimit) {
    FaultEvent(std::move(e), "trap length " + std::to_string(ebx) + " is more than the debugger takes");
    return;
  }
  DebuggerTrapRecord r{edx, eax, ebx, {}};
  if (!ReadOwnMemory(eax, ebx, r.bytes)) {
    FaultEvent(std::move(e), "trap text at " + Hex(eax) + " is not readable");
    return;
  }
  // The armed state is only reported; a trap with the breakpoint off is still recorded. The text
  // must be taken before the record is moved into traps_ on the next line.
  e.Str("text", r.Text()).Bool("armed", DebuggerArmed());
  traps_.push_back(std::move(r));
  trace_.Add(std::move(e));
}

}  // namespace sim
