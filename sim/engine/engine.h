// Engines: what loads one copy of the driver and hands back its entry point.
// The hosted engine opens a private file copy of the hosted shared object;
// the image engine maps SmmReset.efi with its own loader and traps its
// privileged instructions. The Platform (tools/platform/platform.h) picks one per
// load, runs the entry on the runner's stack and reports the result; an
// engine never calls the entry itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/build_settings.h"
#include "sim/engine/runner.h"
#include "sim/engine/smram_guard.h"
#include "sim/firmware/firmware.h"
#include "sim/hosted/hosted_ops.h"
#include "sim/machine/machine.h"
#include "uefi/tables.h"

namespace sim {

enum class EngineKind { Hosted, HostedSettings, Image, Qemu };
const char* EngineKindName(EngineKind kind);  // "hosted", "hosted-settings", "image", "qemu"
// An engine by its name; false for a name no engine has.
bool ParseEngineKind(const std::string& name, EngineKind* kind);
// "hosted, image, qemu or hosted-settings", for messages.
const char* EngineKindNames();
// Whether the engine runs the shipped image itself (image, qemu), with its
// shipped settings, from a fixed place.
inline bool RunsImage(EngineKind kind) { return kind == EngineKind::Image || kind == EngineKind::Qemu; }

using DriverEntry = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// One loaded copy of the driver; unloading it (the destructor) frees what the
// engine mapped. Host code: virtual calls are fine here.
class DriverCopy {
 public:
  virtual ~DriverCopy() = default;
  virtual DriverEntry EntryPoint() const = 0;
  // Where the copy lies (the loaded-image protocol reports these).
  virtual void* ImageBase() const = 0;
  virtual uint64_t ImageSize() const = 0;
  // How the engine catches what the copy's code does that it must answer
  // (the image engine: CPUID and system calls); "" when nothing is to say.
  virtual std::string Traps() const { return ""; }
  // The trace's clock ticks per guest instruction when the engine's machine
  // counts instructions (the QEMU engine); 0 when it does not.
  virtual uint64_t ClockTicksPerInstruction() const { return 0; }
  // The copy's pages with their protections, for the SMRAM guard when the
  // copy is loaded into SMRAM; empty when the engine cannot protect it (a
  // hosted copy runs from a shared object the guard does not own).
  virtual std::vector<GuardedPart> GuardedParts() const { return {}; }
};

// Everything an engine may need to load a copy.
struct CopyRequest {
  Machine* machine = nullptr;
  Firmware* firmware = nullptr;
  // Stop(Outcome::Fault) for a crash; EnterAccess/LeaveAccess around each
  // emulated machine access (time limit, and stops the machine asks for).
  Runner* runner = nullptr;
  // The table a hosted copy binds to (the Platform's, which adds the time
  // limit's safe point before forwarding to the machine).
  const HostedMachineOps* hosted_ops = nullptr;
  // Build settings written into a settings-variant copy before entry.
  const BuildSettingsTable* settings = nullptr;
  std::string path;  // the file to load
  std::string name;  // how messages and places name it ("": the file's own name)
  // What an engine keeps for the platform's whole life, past its copies
  // (the QEMU engine's machine: an unloaded copy leaves it running); the
  // platform drops it after its last copy.
  std::shared_ptr<void>* platform_state = nullptr;
};

// The hosted engine (sim/engine/hosted_engine.cpp). NULL with *error set
// when the copy cannot be made.
std::unique_ptr<DriverCopy> LoadHostedCopy(const CopyRequest& request, std::string* error);

// The image engine: defined in image/engine/image_engine.cpp.
std::unique_ptr<DriverCopy> LoadImageCopy(const CopyRequest& request, std::string* error);

// The QEMU engine (qemu/engine/qemu_engine.cpp): the shipped image in real
// SMM on QEMU's q35 machine. QemuEngineMissing is "" when this machine can
// run it, else why not (QEMU not installed: the message names the package;
// the ROM not built).
std::unique_ptr<DriverCopy> LoadQemuCopy(const CopyRequest& request, std::string* error);
std::string QemuEngineMissing();
// Starts QEMU with its debugger stub listening on Port and waiting for gdb,
// and says on the standard error how gdb attaches with the image's symbols.
void SetQemuDebuggerPort(unsigned port);

}  // namespace sim
