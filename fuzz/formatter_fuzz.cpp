// The formatter: the format is the input, into an output buffer of a size
// the input chooses and of exactly that size, so a write past it is seen.
// Every argument is the same value: the address of a small argument block
// that reads as an 8-bit string, a UCS-2 string and a GUID alike, and as
// a modest number for a width or precision taken from the arguments.
//
// Input: the buffer size (16 bits, at most 1024), the two string limits (a
// byte each), 32 bytes of the argument block, then the format (cut before
// its ninth '%').
#include <sys/mman.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/print_format.h"
#include "fuzz/fuzz_support.h"

namespace {

// At a fixed low address, so its value as an int is a width the formatter
// pads to in a moment (0x10000), not in billions of steps.
uint8_t* ArgumentBlock() {
  static uint8_t* block = [] {
    void* p = mmap(reinterpret_cast<void*>(0x10000), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) __builtin_trap();
    return static_cast<uint8_t*>(p);
  }();
  return block;
}

UINTN Format(CHAR8* buffer, UINTN size, const PrintLimits& limits, const CHAR8* format, ...) {
  va_list args;
  va_start(args, format);
  UINTN n = FormatAscii(buffer, size, limits, format, args);
  va_end(args);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const UINTN buffer_size = in.U16() % 1025;
  PrintLimits limits = {in.U8(), in.U8()};
  uint8_t* block = ArgumentBlock();
  std::memset(block, 0, 4096);
  std::vector<uint8_t> a = in.Bytes(32);
  if (!a.empty()) std::memcpy(block, a.data(), a.size());  // the rest stays zero: every string ends
  std::vector<uint8_t> format = in.Bytes(4096);
  // A conversion takes at most three arguments (a * width, a * precision,
  // the value) and a format cannot tell how many were passed: the format is
  // cut before its ninth '%', so 24 arguments always suffice.
  for (size_t i = 0, percents = 0; i < format.size(); ++i) {
    if (format[i] == '%' && ++percents == 9) {
      format.resize(i);
      break;
    }
  }
  format.push_back(0);

  auto* out = static_cast<CHAR8*>(std::malloc(buffer_size ? buffer_size : 1));
  const void* p = block;
  UINTN n = Format(out, buffer_size, limits, reinterpret_cast<const CHAR8*>(format.data()), p, p, p, p, p, p, p,
                   p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p);
  if (buffer_size == 0 ? n != 0 : (n > buffer_size - 1 || out[n] != 0)) __builtin_trap();
  std::free(out);
  return 0;
}
