// A platform whose driver copy runs on the QEMU engine, and the test
// helpers around it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qemu/engine/qemu_engine.h"
#include "tools/platform/platform.h"

namespace sim {

// Under CI a machine without QEMU or the ROM fails these tests; elsewhere
// they are skipped, saying why.
#define REQUIRE_QEMU()                               \
  do {                                               \
    const std::string missing = QemuEngineMissing(); \
    if (!missing.empty()) {                          \
      if (std::getenv("CI")) FAIL() << missing;      \
      GTEST_SKIP() << missing;                       \
    }                                                \
  } while (0)

// Loads the shipped image on the QEMU engine into SMM and runs its entry,
// as the Platform does for the other engines.
struct QemuWorld {
  explicit QemuWorld(SmramLock lock = SmramLock::Observe);
  Platform p;
  std::unique_ptr<DriverCopy> copy;
  EFI_STATUS status = EFI_NOT_STARTED;
  Outcome entry_outcome = Outcome::Returned;
  std::string error;
  uint64_t Base() const { return reinterpret_cast<uint64_t>(copy->ImageBase()); }
};

// The port events of the trace, in order, as {write, port, width, value}.
struct PortEvent {
  bool write;
  uint64_t port, width, value;
  bool operator==(const PortEvent&) const = default;
};
std::vector<PortEvent> PortEvents(const Trace& trace);
std::string Dump(const Trace& trace);

}  // namespace sim
