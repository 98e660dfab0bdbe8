// The stubs of the members the firmware does not serve: one per name, and a
// clear stop when the names outnumber them (a shared stub would put the
// wrong service in the trace).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/firmware/firmware.h"
#include "sim/firmware/stubs.h"

namespace sim {
namespace {

// Every name takes a stub of its own, in a child process so the parent's
// stubs stay free for the firmwares of the other tests.
TEST(UnexpectedStubsDeathTest, EveryNameHasItsOwnStubAndOneTooManyEndsTheRunNamingTheLimit) {
  EXPECT_DEATH(
      {
        Trace trace;
        Firmware fw(trace);  // takes the stubs of its own members first
        std::set<void*> stubs;
        size_t names = 0;
        for (;; ++names) {
          const std::string name = "Test.Member" + std::to_string(names);
          void* stub = UnexpectedStub(name.c_str());
          if (UnexpectedStub(name.c_str()) != stub || !stubs.insert(stub).second) break;
        }
        // Only a shared stub reaches here.
        std::fprintf(stderr, "name %zu shares a stub\n", names);
        std::exit(0);
      },
      "no stub left for the unexpected service Test\\.Member[0-9]+: the firmware has 192 stubs");
}

}  // namespace
}  // namespace sim
