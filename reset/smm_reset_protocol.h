// SmmResetProtocol: the driver's own service in the SMM protocol database.
#pragma once

#include "uefi/base.h"

// The UEFI reset signature; only ResetType is read.
using SMM_RESET_SYSTEM = VOID(EFIAPI*)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID* ResetData);

struct SmmResetProtocol {
  SMM_RESET_SYSTEM ResetSystem;
};
static_assert(sizeof(SmmResetProtocol) == 8);
static_assert(offsetof(SmmResetProtocol, ResetSystem) == 0);

// Cold (0) and warm (1) resets never return; power-off (2) returns and the
// machine goes off; any other type returns at once and touches nothing.
VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                        VOID* ResetData);

// A 16-bit value held in two consecutive PM registers, low byte first.
UINT16 ReadPmRegister16(UINT8 Register);
