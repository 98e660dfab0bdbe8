// The lock-box store of this test program, driven as another SMM module:
// every call runs on the platform's driver stack in SMM, so the firmware sees
// it as it would see a module's call. The store's module globals live for
// the whole process, so each test that uses them runs in a child process of
// its own (InFreshModule).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/library_hooks.h"
#include "framework/services.h"
#include "s3/lock_box.h"
#include "s3/lock_box_layout.h"
#include "sim/firmware/outside_boot_script.h"
#include "tools/platform/platform.h"
#include "tools/platform/trace_match.h"

namespace lockbox_test {

// The trace oracle's Phase row hides the enum's name.
using PhaseKind = enum sim::Phase;

// Runs body in a forked child, so the store starts from its load-time state;
// the child's failures are printed as they happen and fail the test here.
inline void InFreshModule(const std::function<void()>& body) {
  fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended abnormally";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failures in the child, printed above";
}

class OtherModule {
 public:
  explicit OtherModule(sim::Platform& p) : p_(p) {}

  // As the SMST location constructor would, then the store's constructor.
  EFI_STATUS Load(bool with_smst = true) {
    mSmst = with_smst ? p_.firmware.Smst() : nullptr;
    return Do([] { return LockBoxConstructor(nullptr, nullptr); });
  }
  EFI_STATUS Unload() {
    return Do([] { return LockBoxDestructor(nullptr, nullptr); });
  }
  EFI_STATUS Save(const EFI_GUID* guid, void* buffer, UINTN length) {
    return Do([&] { return LockBoxSave(guid, buffer, length); });
  }
  EFI_STATUS SetAttributes(const EFI_GUID* guid, UINT64 attributes) {
    return Do([&] { return LockBoxSetAttributes(guid, attributes); });
  }
  EFI_STATUS Restore(const EFI_GUID* guid, void* buffer, UINTN* length) {
    return Do([&] { return LockBoxRestore(guid, buffer, length); });
  }

 private:
  EFI_STATUS Do(const std::function<EFI_STATUS()>& fn) {
    EFI_STATUS status = EFI_NOT_STARTED;
    sim::Outcome o = p_.Run([&] { status = fn(); });
    EXPECT_EQ(o, sim::Outcome::Returned);
    return status;
  }
  sim::Platform& p_;
};

// The events of the trace from index `from` on.
inline std::vector<sim::Event> Since(const sim::Trace& trace, size_t from) {
  const auto& all = trace.Events();
  return std::vector<sim::Event>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

inline const sim::OpFilter Calls{"call"};

}  // namespace lockbox_test
