// Runs of the same line or group of lines in the readable trace.
#include "tools/report/repeats.h"

namespace report {

std::vector<Repeat> FindRepeats(const std::vector<std::string>& keys, size_t max_period) {
  std::vector<Repeat> runs;
  const size_t n = keys.size();
  size_t i = 0;
  while (i < n) {
    Repeat best;
    best.start = i;
    for (size_t p = 1; p <= max_period && i + 2 * p <= n; p++) {
      size_t count = 1;
      while (i + (count + 1) * p <= n) {
        bool same = true;
        for (size_t k = 0; k < p && same; k++) same = keys[i + count * p + k] == keys[i + k];
        if (!same) break;
        count++;
      }
      // The group that hides the most lines; the shorter group on a tie.
      if (count >= 2 && (count - 1) * p > (best.count - 1) * best.period) {
        best.period = p;
        best.count = count;
      }
    }
    if ((best.count - 1) * best.period >= 3) {
      runs.push_back(best);
      i += best.Lines();
    } else {
      i++;
    }
  }
  return runs;
}

}  // namespace report
