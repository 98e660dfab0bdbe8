/*
 * Turns a number into prefixed hex text.
 */
#include "sim/trace/hex.h"

#include <cstdio>

namespace sim {

std::string HexNumber(uint64_t value, unsigned min_digits, HexLetters letters) {
  char buf[32];
  // With padding capped at 16, the longest text is 18 characters plus the terminator, well inside
  // buf.
  std::snprintf(buf, sizeof buf, letters == HexLetters::Upper ? "0x%0*llX" : "0x%0*llx",
                static_cast<int>(min_digits > 16 ? 16 : min_digits), static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace sim
