// smmreset-sim diff: two traces of the same run are equal whatever their
// seq; one inserted event and one changed field show as exactly that, with
// context; bad input is exit 2. And the alignment beneath it is a shortest
// one where it has the effort, and a valid one where it gives up.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/command/cli_run.h"
#include "tools/cli/alignment.h"
#include "tools/cli/trace_diff.h"

namespace {

using command_test::RunCli;

// Records one hosted boot as a trace of JSON lines, edits a copy of those lines as text and diffs
// the two, so the expected report follows from the edit. The edited copy goes through Renumbered
// before it is written, which gives an inserted line its place in the numbering. The alignment
// test leaves the command aside and calls cli::Align directly: CheckedMatches proves a result
// valid and counts its matches, and Lcs gives the count that a longest one must reach.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The lines with their seq renumbered from 0, as a trace writer would.
std::string Renumbered(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Relies on seq being the first field: all up to the first comma is replaced, so
    // {"seq":7,"op":... at index 2 becomes {"seq":2,"op":.... A line without a comma would make
    // substr throw.
    const size_t comma = lines[i].find(',');
    text += "{\"seq\":" + std::to_string(i) + lines[i].substr(comma) + "\n";
  }
  return text;
}

// Each test records its own trace in its own directory, since SetUp runs once per test.
class TraceDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.path() + "/a.jsonl";
    ASSERT_EQ(RunCli({"--engine", "hosted", "--quiet", "--trace", a_, "boot"}).status, cli::ExitCompleted);
    lines_ = Lines(a_);
    // The insertion test edits at index 20 and expects three events of context on either side, so
    // a short trace must stop here.
    ASSERT_GT(lines_.size(), 50u);
  }
  command_test::TempDir dir_;
  std::string a_;
  std::vector<std::string> lines_;
};

TEST_F(TraceDiff, TheSameRunIsEqual) {
  const std::string b = dir_.File("b.jsonl", Renumbered(lines_));
  const command_test::CliResult r = RunCli({"diff", a_, b});
  EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
  EXPECT_EQ(r.out, "the same " + std::to_string(lines_.size()) + " events (seq and tsc not compared)\n");
}

TEST_F(TraceDiff, OneInsertedEventIsOneLineWithItsContext) {
  std::vector<std::string> changed = lines_;
  // The seq of 0 is a filler that Renumbered overwrites with 20, and tsc is not compared.
  changed.insert(changed.begin() + 20, R"({"seq":0,"tsc":"0x0","op":"io-write","port":128,"width":8,"value":85})");
  const std::string b = dir_.File("b.jsonl", Renumbered(changed));
  const command_test::CliResult r = RunCli({"diff", a_, b});
  EXPECT_EQ(r.status, 1) << r.err;
  std::istringstream out(r.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(out, l);) got.push_back(l);
  // ---, +++, @@, 3 before, the insertion, 3 after, the counts.
  ASSERT_EQ(got.size(), 11u) << r.out;
  // The new event goes in before A's #20, so the context is #17 to #19 and #20 to #22 in A; B's
  // range is one longer for the insertion.
  EXPECT_EQ(got[2], "@@ A #17..#22, B #17..#23 @@");
  EXPECT_EQ(got[6], "+ #20 io-write port=128 width=8 value=85");
  EXPECT_EQ(got[7].rfind("  #20→#21 ", 0), 0u) << "the events after it are the same, at a seq one later";
  EXPECT_EQ(got[10], "0 changed, 1 inserted, 0 deleted, of " + std::to_string(lines_.size()) + " and " +
                         std::to_string(lines_.size() + 1) + " events (seq and tsc not compared)");
}

TEST_F(TraceDiff, OneChangedFieldIsMarkedInItsEvent) {
  std::vector<std::string> changed = lines_;
  size_t at = 0;
  // Zero doubles as "not found": the loop stops at the first match past index 0, and the assertion
  // below rejects a trace without one.
  for (size_t i = 0; i < changed.size() && !at; ++i)
    if (changed[i].find("\"service\":\"SmmAllocatePool\"") != std::string::npos) at = i;
  ASSERT_NE(at, 0u);
  const size_t size = changed[at].find("\"size\":");
  // Replaces from the key up to the next comma, so size must not be the last field, or the closing
  // brace would go with it. The recorded size must also differ from 4242 for a change to show.
  changed[at].replace(size, changed[at].find(',', size) - size, "\"size\":4242");
  const std::string b = dir_.File("b.jsonl", Renumbered(changed));
  const command_test::CliResult r = RunCli({"diff", "--context=0", a_, b});
  EXPECT_EQ(r.status, 1) << r.err;
  // Nothing was inserted or deleted, so the event has the same number on both sides, its index in
  // the file.
  EXPECT_NE(r.out.find("\n~ #" + std::to_string(at) + " call world=smm service=SmmAllocatePool "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" size=[") , std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" → 4242] "), std::string::npos) << r.out;
  // An edited event has to count as one change, not as a deletion and an insertion.
  EXPECT_NE(r.out.find("1 changed, 0 inserted, 0 deleted"), std::string::npos) << r.out;
}

