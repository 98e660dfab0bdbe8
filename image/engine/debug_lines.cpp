// Two listings of `llvm-dwarfdump`: the line table (each prologue's files,
// each row's instruction) before the run, and the compile units (the
// source root, the functions) on a thread while it goes on, so the cost of
// reading the debug information mostly overlaps the run.
#include "image/engine/debug_lines.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#ifndef SMMRESET_DWARFDUMP
#define SMMRESET_DWARFDUMP "llvm-dwarfdump"
#endif

namespace image {
namespace {

std::string Quoted(const char* line) {
  const char* a = strchr(line, '"');
  const char* b = strrchr(line, '"');
  return a == nullptr || b <= a ? "" : std::string(a + 1, b);
}

uint64_t Parenthesised(const char* line) {
  const char* a = strchr(line, '(');
  return a == nullptr ? 0 : strtoull(a + 1, nullptr, 0);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (dir.empty()) return name;
  return dir + "/" + name;
}

bool Starts(const char* line, const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''"; else out += c;
  }
  return out + "'";
}

// The listing the build keeps beside the debug file (PATH.debug-line.txt,
// PATH.debug-info.txt: cmake/coverage.cmake) when it is not older than the
// file, which spares starting the disassembler's libraries on every run.
FILE* KeptListing(const std::string& what, const std::string& path) {
  struct stat debug {}, kept {};
  const std::string listing = path + what.substr(1) + ".txt";
  if (stat(path.c_str(), &debug) != 0 || stat(listing.c_str(), &kept) != 0 || kept.st_mtime < debug.st_mtime)
    return nullptr;
  return fopen(listing.c_str(), "r");
}

// Each line of the listing, without its newline; false when it cannot run.
template <typename Each>
bool Listing(const std::string& what, const std::string& path, Each each) {
  FILE* kept = KeptListing(what, path);
  FILE* pipe = nullptr;
  if (kept == nullptr) {
    std::string command = std::string(SMMRESET_DWARFDUMP) + " " + what + " " + ShellQuote(path) + " 2>/dev/null";
    pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
  }
  FILE* in = kept ? kept : pipe;
  char buf[4096];
  while (fgets(buf, sizeof buf, in) != nullptr) {
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    each(buf);
  }
  return kept ? fclose(kept) == 0 : pclose(pipe) == 0;
}

// The line table's files are kept as the table names them: a directory
// relative to the compile directory (index 0 being that directory itself).
class TableReader {
 public:
  TableReader(uint64_t base, DebugLines& out) : base_(base), out_(out) {}
  void Line(const char* l) {
    if (Starts(l, "Line table prologue:")) {
      dirs_.clear();
      table_files_.clear();
      return;
    }
    if (Starts(l, "include_directories[")) {
      dirs_[static_cast<unsigned>(strtoul(l + 20, nullptr, 10))] = Quoted(l);
      return;
    }
    if (Starts(l, "file_names[")) {
      file_ = static_cast<unsigned>(strtoul(l + 11, nullptr, 10));
      return;
    }
    const char* t = l + strspn(l, " ");
    if (Starts(t, "name:")) {
      name_ = Quoted(t);
      return;
    }
    if (Starts(t, "dir_index:")) {
      unsigned d = static_cast<unsigned>(strtoul(t + 10, nullptr, 10));
      table_files_[file_] = static_cast<uint32_t>(out_.table_files.size());
      out_.table_files.push_back(Join(d == 0 ? "" : dirs_[d], name_));
      return;
    }
    if (!Starts(l, "0x")) return;
    char* end = nullptr;
    uint64_t address = strtoull(l, &end, 16);
    // The linker leaves the rows of code it discarded (unreferenced
    // functions) at address 0, where no code lies: their whole sequence goes.
    if (first_of_sequence_) discarded_ = address == base_;
    first_of_sequence_ = strstr(l, "end_sequence") != nullptr;
    if (first_of_sequence_ || discarded_) return;
    unsigned long line = strtoul(end, &end, 10);
    strtoul(end, &end, 10);  // the column
    unsigned file = static_cast<unsigned>(strtoul(end, &end, 10));
    auto f = table_files_.find(file);
    if (line == 0 || address < base_ || f == table_files_.end()) return;
    out_.rows.push_back({static_cast<uint32_t>(address - base_), f->second, static_cast<uint32_t>(line)});
  }

