// Another SMM module that links the lock-box store, for scenario steps.
#include "tools/scenario/scenario_lockbox.h"

#include <dlfcn.h>

#include <cstdlib>

#include "sim/engine/hosted_engine.h"
#include "sim/firmware/guid_names.h"
#include "uefi/tables.h"

#ifndef SMMRESET_LOCKBOX_MODULE_PATH
#define SMMRESET_LOCKBOX_MODULE_PATH ""
#endif

namespace scenario {

std::string LockBoxModulePath() {
  const char* v = std::getenv("SMMRESET_LOCKBOX_MODULE");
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
  if (!m->load_ || !m->save_ || !m->set_attributes_ || !m->restore_) {
    *error = "the lock-box module " + from + " lacks its entry points";
    return nullptr;
  }
  return m;
}

std::unique_ptr<LockBoxModule> LockBoxModule::FromVolume(sim::Platform& p) {
  const void* iface = p.firmware.FindSmmProtocol(LockBoxModuleProtocolGuid);
  if (iface == nullptr) return nullptr;
  std::unique_ptr<LockBoxModule> m(new LockBoxModule);
  m->protocol_ = static_cast<const LockBoxModuleProtocol*>(iface);
  m->loaded_ = true;  // its entry ran when it was dispatched
  return m;
}

LockBoxModule::~LockBoxModule() {
  if (handle_) dlclose(handle_);
}

sim::Outcome LockBoxModule::EnsureLoaded(sim::Platform& p) {
  if (loaded_) return sim::Outcome::Returned;
  loaded_ = true;
  EFI_SMM_SYSTEM_TABLE2* smst = p.firmware.Smst();
  return p.Run([&] { (void)load_(smst); }, true);
}

namespace {

// The module's call as a pair of call events around what it made the
// firmware do: the arguments at the start, the status (and a restore's
// length) at the end. A run that ends inside the call has no end event.
sim::Event CallEvent(const char* service, const char* edge, const EFI_GUID& guid) {
  sim::Event e("call");
  e.Str("world", "smm").Str("service", service).Str("by", "lock-box-module").Str("edge", edge);
  e.Str("guid", sim::GuidName(guid));
  return e;
}

void EndEvent(sim::Platform& p, const char* service, const EFI_GUID& guid, const uint64_t* length,
              EFI_STATUS status) {
  sim::Event e = CallEvent(service, "end", guid);
  if (length) e.Int("length", *length);
  p.trace.Add(std::move(e.Hex("status", status)));
}

}  // namespace

sim::Outcome LockBoxModule::Save(sim::Platform& p, const EFI_GUID& guid, void* buffer, uint64_t length,
                                 EFI_STATUS* status) {
  sim::Outcome o = EnsureLoaded(p);
  if (o != sim::Outcome::Returned) return o;
  p.trace.Add(std::move(
      CallEvent("LockBoxSave", "begin", guid).Hex("buffer", reinterpret_cast<uint64_t>(buffer)).Int("length", length)));
  o = p.Run([&] { *status = protocol_ ? protocol_->Save(&guid, buffer, length) : save_(&guid, buffer, length); },
            true);
  if (o == sim::Outcome::Returned) EndEvent(p, "LockBoxSave", guid, nullptr, *status);
  return o;
}

sim::Outcome LockBoxModule::SetAttributes(sim::Platform& p, const EFI_GUID& guid, uint64_t attributes,
                                          EFI_STATUS* status) {
  sim::Outcome o = EnsureLoaded(p);
  if (o != sim::Outcome::Returned) return o;
  p.trace.Add(std::move(CallEvent("LockBoxSetAttributes", "begin", guid).Hex("attributes", attributes)));
  o = p.Run(
      [&] {
        *status = protocol_ ? protocol_->SetAttributes(&guid, attributes) : set_attributes_(&guid, attributes);
      },
      true);
  if (o == sim::Outcome::Returned) EndEvent(p, "LockBoxSetAttributes", guid, nullptr, *status);
  return o;
}

sim::Outcome LockBoxModule::Restore(sim::Platform& p, const EFI_GUID& guid, void* buffer, uint64_t* length,
                                    EFI_STATUS* status) {
  sim::Outcome o = EnsureLoaded(p);
  if (o != sim::Outcome::Returned) return o;
  UINTN n = length ? *length : 0;
  sim::Event begin = CallEvent("LockBoxRestore", "begin", guid);
  if (buffer) begin.Hex("buffer", reinterpret_cast<uint64_t>(buffer)).Int("length", n);
  p.trace.Add(std::move(begin));
  o = p.Run(
      [&] {
        UINTN* l = length ? &n : nullptr;
        *status = protocol_ ? protocol_->Restore(&guid, buffer, l) : restore_(&guid, buffer, l);
      },
      true);
  if (length) *length = n;
  if (o == sim::Outcome::Returned) EndEvent(p, "LockBoxRestore", guid, length, *status);
  return o;
}

void LockBoxModule::NoteLoaded(sim::Platform& p) const {
  if (protocol_) return;  // a dispatched copy: the platform knows where it lies
  uint64_t base = 0, size = 0;
  if (sim::ObjectExtent(reinterpret_cast<const void*>(save_), &base, &size))
    p.NoteLoadedObject({"lock-box-module", base, size, LockBoxModulePath(), false, p.trace.Events().size(), "", 0});
}

}  // namespace scenario
