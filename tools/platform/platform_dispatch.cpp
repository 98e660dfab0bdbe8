// The Platform's half of dispatching a volume: each file's PE32 image goes
// to the image engine through a private temporary file (the engine maps and
// disassembles files), is loaded like any copy, and the file is removed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "sim/firmware/guid_names.h"
#include "tools/platform/platform.h"

namespace sim {
namespace {

// Writes bytes to NAME.efi in a fresh private directory, so the image keeps
// its own name wherever the engine names it (a fault's place, an SMRAM
// access); "" when that fails. RemoveImage takes both away again.
std::string TemporaryImage(const std::string& name, const std::vector<uint8_t>& bytes) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/smmreset-volume-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return "";
  std::string path = dir + "/" + name + ".efi";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  size_t written = 0;
  while (fd >= 0 && written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  if (fd < 0 || written != bytes.size()) {
    unlink(path.c_str());
    rmdir(dir.c_str());
    return "";
  }
  return path;
}

void RemoveImage(const std::string& path) {
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

}  // namespace

DispatchReport Platform::Dispatch(const VolumeImage& volume, std::vector<bool>* done,
                                  const std::function<void(const LoadedCopy&)>& after_load) {
  DispatchHooks hooks;
  hooks.load = [&](size_t i, std::string* error) {
    if (volume.images[i].empty()) {
      *error = "the file has no PE32 section";
      return false;
    }
    LoadOptions o;
    o.engine = EngineKind::Image;
    o.in_smm = volume.files[i].world == World::Smm;
    o.code_type = o.in_smm ? EfiRuntimeServicesCode : EfiBootServicesCode;
    // A name that is also a file name: the user-interface name when it is one.
    std::string name = DispatchFileName(volume.files[i]);
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
      name = GuidRegistryForm(volume.files[i].name);
    o.path = TemporaryImage(name, volume.images[i]);
    if (o.path.empty()) {
      *error = "cannot write the image to a temporary file";
      return false;
    }
    LoadedCopy& c = Load(o);
    RemoveImage(o.path);
    if (!c.copy && !Stopped()) {
      *error = c.error;
      return false;
    }
    if (after_load && c.returned) after_load(c);
    return true;
  };
  hooks.stopped = [&] { return Stopped().has_value(); };
  DispatchReport report = sim::Dispatch(firmware, volume.files, hooks, done);
  if (!report.stopped && !report.AllDispatched()) {
    not_dispatched_ = true;
    if (stop_reason_.empty()) {
      for (size_t i = 0; i < report.files.size(); i++) {
        if (report.files[i].dispatched) continue;
        stop_reason_ = DispatchFileName(volume.files[i]) + " not dispatched: " + report.files[i].reason;
        break;
      }
    }
  }
  return report;
}

}  // namespace sim
