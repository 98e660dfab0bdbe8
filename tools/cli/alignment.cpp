// The alignment of two sequences of ids: the difference algorithm of
// forward and backward searches meeting in the middle, each stretch split
// at the meeting point and aligned again, common ends stripped first.
#include "tools/cli/alignment.h"

#include <climits>

namespace cli {
namespace {

class Aligner {
 public:
  Aligner(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int64_t effort)
      : a_(a), b_(b), effort_(effort < 1 ? 1 : effort), match_(a.size(), -1) {
    const size_t diagonals = a.size() + b.size() + 3;
    fd_.resize(diagonals);
    bd_.resize(diagonals);
    offset_ = static_cast<int64_t>(b.size()) + 1;
  }

  std::vector<int64_t> Run() {
    // Each split leaves two smaller stretches; a stack keeps the depth off
    // the call stack.
    std::vector<Stretch> todo = {{0, static_cast<int64_t>(a_.size()), 0, static_cast<int64_t>(b_.size())}};
    while (!todo.empty()) {
      Stretch s = todo.back();
      todo.pop_back();
      while (s.x0 < s.x1 && s.y0 < s.y1 && a_[s.x0] == b_[s.y0]) match_[s.x0++] = s.y0++;
      while (s.x0 < s.x1 && s.y0 < s.y1 && a_[s.x1 - 1] == b_[s.y1 - 1]) match_[--s.x1] = --s.y1;
      if (s.x0 == s.x1 || s.y0 == s.y1) continue;  // only deletions or only insertions
      int64_t x = 0, y = 0;
      Split(s, &x, &y);
      // A split at a corner would leave the stretch whole: take one deletion instead.
      if ((x == s.x0 && y == s.y0) || (x == s.x1 && y == s.y1)) x = s.x0 + 1, y = s.y0;
      todo.push_back({x, s.x1, y, s.y1});
      todo.push_back({s.x0, x, s.y0, y});
    }
    return match_;
  }

 private:
  struct Stretch {
    int64_t x0, x1, y0, y1;
  };
  int64_t& F(int64_t d) { return fd_[d + offset_]; }
  int64_t& B(int64_t d) { return bd_[d + offset_]; }

  // A point the shortest script through the stretch passes (diagonal
  // d = x - y), found where the forward and the backward search meet.
  void Split(const Stretch& s, int64_t* xmid, int64_t* ymid) {
    const int64_t dmin = s.x0 - s.y1, dmax = s.x1 - s.y0;
    const int64_t fmid = s.x0 - s.y0, bmid = s.x1 - s.y1;
    const bool odd = ((fmid - bmid) & 1) != 0;
    int64_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    F(fmid) = s.x0;
    B(bmid) = s.x1;
    for (int64_t c = 1;; ++c) {
      if (fmin > dmin) F(--fmin - 1) = -1; else ++fmin;
      if (fmax < dmax) F(++fmax + 1) = -1; else --fmax;
      for (int64_t d = fmax; d >= fmin; d -= 2) {
        const int64_t lo = F(d - 1), hi = F(d + 1);
        int64_t x = lo >= hi ? lo + 1 : hi, y = x - d;
        while (x < s.x1 && y < s.y1 && a_[x] == b_[y]) ++x, ++y;
        F(d) = x;
        if (odd && bmin <= d && d <= bmax && B(d) <= x) return *xmid = x, *ymid = y, void();
      }
      if (bmin > dmin) B(--bmin - 1) = INT64_MAX; else ++bmin;
      if (bmax < dmax) B(++bmax + 1) = INT64_MAX; else --bmax;
      for (int64_t d = bmax; d >= bmin; d -= 2) {
        const int64_t lo = B(d - 1), hi = B(d + 1);
        int64_t x = lo < hi ? lo : hi - 1, y = x - d;
        while (x > s.x0 && y > s.y0 && a_[x - 1] == b_[y - 1]) --x, --y;
        B(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= F(d)) return *xmid = x, *ymid = y, void();
      }
      if (c >= effort_) return FarthestReach(s, fmin, fmax, bmin, bmax, xmid, ymid);
    }
  }

  // Too costly to finish: split where either search got farthest.
  void FarthestReach(const Stretch& s, int64_t fmin, int64_t fmax, int64_t bmin, int64_t bmax, int64_t* xmid,
                     int64_t* ymid) {
    int64_t fbest = -1, fx = 0;
    for (int64_t d = fmax; d >= fmin; d -= 2) {
      int64_t x = F(d) < s.x1 ? F(d) : s.x1, y = x - d;
      if (y > s.y1) x = s.y1 + d, y = s.y1;
      if (x + y > fbest) fbest = x + y, fx = x;
    }
    int64_t bbest = INT64_MAX, bx = 0;
    for (int64_t d = bmax; d >= bmin; d -= 2) {
      int64_t x = B(d) > s.x0 ? B(d) : s.x0, y = x - d;
      if (y < s.y0) x = s.y0 + d, y = s.y0;
      if (x + y < bbest) bbest = x + y, bx = x;
    }
    if ((s.x1 + s.y1) - bbest < fbest - (s.x0 + s.y0)) {
      *xmid = fx, *ymid = fbest - fx;
    } else {
      *xmid = bx, *ymid = bbest - bx;
    }
  }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  const int64_t effort_;
  std::vector<int64_t> match_;
  std::vector<int64_t> fd_, bd_;
  int64_t offset_ = 0;
};

}  // namespace

std::vector<int64_t> Align(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int64_t effort) {
  return Aligner(a, b, effort).Run();
}

}  // namespace cli
