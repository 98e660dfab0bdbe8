// smmreset-sim diff A.jsonl B.jsonl: two JSON-lines traces aligned event by
// event on what each event is (its op and fields, not its place `seq` or the
// clock `tsc`, which every inserted event shifts), the differences printed
// as hunks of events with context, changed fields marked.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// One line of a trace: its seq as written and its other keys in order with
// their values as the JSON has them ("0x10", 24, "\"text\"", true).
struct TraceLine {
  std::string seq;
  std::vector<std::pair<std::string, std::string>> fields;
};

// One JSON object of a trace; false with *error for anything else.
bool ParseTraceLine(const std::string& line, TraceLine* event, std::string* error);

// What a diff found.
struct DiffCounts {
  size_t changed = 0, inserted = 0, deleted = 0;
  bool Equal() const { return changed + inserted + deleted == 0; }
};

// Writes the hunks of the difference (nothing when equal) and one closing
// line of counts; `context` events of each side of a difference.
DiffCounts WriteTraceDiff(const std::string& a_name, const std::vector<TraceLine>& a, const std::string& b_name,
                          const std::vector<TraceLine>& b, size_t context, std::ostream& out);

// The command: argv[0] is "diff". Exit 0 equal, 1 different, 2 bad input.
int DiffMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace cli
