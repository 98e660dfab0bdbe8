// smmreset-sim --coverage on the shipped image: the tracefile names the
// lines a run executed (the cold path of ResetSystem, not its shutdown
// path), the run's trace is the one it has without coverage, the union
// over every scenario is a tracefile genhtml accepts, and other engines
// refuse the option.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/source_dir.h"

namespace {

bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

using test_support::SourceDir;

std::string Temp(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/smmreset-coverage-" + std::to_string(getpid()) + "-" + name;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int status = -1;
  std::string output;
};

Result Shell(const std::string& command) {
  Result r;
  FILE* pipe = popen(("cd '" + SourceDir() + "' && " + command + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while (pipe != nullptr && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  if (pipe != nullptr) {
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

std::vector<std::string> LinesIn(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Line -> hit count of one source file's record in a tracefile.
std::map<int, int> LinesOf(const std::string& tracefile, const std::string& source) {
  std::istringstream in(tracefile);
  std::string line;
  bool inside = false;
  std::map<int, int> lines;
  while (std::getline(in, line)) {
    if (line.rfind("SF:", 0) == 0) inside = line.substr(3) == source;
    if (inside && line.rfind("DA:", 0) == 0) lines[std::stoi(line.substr(3))] = std::stoi(line.substr(line.find(',') + 1));
  }
  return lines;
}

// The first line of Path holding Text (1-based), 0 when none does.
int LineHolding(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  for (int n = 1; std::getline(in, line); n++)
    if (line.find(text) != std::string::npos) return n;
  return 0;
}

#define REQUIRE_IMAGE() \
  if (!SMMRESET_TEST_IMAGE_EXPECTED) GTEST_SKIP() << "no image in this build"

TEST(Coverage, ColdResetHitsTheColdPathAndNotTheShutdownPath) {
  REQUIRE_IMAGE();
  const std::string info = Temp("cold.info");
  Result r = Shell(std::string(SMMRESET_TEST_SIM) + " --quiet --engine image --coverage " + info + " reset cold");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string tracefile = Read(info);
  std::remove(info.c_str());
  const std::map<int, int> lines = LinesOf(tracefile, "reset/reset_system.cpp");
  ASSERT_FALSE(lines.empty()) << tracefile;
  const std::string source = SourceDir() + "/reset/reset_system.cpp";
  struct Case {
    const char* text;
    bool hit;
  } cases[] = {
      {"IoWrite8(PmIndexPort, PmResetConfig);", true},             // the cold case's first access
      {"| PmResetConfigColdReset);", true},                        // its reset configuration
      {"IoWrite8(ResetControlPort, ResetValue);", true},           // the reset itself
      {"UINT16 Gpe0Base = ReadPmRegister16(PmGpe0Block);", false},  // the shutdown path
      {"Pm1SleepEnable | Pm1SleepTypeS5));", false},
      {"& ~PmResetConfigColdReset);", false},                      // the warm case
  };
  for (const Case& c : cases) {
    const int line = LineHolding(source, c.text);
    ASSERT_NE(line, 0) << c.text;
    auto it = lines.find(line);
    ASSERT_NE(it, lines.end()) << "line " << line << " (" << c.text << ") is not in the tracefile";
    EXPECT_EQ(it->second > 0, c.hit) << "line " << line << ": " << c.text;
  }
  EXPECT_NE(tracefile.find("FNDA:1,ResetSystem\n"), std::string::npos) << tracefile;
}

TEST(Coverage, TheTraceIsTheSameWithAndWithoutCoverage) {
  REQUIRE_IMAGE();
  for (const std::string args : {"reset cold", "boot", "s3", "--smram-lock enforce boot", "reset shutdown --via-smi",
                                 "error-stop 0x00070268"}) {
    SCOPED_TRACE(args);
    const std::string plain = Temp("plain.jsonl"), covered = Temp("covered.jsonl"), info = Temp("run.info");
    const std::string sim = std::string(SMMRESET_TEST_SIM) + " --quiet --engine image ";
    Result a = Shell(sim + "--trace " + plain + " " + args);
    Result b = Shell(sim + "--trace " + covered + " --coverage " + info + " " + args);
    EXPECT_EQ(a.status, b.status) << b.output;
    const std::vector<std::string> x = LinesIn(Read(plain)), y = LinesIn(Read(covered));
    ASSERT_FALSE(x.empty()) << a.output;
    for (size_t n = 0; n < std::max(x.size(), y.size()); n++) {
      const std::string lx = n < x.size() ? x[n] : "(end)", ly = n < y.size() ? y[n] : "(end)";
      if (lx != ly) {
        ADD_FAILURE() << "first difference at event line " << n + 1 << ":\n  without: " << lx << "\n  with:    " << ly;
        break;
      }
    }
    EXPECT_FALSE(Read(info).empty());
    for (const std::string& f : {plain, covered, info}) std::remove(f.c_str());
  }
}

TEST(Coverage, TheUnionOverEveryScenarioIsValidForGenhtml) {
  REQUIRE_IMAGE();
  if (std::system("command -v lcov >/dev/null 2>&1 && command -v genhtml >/dev/null 2>&1") != 0) {
    if (UnderCi()) FAIL() << "lcov is missing: CI installs it (.ci/deps.sh)";
    GTEST_SKIP() << "lcov is not installed";
  }
  const std::string dir = Temp("union");
  Result runs = Shell("sh cmake/coverage_image_runs.sh " + std::string(SMMRESET_TEST_BUILD_DIR) + " '" + SourceDir() +
                      "' " + dir);
  ASSERT_EQ(runs.status, 0) << runs.output;
  Result html = Shell("genhtml -q -o " + dir + "/html " + dir + "/image.info");
  EXPECT_EQ(html.status, 0) << html.output;
  EXPECT_FALSE(Read(dir + "/html/index.html").empty());
  const std::string merged = Read(dir + "/image.info");
  // Every layer of the driver is in the union, the boot's lines among them.
  for (const char* source : {"SF:reset/", "SF:framework/", "SF:memory/", "SF:s3/", "SF:diagnostics/"})
    EXPECT_NE(merged.find(source), std::string::npos) << source;
  // Each function is in one source file: the rows of code the linker
  // discarded (all at address 0) are not taken for code of another file.
  std::map<std::string, std::string> file_of;
  std::istringstream in(merged);
  std::string file;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SF:", 0) == 0) file = line.substr(3);
    if (line.rfind("FN:", 0) != 0) continue;
    const std::string name = line.substr(line.find(',') + 1);
    auto [it, added] = file_of.emplace(name, file);
    EXPECT_EQ(it->second, file) << name << " is in two files";
  }
  (void)std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Coverage, OtherEnginesRefuseTheOption) {
  for (const char* engine : {"hosted", "hosted-settings"}) {
    Result r = Shell(std::string(SMMRESET_TEST_SIM) + " --engine " + engine + " --coverage " + Temp("x.info") +
                     " reset cold");
    EXPECT_EQ(r.status, 2) << engine;
    EXPECT_NE(r.output.find("--coverage records the shipped image's code as the image engine runs it"),
              std::string::npos)
        << r.output;
  }
}

}  // namespace
