// The alignment of two sequences of ids: which elements of A and B are the
// same, as few differences as it can find (the O(ND) difference algorithm
// in linear space), bounded in time on sequences that barely match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cli {

// For each element of a, the index in b it is aligned with, or -1 (deleted).
// Aligned pairs only increase in both sequences. Memory is linear in the
// lengths; a stretch that needs more than `effort` differences is split
// where the search reached farthest, so the time stays within about
// (|a| + |b|) * effort steps at the price of a longer script there.
std::vector<int64_t> Align(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int64_t effort = 2048);

}  // namespace cli
