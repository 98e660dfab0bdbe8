// The trace as an engineer reads and diffs it: the same run gives the same
// bytes, every line carries its event number and the simulated clock,
// addresses in a copy name their function or variable, the other module's
// lock-box calls are events, and no column runs into the next.
#include <fstream>
#include <iterator>
#include <regex>

#include "tests/command/cli_run.h"
#include "tests/support/source_dir.h"
#include "tools/platform/platform.h"

namespace {

using command_test::RunCli;
using command_test::TempDir;

std::vector<std::string> Engines() {
  std::vector<std::string> v = {"hosted"};
  if (sim::ImageEngineAvailable()) v.push_back("image");
  return v;
}

std::string SourceFile(const std::string& name) { return test_support::SourceDir() + "/" + name; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

// The readable trace's lines (up to the blank line before the summary).
std::vector<std::string> TraceLines(const std::string& out) { return SplitLines(out.substr(0, out.find("\n\n"))); }

TEST(ReportDiff, TwoRunsOfTheSameScenarioWriteTheSameBytes) {
  TempDir dir;
  for (const std::string& engine : Engines()) {
    SCOPED_TRACE(engine);
    const std::string a = dir.path() + "/a-" + engine + ".jsonl", b = dir.path() + "/b-" + engine + ".jsonl";
    auto first = RunCli({"--engine", engine, "s3", "--trace", a});
    auto second = RunCli({"--engine", engine, "s3", "--trace", b});
    ASSERT_EQ(first.status, cli::ExitCompleted) << first.err;
    ASSERT_EQ(second.status, cli::ExitCompleted) << second.err;
    const std::string ja = ReadAll(a), jb = ReadAll(b);
    ASSERT_FALSE(ja.empty());
    EXPECT_TRUE(ja == jb) << "the JSON lines differ";
    EXPECT_TRUE(first.out == second.out) << "the readable trace or the summary differs";
    // Hosted copies lie where the dynamic loader put them: their addresses
    // are written relative to the copy; image copies lie at fixed places.
    if (engine == "hosted") {
      EXPECT_NE(ja.find("\"function\":\"copy1+0x"), std::string::npos);
      EXPECT_EQ(ja.find("\"0x7f"), std::string::npos) << "no address of the host's own mappings";
    } else {
      EXPECT_NE(ja.find("\"function\":\"0x5000"), std::string::npos);
    }
  }
}

TEST(ReportTrace, EveryLineCarriesItsEventNumberAndTheClock) {
  // An error stop reads the clock while the POST display cycles: 2.5 s per
  // value at 3600 MHz, and the run ends with the thirteenth value, more than
  // eleven waits in.
  auto r = RunCli({"--engine", "hosted", "error-stop", "0x00070268"});
  ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
  const std::vector<std::string> lines = TraceLines(r.out);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("#0 +0x0 +phase +== load =="))) << lines[0];
  const std::regex column("#([0-9]+) +(0x[0-9A-F]+) +(\\S+).*");
  // The spin between two values shows once, then the events it repeats.
  const std::regex repeated("#([0-9]+)-#([0-9]+) +\\(the ([0-9]+) lines above ([0-9]+) more times\\)");
  uint64_t last_clock = 0, seq = 0;
  size_t spins = 0;
  for (size_t i = 0; i < lines.size(); i++, seq++) {
    std::smatch m;
    EXPECT_LE(lines[i].size(), 120u) << lines[i];
    if (lines[i].rfind("                              ", 0) == 0) {  // a long line continued
      seq--;
      continue;
    }
    if (std::regex_match(lines[i], m, repeated)) {
      EXPECT_EQ(m[1].str(), std::to_string(seq)) << lines[i];
      EXPECT_EQ(std::stoull(m[3].str()) * std::stoull(m[4].str()), std::stoull(m[2].str()) - seq + 1) << lines[i];
      seq = std::stoull(m[2].str());
      spins++;
      continue;
    }
    ASSERT_TRUE(std::regex_match(lines[i], m, column)) << lines[i];
    EXPECT_EQ(m[1].str(), std::to_string(seq)) << lines[i];
    const uint64_t clock = std::stoull(m[2].str(), nullptr, 16);
    EXPECT_GE(clock, last_clock) << "the clock never runs back: " << lines[i];
    last_clock = clock;
    // A clock read happens at the time it returns.
    if (m[3].str() == "tsc-read") {
      EXPECT_NE(lines[i].find("value=" + m[2].str()), std::string::npos) << lines[i];
    }
  }
  EXPECT_GE(last_clock, 11 * 9000000000ull) << "eleven waits of 2.5 s each";
  EXPECT_GE(spins, 11u) << "each wait's spin collapsed into one line";

  // The timeline's axis is that clock in microseconds: the run's end lies
  // after those 27.5 s.
  TempDir dir;
  const std::string timeline = dir.path() + "/t.json";
  ASSERT_EQ(RunCli({"--engine", "hosted", "--quiet", "--timeline", timeline, "error-stop", "0x00070268"}).status,
            cli::ExitCompleted);
  const std::string text = ReadAll(timeline);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\"name\":\"end: error-stop\",\"cat\":\"end\",\"ph\":\"i\",\"ts\":([0-9.]+)")));
  EXPECT_GE(std::stod(m[1].str()), 27.5e6) << m[0];
}

