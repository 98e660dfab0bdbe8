// The loader meets outside input: every malformed file gives a clear error
// and nothing is mapped; a good file maps below 4 GiB with its fix-ups
// applied and each section protected as its header says.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "image/engine/cpu_faulting.h"
#include "image/engine/image_loader.h"
#include "image/engine/pe_file.h"
#include "image_support.h"

namespace {

using namespace image;

// Copies in host byte order, which suits the little-endian file, and tolerates an unaligned
// offset. Nothing checks the range, so four bytes must exist at o.
uint32_t U32(const std::vector<uint8_t>& b, size_t o) {
  uint32_t v;
  memcpy(&v, b.data() + o, 4);
  return v;
}
void Put16(std::vector<uint8_t>& b, size_t o, uint16_t v) { memcpy(b.data() + o, &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t o, uint32_t v) { memcpy(b.data() + o, &v, 4); }

// Header positions in the good file, taken from the PE offset stored at 0x3C. If that holds 0x80,
// coff is 0x84 (past the 4-byte signature), opt is 0x98 and sections is 0x188. The 240 is a PE32+
// optional header with all 16 data directories.
struct Offsets {
  size_t coff, opt, sections;
  explicit Offsets(const std::vector<uint8_t>& b) {
    coff = U32(b, 0x3C) + 4;
    opt = coff + 20;
    sections = opt + 240;
  }
};

// One edit that spoils a good file, paired with the text the loader's message must contain.
struct Corruption {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> change;
  const char* error;  // a part of the message
};

TEST(ImageLoader, RejectsMalformedFilesWithAClearError) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  const std::vector<uint8_t> good = imagetest::ReadAll(imagetest::ImageFile());
  ASSERT_FALSE(good.empty());
  const Offsets o(good);
  // Parsed once so that the edits below can build on real field values, such as one past the real
  // image size. It also shows that the unedited file is accepted, so each rejection comes from its
  // edit.
  const PeFile pe = [&] {
    PeFile p;
    std::string e;
    EXPECT_TRUE(ParsePeFile(good, p, e)) << e;
    return p;
  }();
  // Field offsets used here: coff + 2 is the section count, opt + 16 the entry point and opt + 56
  // the image size. In the first section header, + 8 is the virtual size, + 20 the raw data offset
  // and + 36 the flags. The lambdas hold o and pe by reference, so both must outlive the table.
  const Corruption cases[] = {
      {"empty file", [](auto& b) { b.clear(); }, "no MZ header"},
      {"cut inside the headers", [](auto& b) { b.resize(100); }, "truncated file"},
      {"cut after the headers", [&](auto& b) { b.resize(pe.size_of_headers + 16); }, "lies outside the file"},
      {"no MZ", [](auto& b) { b[0] = 'X'; }, "no MZ header"},
      {"wrong PE signature", [&](auto& b) { b[o.coff - 4 + 1] = 'X'; }, "wrong PE signature"},
      {"32-bit x86 machine", [&](auto& b) { Put16(b, o.coff, 0x14C); }, "wrong machine type 0x14c"},
      {"PE32 magic", [&](auto& b) { Put16(b, o.opt, 0x10B); }, "not a PE32+ image"},
      {"relocations stripped",
       [&](auto& b) {
         // Data directories start at opt + 112 with 8 bytes each. Entry 5 is the base relocations
         // and + 4 its size, so this clears the four bytes at opt + 156.
         Put32(b, o.opt + 112 + 5 * 8 + 4, 0);
         Put16(b, o.coff + 18, static_cast<uint16_t>(pe.file_characteristics | 1));
       },
       "no base relocations"},
      {"no relocations and a fixed base",
       [&](auto& b) {
         Put32(b, o.opt + 112 + 5 * 8 + 4, 0);
         // Clears the dynamic-base flag, 0x40, so the file claims a fixed address as well as
         // having no relocations.
         Put16(b, o.opt + 70, static_cast<uint16_t>(pe.dll_characteristics & ~0x40));
       },
       "no base relocations"},
      {"relocation directory outside the data",
       [&](auto& b) { Put32(b, o.opt + 112 + 5 * 8, pe.size_of_image - 8); }, "base-relocation directory"},
      {"first section far past the end", [&](auto& b) { Put32(b, o.sections + 20, 0x7FFFFFF0); }, "lies outside the file"},
      {"section beyond the image size", [&](auto& b) { Put32(b, o.sections + 8, pe.size_of_image); }, "lies outside the image"},
      {"huge image size", [&](auto& b) { Put32(b, o.opt + 56, 0xFFFFF000); }, "bad image size"},
      {"section count past the end", [&](auto& b) { Put16(b, o.coff + 2, 0xFFFF); }, "section table"},
      {"entry outside the image", [&](auto& b) { Put32(b, o.opt + 16, pe.size_of_image + 0x1000); }, "entry point"},
      {"HIGHLOW relocation",
       [&](auto& b) {
         // Finds the section that begins exactly at the relocation directory and takes its file
         // offset; 0 means there was none.
         uint32_t off = 0;
         for (const PeSection& s : pe.sections)
           if (s.virtual_address == pe.Directory(PeDirectoryBaseReloc).rva) off = s.raw_offset;
         ASSERT_NE(off, 0u);
         uint16_t e;
         memcpy(&e, b.data() + off + 8, 2);
         // The first entry follows the block's 8-byte header. Its top four bits are the type and
         // the low twelve the page offset, so 0xA123 (DIR64) becomes 0x3123 (HIGHLOW).
         Put16(b, off + 8, static_cast<uint16_t>((e & 0x0FFF) | 3 << 12));
       },
       "unsupported base-relocation type 3"},
      {"an import directory", [&](auto& b) { Put32(b, o.opt + 112 + 1 * 8 + 4, 0x28); }, "import directory"},
      {"writable code", [&](auto& b) { Put32(b, o.sections + 36, U32(b, o.sections + 36) | PeSectionWrite); },
       "both writable and executable"},
  };
  for (const Corruption& c : cases) {
    // A fresh copy for each case keeps the edits from adding up.
    std::vector<uint8_t> bytes = good;
    c.change(bytes);
    std::string path = imagetest::WriteTemp(bytes, "corrupt");
    std::string error;
    std::unique_ptr<MappedImage> loaded = LoadImage(path, error);
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": got \"" << error << "\"";
    // Every case writes to the same path, so the file goes before the next one is made. The checks
    // above do not end the loop, so this runs after a failed case too.
    remove(path.c_str());
  }
  std::string error;
  EXPECT_EQ(LoadImage("/nonexistent/SmmReset.efi", error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

// Every cut of the file and a garbage byte at every header offset: the
// reader answers without reading past the end (the sanitizer build checks).
TEST(ImageLoader, ReaderSurvivesEveryTruncationAndHeaderByte) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  const std::vector<uint8_t> good = imagetest::ReadAll(imagetest::ImageFile());
  ASSERT_FALSE(good.empty());
  PeFile pe;
  std::string error;
  // Tries each length up to 1024, where the headers are, then every 61st, which limits the number
  // of parses. The full length is left out because that file is valid.
  for (size_t n = 0; n < good.size(); n += (n < 1024 ? 1 : 61)) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_FALSE(ParsePeFile(cut, pe, error)) << "accepted a file cut at " << n;
  }
  for (size_t i = 0; i < 1024 && i < good.size(); i++) {
    // The result is ignored: a changed byte may be one the reader does not examine, or may equal
    // the one already there.
    for (uint8_t v : {0x00, 0x7F, 0xFF}) {
      std::vector<uint8_t> bytes = good;
      bytes[i] = v;
      (void)ParsePeFile(bytes, pe, error);
    }
  }
}

// Protection of [Start, Start + Length) from /proc/self/maps ("r-x", ...).
std::string Protection(uint64_t start) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uint64_t lo = 0, hi = 0;
    char perms[5] = {};
    // The end address is exclusive, and %4s plus its terminator just fills perms.
    if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && start >= lo && start < hi) {
      // Drops the private or shared letter: "r-xp" becomes "r-x".
      return std::string(perms, 3);
    }
  }
  return "unmapped";
}

