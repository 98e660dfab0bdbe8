// The settings of a simulated machine a scenario may change before a run:
// the clock's pace, the error-stop watch and where the movable devices sit.
#pragma once

#include <cstdint>

#include "sim/machine/board.h"
#include "sim/machine/clock.h"

#include "sim/machine/registers.h"

namespace sim {

struct MachineConfig {
  // The board it answers as (set with Machine::SetBoard, which rewires the
  // ports) and who answers MSR reads.
  Board board = Board::Simulated;
  MsrAnswers msrs = MsrAnswers::Machine;
  // What each event takes on the time-stamp counter: a 2.5 s wait at
  // 3600 MHz (9e9 ticks) then takes 90 pauses.
  ClockCosts clock;
  // Full cycles of six POST values an error stop shows before the run ends.
  unsigned error_stop_cycles = 2;
  // Answer the simulator's private CPUID leaf (0xBACCD00B with EBX = 2) with SI = 1.
  bool simulator_cpuid = false;
  // Port of the POST-port stream (start marker, bytes, end marker).
  uint16_t post_stream_port = hw::PostPort;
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

}  // namespace sim
