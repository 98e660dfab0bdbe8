// Running smmreset-sim's entry function in a command test, and temporary
// files and directories for its input and output.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/source_dir.h"
#include "tools/cli/cli.h"
#include "tools/platform/platform.h"

namespace command_test {

struct CliResult {
  int status;
  std::string out, err;
};

inline CliResult RunCliTo(std::vector<std::string> args, std::ostream& out) {
  std::vector<const char*> argv = {"smmreset-sim"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream err;
  int status = cli::Main(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, "", err.str()};
}

inline CliResult RunCli(std::vector<std::string> args) {
  std::ostringstream out;
  CliResult r = RunCliTo(std::move(args), out);
  r.out = out.str();
  return r;
}

using test_support::SourceDir;  // the source tree (scenarios/, docs/)

// The engines this build runs.
inline std::vector<sim::EngineKind> Engines() {
  std::vector<sim::EngineKind> v = {sim::EngineKind::Hosted};
  if (sim::ImageEngineAvailable()) v.push_back(sim::EngineKind::Image);
  return v;
}

// A directory of its own under TMPDIR, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/command-test-XXXXXX";
    EXPECT_NE(mkdtemp(path_.data()), nullptr);
  }
  ~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // The names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

}  // namespace command_test
