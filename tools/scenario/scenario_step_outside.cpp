// Steps that bring in the outside modules the driver works with: the boot
// script's record and table, the module that fills the S3-save table, and
// the communication buffer with its SMM handler; and code outside SMM
// writing into the buffers it shares with SMM, between SMIs, as an
// operating system or a DXE driver can.
#include <cstring>

#include "sim/trace/hex.h"
#include "tools/scenario/scenario_steps.h"
#include "tools/scenario/scenario_syntax.h"

namespace scenario {
namespace {

void ParseBootScriptRecord(Words& w, Step& s) {
  s.kind = StepKind::BootScriptRecord;
  if (w.More() && w.Peek().text == "no-table") {
    w.Word("");
    s.flag = true;
    return;
  }
  uint64_t length = w.Number("the table length", 0xFFFFFFFF);
  uint64_t pages = w.Number("the table pages", MaxBootScriptPages);
  if (w.Ok() && pages == 0) w.Fail("a table of 0 pages has no room for its terminate entry");
  if (w.Ok() && length + 3 > pages * 4096)
    w.Fail("a table length of " + sim::HexNumber(length, 0, sim::HexLetters::Upper) + " leaves no room for the 3-byte terminate entry in " +
           std::to_string(pages) + " page(s)");
  s.n = {length, pages};
}

void ParseS3SaveTable(Words& w, Step& s) {
  s.kind = StepKind::S3SaveTable;
  if (!w.More()) return;
  std::string v = w.Word("");
  if (v != "bad-signature" && v != "bad-marker") w.Fail("unknown table kind \"" + v + "\" (bad-signature or bad-marker)");
  s.words.push_back(v);
}

// The buffers outside SMRAM whose contents the outside modules' models do
// not follow (the boot script's record and table they do: not here).
bool Writable(const std::string& place) { return place == "s3-save-table" || place == "comm-buffer"; }

void ParseOutsideWrite(Words& w, Step& s) {
  s.kind = StepKind::OutsideWrite;
  std::string where = w.Word("a place (s3-save-table or comm-buffer), with +OFFSET");
  std::string place, err;
  uint64_t offset = 0;
  if (w.Ok() && !ParseWhere(where, &place, &offset, &err)) w.Fail(err);
  if (w.Ok() && !Writable(place)) w.Fail("code outside SMM writes only s3-save-table or comm-buffer, not \"" + where + "\"");
  s.words.push_back(place);
  s.n.push_back(offset);
  s.bytes = w.Bytes("a byte", 4096);
  if (w.Ok() && s.bytes.empty()) w.Fail("missing the bytes to write");
}

// The write lands only inside the live buffer outside SMRAM; otherwise the
// trace says why nothing was written.
void OutsideWrite(RunContext& run, const Step& s) {
  sim::Platform& p = run.P();
  uint64_t base = 0;
  PlaceAddress(run.result, s.words[0], &base);
  const uint64_t at = base + s.n[0], size = s.bytes.size();
  sim::Event e("outside-write");
  e.Str("place", s.words[0]).Hex("address", at).Int("size", size);
  if (base == 0) {
    e.Str("skipped", "no such buffer");
  } else if (at < base || !p.firmware.IsLiveAllocation(at, size) || p.firmware.InSmram(at, size)) {
    e.Str("skipped", "not inside the live buffer outside SMRAM");
  } else {
    std::memcpy(reinterpret_cast<void*>(at), s.bytes.data(), size);
  }
  p.trace.Add(e);
}

void ParseCommBuffer(Words&, Step& s) { s.kind = StepKind::CommBuffer; }
void ParseNoCommBuffer(Words&, Step& s) { s.kind = StepKind::NoCommBuffer; }

constexpr StepSyntax kSteps[] = {
    {"boot-script-record", Placement::BeforeLoad, ParseBootScriptRecord},
    {"s3-save-table", Placement::BeforeLoad, ParseS3SaveTable},
    {"comm-buffer", Placement::BeforeLoad, ParseCommBuffer},
    {"no-comm-buffer", Placement::BeforeLoad, ParseNoCommBuffer},
    {"write", Placement::AfterLoad, ParseOutsideWrite},
};

bool Apply(RunContext& run, const Step& s) {
  switch (s.kind) {
    case StepKind::OutsideWrite: OutsideWrite(run, s); return true;
    case StepKind::BootScriptRecord: {
      sim::OutsideBootScriptOptions o;
      if (s.flag) {
        o.table = false;
      } else {
        o.table_length = static_cast<uint32_t>(s.n[0]);
        o.table_pages = static_cast<uint16_t>(s.n[1]);
      }
      run.boot_script = o;
      return true;
    }
    case StepKind::S3SaveTable:
    case StepKind::CommBuffer:
    case StepKind::NoCommBuffer: {
      if (!run.s3) {
        run.s3 = sim::OutsideS3SaveOptions{};
        run.s3->fill_table = false;
        run.s3->comm_buffer = false;
        run.s3->handler = false;
      }
      if (s.kind == StepKind::S3SaveTable) {
        run.s3->fill_table = true;
        if (!s.words.empty() && s.words[0] == "bad-signature") run.s3->signature = 0x54335342u;  // "BS3T"
        if (!s.words.empty() && s.words[0] == "bad-marker") run.s3->boundary = 0x01558845u;
      } else {
        run.s3->comm_buffer = run.s3->handler = s.kind == StepKind::CommBuffer;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

const StepFamily OutsideSteps = {kSteps, Apply};

}  // namespace scenario
