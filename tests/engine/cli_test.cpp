// smmreset-sim's command line: the cold-reset report, JSON lines, bad input.
#include "tools/cli/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
  int status;
  std::string out, err;
};

// Runs the command line inside the test process with the program name put in front as argv[0].
// Output and errors go to separate string streams, so a test can tell which of the two a text was
// written to.
Result RunCli(std::vector<const char*> args) {
  args.insert(args.begin(), "smmreset-sim");
  std::ostringstream out, err;
  int status = cli::Main(static_cast<int>(args.size()), args.data(), out, err);
  return {status, out.str(), err.str()};
}

// The lines of `text` that begin with `prefix`, once a readable trace line's
// event number and clock columns ("#12   0x0         ") are taken off.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind('#', 0) == 0) {
      // For "#12   0x0         io-write", the number ends at 3, the clock starts at 6 and ends at
      // 9, and the line is cut to start at "io-write". A line with nothing after the clock becomes
      // empty. JSON lines begin with a brace and pass through unchanged.
      size_t at = line.find(' ');                     // after the number
      at = line.find_first_not_of(' ', at);           // the clock
      at = line.find(' ', at);                        // after it
      line = at == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', at));
    }
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // starts-with test.
    if (line.rfind(prefix, 0) == 0) v.push_back(line);
  }
  return v;
}

// Walks to the end of the longer list, so a missing or extra line is reported as "(nothing)" on
// the shorter side. An empty result means the lists are equal, which lets a failed check print the
// first line that differs.
std::string FirstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    std::string g = i < got.size() ? got[i] : "(nothing)", w = i < want.size() ? want[i] : "(nothing)";
    if (g != w) return "line " + std::to_string(i) + ": got  " + g + "\n        want " + w;
  }
  return "";
}

// The eight steps of a cold reset: ten port accesses; `last` is the reset value.
std::vector<std::string> ColdReset(const char* last) {
  // The order matters because an index write selects what the next data access reaches. The bytes
  // 0x04 and 0x08, read through index 0x62 and 0x63, form the port 0x0804 of the 16-bit read that
  // follows.
  return {
      "io-write  0xCD6 <- 0x10             PM index (reset configuration)",
      "io-read   0xCD7 -> 0x00             PM data (reset configuration)",
      "io-write  0xCD7 <- 0x02             PM data (reset configuration)",
      "io-write  0xCD6 <- 0x62             PM index (PM1 control block, low byte)",
      "io-read   0xCD7 -> 0x04             PM data (PM1 control block, low byte)",
      "io-write  0xCD6 <- 0x63             PM index (PM1 control block, high byte)",
      "io-read   0xCD7 -> 0x08             PM data (PM1 control block, high byte)",
      "io-read   0x804 -> 0x0000 (16-bit)  PM1 control",
      "io-write  0xCF9 <- 0x02             reset control",
      std::string("io-write  0xCF9 <- ") + last + "             reset control",
  };
}

