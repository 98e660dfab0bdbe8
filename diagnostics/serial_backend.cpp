// Debug text to a 16550-compatible serial port, through I/O ports or
// memory-mapped registers. The line itself (rate, framing, FIFO) is left as
// the platform set it up.
#include "diagnostics/debug_backend.h"
#include "diagnostics/width_access.h"
#include "framework/build_settings.h"

namespace {

constexpr UINT64 SerialIoLimit = 0xFFFF;  // a base above this is a memory address

// Register offsets: I/O mode has them a byte apart, memory mode 4 bytes apart.
constexpr UINT64 TransmitHolding = 0;
constexpr UINT64 LineStatusIo = 5;
constexpr UINT64 ModemStatusIo = 6;
constexpr UINT64 LineStatusMem = 0x14;
constexpr UINT64 ModemStatusMem = 0x18;

constexpr UINT8 LineTransmitEmpty = 0x20;  // transmit holding register empty
constexpr UINT8 ModemReady = 0x30;         // clear to send and data set ready
constexpr UINT8 ModemAbsent = 0xFF;        // nothing answers at the base
constexpr UINT32 SendAttempts = 2000;

bool MemoryMode() { return BuildSettings.SerialBaseAddress > SerialIoLimit; }

UINT8 ReadRegister(UINT64 IoOffset, UINT64 MemOffset) {
  UINT8 Value = 0;
  UINT64 Base = BuildSettings.SerialBaseAddress;
  if (MemoryMode()) {
    MemReadByWidth(AccessWidth8, Base + MemOffset, &Value);
  } else {
    IoReadByWidth(AccessWidth8, static_cast<UINT16>(Base + IoOffset), &Value);
  }
  return Value;
}

void WriteTransmit(const CHAR8* Byte) {
  UINT64 Base = BuildSettings.SerialBaseAddress;
  if (MemoryMode()) {
    MemWriteByWidth(AccessWidth8, Base + TransmitHolding, Byte);
  } else {
    IoWriteByWidth(AccessWidth8, static_cast<UINT16>(Base + TransmitHolding), Byte);
  }
}

BOOLEAN SerialIsSupported(void) {
  if (!BuildSettings.SerialOutputEnable) {
    return FALSE;
  }
  if (!BuildSettings.SerialModemStatusCheck) {
    return TRUE;
  }
  UINT8 Modem = ReadRegister(ModemStatusIo, ModemStatusMem);
  if (Modem == ModemAbsent || (Modem & ModemReady) != ModemReady) {
    return FALSE;
  }
  return TRUE;
}

// Waits for the transmit register a bounded number of reads, without delay.
bool SendByte(const CHAR8* Byte) {
  for (UINT32 Attempt = 0; Attempt < SendAttempts; Attempt++) {
    if ((ReadRegister(LineStatusIo, LineStatusMem) & LineTransmitEmpty) != 0) {
      WriteTransmit(Byte);
      return true;
    }
  }
  return false;
}

void SerialPrint(const CHAR8* Text, UINT64 Length) {
  for (UINT64 Index = 0; Index < Length; Index++) {
    (void)SendByte(&Text[Index]);  // a byte that cannot be sent is dropped
  }
}

}  // namespace

const DebugOutputBackend mSerialBackend = {
    SerialIsSupported,
    DebugBackendNoSetup,
    DebugBackendKeepFilter,
    SerialPrint,
};
