// The image fuzz target's inputs: what a decoded input keeps and drops, and
// that whatever the mutations make decodes into a scenario that parses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/image/input_script.h"
#include "fuzz/image/line_mutator.h"
#include "tools/scenario/scenario.h"

namespace {

// Feeds raw bytes to the fuzz target's decoder and checks the text that comes out. Hand-written
// inputs go through Decode alone and must yield an exact step list. The second test runs a chain:
// MutateLines changes a buffer, Decode and ReplayText turn it into scenario text, and the scenario
// parser must accept that text. The mutated bytes carry over to the next round, so changes pile up
// until the input starts afresh from the seed.
std::string Steps(const std::string& input) {
  return fuzz_image::Decode(reinterpret_cast<const uint8_t*>(input.data()), input.size()).steps;
}

TEST(ImageFuzzInput, KeepsThePlatformsInputsInThePlatformsOrder) {
  struct Case {
    const char* what;
    const char* input;
    const char* steps;
  };
  // Each row compares the whole text, so a line lost, added or moved fails it. The S3-save row
  // pins a border: writes at +0x1E and +0x2F go, the one at +0x30 stays, and comm-buffer+0x20
  // shows that the limit is not applied to that buffer. In the phase row the extra
  // smm-ready-to-lock and end-of-dxe vanish, yet ready-to-boot may stand twice.
  const Case cases[] = {
      {"the run's and the oracle's conditions are the target's",
       "engine hosted\npool plain\nsetting AssertStopEnable 0\ntime-limit 0\nload\nexpect outcome fault\n"
       "allow callout LocateProtocol\nphase end-of-dxe\n",
       "load\nphase end-of-dxe\n"},
      {"a line the parser refuses is dropped, the rest kept",
       "load\nphase end-of-dxe\nphasm dxe-smm-ready-to-lock\nphase dxe-smm-ready-to-lock\n",
       "load\nphase end-of-dxe\nphase dxe-smm-ready-to-lock\n"},
      {"a load is added after the set-up when there is none", "comm-buffer\nphase end-of-dxe\nsmi 0x10\n",
       "comm-buffer\nload\nphase end-of-dxe\nsmi 0x10\n"},
      {"phases come as a platform signals them",
       "load\nphase smm-ready-to-lock\nphase end-of-dxe\nphase dxe-smm-ready-to-lock\nphase smm-ready-to-lock\n"
       "phase ready-to-boot\nphase ready-to-boot\nphase end-of-dxe\nphase exit-boot-services\n",
       "load\nphase end-of-dxe\nphase dxe-smm-ready-to-lock\nphase smm-ready-to-lock\nphase ready-to-boot\n"
       "phase ready-to-boot\nphase exit-boot-services\n"},
      {"no module loads once SMRAM is locked",
       "load\nphase end-of-dxe\nphase dxe-smm-ready-to-lock\nphase smm-ready-to-lock\nload\nsmi 1\n",
       "load\nphase end-of-dxe\nphase dxe-smm-ready-to-lock\nphase smm-ready-to-lock\nsmi 1\n"},
      {"an SMRAM map names SMRAM",
       "smram 0x20000000 0 0x1000\nsmram 0x50000000 0x20001000 0x1000\nsmram 0x40000000 0x40000000 0x1000\nload\n",
       "smram 0x40000000 0x40000000 0x1000\nload\n"},
      {"another module leaves the driver's boot-script boxes and published records alone",
       "pcd BootScriptPrivateDataAddress 0\npcd ColdResetIsFullReset 1\nload\n"
       "lockbox save BootScriptRecordBox 4 1 2 3 4\nlockbox restore BootScriptTableBox\n"
       "lockbox save 11111111-2222-3333-4444-555555555555 4 1 2 3 4\n",
       "pcd ColdResetIsFullReset 1\nload\nlockbox save 11111111-2222-3333-4444-555555555555 4 1 2 3 4\n"},
      {"the S3-save table's offsets are its filling modules'",
       "load\nwrite s3-save-table+0x1E 1 2 3\nwrite s3-save-table+0x2F 1\nwrite s3-save-table+0x30 1\n"
       "write comm-buffer+0x20 1\n",
       "load\nwrite s3-save-table+0x30 1\nwrite comm-buffer+0x20 1\n"},
      {"a warning only from a service that may answer one",
       "fail Communicate on 1 status EFI_WARN_UNKNOWN_GLYPH\nfail CloseEvent on 1 status EFI_WARN_UNKNOWN_GLYPH\n"
       "fail LocateProtocol on 2 status EFI_SUCCESS\nfail Communicate on 1 status EFI_DEVICE_ERROR\nload\n",
       "fail CloseEvent on 1 status EFI_WARN_UNKNOWN_GLYPH\nfail Communicate on 1 status EFI_DEVICE_ERROR\nload\n"},
      {"nothing usable runs a bare load", "\x01\xff garbage\n\n#\n", "load\n"},
  };
  // A failed EXPECT does not end the loop, so one run reports all the rows that break, by
  // description.
  for (const Case& c : cases) EXPECT_EQ(Steps(c.input), c.steps) << c.what;
}

// Whatever the mutations make of a seed decodes into a scenario that parses
// and replays on the image engine with the guarded pool.
TEST(ImageFuzzInput, EveryMutatedInputDecodesIntoAScenarioThatParses) {
  const std::string seed =
      "boot-script-record 0x100 1\ns3-save-table\ncomm-buffer\nload\nphase end-of-dxe\n"
      "phase dxe-smm-ready-to-lock\nphase smm-ready-to-lock\nphase ready-to-boot\nphase exit-boot-services\n";
  // A stand-in for libFuzzer's byte mutations: flip one byte.
  auto flip = [](uint8_t* data, size_t size, size_t) -> size_t {
    // An empty input has no middle byte to touch. Flipping a newline (0x0A) gives 'P' (0x50),
    // which joins two lines.
    if (size) data[size / 2] ^= 0x5A;
    return size;
  };
  std::string input = seed;
  for (unsigned seed_value = 1; seed_value <= 2000; ++seed_value) {
    // The copy below fits because a round starts with the seed or with at most 2048 bytes, which
    // leaves half the buffer or more for growth.
    std::vector<uint8_t> buffer(4096);
    std::memcpy(buffer.data(), input.data(), input.size());
    const size_t size = fuzz_image::MutateLines(buffer.data(), input.size(), buffer.size(), seed_value, flip);
    // Keeps the mutated bytes, not the decoded text, so lines the decoder drops can still be
    // mutated in later rounds.
    input.assign(buffer.begin(), buffer.begin() + static_cast<long>(size));
    const std::string text = fuzz_image::ReplayText(fuzz_image::Decode(buffer.data(), size));
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::Parse(text, "<mutated>", &script, &error)) << error << "\n" << text;
    // A backward search from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(text.rfind("engine image\npool guarded\n", 0), 0u);
    if (input.size() > 2048) input = seed;
  }
}

}  // namespace
