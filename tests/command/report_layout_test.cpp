// The readable run's layout: a repeated event or group of events shown once
// with its count, no line wider than a terminal in any built-in scenario or
// scenario file, and colour only on a terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "tests/command/cli_run.h"
#include "tools/platform/input_file.h"
#include "tools/report/repeats.h"
#include "tools/report/report_style.h"
#include "tools/report/summary.h"
#include "tools/scenario/builtin_scenarios.h"

namespace {

using command_test::Engines;
using command_test::RunCli;
using command_test::SourceDir;

TEST(ReportRepeats, TheGroupThatHidesMostIsShownOnce) {
  const struct Case {
    std::vector<std::string> keys;
    std::vector<report::Repeat> want;  // start, period, count
  } cases[] = {
      {{"a", "a", "a", "a"}, {{0, 1, 4}}},
      {{"x", "p", "t", "p", "t", "p", "t", "y"}, {{1, 2, 3}}},
      {{"a", "a", "a"}, {}},            // the count's line would hide only one
      {{"p", "t", "p", "t"}, {}},
      {{"a", "b", "c", "a", "b", "c"}, {{0, 3, 2}}},
      {{"a", "a", "a", "a", "b", "c", "b", "c", "b", "c", "b", "c"}, {{0, 1, 4}, {4, 2, 4}}},
      {{"p", "p", "t", "p", "p", "t", "p", "p", "t"}, {{0, 3, 3}}},
  };
  for (const Case& c : cases) {
    const std::vector<report::Repeat> got = report::FindRepeats(c.keys);
    ASSERT_EQ(got.size(), c.want.size()) << c.keys.size() << " keys";
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].start, c.want[i].start);
      EXPECT_EQ(got[i].period, c.want[i].period);
      EXPECT_EQ(got[i].count, c.want[i].count);
    }
  }
}

TEST(ReportRepeats, AnErrorStopsSpinIsOneLinePerWaitWithItsCount) {
  for (sim::EngineKind engine : Engines()) {
    SCOPED_TRACE(sim::EngineKindName(engine));
    auto r = RunCli({"--engine", sim::EngineKindName(engine), "error-stop", "0x00090672"});
    ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_LT(lines.size(), 400u) << "2,000 events of spinning, not 2,000 lines";
    const std::regex repeated("#([0-9]+)-#([0-9]+) +\\(the 2 lines above ([0-9]+) more times\\)");
    size_t spins = 0, hidden = 0;
    for (size_t i = 2; i < lines.size(); i++) {
      std::smatch m;
      if (!std::regex_match(lines[i], m, repeated)) continue;
      spins++;
      const uint64_t first = std::stoull(m[1].str()), last = std::stoull(m[2].str()), more = std::stoull(m[3].str());
      EXPECT_EQ(2 * more, last - first + 1) << lines[i];
      hidden += last - first + 1;
      // The group shown is the spin, right before the count, and the line
      // after it is the event after the last one hidden.
      const std::string group = lines[i - 2] + "\n" + lines[i - 1];
      EXPECT_NE(group.find(" pause"), std::string::npos) << group;
      EXPECT_NE(group.find(" tsc-read  value="), std::string::npos) << group;
      EXPECT_EQ(lines[i + 1].rfind("#" + std::to_string(last + 1) + " ", 0), 0u) << lines[i + 1];
    }
    EXPECT_GE(spins, 11u) << "one per wait of the POST display\n" << r.out;
    EXPECT_GT(hidden, 1900u);
  }
}

TEST(ReportWidth, NoLineOfAnyScenarioIsWiderThanATerminal) {
  std::vector<std::vector<std::string>> runs = scenario::BuiltinScenarioExamples();
  const std::string dir = SourceDir() + "/scenarios";
  for (const std::string& file : sim::FilesWithExtension(dir, ".scn")) runs.push_back({file});
  ASSERT_GT(runs.size(), scenario::BuiltinScenarioExamples().size()) << "no scenario files in " << dir;
  for (const std::vector<std::string>& words : runs) {
    SCOPED_TRACE(words[0]);
    command_test::CliResult r = RunCli(words);
    ASSERT_NE(r.status, cli::ExitBadInput) << r.err;
    std::istringstream in(r.out);
    size_t lines = 0;
    for (std::string line; std::getline(in, line); lines++) EXPECT_LE(line.size(), 120u) << line;
    EXPECT_GT(lines, 10u);
  }
}

// A terminal of our own: the far end of a pseudo-terminal.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  int fd() const { return slave_; }

 private:
  int master_ = -1, slave_ = -1;
};

TEST(ReportColour, OnlyOnATerminalAndNeverWithNoColor) {
  Terminal terminal;
  ASSERT_GE(terminal.fd(), 0) << "no pseudo-terminal";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const char* saved = getenv("NO_COLOR");
  const std::string saved_value = saved ? saved : "";
  unsetenv("NO_COLOR");
  EXPECT_TRUE(report::ColourWanted(terminal.fd()));
  EXPECT_FALSE(report::ColourWanted(pipe_fds[1])) << "a pipe";
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(report::ColourWanted(terminal.fd())) << "an empty NO_COLOR asks for nothing";
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(report::ColourWanted(terminal.fd()));
  if (saved) setenv("NO_COLOR", saved_value.c_str(), 1);
  else unsetenv("NO_COLOR");
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  // With colour the outcome is green and takes no more columns; without, the
  // same text has no escape at all (the command's own output to a stream).
  report::Style colour;
  colour.colour = true;
  const std::string toned = "outcome:       " + report::Toned(report::Tone::Good, "returned");
  EXPECT_EQ(report::Painted(toned, colour), "outcome:       \x1b[32mreturned\x1b[0m");
  EXPECT_EQ(report::Painted(toned, report::Style{}), "outcome:       returned");
  EXPECT_EQ(report::Columns(toned), std::string("outcome:       returned").size());
  command_test::CliResult r = RunCli({"--engine", "hosted", "boot"});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x01'), std::string::npos) << "no tone mark is left in the text";
}

TEST(ReportWidth, ALongLineGoesOnUnderItselfWithNothingLost) {
  report::Style narrow;
  narrow.width = 60;
  const std::string line = "call      Foo [smm]  function=0x500011AD (ConfigValueSmmReadyToLock) registration=0x400001E0"
                           "  -> EFI_SUCCESS";
  const std::string wrapped = report::Wrapped(line, 10, narrow);
  std::istringstream in(wrapped);
  std::string joined;
  for (std::string piece; std::getline(in, piece);) {
    EXPECT_LE(piece.size(), 60u) << piece;
    joined += joined.empty() ? piece : " " + piece.substr(10);
  }
  // The same words (a break takes the spaces it falls on).
  const std::regex spaces("  +");
  EXPECT_EQ(std::regex_replace(joined, spaces, " "), std::regex_replace(line, spaces, " ")) << wrapped;
  EXPECT_NE(wrapped.find("function=0x500011AD (ConfigValueSmmReadyToLock)"), std::string::npos)
      << "an address keeps its symbol\n" << wrapped;
  EXPECT_NE(wrapped.find("-> EFI_SUCCESS"), std::string::npos) << "a status keeps its arrow\n" << wrapped;
  // A word wider than the line is cut at the width, every byte kept.
  const std::string word(100, 'N');
  std::string rest;
  std::istringstream cut(report::Wrapped("dispatch  " + word, 10, narrow));
  for (std::string piece; std::getline(cut, piece);) {
    EXPECT_LE(piece.size(), 60u);
    rest += piece.substr(rest.empty() ? 0 : 10);
  }
  EXPECT_EQ(rest, "dispatch  " + word);
}

}  // namespace
