#include "sim/engine/hosted_engine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sim {
namespace {

// Copies the file at `from` to a new private temporary file; returns its path
// or "" with *error set.
std::string CopyToTemp(const std::string& from, std::string* error) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "cannot open " + from + ": " + std::strerror(errno);
    return "";
  }
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/smmreset-copy-XXXXXX.so";
  // The 3 is the length of ".so", which mkstemps keeps while it replaces the six X's in place.
  int out = mkstemps(path.data(), 3);
  if (out < 0) {
    *error = "cannot create a copy of " + from + ": " + std::strerror(errno);
    close(in);
    return "";
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    // write may take fewer bytes than asked, so the rest is offered again from where it stopped.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  // A delayed write error may show up first at close, so its result counts too.
  if (close(out) != 0) ok = false;
  if (!ok) {
    *error = "cannot copy " + from + ": " + std::strerror(errno);
    unlink(path.c_str());
    return "";
  }
  return path;
}

// The extent of the loaded object that contains `addr`.
struct Extent {
  const void* addr;
  uintptr_t low = 0, high = 0;
};
// Takes the span from the lowest to the highest PT_LOAD address, gaps included: segments at
// offsets 0 and 0x3000, the latter 0x800 long, give a size of 0x3800. Returning 1 ends
// dl_iterate_phdr; 0 moves on to the next object.
int FindExtent(dl_phdr_info* info, size_t, void* data) {
  auto* e = static_cast<Extent*>(data);
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t a = info->dlpi_addr + ph.p_vaddr;
    if (a < low) low = a;
    if (a + ph.p_memsz > high) high = a + ph.p_memsz;
  }
  auto target = reinterpret_cast<uintptr_t>(e->addr);
  if (low <= target && target < high) {
    e->low = low;
    e->high = high;
    return 1;
  }
  return 0;
}

// Whether a debugger traces this process.
bool Traced() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  std::fclose(status);
  return tracer != 0;
}

// A debugger reads a copy's symbols from its file long after it is open:
// while one traces the process, the files stay until the process exits.
std::vector<std::string>* mKeptCopies = nullptr;

void RemoveKeptCopies() {
  for (const std::string& path : *mKeptCopies) unlink(path.c_str());
}

void RemoveCopyFile(const std::string& path) {
  if (!Traced()) {
    unlink(path.c_str());
    return;
  }
  if (mKeptCopies == nullptr) {
    mKeptCopies = new std::vector<std::string>();
    std::atexit(RemoveKeptCopies);
  }
  mKeptCopies->push_back(path);
}

}  // namespace

void* OpenPrivateCopy(const std::string& path, std::string* error) {
  std::string temp = CopyToTemp(path, error);
  if (temp.empty()) return nullptr;
  void* handle = dlopen(temp.c_str(), RTLD_NOW | RTLD_LOCAL);
  RemoveCopyFile(temp);  // the mapping keeps the contents
  if (!handle) {
    const char* why = dlerror();
    *error = "cannot open a copy of " + path + ": " + (why ? why : "unknown error");
  }
  return handle;
}

bool ObjectExtent(const void* address, uint64_t* base, uint64_t* size) {
  Extent e{address};
  if (!dl_iterate_phdr(&FindExtent, &e)) return false;
  *base = e.low;
  *size = e.high - e.low;
  return true;
}

std::unique_ptr<HostedCopy> HostedCopy::Load(const CopyRequest& request, std::string* error) {
  void* handle = OpenPrivateCopy(request.path, error);
  if (!handle) return nullptr;
  // From here the copy owns the handle, so the early returns below close it through the
  // destructor.
  std::unique_ptr<HostedCopy> copy(new HostedCopy);
  copy->handle_ = handle;

  auto bind = reinterpret_cast<void (*)(const HostedMachineOps*)>(dlsym(handle, "SmmResetHostedBind"));
  copy->entry_ = reinterpret_cast<DriverEntry>(dlsym(handle, "DriverEntryPoint"));
  if (!bind || !copy->entry_) {
    *error = request.path + " lacks SmmResetHostedBind or DriverEntryPoint";
    return nullptr;
  }
  if (request.settings) {
    auto settings = reinterpret_cast<BuildSettingsTable* (*)()>(dlsym(handle, "SmmResetHostedSettings"));
    if (!settings || !settings()) {
      *error = request.path + " is not the settings variant (no SmmResetHostedSettings)";
      return nullptr;
    }
    *settings() = *request.settings;
  }
  const HostedMachineOps* ops = request.hosted_ops;
  if (!ops && request.machine) ops = request.machine->HostedOps();
  bind(ops);

  uint64_t base = 0, size = 0;
  if (ObjectExtent(reinterpret_cast<const void*>(copy->entry_), &base, &size)) {
    copy->base_ = reinterpret_cast<void*>(base);
    copy->size_ = size;
    if (request.runner) {
      copy->runner_ = request.runner;
      copy->runner_->AddDriverCode(base, size);
    }
  }
  return copy;
}

HostedCopy::~HostedCopy() {
  // Done before dlclose, so the runner drops the range while the code is still mapped.
  if (runner_) runner_->RemoveDriverCode(reinterpret_cast<uintptr_t>(base_));
  if (handle_) dlclose(handle_);
}

std::unique_ptr<DriverCopy> LoadHostedCopy(const CopyRequest& request, std::string* error) {
  return HostedCopy::Load(request, error);
}

}  // namespace sim
