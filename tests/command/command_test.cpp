// smmreset-sim as a firmware engineer uses it: scenario files with bad input
// and wrong expectations, the built-in scenarios' end states, the exit
// statuses, the timeline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "s3/boot_script_layout.h"
#include "sim/firmware/guid_names.h"
#include "sim/firmware/outside_boot_script.h"
#include "tests/support/source_dir.h"
#include "tools/cli/cli.h"
#include "tools/platform/boot_flow.h"
#include "tools/report/summary.h"
#include "tools/report/timeline.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"
#include "uefi/guids.h"

namespace {

// The two streams are kept apart because the tests ask different things of them: bad input must
// leave out empty and put a message in err, while a failed expectation must leave a report in one
// and a message in the other.
struct Result {
  int status;
  std::string out, err;
};

// Runs the command-line program inside the test process, with no shell and no child. args is taken
// by value and lives until the return, so the c_str pointers gathered in argv stay valid for the
// whole of cli::Main. Changing args after the loop could leave them dangling.
Result RunCli(std::vector<std::string> args) {
  // The first entry takes the place of the program name, as in a real argv, so RunCli({"boot"})
  // passes an argc of 2.
  std::vector<const char*> argv = {"smmreset-sim"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  int status = cli::Main(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// The report with its continuation lines joined to the lines they continue,
// so a test can look for a long line's text wherever it was broken.
std::string Unwrapped(const std::string& text) {
  std::string s;
  for (size_t i = 0; i < text.size(); i++) {
    // A newline counts as a wrap only when at least six spaces follow it, so report lines with a
    // small indent stay separate. The whole run of spaces becomes one: in "in phase\n        boot"
    // the inner loop leaves i on the last space, the outer i++ steps to the b, and the result is
    // "in phase boot".
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == ' ' && text.compare(i + 1, 6, "      ") == 0) {
      while (i + 1 < text.size() && text[i + 1] == ' ') i++;
      s += ' ';
    } else {
      s += text[i];
    }
  }
  return s;
}

// A scenario file in the test's temporary directory.
class TempFile {
 public:
  // mkstemps creates the file and writes the unique name into path_ in place, which is why it gets
  // the mutable data(). It needs the six X's directly before the suffix and the suffix's length to
  // find them. A failure is recorded with EXPECT because ASSERT cannot be used in a constructor.
  explicit TempFile(const std::string& text, const char* suffix = ".scn") {
    const char* dir = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. Without the test of *dir, an empty one
    // would put the file in the root directory.
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/command-test-XXXXXX" + suffix;
    int fd = mkstemps(path_.data(), static_cast<int>(std::string(suffix).size()));
    EXPECT_GE(fd, 0);
    // Only the name is wanted from mkstemps. The text is written through a second open by name, so
    // the descriptor is closed at once and does not leak over the many cases of a test.
    if (fd >= 0) close(fd);
    std::ofstream(path_) << text;
  }
  // The file lives as long as the object, so a test has to keep its TempFile in a named variable
  // until the program has used the path and the test has read back what was written there.
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using test_support::SourceDir;

// Loads and runs a built-in scenario without going through the command line, so a test can look
// into the platform afterwards. A load failure is recorded with EXPECT, since a function that
// returns a value cannot use ASSERT; callers therefore check exit_status before they touch the
// result. With no engine given, options.engine stays empty and the choice is left to
// scenario::Run.
scenario::RunResult RunBuiltin(const std::vector<std::string>& words,
                               std::optional<sim::EngineKind> engine = std::nullopt) {
  scenario::Script script;
  std::string error;
  EXPECT_TRUE(scenario::LoadScenario(words, &script, &error)) << error;
  scenario::RunOptions options;
  options.engine = engine;
  return scenario::Run(script, options);
}

// The hosted engine is always in the list, the image engine only where it is available. A test
// that loops over this list therefore still passes, with less covered, on a machine without the
// image engine.
std::vector<sim::EngineKind> Engines() {
  std::vector<sim::EngineKind> v = {sim::EngineKind::Hosted};
  if (sim::ImageEngineAvailable()) v.push_back(sim::EngineKind::Image);
  return v;
}

// The text is static so that the c_str() taken in the table of bad inputs outlives the expression
// that made it. Each call rewrites the same string, so a second entry built with this function
// would change the text of the first. At 0xFFD0 (65488) bytes each, 128 HOBs come to 8382464
// bytes, just under 8 MiB (8388608), and the 129th goes over.
const std::string& ManyHeapHobs(int count) {
  static std::string text;
  text.clear();
  for (int i = 1; i <= count; i++) text += "hob heap " + std::to_string(i) + " 0xFFD0 0 1\n";
  return text;
}

TEST(ScenarioFile, BadInputNamesTheFileAndLineAndRunsNothing) {
  struct Case {
    const char* text;
    int line;
    const char* message;
  } cases[] = {
      {"load\nfrobnicate 1\n", 2, "unknown step \"frobnicate\""},
      {"pm 0x1G 0\n", 1, "malformed number \"0x1G\""},
      {"pm 0x100 0\n", 1, "too large"},
      {"pm -1 0\n", 1, "malformed number \"-1\""},
      {"load\nlockbox save 1234-5678 4\n", 2, "malformed GUID \"1234-5678\""},
      {"load\nexpect lockbox NoSuchBox\n", 2, "malformed GUID \"NoSuchBox\""},
      {"# a comment\n\nphase end-of-dxe\nload\n", 3, "needs a loaded driver"},
      {"reset cold\n", 1, "needs a loaded driver"},
      {"load\ncomm-buffer\n", 2, "must come before the first load"},
      {"load\nphase sunrise\n", 2, "unknown phase \"sunrise\""},
      {"load\nexpect debug serial unquoted\n", 2, "in quotes"},
      {"load\nexpect debug serial \"open\n", 2, "not closed"},
      {"load\nexpect outcome sideways\n", 2, "unknown outcome"},
      {"load\nexpect field s3-save.colour 1\n", 2, "unknown record field"},
      {"load\nexpect memory nowhere+4 1\n", 2, "unknown place \"nowhere\""},
      {"pcd NoSuchValue 1\n", 1, "unknown dynamic value"},
      {"setting NoSuchSetting 1\n", 1, "unknown build setting"},
      {"boot-script-record 0x1000 1\n", 1, "no room for the 3-byte terminate entry"},
      {"load copies 0\n", 1, "at least one copy"},
      {"load\nlockbox save BootScriptRecordBox 0x200000\n", 2, "too large"},
      {"protocol absent teleporter\n", 1, "unknown platform protocol"},
      // 129 heap HOBs of the largest size a HOB holds.
      {ManyHeapHobs(129).c_str(), 129, "more than the 8 MiB"},
      {"load now\n", 1, "unknown word \"now\""},
      // An address the driver writes through may only be cleared.
      {"pcd S3SaveCommBufferAddress 0x1234\nload\n", 1, "may only clear it"},
  };
  // Each text is refused twice, first by the parser alone under an invented file name, then by the
  // whole program reading a real file. The second pass shows that the error reaches the user with
  // the path as given and with the bad-input exit status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    scenario::Script script;
    std::string error;
    EXPECT_FALSE(scenario::Parse(c.text, "case.scn", &script, &error));
    // rfind with a start of 0 can match only at the beginning, so this tests for a prefix such as
    // "case.scn:2: ". A plain find would also accept the position in the middle of a message.
    EXPECT_EQ(error.rfind("case.scn:" + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;

    TempFile file(c.text);
    Result r = RunCli({file.path()});
    EXPECT_EQ(r.status, cli::ExitBadInput);
    EXPECT_NE(r.err.find(file.path() + ":" + std::to_string(c.line) + ": "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "nothing runs on bad input";
  }
}

TEST(ScenarioFile, GarbledInputIsRefusedWithAMessageNeverACrash) {
  // Step names with cut, doubled or garbled words: whatever the parser
  // makes of them, it either accepts the text or names a line.
  const std::vector<std::string> words = {
      "load",  "phase",  "expect", "event",  "lockbox", "save",   "restore", "hob",   "heap",  "guid", "fail",
      "on",    "from",   "status", "memory", "field",   "debug",  "\"",     "\"a\\", "0x",    "0xFFFFFFFFFFFFFFFFF",
      "-1",    "#",      "=",      "a=b",    "@",       "@nowhere", "1",     "0x10",  "BootScriptTableBox",
      "{AEA6B965-DCF5-4311-B4B8-0F12464494D2}", "smram", "msr", "absent", "reset", "cold", "copies", "\\t", "\\xZZ"};
  // A small linear congruential generator with a fixed seed, so a failing text comes back on the
  // next run of the same build. The uint32_t arithmetic wraps by definition, and the shift and
  // mask keep 15 of the upper bits (0 to 32767), since the low bits of such a generator repeat
  // after short periods.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 2000; round++) {
    std::string text;
    int lines = 1 + static_cast<int>(next() % 4);
    for (int l = 0; l < lines; l++) {
      int n = 1 + static_cast<int>(next() % 6);
      // About one word in five is not followed by a space and runs into the next, so "phase" and
      // "0x" can become "phase0x".
      for (int k = 0; k < n; k++) text += words[next() % words.size()] + (next() % 5 ? " " : "");
      // About one line in seven also gets a single byte of any value, which may be a NUL, a
      // newline or a byte outside ASCII. text is a std::string, so a NUL does not cut it short.
      if (next() % 7 == 0) text += static_cast<char>(next() % 256);
      text += "\n";
    }
    scenario::Script script;
    std::string error;
    // Acceptance needs no further check, because some random lines are valid steps. A refusal must
    // start with the file name, and a crash in the parser would end the test program itself.
    if (!scenario::Parse(text, "g.scn", &script, &error)) {
      EXPECT_EQ(error.rfind("g.scn:", 0), 0u) << text << "\n" << error;
    }
  }
}

// The short image has "MZ" and 0x3A zero bytes, which puts the next eight bytes at offset 0x3C,
// where a PE file keeps the offset of its header. They hold 0x40 and then, at 0x40, the PE
// signature, after which the file ends. The literal's length of 8 is given explicitly because it
// contains NUL bytes.
TEST(ScenarioFile, MissingFileAndBadOptionsAreBadInput) {
  // An image file the loader refuses: a PE header cut short.
  TempFile cut(std::string("MZ") + std::string(0x3A, '\0') + std::string("\x40\0\0\0PE\0\0", 8), ".efi");
  const std::vector<std::vector<std::string>> cases = {
      {"--image", "/nonexistent/SmmReset.efi", "reset", "cold"},
      {"--image", cut.path(), "reset", "cold"},
      {"--engine", "hosted", "--image", cut.path()},
      {"/nonexistent/dir/boot.scn"},
      {"reset"},
      {"error-stop", "0xZZ"},
      {"boot", "extra"},
      {"--timeline", "-"},
      {"--set", "BootScriptPrivateDataAddress=0x1000"},
      {"--engine", "image", "error-stop", "0x00010133"},  // no platform site: the hosted engine only
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Result r = RunCli(args);
    // The three checks belong together: the status tells a script that the input was bad, err
    // tells the user why, and the empty out shows that no report was begun.
    EXPECT_EQ(r.status, cli::ExitBadInput);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ScenarioFile, WrongExpectationExitsOneAndNamesTheLine) {
  TempFile file(
      "boot-script-record 0x100 1\n"
      "load\n"
      "expect event call service=SmmInstallProtocolInterface protocol=SmmResetProtocol\n"
      "expect outcome returned\n"
      "expect outcome cold-reset   # wrong\n"
      "expect field boot-script.length 0x100\n");
  Result r = RunCli({"--engine", "hosted", file.path()});
  EXPECT_EQ(r.status, cli::ExitExpectationFailed);
  // The message is matched over both of its lines: the position and the step as written, then the
  // actual value before the expected one.
  EXPECT_NE(r.err.find(file.path() + ":5: expectation failed: expect outcome cold-reset\n  outcome returned, "
                                     "expected cold-reset"),
            std::string::npos)
      << r.err;
  // find returning npos means the text is absent, so these two checks fail if a line with a
  // correct expectation is reported.
  EXPECT_EQ(r.err.find(":3:"), std::string::npos) << "only the wrong line is reported";
  EXPECT_EQ(r.err.find(":6:"), std::string::npos);
  EXPECT_NE(r.out.find("outcome:       returned"), std::string::npos) << "the report is still printed";
}

TEST(ScenarioFile, ExpectEventLooksAfterThePreviousMatch) {
  // SmmReadyToLockProtocol is registered three times: the configuration
  // layer, the lock-box store, then the boot-script bootstrap. A fourth
  // match does not exist.
  TempFile file(
      "load\n"
      "expect event call service=SmmRegisterProtocolNotify protocol=SmmReadyToLockProtocol\n"
      "expect event call service=SmmRegisterProtocolNotify protocol=SmmReadyToLockProtocol\n"
      "expect event call service=SmmRegisterProtocolNotify protocol=SmmReadyToLockProtocol\n"
      "expect event call service=SmmRegisterProtocolNotify protocol=SmmReadyToLockProtocol\n");
  Result r = RunCli({"--engine", "hosted", "--quiet", file.path()});
  EXPECT_EQ(r.status, cli::ExitExpectationFailed);
  EXPECT_NE(r.err.find(file.path() + ":5: expectation failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(":4:"), std::string::npos) << r.err;
}

// A fault ends with 3 unless the scenario expects it: an "expect outcome
// fault" that holds is an expectation like any other, so the run completed.
TEST(Exit, AnUnexpectedFaultEndsWithThreeAndAnExpectedOneWithZero) {
  // The MMIO configuration MSR is unknown: reading it is a general-protection fault.
  TempFile unexpected("msr 0xC0010058 absent\nload\n");
  TempFile expected("msr 0xC0010058 absent\nload\nexpect outcome fault\n");
  // This run faults like the other two, but its expectation is wrong as well. The failed
  // expectation decides the exit status, ahead of the fault.
  TempFile other("msr 0xC0010058 absent\nload\nexpect outcome returned\n");
  for (sim::EngineKind engine : Engines()) {
    SCOPED_TRACE(sim::EngineKindName(engine));
    // The pairs hold pointers because the files must not be copied: a copied TempFile would remove
    // the file when the copy is destroyed.
    for (const auto& [file, status] : {std::pair{&unexpected, cli::ExitFaultOrTime},
                                       std::pair{&expected, cli::ExitCompleted},
                                       std::pair{&other, cli::ExitExpectationFailed}}) {
      Result r = RunCli({"--engine", sim::EngineKindName(engine), "--quiet", file->path()});
      EXPECT_EQ(r.status, status) << file->path() << r.err;
      // The report names the fault in all three runs, even where the scenario expects it; only the
      // exit status differs.
      EXPECT_NE(r.out.find("outcome:       fault"), std::string::npos) << r.out;
    }
  }
}

TEST(Exit, TimeLimitEndsWithThree) {
  // An error stop of 100 full cycles takes tens of thousands of clock reads,
  // far beyond a limit of one millisecond.
  TempFile file("error-stop-cycles 100\nload\nerror-stop 0x00010170\n");
  // The limit is given in seconds, so 0.001 is the one millisecond. A run over the limit exits
  // with the same status as a fault, which is why the outcome line is checked too.
  Result r = RunCli({"--engine", "hosted", "--quiet", "--time-limit", "0.001", file.path()});
  EXPECT_EQ(r.status, cli::ExitFaultOrTime) << r.out << r.err;
  EXPECT_NE(r.out.find("outcome:       time-limit"), std::string::npos) << r.out;
}

// A platform that enforces the SMRAM lock: the boot ends where DXE code
// first fetches from SMRAM, the driver's CloseTable handler at ready-to-boot.
// Only the image engine can refuse that fetch.
TEST(Exit, SmramLockEnforcedEndsTheBootAtTheCloseTableFetch) {
  TempFile enforced("smram-lock enforce\nload\nphase end-of-dxe\nphase dxe-smm-ready-to-lock\n"
                    "phase smm-ready-to-lock\nphase ready-to-boot\nexpect outcome fault\n"
                    "expect event smram-access kind=code answer=fault fault=*\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in the output (status 3) or the message (status 2)
  };
  // The hosted engine is refused whether the lock is asked for by the option or by the file. In
  // the second case the message also carries the line of the step, hence the ":1: " in front. The
  // third case is a mode that does not exist.
  std::vector<Case> cases = {
      {{"--engine", "hosted", "--smram-lock", "enforce"}, cli::ExitBadInput, "needs the image or the QEMU engine"},
      {{"--engine", "hosted", enforced.path()}, cli::ExitBadInput, ":1: smram-lock enforce needs the image or the QEMU engine"},
      {{"--smram-lock", "closed"}, cli::ExitBadInput, "observe or enforce"},
  };
  // These cases run the driver until the fetch, so they are added only where the image engine
  // exists; the refusals above can be tested anywhere.
  if (sim::ImageEngineAvailable()) {
    cases.push_back({{"--smram-lock", "enforce"}, cli::ExitFaultOrTime, "from SMRAM after SMM ready-to-lock, in phase "
                     "ready-to-boot > event-notify #2 group EventGroupReadyToBoot), fetching QelS3SaveCloseTableCallBack"});
    // The same fault as in the case before, but the file expects it and the access event that goes
    // with it, so the run completes.
    cases.push_back({{enforced.path()}, cli::ExitCompleted, "outcome:       fault (DXE code fetched"});
    // The option wins over the file's own "smram-lock enforce". With the lock only observed the
    // fetch goes through, no fault happens, and the file's "expect outcome fault" is what fails.
    cases.push_back({{"--smram-lock", "observe", enforced.path()}, cli::ExitExpectationFailed, "expect outcome fault"});
  }
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The option goes in front so that args.back() is still the case's own last word when it
    // labels a failure below.
    args.insert(args.begin(), "--quiet");
    Result r = RunCli(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The expected text may be in the report or in the message, so both are searched. They are
    // unwrapped first, because a long line can be broken in the middle of the text looked for.
    EXPECT_NE(Unwrapped(r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

// Compares the printed scenarios, which is enough to show which one is chosen without arguments.
// The last check makes sure the two outputs are not equal merely because both are empty.
TEST(Builtin, NoArgumentsRunsBoot) {
  Result none = RunCli({"--engine", "hosted", "--print-scenario"});
  Result boot = RunCli({"--engine", "hosted", "--print-scenario", "boot"});
  EXPECT_EQ(none.status, cli::ExitCompleted);
  EXPECT_EQ(none.out, boot.out);
  EXPECT_NE(none.out.find("phase exit-boot-services"), std::string::npos) << none.out;
}

TEST(Builtin, BootSendsTheS3SaveMessageAndFreesTheTable) {
  for (sim::EngineKind engine : Engines()) {
    SCOPED_TRACE(sim::EngineKindName(engine));
    scenario::RunResult r = RunBuiltin({"boot"}, engine);
    // This has to be an ASSERT: after a run that did not complete, the platform and the S3-save
    // objects dereferenced below cannot be relied on.
    ASSERT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
    const sim::Firmware& fw = r.platform->firmware;
    uint64_t record = 0, table = 0;
    ASSERT_TRUE(scenario::PlaceAddress(r, "s3-save-record", &record));
    ASSERT_TRUE(scenario::PlaceAddress(r, "s3-save-table", &table));
    ASSERT_NE(record, 0u);
    EXPECT_EQ(table, r.s3_save->TableAddress()) << "the record keeps the freed table's address";
    EXPECT_TRUE(fw.IsFreedMemory(table));
    // The simulator's addresses are addresses in this process, so the record can be read directly.
    // Its first two bytes are the flags checked here.
    const uint8_t* flags = reinterpret_cast<const uint8_t*>(record);
    EXPECT_EQ(flags[0], 1) << "boot-script locked";
    EXPECT_EQ(flags[1], 1) << "table closed";
    // The size is asserted before element 0 is used, as it is for fw.Messages() further down.
    ASSERT_EQ(r.s3_save->Received().size(), 1u);
    const sim::S3SaveMessage& m = r.s3_save->Received()[0];
    EXPECT_TRUE(sim::GuidEqual(m.guid, guids::S3SaveCommunication));
    EXPECT_EQ(m.message_length, 16u);
    EXPECT_EQ(m.command, 1u);
    EXPECT_EQ(m.record, record);
    ASSERT_EQ(fw.Messages().size(), 1u);
    // The whole message is the communicate header, a 16-byte GUID and an 8-byte MessageLength,
    // followed by the 16 bytes of data counted in message_length: 24 + 16 = 40.
    EXPECT_EQ(fw.Messages()[0].size, 40u);
  }
}

TEST(Builtin, S3EndsWithTheBootScriptRecordsAndTheirFourBoxes) {
  for (sim::EngineKind engine : Engines()) {
    SCOPED_TRACE(sim::EngineKindName(engine));
    scenario::RunResult r = RunBuiltin({"s3"}, engine);
    ASSERT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
    ASSERT_TRUE(r.boot_script);
    // Each problem found becomes a failure of its own and the test goes on, so one run shows all
    // of them along with any box that differs.
    for (const std::string& problem : sim::CheckBootScriptState(r.platform->firmware, *r.boot_script))
      ADD_FAILURE() << problem;

    const uint64_t table = r.boot_script->TableAddress();
    // There are two boot-script records, one outside SMRAM and one published inside it. The boxes
    // below refer to both, so mixing up the two addresses would fail the comparison.
    const uint64_t outside = reinterpret_cast<uint64_t>(r.boot_script->Record());
    const uint64_t smram = reinterpret_cast<uint64_t>(sim::PublishedSmmBootScriptRecord(r.platform->firmware));
    // The order matters, since the boxes are compared by index with the order in which
    // ReadLockBoxes returns them. Two boxes start at the same address, the table: one covers its
    // full 0x1000 bytes with attribute 1, the other 0x103 bytes with no attributes.
    struct Box {
      const EFI_GUID* guid;
      uint64_t buffer, length, attributes;
    } want[] = {
        {&guids::BootScriptTableBox, table, 0x1000, 1},
        {&guids::BootScriptTableAddressBox, outside, 8, 1},
        {&guids::BootScriptBootTimeBox, table, 0x103, 0},
        {&guids::BootScriptRecordBox, smram, 24, 1},
    };
    std::vector<sim::LockBoxView> boxes = sim::ReadLockBoxes(r.platform->firmware);
    // Keeps the loop within both arrays: it counts over boxes but also indexes want.
    ASSERT_EQ(boxes.size(), std::size(want));
    for (size_t i = 0; i < boxes.size(); i++) {
      SCOPED_TRACE(sim::GuidName(*want[i].guid));
      EXPECT_TRUE(sim::GuidEqual(boxes[i].guid, *want[i].guid)) << sim::GuidName(boxes[i].guid);
      EXPECT_EQ(boxes[i].buffer, want[i].buffer);
      EXPECT_EQ(boxes[i].length, want[i].length);
      EXPECT_EQ(boxes[i].attributes, want[i].attributes);
    }
    // The summary decodes the same state.
    std::ostringstream summary;
    // The report has to agree with the raw state just checked: length 0x18 is the 24 bytes of
    // BootScriptRecordBox, and boot-time-length 0x103 is the length of BootScriptBootTimeBox.
    report::WriteSummary(r, summary);
    for (const char* line : {"lock boxes:    4", "  BootScriptRecordBox: length 0x18, attributes 0x1 (RESTORE_IN_PLACE)",
                             ", at-runtime 1, boot-time-length 0x103, ", "SMM messages:  1"})
      EXPECT_NE(summary.str().find(line), std::string::npos) << line << "\n" << summary.str();
  }
}

TEST(Builtin, SecondModuleAdoptsAndCreatesNothing) {
  for (sim::EngineKind engine : Engines()) {
    SCOPED_TRACE(sim::EngineKindName(engine));
    scenario::RunResult r = RunBuiltin({"two-modules"}, engine);
    ASSERT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
    // Guards the access to Copies()[1] below.
    ASSERT_EQ(r.platform->Copies().size(), 2u);
    EXPECT_EQ(r.platform->Copies()[1].status, EFI_SUCCESS);
    // The second copy's entry: from the end of the first copy's
    // SmmResetProtocol installation to the end of its own.
    const std::vector<sim::Event>& events = r.platform->trace.Events();
    std::vector<size_t> installs;
    for (size_t i = 0; i < events.size(); i++)
      if (events[i].op == "call" && events[i].Text("service") == "SmmInstallProtocolInterface" &&
          events[i].Text("edge") == "end")
        installs.push_back(i);
    // With one installation per module, installs[0] closes the first copy's entry and installs[1]
    // the second's. A different count would make the range between them meaningless.
    ASSERT_EQ(installs.size(), 2u);
    // What would create a shared record: the boot-script and S3-save
    // records, the lock-box registry, the heap registry, the events, the
    // published addresses.
    // The SMM pool buffer right after GetCapabilities is the copy's own
    // SMRAM-range array.
    std::string previous;
    for (size_t i = installs[0] + 1; i < installs[1]; i++) {
      const sim::Event& e = events[i];
      // Calls made by the platform itself are skipped before previous is updated, so previous is
      // the last service the module called, even if platform calls lie in between.
      if (e.op != "call" || e.Text("by") == "platform") continue;
      const std::string s = e.Text("service");
      // The list names the services that would leave something shared behind. A pool allocation is
      // the one case that depends on its place: directly after GetCapabilities it is allowed,
      // anywhere else it counts as creating a record.
      const bool creates = s == "AllocatePages" || s == "SmmInstallConfigurationTable" || s == "CreateEvent" ||
                           s == "CreateEventEx" || s == "InstallProtocolInterface" || s == "PcdSet64" ||
                           s == "SmmPcdSet64" || (s == "SmmAllocatePool" && previous != "GetCapabilities");
      EXPECT_FALSE(creates) << sim::Trace::JsonLine(e);
      previous = s;
    }
    // The end state confirms what the call list shows: four lock boxes and one message, the same
    // numbers as after a boot with a single module.
    EXPECT_EQ(sim::ReadLockBoxes(r.platform->firmware).size(), 4u);
    EXPECT_EQ(r.platform->firmware.Messages().size(), 1u);
  }
}

TEST(Builtin, ErrorStopProvokesTheRealSite) {
  // Each known code at its own site on the shipped settings, and a code no
  // platform condition raises on the hosted copy's own ErrorStop.
  std::vector<uint32_t> codes;
  // The codes come from the scenario code's own list, so a site added there is tested here without
  // a change.
  for (const scenario::ErrorStopSite& s : scenario::ErrorStopSites()) codes.push_back(s.code);
  codes.push_back(0x00010170);
  for (uint32_t code : codes) {
    char hex[16];
    // The text is "0x" and eight digits, 10 characters and a NUL, which fits in the 16 bytes.
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    SCOPED_TRACE(hex);
    scenario::RunResult r = RunBuiltin({"error-stop", hex});
    // The run completes although the driver stops, because reaching the error stop is what this
    // scenario is for; the outcome is therefore checked separately.
    ASSERT_EQ(r.exit_status, scenario::ExitCompleted) << r.error << r.failure;
    EXPECT_EQ(r.Outcome(), sim::Outcome::ErrorStop);
    // The code first, then the cycle; the last value of a cycle is the code.
    std::vector<uint32_t> shown;
    for (const sim::Event& e : r.platform->trace.Events())
      if (e.op == "io-write" && e.Num("port") == 0x80 && e.Num("width") == 32)
        shown.push_back(static_cast<uint32_t>(e.Num("value")));
    // Thirteen values are the code once and then two cycles of six. Each cycle ends with the code
    // again, which puts it at indexes 0, 6 and 12.
    ASSERT_EQ(shown.size(), 13u);
    EXPECT_EQ(shown[0], code);
    EXPECT_EQ(shown[6], code);
    EXPECT_EQ(shown[12], code);
    // The first value of a cycle has the low byte of the code at the top and 0xDE at the bottom:
    // 0x00010170 gives 0x700000DE.
    EXPECT_EQ(shown[1], ((code & 0xFF) << 24) | 0xDE);
  }
}

// A small JSON reader, enough to tell a well-formed document.
class Json {
 public:
  // Only a reference is kept, so the string must outlive the reader. Both users pass a named
  // string, not a temporary.
  explicit Json(const std::string& s) : s_(s) {}
  // A document is one value with nothing but blanks behind it. Without the check of i_ against the
  // size, text after a complete value would go unnoticed.
  bool Document() {
    bool ok = Value();
    Blank();
    return ok && i_ == s_.size();
  }
  // Counts the opening braces met, nested ones included. It is complete only after Document() has
  // returned true.
  size_t objects = 0;

 private:
  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) i_++;
  }
  // Skips blanks and then takes c if it is next. On a miss the blanks stay skipped but the
  // character is left, so a caller can try another one, as the loops in Value do with ',' and then
  // the closing bracket.
  bool Eat(char c) {
    Blank();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  // The loop stops on an unescaped quote or at the end of the text, so the final Eat tells a
  // closed string from an open one. Control characters below 0x20 are refused, since JSON requires
  // them to be escaped.
  bool String() {
    if (!Eat('"')) return false;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_] == '\\') {
        i_++;
        if (i_ >= s_.size()) return false;
        if (s_[i_] == 'u') {
          // Leaves i_ on the last of the four hex digits, so that the i_++ shared with the plain
          // characters moves past it.
          for (int k = 0; k < 4; k++)
            if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
        } else if (std::string("\"\\/bfnrt").find(s_[i_]) == std::string::npos) {
          return false;
        }
      }
      i_++;
    }
    return Eat('"');
  }
  bool Value() {
    Blank();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      i_++;
      objects++;
      // An empty object is handled before the loop because the loop requires a member after the
      // brace and after each comma. That is also what refuses a trailing comma.
      if (Eat('}')) return true;
      do {
        if (!String() || !Eat(':') || !Value()) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      i_++;
      if (Eat(']')) return true;
      do {
        if (!Value()) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') return String();
    // Only the word itself is compared. Anything stuck to it, as in "nullx", is left for the
    // caller, which then finds neither a comma nor a closing bracket and fails.
    for (const char* word : {"true", "false", "null"}) {
      if (s_.compare(i_, std::strlen(word), word) == 0) return i_ += std::strlen(word), true;
    }
    size_t start = i_;
    if (s_[i_] == '-') i_++;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) i_++;
    // If not one character was taken, this is no value at all. Exponents are not read: in 1e5 the
    // reader stops at the e and the document is refused.
    return i_ > start;
  }
  const std::string& s_;
  size_t i_ = 0;
};

TEST(Timeline, IsWellFormedJsonWithBalancedSpans) {
  scenario::RunResult r = RunBuiltin({"s3"}, sim::EngineKind::Hosted);
  ASSERT_EQ(r.exit_status, scenario::ExitCompleted);
  std::ostringstream out;
  report::WriteTimeline(r.platform->trace.Events(), out);
  const std::string text = out.str();
  Json json(text);
  EXPECT_TRUE(json.Document()) << text.substr(0, 400);
  // There must be at least one object more than there are events, so the timeline cannot have
  // dropped events without others making up for them.
  EXPECT_GT(json.objects, r.platform->trace.Events().size());
  // Every span that begins ends, on its own track.
  std::istringstream lines(text);
  // Indexed by track number. The range check in the loop admits 1 to 4, well inside the array, and
  // has to stay ahead of the first use of depth.
  int depth[8] = {};
  size_t phases = 0;
  for (std::string line; std::getline(lines, line);) {
    size_t tid = line.find("\"tid\":");
    // Lines without a tid, such as the ones around the list, and metadata lines open and close no
    // span. The scan works on lines, so it relies on the writer putting an event on a line of its
    // own.
    if (tid == std::string::npos || line.find("\"ph\":\"M\"") != std::string::npos) continue;
    // "tid": with its quotes and colon is 6 characters long, so tid + 6 is the first digit. One
    // digit is enough for the tracks allowed here.
    int track = line[tid + 6] - '0';
    ASSERT_GE(track, 1);
    ASSERT_LE(track, 4);
    if (line.find("\"ph\":\"B\"") != std::string::npos) depth[track]++;
    if (line.find("\"ph\":\"E\"") != std::string::npos) depth[track]--;
    // A negative depth means a span ended before it began. The sum at the end alone would miss
    // that if a later begin made up for it.
    ASSERT_GE(depth[track], 0) << line;
    if (line.find("\"cat\":\"phase\",\"ph\":\"B\"") != std::string::npos) phases++;
  }
  for (int d : depth) EXPECT_EQ(d, 0);
  EXPECT_EQ(phases, 8u) << "load and the seven phases of s3";
}

TEST(Output, TraceAndTimelineFilesAndTheDecodedReport) {
  // The empty files only reserve unique names for the program to write to; the objects remove them
  // when the test ends.
  TempFile trace("", ".jsonl"), timeline("", ".json");
  Result r = RunCli({"--engine", "hosted", "--trace", trace.path(), "--timeline", timeline.path(), "boot"});
  ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
  std::ifstream t(trace.path());
  std::string first, last, line;
  // The first line is read apart from the loop. If the trace had just one line, last would stay
  // empty and the check for the end event would fail.
  std::getline(t, first);
  while (std::getline(t, line)) last = line;
  EXPECT_EQ(first.rfind("{\"seq\":0,", 0), 0u) << first;
  EXPECT_NE(last.find("\"op\":\"end\",\"outcome\":\"returned\""), std::string::npos) << last;
  std::ifstream tl(timeline.path());
  // The extra parentheses around the first iterator keep the line from being read as the
  // declaration of a function.
  std::string timeline_text((std::istreambuf_iterator<char>(tl)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Json(timeline_text).Document());
  // These fragments cover the readable trace and the summary behind it: a phase heading, a dynamic
  // value by name, an MSR with its meaning, a GUID by name and the decoded S3-save message.
  for (const char* text : {"phase     == ready-to-boot ==", "PcdGet64 [dxe] S3SaveCommBufferAddress",
                           "msr-read  0xC0010058 -> 0xF8000021  MMIO configuration base",
                           "guid=LockBoxRegistry", "SMM messages:  1",
                           "MessageLength 16, command 1, reserved 0, QelS3LibPrivateData 0x"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST(Output, DebugTextAccessesAreDecoded) {
  Result r = RunCli({SourceDir() + "/scenarios/debug-output.scn"});
  ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
  // Each line is searched with a newline added, so the description must end exactly there, and the
  // column spacing is part of the match. The texts cover a printable byte, CR and LF by name, and
  // the three access widths, of which only the 16-bit and 32-bit ones are marked.
  for (const char* line : {
           "io-write  0x80 <- 0x5F535452 (32-bit)  POST-port stream, start",
           "io-write  0x80 <- 0x51              POST-port stream, byte 'Q'",
           "io-write  0x80 <- 0x0D              POST-port stream, byte CR",
           "io-write  0x80 <- 0x5F454E44 (32-bit)  POST-port stream, end",
           "io-read   0x3FE -> 0xB0             serial port, modem status",
           "io-read   0x3FD -> 0x60             serial port, line status",
           "io-write  0x3F8 <- 0x0A             serial port, transmit holding LF",
           "io-write  0xE0 <- 0xDEAD (16-bit)   POST extended (error stop)",
       })
    EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line;
  // The stream is put together again from its single bytes, with CR and LF shown as escapes, so
  // the doubled backslashes look for a literal \r\n in the report. Its first letter is the byte
  // 'Q' of the list above.
  EXPECT_NE(r.out.find("  post-stream: \"QelS3LibPrivateData allocation\\r\\n"), std::string::npos) << r.out;
}

TEST(Output, HelpDocumentsEveryOptionAndStep) {
  Result r = RunCli({"--help"});
  EXPECT_EQ(r.status, cli::ExitCompleted);
  // Some words carry a trailing space on purpose: "--pm " is not satisfied by the entry for
  // --pm1-control. A new option or step has to be added here by hand, as nothing derives this list
  // from the parser.
  for (const char* word :
       {"--engine", "--set", "--pm ", "--pm1-control", "--setting", "--trace", "--timeline", "--time-limit", "--smram-lock",
        "--quiet", "--print-scenario", "--help", "boot", "s3", "reset cold|warm|shutdown|N", "error-stop CODE",
        "two-modules", "engine ", "setting ", "pm REG", "pm1-control VALUE", "msr MSR", "cpuid LEAF", "dr N",
        "cr4 VALUE", "pcd NAME", "smram PHYS", "hob heap", "hob guid", "hob raw", "debugger-header", "boot-script-record",
        "s3-save-table", "comm-buffer", "protocol absent", "fail SERVICE", "simulator-cpuid", "error-stop-cycles",
        "time-limit SECONDS", "smram-lock observe|enforce", "load [outside-smm]", "phase NAME", "lockbox save", "lockbox set-attributes",
        "lockbox restore", "expect event", "expect no-event", "expect status", "expect outcome", "expect memory",
        "expect field", "expect post", "expect debug", "expect lockbox", "expect no-lockbox", "expect lockboxes",
        "expect messages", "0x00070268"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
