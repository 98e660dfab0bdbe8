// The scenario language's parser: words, numbers, GUIDs and the order of
// steps are checked here, before anything runs.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/firmware/firmware.h"
#include "sim/firmware/guid_names.h"
#include "tools/lib/report.h"
#include "tools/lib/scenario.h"

namespace scenario {
namespace {

// Limits on what a scenario may ask the simulator to allocate or fill.
constexpr uint64_t MaxBufferBytes = 1u << 20;
constexpr uint64_t MaxCopies = 16;
// In pages of 4096 bytes, so 256 pages come to 1 MiB.
constexpr uint64_t MaxBootScriptPages = 256;
constexpr uint64_t MaxErrorStopCycles = 100;
// Bounds the sum that Parse keeps over the HOB steps of a script, while MaxBufferBytes bounds a
// single buffer.
constexpr uint64_t MaxHobListBytes = 8u << 20;

// The text has its quotes and escapes already resolved, so the flag is what still tells "5" from 5
// or "*" from * once a line is split.
struct Token {
  std::string text;
  bool quoted = false;  // the token (or its value after '=') was written in quotes
};

class BadInput {
 public:
  std::string message;
};

// Splits a line into tokens; '#' outside quotes ends the line. Quotes may
// open inside a token (key="a b"); escapes \n \r \t \" \\ \xHH.
bool Tokenize(const std::string& line, std::vector<Token>* tokens, std::string* error) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      i++;
      continue;
    }
    if (c == '#') break;
    Token t;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      // A '#' also ends a token it touches: load#x gives the token load, and the outer loop then
      // stops at the same '#'.
      if (line[i] == '#') break;
      if (line[i] != '"') {
        t.text += line[i++];
        continue;
      }
      // Marks the whole token even if the quotes cover a part of it, as in key="a b". An empty
      // pair of quotes still yields a token, with empty text.
      t.quoted = true;
      i++;
      bool closed = false;
      while (i < line.size()) {
        char q = line[i++];
        if (q == '"') {
          closed = true;
          break;
        }
        if (q != '\\') {
          t.text += q;
          continue;
        }
        // A backslash as the last character has nothing to escape; leaving the loop with closed
        // still false reports the text as not closed.
        if (i >= line.size()) break;
        char e = line[i++];
        switch (e) {
          case 'n': t.text += '\n'; break;
          case 'r': t.text += '\r'; break;
          case 't': t.text += '\t'; break;
          case '"': t.text += '"'; break;
          case '\\': t.text += '\\'; break;
          case 'x': {
            auto hex = [](char h) -> int {
              if (h >= '0' && h <= '9') return h - '0';
              if (h >= 'a' && h <= 'f') return h - 'a' + 10;
              if (h >= 'A' && h <= 'F') return h - 'A' + 10;
              return -1;
            };
            // The length test comes first, so that line[i + 1] is read when both digits are there.
            if (i + 1 >= line.size() || hex(line[i]) < 0 || hex(line[i + 1]) < 0) {
              *error = "malformed escape \\x in a quoted text (two hex digits follow \\x)";
              return false;
            }
            // For \x41 this is 4 * 16 + 1 = 65, the letter A.
            t.text += static_cast<char>(hex(line[i]) * 16 + hex(line[i + 1]));
            i += 2;
            break;
          }
          default:
            *error = std::string("unknown escape \\") + e + " in a quoted text";
            return false;
        }
      }
      if (!closed) {
        *error = "a quoted text is not closed";
        return false;
      }
    }
    tokens->push_back(t);
  }
  return true;
}

// Reads the tokens of one step; throws nothing, records the first error.
class Words {
 public:
  // Keeps a reference to the tokens, so they must outlive this object. ParseStep passes 1 as the
  // first index to skip the step's name.
  Words(const std::vector<Token>& tokens, size_t first) : t_(tokens), i_(first) {}

  bool More() const { return i_ < t_.size(); }
  size_t Left() const { return t_.size() - i_; }
  // Needs More() to be true, because the index is not checked.
  const Token& Peek() const { return t_[i_]; }

