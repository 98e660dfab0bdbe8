// Dynamic configuration values, read and written through the PCD protocol,
// whether the image runs in SMM, in DXE or as a runtime image.
#pragma once

#include "uefi/guids.h"

// Tokens of the dynamic values (token space in the comment).
constexpr UINTN BootScriptPrivateDataAddressToken = 0x30000;     // CoreModuleTokenSpace
constexpr UINTN BootScriptSmmPrivateDataAddressToken = 0x30001;  // CoreModuleTokenSpace
constexpr UINTN S3SavePrivateDataAddressToken = 0x27000;         // S3SaveTokenSpace
constexpr UINTN S3SaveCommBufferAddressToken = 0x27001;          // S3SaveTokenSpace
constexpr UINTN ColdResetIsFullResetToken = 0xA6002;             // SouthBridgeTokenSpace

// Each makes exactly one call on the chosen PCD instance. With no PCD
// protocol at all, a get yields 0 (FALSE) and nothing is called. In an
// image running in SMM, after SMM ready-to-lock only the SMM instance
// serves; without it a get yields 0 (FALSE) too.
UINT64 ConfigGet64(const EFI_GUID* TokenSpace, UINTN Token);
// For code that runs in DXE (event notifications): always the boot-services
// instance, never the SMM one nor this layer's SMST.
UINT64 ConfigGet64InDxe(const EFI_GUID* TokenSpace, UINTN Token);
BOOLEAN ConfigGetBool(const EFI_GUID* TokenSpace, UINTN Token);
// Status form: the status of Set64 (EFI_NOT_FOUND with no PCD protocol).
EFI_STATUS ConfigSet64(const EFI_GUID* TokenSpace, UINTN Token, UINT64 Value);
// Value-returning form: ignores the status and returns Value.
UINT64 ConfigSet64Value(const EFI_GUID* TokenSpace, UINTN Token, UINT64 Value);

// Start-up calls this as DriverEntryPoint returns: an image in SMM whose
// layer cannot learn of SMM ready-to-lock counts every later call as after it.
void ConfigValueStartUpEnded(void);
