// DebugPrint and the back-end constructor pass, driven through the real
// back-end table against the machine.
#include "diagnostics/debug_backend.h"
#include "diagnostics/debug_print.h"
#include "framework/library_hooks.h"
#include "tests/diagnostics/harness/harness.h"

namespace {

using namespace sim;

// Drives DebugPrint and the constructor pass over the real back-end table and checks the order in
// which the back-ends are asked and written to. A message first goes through a test of whether any
// back-end is supported; then each one in turn is asked for support and its filter, and prints if
// the level passes. The machine starts with the debugger unsupported, so its DR2 read shows up in
// the traces without any output. The POST-port back-end answers from a setting and leaves no event
// when asked.
constexpr uint64_t S3SaveLevel = 0x0004000000000000ull;
constexpr uint32_t DebugExtensionsMsr = 0xC001100A;

// Framing of one POST-port message and the serial bytes of one text.
std::vector<Expect> PostStream(const std::string& Text) {
  std::vector<Expect> Want = {IoW(0x80, 32, 0x5F535452)};
  // Going through unsigned char keeps a character of 0x80 or above from being sign-extended in the
  // expected value.
  for (unsigned char C : Text) Want.push_back(IoW(0x80, 8, C));
  Want.push_back(IoW(0x80, 32, 0x5F454E44));
  return Want;
}
std::vector<Expect> SerialBytes(const std::string& Text) {
  std::vector<Expect> Want;
  for (unsigned char C : Text) {
    // One status read for each byte holds as long as the transmitter is ready at the first look,
    // as it is in these tests.
    Want.push_back(IoR(0x3FD, 8));
    Want.push_back(IoW(0x3F8, 8, C));
  }
  return Want;
}
std::vector<Expect> Join(std::initializer_list<std::vector<Expect>> Parts) {
  std::vector<Expect> All;
  for (const auto& P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

class Dispatcher : public diag::MachineTest {
 protected:
  // The debugger back-end reads DR2 for IsSupported; the serial one the modem status.
  const Expect Dr2 = DrR(2);
  // Modem status is register 6 of the UART at 0x3F8.
  const Expect Modem = IoR(0x3FE, 8);
};

TEST_F(Dispatcher, DisabledPrintingFormatsNothingAndAsksNoBackend) {
  mBuildSettings.DebugPrintEnable = FALSE;
  // Formatting would read the string at address 1 and fault.
  ASSERT_EQ(Run([&] { DebugPrint(S3SaveLevel, "%a %s\n", reinterpret_cast<const char*>(1), nullptr); }),
            Outcome::Returned);
  EXPECT_EQ(Diff({}), "");
}

TEST_F(Dispatcher, EverySupportedBackendThatPassesTheDefaultFilterPrints) {
  ASSERT_EQ(Run([&] { DebugPrint(S3SaveLevel, "QelS3SaveCloseTableCallBack\n"); }), Outcome::Returned);
  const std::string Text = "QelS3SaveCloseTableCallBack\r\n";
  // The text has 27 characters, and the "\n" of the format is sent as "\r\n", which makes 29.
  ASSERT_EQ(Text.size(), 29u);
  // The second DR2 read and the second modem read belong to the printing loop. They come after the
  // POST output because the POST-port back-end stands first in the table.
  EXPECT_EQ(Diff(Join({{Dr2, Modem},  // the any-supported test asks every back-end
                       PostStream(Text),
                       {Dr2, Modem},
                       SerialBytes(Text)})),
            "");
  EXPECT_EQ(machine.PostMessages(), std::vector<std::string>{Text});
  EXPECT_EQ(machine.IoUart().Text(), Text);
}

TEST_F(Dispatcher, ALevelOutsideTheFilterPrintsNowhere) {
  ASSERT_EQ(Run([&] { DebugPrint(0x2, "filtered\n"); }), Outcome::Returned);
  // Support is asked before the level is compared with the filter, so a message that nobody prints
  // still costs both rounds of reads.
  EXPECT_EQ(Diff({Dr2, Modem, Dr2, Modem}), "");
}

TEST_F(Dispatcher, NothingSupportedMeansNoBackendIsAskedTwice) {
  mBuildSettings.PortStreamOutputEnable = FALSE;
  mBuildSettings.SerialOutputEnable = FALSE;
  ASSERT_EQ(Run([&] { DebugPrint(S3SaveLevel, "x\n"); }), Outcome::Returned);
  // The single DR2 read is the first round; with no back-end supported the printing loop is not
  // entered. Serial is switched off by its setting, so its modem status is not read.
  EXPECT_EQ(Diff({Dr2}), "");
}

TEST_F(Dispatcher, MessagesAreCutTo511Characters) {
  std::string Long(700, 'm');
  ASSERT_EQ(Run([&] { DebugPrint(S3SaveLevel, "%a\n", Long.c_str()); }), Outcome::Returned);
  ASSERT_EQ(machine.PostMessages().size(), 1u);
  // The cut applies to the finished text, so the line ending after the 700 characters is lost as
  // well.
  EXPECT_EQ(machine.PostMessages()[0], std::string(511, 'm'));
  EXPECT_EQ(machine.IoUart().Text(), std::string(511, 'm'));
}

TEST_F(Dispatcher, FormatsWithTheArguments) {
  ASSERT_EQ(Run([&] { DebugPrint(S3SaveLevel, "%a %r %08x\n", "QelS3SaveLib", EFI_NOT_FOUND, 0xABCDu); }),
            Outcome::Returned);
  EXPECT_EQ(machine.PostMessages(), std::vector<std::string>{"QelS3SaveLib Not Found 0000abcd\r\n"});
}

// The debugger brings its own mask through its header; the POST-port
// back-end before it and the serial one after it keep filtering with the
// default.
TEST_F(Dispatcher, ABackendWithItsOwnMaskLeavesTheOthersOnTheDefault) {
  machine.Dr(2) = 0x99CC;
  machine.Dr(3) = 1;
  DebuggerHeaderFields Header;
  // 0x2 is outside the default mask and S3SaveLevel is inside it, so each message passes exactly
  // one of the two masks.
  Header.filter = 0x2;
  diag::HeapPublish({DebuggerOutputHeaderHandle, BuildDebuggerOutputHeader(Header), {}});

  ASSERT_EQ(Run([&] {
              DebugPrint(0x2, "debugger only\n");
              DebugPrint(S3SaveLevel, "default mask\n");
            }),
            Outcome::Returned);
  const Expect Locate = diag::HeapLocateOp(0xA014, 0);
  // The debugger looks its header up once for the filter and again to print. For the second
  // message only the first lookup appears, because 0x2 does not cover S3SaveLevel. The trap length
  // of 15 is 13 characters plus "\r\n".
  EXPECT_EQ(Diff(Join({{Dr2, Modem},  // first message: any-supported
                       {Dr2, DrR(3), Locate},  // debugger IsSupported, GetFilter
                       {Dr2, DrR(3), Locate, Trap(Any, 15, "debugger only\r\n")},
                       {Modem},  // serial: supported, filtered out
                       {Dr2, Modem},  // second message
                       PostStream("default mask\r\n"),
                       {Dr2, DrR(3), Locate},
                       {Modem},
                       SerialBytes("default mask\r\n")})),
            "");
  EXPECT_EQ(machine.PostMessages(), std::vector<std::string>{"default mask\r\n"});
  EXPECT_EQ(machine.IoUart().Text(), "default mask\r\n");
}

TEST_F(Dispatcher, ConstructorPassSetsUpOnlySupportedBackends) {
  struct Row {
    const char* Name;
    BOOLEAN Post, Serial;
    uint64_t Dr2Value;
    std::vector<Expect> Want;
  };
  // In the last row DR2 is read three times: by the any-supported test, by the pass before it
  // calls the constructor, and by the constructor itself. The MSR is read twice, first to see
  // whether the set-up is in force and then to keep its other bits.
  const Row Rows[] = {
      {"nothing supported: no constructor", FALSE, FALSE, 0, {DrR(2, 0)}},
      {"POST and serial: their constructors touch nothing", TRUE, TRUE, 0, {DrR(2), Modem, DrR(2), Modem}},
      {"debugger alone", FALSE, FALSE, 0x99CC,
       {DrR(2, 0x99CC), DrR(2), DrR(2), MsrR(DebugExtensionsMsr, 0), MsrR(DebugExtensionsMsr, 0),
        MsrW(DebugExtensionsMsr, 1), DrW(2, 0x99CC), DrW(7, 0x02000420), Cr4R(), Cr4W(0x8)}},
  };
  for (const Row& R : Rows) {
    trace.Clear();
    // The set-up must not be in force when a row starts, or the debugger's constructor would only
    // read and write nothing.
    machine.SetMsr(DebugExtensionsMsr, 0);
    machine.Cr4() = 0;
    machine.Dr(2) = R.Dr2Value;
    mBuildSettings.PortStreamOutputEnable = R.Post;
    mBuildSettings.SerialOutputEnable = R.Serial;
    // Preset to an error, so the success checked below must come from the pass, which returns it
    // even when no back-end is supported.
    EFI_STATUS Status = EFI_LOAD_ERROR;
    ASSERT_EQ(Run([&] { Status = DebugBackendConstructorPass(nullptr, nullptr); }), Outcome::Returned);
    EXPECT_EQ(Status, EFI_SUCCESS) << R.Name;
    EXPECT_EQ(Diff(R.Want), "") << R.Name;
  }
}

TEST_F(Dispatcher, TheAnySupportedTestAsksEveryBackend) {
  BOOLEAN Any = FALSE;
  ASSERT_EQ(Run([&] { Any = DebugAnyBackendSupported(mDebugOutputBackends); }), Outcome::Returned);
  EXPECT_EQ(Any, TRUE);
  EXPECT_EQ(Diff({Dr2, Modem}), "");  // POST said TRUE first; the others still ran
  // A null entry ends the table, so a table with nothing else in it is valid and gives FALSE.
  const DebugOutputBackend* const Empty[] = {nullptr};
  EXPECT_EQ(DebugAnyBackendSupported(Empty), FALSE);
  // The traces expected in this file depend on this order, so moving an entry in the table changes
  // them too.
  EXPECT_EQ(mDebugOutputBackends[0], &mPortStreamBackend);
  EXPECT_EQ(mDebugOutputBackends[1], &mDebuggerBackend);
  EXPECT_EQ(mDebugOutputBackends[2], &mSerialBackend);
  EXPECT_EQ(mDebugOutputBackends[3], nullptr);
}

}  // namespace
