// A platform whose driver copy runs on the QEMU engine, and the test
// helpers around it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/platform/platform.h"

namespace sim {

// Under CI (CI set, and not "false" or "0") a machine without QEMU or the
// ROM fails these tests: its run installs both (.ci/run). Elsewhere they
// are skipped, saying why.
inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}
#define REQUIRE_QEMU()                                                       \
  do {                                                                       \
    const std::string missing = QemuEngineMissing();                         \
    if (!missing.empty()) {                                                  \
      if (UnderCi()) FAIL() << missing << " (CI installs it: see .ci/run)";  \
      GTEST_SKIP() << missing;                                               \
    }                                                                        \
  } while (0)

// A platform with the shipped image loaded on the QEMU engine into SMM,
// its entry run.
struct QemuWorld {
  explicit QemuWorld(SmramLock lock = SmramLock::Observe);
  Platform p;
  LoadedCopy* copy = nullptr;
  EFI_STATUS status = EFI_NOT_STARTED;
  std::string error;
  uint64_t Base() const { return reinterpret_cast<uint64_t>(copy->copy->ImageBase()); }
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
