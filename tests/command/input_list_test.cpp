// --list WHAT prints the names the language knows, and each name it prints
// is accepted back by the step that takes it; the user guide documents every
// option and every step.
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "tests/command/cli_run.h"
#include "tools/cli/options.h"
#include "tools/scenario/scenario.h"

namespace {

using command_test::RunCli;
using command_test::SourceDir;

// The first word of each line.
std::vector<std::string> FirstWords(const std::string& text) {
  // Two spaces end the name, so a single space stays part of it: "a b  text" gives "a b". Without
  // two spaces find returns npos and the whole line is kept.
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) words.push_back(line.substr(0, line.find("  ")));
  return words;
}

TEST(List, EveryNameItPrintsIsAcceptedByItsStep) {
  struct Case {
    const char* what;
    const char* step;  // NAME stands for the listed name
    // A floor on the number of names listed; without it an empty list would pass, since the loop
    // over names would check nothing.
    size_t at_least;
  } cases[] = {
      {"guids", "hob guid NAME", 20},
      {"services", "fail NAME on 2", 30},
      {"steps", "", 30},
      {"phases", "load\nphase NAME", 9},
      {"ops", "expect no-event NAME", 20},
      {"places", "expect memory NAME 0", 9},
      {"outcomes", "expect outcome NAME", 9},  // not-dispatched too
      {"settings", "setting NAME 0", 3},
      {"values", "pcd NAME 0", 5},
      {"protocols", "protocol absent NAME", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = RunCli({"--list", c.what});
    ASSERT_EQ(r.status, cli::ExitCompleted) << r.err;
    std::vector<std::string> names = FirstWords(r.out);
    EXPECT_GE(names.size(), c.at_least) << r.out;
    for (const std::string& name : names) {
      const bool step = std::string(c.step).empty();
      std::string text = step ? name : c.step;  // a step alone: missing words, but a known step
      // Only the first NAME is replaced, and a non-empty step must contain it: replace throws when
      // find returns npos. With the name SmmAllocatePool, "fail NAME on 2" becomes "fail
      // SmmAllocatePool on 2".
      if (!step) text.replace(text.find("NAME"), 4, name);
      scenario::Script script;
      std::string error;
      const bool parsed = scenario::Parse(text + "\n", "list.scn", &script, &error);
      // A bare step may fail to parse for lack of its arguments, so only an error saying "unknown"
      // counts against it.
      if (step)
        EXPECT_TRUE(parsed || error.find("unknown") == std::string::npos) << text << ": " << error;
      else
        EXPECT_TRUE(parsed) << text << ": " << error;
    }
  }
  auto r = RunCli({"--list", "colours"});
  EXPECT_EQ(r.status, cli::ExitBadInput);
  EXPECT_NE(r.err.find("--list takes one of: guids, services, steps, phases"), std::string::npos) << r.err;
}

TEST(List, TheUserGuideDocumentsEveryOptionAndStep) {
  std::ifstream in(SourceDir() + "/docs/smmreset-sim.md");
  const std::string docs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A guide that cannot be opened reads as an empty string, so this stops here instead of
  // reporting each option as undocumented.
  ASSERT_FALSE(docs.empty());
  std::set<std::string> options;
  const std::string help = cli::HelpText();
  // Group 2 leaves out the whitespace matched before the option, and the set drops repeats.
  std::regex option("(^|\\s)(--[a-z0-9-]+)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
    options.insert((*it)[2]);
  EXPECT_GE(options.size(), 12u);
  // Only the opening backtick is matched, so the guide may put an option's argument inside the
  // same code span.
  for (const std::string& o : options) EXPECT_NE(docs.find("`" + o), std::string::npos) << o;
  for (const std::string& step : FirstWords(RunCli({"--list", "steps"}).out))
    EXPECT_NE(docs.find("`" + step), std::string::npos) << step;
}

}  // namespace
