/*
 * Turns a run's trace and final machine state into text for a reader. Event by event, a
 * TraceDecoder makes one line out of an event's fields, looking up port, register and address
 * names; WriteReadableTrace does this for a whole trace, and WriteSummary reports what the run
 * left behind. The decoder remembers the last PM index written, so events must reach it in trace
 * order. The parts that walk records and lists in simulated memory ask whether an address lies in
 * an unloaded copy before they follow it, and report a broken structure as text instead of giving
 * up on the summary.
 */
#include "tools/lib/report.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "s3/boot_script_layout.h"
#include "sim/firmware/guid_names.h"
#include "sim/firmware/outside_boot_script.h"
#include "tools/lib/scenario.h"
#include "uefi/guids.h"

namespace report {
namespace {

// Digits is a minimum, padded with zeros, and never cuts a value short: Hex(5, 2) gives "0x05" and
// Hex(0x123, 2) gives "0x123". With the default of 0 there is no padding.
std::string Hex(uint64_t v, unsigned digits = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", static_cast<int>(digits), static_cast<unsigned long long>(v));
  return buf;
}

// Text already as wide as the column comes back whole, with no space added. Callers that need a
// gap after long text put a space in the text before padding it.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The op column: ten characters, and a space after a longer op, so it never
// runs into the fields ("smram-access world=dxe").
std::string OpColumn(const std::string& op) { return Pad(op + " ", 10); }

// NULL means the register has no name here. PortRole then shows its number on a data access, or
// nothing extra on an index write.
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

// Offsets 0 and 2 reach different registers for a read and for a write, so the direction is
// needed. The fallback after the switch serves the memory-mapped port, whose window is set by
// configuration and may hold more than eight registers.
const char* UartRegisterName(unsigned reg, bool write) {
  switch (reg) {
    case 0: return write ? "transmit holding" : "receive buffer";
    case 1: return "interrupt enable";
    case 2: return write ? "FIFO control" : "interrupt identification";
    case 3: return "line control";
    case 4: return "modem control";
    case 5: return "line status";
    case 6: return "modem status";
    case 7: return "scratch";
  }
  return "register";
}

// A byte of text as the reader wants to see it: 'a', CR, LF.
std::string CharText(uint32_t v) {
  // Any other byte, a tab included, gives an empty string. The role text in front of it then ends
  // in a space, which Line trims.
  if (v == '\r') return "CR";
  if (v == '\n') return "LF";
  if (v >= 0x20 && v < 0x7F) return std::string("'") + static_cast<char>(v) + "'";
  return "";
}

// Text in double quotes, with the escapes docs/smmreset-sim.md lists: \n,
// \r, \t, \", \\ and \xHH for any other byte outside printable ASCII.
std::string Quoted(const std::string& text) {
  // The casts to unsigned char matter where char is signed: without them a byte such as 0xE9 would
  // be negative, and Hex would print it widened to 64 bits. With them it becomes "0xE9", and
  // substr(2) drops the "0x" to leave \xE9.
  std::string s = "\"";
  for (char c : text) {
    if (c == '\n') s += "\\n";
    else if (c == '\r') s += "\\r";
    else if (c == '\t') s += "\\t";
    else if (c == '"') s += "\\\"";
    else if (c == '\\') s += "\\\\";
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      s += "\\x" + Hex(static_cast<unsigned char>(c), 2).substr(2);
    else s += c;
  }
  return s + "\"";
}

// A word as it is (a name, a path), or quoted when it holds a space, a
// quote, a backslash or a byte outside printable ASCII, or is empty.
std::string WordText(const std::string& text) {
  // The comparison works for either signedness of char: a byte from 0x80 up is negative or else
  // above 0x7E, and fails one of the two bounds.
  bool plain = !text.empty();
  for (char c : text) plain = plain && c > 0x20 && c < 0x7F && c != '"' && c != '\\';
  return plain ? text : Quoted(text);
}

}  // namespace

// The event's seq goes along with an address because what lay there depends on the moment: an
// object loaded later must not lend its name to an earlier event. Without names_ an address is
// printed as a bare number.
std::string TraceDecoder::FieldText(const sim::Field& f, uint64_t seq) {
  switch (f.kind) {
    case sim::FieldKind::Int: return std::to_string(f.num);
    case sim::FieldKind::Hex: return names_ ? names_->Text(f.num, seq) : Hex(f.num);
    case sim::FieldKind::Bool: return f.num ? "true" : "false";
    case sim::FieldKind::Str: return WordText(f.str);
  }
  return "";
}

// The fields not already shown, as key=value.
std::string TraceDecoder::OtherFields(const sim::Event& e, std::initializer_list<const char*> shown) {
  // Callers list the keys they have already printed in a form of their own. What is left follows
  // in the event's field order, so a field newly added to an event shows up in the text without a
  // change here.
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

namespace {

// NULL for a register without a name, which Line prints as an empty role. The seven registers
// after 0xC0010064, up to 0xC001006B, share one description.
const char* MsrName(uint64_t msr) {
  switch (msr) {
    case 0xC0010058: return "MMIO configuration base";
    case 0xC0010063: return "P-state status";
    case 0xC0010064: return "P-state 0";
    case 0xC001100A: return "debug extension";
  }
  if (msr > 0xC0010064 && msr <= 0xC001006B) return "P-state definition";
  return nullptr;
}

}  // namespace

// The position in each table is the status code, for errors with the error bit taken off:
// EfiErrorBit | 14 finds "EFI_NOT_FOUND". The NULL entries hold the places of codes without a
// name, and removing one would shift each name after it. A code without a name comes back as the
// full status in hexadecimal.
std::string StatusName(EFI_STATUS status) {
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
  return Hex(status);
}

// Inverts StatusName by trying codes 0 to 39, each without and with the error bit, so the names
// are kept in one place. The bound has to stay at or above the length of both tables, 34 and 6
// now. Text that matches no name is read as a number, and *status is left alone when that fails
// too.
bool ParseStatus(const std::string& text, EFI_STATUS* status) {
  for (uint64_t code = 0; code < 40; code++) {
    for (EFI_STATUS s : {code, code | EfiErrorBit}) {
      std::string n = StatusName(s);
      // StatusName answers with a hexadecimal number for codes it has no name for. The prefix test
      // keeps such an answer from matching, so numeric text goes to ParseScenarioNumber.
      if (n.rfind("EFI_", 0) == 0 && n == text) return *status = s, true;
    }
  }
  uint64_t v = 0;
  if (!scenario::ParseScenarioNumber(text, &v)) return false;
  *status = v;
  return true;
}

// The order of the tests decides when ports coincide. The fixed ports come first, then the
// configurable stream port, and only then port 0x80: with the stream configured on 0x80, an 8-bit
// access is a stream byte and a 32-bit one is "POST" unless it carries the start or end value.
std::string TraceDecoder::PortRole(uint16_t port, bool write, uint32_t value, unsigned width) {
  std::string role;
  if (port == 0xCD6) {
    role = "PM index";
    if (write) {
      // Only a write selects a register; a read of the index port leaves the selection as it was.
      // After 0x62 is written to 0xCD6, the following accesses to 0xCD7 are shown as "PM data (PM1
      // control block, low byte)" until another index is written.
      pm_index_ = static_cast<int>(value & 0xFF);
      if (const char* n = PmRegisterName(value & 0xFF)) role += std::string(" (") + n + ")";
    }
    return role;
  }
  if (port == 0xCD7) {
    role = "PM data";
    // A negative pm_index_ means that no register is known to be selected, and the role stays at
    // "PM data".
    if (pm_index_ >= 0) {
      const char* n = PmRegisterName(static_cast<unsigned>(pm_index_));
      role += n ? std::string(" (") + n + ")" : " (register " + Hex(static_cast<unsigned>(pm_index_), 2) + ")";
    }
    return role;
  }
  if (port == 0xCF9) return "reset control";
  if (port == 0xB2) return "software-SMI command";
  if (port == 0xB3) return "software-SMI data";
  if (port == 0xE0) return write && value == 0xDEAD ? "POST extended (error stop)" : "POST extended";
  if (port == machine_.config.post_stream_port && width == 32 && value == 0x5F535452) return "POST-port stream, start";
  if (port == machine_.config.post_stream_port && width == 32 && value == 0x5F454E44) return "POST-port stream, end";
  if (port == machine_.config.post_stream_port && width == 8) return "POST-port stream, byte " + CharText(value);
  if (port == 0x80) return "POST";
  if (port == 0xFFED) return "debugger port";
  // These bases are asked of the machine when the line is decoded; the event itself does not carry
  // them.
  const uint16_t pm1 = machine_.Pm1EventBase(), ctl = machine_.Pm1ControlPort(), gpe = machine_.Gpe0Base();
  if (port == pm1) return "PM1 status";
  if (port == pm1 + 2) return "PM1 enable";
  if (port == ctl) return "PM1 control";
  if (port == gpe) return "GPE0 status";
  if (port == gpe + 4) return "GPE0 enable";
  const uint16_t uart = machine_.config.io_uart_base;
  if (port >= uart && port < uart + 8) {
    std::string role = std::string("serial port, ") + UartRegisterName(port - uart, write);
    if (write && port == uart) role += " " + CharText(value);
    return role;
  }
  return "";
}

// Formats one event by its op, and is not free of side effects: through PortRole, a write to the
// PM index port changes how later data accesses are described. An op without a branch of its own
// is still shown, with its fields as key=value.
std::string TraceDecoder::Line(const sim::Event& e) {
  std::string line;
  if (e.op == "io-read" || e.op == "io-write") {
    const bool write = e.op == "io-write";
    const auto port = static_cast<uint16_t>(e.Num("port"));
    const unsigned width = static_cast<unsigned>(e.Num("width", 8));
    std::string access = Hex(port) + (write ? " <- " : " -> ");
    // Four bits make one digit, so an 8-bit value gets two digits and a 32-bit value eight. An
    // event without a value shows "?", which keeps it apart from a value of 0.
    access += e.Find("value") ? Hex(e.Num("value"), width / 4) : "?";
    if (width != 8) access += " (" + std::to_string(width) + "-bit)";
    line = OpColumn(e.op) + Pad(access, 24) + "  " +
           PortRole(port, write, static_cast<uint32_t>(e.Num("value")), width);
  } else if (e.op == "mmio-read" || e.op == "mmio-write") {
    const bool write = e.op == "mmio-write";
    const uint64_t addr = e.Num("addr");
    const unsigned width = static_cast<unsigned>(e.Num("width", 8));
    std::string access = Hex(addr) + (write ? " <- " : " -> ") +
                         (e.Find("value") ? Hex(e.Num("value"), width / 4) : std::string("?"));
    std::string role;
    const uint64_t uart = machine_.config.mmio_uart_base;
    if (addr >= uart && addr < uart + machine_.config.mmio_uart_size) {
      // The memory-mapped registers lie four bytes apart, unlike those in I/O space: an access at
      // the base plus 0x14 is register 5, line status.
      role = std::string("serial port (memory-mapped), ") + UartRegisterName(static_cast<unsigned>((addr - uart) / 4), write);
    } else if (addr >= machine_.config.pci_window_base &&
               addr < machine_.config.pci_window_base + machine_.config.pci_window_size) {
      // The offset into the window holds the bus from bit 20 up, the device in bits 15 to 19, the
      // function in bits 12 to 14 and the register in the low 12 bits. Offset 0xA3004 is therefore
      // shown as 00:14.3 register 0x004.
      const uint64_t off = addr - machine_.config.pci_window_base;
      char buf[64];
      std::snprintf(buf, sizeof buf, "PCI configuration %02X:%02X.%X register 0x%03X",
                    static_cast<unsigned>(off >> 20), static_cast<unsigned>((off >> 15) & 0x1F),
                    static_cast<unsigned>((off >> 12) & 7), static_cast<unsigned>(off & 0xFFF));
      role = buf;
    }
    line = OpColumn(e.op) + Pad(access, 24) + "  " + role;
  } else if (e.op == "msr-read" || e.op == "msr-write") {
    std::string access = Hex(e.Num("msr")) + (e.op == "msr-write" ? " <- " : " -> ") +
                         (e.Find("value") ? Hex(e.Num("value")) : std::string("?"));
    const char* n = MsrName(e.Num("msr"));
    line = OpColumn(e.op) + Pad(access, 24) + "  " + (n ? n : "");
  } else if (e.op == "debugger-trap") {
    line = Pad("trap", 10) + "debugger: " + std::to_string(e.Num("ebx")) + " bytes at " + Hex(e.Num("eax")) +
           (e.Num("armed") ? "" : " (breakpoint not armed)") + "  " + Quoted(e.Text("text"));
  } else if (e.op == "call") {
    line = Pad("call", 10) + e.Text("service");
    if (e.Find("world")) line += " [" + e.Text("world") + "]";
    if (e.Find("by")) line += " by " + e.Text("by");
    if (e.Find("edge")) line += " (" + e.Text("edge") + ")";
    // A dynamic value: its name and value first.
    if (e.Find("name") && e.Find("token_space")) {
      line += " " + e.Text("name");
      // The name stands in for token_space and token, so those two are dropped. A call that has a
      // name but no token_space takes the other branch, where the name appears among the key=value
      // fields.
      std::string rest = OtherFields(e, {"service", "world", "by", "edge", "name", "token_space", "token", "status"});
      if (!rest.empty()) line += "  " + rest;
    } else {
      std::string rest = OtherFields(e, {"service", "world", "by", "edge", "status"});
      if (!rest.empty()) line += "  " + rest;
    }
    // The status is kept out of the other fields so that it can close the line as the call's
    // result, by name where it has one.
    if (e.Find("status")) line += "  -> " + StatusName(e.Num("status"));
  } else if (e.op == "handler") {
    line = Pad("handler", 10) + e.Text("kind") + " [" + e.Text("world") + "] " + e.Text("edge");
    std::string rest = OtherFields(e, {"kind", "world", "edge"});
    if (!rest.empty()) line += "  " + rest;
  } else if (e.op == "smi") {
    line = Pad("smi", 10) + e.Text("kind") + " " + e.Text("edge") + "  command=" + Hex(e.Num("command"), 2);
    std::string rest = OtherFields(e, {"kind", "edge", "command"});
    if (!rest.empty()) line += " " + rest;
  } else if (e.op == "phase") {
    line = Pad("phase", 10) + "== " + e.Text("name") + " ==";
  } else if (e.op == "dispatch") {
    line = Pad("dispatch", 10) + e.Text("name") + " [" + e.Text("world") + "] round " +
           std::to_string(e.Num("round")) + "  file " + e.Text("file");
  } else if (e.op == "not-dispatched") {
    line = Pad("dispatch", 10) + e.Text("name") + " [" + e.Text("world") + "] NOT DISPATCHED: " + e.Text("reason") +
           "  file " + e.Text("file");
  } else if (e.op == "end") {
    line = Pad("end", 10) + e.Text("outcome");
    if (e.Find("why")) line += "  (" + e.Text("why") + ")";
  } else {
    line = OpColumn(e.op) + OtherFields(e, {});
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // The fault is added after the trailing spaces are trimmed, so an access with an empty role does
  // not leave a wide gap before it.
  if (!e.fault.empty()) line += "  FAULT: " + e.fault;
  return line;
}

std::string TraceDecoder::Prefix(const sim::Event& e) {
  // The space inside each padded text keeps the columns apart even when a number outgrows its
  // column: "#12" fills six characters, while "#123456" still ends in a space.
  return Pad("#" + std::to_string(e.seq) + " ", 6) + Pad(Hex(e.tsc) + " ", 12);
}

void WriteReadableTrace(const sim::Platform& platform, std::ostream& out) {
  // The decoder is given a pointer to names, which therefore has to outlive it. One decoder serves
  // the whole trace, because the PM index selected by one event explains a later one.
  AddressNames names(platform);
  TraceDecoder d(platform.machine, &names);
  for (const sim::Event& e : platform.trace.Events()) out << d.Prefix(e) << d.Line(e) << '\n';
}

// Each entry gives a name, the place whose address the record starts at, the byte offset in the
// record and the width in bytes. The part of the name up to the dot is also the prefix by which
// WriteRecord picks the fields of one record, so the two must agree.
const std::vector<RecordField>& RecordFields() {
// The two boot-script records have the same layout and differ only in name prefix and place. One
// list for both keeps their offsets from drifting apart.
#define SMMRESET_BOOT_SCRIPT_FIELDS(prefix, place)                                                        \
  {prefix ".table", place, 0, 8}, {prefix ".length", place, 8, 4}, {prefix ".pages", place, 0xC, 2},        \
      {prefix ".in-smm", place, 0xE, 1}, {prefix ".at-runtime", place, 0xF, 1},                             \
      {prefix ".boot-time-length", place, 0x10, 4}, {prefix ".smm-locked", place, 0x14, 1},                 \
      {prefix ".saving", place, 0x15, 1}
  static const std::vector<RecordField> fields = {
      {"s3-save.boot-script-locked", "s3-save-record", 0, 1},
      {"s3-save.table-closed", "s3-save-record", 1, 1},
      {"s3-save.table", "s3-save-record", 8, 8},
      SMMRESET_BOOT_SCRIPT_FIELDS("boot-script", "boot-script-record"),
      SMMRESET_BOOT_SCRIPT_FIELDS("boot-script-smm", "boot-script-smm-record"),
  };
#undef SMMRESET_BOOT_SCRIPT_FIELDS
  return fields;
}

// The pointer leads into the static table, so it stays valid and the caller does not own it. An
// unknown name gives NULL.
const RecordField* FindRecordField(const std::string& name) {
  for (const RecordField& f : RecordFields())
    if (name == f.name) return &f;
  return nullptr;
}

// Backend is "post-stream", "serial" or "debugger"; any other name gives empty text, the same as a
// backend that received nothing.
std::string DebugText(const sim::Machine& machine, const std::string& backend) {
  std::string s;
  if (backend == "post-stream") {
    for (const std::string& m : machine.PostMessages()) s += m;
    // A message still open when the run ended is added after the finished ones, so text cut off in
    // the middle is not lost.
    if (machine.PostMessageOpen()) s += machine.PostPartial();
  } else if (backend == "serial") {
    // The cast is there to call the UART accessors through a const machine; only their text is
    // taken. Text from the I/O port comes before that from the memory-mapped one, whatever order
    // they were written in.
    sim::Machine& m = const_cast<sim::Machine&>(machine);
    s = m.IoUart().Text() + m.MmioUart().Text();
  } else if (backend == "debugger") {
    for (const sim::DebuggerTrapRecord& t : machine.DebuggerTraps()) s += t.Text();
  }
  return s;
}

// Follows the driver's linked list through simulated memory, where a pointer may be stale or
// damaged. On a bad link it returns the boxes gathered so far and sets *problem, so a caller has
// to look at both. Without a registry the result is empty and *problem is not touched.
std::vector<sim::LockBoxView> LockBoxes(const sim::Platform& platform, std::string* problem) {
  std::vector<sim::LockBoxView> boxes;
  auto fail = [&](const std::string& why) {
    if (problem) *problem = why;
    return boxes;
  };
  const uint64_t context = sim::LockBoxRegistryAddress(platform.firmware);
  if (!context) return boxes;
  auto unloaded = [&](uint64_t addr) {
    const size_t copy = platform.UnloadedCopyAt(addr);
    return copy ? " lies in unloaded copy " + std::to_string(copy) : std::string();
  };
  // This test has to come before the read: the pages of an unloaded copy are inaccessible, and
  // host code reading them would fault. The same order holds for the list head and for each link
  // below.
  if (!unloaded(context).empty()) return fail("the registry context" + unloaded(context));
  std::vector<uint8_t> b;
  if (!scenario::ReadSimMemory(platform, context, 16, &b)) return fail("the registry context is not readable");
  auto u64 = [](const std::vector<uint8_t>& v, size_t off) {
    uint64_t x = 0;
    for (size_t i = 8; i-- > 0;) x = (x << 8) | v[off + i];
    return x;
  };
  // The context holds a pointer to the list head in its second eight bytes. The head is a separate
  // pair of links, so it needs a read of its own.
  const uint64_t head = u64(b, 8);
  if (!unloaded(head).empty()) return fail("the list head" + unloaded(head));
  if (!scenario::ReadSimMemory(platform, head, 16, &b)) return fail("the list head is not readable");
  // The links sit inside the record, in its last 16 bytes: 0x38 + 16 = 72. A link's address
  // therefore has to be moved back by 0x38 to reach the start of its record.
  constexpr uint64_t LinkOffset = 0x38, RecordSize = 72;
  // The first link comes from offset 0 of the head. After that b holds a whole record, and the
  // next link is at LinkOffset in it, so the body must leave b unchanged once the record is read.
  // The list is circular and ends when it comes back to the head.
  for (uint64_t link = u64(b, 0); link != head; link = u64(b, LinkOffset)) {
    // A damaged list may loop without passing the head again. A list of exactly 4096 boxes still
    // ends normally, since the loop condition is tested first.
    if (boxes.size() >= 4096) return fail("the list does not end");
    if (!unloaded(link).empty()) return fail("a link of the list" + unloaded(link));
    // A link below 0x38, such as a NULL one, would wrap around to a huge address in the
    // subtraction; the first test stops that before the read.
    if (link < LinkOffset || !scenario::ReadSimMemory(platform, link - LinkOffset, RecordSize, &b))
      return fail("a link of the list is not readable: " + Hex(link));
    sim::LockBoxView v;
    v.record = link - LinkOffset;
    v.signature = u64(b, 0);
    std::memcpy(&v.guid, b.data() + 8, sizeof v.guid);
    v.buffer = u64(b, 0x18);
    v.length = u64(b, 0x20);
    v.attributes = u64(b, 0x28);
    v.smram_copy = u64(b, 0x30);
    std::vector<uint8_t> data;
    // Contents are fetched up to 1 MiB, so a damaged length cannot ask for a huge buffer. A box
    // whose contents are too long or unreadable is still listed, with empty data.
    if (v.length <= (1u << 20) && scenario::ReadSimMemory(platform, v.smram_copy, v.length, &data))
      v.data = std::move(data);
    boxes.push_back(std::move(v));
  }
  return boxes;
}

namespace {

// Reads a little-endian number of up to eight bytes: the bytes 34 12 give 0x1234. Bytes past the
// end of the buffer count as 0, so a short buffer gives a smaller number and no read out of range.
uint64_t Le(const std::vector<uint8_t>& b, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | (off + i < b.size() ? b[off + i] : 0);
  return v;
}

// The whole value is compared, not its bits: a combination such as 3 is printed as a bare number.
std::string AttributesText(uint64_t a) {
  std::string s = Hex(a);
  if (a == 1) s += " (RESTORE_IN_PLACE)";
  else if (a == 2) s += " (RESTORE_IN_S3_ONLY)";
  else if (a == 0) s += " (none)";
  return s;
}

// The error stop's POST writes: the code, then the cycle of six values.
void WritePostDisplay(const sim::Platform& p, std::ostream& out) {
  out << "POST display:  " << Hex(p.machine.PostDisplay(), 8) << '\n';
  const std::vector<sim::Event>& events = p.trace.Events();
  for (size_t i = 0; i < events.size(); i++) {
    const sim::Event& e = events[i];
    // The write of 0xDEAD to port 0xE0 marks the start of an error stop, and each one in the trace
    // gets its own entry.
    if (e.op != "io-write" || e.Num("port") != 0xE0 || e.Num("value") != 0xDEAD) continue;
    std::vector<uint32_t> shown;
    for (size_t j = i + 1; j < events.size(); j++) {
      const sim::Event& w = events[j];
      // The next write to port 0xE0, whatever its value, ends this stop's share of the display
      // writes, so two stops are not mixed. Narrower writes to port 0x80 are not counted as
      // displayed values.
      if (w.op == "io-write" && w.Num("port") == 0xE0) break;
      if (w.op == "io-write" && w.Num("port") == 0x80 && w.Num("width") == 32)
        shown.push_back(static_cast<uint32_t>(w.Num("value")));
    }
    if (shown.empty()) continue;
    out << "  error stop:  code " << Hex(shown[0], 8);
    if (shown.size() == 1) {
      out << " (ErrorStop returned: no cycle)\n";
      continue;
    }
    out << ", then the display cycled";
    for (size_t k = 1; k < shown.size() && k <= 6; k++) out << ' ' << Hex(shown[k], 8);
    // The first value is the code and does not belong to the cycle. With 14 values, (14 - 1) / 6
    // gives 2 full cycles, and the 13th cycle value is an unfinished third. Only the first six are
    // printed, since later ones are taken as repeats.
    const size_t cycles = (shown.size() - 1) / 6;
    out << " (" << cycles << " full cycle" << (cycles == 1 ? "" : "s") << " of six, 2.5 s each value)\n";
  }
}

// " (in unloaded copy N)" when addr lies in a copy that was unloaded: the
// summary never reads there (the pages fault), it says so instead.
std::string InUnloadedCopy(const sim::Platform& p, uint64_t addr) {
  const size_t copy = p.UnloadedCopyAt(addr);
  return copy ? " (in unloaded copy " + std::to_string(copy) + ", not read)" : "";
}

// Prints one shared record field by field from simulated memory, as the RecordFields table
// describes it. Prefix includes the dot. An address of 0 is reported as not published, and the
// first unreadable field ends the record.
void WriteRecord(const scenario::RunResult& run, const char* title, const char* place, const char* prefix,
                 std::ostream& out) {
  uint64_t addr = 0;
  scenario::PlaceAddress(run, place, &addr);
  out << "  " << title << ": ";
  if (addr == 0) {
    out << "not published\n";
    return;
  }
  const sim::Firmware& fw = run.platform->firmware;
  out << "at " << Hex(addr) << (fw.InSmram(addr, 1) ? " (SMRAM)" : "");
  if (std::string unloaded = InUnloadedCopy(*run.platform, addr); !unloaded.empty()) {
    out << unloaded << '\n';
    return;
  }
  out << '\n';
  for (const RecordField& f : RecordFields()) {
    std::string n = f.name;
    // The dot in the prefix tells the two boot-script records apart: "boot-script." takes
    // "boot-script.table" but not "boot-script-smm.table", which has a '-' where the dot should
    // be. The second test asks that the prefix end at the name's first dot.
    if (n.rfind(prefix, 0) != 0 || n.find('.') != std::string(prefix).size() - 1) continue;
    std::vector<uint8_t> b;
    if (!scenario::ReadSimMemory(*run.platform, addr + f.offset, f.width, &b)) {
      out << "    (not readable)\n";
      return;
    }
    uint64_t v = Le(b, 0, f.width);
    std::string extra;
    if (n == "s3-save.table" && v) {
      // The pointer is only looked up in the firmware's record of freed memory; what it points to
      // is not read.
      extra = fw.IsFreedMemory(v) ? "  (freed)" : "";
    }
    out << "    " << Pad(n.substr(std::string(prefix).size()), 20) << (f.width == 1 ? std::to_string(v) : Hex(v))
        << extra << '\n';
  }
}

void WriteHeapRegistry(const scenario::RunResult& run, AddressNames& names, std::ostream& out) {
  uint64_t addr = 0;
  scenario::PlaceAddress(run, "heap-registry", &addr);
  out << "  heap registry: ";
  if (addr == 0) {
    out << "not installed\n";
    return;
  }
  if (std::string unloaded = InUnloadedCopy(*run.platform, addr); !unloaded.empty()) {
    // The number of events is passed as the moment, so the address is named as things stood at the
    // end of the trace, not at some earlier event.
    out << "at " << names.Text(addr, run.platform->trace.Events().size()) << unloaded << '\n';
    return;
  }
  std::vector<uint8_t> b;
  // These 24 bytes are the version followed by the two links of the list head.
  if (!scenario::ReadSimMemory(*run.platform, addr, 24, &b)) {
    out << "at " << names.Text(addr, run.platform->trace.Events().size()) << " (not readable)\n";
    return;
  }
  out << "at " << names.Text(addr, run.platform->trace.Events().size()) << ", version " << Le(b, 0, 8) << '\n';
  // The head is embedded in the registry itself, eight bytes in, so the walk ends at that address.
  // In LockBoxes the context holds a pointer to the head instead.
  const uint64_t head = addr + 8;
  uint64_t link = Le(b, 8, 8);
  unsigned n = 0;
  // The bound of 64 ends the walk on a list that never comes back to its head; nodes beyond it are
  // not shown.
  while (link != head && n < 64) {
    std::vector<uint8_t> node;
    if (std::string unloaded = InUnloadedCopy(*run.platform, link); !unloaded.empty()) {
      out << "    (list broken at " << Hex(link) << unloaded << ")\n";
      return;
    }
    // Only the 0x20 bytes in front of the buffer are read. The contents begin right after them,
    // and just their address is printed.
    if (!scenario::ReadSimMemory(*run.platform, link, 0x20, &node)) {
      out << "    (list broken at " << Hex(link) << ")\n";
      return;
    }
    out << "    buffer handle " << Hex(Le(node, 0x14, 4)) << ", size " << Hex(Le(node, 0x18, 4)) << ", kind "
        << Le(node, 0x1C, 1) << ", import flag " << Le(node, 0x1D, 1) << ", contents at " << Hex(link + 0x20)
        << '\n';
    link = Le(node, 0, 8);
    n++;
  }
  if (n == 0) out << "    no buffers\n";
}

}  // namespace

// Reports on a run that is over, reading the platform without stepping it or writing the end
// event. A result without a platform prints nothing. Sections that find nothing mostly say so,
// which lets a reader tell an empty result from one not looked for.
void WriteSummary(const scenario::RunResult& run, std::ostream& out) {
  if (!run.platform) return;
  const sim::Platform& p = *run.platform;
  AddressNames names(p);
  const sim::Outcome outcome = p.Result();
  out << "\nscenario:      " << run.scenario << '\n';
  out << "engine:        " << sim::EngineKindName(run.engine) << '\n';
  for (const sim::LoadedCopy& c : p.Copies()) {
    // Only the first copy that has trap text is shown. A copy that was unloaded or could not be
    // loaded has no DriverCopy to ask, hence the test for NULL.
    if (!c.copy || c.copy->Traps().empty()) continue;
    out << "traps:         " << c.copy->Traps() << '\n';
    break;
  }
  out << "outcome:       " << sim::OutcomeName(outcome);
  if (!p.StopReason().empty()) out << " (" << p.StopReason() << ")";
  // A fetch the SMRAM lock refused ended the run: the function it was.
  const std::vector<sim::SmramAccess>& refused = p.firmware.SmramAccesses();
  // Only the last access is looked at, because a refused fetch ends the run and nothing can follow
  // it. The symbol is looked up as of that access's own event.
  if (outcome == sim::Outcome::Fault && !refused.empty() && refused.back().answer == "fault") {
    const std::string symbol = names.Symbol(refused.back().address, refused.back().seq);
    if (!symbol.empty()) out << ", fetching " << symbol;
  }
  out << '\n';
  out << "image status:  ";
  if (p.Copies().empty()) out << "no copy loaded";
  for (size_t i = 0; i < p.Copies().size(); i++) {
    const sim::LoadedCopy& c = p.Copies()[i];
    if (i) out << ", ";
    // A status counts only when the entry returned. A load error comes next, and what remains is
    // an entry that was stopped or never started.
    if (c.returned) out << StatusName(c.status) << (c.unloaded ? ", unloaded" : "");
    else if (!c.error.empty()) out << "not loaded: " << c.error;
    else out << "none (the entry did not return)";
    if (p.Copies().size() > 1) out << " (copy " << i + 1 << ")";
  }
  out << '\n';
  // The status starts as EFI_SUCCESS, so a run that made no reset call prints nothing here.
  if (EfiError(p.ResetLocateStatus()))
    out << "reset call:    SmmResetProtocol not found (" << StatusName(p.ResetLocateStatus()) << ")\n";
  WritePostDisplay(p, out);

  out << "debug text:\n";
  for (const char* b : {"post-stream", "serial", "debugger"}) {
    std::string t = DebugText(p.machine, b);
    out << "  " << Pad(std::string(b) + ":", 13) << (t.empty() ? "(nothing)" : Quoted(t)) << '\n';
  }

  std::string problem;
  std::vector<sim::LockBoxView> boxes = LockBoxes(p, &problem);
  uint64_t registry = sim::LockBoxRegistryAddress(p.firmware);
  out << "lock boxes:    " << boxes.size();
  if (registry) out << " (registry at " << names.Text(registry, p.trace.Events().size()) << ")";
  else out << " (no registry)";
  // The problem is printed beside the count because the boxes found before the list broke are
  // still listed below.
  if (!problem.empty()) out << " (" << problem << ")";
  out << '\n';
  for (const sim::LockBoxView& b : boxes) {
    out << "  " << sim::GuidName(b.guid) << " {" << sim::GuidRegistryForm(b.guid) << "}\n"
        << "    length " << Hex(b.length) << ", attributes " << AttributesText(b.attributes) << ", buffer "
        << Hex(b.buffer) << ", SMRAM copy " << Hex(b.smram_copy) << '\n';
  }

  out << "shared records:\n";
  WriteRecord(run, "QelS3LibPrivateData", "s3-save-record", "s3-save.", out);
  WriteRecord(run, "BootScriptPrivateData (outside SMM)", "boot-script-record", "boot-script.", out);
  WriteRecord(run, "BootScriptPrivateData (SMRAM)", "boot-script-smm-record", "boot-script-smm.", out);
  WriteHeapRegistry(run, names, out);

  // What the firmware noted as holes on a real machine: SMM code calling
  // out after the lock, DXE code reaching into SMRAM.
  const std::vector<sim::Callout>& callouts = p.firmware.Callouts();
  const std::vector<sim::SmramAccess>& accesses = p.firmware.SmramAccesses();
  // Each is a hazard on a platform that locks SMRAM; the README's platform
  // requirement it comes from is cited with the events it covers.
  std::vector<std::pair<std::string, std::string>> hazards;  // requirement, "#12 #40"
  // Collects event numbers under each requirement in the order first met: events 12 and 40 under
  // one requirement become "#12 #40". A vector searched from the front keeps that order, which a
  // sorted map would not.
  auto cite = [&](const std::string& requirement, uint64_t seq) {
    for (auto& [r, events] : hazards)
      if (r == requirement) return void(events += " #" + std::to_string(seq));
    hazards.push_back({requirement, "#" + std::to_string(seq)});
  };
  auto write_hazards = [&] {
    for (const auto& [requirement, events] : hazards)
      out << "  hazard where SMRAM is locked: README, Platform requirements, \"" << requirement << "\": " << events
          << '\n';
    // The list is shared by the callouts and the SMRAM accesses. Clearing it here keeps the first
    // section's events out of the second.
    hazards.clear();
  };
  out << "SMM callouts:  " << callouts.size() << (callouts.empty() ? "" : " (SMM code calling outside SMRAM after SMM ready-to-lock)") << '\n';
  for (size_t i = 0; i < callouts.size(); i++) {
    if (i < 20)
      out << "  HAZARD #" << callouts[i].seq << ": " << callouts[i].service << " (" << callouts[i].kind << ")  in "
          << callouts[i].path << '\n';
    // Callouts past the 20 printed are still cited, so the requirement line names all the events
    // it covers.
    cite("The PCD protocol in the SMM database", callouts[i].seq);
  }
  if (callouts.size() > 20) out << "  ... " << callouts.size() - 20 << " more\n";
  write_hazards();
  out << "SMRAM from DXE: " << accesses.size() << " (DXE code reaching into SMRAM after SMM ready-to-lock; smram-lock "
      << sim::SmramLockName(p.firmware.GetSmramLock()) << ")\n";
  for (size_t i = 0; i < accesses.size(); i++) {
    const sim::SmramAccess& a = accesses[i];
    if (i < 20)
      out << "  HAZARD #" << a.seq << ": " << a.kind << " at " << names.Text(a.address, a.seq)
          << (a.kind == "write" ? ", " + std::to_string(a.size) + (a.size == 1 ? " byte changed" : " bytes changed")
                                : std::string())
          << ", " << a.what << (a.answer.empty() ? "" : ", " + a.answer) << "  in " << a.path << '\n';
    // Running the hand-off's code and writing its record need SMRAM open to
    // DXE; the reads of the driver's data and the arguments are the others.
    cite(a.kind == "code" || a.kind == "write" ? "SMRAM open to DXE code until ready-to-boot"
                                               : "Every other DXE access to SMRAM the design makes",
         a.seq);
  }
  if (accesses.size() > 20) out << "  ... " << accesses.size() - 20 << " more\n";
  write_hazards();

  const std::vector<sim::SmmMessage>& messages = p.firmware.Messages();
  out << "SMM messages:  " << messages.size() << '\n';
  for (const sim::SmmMessage& m : messages) {
    out << "  " << sim::GuidName(m.guid) << ", size " << m.size << (m.handled ? ", handled" : ", not handled")
        << '\n';
    // The fields read below end with eight bytes at 0x20, so 0x28 = 40 bytes are needed. Le would
    // turn missing bytes into zeros, and without this test a short message would show values it
    // never held.
    if (m.bytes.size() >= 40 && sim::GuidEqual(m.guid, guids::S3SaveCommunication)) {
      out << "    MessageLength " << Le(m.bytes, 0x10, 8) << ", command " << Le(m.bytes, 0x18, 4) << ", reserved "
          << Le(m.bytes, 0x1C, 4) << ", QelS3LibPrivateData " << Hex(Le(m.bytes, 0x20, 8)) << '\n';
    }
  }
}

}  // namespace report
