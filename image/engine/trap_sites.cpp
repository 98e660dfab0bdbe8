// Disassembly by llvm-objdump, not a byte search: the bytes 0F A2 or F3 90
// can occur inside other instructions or in data, and patching those would
// change what the image does.
#include "image/engine/trap_sites.h"

#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#ifndef SMMRESET_OBJDUMP
#define SMMRESET_OBJDUMP "llvm-objdump"
#endif

namespace image {
namespace {

// A file's contents as a cache key: its size and a hash, the bytes kept to
// tell two files with the same key apart.
struct Contents {
  uint64_t size = 0, hash = 0;
  bool operator<(const Contents& o) const { return size != o.size ? size < o.size : hash < o.hash; }
};
struct Found {
  std::vector<uint8_t> bytes;
  std::vector<TrapSite> sites;
};

std::mutex mCacheLock;
std::multimap<Contents, Found>* mCache = nullptr;

Contents ContentsOf(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    memcpy(&word, bytes.data() + i, 8);
    h = ((h ^ word) * 0xFF51AFD7ED558CCDull);
    h ^= h >> 29;
  }
  for (; i < bytes.size(); i++) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return {bytes.size(), h};
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''"; else out += c;
  }
  return out + "'";
}

// One listing line: "    107c: 0f a2    \tcpuid". Returns false for other lines.
bool ParseLine(const std::string& line, uint64_t& address, std::vector<uint8_t>& bytes,
               std::string& mnemonic) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos || start >= colon) return false;
  char* end = nullptr;
  address = strtoull(line.c_str() + start, &end, 16);
  if (end != line.c_str() + colon) return false;
  size_t tab = line.find('\t', colon);
  if (tab == std::string::npos) return false;
  std::istringstream hex(line.substr(colon + 1, tab - colon - 1));
  std::string byte;
  bytes.clear();
  while (hex >> byte) {
    if (byte.size() != 2) return false;
    bytes.push_back(static_cast<uint8_t>(strtoul(byte.c_str(), nullptr, 16)));
  }
  std::istringstream rest(line.substr(tab + 1));
  rest >> mnemonic;
  return !bytes.empty();
}

bool Disassemble(const std::string& path, const std::vector<uint8_t>& file, const PeFile& pe,
                 std::vector<TrapSite>& sites, std::string& error) {
  std::string command = std::string(SMMRESET_OBJDUMP) + " -d " + ShellQuote(path) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    error = "cannot run " SMMRESET_OBJDUMP;
    return false;
  }
  std::string line;
  char buf[512];
  bool any = false;
  while (fgets(buf, sizeof buf, pipe) != nullptr) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    uint64_t address = 0;
    std::vector<uint8_t> bytes;
    std::string mnemonic;
    if (ParseLine(line, address, bytes, mnemonic)) {
      any = true;
      bool cpuid = mnemonic == "cpuid" && bytes == std::vector<uint8_t>{0x0F, 0xA2};
      bool pause = mnemonic == "pause" && bytes == std::vector<uint8_t>{0xF3, 0x90};
      if (cpuid || pause) {
        uint64_t rva = address - pe.image_base;
        const PeSection* s = rva < pe.size_of_image ? pe.SectionAt(static_cast<uint32_t>(rva)) : nullptr;
        // The listing must agree with the file: the two bytes lie in an
        // executable section's file data and are what the listing shows.
        if (s == nullptr || !s->Executable() || rva + 2 > s->virtual_address + s->FileBytes() ||
            memcmp(file.data() + s->raw_offset + (rva - s->virtual_address), bytes.data(), 2) != 0) {
          pclose(pipe);
          error = "the image's disassembly does not match the file";
          return false;
        }
        sites.push_back({static_cast<uint32_t>(rva), cpuid ? SiteKind::Cpuid : SiteKind::Pause});
      }
    }
    line.clear();
  }
  int status = pclose(pipe);
  if (status != 0 || !any) {
    error = "cannot disassemble the image with " SMMRESET_OBJDUMP;
    return false;
  }
  return true;
}

}  // namespace

bool FindTrapSites(const std::string& path, const std::vector<uint8_t>& bytes, const PeFile& pe,
                   std::vector<TrapSite>& sites, std::string& error) {
  const Contents key = ContentsOf(bytes);
  {
    std::lock_guard<std::mutex> lock(mCacheLock);
    if (mCache == nullptr) mCache = new std::multimap<Contents, Found>();
    for (auto [it, end] = mCache->equal_range(key); it != end; ++it) {
      if (it->second.bytes != bytes) continue;
      sites = it->second.sites;
      return true;
    }
  }
  std::vector<TrapSite> found;
  // The disassembler inherits this thread's clock setting: while loaded image
  // copies make RDTSC fault here, let it read the clock normally.
  int tsc = PR_TSC_ENABLE;
  bool trapping = prctl(PR_GET_TSC, &tsc, 0, 0, 0) == 0 && tsc == PR_TSC_SIGSEGV;
  if (trapping) prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  bool ok = Disassemble(path, bytes, pe, found, error);
  if (trapping) prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  if (!ok) return false;
  std::lock_guard<std::mutex> lock(mCacheLock);
  mCache->insert({key, Found{bytes, found}});
  sites = found;
  return true;
}

}  // namespace image
