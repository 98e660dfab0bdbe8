// Another SMM module that links the lock-box store, for scenario steps: a
// private copy of the module's shared object, so every run starts with the
// store's load-time globals. Its calls run on the platform's driver stack in
// SMM, as a module's calls would; it shares the driver's boxes through the
// registry in the SMM configuration table, whichever engine the driver runs on.
#pragma once

#include <memory>
#include <string>

#include "image/modules/lock_box_module_protocol.h"
#include "tools/platform/platform.h"
#include "uefi/base.h"

namespace scenario {

class LockBoxModule {
 public:
  // Opens a private copy of the module; NULL with *error set when it cannot.
  static std::unique_ptr<LockBoxModule> Open(std::string* error);
  // The module a volume's LockBoxModule file published in the SMM database
  // (LockBoxModuleProtocol), already loaded and started by the dispatcher;
  // NULL when the platform holds none.
  static std::unique_ptr<LockBoxModule> FromVolume(sim::Platform& p);
  ~LockBoxModule();
  LockBoxModule(const LockBoxModule&) = delete;
  LockBoxModule& operator=(const LockBoxModule&) = delete;

  // Each runs on the driver stack in SMM; *status is the call's result
  // (unchanged when the run ended inside it). The module's constructor runs
  // on the first call. Each call is a pair of call events by
  // "lock-box-module" around what it made the firmware do.
  sim::Outcome Save(sim::Platform& p, const EFI_GUID& guid, void* buffer, uint64_t length, EFI_STATUS* status);
  sim::Outcome SetAttributes(sim::Platform& p, const EFI_GUID& guid, uint64_t attributes, EFI_STATUS* status);
  // buffer NULL: an in-place restore (no length).
  sim::Outcome Restore(sim::Platform& p, const EFI_GUID& guid, void* buffer, uint64_t* length, EFI_STATUS* status);
  bool Loaded() const { return loaded_; }
  // Tells the platform where the module lies (its addresses in the trace).
  void NoteLoaded(sim::Platform& p) const;

 private:
  LockBoxModule() = default;
  sim::Outcome EnsureLoaded(sim::Platform& p);

  void* handle_ = nullptr;
  bool loaded_ = false;
  EFI_STATUS (*load_)(EFI_SMM_SYSTEM_TABLE2*) = nullptr;
  EFI_STATUS (*save_)(const EFI_GUID*, void*, UINTN) = nullptr;
  EFI_STATUS (*set_attributes_)(const EFI_GUID*, UINT64) = nullptr;
  EFI_STATUS (*restore_)(const EFI_GUID*, void*, UINTN*) = nullptr;
  const LockBoxModuleProtocol* protocol_ = nullptr;  // the volume's module: calls go through it
};

// Where the module's shared object is (SMMRESET_LOCKBOX_MODULE overrides).
std::string LockBoxModulePath();

}  // namespace scenario
