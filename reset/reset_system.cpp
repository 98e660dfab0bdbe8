// Reset and power-off through the south bridge's power-management registers
// and the reset-control port.
#include "reset/smm_reset_protocol.h"

#include "framework/config_value.h"
#include "framework/cpu.h"

// The driver's own numbers: the simulated machine keeps its definitions apart
// (sim/machine/registers.h) on purpose, so the model checks the driver
// instead of sharing its mistakes.

// PM register file, reached through an index/data port pair.
constexpr UINT16 PmIndexPort = 0xCD6;
constexpr UINT16 PmDataPort = 0xCD7;
constexpr UINT8 PmResetConfig = 0x10;           // bit 1: the next reset is a cold one
constexpr UINT8 PmResetConfigColdReset = 1u << 1;
constexpr UINT8 PmPm1EventBlock = 0x60;         // 0x60/0x61: I/O address of PM1 event (status first)
constexpr UINT8 PmPm1ControlBlock = 0x62;       // 0x62/0x63: I/O address of PM1 control
constexpr UINT8 PmGpe0Block = 0x68;             // 0x68/0x69: I/O address of the GPE0 block

// ACPI register blocks.
constexpr UINT16 Gpe0EnableOffset = 4;          // GPE0 enable follows the 32-bit status
constexpr UINT32 Gpe0AllWakeEventsDisabled = 0;
constexpr UINT16 Pm1WakeStatus = 1u << 15;      // write one to clear
constexpr UINT16 Pm1PowerButtonStatus = 1u << 8;  // write one to clear
constexpr UINT16 Pm1SleepEnable = 1u << 13;
constexpr UINT16 Pm1SleepTypeMiddleBit = 1u << 11;  // sleep type is bits 12..10
constexpr UINT16 Pm1SleepTypeS5 = 5u << 10;

// Reset-control port: the first write arms, the second resets.
constexpr UINT16 ResetControlPort = 0xCF9;
constexpr UINT8 ResetControlArm = 0x02;
constexpr UINT8 ResetControlReset = 0x06;
constexpr UINT8 ResetControlFullReset = 0x0E;

UINT16 ReadPmRegister16(UINT8 Register) {
  IoWrite8(PmIndexPort, Register);
  UINT8 Low = IoRead8(PmDataPort);
  IoWrite8(PmIndexPort, static_cast<UINT8>(Register + 1));
  UINT8 High = IoRead8(PmDataPort);
  return static_cast<UINT16>((High << 8) | Low);
}

// Writes the prepared reset-configuration byte (register 0x10 is still
// selected), reads PM1 control once and resets through port 0xCF9.
[[noreturn]] static void ResetTail(UINT8 ResetConfig, UINT8 ResetValue) {
  IoWrite8(PmDataPort, ResetConfig);
  UINT16 Pm1Control = ReadPmRegister16(PmPm1ControlBlock);
  (void)IoRead16(Pm1Control);  // the value is not needed, only the access
  IoWrite8(ResetControlPort, ResetControlArm);
  IoWrite8(ResetControlPort, ResetValue);
  for (;;) {
    __asm__ volatile("");  // the hardware resets the machine; keep the loop
  }
}

static void PowerOff() {
  UINT16 Gpe0Base = ReadPmRegister16(PmGpe0Block);
  IoWrite32(static_cast<UINT16>(Gpe0Base + Gpe0EnableOffset), Gpe0AllWakeEventsDisabled);
  UINT16 Pm1EventBase = ReadPmRegister16(PmPm1EventBlock);
  IoWrite16(Pm1EventBase, Pm1WakeStatus | Pm1PowerButtonStatus);
  UINT16 Pm1ControlPort = ReadPmRegister16(PmPm1ControlBlock);
  UINT16 Pm1Control = IoRead16(Pm1ControlPort);
  IoWrite16(Pm1ControlPort, static_cast<UINT16>((Pm1Control & ~Pm1SleepTypeMiddleBit) |
                                                Pm1SleepEnable | Pm1SleepTypeS5));
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS, UINTN, VOID*) {
  switch (ResetType) {
    case EfiResetCold: {
      // The configuration value is read before any port access.
      UINT8 ResetValue = ConfigGetBool(&guids::SouthBridgeTokenSpace, ColdResetIsFullResetToken) != 0
                             ? ResetControlFullReset
                             : ResetControlReset;
      IoWrite8(PmIndexPort, PmResetConfig);
      UINT8 ResetConfig = static_cast<UINT8>(IoRead8(PmDataPort) | PmResetConfigColdReset);
      ResetTail(ResetConfig, ResetValue);
    }
    case EfiResetWarm: {
      IoWrite8(PmIndexPort, PmResetConfig);
      UINT8 ResetConfig = static_cast<UINT8>(IoRead8(PmDataPort) & ~PmResetConfigColdReset);
      ResetTail(ResetConfig, ResetControlReset);
    }
    case EfiResetShutdown:
      PowerOff();
      return;
    default:
      return;
  }
}
