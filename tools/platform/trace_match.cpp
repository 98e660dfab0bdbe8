// The test oracle: an expected trace compared in order with the recorded one.
#include "sim/trace/hex.h"
#include "tools/platform/trace_match.h"

#include <algorithm>

namespace sim {

namespace {

constexpr size_t ContextBefore = 3;
constexpr size_t ContextAfter = 2;

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

bool ExpectValue::Matches(const Field& f) const {
  switch (kind) {
    case Kind::Any: return true;
    case Kind::Num: return f.kind != FieldKind::Str && f.num == num;
    case Kind::Str: return f.kind == FieldKind::Str && f.str == str;
  }
  return false;
}

std::string ExpectValue::Describe() const {
  switch (kind) {
    case Kind::Any: return "*";
    case Kind::Num: return num < 0x10000 ? std::to_string(num) + " (" + HexNumber(num) + ")" : HexNumber(num);
    case Kind::Str: return "\"" + str + "\"";
  }
  return "?";
}

Expect& Expect::F(const std::string& key, ExpectValue v) {
  fields.emplace_back(key, std::move(v));
  return *this;
}

Expect& Expect::Fault(ExpectValue reason) {
  fault_named = true;
  fault = std::move(reason);
  return *this;
}

bool Expect::Matches(const Event& e) const {
  if (e.op != op) return false;
  if (fault_named) {
    if (e.fault.empty()) return false;
    if (fault.kind == ExpectValue::Kind::Str && fault.str != e.fault) return false;
  } else if (!e.fault.empty()) {
    return false;
  }
  for (const auto& [key, value] : fields) {
    if (value.kind == ExpectValue::Kind::Any) continue;  // present or not
    const Field* f = e.Find(key);
    if (!f || !value.Matches(*f)) return false;
  }
  return true;
}

std::string Expect::Describe() const {
  std::string out = op;
  for (const auto& [key, value] : fields) out += " " + key + "=" + value.Describe();
  if (fault_named) out += " fault=" + fault.Describe();
  return out;
}

OpFilter OpFilter::Where(std::function<bool(const Event&)> pred) {
  OpFilter f;
  f.where = std::move(pred);
  return f;
}

OpFilter OpFilter::OpsInWant() {
  OpFilter f;
  f.ops_in_want = true;
  return f;
}

std::vector<Event> FilterTrace(const std::vector<Event>& got, const OpFilter& filter,
                               const std::vector<Expect>& want) {
  std::vector<std::string> ops = filter.ops;
  if (filter.ops_in_want)
    for (const Expect& w : want)
      if (!Contains(ops, w.op)) ops.push_back(w.op);
  std::vector<Event> out;
  for (const Event& e : got) {
    if (!ops.empty() && !Contains(ops, e.op)) continue;
    if (filter.where && !filter.where(e)) continue;
    out.push_back(e);
  }
  return out;
}

std::string DiffTrace(const std::vector<Event>& got, const std::vector<Expect>& want, const OpFilter& filter) {
  std::vector<Event> events = FilterTrace(got, filter, want);
  size_t n = std::min(events.size(), want.size());
  size_t i = 0;
  while (i < n && want[i].Matches(events[i])) i++;
  if (i == n && events.size() == want.size()) return "";

  std::string msg = "traces differ at index " + std::to_string(i) + " (" + std::to_string(want.size()) +
                    " expected, " + std::to_string(events.size()) + " recorded after filtering)\n";
  msg += "  expected: " + (i < want.size() ? want[i].Describe() : std::string("<end of trace>")) + "\n";
  msg += "  got:      " + (i < events.size() ? Trace::JsonLine(events[i]) : std::string("<end of trace>")) + "\n";
  msg += "  context:\n";
  size_t from = i > ContextBefore ? i - ContextBefore : 0;
  size_t to = std::min(events.size(), i + ContextAfter + 1);
  for (size_t k = from; k < to; k++)
    msg += std::string(k == i ? "  > " : "    ") + "[" + std::to_string(k) + "] " + Trace::JsonLine(events[k]) + "\n";
  if (from == to) msg += "    (no recorded events)\n";
  return msg;
}

Expect IoW(uint16_t port, unsigned width, ExpectValue value) {
  return Expect("io-write", {{"port", port}, {"width", width}, {"value", std::move(value)}});
}
Expect IoR(uint16_t port, unsigned width, ExpectValue value) {
  return Expect("io-read", {{"port", port}, {"width", width}, {"value", std::move(value)}});
}
Expect MmioW(uint64_t addr, unsigned width, ExpectValue value) {
  return Expect("mmio-write", {{"addr", addr}, {"width", width}, {"value", std::move(value)}});
}
Expect MmioR(uint64_t addr, unsigned width, ExpectValue value) {
  return Expect("mmio-read", {{"addr", addr}, {"width", width}, {"value", std::move(value)}});
}
Expect MsrR(uint32_t msr, ExpectValue value) { return Expect("msr-read", {{"msr", msr}, {"value", std::move(value)}}); }
Expect MsrW(uint32_t msr, ExpectValue value) { return Expect("msr-write", {{"msr", msr}, {"value", std::move(value)}}); }
Expect Cr4R(ExpectValue value) { return Expect("cr4-read", {{"value", std::move(value)}}); }
Expect Cr4W(ExpectValue value) { return Expect("cr4-write", {{"value", std::move(value)}}); }
Expect DrR(unsigned reg, ExpectValue value) { return Expect("dr-read", {{"reg", reg}, {"value", std::move(value)}}); }
Expect DrW(unsigned reg, ExpectValue value) { return Expect("dr-write", {{"reg", reg}, {"value", std::move(value)}}); }
Expect TscR(ExpectValue value) { return Expect("tsc-read", {{"value", std::move(value)}}); }
Expect PauseOp() { return Expect("pause"); }
Expect CpuidOp(uint32_t leaf) { return Expect("cpuid", {{"leaf", leaf}}); }
Expect Trap(ExpectValue eax, ExpectValue ebx, ExpectValue text) {
  return Expect("debugger-trap", {{"eax", std::move(eax)}, {"ebx", std::move(ebx)}, {"text", std::move(text)}});
}
Expect Call(const std::string& service, ExpectValue status) {
  return Expect("call", {{"service", service}, {"status", std::move(status)}});
}
Expect PhaseEvent(const std::string& name) { return Expect("phase", {{"name", name}}); }
Expect HandlerEnd(const std::string& kind, ExpectValue status) {
  return Expect("handler", {{"edge", "end"}, {"kind", kind}, {"status", std::move(status)}});
}
bool IsHandlerEnd(const Event& e) { return e.op == "handler" && e.Text("edge") == "end" && e.Find("status"); }
Expect End(const std::string& outcome) { return Expect("end", {{"outcome", outcome}}); }

}  // namespace sim
