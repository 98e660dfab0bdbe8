// smmreset-sim diff: two traces read, aligned on each event's identity and
// printed as hunks of deleted (-), inserted (+), changed (~) and unchanged
// events.
#include "tools/cli/trace_diff.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include "tools/cli/alignment.h"
#include "tools/cli/cli.h"
#include "tools/scenario/scenario_syntax.h"

namespace cli {
namespace {

// A trace far larger than any run writes, still read in bounded memory.
constexpr uint64_t kMaxTraceBytes = uint64_t{1} << 30;

// The keys that say where an event sits, not what it is.
bool Positional(const std::string& key) { return key == "seq" || key == "tsc"; }

// JSON scanning of one flat object; nested values are kept whole as text.
class Scanner {
 public:
  explicit Scanner(const std::string& s) : s_(s) {}
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool AtEnd() {
    Space();
    return i_ == s_.size();
  }
  // A JSON string, decoded only as far as a key needs (keys are plain).
  bool String(std::string* raw) {
    Space();
    const size_t start = i_;
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        *raw = s_.substr(start, ++i_ - start);
        return true;
      }
    }
    return false;
  }
  bool Value(std::string* raw) {
    Space();
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '"') return String(raw);
    const size_t start = i_;
    int depth = 0;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        std::string skipped;
        if (!String(&skipped)) return false;
        --i_;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (depth != 0) return false;
    size_t end = i_;
    while (end > start && (s_[end - 1] == ' ' || s_[end - 1] == '\t')) --end;
    *raw = s_.substr(start, end - start);
    return !raw->empty();
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

// A value as a line shows it: a string without its quotes when that is
// unambiguous, anything else as the JSON writes it.
std::string Shown(const std::string& raw) {
  if (raw.size() < 2 || raw[0] != '"') return raw;
  const std::string inner = raw.substr(1, raw.size() - 2);
  if (inner.empty() || inner.find_first_of(" =\"\\[]") != std::string::npos) return raw;
  return inner;
}

const std::string* FieldOf(const TraceLine& e, const std::string& key) {
  for (const auto& [k, v] : e.fields)
    if (k == key) return &v;
  return nullptr;
}

// What an event is: every key and value but the positional ones.
std::string Identity(const TraceLine& e) {
  std::string id;
  for (const auto& [k, v] : e.fields) {
    if (Positional(k)) continue;
    id += k;
    id += '\x1f';
    id += v;
    id += '\x1e';
  }
  return id;
}

// What kind of event it is, for pairing a deleted and an inserted event as
// one changed event: its op and the fields that name the call or edge.
std::string Kind(const TraceLine& e) {
  std::string kind;
  for (const char* key : {"op", "service", "name", "kind", "edge", "world"})
    if (const std::string* v = FieldOf(e, key)) kind += std::string(key) + '=' + *v + '\x1e';
  return kind;
}

// Ids of the strings, equal strings the same id.
std::vector<uint32_t> Ids(const std::vector<std::string>& a, const std::vector<std::string>& b,
                          std::vector<uint32_t>* b_ids) {
  std::unordered_map<std::string, uint32_t> ids;
  auto id = [&](const std::string& s) { return ids.emplace(s, static_cast<uint32_t>(ids.size())).first->second; };
  std::vector<uint32_t> a_ids;
  a_ids.reserve(a.size());
  for (const std::string& s : a) a_ids.push_back(id(s));
  b_ids->clear();
  b_ids->reserve(b.size());
  for (const std::string& s : b) b_ids->push_back(id(s));
  return a_ids;
}

std::string Fields(const TraceLine& e) {
  std::string s;
  for (const auto& [k, v] : e.fields) {
    if (Positional(k)) continue;
    if (k == "op") {
      s += (s.empty() ? "" : " ") + Shown(v);
    } else {
      s += ' ' + k + '=' + Shown(v);
    }
  }
  return s;
}

// The fields of a changed event: unchanged ones as they are, a changed one
// as key=[old → new], a field only one side has with the other side empty.
std::string ChangedFields(const TraceLine& a, const TraceLine& b) {
  std::string s;
  auto mark = [](const std::string* x, const std::string* y) {
    return "[" + (x ? Shown(*x) : std::string()) + " → " + (y ? Shown(*y) : std::string()) + "]";
  };
  for (const auto& [k, v] : a.fields) {
    if (Positional(k)) continue;
    const std::string* other = FieldOf(b, k);
    const std::string shown = other && *other == v ? Shown(v) : mark(&v, other);
    s += k == "op" ? (s.empty() ? "" : " ") + shown : ' ' + k + '=' + shown;
  }
  for (const auto& [k, v] : b.fields)
    if (!Positional(k) && !FieldOf(a, k)) s += ' ' + k + '=' + mark(nullptr, &v);
  return s;
}

std::string Seq(const TraceLine& a) { return "#" + a.seq; }
std::string Seqs(const TraceLine& a, const TraceLine& b) { return a.seq == b.seq ? Seq(a) : Seq(a) + "→" + Seq(b); }

// One step of the script: both sides' event (unchanged or changed), or one side's.
struct Edit {
  enum Kind { Same, Changed, Deleted, Inserted } kind;
  size_t a = 0, b = 0;
};

// The script of edits: the alignment on identity, and within each stretch of
// deletions and insertions, those of the same kind aligned again as changes.
std::vector<Edit> Script(const std::vector<TraceLine>& a, const std::vector<TraceLine>& b) {
  std::vector<std::string> ka, kb;
  ka.reserve(a.size());
  kb.reserve(b.size());
  for (const TraceLine& e : a) ka.push_back(Identity(e));
  for (const TraceLine& e : b) kb.push_back(Identity(e));
  std::vector<uint32_t> ib;
  const std::vector<uint32_t> ia = Ids(ka, kb, &ib);
  ka.clear();
  kb.clear();
  const std::vector<int64_t> match = Align(ia, ib);

  std::vector<Edit> edits;
  auto stretch = [&](size_t i0, size_t i1, size_t j0, size_t j1) {
    std::vector<std::string> da, db;
    for (size_t i = i0; i < i1; ++i) da.push_back(Kind(a[i]));
    for (size_t j = j0; j < j1; ++j) db.push_back(Kind(b[j]));
    std::vector<uint32_t> idb;
    const std::vector<uint32_t> ida = Ids(da, db, &idb);
    const std::vector<int64_t> pair = Align(ida, idb, 256);
    size_t j = j0;
    for (size_t i = i0; i < i1; ++i) {
      if (pair[i - i0] < 0) {
        edits.push_back({Edit::Deleted, i, 0});
        continue;
      }
      const size_t to = j0 + static_cast<size_t>(pair[i - i0]);
      for (; j < to; ++j) edits.push_back({Edit::Inserted, 0, j});
      edits.push_back({Edit::Changed, i, j++});
    }
    for (; j < j1; ++j) edits.push_back({Edit::Inserted, 0, j});
  };
  size_t i = 0, j = 0;
  for (size_t k = 0; k <= a.size(); ++k) {
    if (k < a.size() && match[k] < 0) continue;
    const size_t to = k < a.size() ? static_cast<size_t>(match[k]) : b.size();
    if (i < k || j < to) stretch(i, k, j, to);
    if (k < a.size()) edits.push_back({Edit::Same, k, to});
    i = k + 1;
    j = to + 1;
  }
  return edits;
}

void WriteEdit(const Edit& e, const std::vector<TraceLine>& a, const std::vector<TraceLine>& b, std::ostream& out) {
  switch (e.kind) {
    case Edit::Same: out << "  " << Seqs(a[e.a], b[e.b]) << ' ' << Fields(a[e.a]) << '\n'; break;
    case Edit::Changed: out << "~ " << Seqs(a[e.a], b[e.b]) << ' ' << ChangedFields(a[e.a], b[e.b]) << '\n'; break;
    case Edit::Deleted: out << "- " << Seq(a[e.a]) << ' ' << Fields(a[e.a]) << '\n'; break;
    case Edit::Inserted: out << "+ " << Seq(b[e.b]) << ' ' << Fields(b[e.b]) << '\n'; break;
  }
}

// Reads a JSON-lines trace: a regular file of bounded size, every non-blank
// line one JSON object with an op.
bool ReadTrace(const std::string& path, std::vector<TraceLine>* events, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return *error = path + ": " + std::strerror(errno), false;
  if (!S_ISREG(st.st_mode)) return *error = path + ": not a regular file", false;
  if (static_cast<uint64_t>(st.st_size) > kMaxTraceBytes)
    return *error = path + ": larger than " + std::to_string(kMaxTraceBytes >> 20) + " MiB", false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return *error = path + ": " + std::strerror(errno), false;
  std::string line, why;
  for (size_t n = 1; std::getline(in, line); ++n) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    TraceLine e;
    if (!ParseTraceLine(line, &e, &why))
      return *error = path + ":" + std::to_string(n) + ": " + why + " (\"" + scenario::Shown(line) + "\")", false;
    events->push_back(std::move(e));
  }
  if (in.bad()) return *error = path + ": cannot be read", false;
  return true;
}