 private:
  uint64_t base_;
  DebugLines& out_;
  std::map<unsigned, std::string> dirs_;
  std::map<unsigned, uint32_t> table_files_;
  unsigned file_ = 0;
  std::string name_;
  bool first_of_sequence_ = true, discarded_ = false;
};

struct FunctionListing {
  std::thread reader;
  std::string root;
  struct Raw {
    std::string name;
    uint64_t low, high;
  };
  std::vector<Raw> functions;
};
FunctionListing* mListing = nullptr;

void ReadFunctions(const std::string& path, FunctionListing& out) {
  bool subprogram = false, has_low = false;
  uint64_t low = 0, high = 0;
  std::string name;
  auto end_die = [&] {
    if (subprogram && has_low && high > low && !name.empty()) out.functions.push_back({name, low, high});
    subprogram = has_low = false;
    low = high = 0;
    name.clear();
  };
  Listing("--debug-info", path, [&](const char* l) {
    const char* t = l + strspn(l, " ");
    if (Starts(t, "0x")) {
      end_die();
      subprogram = strstr(t, "DW_TAG_subprogram") != nullptr;
      return;
    }
    if (out.root.empty() && Starts(t, "DW_AT_comp_dir")) out.root = Quoted(t);
    if (!subprogram) return;
    if (Starts(t, "DW_AT_low_pc")) low = Parenthesised(t), has_low = true;
    if (Starts(t, "DW_AT_high_pc")) high = Parenthesised(t);
    if (Starts(t, "DW_AT_name")) name = Quoted(t);
    if (Starts(t, "DW_AT_specification") && name.empty()) name = Quoted(t);
  });
  end_die();
}

}  // namespace

namespace {
struct TableListing {
  std::thread reader;
  bool ok = false;
  std::string error;
};
TableListing* mTable = nullptr;
}  // namespace

void StartReadingDebugLines(const std::string& path, uint64_t image_base, DebugLines& lines) {
  mTable = new TableListing();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  mTable->reader = std::thread([path, image_base, &lines, t = mTable] {
    t->ok = ReadDebugLines(path, image_base, lines, t->error);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool FinishReadingDebugLines(std::string& error) {
  if (mTable == nullptr) return false;
  mTable->reader.join();
  const bool ok = mTable->ok;
  error = mTable->error;
  delete mTable;
  mTable = nullptr;
  return ok;
}

bool ReadDebugLines(const std::string& path, uint64_t image_base, DebugLines& lines, std::string& error) {
  TableReader reader(image_base, lines);
  bool ran = Listing("--debug-line", path, [&](const char* l) { reader.Line(l); });
  std::stable_sort(lines.rows.begin(), lines.rows.end(),
                   [](const LineRow& a, const LineRow& b) { return a.rva < b.rva; });
  if (!ran || lines.rows.empty()) {
    error = "cannot read the line table of " + path + " with " SMMRESET_DWARFDUMP;
    return false;
  }
  return true;
}

void StartReadingDebugFunctions(const std::string& path) {
  mListing = new FunctionListing();
  // The thread takes none of the run's signals (the time limit's timer).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  mListing->reader = std::thread([path, listing = mListing] { ReadFunctions(path, *listing); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void FinishReadingDebugFunctions(uint64_t image_base, DebugLines& lines) {
  if (mListing == nullptr) return;
  mListing->reader.join();
  const std::string& root = mListing->root;
  for (const FunctionListing::Raw& f : mListing->functions)
    if (f.low > image_base)  // a function the linker discarded lies at 0
      lines.functions.push_back({f.name, static_cast<uint32_t>(f.low - image_base), static_cast<uint32_t>(f.high - image_base)});
  // Each table's file, relative to the root; the compiler's own headers
  // (outside it) are left out.
  std::map<std::string, int> seen, resolved;
  for (const std::string& named : lines.table_files) {
    const std::string path = Join(root, named);
    auto known = resolved.find(path);
    if (known != resolved.end()) {
      lines.file_of.push_back(known->second);
      continue;
    }
    char real[PATH_MAX];
    const std::string full = realpath(path.c_str(), real) ? std::string(real) : path;
    int index = -1;
    if (!root.empty() && full.rfind(root + "/", 0) == 0) {
      auto [it, added] = seen.emplace(full.substr(root.size() + 1), static_cast<int>(lines.files.size()));
      if (added) lines.files.push_back(it->first);
      index = it->second;
    }
    resolved[path] = index;
    lines.file_of.push_back(index);
  }
  delete mListing;
  mListing = nullptr;
}

}  // namespace image
