// Every path of the memory copy and zero against memmove and memset: each
// length from 0 to 300 and around the string-instruction thresholds, at
// every source and destination alignment within 8 bytes, and overlapping by
// every distance up to 64 bytes in both directions. The whole arena is
// compared, so a byte written outside the range fails too.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/memory_ops.h"
#include "framework/memory_ops_methods.h"

namespace {

using memory_methods::StringCopyThreshold;
using memory_methods::StringZeroThreshold;

std::vector<size_t> Lengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t threshold : {StringCopyThreshold, StringZeroThreshold}) {
    for (size_t n = threshold - 33; n <= threshold + 33; n++) {
      if (n > 300) lengths.push_back(n);
    }
  }
  return lengths;
}

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 37u + (i >> 8) + 1u);
  return bytes;
}

// The first byte where two arenas differ, for the message.
size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) i++;
  return i;
}

constexpr size_t kSlack = 16;

TEST(MemoryOpsPaths, CopyBetweenSeparateRangesAtEveryAlignmentMatchesMemcpy) {
  for (size_t length : Lengths()) {
    const std::vector<uint8_t> source = Pattern(length + kSlack);
    for (size_t from = 0; from < 8; from++) {
      for (size_t to = 0; to < 8; to++) {
        std::vector<uint8_t> actual(length + kSlack, 0x5A);
        std::vector<uint8_t> expected = actual;
        std::memcpy(expected.data() + to, source.data() + from, length);
        ASSERT_EQ(CopyMem(actual.data() + to, source.data() + from, length), actual.data() + to);
        ASSERT_EQ(actual, expected) << "length " << length << " source offset " << from << " destination offset "
                                    << to << ": first difference at byte " << FirstDifference(actual, expected);
      }
    }
  }
}

// The destination below the source (down) or above it (up), by 1 to 64
// bytes, and the two at the same address.
TEST(MemoryOpsPaths, OverlappingCopyByEveryDistanceMatchesMemmove) {
  for (size_t length : Lengths()) {
    for (size_t distance = 0; distance <= 64; distance++) {
      for (bool up : {false, true}) {
        std::vector<uint8_t> actual = Pattern(length + distance + kSlack);
        std::vector<uint8_t> expected = actual;
        const size_t from = up ? 8 : 8 + distance;
        const size_t to = up ? 8 + distance : 8;
        std::memmove(expected.data() + to, expected.data() + from, length);
        ASSERT_EQ(CopyMem(actual.data() + to, actual.data() + from, length), actual.data() + to);
        ASSERT_EQ(actual, expected) << "length " << length << " distance " << distance << (up ? " up" : " down")
                                    << ": first difference at byte " << FirstDifference(actual, expected);
      }
    }
  }
}

TEST(MemoryOpsPaths, ZeroAtEveryAlignmentMatchesMemset) {
  for (size_t length : Lengths()) {
    for (size_t offset = 0; offset < 8; offset++) {
      std::vector<uint8_t> actual = Pattern(length + kSlack);
      std::vector<uint8_t> expected = actual;
      std::memset(expected.data() + offset, 0, length);
      ASSERT_EQ(ZeroMem(actual.data() + offset, length), actual.data() + offset);
      ASSERT_EQ(actual, expected) << "length " << length << " offset " << offset << ": first difference at byte "
                                  << FirstDifference(actual, expected);
    }
  }
}

}  // namespace
