// The Platform's half of dispatching a volume: each file's PE32 image goes
// to the image engine through a private temporary file (the engine maps and
// disassembles files), is loaded like any copy, and the file is removed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "image/engine/pe_file.h"
#include "tools/platform/input_file.h"
#include "tools/platform/paths.h"
#include "tools/platform/platform.h"

namespace sim {
namespace {

// Writes bytes to image.efi in a fresh private directory; "" when that
// fails. The name is never taken from the volume: the file's own name
// goes to the engine as the copy's name. RemoveImage takes both away again.
std::string TemporaryImage(const std::vector<uint8_t>& bytes) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/smmreset-volume-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return "";
  std::string path = dir + "/image.efi";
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

// The file whose map names a volume file's image: the build's own image
// when the bytes are the same (the volumes the build makes hold it), else
// NAME.efi beside the volume when its map is there; "" for none.
std::string SymbolsFor(const std::vector<uint8_t>& image, const std::string& volume_path, const std::string& name) {
  // Read once: a volume may hold many files.
  static const std::vector<std::pair<std::string, std::string>> built = [] {
    std::vector<std::pair<std::string, std::string>> v;
    for (const std::string& path : {tools::ImagePath(), tools::SwSmiResetModulePath(true)}) {
      std::string bytes, error;
      if (!path.empty() && ReadInputFile(path, "image file", &bytes, &error)) v.emplace_back(path, bytes);
    }
    return v;
  }();
  for (const auto& [path, bytes] : built)
    if (bytes.size() == image.size() && std::memcmp(bytes.data(), image.data(), image.size()) == 0) return path;
  const size_t slash = volume_path.rfind('/');
  const std::string beside = (slash == std::string::npos ? std::string() : volume_path.substr(0, slash + 1)) + name;
  return access((beside + ".map").c_str(), R_OK) == 0 ? beside + ".efi" : "";
}

void RemoveImage(const std::string& path) {
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

}  // namespace

DispatchReport Platform::Dispatch(const VolumeImage& volume, std::vector<bool>* done,
                                  const std::function<void(const LoadedCopy&)>& after_load) {
  // The dispatcher's own work (not the loads, each a run with its own
  // limit) is held to the time limit too.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::duration in_loads{};
  DispatchHooks hooks;
  hooks.time_up = [&] {
    return runner.TimeLimitMs() != 0 &&
           Clock::now() - start - in_loads > std::chrono::milliseconds(runner.TimeLimitMs());
  };
  hooks.load = [&](size_t i, std::string* error) {
    struct Counted {
      Clock::time_point from;
      Clock::duration& into;
      ~Counted() { into += Clock::now() - from; }
    } counted{Clock::now(), in_loads};
    if (volume.images[i].empty()) {
      *error = "the file has no PE32 section";
      return false;
    }
    LoadOptions o;
    o.engine = EngineKind::Image;
    o.in_smm = volume.files[i].world == World::Smm;
    o.code_type = o.in_smm ? EfiRuntimeServicesCode : EfiBootServicesCode;
    o.name = DispatchFileName(volume.files[i]) + ".efi";
    // What the reader refuses is refused here, from memory: a volume of
    // many such files costs no temporary file for each.
    image::PeFile pe;
    std::string why;
    if (!image::ParsePeFile(volume.images[i], pe, why)) {
      *error = volume.path + ": " + o.name + ": " + why;
      return false;
    }
    o.symbols = SymbolsFor(volume.images[i], volume.path, DispatchFileName(volume.files[i]));
    o.path = TemporaryImage(volume.images[i]);
    if (o.path.empty()) {
      *error = "cannot write the image to a temporary file";
      return false;
    }
    LoadedCopy& c = Load(o);
    RemoveImage(o.path);
    if (!c.copy && !Stopped()) {
      c.error = volume.path + ": " + c.error;  // the file in the volume, never the removed temporary one
      *error = c.error;
      return false;
    }
    if (after_load && c.returned) after_load(c);
    return true;
  };
  hooks.stopped = [&] { return Stopped().has_value(); };
  DispatchReport report = sim::Dispatch(firmware, volume.files, hooks, done);
  if (report.time_up && !stopped_) {
    stopped_ = Outcome::TimeLimit;
    stop_reason_ = "dispatching the volume passed the time limit of " + std::to_string(runner.TimeLimitMs()) + " ms";
  }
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
