// The QEMU engine: the shipped image, unchanged, loaded into guest RAM at
// the image-copies place (inside TSEG) with our own loader, and run in
// QEMU's q35 machine (qemu_session.h). The Platform picks it as it picks
// the others (sim/engine/engine.h).
#pragma once

#include <memory>
#include <string>

#include "sim/engine/engine.h"

namespace sim {

// NULL with *error set when the copy cannot be made: QEMU missing (the
// message names the package), the ROM not built, the image unreadable.
std::unique_ptr<DriverCopy> LoadQemuCopy(const CopyRequest& request, std::string* error);

// "" when this machine can run the engine, else why not (the same words
// LoadQemuCopy would give).
std::string QemuEngineMissing();

}  // namespace sim