  std::string Word(const char* what) {
    // The comma operator records the error and then returns an empty text. Number and Guid
    // likewise return zeros, so a caller may read several words in a row and test Ok() once at the
    // end.
    if (!More()) return Fail(std::string("missing ") + what), "";
    return t_[i_++].text;
  }
  uint64_t Number(const char* what, uint64_t max = UINT64_MAX) {
    if (!More()) return Fail(std::string("missing ") + what), 0;
    const std::string& s = t_[i_++].text;
    uint64_t v = 0;
    if (!ParseScenarioNumber(s, &v)) return Fail("malformed number \"" + s + "\" for " + what), 0;
    // The limit itself is allowed: with 0xFF, 255 passes and 256 is refused. The number is
    // consumed either way.
    if (v > max) return Fail(std::string(what) + " " + s + " is too large (at most " + Hex(max) + ")"), 0;
    return v;
  }
  EFI_GUID Guid(const char* what) {
    EFI_GUID g{};
    if (!More()) return Fail(std::string("missing ") + what), g;
    const std::string& s = t_[i_++].text;
    if (!sim::GuidByName(s, &g))
      Fail("malformed GUID \"" + s + "\" (registry form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX or a known name)");
    return g;
  }
  // Takes the rest of the line, so it has to be the last read of a step. No bytes at all is no
  // error here; callers that need some check for it themselves.
  std::vector<uint8_t> Bytes(const char* what, uint64_t max_count) {
    std::vector<uint8_t> b;
    // Testing ok_ ends the loop at the first malformed byte instead of running on through the rest
    // of the line.
    while (More() && ok_) {
      b.push_back(static_cast<uint8_t>(Number(what, 0xFF)));
      // Checked after the push: with a limit of 2 the third byte fails, and with a limit of 0 the
      // first one does.
      if (b.size() > max_count) {
        Fail("more bytes than the " + std::to_string(max_count) + " the step allows");
        break;
      }
    }
    return b;
  }
  // Does nothing after an earlier failure, since the words left over then are a result of that
  // failure.
  void End() {
    if (ok_ && More()) Fail("unexpected \"" + t_[i_].text + "\"");
  }
  // The first error wins. Later failures often follow from it, and callers rely on this when they
  // keep reading after a bad word.
  void Fail(const std::string& m) {
    if (ok_) error_ = m;
    ok_ = false;
  }
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }

  static std::string Hex(uint64_t v) {
    std::ostringstream o;
    o << "0x" << std::hex << std::uppercase << v;
    return o.str();
  }

 private:
  const std::vector<Token>& t_;
  size_t i_;
  bool ok_ = true;
  std::string error_;
};

// Walks the enum from 0 to TimeLimit, so the outcomes must be contiguous and TimeLimit the last;
// one added after it would be refused as unknown.
bool KnownOutcome(const std::string& name) {
  for (int i = 0; i <= static_cast<int>(sim::Outcome::TimeLimit); i++)
    if (name == sim::OutcomeName(static_cast<sim::Outcome>(i))) return true;
  return false;
}

// The names a protocol step accepts. StepHelpText lists them too, so a new one has to be added in
// both places.
const char* const kProtocols[] = {"smm-base2", "smm-access2", "smm-communication", "sx-dispatch2", "smbus",
                                  "pcd-dxe",   "pcd-smm",     "pcd-others",        "hob-list"};

bool IsPlace(const std::string& name) {
  for (const std::string& p : PlaceNames())
    if (p == name) return true;
  return false;
}

// "PLACE", "PLACE+OFFSET" or an address.
bool ParseWhere(const std::string& s, std::string* place, uint64_t* offset, std::string* error) {
  size_t plus = s.find('+');
  // Without a plus sign, find returned npos and this takes the whole text.
  std::string name = s.substr(0, plus);
  *offset = 0;
  if (plus != std::string::npos && !ParseScenarioNumber(s.substr(plus + 1), offset)) {
    *error = "malformed offset in \"" + s + "\"";
    return false;
  }
  uint64_t address = 0;
  // A plain address is tried when there is no offset, so 0x1000+8 is not a sum: 0x1000 is then
  // looked up as a place name.
  if (plus == std::string::npos && ParseScenarioNumber(s, &address)) {
    // An empty place marks an absolute address, held in *offset. So 0x2000 gives an empty place
    // and 8192, while comm-buffer+0x10 gives the place comm-buffer and 16. Callers test
    // place.empty() to tell the two apart.
    place->clear();
    *offset = address;
    return true;
  }
  if (!IsPlace(name)) {
    *error = "unknown place \"" + name + "\" (an address, or one of:";
    for (const std::string& p : PlaceNames()) *error += " " + p;
    *error += ")";
    return false;
  }
  *place = name;
  return true;
}

// Steps that shape the platform before the driver is loaded.
bool BeforeLoadOnly(StepKind k) {
  switch (k) {
    case StepKind::Engine:
    case StepKind::Setting:
    case StepKind::Smram:
    case StepKind::HobHeap:
    case StepKind::HobGuid:
    case StepKind::HobRaw:
    case StepKind::DebuggerHeader:
    case StepKind::BootScriptRecord:
    case StepKind::S3SaveTable:
    case StepKind::CommBuffer:
    case StepKind::NoCommBuffer:
    case StepKind::ProtocolAbsent:
      return true;
    // A kind added to StepKind ends up here, and Parse then accepts it after a load until it is
    // listed above.
    default:
      return false;
  }
}

// Steps that need a loaded driver.
bool AfterLoadOnly(StepKind k) {
  // Lock-box steps and expectations are not among these, so Parse accepts them before the first
  // load as well.
  return k == StepKind::Phase || k == StepKind::Reset || k == StepKind::ErrorStop;
}