TEST(TraceDiffInput, BadInputIsExitTwoNamingTheFileAndLine) {
  command_test::TempDir dir;
  const std::string good = dir.File("good.jsonl", "{\"seq\":0,\"op\":\"phase\",\"name\":\"load\"}\n");
  const std::string bad = dir.File("bad.jsonl", "{\"seq\":0,\"op\":\"phase\"}\nnot json\n");
  const std::string no_op = dir.File("no-op.jsonl", "{\"seq\":0,\"name\":\"load\"}\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"diff", good}, "two traces to compare, not 1"},
      {{"diff", good, bad}, bad + ":2: not a JSON object"},
      {{"diff", good, no_op}, no_op + ":1: an event without an op"},
      {{"diff", good, dir.path()}, dir.path() + ": not a regular file"},
      {{"diff", good, dir.path() + "/none"}, "none: No such file"},
      {{"diff", "--context", "x", good, good}, "--context takes a number"},
  };
  for (const Case& c : cases) {
    const command_test::CliResult r = RunCli(c.args);
    EXPECT_EQ(r.status, cli::ExitBadInput) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// The length of a longest common subsequence, by the table.
size_t Lcs(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  // Row and column 0 stand for empty prefixes and stay zero, so empty inputs give 0. For a = {1,
  // 2, 1} and b = {2, 1} the last cell is 2. Time and memory grow with the product of the lengths,
  // which suits the short random inputs only.
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// Matches only equal elements, increasing on both sides; the count of them.
size_t CheckedMatches(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                      const std::vector<int64_t>& m) {
  // One entry for each element of a: the index of its partner in b, or a negative number for none.
  EXPECT_EQ(m.size(), a.size());
  // Starting at -1 lets index 0 of b be the first match.
  int64_t last = -1;
  size_t n = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] < 0) continue;
    EXPECT_GT(m[i], last);
    EXPECT_LT(m[i], static_cast<int64_t>(b.size()));
    // The expectations above do not stop the function, so it returns before an index past the end
    // of b is used; the 0 also spoils the caller's count.
    if (m[i] <= last || m[i] >= static_cast<int64_t>(b.size())) return 0;
    EXPECT_EQ(a[i], b[static_cast<size_t>(m[i])]);
    last = m[i];
    ++n;
  }
  return n;
}

TEST(Alignment, IsALongestCommonSubsequenceAndStaysValidWhenItGivesUp) {
  // A fixed seed makes every run draw the same sequences, so the round number in a failure
  // identifies its input.
  std::mt19937 rng(25);
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 59, so empty sequences occur. With a single letter all elements are
    // equal and the longest match is the shorter length.
    const size_t n = rng() % 60, m = rng() % 60;
    const uint32_t letters = 1 + rng() % 6;
    std::vector<uint32_t> a(n), b(m);
    for (uint32_t& x : a) x = rng() % letters;
    for (uint32_t& x : b) x = rng() % letters;
    // Validity alone would accept an alignment that matches nothing; the equal count is what shows
    // it is a longest one.
    EXPECT_EQ(CheckedMatches(a, b, cli::Align(a, b)), Lcs(a, b)) << "round " << round;
    CheckedMatches(a, b, cli::Align(a, b, 1));  // the least effort: valid, perhaps not shortest
  }
  // Two long sequences with nothing in common but a few anchors: bounded
  // effort still aligns the anchors it reaches.
  std::vector<uint32_t> a(200000), b(200000);
  // Even numbers in a and odd ones in b, so no element is shared until the next loop copies some
  // over.
  for (size_t i = 0; i < a.size(); ++i) a[i] = 2 * static_cast<uint32_t>(i), b[i] = 2 * static_cast<uint32_t>(i) + 1;
  // Four anchors, at 0, 50000, 100000 and 150000. The test asks for at least one match, not all
  // four, and leaves Lcs out because its table would need 40 billion cells.
  for (size_t i = 0; i < a.size(); i += 50000) b[i] = a[i];
  EXPECT_GT(CheckedMatches(a, b, cli::Align(a, b, 64)), 0u);
}

}  // namespace
