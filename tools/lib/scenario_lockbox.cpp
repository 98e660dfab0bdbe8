/*
 * Opens a lock-box module as a shared library and calls its entry points inside the simulated
 * platform. Open looks up four symbols and yields an object or an error text. Save, SetAttributes
 * and Restore go through EnsureLoaded, which runs the module's load entry on the first call. They
 * return how the run ended and hand back the module's own answer through *status.
 */
#include "tools/lib/scenario_lockbox.h"

#include <dlfcn.h>

#include <cstdlib>

#include "sim/engine/hosted_engine.h"
#include "uefi/tables.h"

#ifndef SMMRESET_LOCKBOX_MODULE_PATH
#define SMMRESET_LOCKBOX_MODULE_PATH ""
#endif

namespace scenario {

std::string LockBoxModulePath() {
  const char* v = std::getenv("SMMRESET_LOCKBOX_MODULE");
  // A variable that is set but empty counts as unset.
  return v && *v ? v : SMMRESET_LOCKBOX_MODULE_PATH;
}

std::unique_ptr<LockBoxModule> LockBoxModule::Open(std::string* error) {
  const std::string from = LockBoxModulePath();
  if (from.empty()) {
    *error = "this build has no lock-box module";
    return nullptr;
  }
  std::unique_ptr<LockBoxModule> m(new LockBoxModule);
  m->handle_ = sim::OpenPrivateCopy(from, error);  // fresh store globals for every run
  if (!m->handle_) return nullptr;
  m->load_ = reinterpret_cast<decltype(m->load_)>(dlsym(m->handle_, "SmmResetModuleLockBoxLoad"));
  m->save_ = reinterpret_cast<decltype(m->save_)>(dlsym(m->handle_, "SmmResetModuleLockBoxSave"));
  m->set_attributes_ =
      reinterpret_cast<decltype(m->set_attributes_)>(dlsym(m->handle_, "SmmResetModuleLockBoxSetAttributes"));
  m->restore_ = reinterpret_cast<decltype(m->restore_)>(dlsym(m->handle_, "SmmResetModuleLockBoxRestore"));
  // On this early return m is destroyed, and its destructor closes the handle.
  if (!m->load_ || !m->save_ || !m->set_attributes_ || !m->restore_) {
    *error = "the lock-box module " + from + " lacks its entry points";
    return nullptr;
  }
  return m;
}

LockBoxModule::~LockBoxModule() {
  if (handle_) dlclose(handle_);
}

sim::Outcome LockBoxModule::EnsureLoaded(sim::Platform& p) {
  if (loaded_) return sim::Outcome::Returned;
  // Set before the run, so the load entry is started at most once per object, whatever its
  // outcome.
  loaded_ = true;
  EFI_SMM_SYSTEM_TABLE2* smst = p.firmware.Smst();
  return p.Run([&] { (void)load_(smst); }, true);
}

sim::Outcome LockBoxModule::Save(sim::Platform& p, const EFI_GUID& guid, void* buffer, uint64_t length,
                                 EFI_STATUS* status) {
  sim::Outcome o = EnsureLoaded(p);
  if (o != sim::Outcome::Returned) return o;
  // *status is written after save_ returns; a run that ends inside it leaves the caller's value as
  // it was.
  return p.Run([&] { *status = save_(&guid, buffer, length); }, true);
}

sim::Outcome LockBoxModule::SetAttributes(sim::Platform& p, const EFI_GUID& guid, uint64_t attributes,
                                          EFI_STATUS* status) {
  sim::Outcome o = EnsureLoaded(p);
  if (o != sim::Outcome::Returned) return o;
  return p.Run([&] { *status = set_attributes_(&guid, attributes); }, true);
}

sim::Outcome LockBoxModule::Restore(sim::Platform& p, const EFI_GUID& guid, void* buffer, uint64_t* length,
                                    EFI_STATUS* status) {
  sim::Outcome o = EnsureLoaded(p);
  if (o != sim::Outcome::Returned) return o;
  UINTN n = length ? *length : 0;
  // A null length reaches the module as null; otherwise it works on the local n, which is copied
  // back after the run.
  o = p.Run([&] { *status = restore_(&guid, buffer, length ? &n : nullptr); }, true);
  if (length) *length = n;
  return o;
}

}  // namespace scenario
