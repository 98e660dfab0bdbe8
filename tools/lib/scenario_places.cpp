// Named places of a run and the simulated memory expectations may read.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sim/firmware/guid_names.h"
#include "tools/lib/scenario.h"
#include "uefi/guids.h"

namespace scenario {

// These names are matched one by one in PlaceAddress, so a new place needs an entry in both. Names
// of loaded objects, such as copy1, are not listed; IsLoadedObjectName recognises them.
const std::vector<std::string>& PlaceNames() {
  static const std::vector<std::string> names = {
      "s3-save-record",    "s3-save-table",     "comm-buffer",  "boot-script-record", "boot-script-smm-record",
      "boot-script-table", "lock-box-registry", "heap-registry", "restore-buffer"};
  return names;
}

// Simulated addresses are real addresses of this process, so the range must first lie wholly
// inside SMRAM, one allocation or one loaded image. A range that straddles two neighbouring
// allocations is refused. On failure *out is left empty.
bool ReadSimMemory(const sim::Platform& platform, uint64_t addr, uint64_t size, std::vector<uint8_t>* out) {
  out->clear();
  // The sum wraps for a range past the top of the address space: 0xFFFFFFFFFFFFFFF8 + 0x10 is 8,
  // which is below addr.
  if (size == 0 || addr + size < addr) return false;
  // The end is exclusive: in 0x100 bytes at 0x1000, an 8-byte read at 0x10F8 ends at 0x1100 and
  // fits, and one at 0x10F9 does not.
  auto inside = [&](uint64_t start, uint64_t length) { return addr >= start && addr + size <= start + length; };
  bool owned = platform.firmware.InSmram(addr, size);
  for (const sim::Allocation& a : platform.firmware.Allocations()) {
    if (owned) break;
    owned = inside(a.address, a.size);
  }
  for (const sim::LoadedCopy& c : platform.Copies()) {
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
  // ENOSYS is a kernel without the call and EPERM a sandbox that forbids it; other errors, such as
  // EFAULT for a bad page, fall to the last branch.
  if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
    // Not allowed here: a pipe checks the address just as well.
    int fds[2];
    if (pipe(fds) != 0) return false;
    bool ok = true;
    // write reports an unreadable source as an error instead of raising a signal. Each chunk is
    // read back before the next is written, so the pipe does not fill up and block: 10000 bytes go
    // as 4096, 4096 and 1808.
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
    // A short count also ends here: the copy ran into an unreadable page partway.
    return false;
  }
  *out = std::move(bytes);
  return true;
}

namespace {

// Gives 0 when the memory cannot be read, which callers take as no address.
uint64_t ReadU64(const sim::Platform& p, uint64_t addr) {
  std::vector<uint8_t> b;
  if (!ReadSimMemory(p, addr, 8, &b)) return 0;
  uint64_t v = 0;
  // Goes from the last byte down because the value is little-endian: bytes 10 20 and six zeros
  // give 0x2010.
  for (int i = 7; i >= 0; i--) v = (v << 8) | b[static_cast<size_t>(i)];
  return v;
}

}  // namespace

bool IsLoadedObjectName(const std::string& name) {
  if (name == "lock-box-module") return true;
  // Copy numbers start at 1 without leading zeros, so "copy", "copy0" and "copy01" are refused;
  // the length limit below makes copy9999 the highest.
  if (name.size() < 5 || name.compare(0, 4, "copy") != 0 || name[4] == '0') return false;
  return name.find_first_not_of("0123456789", 4) == std::string::npos && name.size() <= 8;
}

// The result tells whether the name can be resolved, and *address whether there is anything there:
// true with 0 is a known place that does not exist in this run.
bool PlaceAddress(const RunResult& run, const std::string& name, uint64_t* address) {
  *address = 0;
  if (IsLoadedObjectName(name)) {
    // A loaded object's name is valid even without a platform, unlike the places below, which then
    // return false.
    if (!run.platform) return true;
    for (const sim::LoadedObject& o : run.platform->LoadedObjects())
      if (o.name == name) *address = o.base;
    return true;
  }
  if (!run.platform) return false;
  const sim::Firmware& fw = run.platform->firmware;
  auto pcd = [&](const char* n) {
    const sim::PcdName* p = sim::FindPcdByName(n);
    return p ? fw.GetPcd64(*p->space, p->token) : 0;
  };
  if (name == "s3-save-record") {
    *address = pcd("S3SavePrivateDataAddress");
  } else if (name == "s3-save-table") {
    // The table's address is the second 8-byte field, so a record at 0x1000 is read at 0x1008. A
    // record address of 0 is not followed.
    uint64_t record = pcd("S3SavePrivateDataAddress");
    *address = record ? ReadU64(*run.platform, record + 8) : 0;
  } else if (name == "comm-buffer") {
    *address = pcd("S3SaveCommBufferAddress");
  } else if (name == "boot-script-record") {
    *address = pcd("BootScriptPrivateDataAddress");
  } else if (name == "boot-script-smm-record") {
    *address = pcd("BootScriptSmmPrivateDataAddress");
  } else if (name == "boot-script-table") {
    // In this record the table's address comes first, so it is read at offset 0.
    uint64_t record = pcd("BootScriptPrivateDataAddress");
    *address = record ? ReadU64(*run.platform, record) : 0;
  } else if (name == "lock-box-registry") {
    *address = sim::LockBoxRegistryAddress(fw);
  } else if (name == "heap-registry") {
    *address = reinterpret_cast<uint64_t>(fw.FindDxeProtocol(guids::HeapRegistryProtocol));
  } else if (name == "restore-buffer") {
    *address = run.restore_buffer;
  } else {
    return false;
  }
  return true;
}

}  // namespace scenario
