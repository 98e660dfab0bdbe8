// The run as a timeline in the Chrome trace-event JSON format.
#include "tools/report/timeline.h"

#include <cstdio>
#include <string>

namespace report {
namespace {

// Tracks (thread ids) of the timeline.
constexpr int PhaseTrack = 1;
constexpr int HandlerTrack = 2;
// Only calls without an "edge" field go on this track; those with one nest among the handlers.
constexpr int CallTrack = 3;
constexpr int AccessTrack = 4;

std::string Json(const std::string& s) {
  std::string o = "\"";
  // The bytes are read as unsigned so that values from 0x80 up do not turn negative and get
  // sign-extended by the %04x below.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

std::string Args(const sim::Event& e, const sim::Trace::AddressWriter& addresses) {
  // The counter is written as a hex string, since JSON readers that store numbers as doubles lose
  // precision above 2^53.
  std::string a = "{\"seq\":" + std::to_string(e.seq) + ",\"tsc\":\"" + sim::HexText(e.tsc, e.seq, {}) + "\"";
  for (const sim::Field& f : e.fields) {
    a += "," + Json(f.key) + ":";
    switch (f.kind) {
      case sim::FieldKind::Int: a += std::to_string(f.num); break;
      case sim::FieldKind::Bool: a += f.num ? "true" : "false"; break;
      case sim::FieldKind::Hex: a += Json(sim::HexText(f.num, e.seq, addresses)); break;
      case sim::FieldKind::Str: a += Json(f.str); break;
    }
  }
  if (!e.fault.empty()) a += ",\"fault\":" + Json(e.fault);
  return a + "}";
}

// Writes one JSON object per call into the traceEvents array that WriteTimeline opens and closes.
// first_ decides whether a comma goes before the object, so every entry has to be written through
// this class.
class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {}
  void Event(const char* ph, const std::string& name, const std::string& cat, int tid, const std::string& ts,
             const std::string& args = "") {
    // ts goes out unquoted and args unescaped, so callers must pass ready JSON: the texts from
    // Microseconds and Args.
    out_ << (first_ ? "\n" : ",\n") << "{\"name\":" << Json(name) << ",\"cat\":" << Json(cat) << ",\"ph\":\"" << ph
         << "\",\"ts\":" << ts << ",\"pid\":1,\"tid\":" << tid;
    // The format gives instant events a scope; "t" limits the mark to its own track.
    if (ph[0] == 'i') out_ << ",\"s\":\"t\"";
    if (!args.empty()) out_ << ",\"args\":" << args;
    out_ << "}";
    first_ = false;
  }
  void TrackName(int tid, const char* name) {
    out_ << (first_ ? "\n" : ",\n") << "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":" << tid
         << ",\"args\":{\"name\":" << Json(name) << "}}";
    first_ = false;
  }

 private:
  std::ostream& out_;
  bool first_ = true;
};

// Microseconds, to the nanosecond: "2500000.000".
std::string Microseconds(uint64_t tsc, uint64_t mhz) {
  if (mhz == 0) mhz = 1;
  // Whole and fraction are computed in integers, so large counters keep their nanoseconds: 5400
  // ticks at 3600 MHz give 1 and 1800 * 1000 / 3600 = 500, "1.500".
  const uint64_t whole = tsc / mhz, ns = (tsc % mhz) * 1000 / mhz;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(whole),
                static_cast<unsigned long long>(ns));
  return buf;
}

}  // namespace

TimelineClock TimelineClockOf(const sim::Platform& platform) {
  TimelineClock clock;
  clock.addresses = platform.trace.Addresses();
  // P-state 0: frequency id in bits 7..0 times 200 MHz, over the divisor in
  // bits 13..8 (the simulated processor's family).
  const uint64_t p0 = platform.machine.GetMsr(0xC0010064).value_or(0);
  const uint64_t fid = p0 & 0xFF, divisor = (p0 >> 8) & 0x3F;
  // A frequency id of 144 with divisor 8 gives 144 * 200 / 8 = 3600. If the register is absent or
  // either field is 0, the default frequency stays, which also avoids dividing by zero.
  if (fid && divisor) clock.tsc_mhz = fid * 200 / divisor;
  return clock;
}

void WriteTimeline(const std::vector<sim::Event>& events, std::ostream& out, const TimelineClock& clock) {
  out << "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[";
  Writer w(out);
  w.TrackName(PhaseTrack, "phases");
  w.TrackName(HandlerTrack, "handlers");
  w.TrackName(CallTrack, "firmware services");
  w.TrackName(AccessTrack, "machine accesses");
  // Open spans per track, closed in order; a run stopped inside a handler
  // leaves some open, and they are closed at the end.
  std::vector<std::string> open_handlers;
  // Events before the first phase event belong to an implied "load" phase, opened only when such
  // an event turns up.
  std::string phase = "load";
  bool phase_open = false;
  // Declared outside the loop so that spans still open at the end are closed at the last event's
  // time.
  std::string ts = "0.000";
  for (const sim::Event& e : events) {
    ts = Microseconds(e.tsc, clock.tsc_mhz);
    if (!phase_open && e.op != "phase") {
      w.Event("B", phase, "phase", PhaseTrack, ts);
      phase_open = true;
    }
    if (e.op == "phase") {
      // Phases follow one another without nesting, so a new one first ends the one before it.
      if (phase_open) w.Event("E", phase, "phase", PhaseTrack, ts);
      phase_open = true;
      phase = e.Text("name");
      w.Event("B", phase, "phase", PhaseTrack, ts, Args(e, clock.addresses));
    } else if (e.op == "handler" || (e.op == "call" && e.Find("edge"))) {
      const bool handler = e.op == "handler";
      std::string name = handler ? e.Text("kind") + " handler" : e.Text("service");
      if (e.Text("edge") == "begin") {
        w.Event("B", name, handler ? "handler" : "call", HandlerTrack, ts, Args(e, clock.addresses));
        open_handlers.push_back(name);
      } else if (!open_handlers.empty()) {
        // The end takes its name from the stack rather than from its own event, so it matches the
        // begin it closes.
        w.Event("E", open_handlers.back(), handler ? "handler" : "call", HandlerTrack, ts, Args(e, clock.addresses));
        open_handlers.pop_back();
      }
    } else if (e.op == "call") {
      w.Event("i", e.Text("service"), "call", CallTrack, ts, Args(e, clock.addresses));
    } else if (e.op == "end") {
      w.Event("i", "end: " + e.Text("outcome"), "end", PhaseTrack, ts, Args(e, clock.addresses));
    } else {
      w.Event("i", e.op, "access", AccessTrack, ts, Args(e, clock.addresses));
    }
  }
  // Closed innermost first, because end events pair with the latest open begin on a track. The
  // phase, on its own track, is closed afterwards.
  while (!open_handlers.empty()) {
    w.Event("E", open_handlers.back(), "handler", HandlerTrack, ts);
    open_handlers.pop_back();
  }
  if (phase_open) w.Event("E", phase, "phase", PhaseTrack, ts);
  out << "\n]}\n";
}

}  // namespace report
