// The shipped image stays signable: a copy signed with a key made for the
// test verifies with that key's certificate, and the image engine runs it
// to the same trace as the image the build made. Signing changes only the
// header's checksum and its security directory and appends the certificate
// table after the sections, where nothing the loader maps lies.
#include <gtest/gtest.h>

#include <string>

#include "pack_support.h"

namespace {

// The trace with the directories that hold the two images named alike: the
// only thing a run may take from where its image lies.
std::string Placeless(std::string trace, const std::string& dir) {
  for (size_t at; (at = trace.find(dir)) != std::string::npos;) trace.replace(at, dir.size(), "DIR");
  return trace;
}

TEST(SignedImage, SignsVerifiesAndRunsToTheSameTrace) {
  if (!SMMRESET_IMAGE_EXPECTED) GTEST_SKIP() << "no image in this build";
  PACKTEST_NEED_TOOL("sbsign");
  PACKTEST_NEED_TOOL("sbverify");
  PACKTEST_NEED_TOOL("openssl");
  packtest::TempDir dir;
  const std::string built = SMMRESET_IMAGE_DIR;
  packtest::WriteBytes(dir.Path("Unsigned.efi"), packtest::ReadBytes(built + "/SmmReset.efi"));
  const packtest::Run key = packtest::RunIn(
      dir,
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=smmreset test key' -keyout key.pem -out cert.pem");
  ASSERT_EQ(key.status, 0) << key.err;
  // The signed copy goes where the built image's map can lie beside it under
  // the same names, so its trace names what the build's does.
  ASSERT_EQ(mkdir(dir.Path("signed").c_str(), 0700), 0);
  const packtest::Run sign =
      packtest::RunIn(dir, "sbsign --key key.pem --cert cert.pem --output signed/SmmReset.efi Unsigned.efi");
  ASSERT_EQ(sign.status, 0) << sign.out << sign.err;
  EXPECT_GT(packtest::ReadBytes(dir.Path("signed/SmmReset.efi")).size(),
            packtest::ReadBytes(dir.Path("Unsigned.efi")).size());
  packtest::WriteBytes(dir.Path("signed/SmmReset.map"), packtest::ReadBytes(built + "/SmmReset.map"));

  const packtest::Run verified = packtest::RunIn(dir, "sbverify --cert cert.pem signed/SmmReset.efi");
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // The check means something: the unsigned image does not verify.
  EXPECT_NE(packtest::RunIn(dir, "sbverify --cert cert.pem Unsigned.efi").status, 0);

  const std::string sim = SMMRESET_SIM_TOOL;
  for (const std::string scenario : {"reset cold", "boot"}) {
    SCOPED_TRACE(scenario);
    const packtest::Run base =
        packtest::RunIn(dir, sim + " --image '" + built + "/SmmReset.efi' --trace base.jsonl " + scenario);
    const packtest::Run run =
        packtest::RunIn(dir, sim + " --image signed/SmmReset.efi --trace signed.jsonl " + scenario);
    EXPECT_EQ(run.status, base.status) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string want = Placeless(packtest::ReadText(dir.Path("base.jsonl")), built);
    const std::string got = Placeless(packtest::ReadText(dir.Path("signed.jsonl")), dir.Path("signed"));
    ASSERT_FALSE(want.empty());
    packtest::ExpectLines(got, packtest::Lines(want));
  }
}

}  // namespace
