// The README's first screen quotes what `./build/tools/smmreset-sim` prints,
// and the user guide quotes runs: each quote is held to its run, so it stays
// true as the report changes, and the summary stays short enough for a screen.
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "tests/command/cli_run.h"

namespace {

using command_test::RunCli;
using command_test::SourceDir;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ReadmeSample, IsWhatTheDefaultRunPrints) {
  if (!sim::ImageEngineAvailable()) GTEST_SKIP() << "the README quotes the image engine's run";
  std::ifstream in(SourceDir() + "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t mark = readme.find("<!-- smmreset-sim boot:");
  ASSERT_NE(mark, std::string::npos) << "README.md has no quoted run";
  EXPECT_LT(std::count(readme.begin(), readme.begin() + static_cast<long>(mark), '\n'), 40)
      << "the quote starts on the README's first screen";
  // The indented block after the mark, without its indentation.
  std::vector<std::string> quoted;
  const std::vector<std::string> after = SplitLines(readme.substr(readme.find('\n', mark) + 1));
  for (const std::string& line : after) {
    if (!line.empty() && line.rfind("    ", 0) != 0) break;
    quoted.push_back(line.empty() ? line : line.substr(4));
  }
  while (!quoted.empty() && quoted.back().empty()) quoted.pop_back();
  const auto quoted_blank = std::find(quoted.begin(), quoted.end(), "");
  ASSERT_NE(quoted_blank, quoted.end()) << "the quote has the trace, a blank line and the summary";

  command_test::CliResult r = RunCli({});
  ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
  const std::vector<std::string> run = SplitLines(r.out);
  const auto run_blank = std::find(run.begin(), run.end(), "");
  ASSERT_NE(run_blank, run.end());

  // The summary word for word; it fits a screen of 45 lines.
  const std::vector<std::string> quoted_summary(quoted_blank + 1, quoted.end()), summary(run_blank + 1, run.end());
  EXPECT_EQ(quoted_summary, summary) << "README.md's quote differs from this run; the run prints:\n" << r.out;
  EXPECT_LE(summary.size(), 45u);
  EXPECT_EQ(summary.back().rfind("outcome:", 0), 0u) << "the outcome comes last";
  // The trace: its first and last lines, and between them "..." for lines left out.
  const std::vector<std::string> trace(run.begin(), run_blank);
  size_t at = 0;
  for (auto it = quoted.begin(); it != quoted_blank; ++it) {
    if (*it == "...") continue;
    while (at < trace.size() && trace[at] != *it) at++;
    EXPECT_LT(at, trace.size()) << "not in the run's trace, or out of order: " << *it;
    at++;
  }
  EXPECT_EQ(quoted.front(), trace.front());
  EXPECT_EQ(*(quoted_blank - 1), trace.back());
  // The figure the prose gives.
  std::smatch prose, hazards;
  ASSERT_TRUE(std::regex_search(readme, prose, std::regex("The ([0-9]+) DXE accesses to SMRAM")));
  ASSERT_TRUE(std::regex_search(r.out, hazards, std::regex("\nhazards: +([0-9]+) where SMRAM is locked")));
  EXPECT_EQ(prose[1].str(), hazards[1].str());
}

TEST(DocsSamples, EachQuotedRunIsWhatThatRunPrints) {
  if (!sim::ImageEngineAvailable()) GTEST_SKIP() << "the user guide quotes the image engine's runs";
  std::ifstream in(SourceDir() + "/docs/smmreset-sim.md");
  const std::vector<std::string> docs =
      SplitLines(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // "<!-- smmreset-sim WORDS -->" before a fenced block: the block's lines
  // are lines of that run, in order.
  const std::regex mark(" *<!-- smmreset-sim (.*) -->");
  size_t samples = 0;
  for (size_t i = 0; i + 1 < docs.size(); i++) {
    std::smatch m;
    if (!std::regex_match(docs[i], m, mark)) continue;
    samples++;
    std::vector<std::string> words;
    std::istringstream split(m[1].str());
    for (std::string w; split >> w;) words.push_back(w);
    SCOPED_TRACE(m[1].str());
    const command_test::CliResult r = RunCli(words);
    ASSERT_NE(r.status, cli::ExitBadInput) << r.err;
    const std::vector<std::string> run = SplitLines(r.out);
    const size_t fence = docs[i + 1].find("```");
    ASSERT_NE(fence, std::string::npos) << "a fenced block follows the mark";
    size_t at = 0;
    for (size_t j = i + 2; j < docs.size() && docs[j].find("```") == std::string::npos; j++) {
      const std::string line = docs[j].substr(std::min(fence, docs[j].size()));
      while (at < run.size() && run[at] != line) at++;
      EXPECT_LT(at, run.size()) << "not in the run, or out of order: " << line << "\nthe run prints:\n" << r.out;
      at++;
    }
  }
  EXPECT_GE(samples, 3u);
}

}  // namespace
