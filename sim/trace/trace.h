// The trace: one ordered list of everything the driver did and everything the
// platform did to it. Every consumer (report, JSON lines, timeline, expect
// steps, tests) reads this one list.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace sim {

// How a field is written in JSON: a plain integer, a "0x..." string for
// 64-bit quantities (addresses, statuses, MSR, CR4 and debug-register values)
// so no reader rounds them, or a string.
enum class FieldKind { Int, Hex, Str, Bool };

struct Field {
  std::string key;
  FieldKind kind = FieldKind::Int;
  uint64_t num = 0;
  std::string str;
};

struct Event {
  uint64_t seq = 0;
  std::string op;             // "io-write", "call", "phase", "end", ...
  std::vector<Field> fields;  // in the order they are written after seq and op
  std::string fault;          // non-empty when the caller got this event wrong

  Event() = default;
  explicit Event(std::string Op) : op(std::move(Op)) {}
  Event& Int(const std::string& key, uint64_t v);
  Event& Hex(const std::string& key, uint64_t v);
  Event& Str(const std::string& key, const std::string& v);
  Event& Bool(const std::string& key, bool v);
  Event& Fault(const std::string& reason);

  const Field* Find(const std::string& key) const;
  uint64_t Num(const std::string& key, uint64_t fallback = 0) const;
  std::string Text(const std::string& key) const;
};

class Trace {
 public:
  // Appends the event, assigns its sequence number and tells the listeners.
  uint64_t Add(Event e);
  const std::vector<Event>& Events() const { return events_; }
  void Clear();
  // Called for every event as it is added (live output, callout detection).
  void Listen(std::function<void(const Event&)> listener);

  static std::string JsonLine(const Event& e);
  void WriteJsonLines(std::ostream& out) const;

 private:
  std::vector<Event> events_;
  std::vector<std::function<void(const Event&)>> listeners_;
  uint64_t next_seq_ = 0;
};

}  // namespace sim
