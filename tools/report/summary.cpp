// The summary of a run's end state, one function per section.
#include "tools/report/summary.h"

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "s3/qel_s3_save.h"
#include "sim/firmware/guid_names.h"
#include "sim/trace/hex.h"
#include "tools/platform/debug_text.h"
#include "tools/platform/memory_walkers.h"
#include "tools/platform/platform_memory.h"
#include "tools/platform/status_names.h"
#include "tools/report/event_decoder.h"
#include "tools/report/hazards.h"
#include "tools/report/report_text.h"
#include "tools/report/summary_time.h"
#include "tools/report/symbols.h"
#include "tools/scenario/record_fields.h"
#include "uefi/guids.h"

namespace report {
namespace {

using sim::HexNumber;
// Builds the text summary of a run from the platform's end state, its simulated memory and its
// trace. WriteSummary has each section append plain lines and tone marks to one string stream, and
// only at the end does WriteLines wrap and paint the whole, so sections need not care about width
// or colour. The sections that name addresses share one AddressNames. Records are looked up by
// place, where address 0 means there is none, and a record inside an unloaded copy is reported
// without being read.
constexpr sim::HexLetters Upper = sim::HexLetters::Upper;

// Reads a little-endian value from the highest byte down: bytes 34 12 with width 2 give 0x12, then
// 0x1234. Bytes past the end of the buffer count as zero.
uint64_t Le(const std::vector<uint8_t>& b, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | (off + i < b.size() ? b[off + i] : 0);
  return v;
}

// The value is compared whole, not bit by bit, so 3 prints as a bare number.
std::string AttributesText(uint64_t a) {
  std::string s = HexNumber(a, 0, Upper);
  if (a == 1) s += " (RESTORE_IN_PLACE)";
  else if (a == 2) s += " (RESTORE_IN_S3_ONLY)";
  else if (a == 0) s += " (none)";
  return s;
}

// " (in unloaded copy N)" when addr lies in a copy that was unloaded: the
// summary never reads there (the pages fault), it says so instead.
std::string UnloadedCopyText(size_t copy) {
  // Copy numbers start at 1; 0 means the address is in no unloaded copy and yields no text.
  return copy ? " (in unloaded copy " + std::to_string(copy) + ", not read)" : "";
}
std::string InUnloadedCopy(const sim::Platform& p, uint64_t addr) { return UnloadedCopyText(p.UnloadedCopyAt(addr)); }

// The scenario, the engine and the image engine's traps.
void WriteRunHeader(const scenario::RunResult& run, std::ostream& out) {
  const sim::Platform& p = *run.platform;
  out << "\nscenario:      " << Escaped(run.scenario) << '\n';
  out << "engine:        " << sim::EngineKindName(run.engine) << '\n';
  // The first copy that reports traps speaks for the run, so the line appears at most once.
  for (const sim::LoadedCopy& c : p.Copies()) {
    if (!c.copy || c.copy->Traps().empty()) continue;
    out << "traps:         " << c.copy->Traps() << '\n';
    break;
  }
}

// The outcome, last, where a reader's eye lands.
void WriteOutcome(const sim::Platform& p, AddressNames& names, std::ostream& out) {
  const sim::Outcome outcome = p.Result();
  out << "outcome:       " << Toned(OutcomeTone(sim::OutcomeName(outcome)), sim::OutcomeName(outcome));
  if (!p.StopReason().empty()) out << " (" << Escaped(p.StopReason()) << ")";
  // A fetch the SMRAM lock refused ended the run: the function it was.
  const std::vector<sim::SmramAccess>& refused = p.firmware.SmramAccesses();
  // The list holds allowed accesses too, so the last one counts only if its answer was a fault and
  // the run itself ended in one.
  if (outcome == sim::Outcome::Fault && !refused.empty() && refused.back().answer == "fault") {
    const std::string symbol = names.Symbol(refused.back().address, refused.back().seq);
    if (!symbol.empty()) out << ", fetching " << symbol;
  }
  out << '\n';
}

// What each copy's entry returned, and whether the reset protocol was found.
void WriteImageStatus(const sim::Platform& p, std::ostream& out) {
  out << "image status:  ";
  if (p.Copies().empty()) out << "no copy loaded";
  // A volume may hold thousands of files: the first few copies, then a count.
  constexpr size_t NamedCopies = 8;
  for (size_t i = 0; i < p.Copies().size() && i < NamedCopies; i++) {
    const sim::LoadedCopy& c = p.Copies()[i];
    if (i) out << ", ";
    if (c.returned) out << sim::StatusName(c.status) << (c.unloaded ? ", unloaded" : "");
    else if (!c.error.empty()) out << "not loaded: " << c.error;
    else out << "none (the entry did not return)";
    if (p.Copies().size() > 1) {
      // The module by its user-interface name, as the copy's load event gives it.
      std::string module;
      // LoadedObject numbers copies from 1 while i starts at 0. With no break, the last matching
      // object gives the name.
      for (const sim::LoadedObject& o : p.LoadedObjects())
        if (o.copy == i + 1) module = o.module;
      out << " (" << (module.empty() ? "" : module + ", ") << "copy " << i + 1 << ")";
    }
  }
  if (p.Copies().size() > NamedCopies) out << ", and " << p.Copies().size() - NamedCopies << " more copies";
  out << '\n';
  if (EfiError(p.ResetLocateStatus()))
    out << "reset call:    SmmResetProtocol not found (" << sim::StatusName(p.ResetLocateStatus()) << ")\n";
}

// The error stop's POST writes: the code, then the cycle of six values.
void WritePostDisplay(const sim::Platform& p, std::ostream& out) {
  out << "POST display:  " << HexNumber(p.machine.PostDisplay(), 8, Upper) << '\n';
  const std::vector<sim::Event>& events = p.trace.Events();
  for (size_t i = 0; i < events.size(); i++) {
    const sim::Event& e = events[i];
    // A write of 0xDEAD to port 0xE0 marks the start of an error stop; a run can show several,
    // each with its own line.
    if (e.op != "io-write" || e.Num("port") != 0xE0 || e.Num("value") != 0xDEAD) continue;
    std::vector<uint32_t> shown;
    // Gathers the 32-bit writes to port 0x80 up to the next write to port 0xE0, whatever its
    // value, so that one stop's values do not run into the next.
    for (size_t j = i + 1; j < events.size(); j++) {
      const sim::Event& w = events[j];
      if (w.op == "io-write" && w.Num("port") == 0xE0) break;
      if (w.op == "io-write" && w.Num("port") == 0x80 && w.Num("width") == 32)
        shown.push_back(static_cast<uint32_t>(w.Num("value")));
    }
    if (shown.empty()) continue;
    out << "  error stop:  code " << HexNumber(shown[0], 8, Upper);
    if (shown.size() == 1) {
      out << " (ErrorStop returned: no cycle)\n";
      continue;
    }
    out << ", then the display cycled";
    for (size_t k = 1; k < shown.size() && k <= 6; k++) out << ' ' << HexNumber(shown[k], 8, Upper);
    // The first value is the code and is left out of the count: 14 values make 13 / 6 = 2 full
    // cycles, with one value over. Fewer than six after the code give 0.
    const size_t cycles = (shown.size() - 1) / 6;
    out << " (" << cycles << " full cycle" << (cycles == 1 ? "" : "s") << " of six, 2.5 s each value)\n";
  }
}

// Each back-end's text; those with nothing share one line.
void WriteDebugText(const sim::Platform& p, std::ostream& out) {
  std::string silent;
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* b : {"post-stream", "serial", "debugger"}) {
    std::string t = sim::DebugText(p.machine, b);
    if (t.empty()) silent += std::string(silent.empty() ? "" : ", ") + b;
    else texts.emplace_back(b, t);
  }
  out << "debug text:    " << (texts.empty() ? "nothing (" + silent + ")" : std::string()) << '\n';
  if (texts.empty()) return;
  // The longest label, "post-stream:", has 12 characters, so 13 leaves one space and, after the
  // two-space indent, lines the text up with the 15-column section labels.
  for (const auto& [b, t] : texts) out << "  " << Pad(b + ":", 13) << Quoted(t) << '\n';
  if (!silent.empty()) out << "  nothing on   " << silent << '\n';
}

void WriteLockBoxes(const sim::Platform& p, AddressNames& names, std::ostream& out) {
  std::string problem;
  // A problem met on the walk does not hide the boxes it returned: the count, the problem and the
  // boxes are all printed.
  std::vector<sim::LockBoxView> boxes = sim::WalkLockBoxes(p, &problem);
  uint64_t registry = sim::LockBoxRegistryAddress(p.firmware);
  out << "lock boxes:    " << boxes.size();
  // The number of events stands where a sequence number goes, so the address is named as of the
  // end of the run.
  if (registry) out << " (registry at " << names.Text(registry, p.trace.Events().size()) << ")";
  else out << " (no registry)";
  if (!problem.empty()) out << " (" << problem << ")";
  out << '\n';
  for (const sim::LockBoxView& b : boxes) {
    // A box the project names goes by its name alone; the trace has its GUID.
    out << "  " << sim::GuidName(b.guid) << ": length "
        << HexNumber(b.length, 0, Upper) << ", attributes " << AttributesText(b.attributes) << ", buffer "
        << HexNumber(b.buffer, 0, Upper) << ", SMRAM copy " << HexNumber(b.smram_copy, 0, Upper) << '\n';
  }
}

// One shared record at its place, field by field.
void WriteRecord(const scenario::RunResult& run, const char* title, const char* place, const char* prefix,
                 std::ostream& out) {
  // The lookup's result is not checked; an address still 0 afterwards is what means "not
  // published".
  uint64_t addr = 0;
  scenario::PlaceAddress(run, place, &addr);
  out << "  " << title << ": ";
  if (addr == 0) {
    out << "not published\n";
    return;
  }
  const sim::Firmware& fw = run.platform->firmware;
  out << "at " << HexNumber(addr, 0, Upper) << (fw.InSmram(addr, 1) ? " (SMRAM)" : "");
  // This must come before the field reads below, since an unloaded copy's pages fault.
  if (std::string unloaded = InUnloadedCopy(*run.platform, addr); !unloaded.empty()) {
    out << unloaded << '\n';
    return;
  }
  out << '\n' << "   ";
  // The first field gets one space, which with the three already written makes a four-column
  // indent; later fields get a comma.
  const char* separator = " ";
  for (const scenario::RecordField& f : scenario::RecordFields()) {
    std::string n = f.name;
    // Keeps the fields whose name starts with the prefix and whose first dot is the one ending it.
    // For "s3-save." that dot is at index 7, so "s3-save.table" passes; "boot-script-smm." names
    // do not match "boot-script.".
    if (n.rfind(prefix, 0) != 0 || n.find('.') != std::string(prefix).size() - 1) continue;
    std::vector<uint8_t> b;
    // Fields already printed stay on the line when a later one cannot be read.
    if (!sim::ReadSimMemory(*run.platform, addr + f.offset, f.width, &b)) {
      out << " (not readable)\n";
      return;
    }
    uint64_t v = Le(b, 0, f.width);
    std::string extra;
    // Only a nonzero table pointer is checked against freed memory; 0 is printed as it is.
    if (n == "s3-save.table" && v) {
      extra = fw.IsFreedMemory(v) ? " (freed)" : "";
    }
    out << separator << n.substr(std::string(prefix).size()) << ' '
        << (f.width == 1 ? std::to_string(v) : HexNumber(v, 0, Upper)) << extra;
    separator = ", ";
  }
  out << '\n';
}

void WriteHeapRegistry(const scenario::RunResult& run, AddressNames& names, std::ostream& out) {
  uint64_t addr = 0;
  scenario::PlaceAddress(run, "heap-registry", &addr);
  out << "  heap registry: ";
  if (addr == 0) {
    out << "not installed\n";
    return;
  }
  using Stop = sim::HeapRegistryWalk::Stop;
  const sim::HeapRegistryWalk walk = sim::WalkHeapRegistry(*run.platform, addr);
  out << "at " << names.Text(addr, run.platform->trace.Events().size());
  // Both stops on the interface itself are handled before the version is printed, because nothing
  // was read from it in those cases.
  if (walk.interface_stop == Stop::InUnloadedCopy) {
    out << UnloadedCopyText(walk.unloaded_copy) << '\n';
    return;
  }
  if (walk.interface_stop == Stop::Unreadable) {
    out << " (not readable)\n";
    return;
  }
  out << ", version " << walk.version << '\n';
  for (const sim::HeapBufferView& b : walk.buffers) {
    out << "    buffer handle " << HexNumber(b.handle, 0, Upper) << ", size " << HexNumber(b.size, 0, Upper)
        << ", kind " << b.kind << ", import flag " << b.import_flag << ", contents at "
        << HexNumber(b.contents, 0, Upper) << '\n';
  }
  // Buffers found before the break have been listed above. Returning here keeps a list broken at
  // its first link from also being called empty.
  if (walk.list_stop != Stop::None) {
    out << "    (list broken at " << HexNumber(walk.broken_at, 0, Upper)
        << (walk.list_stop == Stop::InUnloadedCopy ? UnloadedCopyText(walk.unloaded_copy) : "") << ")\n";
    return;
  }
  if (walk.buffers.empty()) out << "    no buffers\n";
}

void WriteSharedRecords(const scenario::RunResult& run, AddressNames& names, std::ostream& out) {
  out << "shared records:\n";
  WriteRecord(run, "QelS3LibPrivateData", "s3-save-record", "s3-save.", out);
  WriteRecord(run, "BootScriptPrivateData (outside SMM)", "boot-script-record", "boot-script.", out);
  WriteRecord(run, "BootScriptPrivateData (SMRAM)", "boot-script-smm-record", "boot-script-smm.", out);
  WriteHeapRegistry(run, names, out);
}

// The messages sent to SMM handlers; the S3-save hand-off decoded.
void WriteSmmMessages(const sim::Platform& p, std::ostream& out) {
  const std::vector<sim::SmmMessage>& messages = p.firmware.Messages();
  out << "SMM messages:  " << messages.size() << '\n';
  for (const sim::SmmMessage& m : messages) {
    out << "  " << sim::GuidName(m.guid) << ", size " << m.size << (m.handled ? ", handled" : ", not handled")
        << '\n';
    // The size test guards the copy below; a longer message is decoded from its leading bytes.
    // Copying into a local avoids relying on the byte vector's alignment.
    if (m.bytes.size() >= sizeof(S3SaveCommunicateBuffer) && sim::GuidEqual(m.guid, guids::S3SaveCommunication)) {
      S3SaveCommunicateBuffer message;
      std::memcpy(&message, m.bytes.data(), sizeof message);
      out << "    MessageLength " << message.Header.MessageLength << ", command " << message.Command
          << ", reserved " << message.Reserved << ", QelS3LibPrivateData " << HexNumber(message.PrivateData, 0, Upper)
          << '\n';
    }
  }
}

// The guest instructions each SMM handler ran, when the engine's machine
// counts them (the QEMU engine: real SMM, the ROM's hand-over of each
// service call included).
void WriteSmmInstructions(const sim::Platform& p, AddressNames& names, std::ostream& out) {
  // Zero means that no copy counts instructions; the section is then left out, which also keeps
  // the division below from dividing by zero.
  uint64_t per = 0;
  for (const sim::LoadedCopy& c : p.Copies())
    if (c.copy && c.copy->ClockTicksPerInstruction()) per = c.copy->ClockTicksPerInstruction();
  if (per == 0) return;
  std::string lines;
  // Begin events not yet closed, used as a stack: an end closes the innermost. For begin A, begin
  // B, end, end, the first end belongs to B and the second to A.
  std::vector<const sim::Event*> open;
  for (const sim::Event& e : p.trace.Events()) {
    if (e.op != "handler") continue;
    if (e.Text("edge") == "begin") {
      open.push_back(&e);
      continue;
    }
    // An end with no open begin has no starting time to measure from.
    if (open.empty()) continue;
    // The stack holds pointers into the trace, so this reference stays good after the pop. Popping
    // before the filter below keeps the pairs matched when a handler is skipped.
    const sim::Event& begin = *open.back();
    open.pop_back();
    if (begin.Text("world") != "smm" || begin.Num("function") == 0) continue;  // 0: a model of the platform's
    const std::string symbol = names.Symbol(begin.Num("function"), begin.seq);
    // Clock ticks between begin and end, divided by the ticks per instruction and rounded down:
    // 5000 ticks at 10 each give 500. An outer handler's count includes the handlers nested in it.
    lines += "  " + begin.Text("kind") + ' ' +
             (symbol.empty() ? HexNumber(begin.Num("function"), 0, Upper) : symbol) + ": " +
             std::to_string((e.tsc - begin.tsc) / per) + '\n';
  }
  if (!lines.empty()) out << "SMM handlers:  guest instructions in real SMM (the clock over " << per << ")\n" << lines;
}

}  // namespace

// A run without a platform writes nothing. The section functions, WriteHazards among them,
// dereference the platform unchecked and rely on this test.
void WriteSummary(const scenario::RunResult& run, std::ostream& out, const Style& style) {
  if (!run.platform) return;
  const sim::Platform& p = *run.platform;
  AddressNames names(p);
  std::ostringstream text;
  WriteRunHeader(run, text);
  WriteImageStatus(p, text);
  WritePostDisplay(p, text);
  WriteDebugText(p, text);
  WriteLockBoxes(p, names, text);
  WriteSharedRecords(run, names, text);
  WriteHazards(run, text);
  WriteSmmMessages(p, text);
  WriteSmmInstructions(p, names, text);
  WriteSimulatedTime(p, names, text);
  WriteOutcome(p, names, text);
  WriteLines(text.str(), style, out);
}

}  // namespace report
