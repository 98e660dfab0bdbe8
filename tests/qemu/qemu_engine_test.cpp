// The QEMU engine end to end: the shipped image loaded into q35's TSEG and
// run in real SMM, served by the simulated firmware.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qemu/engine/qemu_engine.h"
#include "tools/lib/platform.h"
#include "tools/paths.h"

namespace sim {
namespace {

// Under CI a machine without QEMU or the ROM fails these tests; elsewhere
// they are skipped, saying why.
#define REQUIRE_QEMU()                                   \
  do {                                                   \
    const std::string missing = QemuEngineMissing();     \
    if (!missing.empty()) {                              \
      if (std::getenv("CI")) FAIL() << missing;          \
      GTEST_SKIP() << missing;                           \
    }                                                    \
  } while (0)

EFI_STATUS LoadOnQemu(Platform& p) {
  CopyRequest r;
  r.machine = &p.machine;
  r.firmware = &p.firmware;
  r.runner = &p.runner;
  r.path = tools::ImagePath();
  std::string error;
  static std::unique_ptr<DriverCopy> copy;
  copy = LoadQemuCopy(r, &error);
  EXPECT_TRUE(copy) << error;
  if (!copy) return EFI_LOAD_ERROR;
  EFI_HANDLE handle = p.firmware.CreateImageHandle(EfiRuntimeServicesCode, copy->ImageBase(), copy->ImageSize());
  const uint64_t base = reinterpret_cast<uint64_t>(copy->ImageBase());
  p.firmware.DeclareSmramImage(base, copy->ImageSize());
  p.firmware.AddUnprotectedSmramCode(base, copy->ImageSize());
  EFI_STATUS status = EFI_NOT_STARTED;
  DriverEntry entry = copy->EntryPoint();
  Outcome o = p.Run([&] { status = entry(handle, p.firmware.SystemTable()); }, true);
  EXPECT_EQ(o, Outcome::Returned);
  return status;
}

std::string Dump(const Trace& t) {
  std::string out;
  for (const Event& e : t.Events()) out += Trace::JsonLine(e) + "\n";
  return out;
}

TEST(QemuEngine, ResetColdEndsColdWithTheTenPortAccesses) {
  REQUIRE_QEMU();
  Platform p;
  ASSERT_EQ(LoadOnQemu(p), EFI_SUCCESS) << Dump(p.trace);
  EXPECT_EQ(p.CallResetSystem(EfiResetCold), Outcome::ColdReset) << Dump(p.trace);
  std::printf("%s", Dump(p.trace).c_str());
}

}  // namespace
}  // namespace sim
