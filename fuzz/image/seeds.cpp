// Seeds carry no comments, expectations or allowances: the decoder would
// drop them, and a small seed mutates faster.
#include "fuzz/image/seeds.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/platform/input_file.h"
#include "tools/sweep/sweep.h"

#ifndef SMMRESET_SCENARIO_DIR
// This fallback is relative, so it depends on the directory the program is started from.
#define SMMRESET_SCENARIO_DIR "scenarios"
#endif

namespace fuzz_image {
namespace {

std::string Steps(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line = line.substr(start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // Leading blanks are already gone, so an indented expect or allow is caught too. The test is
    // on the prefix, not on the whole word.
    if (line.rfind("expect", 0) == 0 || line.rfind("allow", 0) == 0) continue;
    out += line + '\n';
  }
  return out;
}

// Makes a flat file name: a slash becomes a dash as well, so no name can point into a
// subdirectory.
std::string Name(std::string words) {
  for (char& c : words)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  return words;
}

}  // namespace

// Gathers all seeds first, then writes them. The directory must already exist, since opening a
// file does not create it.
bool WriteSeeds(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> seeds;  // name, text
  // The sweep's targets hold every built-in scenario, each provokable error stop among them.
  for (const sweep::Target& t : sweep::BuiltinTargets()) seeds.emplace_back(Name(t.name), Steps(t.text));
  for (const std::string& file : sim::FilesWithExtension(SMMRESET_SCENARIO_DIR, ".scn")) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    // Without a slash, npos + 1 wraps to 0 and the whole name is kept. The next line cuts the four
    // characters of ".scn", so "scenarios/boot.scn" gives "boot".
    const std::string name = file.substr(file.find_last_of('/') + 1);
    seeds.emplace_back(Name(name.substr(0, name.size() - 4)), Steps(text.str()));
  }
  bool ok = true;
  for (const auto& [name, text] : seeds) {
    std::ofstream out(dir + "/" + name);
    out << text;
    // A stream that failed to open stays failed through the write, so one test here sees it. The
    // loop carries on, and one failure does not cost the remaining seeds.
    ok = ok && static_cast<bool>(out);
  }
  std::fprintf(stderr, "smmreset_image_fuzz: %zu seeds in %s\n", seeds.size(), dir.c_str());
  return ok;
}

}  // namespace fuzz_image
