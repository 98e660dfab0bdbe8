// Stubs for the table and interface members the firmware does not serve:
// each is an EFIAPI function with a name of its own, so a call to one is
// traced under the member it was called through and stops the run.
#pragma once

#include <cstddef>

namespace sim {

// How many distinct member names can have a stub: each stub is a function
// made at build time.
constexpr size_t kUnexpectedStubCount = 192;

// The stub of one named member: calling it records the fault and stops the
// run. The same name always gives the same stub. A name beyond the limit
// ends the process with a message naming the limit (a stub shared by two
// names would put the wrong service in the trace).
void* UnexpectedStub(const char* service);
// Fills every member of an interface of `slots` pointers with a stub named
// `prefix` + index (members set later win).
void FillUnexpected(void** slots, size_t count, const char* prefix);

}  // namespace sim
