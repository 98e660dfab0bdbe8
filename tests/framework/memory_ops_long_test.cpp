// Memory copy and zero over long ranges, where the string instructions take
// over from the 32-byte blocks: lengths around the threshold and long ones
// of odd sizes, overlap by a few bytes and by a page in both directions, and
// ranges that end right before an unmapped page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "framework/memory_ops.h"

namespace {

// Around the copy's string threshold (512) and the pieces and
// prefetch they once ran in (4 KiB, 16 KiB, 32 KiB, 256 KiB).
const size_t kLengths[] = {511,   512,   513,   4095,  4096,   4097,   16383,  16384,
                           16385, 32767, 32768, 32769, 65539,  262143, 262144, 262144 + 4097,
                           (1u << 20) + 5};

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 131u + (i >> 9) * 7u + 1u);
  return bytes;
}

TEST(CopyMemLong, SeparateRangesAtEveryAlignmentMatchMemcpy) {
  for (size_t length : kLengths) {
    for (size_t misalign : {0u, 1u, 7u}) {
      std::vector<uint8_t> source = Pattern(length + 16);
      std::vector<uint8_t> actual(length + 32, 0x5A);
      std::vector<uint8_t> expected = actual;
      std::memcpy(expected.data() + 8 + misalign, source.data() + 3, length);
      ASSERT_EQ(CopyMem(actual.data() + 8 + misalign, source.data() + 3, length), actual.data() + 8 + misalign);
      ASSERT_EQ(actual, expected) << "length " << length << " misaligned by " << misalign;
    }
  }
}

// The destination below the source copies forward, above it from the end
// down: both must give what memmove gives.
TEST(CopyMemLong, OverlapInBothDirectionsMatchesMemmove) {
  for (size_t length : kLengths) {
    for (size_t distance : {1u, 7u, 8u, 9u, 4096u}) {
      for (bool up : {false, true}) {
        std::vector<uint8_t> actual = Pattern(length + 2 * distance);
        std::vector<uint8_t> expected = actual;
        uint8_t* from = actual.data() + (up ? 0 : distance);
        uint8_t* to = actual.data() + (up ? distance : 0);
        std::memmove(expected.data() + (to - actual.data()), expected.data() + (from - actual.data()), length);
        ASSERT_EQ(CopyMem(to, from, length), to);
        ASSERT_EQ(actual, expected) << "length " << length << " distance " << distance << (up ? " up" : " down");
      }
    }
  }
}

TEST(ZeroMemLong, ClearsExactlyTheRange) {
  for (size_t length : kLengths) {
    for (size_t misalign : {0u, 3u}) {
      std::vector<uint8_t> actual = Pattern(length + 16);
      std::vector<uint8_t> expected = actual;
      std::memset(expected.data() + 4 + misalign, 0, length);
      ASSERT_EQ(ZeroMem(actual.data() + 4 + misalign, length), actual.data() + 4 + misalign);
      ASSERT_EQ(actual, expected) << "length " << length << " misaligned by " << misalign;
    }
  }
}

// A range that ends where the mapping ends: nothing past the last byte is
// read or written (a stray access would fault on the unmapped page).
TEST(MemoryOpsLong, RangesEndingAtAnUnmappedPageStayInside) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t span = 80 * page;
  for (size_t length : {size_t(513), size_t(4097), size_t(16385), size_t(262144 + 4097)}) {
    if (length > span) continue;
    auto* source = static_cast<uint8_t*>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto* destination = static_cast<uint8_t*>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(source, MAP_FAILED);
    ASSERT_NE(destination, MAP_FAILED);
    ASSERT_EQ(mprotect(source + span, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(destination + span, page, PROT_NONE), 0);
    for (size_t i = 0; i < length; i++) source[span - length + i] = static_cast<uint8_t>(i * 13u + 5u);
    CopyMem(destination + span - length, source + span - length, length);
    ASSERT_EQ(std::memcmp(destination + span - length, source + span - length, length), 0) << "length " << length;
    ZeroMem(destination + span - length, length);
    for (size_t i = 0; i < length; i++) ASSERT_EQ(destination[span - length + i], 0) << "length " << length;
    munmap(source, span + page);
    munmap(destination, span + page);
  }
}

}  // namespace
