// The summary's simulated time: the run's length and each handler's.
#include "tools/report/summary_time.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "tools/report/report_text.h"
#include "tools/report/timeline.h"

namespace report {
namespace {

// What a handler event says it is: its kind, its function's name, its world,
// and what it was run for (a group, a protocol, a message's GUID).
std::string HandlerText(const sim::Event& begin, AddressNames& names) {
  // Kind, world and the keys in the loop go into the text as the event holds them; only the
  // function is looked up. A handler entry without a symbol shows its address instead, so the
  // function is not left blank.
  std::string s = begin.Text("kind");
  if (const sim::Field* f = begin.Find("function")) {
    const std::string symbol = names.Symbol(f->num, begin.seq);
    s += " " + (symbol.empty() ? names.Text(f->num, begin.seq) : symbol);
  }
  s += " [" + begin.Text("world") + "]";
  for (const char* key : {"group", "protocol", "guid"})
    if (begin.Find(key)) s += " " + begin.Text(key);
  return s;
}

}  // namespace

// Splitting the ticks into whole microseconds and a remainder keeps the product from overflowing,
// as ticks * 1000 could on a long run. 5400 ticks at 3600 MHz give 1 * 1000 + 1800 * 1000 / 3600 =
// 1500 ns, shown as "1.500 us".
std::string DurationText(uint64_t ticks, uint64_t mhz) {
  if (mhz == 0) mhz = 1;
  const uint64_t ns = ticks / mhz * 1000 + ticks % mhz * 1000 / mhz;
  const char* unit = "us";
  uint64_t whole = ns / 1000, part = ns % 1000;
  // The three decimals are cut, not rounded: 27777777 ns gives whole 27 and part 777, so "27.777
  // ms".
  if (ns >= 1000000000) unit = "s", whole = ns / 1000000000, part = ns % 1000000000 / 1000000;
  else if (ns >= 1000000) unit = "ms", whole = ns / 1000000, part = ns % 1000000 / 1000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu.%03llu %s", static_cast<unsigned long long>(whole),
                static_cast<unsigned long long>(part), unit);
  return buf;
}

void WriteSimulatedTime(const sim::Platform& platform, AddressNames& names, std::ostream& out) {
  const std::vector<sim::Event>& events = platform.trace.Events();
  // front() and back() below need at least one event.
  if (events.empty()) return;
  const uint64_t mhz = TimelineClockOf(platform).tsc_mhz;
  const sim::Event& last = events.back();
  out << "simulated time: " << DurationText(last.tsc - events.front().tsc, mhz) << " at " << mhz
      << " MHz, to the last event (#" << last.seq << ")\n";

  struct Span {
    size_t begin;  // index of the begin event
    size_t depth;
    std::optional<uint64_t> end_tsc;
    uint64_t end_seq = 0;
  };
  // Spans stay in begin order, so a handler is printed before those nested in it; the stack holds
  // the ones not yet ended.
  std::vector<Span> spans;
  std::vector<size_t> open;  // indices into spans
  for (size_t i = 0; i < events.size(); i++) {
    const sim::Event& e = events[i];
    if (e.op != "handler") continue;
    if (e.Text("edge") == "begin") {
      open.push_back(spans.size());
      spans.push_back({i, open.size() - 1, std::nullopt});
    } else if (!open.empty()) {
      // An end event closes the innermost open handler; one that arrives with nothing open is
      // ignored.
      spans[open.back()].end_tsc = e.tsc;
      spans[open.back()].end_seq = e.seq;
      open.pop_back();
    }
  }
  out << "handler time:  " << spans.size() << " handler" << (spans.size() == 1 ? "" : "s") << '\n';
  for (const Span& s : spans) {
    const sim::Event& begin = events[s.begin];
    const std::string indent(2 + 2 * s.depth, ' ');
    const std::string place = "#" + std::to_string(begin.seq) + "-" +
                              (s.end_tsc ? "#" + std::to_string(s.end_seq) : std::string("end"));
    // A handler that never ended is counted up to the last event of the trace.
    const uint64_t ticks = (s.end_tsc ? *s.end_tsc : last.tsc) - begin.tsc;
    // The padding shrinks as the indent grows, so durations line up at column 16 for depths 0 to
    // 3; deeper rows shift right.
    out << indent << Pad(place, s.depth < 3 ? 14 - 2 * s.depth : 8) << Pad(DurationText(ticks, mhz), 12)
        << HandlerText(begin, names) << (s.end_tsc ? "" : " (running when the run ended)") << '\n';
  }
}

}  // namespace report
