// The firmware-file and volume readers refuse every malformed input with a
// reason, and the dependency-expression reader accepts only programs that
// evaluate without a check of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "sim/firmware/depex.h"
#include "image/engine/ffs_file.h"
#include "image/engine/fv_volume.h"
#include "image/pack/ffs_writer.h"
#include "uefi/firmware_volume.h"

namespace {

using namespace image;

// A and B serve both as file names and as the protocols a dependency expression pushes. In the
// expression tests A counts as installed and B as missing.
constexpr EFI_GUID A = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID B = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

// Gives the GUID's 16 bytes as they lie in memory, the form in which files, volumes and dependency
// expressions store it.
Bytes Guid(const EFI_GUID& g) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&g);
  return Bytes(p, p + sizeof g);
}
// Joins the parts with nothing between them, so any padding or alignment is the caller's to add.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One push instruction: the opcode byte and the 16 GUID bytes, 17 in all. No END follows, so
// callers append it, or leave it off to get a malformed program.
Bytes Push(const EFI_GUID& g) { return Cat({{EFI_DEP_PUSH}, Guid(g)}); }

// A sound driver file: PE32 (any bytes), DEPEX, user interface, version.
std::vector<Bytes> Sections() {
  // The 37 data bytes are an odd size on purpose. With the 4-byte section header they make 41, so
  // the next section needs 3 bytes of padding to start 4-byte aligned.
  return {MakeSection(EFI_SECTION_PE32, Bytes(37, 0x5A)),
          MakeSection(EFI_SECTION_MM_DEPEX, Cat({Push(A), {EFI_DEP_END}})),
          MakeUserInterfaceSection("Mod"), MakeVersionSection(1, "1.0")};
}
// The name can be chosen because a volume refuses two files of one name; tests that need two files
// pass A and B.
Bytes GoodFile(const EFI_GUID& name = A) { return MakeFile(name, EFI_FV_FILETYPE_MM, Sections()); }

// After a header field was changed: the header checksum made right again
// (over the 32 bytes of a large file's header).
void FixHeaderChecksum(Bytes& b, size_t at = 0) {
  // The size depends on the large-file attribute, so a caller must set or clear that bit before
  // calling. At is where the file starts in the buffer: 0 for a file alone, 0x48 for the first
  // file in a volume.
  const size_t size = (b[at + 0x13] & FFS_ATTRIB_LARGE_FILE) ? 32 : 24;
  b[at + 0x10] = 0;
  // The stored check makes the header sum to 0 modulo 256 with the file check (0x11) and the state
  // (0x17) taken as 0. Both are in the sum, so they are subtracted again; the check's own byte was
  // cleared first so that its old value does not count.
  b[at + 0x10] = uint8_t(-(Sum8(b.data() + at, size) - b[at + 0x11] - b[at + 0x17]));
}

// The same file with the large-file header: a 64-bit size after the
// 24-byte header, the 24-bit size 0.
Bytes AsLargeFile(const Bytes& file) {
  Bytes b = file;
  // The stored size covers the whole file, including the 8 bytes this field adds to the header.
  const uint64_t size = b.size() + 8;
  // The data moves from offset 24 to 32 unchanged, so the data checksum still holds, and sections
  // that were 4-byte aligned stay so.
  b.insert(b.begin() + 24, reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 8);
  b[0x13] |= FFS_ATTRIB_LARGE_FILE;
  b[0x14] = b[0x15] = b[0x16] = 0;
  // This has to come after the attribute is set, since the attribute makes the checksum cover 32
  // bytes and so the new size field too.
  FixHeaderChecksum(b);
  return b;
}

// An extended header naming the volume B.
Bytes ExtendedHeader() {
  // The size field counts the extended header itself: 16 bytes of GUID and these 4, so 20.
  const uint32_t size = sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
  return Cat({Guid(B), Bytes(reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4)});
}
// The volume's extended header at Offset (written there unless it is there
// already, inside a file); the volume's checksum is the caller's.
void PutExtendedHeader(Bytes& v, size_t offset, bool write = true) {
  const Bytes ext = ExtendedHeader();
  // The bytes are overwritten in place and the volume does not grow, so it must already reach 20
  // bytes past Offset.
  if (write) std::copy(ext.begin(), ext.end(), v.begin() + long(offset));
  // The volume header holds this offset as 16 bits at 0x34, low byte first. It lies in the range
  // the volume checksum covers, so the checksum is stale until FixVolumeChecksum runs.
  v[0x34] = uint8_t(offset);
  v[0x35] = uint8_t(offset >> 8);
}

