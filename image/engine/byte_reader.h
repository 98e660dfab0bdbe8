// A bounds-checked view of a file's bytes for the readers of outside input
// (PE images, firmware volumes and files): Has() says whether a range lies
// inside, and the readers call it before every access.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace image {

class ByteReader {
 public:
  explicit ByteReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint64_t Size() const { return bytes_.size(); }
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  uint8_t U8(size_t o) const { return bytes_[o]; }
  uint16_t U16(size_t o) const { return static_cast<uint16_t>(bytes_[o] | bytes_[o + 1] << 8); }
  uint32_t U24(size_t o) const { return U16(o) | static_cast<uint32_t>(bytes_[o + 2]) << 16; }
  uint32_t U32(size_t o) const { return U16(o) | static_cast<uint32_t>(U16(o + 2)) << 16; }
  uint64_t U64(size_t o) const { return U32(o) | static_cast<uint64_t>(U32(o + 4)) << 32; }
  const uint8_t* At(size_t o) const { return bytes_.data() + o; }

 private:
  const std::vector<uint8_t>& bytes_;
};

inline std::string HexText(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace image
