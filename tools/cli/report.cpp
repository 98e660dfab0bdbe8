/*
 * Turns recorded events into readable lines, with ports, registers and status codes given by name.
 * WriteReadableTrace passes the events in order through a single TraceDecoder, whose Line formats
 * each one and asks PortRole what an accessed port is for. The order matters because the decoder
 * remembers the last PM index written, which gives later data accesses their meaning.
 */
#include "tools/cli/report.h"

#include <cstdio>

namespace cli {
namespace {

// digits is a minimum, padded with zeros: Hex(5, 2) gives "0x05", and the default of 0 adds no
// padding.
std::string Hex(uint64_t v, unsigned digits = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", static_cast<int>(digits), static_cast<unsigned long long>(v));
  return buf;
}

std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

const char* PmRegisterName(unsigned reg) {
  switch (reg) {
    case 0x10: return "reset configuration";
    case 0x60: return "PM1 event block, low byte";
    case 0x61: return "PM1 event block, high byte";
    case 0x62: return "PM1 control block, low byte";
    case 0x63: return "PM1 control block, high byte";
    case 0x68: return "GPE0 block, low byte";
    case 0x69: return "GPE0 block, high byte";
  }
  return nullptr;
}

std::string FieldText(const sim::Field& f) {
  switch (f.kind) {
    case sim::FieldKind::Int: return std::to_string(f.num);
    case sim::FieldKind::Hex: return Hex(f.num);
    case sim::FieldKind::Bool: return f.num ? "true" : "false";
    case sim::FieldKind::Str: return f.str;
  }
  return "";
}

// The fields not already shown, as key=value.
std::string OtherFields(const sim::Event& e, std::initializer_list<const char*> shown) {
  std::string s;
  for (const sim::Field& f : e.fields) {
    bool skip = false;
    for (const char* k : shown) skip = skip || f.key == k;
    if (skip) continue;
    if (!s.empty()) s += ' ';
    s += f.key + "=" + FieldText(f);
  }
  return s;
}

}  // namespace

std::string StatusName(EFI_STATUS status) {
  // Indexed by the status without its error bit: 0x800000000000000E gives 14, "EFI_NOT_FOUND". The
  // null entries hold the places of codes without a name, so later names keep their index.
  static const char* const errors[] = {
      nullptr, "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED", "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR", "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL", "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND", "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE", "EFI_NO_MAPPING",
      "EFI_TIMEOUT", "EFI_NOT_STARTED", "EFI_ALREADY_STARTED", "EFI_ABORTED", "EFI_ICMP_ERROR",
      "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR", "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION",
      "EFI_CRC_ERROR", "EFI_END_OF_MEDIA", nullptr, nullptr, "EFI_END_OF_FILE", "EFI_INVALID_LANGUAGE",
      "EFI_COMPROMISED_DATA"};
  static const char* const warnings[] = {"EFI_SUCCESS", "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE",
                                         "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL",
                                         "EFI_WARN_STALE_DATA"};
  if (EfiError(status)) {
    uint64_t code = status & ~EfiErrorBit;
    if (code < sizeof(errors) / sizeof(errors[0]) && errors[code]) return errors[code];
  } else if (status < sizeof(warnings) / sizeof(warnings[0])) {
    return warnings[status];
  }
  // A code without a name is shown whole, error bit included.
  return Hex(status);
}

// Returns an empty string for a port it doesn't know. The fixed ports are tested before those the
// machine configures, and the first match wins.
std::string TraceDecoder::PortRole(uint16_t port, bool write, uint32_t value) {
  std::string role;
  if (port == 0xCD6) {
    role = "PM index";
    if (write) {
      // Kept for later accesses to 0xCD7: after 0x62 is written here, they read "PM data (PM1
      // control block, low byte)".
      pm_index_ = static_cast<int>(value & 0xFF);
      if (const char* n = PmRegisterName(value & 0xFF)) role += std::string(" (") + n + ")";
    }
    return role;
  }
  if (port == 0xCD7) {
    role = "PM data";
    // While the index is negative no register is named. A selected register without a name is
    // shown by its number.
    if (pm_index_ >= 0) {
      const char* n = PmRegisterName(static_cast<unsigned>(pm_index_));
      role += n ? std::string(" (") + n + ")" : " (register " + Hex(static_cast<unsigned>(pm_index_), 2) + ")";
    }
    return role;
  }
  if (port == 0xCF9) return "reset control";
  if (port == 0x80) return "POST display";
  if (port == machine_.config.post_stream_port) return "POST-port stream";
  const uint16_t pm1 = machine_.Pm1EventBase(), ctl = machine_.Pm1ControlPort(), gpe = machine_.Gpe0Base();
  if (port == pm1) return "PM1 status";
  if (port == pm1 + 2) return "PM1 enable";
  if (port == ctl) return "PM1 control";
  if (port == gpe) return "GPE0 status";
  if (port == gpe + 4) return "GPE0 enable";
  const uint16_t uart = machine_.config.io_uart_base;
  // The serial port covers eight consecutive ports, so base + 5 is register 5.
  if (port >= uart && port < uart + 8) return "serial port, register " + std::to_string(port - uart);
  return "";
}

std::string TraceDecoder::Line(const sim::Event& e) {
  std::string line;
  if (e.op == "io-read" || e.op == "io-write") {
    const bool write = e.op == "io-write";
    const auto port = static_cast<uint16_t>(e.Num("port"));
    const unsigned width = static_cast<unsigned>(e.Num("width", 8));
    std::string access = Hex(port) + (write ? " <- " : " -> ");
    // Four bits make one hex digit, so a 16-bit value gets four. An event without a value shows
    // "?".
    access += e.Find("value") ? Hex(e.Num("value"), width / 4) : "?";
    if (width != 8) access += " (" + std::to_string(width) + "-bit)";
    line = Pad(e.op, 10) + Pad(access, 24) + "  " + PortRole(port, write, static_cast<uint32_t>(e.Num("value")));
  } else if (e.op == "call") {
    line = Pad("call", 10) + e.Text("service");
    if (e.Find("world")) line += " [" + e.Text("world") + "]";
    if (e.Find("by")) line += " by " + e.Text("by");
    // These four are left out because they have places of their own on the line; status comes
    // last, decoded to its name.
    std::string rest = OtherFields(e, {"service", "world", "by", "status"});
    if (!rest.empty()) line += "  " + rest;
    if (e.Find("status")) line += "  -> " + StatusName(e.Num("status"));
  } else if (e.op == "end") {
    line = Pad("end", 10) + e.Text("outcome");
  } else {
    line = Pad(e.op, 10) + OtherFields(e, {});
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // The column padding has been trimmed by now, so the fault follows the last visible text after
  // two spaces.
  if (!e.fault.empty()) line += "  FAULT: " + e.fault;
  return line;
}

void WriteReadableTrace(const std::vector<sim::Event>& events, const sim::Machine& machine, std::ostream& out) {
  TraceDecoder d(machine);
  for (const sim::Event& e : events) out << d.Line(e) << '\n';
}

}  // namespace cli
