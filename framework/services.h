// Module globals that hold the firmware's tables, set during start-up and
// never changed afterwards. Every Part that calls SMST services uses mSmst
// (the configuration-value layer keeps its own).
#pragma once

#include "uefi/tables.h"

extern EFI_HANDLE mImageHandle;
extern EFI_SYSTEM_TABLE* mSystemTable;
extern EFI_BOOT_SERVICES* mBootServices;
extern EFI_RUNTIME_SERVICES* mRuntimeServices;
extern EFI_SMM_SYSTEM_TABLE2* mSmst;
