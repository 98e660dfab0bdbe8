// smmreset-pack list against the packer's own input: what the writer packed
// in the test is what the listing shows, file by file and section by
// section, and an input the reader refuses is listed as its reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image/engine/byte_reader.h"
#include "image/engine/pe_file.h"
#include "image/pack/depex_words.h"
#include "image/pack/ffs_writer.h"
#include "image/pack/module_files.h"
#include "pack_support.h"
#include "sim/firmware/guid_names.h"
#include "uefi/firmware_volume.h"
#include "uefi/guids.h"

namespace {

using namespace image;
using packtest::ExpectLines;

constexpr EFI_GUID A = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID B = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID C = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr EFI_GUID D = {0x44444444, 0x4444, 0x4444, {4, 4, 4, 4, 4, 4, 4, 4}};

Bytes Depex(std::vector<sim::DepexOp> ops) { return sim::EncodeDepex(ops); }

packtest::Run List(const packtest::TempDir& dir, const std::string& name, const Bytes& bytes) {
  packtest::WriteBytes(dir.Path(name), bytes);
  return packtest::RunIn(dir, std::string(SMMRESET_PACK_TOOL) + " list " + name);
}

// Four files of the forms a volume may hold: an SMM driver whose data is
// 16-byte aligned, a DXE driver with the fixed data checksum ordered before
// another file, a raw file, and a deleted driver.
TEST(PackList, AVolumeIsListedAsItWasPacked) {
  FileOptions aligned;
  aligned.attributes = FFS_ATTRIB_CHECKSUM | 0x08;  // data aligned to 16 bytes
  const Bytes smm = MakeFile(A, EFI_FV_FILETYPE_MM,
                             {MakeSection(EFI_SECTION_RAW, Bytes(5, 0x5A)),
                              MakeSection(EFI_SECTION_MM_DEPEX, Depex({{EFI_DEP_PUSH, guids::SmmBase2Protocol},
                                                                       {EFI_DEP_PUSH, guids::PcdProtocol},
                                                                       {EFI_DEP_OR, {}},
                                                                       {EFI_DEP_PUSH, C},
                                                                       {EFI_DEP_NOT, {}},
                                                                       {EFI_DEP_AND, {}},
                                                                       {EFI_DEP_END, {}}})),
                              MakeUserInterfaceSection("Tab\there"), MakeVersionSection(7, "2.5")},
                             aligned);
  FileOptions fixed;
  fixed.attributes = 0;
  const Bytes dxe =
      MakeFile(B, EFI_FV_FILETYPE_DRIVER,
               {MakeSection(EFI_SECTION_DXE_DEPEX, Depex({{EFI_DEP_BEFORE, SmmResetFileGuid}, {EFI_DEP_END, {}}})),
                MakeUserInterfaceSection("Early")},
               fixed);
  const Bytes raw = MakeFile(C, EFI_FV_FILETYPE_RAW, {Bytes(10, 0x33)});
  Bytes deleted = MakeFile(D, EFI_FV_FILETYPE_DRIVER, {MakeUserInterfaceSection("Gone")});
  deleted[offsetof(EFI_FFS_FILE_HEADER, State)] =
      uint8_t(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_DELETED));
  const Bytes volume = MakeVolume({smm, dxe, raw, deleted});

