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
  uint64_t tsc = 0;           // the virtual clock (time-stamp counter) when the event was added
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
  // Where each event's time comes from (the machine's time-stamp counter,
  // which the event then moves on); without one every event is at 0.
  using Clock = std::function<uint64_t(const Event& e)>;
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  // Called for every event before it is added, to add what only the
  // platform knows (the module whose code made a call).
  using Annotator = std::function<void(Event& e)>;
  void SetAnnotator(Annotator annotator) { annotator_ = std::move(annotator); }

  // How an address is written when the run cannot fix where it lies (a
  // hosted copy, placed by the dynamic loader): "copy1+0x1a30" for an
  // address and the seq of the event it is in; "" keeps the hex form.
  using AddressWriter = std::function<std::string(uint64_t address, uint64_t seq)>;
  void SetAddressWriter(AddressWriter writer) { address_writer_ = std::move(writer); }
  const AddressWriter& Addresses() const { return address_writer_; }

  // One event as a JSON line; hex fields through `addresses` when it is set.
  static std::string JsonLine(const Event& e, const AddressWriter& addresses = {});
  void WriteJsonLines(std::ostream& out) const;

 private:
  std::vector<Event> events_;
  std::vector<std::function<void(const Event&)>> listeners_;
  Clock clock_;
  Annotator annotator_;
  AddressWriter address_writer_;
  uint64_t next_seq_ = 0;
};

// A hex field's value as the JSON lines write it: "0x1a30", or the address
// writer's form.
std::string HexText(uint64_t value, uint64_t seq, const Trace::AddressWriter& addresses);

}  // namespace sim