// The word after "expect" picks the kind, and each branch fills the step's general lists (n,
// words, str, bytes, fields) in its own fixed order. Code that runs the step finds the values by
// position, so a change of order here must be made there too.
void ParseExpect(Words& w, Step& s) {
  std::string what = w.Word("what to expect (event, no-event, status, outcome, memory, field, post, debug, "
                            "lockbox, no-lockbox, lockboxes, messages)");
  if (!w.Ok()) return;
  if (what == "event" || what == "no-event") {
    s.kind = what == "event" ? StepKind::ExpectEvent : StepKind::ExpectNoEvent;
    s.str = w.Word("the event's op");
    while (w.Ok() && w.More()) {
      Token t = w.Peek();
      w.Word("");
      size_t eq = t.text.find('=');
      if (eq == std::string::npos || eq == 0) {
        w.Fail("an event field is written KEY=VALUE, got \"" + t.text + "\"");
        return;
      }
      EventValue f;
      f.key = t.text.substr(0, eq);
      std::string v = t.text.substr(eq + 1);
      uint64_t n = 0;
      std::string err;
      // These value rules are the same as in ParseEventFields of scenario_expect_event.cpp, so a
      // change to them belongs in both places.
      if (t.quoted) {
        f.value = sim::ExpectValue(v);
      } else if (v == "*") {
        f.value = sim::ExpectValue(sim::Any);
      } else if (!v.empty() && v[0] == '@') {
        if (!ParseWhere(v.substr(1), &f.place, &f.offset, &err) || f.place.empty()) {
          w.Fail(err.empty() ? "\"" + v + "\" names no place" : err);
          return;
        }
        f.value = sim::ExpectValue(uint64_t{0});
      } else if (v == "true" || v == "false") {
        f.value = sim::ExpectValue(v == "true" ? 1 : 0);
      } else if (ParseScenarioNumber(v, &n)) {
        f.value = sim::ExpectValue(n);
      } else {
        f.value = sim::ExpectValue(v);
      }
      s.fields.push_back(f);
    }
  } else if (what == "status") {
    s.kind = StepKind::ExpectStatus;
    std::string v = w.Word("a status");
    EFI_STATUS st = 0;
    // The decoded status goes to n and the text as written to words. A failed read still pushes
    // both, which does no harm because ParseStep then rejects the step.
    if (w.Ok() && !report::ParseStatus(v, &st)) w.Fail("unknown status \"" + v + "\" (a name such as EFI_NOT_FOUND, or a number)");
    s.n.push_back(st);
    s.words.push_back(v);
  } else if (what == "outcome") {
    s.kind = StepKind::ExpectOutcome;
    std::string v = w.Word("an outcome");
    if (w.Ok() && !KnownOutcome(v))
      w.Fail("unknown outcome \"" + v + "\" (returned, cold-reset, warm-reset, full-reset, power-off, error-stop, "
             "fault, time-limit)");
    s.words.push_back(v);
  } else if (what == "memory") {
    s.kind = StepKind::ExpectMemory;
    std::string where = w.Word("an address or place");
    std::string place, err;
    uint64_t offset = 0;
    // The place goes to words and the offset to n; with an empty place the offset is the address
    // itself.
    if (w.Ok() && !ParseWhere(where, &place, &offset, &err)) w.Fail(err);
    s.words.push_back(place);
    s.n.push_back(offset);
    s.bytes = w.Bytes("a byte", 4096);
    // Without this, an expectation with no bytes would have nothing to compare.
    if (w.Ok() && s.bytes.empty()) w.Fail("missing the expected bytes");
  } else if (what == "field") {
    s.kind = StepKind::ExpectField;
    std::string name = w.Word("a record field (such as s3-save.table-closed)");
    if (w.Ok() && !report::FindRecordField(name)) {
      std::string list;
      for (const report::RecordField& f : report::RecordFields()) list += std::string(" ") + f.name;
      w.Fail("unknown record field \"" + name + "\" (one of:" + list + ")");
    }
    s.words.push_back(name);
    s.n.push_back(w.Number("the field's value"));
  } else if (what == "post") {
    s.kind = StepKind::ExpectPost;
    s.n.push_back(w.Number("the POST display value", 0xFFFFFFFF));
  } else if (what == "debug") {
    s.kind = StepKind::ExpectDebug;
    std::string backend = w.Word("a back-end (post-stream, serial or debugger)");
    if (w.Ok() && backend != "post-stream" && backend != "serial" && backend != "debugger")
      w.Fail("unknown back-end \"" + backend + "\" (post-stream, serial or debugger)");
    s.words.push_back(backend);
    // Looked at before Word takes the token, because Word returns the text alone and the quoted
    // mark would be lost. An empty quoted text is accepted.
    if (w.Ok() && (!w.More() || !w.Peek().quoted)) {
      w.Fail("the expected text is written in quotes");
      return;
    }
    s.str = w.Word("the expected text");
  } else if (what == "lockbox") {
    s.kind = StepKind::ExpectLockBox;
    s.guid = w.Guid("the box's GUID");
    // Each property adds two entries to words and one to n, so property k is at words[2k],
    // words[2k + 1] and n[k]. "length 16 attributes 1" gives the words length, empty, attributes,
    // empty and the numbers 16 and 1. Properties may come in any order, and a repeated one is kept
    // twice.
    while (w.Ok() && w.More()) {
      std::string key = w.Word("");
      if (key != "length" && key != "attributes" && key != "buffer") {
        w.Fail("unknown lock-box property \"" + key + "\" (length, attributes, buffer)");
        return;
      }
      std::string v = w.Word("the property's value");
      std::string place, err;
      uint64_t offset = 0;
      // The same reader serves the three properties, so a plain number is stored like an address,
      // with an empty place.
      if (w.Ok() && !ParseWhere(v, &place, &offset, &err)) w.Fail(err);
      s.words.push_back(key);
      s.words.push_back(place);
      s.n.push_back(offset);
    }
  } else if (what == "no-lockbox") {
    s.kind = StepKind::ExpectNoLockBox;
    s.guid = w.Guid("the box's GUID");
  } else if (what == "lockboxes") {
    s.kind = StepKind::ExpectLockBoxCount;
    s.n.push_back(w.Number("the number of boxes"));
  } else if (what == "messages") {
    s.kind = StepKind::ExpectMessages;
    s.n.push_back(w.Number("the number of SMM messages sent"));
  } else {
    w.Fail("unknown expectation \"" + what + "\"");
  }
}