TEST(Cli, ColdResetPrintsItsTenPortAccessesAndOutcome) {
  struct Case {
    // The rows also cover options placed before and after the command. The default engine must
    // give the same ten accesses as the hosted one, and the changed value in the last row alters
    // only the final write and the outcome.
    std::vector<const char*> args;
    const char* last;
    const char* outcome;
  } cases[] = {
      {{"reset", "cold", "--engine", "hosted"}, "0x06", "cold-reset"},
      {{"reset", "cold"}, "0x06", "cold-reset"},  // the default engine (the image when built)
      {{"--engine", "hosted", "--set", "ColdResetIsFullReset=1", "reset", "cold"}, "0x0E", "full-reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    Result r = RunCli(c.args);
    ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
    EXPECT_EQ(FirstDifference(Lines(r.out, "io-"), ColdReset(c.last)), "");
    const std::vector<std::string> end = Lines(r.out, "end");
    ASSERT_EQ(end.size(), 1u);
    // Only the start of the line is compared, since the text after it depends on the value
    // written.
    EXPECT_EQ(end[0].rfind(std::string("end       ") + c.outcome + "  (reset control 0xcf9 written ", 0), 0u) << end[0];
    EXPECT_EQ(Lines(r.out, "outcome:").size(), 1u);
    EXPECT_NE(r.out.find(std::string("outcome:       ") + c.outcome), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("image status:  EFI_SUCCESS"), std::string::npos) << r.out;
  }
}

TEST(Cli, TraceDashWritesTheSameRunAsJsonLines) {
  Result r = RunCli({"--engine", "hosted", "--trace", "-", "reset", "cold"});
  ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
  // With "-" the JSON takes over standard output and the summary moves to standard error, so both
  // streams are checked below.
  std::vector<std::string> io = Lines(r.out, "{");
  std::vector<std::string> ports;
  for (const std::string& line : io)
    if (line.find("\"op\":\"io-") != std::string::npos)
      ports.push_back(line.substr(line.find("\"op\"")));
  // JSON numbers are decimal: 3286 is 0xCD6, 3287 is 0xCD7, 2052 is 0x804 and 3321 is 0xCF9. These
  // are the same ten accesses as in ColdReset.
  const std::vector<std::string> want = {
      R"("op":"io-write","port":3286,"width":8,"value":16})",
      R"("op":"io-read","port":3287,"width":8,"value":0})",
      R"("op":"io-write","port":3287,"width":8,"value":2})",
      R"("op":"io-write","port":3286,"width":8,"value":98})",
      R"("op":"io-read","port":3287,"width":8,"value":4})",
      R"("op":"io-write","port":3286,"width":8,"value":99})",
      R"("op":"io-read","port":3287,"width":8,"value":8})",
      R"("op":"io-read","port":2052,"width":16,"value":0})",
      R"("op":"io-write","port":3321,"width":8,"value":2})",
      R"("op":"io-write","port":3321,"width":8,"value":6})",
  };
  EXPECT_EQ(FirstDifference(ports, want), "");
  ASSERT_FALSE(io.empty());
  // The end event must be the last line, with nothing recorded after the reset.
  EXPECT_NE(io.back().find(R"("op":"end","outcome":"cold-reset","why":"reset control 0xcf9 written 0x6 after 0x2"})"), std::string::npos) << io.back();
  EXPECT_EQ(Lines(r.out, "io-").size(), 0u) << "no readable lines on standard output with --trace -";
  EXPECT_NE(r.err.find("outcome:       cold-reset"), std::string::npos) << r.err;
}

TEST(Cli, TraceFileGetsJsonLinesBesideTheReadableTrace) {
  const std::string path = ::testing::TempDir() + "smmreset-cli-trace.jsonl";
  Result r = RunCli({"--engine", "hosted", "--trace", path.c_str(), "reset", "warm"});
  ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
  const std::vector<std::string> end = Lines(r.out, "end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].rfind("end       warm-reset  (", 0), 0u) << end[0];
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> json = Lines(text, "{");
  ASSERT_FALSE(json.empty());
  EXPECT_NE(json.back().find(R"("op":"end","outcome":"warm-reset","why":")"), std::string::npos) << json.back();
  // One readable line per event, up to the blank line before the summary;
  // a longer line goes on in indented continuation lines.
  const std::string readable = r.out.substr(0, r.out.find("\n\n") + 1);
  size_t event_lines = 0;
  std::istringstream lines(readable);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 120u) << line;
    event_lines += line.rfind('#', 0) == 0;
  }
  EXPECT_EQ(json.size(), event_lines);
  std::remove(path.c_str());
}

TEST(Cli, BadInputExitsWithTwo) {
  // Several rows sit one past a limit: 0x100000000 for a 32-bit number, 0x100 for a byte and
  // 0x10000 for 16 bits. Others lack a value or use an unknown name. The row pairing a setting
  // with the image engine has two parts that are each valid alone but are refused together.
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},
      {"frobnicate"},
      {"reset"},
      {"reset", "lukewarm"},
      {"reset", "0x1G"},
      {"reset", "0x100000000"},
      {"reset", "cold", "warm"},
      {"--set", "NoSuchValue=1"},
      {"--set", "ColdResetIsFullReset"},
      {"--set", "ColdResetIsFullReset=yes"},
      {"--pm", "0x10"},
      {"--pm", "0x100=0x01"},
      {"--pm", "0x10=0x100"},
      {"--pm1-control", "0x10000"},
      {"--pm1-control"},
      {"--setting", "NoSuchSetting=1"},
      {"--setting", "UnloadHandlerCount=0x100"},
      {"--setting", "AssertStopEnable=0", "--engine", "image"},
      {"--engine", "emulated"},
      {"--time-limit", "soon"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const char* a : args) joined += std::string(a) + " ";
    // All rows share the same checks, so the joined arguments are what identifies the failing one.
    SCOPED_TRACE(joined);
    Result r = RunCli(args);
    EXPECT_EQ(r.status, cli::ExitBadInput);
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(r.out.empty()) << "nothing runs on bad input";
  }
}

TEST(Cli, HelpNamesEveryOption) {
  Result r = RunCli({"--help"});
  EXPECT_EQ(r.status, cli::ExitCompleted);
  // The blank after "--pm" matters: without it, "--pm1-control" would satisfy the search and a
  // missing "--pm" would go unnoticed.
  for (const char* option : {"--engine", "--set", "--pm ", "--pm1-control", "--setting", "--trace", "--time-limit",
                             "--help", "reset cold|warm|shutdown|N"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// A setting given without an engine selects the hosted-settings one. No reset is asked for, so the
// run is start-up alone. The required revision is the largest 32-bit value, which makes the image
// refuse to start, yet the tool still exits as completed because the refusal is a reported result
// and not bad input.
TEST(Cli, SettingRunsTheSettingsVariant) {
  Result r = RunCli({"--setting", "RequiredFirmwareRevision=0xFFFFFFFF"});
  ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
  EXPECT_NE(r.out.find("engine:        hosted-settings"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("image status:  EFI_INCOMPATIBLE_VERSION"), std::string::npos) << r.out;
}

}  // namespace
