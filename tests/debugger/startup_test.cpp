// The diagnostics as the system drives them: the back-end constructor pass
// at start-up and the S3-save library's messages, on a driver copy loaded
// with test settings, with the debugger's header placed in a heap HOB.
#include <string>

// The platform first: the trace oracle's Phase row maker would otherwise
// hide the firmware's Phase enumeration while its header is read.
#include "tools/platform/platform.h"
#include "tests/diagnostics/harness/harness.h"

namespace {

using namespace sim;

constexpr uint32_t DebugExtensionsMsr = 0xC001100A;

LoadOptions TestLoad() {
  LoadOptions O;
  O.engine = EngineKind::HostedSettings;
  O.settings = diag::TestSettings();
  return O;
}

std::string Joined(const std::vector<std::string>& Messages) {
  std::string All;
  for (const auto& M : Messages) All += M;
  return All;
}

bool SetUpWrite(const Event& E) {
  return E.op == "dr-write" || E.op == "cr4-write" ||
         (E.op == "msr-write" && E.Num("msr") == DebugExtensionsMsr);
}

TEST(DiagnosticsAtStartUp, TheConstructorPassSetsUpTheDebuggerWhenSupported) {
  const std::vector<Expect> SetUp = {MsrW(DebugExtensionsMsr, 1), DrW(2, 0x99CC), DrW(7, 0x02000420), Cr4W(0x8)};
  struct Row {
    const char* Name;
    BOOLEAN Enable, Force;
    uint64_t Dr2;
    std::vector<Expect> Want;
  };
  const Row Rows[] = {
      {"DR2 watches the port", TRUE, FALSE, 0x99CC, SetUp},
      {"forced", TRUE, TRUE, 0, SetUp},
      {"not watched, not forced", TRUE, FALSE, 0, {}},
      {"disabled", FALSE, TRUE, 0x99CC, {}},
  };
  for (const Row& R : Rows) {
    Platform P;
    P.machine.Dr(2) = R.Dr2;
    LoadOptions O = TestLoad();
    O.settings.DebuggerOutputEnable = R.Enable;
    O.settings.DebuggerOutputForce = R.Force;
    LoadedCopy& Copy = P.Load(O);
    ASSERT_TRUE(Copy.returned) << R.Name << ": " << Copy.error;
    EXPECT_EQ(DiffTrace(P.trace.Events(), R.Want, OpFilter::Where(SetUpWrite)), "") << R.Name;
    // A second copy finds the set-up in force (or the back-end unsupported) and writes nothing.
    P.trace.Clear();
    LoadedCopy& Second = P.Load(O);
    ASSERT_TRUE(Second.returned) << R.Name << ": " << Second.error;
    EXPECT_EQ(DiffTrace(P.trace.Events(), {}, OpFilter::Where(SetUpWrite)), "") << R.Name;
  }
}

TEST(DiagnosticsAtStartUp, MessagesReachEveryBackend) {
  Platform P;
  P.machine.Dr(2) = 0x99CC;  // DR3 is 0: no header, direct output
  ASSERT_TRUE(P.Load(TestLoad()).returned);
  ASSERT_EQ(P.Phase(Phase::ReadyToBoot), Outcome::Returned);
  const std::string Post = Joined(P.machine.PostMessages());
  EXPECT_NE(Post.find("QelS3LibPrivateData allocation\r\n"), std::string::npos) << Post;
  EXPECT_NE(Post.find("QelS3SaveCloseTableCallBack\r\n"), std::string::npos) << Post;
  EXPECT_EQ(P.machine.IoUart().Text(), Post);
  std::string Traps;
  for (const auto& T : P.machine.DebuggerTraps()) Traps += T.Text();
  EXPECT_EQ(Traps, Post);
}

TEST(DiagnosticsAtStartUp, ShippedSettingsPrintNothing) {
  Platform P;
  P.machine.Dr(2) = 0x99CC;
  ASSERT_TRUE(P.Load().returned);
  ASSERT_EQ(P.Phase(Phase::ReadyToBoot), Outcome::Returned);
  EXPECT_TRUE(P.machine.PostMessages().empty());
  EXPECT_TRUE(P.machine.IoUart().Text().empty());
  EXPECT_TRUE(P.machine.DebuggerTraps().empty());
  // The debugger is still set up: that pass does not depend on printing.
  EXPECT_EQ(P.machine.Dr(7), 0x02000420u);
}

// The header a debugger leaves in a heap HOB switches to buffered output
// once the registry has imported it; full buffers are handed over by traps.
TEST(DiagnosticsAtStartUp, AHeaderFromAHeapHobBuffersTheText) {
  Platform P;
  P.machine.Dr(2) = 0x99CC;
  P.machine.Dr(3) = 1;
  DebuggerHeaderFields F;
  F.buffered = 1;
  F.buffer_size = 8;
  F.filter = 0x0004000000000000ull;
  HobListBuilder Hobs;
  Hobs.Heap(DebuggerOutputHeaderHandle, BuildDebuggerOutputHeader(F), 8);
  P.firmware.PublishHobList(Hobs);
  ASSERT_TRUE(P.Load(TestLoad()).returned);
  ASSERT_EQ(P.Phase(Phase::ReadyToBoot), Outcome::Returned);

  // The message printed before the registry imported the HOB went out
  // directly; every later one went into the buffer.
  const std::vector<std::string>& Messages = P.machine.PostMessages();
  ASSERT_GE(Messages.size(), 2u);
  const std::string Early = Messages[0];
  EXPECT_EQ(Early, "QelS3LibPrivateData allocation\r\n");
  const std::string Rest = Joined(Messages).substr(Early.size());
  EXPECT_NE(Rest.find("QelS3SaveCloseTableCallBack\r\n"), std::string::npos) << Rest;
  const auto& Traps = P.machine.DebuggerTraps();
  ASSERT_GE(Traps.size(), 1u);
  EXPECT_EQ(Traps[0].Text(), Early);
  // A buffer-full of 8 goes out when the byte after it arrives.
  std::string Flushed;
  for (size_t N = 1; N < Traps.size(); N++) {
    EXPECT_EQ(Traps[N].ebx, 8u);
    Flushed += Traps[N].Text();
  }
  EXPECT_EQ(Flushed, Rest.substr(0, 8 * ((Rest.size() - 1) / 8)));
  // Each buffered message showed its first two bytes on port 0xFFED.
  ASSERT_EQ(P.machine.DebuggerPortWrites().size(), Messages.size() - 1);
  for (size_t N = 1; N < Messages.size(); N++) {
    EXPECT_EQ(P.machine.DebuggerPortWrites()[N - 1], uint16_t(uint8_t(Messages[N][0]) | uint8_t(Messages[N][1]) << 8));
  }
}

}  // namespace
