/*
 * Builds events field by field, stores them in order and writes them as JSON lines. The chained
 * setters append typed fields, and Add then annotates, numbers and times the event before storing
 * it and telling the listeners. JsonLine later walks the fields in the order they were appended,
 * with HexText choosing between plain hex and the address writer's form.
 */
#include "sim/trace/trace.h"

#include <cstdio>
#include <sstream>

#include "sim/trace/hex.h"

namespace sim {

Event& Event::Int(const std::string& key, uint64_t v) {
  fields.push_back({key, FieldKind::Int, v, {}});
  return *this;
}
Event& Event::Hex(const std::string& key, uint64_t v) {
  fields.push_back({key, FieldKind::Hex, v, {}});
  return *this;
}
Event& Event::Str(const std::string& key, const std::string& v) {
  fields.push_back({key, FieldKind::Str, 0, v});
  return *this;
}
Event& Event::Bool(const std::string& key, bool v) {
  fields.push_back({key, FieldKind::Bool, v ? 1u : 0u, {}});
  return *this;
}
Event& Event::Fault(const std::string& reason) {
  fault = reason;
  return *this;
}

// Keys are not kept unique: the first field with the key wins. The pointer goes stale once another
// field is appended.
const Field* Event::Find(const std::string& key) const {
  for (const Field& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}
uint64_t Event::Num(const std::string& key, uint64_t fallback) const {
  const Field* f = Find(key);
  // The fallback covers only a missing key; a string field is found and gives its num, 0.
  return f ? f->num : fallback;
}
std::string Event::Text(const std::string& key) const {
  const Field* f = Find(key);
  return f ? f->str : std::string();
}

uint64_t Trace::Add(Event e) {
  // Runs before numbering and timing, so the annotator can add fields the clock then sees, but
  // must not rely on seq or tsc.
  if (annotator_) annotator_(e);
  e.seq = next_seq_++;
  e.tsc = clock_ ? clock_(e) : 0;
  events_.push_back(std::move(e));
  for (auto& l : listeners_) l(events_.back());
  return events_.back().seq;
}

void Trace::Clear() {
  // Listeners, clock, annotator and address writer stay set; the next event is numbered 0 again.
  events_.clear();
  next_seq_ = 0;
}

void Trace::Listen(std::function<void(const Event&)> listener) {
  listeners_.push_back(std::move(listener));
}

static void AppendJsonString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string HexText(uint64_t value, uint64_t seq, const Trace::AddressWriter& addresses) {
  // Calling an empty std::function throws, so an unset writer goes straight to the hex form.
  if (addresses) {
    std::string text = addresses(value, seq);
    if (!text.empty()) return text;
  }
  return HexNumber(value);
}

std::string Trace::JsonLine(const Event& e, const AddressWriter& addresses) {
  // The empty writer keeps the time in plain hex, so a clock value is never rewritten as an
  // address.
  std::string out = "{\"seq\":" + std::to_string(e.seq) + ",\"tsc\":\"" + HexText(e.tsc, e.seq, {}) + "\",\"op\":";
  AppendJsonString(out, e.op);
  for (const Field& f : e.fields) {
    out += ',';
    AppendJsonString(out, f.key);
    out += ':';
    switch (f.kind) {
      case FieldKind::Int: out += std::to_string(f.num); break;
      case FieldKind::Hex: out += '"' + HexText(f.num, e.seq, addresses) + '"'; break;
      case FieldKind::Str: AppendJsonString(out, f.str); break;
      case FieldKind::Bool: out += f.num ? "true" : "false"; break;
    }
  }
  if (!e.fault.empty()) {
    out += ",\"fault\":";
    AppendJsonString(out, e.fault);
  }
  out += '}';
  return out;
}

void Trace::WriteJsonLines(std::ostream& out) const {
  for (const Event& e : events_) out << JsonLine(e, address_writer_) << '\n';
}

}  // namespace sim