// Parses one step; false with *error on bad input.
bool ParseStep(const std::vector<Token>& t, Step& s, std::string* error) {
  // Needs at least one token; Parse skips lines that have none.
  const std::string& name = t[0].text;
  Words w(t, 1);
  if (name == "engine") {
    s.kind = StepKind::Engine;
    std::string e = w.Word("an engine (hosted, image or hosted-settings)");
    if (w.Ok() && e != "hosted" && e != "image" && e != "hosted-settings")
      w.Fail("unknown engine \"" + e + "\" (hosted, image or hosted-settings)");
    s.words.push_back(e);
  } else if (name == "setting") {
    s.kind = StepKind::Setting;
    std::string n = w.Word("a build setting's name");
    uint64_t v = w.Number("the setting's value");
    // A trial copy: setting the value there checks the name and the width, and the shipped
    // settings stay as they are. The step records the name and value for the run.
    BuildSettingsTable scratch = ShippedBuildSettings;
    if (w.Ok() && !sim::SetBuildSetting(scratch, n, v)) {
      std::string list;
      for (const std::string& k : sim::BuildSettingNames()) list += " " + k;
      w.Fail("unknown build setting \"" + n + "\" or a value too wide for it (settings:" + list + ")");
    }
    s.words.push_back(n);
    s.n.push_back(v);
  } else if (name == "pm") {
    s.kind = StepKind::Pm;
    s.n.push_back(w.Number("the PM register", 0xFF));
    s.n.push_back(w.Number("the PM register's value", 0xFF));
  } else if (name == "pm1-control") {
    s.kind = StepKind::Pm1Control;
    s.n.push_back(w.Number("the PM1 control value", 0xFFFF));
  } else if (name == "msr") {
    s.kind = StepKind::Msr;
    s.n.push_back(w.Number("the MSR", 0xFFFFFFFF));
    // With "absent" n holds the MSR number alone and flag is set, so flag has to be tested before
    // n[1] is read.
    if (w.More() && w.Peek().text == "absent") {
      w.Word("");
      s.flag = true;
    } else {
      s.n.push_back(w.Number("the MSR's value"));
    }
  } else if (name == "cpuid") {
    s.kind = StepKind::Cpuid;
    s.n.push_back(w.Number("the CPUID leaf", 0xFFFFFFFF));
    // Leaves n as leaf, EAX, EBX, ECX, EDX.
    for (const char* r : {"EAX", "EBX", "ECX", "EDX"}) s.n.push_back(w.Number(r, 0xFFFFFFFF));
  } else if (name == "dr") {
    s.kind = StepKind::Dr;
    uint64_t r = w.Number("the debug register", 7);
    // The limit of 7 already refuses higher numbers, so the gap at 4 and 5 is what remains to
    // check.
    if (w.Ok() && (r == 4 || r == 5)) w.Fail("debug register 4 or 5 does not exist (0-3, 6, 7)");
    s.n.push_back(r);
    s.n.push_back(w.Number("the debug register's value"));
  } else if (name == "cr4") {
    s.kind = StepKind::Cr4;
    s.n.push_back(w.Number("the CR4 value"));
  } else if (name == "pcd") {
    s.kind = StepKind::Pcd;
    std::string n = w.Word("a dynamic value's name");
    if (w.Ok() && !sim::FindPcdByName(n)) {
      std::string list;
      for (const sim::PcdName& p : sim::PcdNames()) list += std::string(" ") + p.name;
      w.Fail("unknown dynamic value \"" + n + "\" (values:" + list + ")");
    }
    s.words.push_back(n);
    s.n.push_back(w.Number("the value"));
    // n[0] exists even if the number was malformed, since Number returns 0 then and the 0 is
    // pushed.
    if (w.Ok() && s.n[0] != 0 && IsAddressValue(n))
      w.Fail(n + " holds an address the driver reads and writes through: a scenario may only clear it (0); "
                 "the outside-module steps publish real ones");
  } else if (name == "smram") {
    s.kind = StepKind::Smram;
    s.n.push_back(w.Number("the range's physical start"));
    s.n.push_back(w.Number("the range's CPU start"));
    s.n.push_back(w.Number("the range's size"));
    // A state left out is stored as 0, so n has four entries either way.
    s.n.push_back(w.More() ? w.Number("the range's state") : 0);
  } else if (name == "hob") {
    std::string k = w.Word("the HOB's kind (heap, guid or raw)");
    // If the word is missing, its error is already recorded and nothing more is read; the check at
    // the end of ParseStep returns it. The reset and lockbox steps begin the same way.
    if (!w.Ok()) {
    } else if (k == "heap") {
      s.kind = StepKind::HobHeap;
      s.n.push_back(w.Number("the heap buffer's handle", 0xFFFFFFFF));
      s.n.push_back(w.Number("the heap buffer's size", MaxBufferBytes));
      s.n.push_back(w.Number("the heap buffer's kind", 0xFF));
      s.n.push_back(w.Number("the heap buffer's import flag", 0xFF));
      // The size just read limits the contents. "hob heap 1 4 0 0 0xAA 0xBB" has size 4 and two
      // bytes, which is accepted; a fifth content byte would be refused.
      if (w.Ok()) s.bytes = w.Bytes("a byte of the contents", s.n[1]);
    } else if (k == "guid") {
      s.kind = StepKind::HobGuid;
      s.guid = w.Guid("the HOB's GUID");
      if (w.Ok()) s.bytes = w.Bytes("a byte of the data", MaxBufferBytes);
    } else if (k == "raw") {
      s.kind = StepKind::HobRaw;
      if (w.Ok()) s.bytes = w.Bytes("a byte of the HOB", MaxBufferBytes);
      // A raw HOB brings its own header in these bytes, so it cannot be empty, whereas a GUID HOB
      // may come without data.
      if (w.Ok() && s.bytes.empty()) w.Fail("missing the HOB's bytes");
    } else {
      w.Fail("unknown HOB kind \"" + k + "\" (heap, guid or raw)");
    }
  } else if (name == "debugger-header") {
    s.kind = StepKind::DebuggerHeader;
    s.n.push_back(w.Number("the enabled byte", 0xFF));
    s.n.push_back(w.Number("the buffered byte", 0xFF));
    s.n.push_back(w.Number("the buffer size", 0xFFFF));
    s.n.push_back(w.Number("the count", 0xFFFF));
    s.n.push_back(w.Number("the level filter"));
  } else if (name == "boot-script-record") {
    s.kind = StepKind::BootScriptRecord;
    if (w.More() && w.Peek().text == "no-table") {
      w.Word("");
      s.flag = true;
    } else {
      uint64_t length = w.Number("the table length", 0xFFFFFFFF);
      uint64_t pages = w.Number("the table pages", MaxBootScriptPages);
      if (w.Ok() && pages == 0) w.Fail("a table of 0 pages has no room for its terminate entry");
      // With one page the longest table is 4093 bytes, as 4093 + 3 = 4096. The length is at most
      // 32 bits wide, so the 64-bit sum cannot wrap.
      if (w.Ok() && length + 3 > pages * 4096)
        w.Fail("a table length of " + Words::Hex(length) + " leaves no room for the 3-byte terminate entry in " +
               std::to_string(pages) + " page(s)");
      // Not reached for no-table, where flag is set and n stays empty.
      s.n = {length, pages};
    }
  } else if (name == "s3-save-table") {
    s.kind = StepKind::S3SaveTable;
    // The word is optional; without it words stays empty, which stands for a table with neither
    // defect.
    if (w.More()) {
      std::string v = w.Word("");
      if (v != "bad-signature" && v != "bad-marker") w.Fail("unknown table kind \"" + v + "\" (bad-signature or bad-marker)");
      s.words.push_back(v);
    }
  } else if (name == "comm-buffer") {
    s.kind = StepKind::CommBuffer;
  } else if (name == "no-comm-buffer") {
    s.kind = StepKind::NoCommBuffer;
  } else if (name == "protocol") {
    s.kind = StepKind::ProtocolAbsent;
    std::string a = w.Word("\"absent\"");
    if (w.Ok() && a != "absent") w.Fail("protocol takes \"absent NAME\"");
    std::string p = w.Word("the protocol's name");
    bool known = false;
    for (const char* k : kProtocols) known = known || p == k;
    if (w.Ok() && !known) {
      std::string list;
      for (const char* k : kProtocols) list += std::string(" ") + k;
      w.Fail("unknown platform protocol \"" + p + "\" (one of:" + list + ")");
    }
    s.words.push_back(p);
  } else if (name == "fail") {
    s.kind = StepKind::Fail;
    s.words.push_back(w.Word("the service's name"));
    // Without options the step fails the first call, and that one alone, with
    // EFI_OUT_OF_RESOURCES.
    uint64_t nth = 1;
    bool from = false;
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    // The options may come in any order, and a later one replaces an earlier one of its sort.
    // "from 3 status EFI_NOT_FOUND" ends with nth 3, that status and flag set. The service's name
    // is not checked here.
    while (w.Ok() && w.More()) {
      std::string k = w.Word("");
      if (k == "on" || k == "from") {
        // Assigned rather than just set, so that an "on" after a "from" clears it again.
        from = k == "from";
        nth = w.Number("the call's number");
        if (w.Ok() && nth == 0) w.Fail("calls are counted from 1");
      } else if (k == "status") {
        std::string v = w.Word("a status");
        if (w.Ok() && !report::ParseStatus(v, &status)) w.Fail("unknown status \"" + v + "\"");
      } else {
        w.Fail("unknown word \"" + k + "\" (fail SERVICE [on N | from N] [status NAME])");
      }
    }
    s.n = {nth, status};
    s.flag = from;
  } else if (name == "simulator-cpuid") {
    s.kind = StepKind::SimulatorCpuid;
    std::string v = w.Word("on or off");
    if (w.Ok() && v != "on" && v != "off") w.Fail("simulator-cpuid takes on or off");
    // Any word but "on" gives false here; a wrong one has already been refused above.
    s.flag = v == "on";
  } else if (name == "error-stop-cycles") {
    s.kind = StepKind::ErrorStopCycles;
    uint64_t n = w.Number("the number of cycles", MaxErrorStopCycles);
    if (w.Ok() && n == 0) w.Fail("an error stop shows at least one cycle");
    s.n.push_back(n);
  } else if (name == "time-limit") {
    s.kind = StepKind::TimeLimit;
    // The limit of 86400000 ms is 24 hours. 0 is accepted and means no limit.
    s.n.push_back(w.Number("the time limit in milliseconds", 86400000));
  } else if (name == "load") {
    s.kind = StepKind::Load;
    // Kept in a local so that n gets exactly one entry, whether "copies" is given or not.
    uint64_t copies = 1;
    while (w.Ok() && w.More()) {
      std::string k = w.Word("");
      if (k == "outside-smm") {
        s.flag = true;
      } else if (k == "copies") {
        copies = w.Number("the number of copies", MaxCopies);
        if (w.Ok() && copies == 0) w.Fail("load at least one copy");
      } else {
        w.Fail("unknown word \"" + k + "\" (load [outside-smm] [copies N])");
      }
    }
    s.n.push_back(copies);
  } else if (name == "phase") {
    s.kind = StepKind::Phase;
    std::string p = w.Word("a phase");
    enum sim::Phase ph;
    // ph serves the check alone; the step keeps the phase as the word that was written.
    if (w.Ok() && !sim::ParsePhase(p, &ph))
      w.Fail("unknown phase \"" + p + "\" (end-of-dxe, dxe-smm-ready-to-lock, smm-ready-to-lock, ready-to-boot, "
             "exit-boot-services, legacy-boot, s3-entry, end-of-s3-resume, virtual-address-change)");
    s.words.push_back(p);
  } else if (name == "reset") {
    s.kind = StepKind::Reset;
    std::string v = w.Word("a reset type (cold, warm, shutdown or a number)");
    // The three names stand for the UEFI reset types 0, 1 and 2, so "reset 1" is the same as
    // "reset warm". Other 32-bit numbers pass through unchanged.
    uint64_t type = 0;
    if (!w.Ok()) {
    } else if (v == "cold") {
      type = 0;
    } else if (v == "warm") {
      type = 1;
    } else if (v == "shutdown") {
      type = 2;
    } else if (!ParseScenarioNumber(v, &type) || type > 0xFFFFFFFF) {
      w.Fail("unknown reset type \"" + v + "\" (cold, warm, shutdown or a 32-bit number)");
    }
    s.n.push_back(type);
  } else if (name == "error-stop") {
    s.kind = StepKind::ErrorStop;
    s.n.push_back(w.Number("the code", 0xFFFFFFFF));
  } else if (name == "lockbox") {
    std::string op = w.Word("a lock-box operation (save, set-attributes, restore)");
    if (!w.Ok()) {
    } else if (op == "save") {
      s.kind = StepKind::LockBoxSave;
      s.guid = w.Guid("the box's GUID");
      s.n.push_back(w.Number("the length", MaxBufferBytes));
      // Fewer bytes than the length are accepted, more are refused: length 4 with two bytes leaves
      // n[0] at 4 and two entries in bytes.
      if (w.Ok()) s.bytes = w.Bytes("a byte of the data", s.n[0]);
    } else if (op == "set-attributes") {
      s.kind = StepKind::LockBoxSetAttributes;
      s.guid = w.Guid("the box's GUID");
      s.n.push_back(w.Number("the attributes"));
    } else if (op == "restore") {
      s.kind = StepKind::LockBoxRestore;
      s.guid = w.Guid("the box's GUID");
      // Without a length flag stays false and n empty. The flag is also what tells a length of 0
      // from no length at all.
      if (w.More()) {
        s.flag = true;  // into a buffer of this length
        s.n.push_back(w.Number("the buffer's length", MaxBufferBytes));
      }
    } else {
      w.Fail("unknown lock-box operation \"" + op + "\" (save, set-attributes, restore)");
    }
  } else if (name == "expect") {
    ParseExpect(w, s);
  } else {
    *error = "unknown step \"" + name + "\" (smmreset-sim --help lists the steps)";
    return false;
  }
  // Refuses words that no branch has read. Steps without arguments, such as comm-buffer, depend on
  // this to reject extra text.
  w.End();
  // The branches above record errors and carry on, so this is where a bad step is turned into a
  // failure. Until this point s may hold zeros or empty texts from failed reads.
  if (!w.Ok()) {
    *error = w.Error();
    return false;
  }
  return true;
}

}  // namespace