TEST(ReportTrace, AddressesInACopyNameTheirSymbol) {
  struct Case {
    const char* engine;
    const char* fragment;  // a line holding it must be in the readable trace
  } cases[] = {
      {"hosted", "function=copy1\\+0x[0-9a-f]+ \\(LockBoxSmmReadyToLockNotify\\)"},
      {"hosted", "table=copy1\\+0x[0-9a-f]+ \\(mRegistryContext\\)"},
      {"image", "function=0x5000[0-9A-F]+ \\(LockBoxSmmReadyToLockNotify\\)"},
      {"image", "interface=0x5000[0-9A-F]+ \\(mSmmResetProtocol\\)"},
      {"image", "smram-access world=dxe kind=code address=0x5000[0-9A-F]+ \\(QelS3SaveCloseTableCallBack\\)"},
      {"image", "smram-access world=dxe kind=read address=0x5000[0-9A-F]+ \\(mQelS3LibPrivateData\\)"},
  };
  for (const Case& c : cases) {
    if (std::string(c.engine) == "image" && !sim::ImageEngineAvailable()) continue;
    SCOPED_TRACE(std::string(c.engine) + ": " + c.fragment);
    auto r = RunCli({"--engine", c.engine, "boot"});
    ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.fragment)));
  }
}

TEST(ReportTrace, TheOtherModulesLockBoxCallsAreEventsWithTheirStatuses) {
  TempDir dir;
  const std::string scn = dir.File("boxes.scn",
                                   "load\n"
                                   "lockbox save 11111111-2222-3333-4444-555555555555 4 1 2 3 4\n"
                                   "lockbox save 11111111-2222-3333-4444-555555555555 4\n"
                                   "lockbox set-attributes 11111111-2222-3333-4444-555555555555 2\n"
                                   "lockbox restore 11111111-2222-3333-4444-555555555555 4\n"
                                   "lockbox restore 11111111-2222-3333-4444-555555555555\n");
  for (const std::string& engine : Engines()) {
    SCOPED_TRACE(engine);
    const std::string json = dir.path() + "/boxes-" + engine + ".jsonl";
    auto r = RunCli({"--engine", engine, "--quiet", "--trace", json, scn});
    ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
    std::vector<std::string> calls;
    for (const std::string& line : SplitLines(ReadAll(json))) {
      if (line.find("\"by\":\"lock-box-module\"") == std::string::npos) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex("\"service\":\"(\\w+)\".*\"edge\":\"(\\w+)\"(.*)\\}")));
      std::string rest = std::regex_replace(m[3].str(), std::regex("\"(buffer)\":\"0x[0-9a-f]+\""), "\"$1\":*");
      rest = std::regex_replace(rest, std::regex(",\"guid\":\"11111111-2222-3333-4444-555555555555\""), "");
      calls.push_back(m[1].str() + " " + m[2].str() + rest);
    }
    const std::vector<std::string> want = {
        "LockBoxSave begin,\"buffer\":*,\"length\":4",
        "LockBoxSave end,\"status\":\"0x0\"",
        "LockBoxSave begin,\"buffer\":*,\"length\":4",
        "LockBoxSave end,\"status\":\"0x8000000000000014\"",  // already started
        "LockBoxSetAttributes begin,\"attributes\":\"0x2\"",
        "LockBoxSetAttributes end,\"status\":\"0x0\"",
        "LockBoxRestore begin,\"buffer\":*,\"length\":4",
        "LockBoxRestore end,\"length\":4,\"status\":\"0x0\"",
        "LockBoxRestore begin",
        "LockBoxRestore end,\"status\":\"0x8000000000000008\"",  // not to be restored in place
    };
    for (size_t i = 0; i < std::max(calls.size(), want.size()); i++)
      EXPECT_EQ(i < calls.size() ? calls[i] : "(none)", i < want.size() ? want[i] : "(none)") << "call " << i;
  }
}

TEST(ReportTrace, ColumnsNeverRunTogetherAndTextIsQuoted) {
  auto debugger = RunCli({SourceFile("scenarios/debugger.scn")});
  ASSERT_EQ(debugger.status, cli::ExitCompleted) << debugger.err;
  auto boot = RunCli({"--engine", "hosted", "boot"});
  ASSERT_EQ(boot.status, cli::ExitCompleted) << boot.err;
  auto reset = RunCli({"--engine", "hosted", "reset", "warm"});
  ASSERT_EQ(reset.status, cli::ExitCompleted) << reset.err;
  TempDir dir;
  auto stop = RunCli({"--engine", "hosted", dir.File("stop.scn", "error-stop-cycles 1\nload\nerror-stop 0x00010170\n")});
  ASSERT_EQ(stop.status, cli::ExitCompleted) << stop.err;
  struct Case {
    const std::string* out;
    const char* pattern;
  } cases[] = {
      {&boot.out, "\\n#[0-9]+ +0x[0-9A-F]+ +smram-access world=dxe kind=code "},
      // A one-word text is quoted too, so a text of spaces or none shows.
      {&debugger.out, "trap +debugger: 16 bytes at 0x[0-9A-F]+  \"QelS3SaveCloseTa\"\\n"},
      // The end says why the run ended, as its event does.
      {&reset.out, "end +warm-reset  \\(reset control 0xcf9 written 0x6 after 0x2\\)\\n"},
      {&stop.out, "end +error-stop  \\(error stop: code 0x10170 cycled 1 time on the POST display\\)\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_TRUE(std::regex_search(*c.out, std::regex(c.pattern)));
  }
}

}  // namespace
