// The firmware files this project builds: one row per module, with the file
// GUID (fixed, our own), the file type, the dependency expression and the
// version. The packer makes each file from its row and the module's PE
// image; Platform.fv holds the rows in this order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/firmware/depex.h"
#include "image/pack/ffs_writer.h"

namespace image {

struct ModuleFile {
  const char* name;     // the user-interface text and the file's stem: "SmmReset"
  uint8_t type;         // EFI_FV_FILETYPE_MM or EFI_FV_FILETYPE_DRIVER
  EFI_GUID file_guid;
  const sim::DepexOp* depex;  // ends with EFI_DEP_END
  size_t depex_count;
  uint16_t build_number;
  const char* version;
};

// {6AE3A7C5-BE09-49AC-9093-050CEAF8577E}: SmmReset.ffs
inline constexpr EFI_GUID SmmResetFileGuid = {0x6AE3A7C5, 0xBE09, 0x49AC, {0x90, 0x93, 0x05, 0x0C, 0xEA, 0xF8, 0x57, 0x7E}};

// {3ACE5BB0-69D0-4563-913A-60AD206CEB44}: the second copy of the driver, the same PE32 section
inline constexpr EFI_GUID SmmResetCopyFileGuid = {0x3ACE5BB0, 0x69D0, 0x4563, {0x91, 0x3A, 0x60, 0xAD, 0x20, 0x6C, 0xEB, 0x44}};

// {F282F180-7069-476E-99D6-6AB967458695}: LockBoxModule.ffs, the other SMM module sharing the lock boxes
inline constexpr EFI_GUID LockBoxModuleFileGuid = {0xF282F180, 0x7069, 0x476E, {0x99, 0xD6, 0x6A, 0xB9, 0x67, 0x45, 0x86, 0x95}};

// {5F42A3D2-3BC4-45BD-9422-12DC776DE1BA}: SwSmiReset.ffs, the module that resets on software SMIs
inline constexpr EFI_GUID SwSmiResetFileGuid = {0x5F42A3D2, 0x3BC4, 0x45BD, {0x94, 0x22, 0x12, 0xDC, 0x77, 0x6D, 0xE1, 0xBA}};

// {9C1E64B2-3F0A-4D87-B5E2-71A06C3D28F4}: BootScriptModule.ffs, the DXE module publishing the boot-script record
inline constexpr EFI_GUID BootScriptModuleFileGuid = {0x9C1E64B2, 0x3F0A, 0x4D87, {0xB5, 0xE2, 0x71, 0xA0, 0x6C, 0x3D, 0x28, 0xF4}};

// {D4A7390E-8B61-4C2F-9E15-3B86F0C7A452}: S3SaveTableModule.ffs, the DXE module filling the S3-save table
inline constexpr EFI_GUID S3SaveTableModuleFileGuid = {0xD4A7390E, 0x8B61, 0x4C2F, {0x9E, 0x15, 0x3B, 0x86, 0xF0, 0xC7, 0xA4, 0x52}};

const std::vector<ModuleFile>& ModuleFiles();
// The row of this name, or nullptr.
const ModuleFile* FindModuleFile(const std::string& Name);

// The section type of the file's dependency expression: MM_DEPEX for an SMM
// driver, DXE_DEPEX otherwise.
uint8_t DepexSectionType(uint8_t FileType);

// The firmware file of Module around the PE image Pe32 (byte for byte):
// PE32, dependency expression, user interface, version.
Bytes PackModuleFile(const ModuleFile& Module, const Bytes& Pe32);

}  // namespace image