TEST(ImageLoader, MapsTwoCopiesBelow4GiBWithFixupsAndProtections) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  std::string error;
  std::unique_ptr<MappedImage> a = LoadImage(imagetest::ImageFile(), error);
  ASSERT_NE(a, nullptr) << error;
  // The first copy stays mapped while the second loads, so the two cannot share an address.
  std::unique_ptr<MappedImage> b = LoadImage(imagetest::ImageFile(), error);
  ASSERT_NE(b, nullptr) << error;
  EXPECT_NE(a->Base(), b->Base());
  const std::vector<uint8_t> file = imagetest::ReadAll(imagetest::ImageFile());
  for (const MappedImage* m : {a.get(), b.get()}) {
    EXPECT_LT(m->Base() + m->Size(), 1ull << 32);
    const PeFile& pe = m->Pe();
    for (const PeSection& s : pe.sections) {
      // No "rwx" case is needed, since the loader refuses a section that is both writable and
      // executable.
      std::string want = s.Executable() ? "r-x" : s.Writable() ? "rw-" : "r--";
      EXPECT_EQ(Protection(m->Base() + s.virtual_address), want) << s.name;
    }
    // Each DIR64 slot holds the file's value moved by the load address.
    for (const PeRelocation& r : pe.relocations) {
      if (r.type != PeRelocDir64) continue;
      const PeSection* s = pe.SectionAt(r.rva);
      ASSERT_NE(s, nullptr);
      uint64_t in_file, in_memory;
      // Turns an RVA into a file offset: with a section at RVA 0x2000 and raw offset 0x1800, a
      // slot at 0x2010 is read from 0x1810.
      memcpy(&in_file, file.data() + s->raw_offset + (r.rva - s->virtual_address), 8);
      memcpy(&in_memory, reinterpret_cast<const void*>(m->Base() + r.rva), 8);
      // With an image base of 0 and a load at 0x40000000, a stored 0x2010 must read 0x40002010.
      EXPECT_EQ(in_memory, in_file - pe.image_base + m->Base()) << "fix-up at " << r.rva;
    }
  }
}

