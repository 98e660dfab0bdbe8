#include "tools/lib/scenario_lockbox.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "uefi/tables.h"

#ifndef SMMRESET_LOCKBOX_MODULE_PATH
#define SMMRESET_LOCKBOX_MODULE_PATH ""
#endif

namespace scenario {
namespace {

// A private temporary copy of `from`: dlopen of the same path twice would
// give the same globals.
std::string CopyToTemp(const std::string& from, std::string* error) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "cannot open the lock-box module " + from + ": " + std::strerror(errno);
    return "";
  }
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/smmreset-module-XXXXXX.so";
  int out = mkstemps(path.data(), 3);
  if (out < 0) {
    *error = std::string("cannot create a copy of the lock-box module: ") + std::strerror(errno);
    close(in);
    return "";
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) {
    *error = "cannot copy the lock-box module " + from;
    unlink(path.c_str());
    return "";
  }
  return path;
}

}  // namespace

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
  m->path_ = CopyToTemp(from, error);
  if (m->path_.empty()) return nullptr;
  m->handle_ = dlopen(m->path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->handle_) {
    const char* why = dlerror();
    *error = "cannot open the lock-box module: " + std::string(why ? why : "unknown error");
    return nullptr;
  }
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

LockBoxModule::~LockBoxModule() {
  if (handle_) dlclose(handle_);
  if (!path_.empty()) unlink(path_.c_str());
}

sim::Outcome LockBoxModule::EnsureLoaded(sim::Platform& p) {
  if (loaded_) return sim::Outcome::Returned;
  loaded_ = true;
  EFI_SMM_SYSTEM_TABLE2* smst = p.firmware.Smst();
  return p.Run([&] { (void)load_(smst); }, true);
}

sim::Outcome LockBoxModule::Save(sim::Platform& p, const EFI_GUID& guid, void* buffer, uint64_t length,
                                 EFI_STATUS* status) {
  sim::Outcome o = EnsureLoaded(p);
  if (o != sim::Outcome::Returned) return o;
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
  o = p.Run([&] { *status = restore_(&guid, buffer, length ? &n : nullptr); }, true);
  if (length) *length = n;
  return o;
}

}  // namespace scenario
