// The simulated machine's ports, registers and MSRs: the one place the
// simulator side (the machine's devices, the image engine's trap handler,
// the hosted backend, the report's names) takes their numbers from.
//
// The driver (framework/, reset/, diagnostics/) keeps its own definitions of
// the same ports and values on purpose and does not include this header: the
// model is an independent check of the driver, so a wrong number on one side
// shows as a difference in the trace instead of being shared by both.
//
// Plain constants only: the hosted backend is built into the driver copies.
#pragma once

#include <cstdint>

namespace sim::hw {

// --- South-bridge PM register file: an index port and a data port.
inline constexpr uint16_t PmIndexPort = 0xCD6;
inline constexpr uint16_t PmDataPort = 0xCD7;
// PM registers (indices) the machine gives a meaning.
inline constexpr uint8_t PmResetConfig = 0x10;
inline constexpr uint8_t PmResetConfigCold = 1u << 1;  // the next reset is a cold one
// Base addresses of the ACPI blocks, two bytes each (low byte first).
inline constexpr uint8_t PmPm1EventBlock = 0x60;
inline constexpr uint8_t PmPm1ControlBlock = 0x62;
inline constexpr uint8_t PmGpe0Block = 0x68;

// --- ACPI blocks at the ports the PM registers above give.
inline constexpr unsigned Pm1EventBlockSize = 4;    // status +0, enable +2
inline constexpr unsigned Pm1EnableOffset = 2;
inline constexpr unsigned Pm1ControlBlockSize = 2;  // control +0
inline constexpr unsigned Gpe0BlockSize = 8;        // status +0, enable +4
inline constexpr unsigned Gpe0EnableOffset = 4;
// PM1 control: sleep enable with sleep type 5 (S5) powers the machine off.
inline constexpr uint16_t Pm1SleepEnable = 1u << 13;
inline constexpr uint16_t Pm1SleepTypeMask = 7u << 10;
inline constexpr uint16_t Pm1SleepTypeS5 = 5u << 10;

// --- Reset control: a rising edge of the CPU-reset bit starts the reset the other bits select.
inline constexpr uint16_t ResetControlPort = 0xCF9;
inline constexpr uint8_t ResetSystemBit = 1u << 1;
inline constexpr uint8_t ResetCpuBit = 1u << 2;
inline constexpr uint8_t ResetFullBit = 1u << 3;

// --- POST display, its extended port and the error stop shown on them.
inline constexpr uint16_t PostPort = 0x80;
inline constexpr uint16_t PostExtendedPort = 0xE0;
inline constexpr uint16_t ErrorStopMarker = 0xDEAD;  // 16 bits on the extended port arm the watch
inline constexpr uint64_t ErrorStopPattern = 0xDEAD000000000000ull;
inline constexpr unsigned ErrorStopCycleLength = 6;  // display values per cycle
// POST-port stream framing (32-bit markers, 8-bit text between them).
inline constexpr uint32_t PostStreamStart = 0x5F535452;
inline constexpr uint32_t PostStreamEnd = 0x5F454E44;

// --- 16550 UART registers (index; 4 bytes apart on the memory-mapped one).
inline constexpr unsigned UartRegisterCount = 8;
inline constexpr unsigned UartThr = 0, UartLsr = 5, UartMsr = 6;
inline constexpr unsigned MmioUartStride = 4;
inline constexpr uint8_t LsrTransmitterEmpty = 0x60;  // THR empty (bit 5) and transmitter idle (bit 6)

// --- Debugger channel: a 32-bit OUT to the trap port with EDX as below, the
// text's address in EAX and its length in EBX; DR2 watches the port.
inline constexpr uint16_t DebuggerTrapPort = 0x99CC;
inline constexpr uint32_t DebuggerTrapEdx = 0xC0BF99CC;
inline constexpr uint32_t DebuggerTextLimit = 1u << 20;  // most bytes one trap hands over
inline constexpr uint16_t DebuggerPort = 0xFFED;         // 16-bit notice before buffered text
inline constexpr unsigned DebuggerTrapDr = 2;            // the breakpoint that watches the trap port
inline constexpr uint64_t Dr7Breakpoint2Enable = (1u << 4) | (1u << 5);  // local or global
inline constexpr unsigned Dr7Breakpoint2TypeShift = 24;
inline constexpr uint64_t Dr7TypeIo = 2;
inline constexpr uint64_t Cr4DebuggingExtensions = 1u << 3;

// --- Software SMIs: a write of the command port raises an SMI; the data port
// beside it carries one more byte for the handler.
inline constexpr uint16_t SmiCommandPort = 0xB2;
inline constexpr uint16_t SmiDataPort = 0xB3;

// --- PCI Express configuration window: bus << 20 | device << 15 | function << 12 | register.
inline constexpr unsigned PciBusShift = 20, PciDeviceShift = 15, PciFunctionShift = 12;
inline constexpr uint64_t PciRegisterMask = 0xFFF;
inline constexpr uint32_t PciAbsent = 0xFFFFFFFFu;  // what a read of no device returns

// --- MSRs.
inline constexpr uint32_t MsrMmioConfig = 0xC0010058;
inline constexpr uint32_t MsrPStateStatus = 0xC0010063;
inline constexpr uint32_t MsrPStateDef0 = 0xC0010064;
inline constexpr unsigned PStateCount = 8;  // definitions P0..P7
inline constexpr uint32_t MsrDebugExtension = 0xC001100A;
inline constexpr uint64_t PStateEnabled = 1ull << 63;

// --- CPUID: the simulator's private leaf answers SI = 1 when asked with EBX = 2.
inline constexpr uint32_t SimulatorLeaf = 0xBACCD00B;
inline constexpr uint32_t SimulatorLeafEbx = 2;
inline constexpr uint32_t ExtendedMaxLeaf = 0x80000000;
inline constexpr uint32_t ExtendedSignatureLeaf = 0x80000001;
inline constexpr uint32_t ExtendedFamilyMask = 0x0FF00000u;  // bits 27..20 of EAX
inline constexpr unsigned ExtendedFamilyShift = 20;

}  // namespace sim::hw
