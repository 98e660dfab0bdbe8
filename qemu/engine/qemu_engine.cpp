// The QEMU engine: the shipped image, unchanged, loaded by our own loader
// at the image-copies place (inside TSEG) and run in QEMU's q35 machine
// (qemu_session.h). The Platform picks it as it picks the others.
#include "sim/engine/engine.h"

#include <unistd.h>

#include <cstdio>

#include "image/engine/image_loader.h"
#include "qemu/engine/qemu_process.h"
#include "qemu/engine/qemu_session.h"

namespace sim {
namespace {

class QemuCopy : public DriverCopy {
 public:
  QemuCopy(std::unique_ptr<image::MappedImage> mapped, qemu::Session* session)
      : mapped_(std::move(mapped)), session_(session) {}
  // The session outlives every copy (the platform keeps it).
  ~QemuCopy() override { session_->RemoveImage(*mapped_); }

  // The image's own entry: the host's call of it faults on the fetch and is
  // run by the guest, in SMM when the firmware says so.
  DriverEntry EntryPoint() const override { return reinterpret_cast<DriverEntry>(mapped_->EntryAddress()); }
  void* ImageBase() const override { return reinterpret_cast<void*>(mapped_->Base()); }
  uint64_t ImageSize() const override { return mapped_->Size(); }
  std::string Traps() const override {
    return "none: QEMU's q35 processor and chipset run it (ports from QEMU's device log)";
  }
  uint64_t ClockTicksPerInstruction() const override { return uint64_t{1} << qemu::InstructionShift; }

 private:
  std::unique_ptr<image::MappedImage> mapped_;
  qemu::Session* session_;
};

// The gdb command that attaches to QEMU's stub with the image's symbols
// where the copy lies (guest-physical and host addresses are one), on the
// standard error: QEMU waits for it before the first instruction.
void TellDebugger(const std::string& image, uint64_t base) {
  std::string debug = image;
  if (debug.size() > 4 && debug.compare(debug.size() - 4, 4, ".efi") == 0) debug.replace(debug.size() - 4, 4, ".debug");
  char address[32];
  std::snprintf(address, sizeof address, "%#llx", static_cast<unsigned long long>(base));
  std::fprintf(stderr, "smmreset-sim: QEMU waits for gdb on port %u; attach with\n", qemu::DebuggerPort());
  if (access(debug.c_str(), R_OK) == 0) {
    std::fprintf(stderr, "  gdb -ex 'target remote 127.0.0.1:%u' -ex 'add-symbol-file %s -o %s'\n", qemu::DebuggerPort(),
                 debug.c_str(), address);
  } else {
    std::fprintf(stderr, "  gdb -ex 'target remote 127.0.0.1:%u' (no debug file beside %s; the copy lies at %s)\n",
                 qemu::DebuggerPort(), image.c_str(), address);
  }
  std::fflush(stderr);
}

}  // namespace

void SetQemuDebuggerPort(unsigned port) { qemu::SetDebuggerPort(port); }

std::string QemuEngineMissing() {
  if (qemu::FindQemu().empty())
    return std::string("QEMU is not installed (qemu-system-x86_64 is not on PATH): install the package ") +
           qemu::QemuPackage;
  if (access(SMMRESET_QEMU_ROM, R_OK) != 0)
    return std::string("the QEMU engine's ROM ") + SMMRESET_QEMU_ROM + " was not built (the build found no nasm)";
  return "";
}

std::unique_ptr<DriverCopy> LoadQemuCopy(const CopyRequest& request, std::string* error) {
  if (request.machine == nullptr || request.firmware == nullptr || request.runner == nullptr ||
      request.platform_state == nullptr) {
    *error = "the QEMU engine needs a machine, a firmware, a runner and the platform's state";
    return nullptr;
  }
  if (std::string missing = QemuEngineMissing(); !missing.empty()) {
    *error = missing;
    return nullptr;
  }
  std::string why;
  std::unique_ptr<image::MappedImage> mapped = image::LoadImage(request.path, why, image::TrapSites::Unchanged);
  if (!mapped) {
    *error = request.path + ": " + why;
    return nullptr;
  }
  if (qemu::DebuggerPort() != 0) TellDebugger(request.path, mapped->Base());
  qemu::Session* session =
      qemu::Session::For(request.machine, request.firmware, request.runner, request.platform_state, error);
  if (!session || !session->Share(error) || !session->AddImage(*mapped, error)) return nullptr;
  return std::make_unique<QemuCopy>(std::move(mapped), session);
}

}  // namespace sim