// Counts any known value that is not boolean as an address; an unknown name gives false. The pcd
// step uses it to allow nothing but 0 for such values.
bool IsAddressValue(const std::string& pcd_name) {
  const sim::PcdName* p = sim::FindPcdByName(pcd_name);
  return p && !p->boolean;
}

bool ParseScenarioNumber(const std::string& text, uint64_t* value) {
  // The first character must be a digit because strtoull skips leading blanks and takes a sign:
  // "-1" would otherwise come back as the largest 64-bit number.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])))) return false;
  int base = 10;
  const char* digits = text.c_str();
  // The base is chosen here and not left to strtoull, so "010" is ten and not octal eight. A bare
  // "0x" is too short for this branch and fails below, as decimal reading stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits += 2;
    // Checks the character after the prefix for the same reason as above: strtoull would accept
    // the sign in 0x-1.
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) return false;
  }
  // strtoull reports overflow through errno but does not clear it on success, so an old value has
  // to be removed first.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits, &end, base);
  // Refuses trailing text such as 12ab, and overflow such as 18446744073709551616, which is one
  // more than 64 bits hold. *value is untouched on failure.
  if (errno != 0 || end == digits || *end != '\0') return false;
  *value = v;
  return true;
}

// Reads the text line by line and stops at the first error, reported as FILE:LINE: message.
// ParseStep judges a line by itself; the rules that span lines, the order around the first load
// and the total HOB size, are kept here. After a failure out still holds the steps read before it,
// so use it only when true is returned.
bool Parse(const std::string& text, const std::string& file, Script* out, std::string* error) {
  out->file = file;
  out->steps.clear();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool loaded = false;
  uint64_t hob_bytes = 0;
  // Returns false so that a check can report and leave in one statement. It captures number by
  // reference and so names the current line.
  auto fail = [&](const std::string& m) {
    *error = file + ":" + std::to_string(number) + ": " + m;
    return false;
  };
  while (std::getline(in, line)) {
    number++;
    if (line.find('\0') != std::string::npos) return fail("the line holds a NUL byte (not a scenario file?)");
    std::vector<Token> tokens;
    std::string e;
    if (!Tokenize(line, &tokens, &e)) return fail(e);
    // Blank and comment lines give no step, but they have been counted, so line numbers match the
    // file.
    if (tokens.empty()) continue;
    Step s;
    s.line = number;
    s.text = line;
    // The step as written, without its comment and surrounding blanks.
    size_t hash = std::string::npos;
    // The tokens have lost their quotes, so the raw line is scanned once more to find the comment.
    // In expect debug serial "a#b" # note, the first '#' stays in the text and the note is cut
    // off.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
      if (line[i] == '#' && !quoted) {
        hash = i;
        break;
      }
    }
    s.text = line.substr(0, hash);
    while (!s.text.empty() && (s.text.back() == ' ' || s.text.back() == '\t' || s.text.back() == '\r')) s.text.pop_back();
    size_t lead = s.text.find_first_not_of(" \t");
    s.text = lead == std::string::npos ? "" : s.text.substr(lead);
    if (!ParseStep(tokens, s, &e)) return fail(e);
    // loaded still describes the lines before this one. Once a load has been read it stays true,
    // so a second load does not open a new set-up part.
    if (BeforeLoadOnly(s.kind) && loaded)
      return fail("\"" + tokens[0].text + "\" sets up the platform and must come before the first load");
    if (AfterLoadOnly(s.kind) && !loaded)
      return fail("\"" + tokens[0].text + "\" needs a loaded driver: put a load step before it");
    if (s.kind == StepKind::Load) loaded = true;
    // The HOB list is copied into firmware memory: keep it well inside it.
    if (s.kind == StepKind::HobHeap) hob_bytes += 0x28 + s.n[1];
    // The data length is known from the bytes here, while a heap HOB counts its declared size,
    // which may exceed the bytes given.
    if (s.kind == StepKind::HobGuid || s.kind == StepKind::HobRaw) hob_bytes += 0x20 + s.bytes.size();
    // n[2] is the buffer size. A size of 0x1000 adds 40 + 513 + 4096 = 4649 bytes.
    if (s.kind == StepKind::DebuggerHeader) hob_bytes += 0x28 + 0x201 + s.n[2];
    // Tested after each step, so the error names the line that crosses the limit. Seven heap HOBs
    // of 1 MiB come to 7340312 bytes and pass; the eighth makes 8388928, above 8388608.
    if (hob_bytes > MaxHobListBytes)
      return fail("the HOBs come to more than the " + std::to_string(MaxHobListBytes >> 20) + " MiB a HOB list may hold");
    // s is moved from here, so checks that read it have to stand above this line.
    out->steps.push_back(std::move(s));
  }
  // A text without steps is a success with an empty script.
  return true;
}

