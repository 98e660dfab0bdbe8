// Running a command in a test: its exit status and both outputs, and a
// temporary directory for what it reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace packtest {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::string text = ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A directory of its own under TMPDIR, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/pack-test-XXXXXX";
    EXPECT_NE(mkdtemp(path_.data()), nullptr);
  }
  ~TempDir() { EXPECT_EQ(std::system(("rm -rf '" + path_ + "'").c_str()), 0); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Run {
  int status = -1;  // the exit status, or -1 when the command did not exit
  std::string out, err;
};

// Runs the shell command Command in Dir with its outputs caught in files there.
inline Run RunIn(const TempDir& dir, const std::string& command) {
  const std::string out = dir.Path(".out"), err = dir.Path(".err");
  const int raw = std::system(("cd '" + dir.Path("") + "' && " + command + " >'" + out + "' 2>'" + err + "'").c_str());
  Run r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadText(out);
  r.err = ReadText(err);
  return r;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The whole text against the expected lines, with the first difference.
inline void ExpectLines(const std::string& text, const std::vector<std::string>& expected) {
  const std::vector<std::string> got = Lines(text);
  for (size_t i = 0; i < got.size() || i < expected.size(); i++) {
    const std::string g = i < got.size() ? got[i] : "(no line)";
    const std::string e = i < expected.size() ? expected[i] : "(no line)";
    if (g != e) {
      ADD_FAILURE() << "first difference at line " << i + 1 << "\n  expected: " << e << "\n  listed:   " << g
                    << "\nwhole listing:\n"
                    << text;
      return;
    }
  }
}

// A tool the suite needs from the machine: CI must have it (its run installs
// it), elsewhere a test without it is skipped.
inline bool ToolPresent(const std::string& name) {
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}
inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}
#define PACKTEST_NEED_TOOL(name)                                                              \
  do {                                                                                        \
    if (!packtest::ToolPresent(name)) {                                                       \
      if (packtest::UnderCi()) FAIL() << name << " is missing: CI installs it (see .ci/run)"; \
      GTEST_SKIP() << name << " is not installed";                                            \
    }                                                                                         \
  } while (0)

}  // namespace packtest
