// Runs of the same lines in the readable trace: one event repeated, or a
// group of events repeated (the pause/tsc-read spin of an error stop), found
// so the trace can show the group once and say how often it came.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace report {

struct Repeat {
  size_t start = 0;   // the first line of the run
  size_t period = 1;  // lines in the group
  size_t count = 1;   // times the group comes in a row, at least 2
  size_t Lines() const { return period * count; }
};

// The runs in `keys` (one key per line; equal keys read the same), each
// the longest at its start and found left to right; a run is kept only where
// it hides at least three lines. Groups of up to `max_period` lines.
std::vector<Repeat> FindRepeats(const std::vector<std::string>& keys, size_t max_period = 8);

}  // namespace report
