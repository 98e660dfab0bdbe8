#include "qemu/engine/port_log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qemu {
namespace {

// The port space ends here; a region address above it is memory-mapped.
constexpr unsigned long long PortSpaceEnd = 0x10000;
// QEMU's devices that take bytes only: a wider access arrives as one byte
// access per byte, in ascending order.
bool ByteWide(const std::string& device) { return device == "ioport80" || device == "dma-chan"; }

// Joins the bytes held (accesses of one byte-wide device at ascending
// ports) into the one access the instruction made.
PortAccess Joined(const std::vector<PortAccess>& bytes) {
  PortAccess a = bytes.front();
  a.width = static_cast<unsigned>(8 * bytes.size());
  a.value = 0;
  for (size_t i = 0; i < bytes.size(); i++) a.value |= (bytes[i].value & 0xFF) << (8 * i);
  return a;
}

// Whether `next` continues the held bytes of one wider write.
bool Continues(const std::vector<PortAccess>& held, const PortAccess& next) {
  return !held.empty() && held.size() < 4 && next.width == 8 &&
         next.write == held.front().write && next.region == held.front().region &&
         next.port == held.front().port + held.size();
}

}  // namespace

PortLog::~PortLog() {
  if (file_) std::fclose(file_);
  if (!std::getenv("SMMRESET_QEMU_DEBUG")) unlink(path_.c_str());  // kept for the -d items asked for
}

bool ParsePortLine(const std::string& line, PortAccess* out) {
  const char* l = line.c_str();
  bool write;
  if (std::strncmp(l, "memory_region_ops_write ", 24) == 0) {
    write = true;
  } else if (std::strncmp(l, "memory_region_ops_read ", 23) == 0) {
    write = false;
  } else {
    return false;
  }
  const char* at = std::strstr(l, " addr ");
  if (!at) return false;
  unsigned long long region = 0;
  const char* mr = std::strstr(l, " mr ");
  if (mr) std::sscanf(mr, " mr %llx", &region);
  unsigned long long addr = 0, value = 0;
  unsigned size = 0;
  char name[64] = {};
  if (std::sscanf(at, " addr %llx value %llx size %u name '%63[^']'", &addr, &value, &size, name) < 3) return false;
  if (addr >= PortSpaceEnd || (size != 1 && size != 2 && size != 4)) return false;
  out->write = write;
  out->port = static_cast<uint16_t>(addr);
  out->width = size * 8;
  out->value = static_cast<uint32_t>(value);
  out->device = name;
  out->region = region;
  return true;
}

std::vector<PortAccess> PortLog::Take(bool guest_waits) {
  std::vector<PortAccess> out;
  if (!file_) file_ = std::fopen(path_.c_str(), "r");
  if (!file_) return out;
  char buf[4096];
  clearerr(file_);
  while (std::fgets(buf, sizeof buf, file_)) {
    partial_ += buf;
    if (partial_.empty() || partial_.back() != '\n') continue;
    PortAccess a;
    const bool port = ParsePortLine(partial_, &a);
    partial_.clear();
    if (!port) continue;
    if (Continues(held_, a)) {
      held_.push_back(a);
      continue;
    }
    if (!held_.empty()) out.push_back(Joined(held_));
    held_.clear();
    if (ByteWide(a.device) && a.width == 8) {
      held_.push_back(a);
    } else {
      out.push_back(a);
    }
  }
  // Bytes the log has not yet continued are the whole write once the guest
  // has stopped to talk to the host, or has ended.
  if (!held_.empty() && guest_waits) {
    out.push_back(Joined(held_));
    held_.clear();
  }
  return out;
}

}  // namespace qemu
