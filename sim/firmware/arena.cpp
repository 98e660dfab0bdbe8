// The arena: memory at a fixed place, handed out once and never again.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/firmware/firmware_impl.h"

namespace sim {

Arena::Arena(FixedPlace place, uint64_t size) : size_(size) {
  std::string error;
  void* p = MapFixed(place, size, PROT_READ | PROT_WRITE, &error);
  if (!p) {
    std::fprintf(stderr, "firmware: %s\n", error.c_str());
    std::abort();
  }
  base_ = static_cast<uint8_t*>(p);
}

Arena::~Arena() { munmap(base_, size_); }

void* Arena::Take(uint64_t size, uint64_t align, uint64_t limit) {
  // The mask works only when align is a power of two: with align 16, address 0x1005 becomes
  // 0x1010.
  uint64_t start = (Base() + next_ + align - 1) & ~(align - 1);
  // A zero-size request still gets an address of its own.
  uint64_t span = size ? size : 1;
  // Testing span first keeps size_ - span from wrapping below zero.
  if (span > size_ || start - Base() > size_ - span) return nullptr;
  // limit is inclusive: the block's last byte may lie on it.
  if (start + span - 1 > limit) return nullptr;
  next_ = start - Base() + span;
  return reinterpret_cast<void*>(start);
}

void* Arena::TakeZero(uint64_t size, uint64_t align) {
  void* p = Take(size, align);
  if (!p) {
    std::fprintf(stderr, "firmware: internal arena exhausted\n");
    std::abort();
  }
  std::memset(p, 0, size);
  return p;
}

bool Arena::Contains(uint64_t addr, uint64_t size) const {
  return addr >= Base() && addr - Base() < size_ && size <= size_ - (addr - Base());
}

}  // namespace sim