const char* const kDiffUsage =
    "usage: smmreset-sim diff [--context N] A.jsonl B.jsonl\n"
    "Compares two traces written with --trace event by event, whatever their seq\n"
    "and tsc: - an event only A has, + one only B has, ~ one that changed (its\n"
    "changed fields as [A's → B's]), N unchanged events around each (default 3).\n"
    "Exit status: 0 the same events, 1 they differ, 2 bad input.\n";

}  // namespace

bool ParseTraceLine(const std::string& line, TraceLine* event, std::string* error) {
  Scanner s(line);
  *event = {};
  if (!s.Eat('{')) return *error = "not a JSON object", false;
  bool first = true;
  while (!s.Eat('}')) {
    if (!first && !s.Eat(',')) return *error = "a JSON object's members are separated by commas", false;
    first = false;
    std::string key, value;
    if (!s.String(&key) || !s.Eat(':') || !s.Value(&value)) return *error = "a malformed member", false;
    key = key.substr(1, key.size() - 2);
    if (key == "seq") {
      event->seq = value;
    } else {
      event->fields.emplace_back(key, value);
    }
  }
  if (!s.AtEnd()) return *error = "text after the JSON object", false;
  if (!FieldOf(*event, "op")) return *error = "an event without an op", false;
  if (event->seq.empty()) event->seq = "?";
  return true;
}

