// Reading the simulated platform's memory from outside it: only what the
// simulator owns, and never by a fault.
#include "tools/platform/platform_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sim {

bool ReadSimMemory(const Platform& platform, uint64_t addr, uint64_t size, std::vector<uint8_t>* out) {
  out->clear();
  if (size == 0 || addr + size < addr) return false;
  auto inside = [&](uint64_t start, uint64_t length) { return addr >= start && addr + size <= start + length; };
  bool owned = platform.firmware.InSmram(addr, size);
  for (const Allocation& a : platform.firmware.Allocations()) {
    if (owned) break;
    owned = inside(a.address, a.size);
  }
  for (const LoadedCopy& c : platform.Copies()) {
    if (owned) break;
    owned = c.copy && inside(reinterpret_cast<uint64_t>(c.copy->ImageBase()), c.copy->ImageSize());
  }
  if (!owned) return false;
  // Copied with a call that reports an unreadable page (a gap between a
  // loaded copy's segments) instead of faulting.
  std::vector<uint8_t> bytes(size);
  iovec local{bytes.data(), size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), size};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
    // Not allowed here: a pipe checks the address just as well.
    int fds[2];
    if (pipe(fds) != 0) return false;
    bool ok = true;
    for (uint64_t done = 0; ok && done < size;) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, 4096));
      ok = write(fds[1], static_cast<const uint8_t*>(remote.iov_base) + done, chunk) == ssize_t(chunk) &&
           read(fds[0], bytes.data() + done, chunk) == ssize_t(chunk);
      done += chunk;
    }
    close(fds[0]);
    close(fds[1]);
    if (!ok) return false;
  } else if (n != static_cast<ssize_t>(size)) {
    return false;
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace sim