  packtest::TempDir dir;
  const packtest::Run r = List(dir, "Test.fv", volume);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ExpectLines(r.out,
              {
                  "volume: 4096 bytes (0x1000), FFS2 file system (files up to 16 MiB), erase polarity 1",
                  "  header: 72 bytes, attributes 0x00000800, checksum 0xcdd1 holds",
                  "  blocks: 1 of 4096 bytes",
                  "  name: none (no extended header)",
                  "  files: 4, each at an 8-byte boundary; free space 3744 bytes at 0x160",
                  "file at 0x48: Tab\\x09here 11111111-1111-1111-0101-010101010101",
                  "  SMM driver (0x0a), 134 bytes (0x86) with a 24-byte header, state 0xf8 (valid)",
                  "  attributes 0x48: data checksum, data aligned to 16 bytes",
                  "  checksums: header 0x98 holds, data 0xea holds",
                  "  section at +0x18: raw data (0x19), 9 bytes with a 4-byte header",
                  "  section at +0x24: SMM dependency expression (0x1c), 59 bytes with a 4-byte header",
                  "    loads when (SmmBase2Protocol or PcdProtocol) and not 33333333-3333-3333-0303-030303030303",
                  "  section at +0x60: user interface (0x15), 22 bytes with a 4-byte header",
                  "    \"Tab\\x09here\"",
                  "  section at +0x78: version (0x14), 14 bytes with a 4-byte header",
                  "    build 7, \"2.5\"",
                  "file at 0xd0: Early 22222222-2222-2222-0202-020202020202",
                  "  DXE driver (0x07), 64 bytes (0x40) with a 24-byte header, state 0xf8 (valid)",
                  "  attributes 0x00: fixed data checksum, data aligned to 1 byte",
                  "  checksums: header 0x99 holds, data 0xaa (the fixed value) holds",
                  "  section at +0x18: DXE dependency expression (0x13), 22 bytes with a 4-byte header",
                  "    loads before the file SmmReset",
                  "  section at +0x30: user interface (0x15), 16 bytes with a 4-byte header",
                  "    \"Early\"",
                  "file at 0x110: 33333333-3333-3333-0303-030303030303",
                  "  raw file (0x01), 34 bytes (0x22) with a 24-byte header, state 0xf8 (valid)",
                  "  attributes 0x40: data checksum, data aligned to 1 byte",
                  "  checksums: header 0xed holds, data 0x02 holds",
                  "  no sections: 10 bytes of data as they are",
                  "file at 0x138: 44444444-4444-4444-0404-040404040404",
                  "  DXE driver (0x07), 38 bytes (0x26) with a 24-byte header, state 0xe8 (valid, deleted)",
                  "  attributes 0x40: data checksum, data aligned to 1 byte",
                  "  checksums: header 0x53 holds, data 0x54 holds",
                  "  sections not read: the file is deleted",
              });
}

// Each module file as the build packs it (the packer's own rows around the
// built images): a file on its own lists its name, type, PE image and
// dependency expression as the row and the image say.
TEST(PackList, EachModuleFileIsListedAsItsRowAndImageSay) {
  if (!SMMRESET_IMAGE_EXPECTED) GTEST_SKIP() << "no image in this build";
  // What each row's expression says, in the words a reader checks it by.
  const std::vector<std::pair<std::string, std::string>> loads = {
      {"SmmReset", "loads when SmmBase2Protocol and SmmAccess2Protocol and PcdProtocol"},
      {"SmmResetCopy", "loads when SmmBase2Protocol and SmmAccess2Protocol and PcdProtocol"},
      {"LockBoxModule", "loads when SmmBase2Protocol"},
      {"SwSmiReset", "loads when SmmBase2Protocol and SmmSwDispatch2Protocol"},
      {"BootScriptModule", "loads when PcdProtocol"},
      {"S3SaveTableModule", "loads when PcdProtocol"},
  };
  ASSERT_EQ(loads.size(), ModuleFiles().size());
  packtest::TempDir dir;
  for (const auto& [name, words] : loads) {
    SCOPED_TRACE(name);
    const ModuleFile* m = FindModuleFile(name);
    ASSERT_NE(m, nullptr);
    const std::string stem = name == "SmmReset" || name == "SmmResetCopy" ? "SmmReset.efi" : "modules/" + name + ".efi";
    const Bytes pe = packtest::ReadBytes(std::string(SMMRESET_IMAGE_DIR) + "/" + stem);
    ASSERT_FALSE(pe.empty()) << stem;
    PeFile parsed;
    std::string error;
    ASSERT_TRUE(ParsePeFile(pe, parsed, error)) << error;
    const Bytes file = PackModuleFile(*m, pe);
    const packtest::Run r = List(dir, name + ".ffs", file);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = packtest::Lines(r.out);
    ASSERT_EQ(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[0], "file: " + name + " " + sim::GuidRegistryForm(m->file_guid));
    const std::string type = m->type == EFI_FV_FILETYPE_MM ? "SMM driver (0x0a)" : "DXE driver (0x07)";
    EXPECT_EQ(lines[1].rfind("  " + type + ", " + std::to_string(file.size()) + " bytes", 0), 0u) << lines[1];
    EXPECT_EQ(lines[4], "  section at +0x18: PE32 image (0x10), " + std::to_string(pe.size() + 4) +
                            " bytes with a 4-byte header");
    EXPECT_NE(lines[5].find("entry " + HexText(parsed.entry_rva) + ", " + std::to_string(parsed.size_of_image) +
                            " bytes in memory"),
              std::string::npos)
        << lines[5];
    EXPECT_EQ(lines[7], "    " + words);
    EXPECT_EQ(lines[9], "    \"" + name + "\"");
    EXPECT_EQ(lines[11], "    build 1, \"1.0\"");
  }
}

