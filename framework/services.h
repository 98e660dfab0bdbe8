// Module globals that hold the firmware's tables, set during start-up and
// never changed afterwards. Every library that calls SMST services uses
// mSmst, except two that each keep an SMST of their own, set only when their
// own GetSmstLocation succeeds: the configuration-value layer and the
// boot-script bootstrap.
#pragma once

#include "uefi/tables.h"

extern EFI_HANDLE mImageHandle;
extern EFI_SYSTEM_TABLE* mSystemTable;
extern EFI_BOOT_SERVICES* mBootServices;
extern EFI_RUNTIME_SERVICES* mRuntimeServices;
extern EFI_SMM_SYSTEM_TABLE2* mSmst;