// PAUSE sites always carry HLT and a NOP; CPUID sites only where CPUID
// cannot be made to fault (the kernel's CPUID faulting turned away here).
TEST(ImageLoader, StandsHltInForExactlyTheCpuidAndPauseInstructions) {
  if (!imagetest::ImagePresent()) GTEST_SKIP() << "no image in this build";
  for (bool faulting : {true, false}) {
    if (faulting && !image::CpuidFaultingWorks()) continue;
    image::AllowCpuidFaulting(faulting);
    std::string error;
    std::unique_ptr<MappedImage> m = LoadImage(imagetest::ImageFile(), error);
    // Restored right after the load and before the assertion, which leaves the test on failure and
    // would otherwise keep faulting turned off for later tests.
    image::AllowCpuidFaulting(true);
    ASSERT_NE(m, nullptr) << error;
    std::map<std::string, uint64_t> symbols = imagetest::MapSymbols();
    const std::vector<uint8_t> file = imagetest::ReadAll(imagetest::ImageFile());
    const PeSection* text = m->Pe().SectionAt(m->Pe().entry_rva);
    ASSERT_NE(text, nullptr);
    // The primitives hold one CPUID each and CpuPause one PAUSE.
    struct Expect { const char* function; SiteKind kind; uint8_t first, second; };
    for (const Expect& e : {Expect{"Cpuid", SiteKind::Cpuid, 0x0F, 0xA2},
                            Expect{"SimulatorCheck", SiteKind::Cpuid, 0x0F, 0xA2},
                            Expect{"CpuPause", SiteKind::Pause, 0xF3, 0x90}}) {
      // Checked first because operator[] would add a missing symbol with address 0, and the scan
      // would then start at the wrong place.
      ASSERT_TRUE(symbols.count(e.function)) << e.function;
      uint64_t start = symbols[e.function] - m->Pe().image_base;
      int found = 0;
      // Looks for the first recorded site within 64 bytes of the function's start and stops there,
      // so found ends as 0 or 1.
      for (uint64_t rva = start; rva < start + 64; rva++) {
        SiteKind kind;
        if (!m->SiteAt(m->Base() + rva, kind)) continue;
        found++;
        EXPECT_EQ(kind, e.kind) << e.function;
        // PAUSE is replaced in both rounds, CPUID only in the round with faulting turned away.
        const bool patched = e.kind == SiteKind::Pause || !faulting;
        EXPECT_EQ(m->Patched(kind), patched) << e.function;
        const uint8_t* mapped = reinterpret_cast<const uint8_t*>(m->Base() + rva);
        // HLT and NOP fill the same two bytes as either instruction, so the code after them keeps
        // its place.
        const std::vector<uint8_t> expected = patched ? std::vector<uint8_t>{0xF4, 0x90} : std::vector<uint8_t>{e.first, e.second};
        EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + 2), expected)
            << e.function << (faulting ? " with" : " without") << " CPUID faulting";
        // The same site in the file must still hold the original instruction, which shows that the
        // replacement touches only the mapped copy.
        const uint8_t* in_file = file.data() + text->raw_offset + rva - text->virtual_address;
        EXPECT_EQ(std::vector<uint8_t>(in_file, in_file + 2), (std::vector<uint8_t>{e.first, e.second}))
            << "the file is unchanged";
        break;
      }
      EXPECT_EQ(found, 1) << e.function;
    }
  }
}

}  // namespace