// Reads the whole file into memory and leaves the rest to Parse, with the path as the name shown
// in errors.
bool ParseFile(const std::string& path, Script* out, std::string* error) {
  // Binary mode passes the bytes on unchanged. Lines ending in CR LF still work, because Tokenize
  // treats the CR as a blank.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot read the scenario file (" + std::strerror(errno) + ")";
    return false;
  }
  std::ostringstream text;
  // An empty file sets the fail bit on text and not on in, so it goes on to Parse as an empty
  // script.
  text << in.rdbuf();
  if (in.bad()) {
    *error = path + ": cannot read the scenario file";
    return false;
  }
  return Parse(text.str(), path, out, error);
}

// Kept by hand next to the parser: nothing here ties it to ParseStep or ParseExpect, so a new
// step, option or limit has to be added to this text as well. The "unknown step" error sends users
// to it. It is a raw string, so line breaks and spacing appear exactly as typed.
const char* const StepHelpText =
    R"(Scenario steps (one per line; '#' starts a comment; numbers decimal or 0x hex;
GUIDs in registry form or by name, e.g. BootScriptRecordBox):

 Platform set-up (the ones marked * only before the first load):
  engine hosted|image|hosted-settings *   the engine (--engine wins over it)
  setting NAME VALUE *            a build setting (runs the hosted settings engine)
  pm REG VALUE                    south-bridge PM register REG holds VALUE
  pm1-control VALUE               the PM1 control register's value
  msr MSR VALUE | msr MSR absent  an MSR's value, or make it unknown (a fault)
  cpuid LEAF EAX EBX ECX EDX      what CPUID answers for LEAF
  dr N VALUE                      debug register N (0-3, 6, 7)
  cr4 VALUE                       the CR4 value
  pcd NAME VALUE                  a dynamic configuration value by name
  smram PHYS CPU SIZE [STATE] *   an SMRAM range; the first replaces the default one
  hob heap HANDLE SIZE KIND IMPORT [BYTE...] *
                                  a heap HOB (contents: the bytes, then zeros)
  hob guid GUID [BYTE...] *       a GUID HOB with these data bytes
  hob raw BYTE... *               a HOB of any type, its bytes as given (header too)
  debugger-header ENABLED BUFFERED SIZE COUNT FILTER *
                                  a debugger's DebuggerOutputHeader as heap HOB 0xA014
  boot-script-record LENGTH PAGES | boot-script-record no-table *
                                  the outside module publishes BootScriptPrivateData
                                  and its script table (or a record without a table)
  s3-save-table [bad-signature|bad-marker] *
                                  the module that fills the S3-save table: it sets
                                  the table's address in the record right after the
                                  first load
  comm-buffer | no-comm-buffer *  the 40-byte communication buffer in
                                  S3SaveCommBufferAddress and the command-1 SMM
                                  handler, or neither
  protocol absent NAME *          leave a platform protocol out: smm-base2,
                                  smm-access2, smm-communication, sx-dispatch2,
                                  smbus, pcd-dxe, pcd-smm, pcd-others, hob-list
  fail SERVICE [on N | from N] [status NAME]
                                  call N of SERVICE (or N and every later one)
                                  fails with NAME (default EFI_OUT_OF_RESOURCES);
                                  "allocation" counts every allocation service
  simulator-cpuid on|off          answer the simulator's private CPUID leaf
  error-stop-cycles N             full POST cycles an error stop shows before the end
  time-limit MS                   end the run after MS milliseconds (0: none)

 The driver and the boot:
  load [outside-smm] [copies N]   load the driver (in SMM unless outside-smm)
  phase NAME                      end-of-dxe, dxe-smm-ready-to-lock,
                                  smm-ready-to-lock, ready-to-boot,
                                  exit-boot-services, legacy-boot, s3-entry,
                                  end-of-s3-resume, virtual-address-change
  reset cold|warm|shutdown|N      ResetSystem through SmmResetProtocol, as other
                                  SMM code calls it
  error-stop CODE                 the last loaded copy's own ErrorStop(CODE)
                                  (hosted engines only)

 Another SMM module linking the lock-box store (loaded on its first call):
  lockbox save GUID LENGTH [BYTE...]   save LENGTH bytes of its buffer
  lockbox set-attributes GUID VALUE
  lockbox restore GUID [LENGTH]        in place, or into a LENGTH-byte buffer
                                       (the place restore-buffer)

 Expectations (a failed one prints FILE:LINE and the difference; exit 1):
  expect event OP [KEY=VALUE...]  the next event, after the one the previous
                                  expect event matched (from the start for the
                                  first), of this op with these fields; VALUE is a
                                  number, a word or "quoted text", * for any value,
                                  or @PLACE[+OFFSET] for a place's address
  expect no-event OP [KEY=VALUE...]  no such event from that point up to now
  expect status NAME|VALUE        the last status: of the last load's entry, the
                                  last ResetSystem lookup or lock-box call
  expect outcome NAME             returned, cold-reset, warm-reset, full-reset,
                                  power-off, error-stop, fault, time-limit
  expect memory ADDRESS|PLACE[+OFFSET] BYTE...
                                  simulated memory holds these bytes
  expect field RECORD.FIELD VALUE a field of a shared record: RECORD is s3-save,
                                  boot-script or boot-script-smm; FIELD is
                                  boot-script-locked, table-closed, table (s3-save);
                                  table, length, pages, in-smm, at-runtime,
                                  boot-time-length, smm-locked, saving (the others)
  expect post VALUE               the POST display shows VALUE
  expect debug post-stream|serial|debugger "TEXT"
                                  the back-end's text so far contains TEXT
                                  ("" : the back-end got nothing)
  expect lockbox GUID [length N] [attributes N] [buffer ADDRESS|PLACE]
  expect no-lockbox GUID
  expect lockboxes N              the number of boxes in the shared list
  expect messages N               the number of SMM messages sent

 Places: s3-save-record, s3-save-table, comm-buffer, boot-script-record,
 boot-script-smm-record, boot-script-table, lock-box-registry, heap-registry,
 restore-buffer.
)";

}  // namespace scenario
