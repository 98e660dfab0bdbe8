// Calls between host code and guest code. Guest RAM is mapped on the host
// without execute permission, so a host call into driver code (the
// firmware calling an entry point, a notification, an SMM handler) faults
// on its first fetch; the fault handler turns it into a call of the
// session's handler, which has the guest run it and returns its result as
// the call's own. The other way, a service call the guest hands over is run
// by CallOnGuestStack with its frames where a direct call's would be.
#pragma once

#include <cstdint>

namespace qemu {

// Runs a host call of guest code at `target` with the four register
// arguments; `rsp` is the host's stack pointer at the call (the return
// address on top, the fifth argument at +0x28). Returns RAX.
using GuestCallHandler = uint64_t (*)(uint64_t target, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9,
                                      uint64_t rsp);

// Installs the fault handler (once; later calls only change the handler and
// the code range). A fetch fault at an address in [code, code + size) is a
// call of guest code; every other fault goes to the handler installed before.
void InstallGuestCalls(GuestCallHandler handler, uint64_t code, uint64_t size);
void UninstallGuestCalls();

// Calls the host's EFIAPI function `fn` as the guest's call at `rsp` would
// have: its return address replaces the one at rsp (put the guest's back
// afterwards), its stack arguments are the guest's. Returns RAX.
uint64_t CallOnGuestStack(uint64_t fn, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9, uint64_t rsp);

// The stack the fault handler's entry runs the session's handler on: a call
// the handler makes into host code that calls guest code again enters
// below the frames it has live (HostLoopStack).
class HostLoopStack {
 public:
  // Frames of the running handler end at `below`: a nested entry starts there.
  explicit HostLoopStack(uint64_t below);
  ~HostLoopStack();

 private:
  uint64_t saved_;
};

}  // namespace qemu
