// One pass over `llvm-dwarfdump --debug-info --debug-line`: the compile
// units give the source root and the functions, each line table's prologue
// its files, its rows the instructions.
#include "image/engine/debug_lines.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

#ifndef SMMRESET_DWARFDUMP
#define SMMRESET_DWARFDUMP "llvm-dwarfdump"
#endif

namespace image {
namespace {

std::string Quoted(const std::string& line) {
  size_t a = line.find('"');
  size_t b = line.rfind('"');
  return a == std::string::npos || b <= a ? "" : line.substr(a + 1, b - a - 1);
}

uint64_t Parenthesised(const std::string& line) {
  size_t a = line.find('(');
  return a == std::string::npos ? 0 : strtoull(line.c_str() + a + 1, nullptr, 0);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (dir.empty()) return name;
  return dir + "/" + name;
}

class Reader {
 public:
  Reader(uint64_t image_base, DebugLines& out) : base_(image_base), out_(out) {}

  void Line(const std::string& l) {
    if (l.find(".debug_info contents:") != std::string::npos) section_ = Info;
    if (l.find(".debug_line contents:") != std::string::npos) section_ = LineTable;
    if (section_ == Info) InfoLine(l);
    if (section_ == LineTable) TableLine(l);
  }
  void Finish() {
    EndDie();
    std::stable_sort(out_.rows.begin(), out_.rows.end(),
                     [](const LineRow& a, const LineRow& b) { return a.rva < b.rva; });
  }

 private:
  enum Section { None, Info, LineTable };

  void InfoLine(const std::string& l) {
    if (l.find("DW_TAG_") != std::string::npos) {
      EndDie();
      subprogram_ = l.find("DW_TAG_subprogram") != std::string::npos;
      return;
    }
    if (root_.empty() && l.find("DW_AT_comp_dir") != std::string::npos) root_ = Quoted(l);
    if (!subprogram_) return;
    if (l.find("DW_AT_low_pc") != std::string::npos) low_ = Parenthesised(l), has_low_ = true;
    if (l.find("DW_AT_high_pc") != std::string::npos) high_ = Parenthesised(l);
    if (l.find("DW_AT_name") != std::string::npos) name_ = Quoted(l);
    if (l.find("DW_AT_specification") != std::string::npos && name_.empty()) name_ = Quoted(l);
  }
  void EndDie() {
    if (subprogram_ && has_low_ && high_ > low_ && low_ >= base_ && !name_.empty())
      out_.functions.push_back({name_, static_cast<uint32_t>(low_ - base_), static_cast<uint32_t>(high_ - base_)});
    subprogram_ = has_low_ = false;
    low_ = high_ = 0;
    name_.clear();
  }

  void TableLine(const std::string& l) {
    if (l.rfind("Line table prologue:", 0) == 0) {
      dirs_.clear();
      table_files_.clear();
      return;
    }
    if (l.rfind("include_directories[", 0) == 0) {
      dirs_[static_cast<unsigned>(strtoul(l.c_str() + 20, nullptr, 10))] = Quoted(l);
      return;
    }
    if (l.rfind("file_names[", 0) == 0) {
      file_ = static_cast<unsigned>(strtoul(l.c_str() + 11, nullptr, 10));
      return;
    }
    size_t lead = l.find_first_not_of(' ');
    if (lead == std::string::npos) return;
    if (l.compare(lead, 5, "name:") == 0) {
      pending_name_ = Quoted(l);
      return;
    }
    if (l.compare(lead, 10, "dir_index:") == 0) {
      unsigned d = static_cast<unsigned>(strtoul(l.c_str() + lead + 10, nullptr, 10));
      table_files_[file_] = FileIndex(Join(d == 0 ? root_ : Join(root_, dirs_[d]), pending_name_));
      return;
    }
    if (l.rfind("0x", 0) != 0 || l.find("end_sequence") != std::string::npos) return;
    char* end = nullptr;
    uint64_t address = strtoull(l.c_str(), &end, 16);
    unsigned long line = strtoul(end, &end, 10);
    strtoul(end, &end, 10);  // column
    unsigned file = static_cast<unsigned>(strtoul(end, &end, 10));
    auto f = table_files_.find(file);
    if (line == 0 || address < base_ || f == table_files_.end() || f->second < 0) return;
    out_.rows.push_back({static_cast<uint32_t>(address - base_), static_cast<uint32_t>(f->second),
                         static_cast<uint32_t>(line)});
  }

  // The file's index in the output, or -1 for a file outside the root (the
  // compiler's own headers).
  int FileIndex(const std::string& path) {
    auto known = resolved_.find(path);
    if (known != resolved_.end()) return known->second;
    char real[PATH_MAX];
    std::string full = realpath(path.c_str(), real) ? std::string(real) : path;
    int index = -1;
    if (!root_.empty() && full.rfind(root_ + "/", 0) == 0) {
      std::string relative = full.substr(root_.size() + 1);
      auto it = std::find(out_.files.begin(), out_.files.end(), relative);
      index = static_cast<int>(it - out_.files.begin());
      if (it == out_.files.end()) out_.files.push_back(relative);
    }
    resolved_[path] = index;
    return index;
  }

  uint64_t base_;
  DebugLines& out_;
  Section section_ = None;
  std::string root_;
  bool subprogram_ = false, has_low_ = false;
  uint64_t low_ = 0, high_ = 0;
  std::string name_;
  std::map<unsigned, std::string> dirs_;
  std::map<unsigned, int> table_files_;
  std::map<std::string, int> resolved_;
  unsigned file_ = 0;
  std::string pending_name_;
};

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''"; else out += c;
  }
  return out + "'";
}

}  // namespace

bool ReadDebugLines(const std::string& path, uint64_t image_base, DebugLines& lines, std::string& error) {
  std::string command =
      std::string(SMMRESET_DWARFDUMP) + " --debug-info --debug-line " + ShellQuote(path) + " 2>/dev/null";
  // Run before any copy loads (the clock and CPUID still behave normally).
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    error = "cannot run " SMMRESET_DWARFDUMP;
    return false;
  }
  Reader reader(image_base, lines);
  std::string line;
  char buf[1024];
  while (fgets(buf, sizeof buf, pipe) != nullptr) {
    line += buf;
    if (line.back() != '\n') continue;
    line.pop_back();
    reader.Line(line);
    line.clear();
  }
  reader.Finish();
  int status = pclose(pipe);
  if (status != 0 || lines.rows.empty()) {
    error = "cannot read the line table of " + path + " with " SMMRESET_DWARFDUMP;
    return false;
  }
  return true;
}

}  // namespace image