DiffCounts WriteTraceDiff(const std::string& a_name, const std::vector<TraceLine>& a, const std::string& b_name,
                          const std::vector<TraceLine>& b, size_t context, std::ostream& out) {
  const std::vector<Edit> edits = Script(a, b);
  DiffCounts counts;
  for (const Edit& e : edits) {
    counts.changed += e.kind == Edit::Changed;
    counts.inserted += e.kind == Edit::Inserted;
    counts.deleted += e.kind == Edit::Deleted;
  }
  if (!counts.Equal()) out << "--- " << a_name << "\n+++ " << b_name << '\n';
  // Hunks: each difference with `context` edits either side, hunks that
  // touch merged.
  for (size_t k = 0; k < edits.size();) {
    if (edits[k].kind == Edit::Same) {
      ++k;
      continue;
    }
    const size_t start = k > context ? k - context : 0;
    size_t end = k, same_run = 0;
    for (; end < edits.size() && same_run <= 2 * context; ++end)
      same_run = edits[end].kind == Edit::Same ? same_run + 1 : 0;
    end -= same_run > context ? same_run - context : 0;
    // The hunk's span on each side, in seq.
    std::string a_first, a_last, b_first, b_last;
    for (size_t h = start; h < end; ++h) {
      const Edit& e = edits[h];
      if (e.kind != Edit::Inserted) (a_first.empty() ? a_first : a_last) = Seq(a[e.a]);
      if (e.kind != Edit::Deleted) (b_first.empty() ? b_first : b_last) = Seq(b[e.b]);
    }
    auto span = [](const std::string& first, const std::string& last) {
      return first.empty() ? std::string("none") : last.empty() ? first : first + ".." + last;
    };
    out << "@@ A " << span(a_first, a_last) << ", B " << span(b_first, b_last) << " @@\n";
    for (size_t h = start; h < end; ++h) WriteEdit(edits[h], a, b, out);
    k = end;
  }
  if (counts.Equal()) {
    out << "the same " << a.size() << " events";
  } else {
    out << counts.changed << " changed, " << counts.inserted << " inserted, " << counts.deleted << " deleted, of "
        << a.size() << " and " << b.size() << " events";
  }
  out << " (seq and tsc not compared)\n";
  return counts;
}

int DiffMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> files;
  uint64_t context = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out << kDiffUsage;
      return ExitCompleted;
    }
    if (arg == "--context" || arg.rfind("--context=", 0) == 0) {
      std::string v;
      if (arg.size() > 9) {
        v = arg.substr(10);
      } else if (i + 1 < argc) {
        v = argv[++i];
      }
      if (!scenario::ParseScenarioNumber(v, &context) || context > 1000000) {
        err << "smmreset-sim diff: --context takes a number of events, not \"" << scenario::Shown(v) << "\"\n";
        return ExitBadInput;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      err << "smmreset-sim diff: unknown option " << scenario::Shown(arg) << "\n" << kDiffUsage;
      return ExitBadInput;
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2) {
    err << "smmreset-sim diff: two traces to compare, not " << files.size() << "\n" << kDiffUsage;
    return ExitBadInput;
  }
  std::vector<TraceLine> a, b;
  std::string error;
  if (!ReadTrace(files[0], &a, &error) || !ReadTrace(files[1], &b, &error)) {
    err << "smmreset-sim diff: " << error << '\n';
    return ExitBadInput;
  }
  const DiffCounts counts = WriteTraceDiff(files[0], a, files[1], b, context, out);
  return counts.Equal() ? ExitCompleted : ExitExpectationFailed;
}

}  // namespace cli