// Makes the header's 16-bit little-endian words sum to 0 modulo 65536. If the other words sum to
// 0x1234, the check is 0xEDCC, stored as 0xCC, 0xED.
void FixVolumeChecksum(Bytes& v) {
  v[0x32] = v[0x33] = 0;
  uint16_t sum = 0;
  // The length is read from the header, which a test may have changed. The loop therefore also
  // stops at the end of the buffer, and an odd length leaves its last byte out.
  uint16_t length = uint16_t(v[0x30] | v[0x31] << 8);
  for (size_t i = 0; i + 1 < length && i + 1 < v.size(); i += 2) sum = uint16_t(sum + (v[i] | v[i + 1] << 8));
  v[0x32] = uint8_t(-sum);
  v[0x33] = uint8_t(uint16_t(-sum) >> 8);
}

TEST(FfsReader, ReadsWhatTheWriterWrites) {
  Bytes file = GoodFile();
  FfsFile f;
  std::string error;
  ASSERT_TRUE(ParseFfsFileImage(file, f, error)) << error;
  EXPECT_EQ(f.sections.size(), 4u);
  EXPECT_EQ(f.Section(EFI_SECTION_PE32)->data, Bytes(37, 0x5A));
  // The sections after the odd-sized PE32 section start 4-byte aligned.
  EXPECT_EQ(f.sections[1].offset, 24u + 4 + 40);
  EXPECT_EQ(f.UserInterface(), "Mod");

  Bytes volume = MakeVolume({GoodFile(A), GoodFile(B)});
  FirmwareVolume v;
  ASSERT_TRUE(ParseFirmwareVolume(volume, v, error)) << error;
  ASSERT_EQ(v.files.size(), 2u);
  EXPECT_EQ(v.files[1].offset % 8, 0u);
  EXPECT_NE(v.File(B), nullptr);
  // Erase polarity 0 too: state bits and free space as stored.
  Bytes zero = MakeVolume({MakeFile(A, EFI_FV_FILETYPE_MM, Sections(), {FFS_ATTRIB_CHECKSUM, false})},
                         {4096, false});
  ASSERT_TRUE(ParseFirmwareVolume(zero, v, error)) << error;
  // v still held the two files of the volume before, so this also shows that a parse replaces the
  // old contents and does not add to them.
  EXPECT_EQ(v.files.size(), 1u);
  // A large file: its header checksum is taken over all 32 bytes, and it is
  // told from a PE image by that.
  Bytes large = AsLargeFile(GoodFile());
  ASSERT_TRUE(ParseFfsFileImage(large, f, error)) << error;
  EXPECT_EQ(f.header_size, 32u);
  EXPECT_EQ(f.UserInterface(), "Mod");
  EXPECT_TRUE(LooksLikeFirmwareFile(large));
  // An extended header right after the volume header, and one inside a pad
  // file at the volume's start: both name the volume, the files follow.
  for (bool in_pad : {false, true}) {
    SCOPED_TRACE(in_pad ? "in a pad file" : "after the header");
    // The extended header is the pad file's bare content, without a section header, so it starts
    // right after the 24-byte file header.
    Bytes pad = MakeFile(A, EFI_FV_FILETYPE_FFS_PAD, {ExtendedHeader()});
    // The 24 bytes of 0xFF hold the place of the extended header: its 20 bytes rounded up to 8, so
    // that the file after it starts aligned at 0x60.
    Bytes named = in_pad ? MakeVolume({pad, GoodFile(B)}) : MakeVolume({Bytes(24, 0xFF), GoodFile(B)});
    // In the pad file the header lies at 0x48 + 24 = 0x60 and is already there, so only the offset
    // is set. Otherwise it is written over the placeholder at 0x48.
    PutExtendedHeader(named, 0x48 + (in_pad ? 24 : 0), !in_pad);
    FixVolumeChecksum(named);
    ASSERT_TRUE(ParseFirmwareVolume(named, v, error)) << error;
    EXPECT_TRUE(v.has_name);
    EXPECT_NE(v.File(B), nullptr);
  }
}

