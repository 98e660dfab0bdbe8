// Figures the docs give that the cost report measures, marked where they
// stand so a run can check or rewrite them: "<!-- cost: NAME -->1,122", the
// figure's name in the report, then its value as the text shows it (digits,
// with or without thousands commas). perf/cost.sh checks every marked figure
// of the docs against its run and rewrites them with --write-baseline.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace perf {

struct DocFigure {
  size_t line = 0;     // from 1
  std::string name;    // the report's figure
  std::string text;    // the value as the docs write it
  uint64_t value = 0;
};

// Every marked figure of a text, in order. A marker without a value after it
// is one too, with empty text.
std::vector<DocFigure> FindDocFigures(const std::string& text);

// The text with every marked figure set to its measured value, in the same
// style (thousands commas where the old text had them). Names the report has
// no value for go to *unknown and keep their text.
std::string RewriteDocFigures(const std::string& text, const std::map<std::string, uint64_t>& measured,
                              std::vector<std::string>* unknown);

// "15,872" or "15872".
std::string FigureText(uint64_t value, bool commas);

// Checks the marked figures of each file against the measured ones, or with
// `write` rewrites them; prints each difference ("FILE:LINE: NAME ...") and
// returns how many there were (names without a value included).
int CheckDocFigures(const std::vector<std::string>& files, const std::map<std::string, uint64_t>& measured,
                    bool write);

}  // namespace perf
