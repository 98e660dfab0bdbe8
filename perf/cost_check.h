// The cost report's reading and checking: driver instructions out of a
// callgrind dump, the baseline file, and the comparison that keeps figures
// from growing unnoticed.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace perf {

// The instructions of one step, in the driver's own code.
struct StepCost {
  std::string step;  // the dump's trigger name; empty for the dump at program exit
  uint64_t instructions = 0;
  std::map<std::string, uint64_t> by_function;
};

// A loaded hosted driver copy (the engine's file copy, or the built object).
bool IsDriverObject(const std::string& object);
// The hosted backend of the primitives, linked into every copy: it stands in
// for single port, MSR and register instructions and does not count. By
// source file when the build has line information, else by function name.
bool IsHostedBackend(const std::string& file, const std::string& function);

// Reads a dump written with --compress-strings=no: self costs (Ir) of the
// functions of driver objects, less the hosted backend. Call costs (the line
// after calls=) are inclusive and skipped. False with *error on a dump that
// has no Ir events.
bool ReadCallgrindDump(std::istream& in, StepCost* cost, std::string* error);

struct Figure {
  std::string name;
  uint64_t value = 0;
  std::optional<uint64_t> goal;  // instructions: under this; bytes: at most this
  bool goal_inclusive = false;
  std::string note;
  bool in_baseline = true;  // false: reported only (an image variant's size, the build's own choice)

  bool GoalMet() const { return !goal || (goal_inclusive ? value <= *goal : value < *goal); }
};

// A flat JSON object of names and unsigned numbers, as WriteBaseline writes it.
bool ParseBaseline(std::istream& in, std::map<std::string, uint64_t>* out, std::string* error);
void WriteBaseline(std::ostream& out, const std::vector<Figure>& figures);

struct Verdict {
  std::string name;
  std::optional<uint64_t> baseline;  // absent: not in the baseline
  bool fails = false;                // above the baseline by more than 10 %, or not in it
};
// One verdict per figure, in order.
std::vector<Verdict> CheckAgainstBaseline(const std::vector<Figure>& figures,
                                          const std::map<std::string, uint64_t>& baseline);

}  // namespace perf
