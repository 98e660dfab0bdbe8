#include "image/pack/module_files.h"

#include "uefi/guids.h"

namespace image {
namespace {

// What SmmReset's constructors need before the driver can do its work: the
// SMM base protocol (the SMST; without it the entry refuses), SMM access
// (the SMRAM map the pool routes frees by) and the PCD protocol (the dynamic
// values the reset and S3 paths read).
constexpr sim::DepexOp SmmResetDepex[] = {
    {EFI_DEP_PUSH, guids::SmmBase2Protocol},
    {EFI_DEP_PUSH, guids::SmmAccess2Protocol},
    {EFI_DEP_AND, {}},
    {EFI_DEP_PUSH, guids::PcdProtocol},
    {EFI_DEP_AND, {}},
    {EFI_DEP_END, {}},
};

// The other lock-box module needs only the SMST (its entry refuses without it).
constexpr sim::DepexOp LockBoxModuleDepex[] = {
    {EFI_DEP_PUSH, guids::SmmBase2Protocol},
    {EFI_DEP_END, {}},
};

// SwSmiReset needs the SMST and the software-SMI dispatch (its entry refuses
// without either); SmmResetProtocol it waits for by a notification of its own.
constexpr sim::DepexOp SwSmiResetDepex[] = {
    {EFI_DEP_PUSH, guids::SmmBase2Protocol},
    {EFI_DEP_PUSH, guids::SmmSwDispatch2Protocol},
    {EFI_DEP_AND, {}},
    {EFI_DEP_END, {}},
};

// The DXE modules around the driver read and set dynamic values.
constexpr sim::DepexOp PcdUserDepex[] = {
    {EFI_DEP_PUSH, guids::PcdProtocol},
    {EFI_DEP_END, {}},
};

template <size_t N>
constexpr size_t Count(const sim::DepexOp (&)[N]) {
  return N;
}

}  // namespace

const std::vector<ModuleFile>& ModuleFiles() {
  static const std::vector<ModuleFile> rows = {
      {"SmmReset", EFI_FV_FILETYPE_MM, SmmResetFileGuid, SmmResetDepex, Count(SmmResetDepex), 1, "1.0"},
      {"SmmResetCopy", EFI_FV_FILETYPE_MM, SmmResetCopyFileGuid, SmmResetDepex, Count(SmmResetDepex), 1, "1.0"},
      {"LockBoxModule", EFI_FV_FILETYPE_MM, LockBoxModuleFileGuid, LockBoxModuleDepex, Count(LockBoxModuleDepex), 1,
       "1.0"},
      {"SwSmiReset", EFI_FV_FILETYPE_MM, SwSmiResetFileGuid, SwSmiResetDepex, Count(SwSmiResetDepex), 1, "1.0"},
      {"BootScriptModule", EFI_FV_FILETYPE_DRIVER, BootScriptModuleFileGuid, PcdUserDepex, Count(PcdUserDepex), 1,
       "1.0"},
      {"S3SaveTableModule", EFI_FV_FILETYPE_DRIVER, S3SaveTableModuleFileGuid, PcdUserDepex, Count(PcdUserDepex), 1,
       "1.0"},
  };
  return rows;
}

const ModuleFile* FindModuleFile(const std::string& name) {
  for (const ModuleFile& m : ModuleFiles()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

uint8_t DepexSectionType(uint8_t file_type) {
  return file_type == EFI_FV_FILETYPE_MM ? EFI_SECTION_MM_DEPEX : EFI_SECTION_DXE_DEPEX;
}

Bytes PackModuleFile(const ModuleFile& m, const Bytes& pe32) {
  std::vector<sim::DepexOp> ops(m.depex, m.depex + m.depex_count);
  return MakeFile(m.file_guid, m.type,
                  {MakeSection(EFI_SECTION_PE32, pe32), MakeSection(DepexSectionType(m.type), sim::EncodeDepex(ops)),
                   MakeUserInterfaceSection(m.name), MakeVersionSection(m.build_number, m.version)});
}

}  // namespace image