// The expression in words: parentheses exactly where another operator
// joins an operand, the ordering and on-request forms, unknown GUIDs in
// registry form.
TEST(PackList, DependencyExpressionsInWords) {
  const EFI_GUID P = guids::PcdProtocol, S = guids::SmmBase2Protocol;
  const sim::DepexOp And{EFI_DEP_AND, {}}, Or{EFI_DEP_OR, {}}, Not{EFI_DEP_NOT, {}}, End{EFI_DEP_END, {}};
  auto push = [](const EFI_GUID& g) { return sim::DepexOp{EFI_DEP_PUSH, g}; };
  const struct {
    std::vector<sim::DepexOp> ops;
    const char* words;
  } cases[] = {
      {{{EFI_DEP_TRUE, {}}, End}, "when true"},
      {{push(S), push(P), And, push(A), And, End},
       "when SmmBase2Protocol and PcdProtocol and 11111111-1111-1111-0101-010101010101"},
      {{push(S), push(P), push(A), And, And, End},
       "when SmmBase2Protocol and PcdProtocol and 11111111-1111-1111-0101-010101010101"},
      {{push(S), push(P), push(A), And, Or, End},
       "when SmmBase2Protocol or (PcdProtocol and 11111111-1111-1111-0101-010101010101)"},
      {{push(S), push(P), Or, Not, {EFI_DEP_FALSE, {}}, Or, End},
       "when not (SmmBase2Protocol or PcdProtocol) or false"},
      {{push(S), Not, Not, End}, "when not not SmmBase2Protocol"},
      {{{EFI_DEP_SOR, {}}, push(P), End}, "on a schedule request, when PcdProtocol"},
      {{{EFI_DEP_AFTER, LockBoxModuleFileGuid}, End}, "after the file LockBoxModule"},
      {{{EFI_DEP_BEFORE, B}, End}, "before the file 22222222-2222-2222-0202-020202020202"},
  };
  for (const auto& c : cases) {
    const Bytes program = sim::EncodeDepex(c.ops);
    sim::Depex e;
    std::string error;
    ASSERT_TRUE(sim::ParseDepex(program.data(), program.size(), e, error)) << c.words << ": " << error;
    EXPECT_EQ(DepexInWords(e), c.words);
  }
}

// Of an input the reader refuses only its header is listed, each checksum
// said to hold or not, and the command fails with the reader's reason.
TEST(PackList, ARefusedInputIsListedByItsHeaderAndTheReadersReason) {
  const Bytes good = MakeFile(A, EFI_FV_FILETYPE_DRIVER, {MakeUserInterfaceSection("Mod")});
  const std::string name = "file, refused: 11111111-1111-1111-0101-010101010101";
  const std::string type = "  DXE driver (0x07), its header says ";
  const std::string attributes = "  attributes 0x40: data checksum, data aligned to 1 byte";
  const struct {
    const char* what;
    std::function<Bytes()> input;
    std::vector<std::string> listing;
    const char* reason;
  } cases[] = {
      {"a data byte changed",
       [&] {
         Bytes b = good;
         b.back() ^= 1;
         return b;
       },
       {name, type + "36 bytes, the input holds 36 bytes; state 0xf8 (valid)", attributes,
        "  checksums: header 0x05 holds, data 0xbf DOES NOT HOLD"},
       "bad data checksum"},
      {"the size grown past the input",
       [&] {
         Bytes b = good;
         b[offsetof(EFI_FFS_FILE_HEADER, Size)] += 8;
         return b;
       },
       {name, type + "44 bytes, the input holds 36 bytes; state 0xf8 (valid)", attributes,
        "  checksums: header 0x05 DOES NOT HOLD, data 0xbf not checked (the input does not hold the size the "
        "header says)"},
       "bad header checksum"},  // the reader checks the header's checksum before any field
      {"the volume header checksum",
       [&] {
         Bytes v = MakeVolume({good});
         v[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)] ^= 1;
         return v;
       },
       {"volume, refused: its header says 4096 bytes, the input holds 4096 bytes",
        "  header: 72 bytes, checksum 0xcdd0 DOES NOT HOLD"},
       "bad volume header checksum"},
      {"a file header cut short", [&] { return Bytes(good.begin(), good.begin() + 20); }, {}, "cut short"},
  };
  packtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const packtest::Run r = List(dir, "Bad", c.input());
    EXPECT_EQ(r.status, 1);
    ExpectLines(r.out, c.listing);
    EXPECT_EQ(r.err.rfind("smmreset-pack: Bad: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

}  // namespace
