// The docs' marked figures: found, checked, rewritten.
#include "perf/doc_figures.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace perf {
namespace {

// Both arrays carry a terminating zero, so sizeof minus one is the length of the marker text in
// the offsets below.
constexpr char kOpen[] = "<!-- cost: ";
constexpr char kClose[] = " -->";

// Walks the markers: for each, where its value text starts and ends.
template <typename F>
void EachMarker(const std::string& text, F&& found) {
  size_t at = 0;
  while ((at = text.find(kOpen, at)) != std::string::npos) {
    const size_t name_start = at + sizeof kOpen - 1;
    const size_t close = text.find(kClose, name_start);
    // An unclosed marker ends the walk, and the markers reported before it still count.
    if (close == std::string::npos) break;
    const size_t value_start = close + sizeof kClose - 1;
    size_t value_end = value_start;
    // A comma belongs to the value only between digits: "1,122, then" gives "1,122", and a text
    // that starts with a comma gives an empty value.
    while (value_end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[value_end])) ||
            (text[value_end] == ',' && value_end + 1 < text.size() &&
             std::isdigit(static_cast<unsigned char>(text[value_end + 1])) && value_end > value_start)))
      value_end++;
    found(at, text.substr(name_start, close - name_start), value_start, value_end);
    // Going on from the value's end keeps the reported offsets ascending, which both callers need
    // for their running positions.
    at = value_end;
  }
}

}  // namespace

std::string FigureText(uint64_t value, bool commas) {
  std::string digits = std::to_string(value);
  if (!commas) return digits;
  // Works from the right, so an insertion never shifts the places still to come: 1234567 becomes
  // 1234,567 at i = 7, then 1,234,567 at i = 4, and i = 1 ends the loop.
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::vector<DocFigure> FindDocFigures(const std::string& text) {
  std::vector<DocFigure> out;
  size_t line = 1, counted = 0;
  EachMarker(text, [&](size_t at, const std::string& name, size_t start, size_t end) {
    // Counting resumes where the last marker left it, so the text is scanned for newlines only
    // once.
    for (; counted < at; counted++) line += text[counted] == '\n';
    DocFigure f;
    f.line = line;
    f.name = name;
    f.text = text.substr(start, end - start);
    // An empty text leaves the value 0, so callers must look at the text to tell a missing figure
    // from a real zero.
    for (char c : f.text)
      if (c != ',') f.value = f.value * 10 + static_cast<uint64_t>(c - '0');
    out.push_back(f);
  });
  return out;
}

std::string RewriteDocFigures(const std::string& text, const std::map<std::string, uint64_t>& measured,
                              std::vector<std::string>* unknown) {
  std::string out;
  size_t copied = 0;
  EachMarker(text, [&](size_t, const std::string& name, size_t start, size_t end) {
    // Takes over everything since the previous value, this marker included, so only the digits are
    // replaced.
    out += text.substr(copied, start - copied);
    copied = end;
    const auto it = measured.find(name);
    if (it == measured.end()) {
      unknown->push_back(name);
      out += text.substr(start, end - start);
      return;
    }
    const std::string old = text.substr(start, end - start);
    // An old value without a comma, an empty one included, gets plain digits: 1122, not 1,122.
    out += FigureText(it->second, old.find(',') != std::string::npos);
  });
  return out + text.substr(copied);
}

// With write set, a differing value is not counted as a problem; unreadable files and unknown
// names are, in both modes.
int CheckDocFigures(const std::vector<std::string>& files, const std::map<std::string, uint64_t>& measured,
                    bool write) {
  int problems = 0;
  for (const std::string& file : files) {
    std::ifstream in(file);
    if (!in) {
      std::fprintf(stderr, "smmreset-cost: %s: cannot be read\n", file.c_str());
      problems++;
      continue;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (const DocFigure& f : FindDocFigures(text)) {
      const auto it = measured.find(f.name);
      if (it == measured.end()) {
        std::fprintf(stderr, "%s:%zu: no figure \"%s\" in the report\n", file.c_str(), f.line, f.name.c_str());
        problems++;
      } else if (!write && (f.text.empty() || f.value != it->second)) {
        std::fprintf(stderr, "%s:%zu: %s is %s in the docs, %llu in this run\n", file.c_str(), f.line,
                     f.name.c_str(), f.text.empty() ? "missing" : f.text.c_str(),
                     static_cast<unsigned long long>(it->second));
        problems++;
      }
    }
    if (write) {
      // Filled but not read here, since the loop above has already reported these names.
      std::vector<std::string> unknown;
      const std::string updated = RewriteDocFigures(text, measured, &unknown);
      // A file whose figures already match is not opened for writing.
      if (updated != text) std::ofstream(file, std::ios::trunc) << updated;
    }
  }
  return problems;
}

}  // namespace perf
