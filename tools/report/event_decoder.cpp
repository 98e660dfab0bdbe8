// The readable trace: each event decoded into one line, its accesses named
// by the machine's ports and registers, its addresses by the copies' symbols.
#include "tools/report/event_decoder.h"

#include "sim/trace/hex.h"
#include "tools/platform/status_names.h"
#include "tools/report/access_names.h"
#include "tools/report/repeats.h"
#include "tools/report/report_text.h"

namespace report {
namespace {

using sim::HexNumber;
constexpr sim::HexLetters Upper = sim::HexLetters::Upper;

// The event's line as a run of repeats compares it: the clock's readings
// left out, so a spin reading the time-stamp counter repeats.
std::string RepeatKey(const sim::Event& e, const std::string& line) { return e.op == "tsc-read" ? e.op : line; }

// The op column: ten characters, and a space after a longer op, so it never
// runs into the fields ("smram-access world=dxe").
std::string OpColumn(const std::string& op) { return Pad(op + " ", 10); }

}  // namespace

std::string TraceDecoder::FieldText(const sim::Field& f, uint64_t seq) {
  switch (f.kind) {
    case sim::FieldKind::Int: return std::to_string(f.num);
    case sim::FieldKind::Hex: return names_ ? names_->Text(f.num, seq) : HexNumber(f.num, 0, Upper);
    case sim::FieldKind::Bool: return f.num ? "true" : "false";
    case sim::FieldKind::Str: return WordText(f.str);
  }
  return "";
}

// The fields not already shown, as key=value.
std::string TraceDecoder::OtherFields(const sim::Event& e, std::initializer_list<const char*> shown) {
  std::string s;
  for (const sim::Field& f : e.fields) {
    bool skip = false;
    for (const char* k : shown) skip = skip || f.key == k;
    if (skip) continue;
    if (!s.empty()) s += ' ';
    s += f.key + "=" + FieldText(f, e.seq);
    // An image-fault's place in the image: the function it lies in.
    if (f.key == "at" && f.kind == sim::FieldKind::Str && names_) {
      const std::string symbol = names_->SectionSymbol(f.str, e.seq);
      if (!symbol.empty()) s += " (" + symbol + ")";
    }
  }
  return s;
}

std::string TraceDecoder::Line(const sim::Event& e) {
  std::string line;
  if (e.op == "io-read" || e.op == "io-write") {
    const bool write = e.op == "io-write";
    const auto port = static_cast<uint16_t>(e.Num("port"));
    const unsigned width = static_cast<unsigned>(e.Num("width", 8));
    std::string access = HexNumber(port, 0, Upper) + (write ? " <- " : " -> ");
    access += e.Find("value") ? HexNumber(e.Num("value"), width / 4, Upper) : "?";
    if (width != 8) access += " (" + std::to_string(width) + "-bit)";
    line = OpColumn(e.op) + Pad(access, 24) + "  " +
           PortRole(machine_, &pm_index_, port, write, static_cast<uint32_t>(e.Num("value")), width);
  } else if (e.op == "mmio-read" || e.op == "mmio-write") {
    const bool write = e.op == "mmio-write";
    const uint64_t addr = e.Num("addr");
    const unsigned width = static_cast<unsigned>(e.Num("width", 8));
    std::string access = HexNumber(addr, 0, Upper) + (write ? " <- " : " -> ") +
                         (e.Find("value") ? HexNumber(e.Num("value"), width / 4, Upper) : std::string("?"));
    line = OpColumn(e.op) + Pad(access, 24) + "  " + MmioRole(machine_, addr, write);
  } else if (e.op == "msr-read" || e.op == "msr-write") {
    std::string access = HexNumber(e.Num("msr"), 0, Upper) + (e.op == "msr-write" ? " <- " : " -> ") +
                         (e.Find("value") ? HexNumber(e.Num("value"), 0, Upper) : std::string("?"));
    const char* n = MsrName(e.Num("msr"));
    line = OpColumn(e.op) + Pad(access, 24) + "  " + (n ? n : "");
  } else if (e.op == "debugger-trap") {
    line = Pad("trap", 10) + "debugger: " + std::to_string(e.Num("ebx")) + " bytes at " + HexNumber(e.Num("eax"), 0, Upper) +
           (e.Num("armed") ? "" : " (breakpoint not armed)") + "  " + Quoted(e.Text("text"));
  } else if (e.op == "call") {
    line = Pad("call", 10) + e.Text("service");
    if (e.Find("world")) line += " [" + e.Text("world") + "]";
    if (e.Find("by")) line += " by " + e.Text("by");
    if (e.Find("edge")) line += " (" + e.Text("edge") + ")";
    // A dynamic value: its name and value first.
    if (e.Find("name") && e.Find("token_space")) {
      line += " " + e.Text("name");
      std::string rest = OtherFields(e, {"service", "world", "by", "edge", "name", "token_space", "token", "status"});
      if (!rest.empty()) line += "  " + rest;
    } else {
      std::string rest = OtherFields(e, {"service", "world", "by", "edge", "status"});
      if (!rest.empty()) line += "  " + rest;
    }
    if (e.Find("status")) line += "  -> " + sim::StatusName(e.Num("status"));
  } else if (e.op == "handler") {
    line = Pad("handler", 10) + e.Text("kind") + " [" + e.Text("world") + "] " + e.Text("edge");
    std::string rest = OtherFields(e, {"kind", "world", "edge"});
    if (!rest.empty()) line += "  " + rest;
  } else if (e.op == "smi") {
    line = Pad("smi", 10) + e.Text("kind") + " " + e.Text("edge") + "  command=" + HexNumber(e.Num("command"), 2, Upper);
    std::string rest = OtherFields(e, {"kind", "edge", "command"});
    if (!rest.empty()) line += " " + rest;
  } else if (e.op == "phase") {
    line = Pad("phase", 10) + Toned(Tone::Heading, "== " + Escaped(e.Text("name")) + " ==");
  } else if (e.op == "dispatch") {
    line = Pad("dispatch", 10) + Escaped(e.Text("name")) + " [" + e.Text("world") + "] round " +
           std::to_string(e.Num("round")) + "  file " + Escaped(e.Text("file"));
  } else if (e.op == "not-dispatched") {
    line = Pad("dispatch", 10) + Escaped(e.Text("name")) + " [" + e.Text("world") + "] " +
           Toned(Tone::Bad, "NOT DISPATCHED") + ": " + Escaped(e.Text("reason")) + "  file " + Escaped(e.Text("file"));
  } else if (e.op == "end") {
    line = Pad("end", 10) + Toned(OutcomeTone(e.Text("outcome")), e.Text("outcome"));
    if (e.Find("why")) line += "  (" + Escaped(e.Text("why")) + ")";
  } else {
    line = OpColumn(e.op) + OtherFields(e, {});
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (!e.fault.empty()) line += "  " + Toned(Tone::Bad, "FAULT") + ": " + Escaped(e.fault);
  return line;
}

Tone OutcomeTone(const std::string& outcome) {
  if (outcome == "fault" || outcome == "time-limit" || outcome == "not-dispatched") return Tone::Bad;
  if (outcome == "error-stop") return Tone::Warn;
  return Tone::Good;
}

std::string TraceDecoder::Prefix(const sim::Event& e) {
  return Pad("#" + std::to_string(e.seq) + " ", 6) + Pad(HexNumber(e.tsc, 0, Upper) + " ", 12);
}

void WriteReadableTrace(const sim::Platform& platform, std::ostream& out, const Style& style) {
  AddressNames names(platform);
  TraceDecoder d(platform.machine, &names);
  const std::vector<sim::Event>& events = platform.trace.Events();
  std::vector<std::string> lines, keys;
  lines.reserve(events.size());
  keys.reserve(events.size());
  for (const sim::Event& e : events) {
    lines.push_back(d.Line(e));
    keys.push_back(RepeatKey(e, lines.back()));
  }
  const size_t indent = 30;  // past the number, the time and the op column
  auto write = [&](size_t i) { out << Painted(Wrapped(d.Prefix(events[i]) + lines[i], indent, style), style); };
  size_t i = 0;
  for (const Repeat& r : FindRepeats(keys)) {
    for (; i < r.start + r.period; i++) write(i);
    const size_t last = r.start + r.Lines() - 1;
    std::string again = r.period == 1 ? "the line above" : "the " + std::to_string(r.period) + " lines above";
    again += r.count == 2 ? " once more" : " " + std::to_string(r.count - 1) + " more times";
    out << Painted(Pad("#" + std::to_string(events[i].seq) + "-#" + std::to_string(events[last].seq) + " ", 18) +
                       Toned(Tone::Quiet, "(" + again + ")") + '\n',
                   style);
    i = last + 1;
  }
  for (; i < events.size(); i++) write(i);
}

}  // namespace report