// One malformed input, for the file and volume tests alike. Make builds the bytes only when the
// loop reaches the case, and Error ties the refusal to its intended cause, so that a refusal for
// another reason fails the test.
struct FileCase {
  const char* what;
  std::function<Bytes()> make;
  const char* error;  // a part of the reason
};

TEST(FfsReader, RefusesMalformedFiles) {
  // A sound file with a change; the header checksum is made right again
  // unless the change is of the checksum's own bytes.
  auto patched = [](std::function<void(Bytes&)> f, bool fix = true) {
    // Both are captured by value because the returned function runs in the loop below, long after
    // the parameters of this call are gone.
    return [f, fix] {
      Bytes b = GoodFile();
      f(b);
      // Without this, most header changes would be refused for the checksum and never reach the
      // check the case is about.
      if (fix) FixHeaderChecksum(b);
      return b;
    };
  };
  auto with_sections = [](std::vector<Bytes> s) {
    // MakeFile computes the checksums over these sections, malformed or not, so the reader gets
    // past them and the refusal comes from the section itself.
    return [s] { return MakeFile(A, EFI_FV_FILETYPE_MM, s); };
  };
  const FileCase cases[] = {
      {"header byte changed", patched([](Bytes& b) { b[3] ^= 1; }, false), "bad header checksum"},
      {"data byte changed", patched([](Bytes& b) { b[40] ^= 1; }), "bad data checksum"},
      {"no data checksum and not the fixed value", patched([](Bytes& b) { b[0x13] &= ~FFS_ATTRIB_CHECKSUM; }),
       "fixed value"},
      {"size past the end", patched([](Bytes& b) { b[0x14] += 8; }), "does not fit"},
      {"size below the header", patched([](Bytes& b) { b[0x14] = 8, b[0x15] = 0; }), "does not fit"},
      {"never completed", patched([](Bytes& b) { b[0x17] = 0xFE; }), "never completed"},
      {"header marked invalid", patched([](Bytes& b) { b[0x17] = 0xD8; }), "not that of a valid file"},
      {"large-file attribute with a 24-bit size", patched([](Bytes& b) { b[0x13] |= FFS_ATTRIB_LARGE_FILE; }),
       "a large file with a 24-bit size"},
      {"text, not a file: the header checksum answers first",
       [] {
         // The text is 47 bytes, longer than a 24-byte file header, so there are enough bytes to
         // take a header checksum of.
         const std::string t = "reset cold --via-smi\nexpect outcome cold-reset\n";
         return Bytes(t.begin(), t.end());
       },
       "bad header checksum"},
      {"section past the file", with_sections({Cat({{0x40, 0, 0, EFI_SECTION_RAW}, Bytes(4)})}), "does not fit the file"},
      {"section smaller than its header", with_sections({{2, 0, 0, EFI_SECTION_RAW}}), "does not fit the file"},
      {"section header cut short", with_sections({{8, 0, 0, EFI_SECTION_RAW, 1, 2, 3, 4}, {1, 2}}), "cut short"},
      {"dependency expression without END", with_sections({MakeSection(EFI_SECTION_MM_DEPEX, Push(A))}), "no END"},
      {"user interface not NUL-ended", with_sections({MakeSection(EFI_SECTION_USER_INTERFACE, {'M', 0})}),
       "user-interface"},
      {"version without a string", with_sections({MakeSection(EFI_SECTION_VERSION, {1, 0})}), "version"},
      {"two PE32 sections",
       with_sections({MakeSection(EFI_SECTION_PE32, {1}), MakeSection(EFI_SECTION_PE32, {2})}),
       "a second section"},
      {"two SMM dependency expressions",
       with_sections({MakeSection(EFI_SECTION_MM_DEPEX, {EFI_DEP_TRUE, EFI_DEP_END}),
                      MakeSection(EFI_SECTION_MM_DEPEX, {EFI_DEP_TRUE, EFI_DEP_END})}),
       "a second section"},
  };
  for (const FileCase& c : cases) {
    Bytes b = c.make();
    FfsFile f;
    std::string error;
    EXPECT_FALSE(ParseFfsFileImage(b, f, error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
  // Truncated anywhere: refused, never read past the end.
  Bytes good = GoodFile();
  // Each length from 0 to one byte short of the file is tried, which cuts through the header, each
  // section header and the data. Each prefix is a copy of exactly n bytes.
  for (size_t n = 0; n < good.size(); n++) {
    FfsFile f;
    std::string error;
    EXPECT_FALSE(ParseFfsFileImage(Bytes(good.begin(), good.begin() + n), f, error)) << n;
  }
}

TEST(FfsReader, RefusesMalformedVolumes) {
  auto patched = [](std::function<void(Bytes&)> f, bool fix = true) {
    return [f, fix] {
      Bytes v = MakeVolume({GoodFile()});
      f(v);
      // The volume checksum covers only the volume header. Cases that change a field of the file's
      // header at 0x48 must call FixHeaderChecksum themselves.
      if (fix) FixVolumeChecksum(v);
      return v;
    };
  };
  const FileCase cases[] = {
      {"zero vector", patched([](Bytes& v) { v[3] = 1; }), "zero vector"},
      {"signature", patched([](Bytes& v) { v[0x28] = 'X'; }), "_FVH"},
      {"file system", patched([](Bytes& v) { v[0x10] ^= 1; }), "unknown file system"},
      {"length", patched([](Bytes& v) { v[0x21] ^= 1; }), "volume length"},
      {"revision", patched([](Bytes& v) { v[0x37] = 1; }), "revision"},
      {"checksum", patched([](Bytes& v) { v[0x2C] ^= 0x10; }, false), "checksum"},
      {"odd header length", patched([](Bytes& v) { v[0x30] = 0x47; }), "header length"},
      {"block map short of the volume", patched([](Bytes& v) { v[0x38] = 0; v[0x39] = 0; v[0x38] = 0; }),
       "block-map entry"},
      {"block map covering too little", patched([](Bytes& v) { v[0x3C] = 0x00; v[0x3D] = 0x08; }), "covers"},
      {"extended header outside", patched([](Bytes& v) { v[0x34] = 0xF0; v[0x35] = 0xFF; }), "extended header"},
      {"data in the free space", patched([](Bytes& v) { v[v.size() - 1] = 0; }), "free space"},
      {"file past the volume", [] {
         Bytes v = MakeVolume({GoodFile()});
         // Leaves 102 bytes, the volume header and 30 bytes of the file, while the length field
         // still gives the full volume.
         v.resize(0x48 + 30);  // the header says more
         return v;
       }, "volume length"},
      {"two files of one name", [] { return MakeVolume({GoodFile(A), GoodFile(A)}); }, "two files named"},
      {"a file's checksum", patched([](Bytes& v) { v[0x48 + 40] ^= 1; }), "bad data checksum"},
      {"a large file in an FFS2 volume", patched([](Bytes& v) {
         v[0x48 + 0x13] |= FFS_ATTRIB_LARGE_FILE;
         FixHeaderChecksum(v, 0x48);
       }), "does not allow them"},
      {"file data not aligned as asked", patched([](Bytes& v) {
         v[0x48 + 0x13] |= 2 << 3;  // 128 bytes; the data lies at 0x60
         FixHeaderChecksum(v, 0x48);
       }), "not aligned"},
      {"file data not aligned as the second alignment bit asks", patched([](Bytes& v) {
         v[0x48 + 0x13] |= FFS_ATTRIB_DATA_ALIGNMENT_2;  // 128 KiB
         FixHeaderChecksum(v, 0x48);
       }), "not aligned to the 131072 bytes"},
      {"bytes after the last file", patched([](Bytes& v) {
         const std::string t = "stray text after the last file";
         // The text starts where the next file would, at the first multiple of 8 after the good
         // file. The reader takes it for a file header, and so the reason is a checksum.
         std::copy(t.begin(), t.end(), v.begin() + 0x48 + long((GoodFile().size() + 7) & ~size_t{7}));
       }), "bad header checksum"},
      {"a block map wrapping around 64 bits to the volume's length", patched([](Bytes& v) {
         // Four entries of 2^62 bytes after the true one: the sum wraps to it.
         Bytes entries;
         // Each entry is a block count and a block length, both 0x80000000 in little-endian order:
         // 2^31 * 2^31 = 2^62. Four of them make 2^64, which is 0 in 64 bits.
         for (int k = 0; k < 4; k++) entries.insert(entries.end(), {0, 0, 0, 0x80, 0, 0, 0, 0x80});
         // 0x40 is where the map's terminator lies, after the one true entry at 0x38, so the new
         // entries push it along and the map still ends properly.
         v.insert(v.begin() + 0x40, entries.begin(), entries.end());
         // Cuts off the 32 bytes the insertion added, so the buffer still matches the volume
         // length in the header and only the block map is wrong.
         v.resize(v.size() - entries.size());
         // The header now ends at 0x48 + 32 = 0x68, which still fits the low byte of its length
         // field.
         v[0x30] = uint8_t(0x48 + entries.size());
       }), "covers more"},
      {"a driver file between the volume header and the extended header", [] {
         Bytes v = MakeVolume({GoodFile()});
         // Puts the extended header in the free space behind the driver file, so that the file at
         // 0x48 lies in the gap before it.
         PutExtendedHeader(v, 0x48 + ((GoodFile().size() + 7) & ~size_t{7}));
         FixVolumeChecksum(v);
         return v;
       }, "between the volume header and the extended header at 0x48"},
  };
  for (const FileCase& c : cases) {
    Bytes b = c.make();
    FirmwareVolume v;
    std::string error;
    EXPECT_FALSE(ParseFirmwareVolume(b, v, error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
}

// Value counts only when well_formed is true; for a malformed program the loop stops before it
// evaluates anything.
struct DepexCase {
  const char* what;
  Bytes program;
  bool well_formed;
  bool value;  // with A installed and B not
};

TEST(Depex, ReadsAndEvaluatesPrograms) {
  const DepexCase cases[] = {
      {"push A", Cat({Push(A), {EFI_DEP_END}}), true, true},
      {"push B", Cat({Push(B), {EFI_DEP_END}}), true, false},
      {"A and B", Cat({Push(A), Push(B), {EFI_DEP_AND, EFI_DEP_END}}), true, false},
      {"A or B", Cat({Push(A), Push(B), {EFI_DEP_OR, EFI_DEP_END}}), true, true},
      {"not B", Cat({Push(B), {EFI_DEP_NOT, EFI_DEP_END}}), true, true},
      {"true", {EFI_DEP_TRUE, EFI_DEP_END}, true, true},
      {"false", {EFI_DEP_FALSE, EFI_DEP_END}, true, false},
      {"schedule on request", {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}, true, true},
      {"after A (an ordering)", Cat({{EFI_DEP_AFTER}, Guid(A), {EFI_DEP_END}}), true, false},
      {"empty", {}, false, false},
      {"END alone", {EFI_DEP_END}, false, false},
      {"two values at END", Cat({Push(A), Push(B), {EFI_DEP_END}}), false, false},
      {"AND with one operand", Cat({Push(A), {EFI_DEP_AND, EFI_DEP_END}}), false, false},
      {"NOT with none", {EFI_DEP_NOT, EFI_DEP_TRUE, EFI_DEP_END}, false, false},
      {"GUID cut short", {EFI_DEP_PUSH, 1, 2, 3}, false, false},
      {"bytes after END", {EFI_DEP_TRUE, EFI_DEP_END, 0}, false, false},
      {"SOR not first", {EFI_DEP_TRUE, EFI_DEP_SOR, EFI_DEP_END}, false, false},
      {"BEFORE with more", Cat({{EFI_DEP_BEFORE}, Guid(A), {EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}}), false, false},
      {"unknown opcode", {0x0A, EFI_DEP_END}, false, false},
  };
  for (const DepexCase& c : cases) {
    sim::Depex e;
    std::string error;
    // For the empty program the size is 0 and data() may be null, so the size has to be checked
    // before the pointer is read.
    bool ok = sim::ParseDepex(c.program.data(), c.program.size(), e, error);
    EXPECT_EQ(ok, c.well_formed) << c.what << ": " << error;
    if (!ok) {
      EXPECT_FALSE(error.empty()) << c.what;
      // After a refusal there is no program to encode or evaluate; the test asks only that a
      // reason was given.
      continue;
    }
    // Encoding the parsed operations must give back the same bytes, which shows that the reader
    // keeps each opcode and GUID, in order, even those that do not change the value.
    EXPECT_EQ(sim::EncodeDepex(e.ops), c.program) << c.what;
    // Only A counts as installed. "A and B" is thus true AND false, which is false, and "not B" is
    // true. "After A" is false even with A installed, since it states an order and not a
    // condition.
    bool value = sim::EvaluateDepex(e, [](const EFI_GUID& g) { return memcmp(&g, &A, sizeof g) == 0; });
    EXPECT_EQ(value, c.value) << c.what;
  }
}

}  // namespace
