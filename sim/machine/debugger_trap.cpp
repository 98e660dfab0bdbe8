// The debugger trap: the 32-bit OUT to the trap port with EDX, EAX (the
// text's address) and EBX (its length). The machine reads the text from this
// process's memory, as a debugger reads the target's, and records whether
// the I/O breakpoint that would catch the trap is armed.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "sim/machine/machine.h"
#include "sim/machine/registers.h"
#include "sim/trace/hex.h"

namespace sim {

namespace {

// Reads len bytes at addr of this process without faulting on an unmapped address.
bool ReadOwnMemory(uint64_t addr, uint32_t len, std::vector<uint8_t>& out) {
  out.assign(len, 0);
  if (len == 0) return true;
  iovec local{out.data(), len};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), len};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(len)) return true;
  if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
  // The call is not allowed here: a write into a pipe checks the address just
  // as well (EFAULT instead of a crash), a page at a time.
  int fds[2];
  if (pipe(fds) != 0) return false;
  bool ok = true;
  for (uint32_t done = 0; ok && done < len;) {
    uint32_t chunk = std::min<uint32_t>(len - done, 4096);
    ok = write(fds[1], static_cast<const uint8_t*>(remote.iov_base) + done, chunk) == ssize_t(chunk) &&
         read(fds[0], out.data() + done, chunk) == ssize_t(chunk);
    done += chunk;
  }
  close(fds[0]);
  close(fds[1]);
  return ok;
}

}  // namespace

bool Machine::DebuggerArmed() const {
  const uint64_t dr7 = dr_[7];
  const bool enabled = dr7 & hw::Dr7Breakpoint2Enable;
  const bool io_type = ((dr7 >> hw::Dr7Breakpoint2TypeShift) & 3) == hw::Dr7TypeIo;
  return (dr_[hw::DebuggerTrapDr] & 0xFFFF) == hw::DebuggerTrapPort && enabled && io_type &&
         (cr4_ & hw::Cr4DebuggingExtensions);
}

void Machine::DebuggerTrap(uint32_t edx, uint32_t eax, uint32_t ebx) {
  Event e("debugger-trap");
  e.Hex("edx", edx).Hex("eax", eax).Int("ebx", ebx);
  if (edx != hw::DebuggerTrapEdx) {
    FaultEvent(std::move(e), "trap without EDX " + HexNumber(hw::DebuggerTrapEdx));
    return;
  }
  if (ebx > hw::DebuggerTextLimit) {
    FaultEvent(std::move(e), "trap length " + std::to_string(ebx) + " is more than the debugger takes");
    return;
  }
  DebuggerTrapRecord r{edx, eax, ebx, {}};
  if (!ReadOwnMemory(eax, ebx, r.bytes)) {
    FaultEvent(std::move(e), "trap text at " + HexNumber(eax) + " is not readable");
    return;
  }
  e.Str("text", r.Text()).Bool("armed", DebuggerArmed());
  traps_.push_back(std::move(r));
  trace_.Add(std::move(e));
}

}  // namespace sim
