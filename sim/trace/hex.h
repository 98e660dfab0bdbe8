// The one hex formatter of the simulator side: every report, reason and
// trace text writes numbers through it, so "0x1a30" and "0x1A30" never
// drift apart between two writers of the same field.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class HexLetters { Lower, Upper };

// "0x" and the digits of value, at least min_digits of them (zero-padded).
std::string HexNumber(uint64_t value, unsigned min_digits = 0, HexLetters letters = HexLetters::Lower);

}  // namespace sim
