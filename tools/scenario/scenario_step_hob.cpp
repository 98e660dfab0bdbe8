// Steps that add HOBs to the list the platform publishes: heap buffers, GUID
// HOBs, raw HOBs and a debugger's output header.
#include <algorithm>

#include "sim/firmware/firmware.h"
#include "tools/scenario/scenario_steps.h"

namespace scenario {
namespace {

// A GUID HOB's length is 16 bits and a multiple of 8: its data (after the
// 24-byte header) holds at most this much.
constexpr uint64_t MaxGuidHobData = 0xFFF8 - 24;
// A heap HOB's data starts with its 16-byte header.
constexpr uint64_t MaxHeapBytes = MaxGuidHobData - 16;
// The debugger's header comes before its buffer in the heap buffer.
constexpr uint64_t MaxDebuggerBuffer = MaxHeapBytes - sim::DebuggerOutputBufferOffset;

// Refuses a size a HOB cannot hold, in the base the user wrote it.
void FitsInHob(Words& w, uint64_t size, uint64_t most, const char* what) {
  if (w.Ok() && size > most)
    w.Fail(std::string(what) + " " + w.Last() + " is too large (at most " + InBaseOf(w.Last(), most) +
           ": a HOB's length is 16 bits)");
}

void ParseHob(Words& w, Step& s) {
  std::string k = w.Word("the HOB's kind (heap, guid or raw)");
  if (!w.Ok()) {
  } else if (k == "heap") {
    s.kind = StepKind::HobHeap;
    s.n.push_back(w.Number("the heap buffer's handle", 0xFFFFFFFF));
    s.n.push_back(w.Number("the heap buffer's size"));
    FitsInHob(w, s.n.back(), MaxHeapBytes, "the heap buffer's size");
    s.n.push_back(w.Number("the heap buffer's kind", 0xFF));
    s.n.push_back(w.Number("the heap buffer's import flag", 0xFF));
    if (w.Ok()) s.bytes = w.Bytes("a byte of the contents", s.n[1]);
  } else if (k == "guid") {
    s.kind = StepKind::HobGuid;
    s.guid = w.Guid("the HOB's GUID");
    if (w.Ok()) s.bytes = w.Bytes("a byte of the data", MaxGuidHobData);
  } else if (k == "raw") {
    s.kind = StepKind::HobRaw;
    if (w.Ok()) s.bytes = w.Bytes("a byte of the HOB", MaxBufferBytes);
    if (w.Ok() && s.bytes.empty()) w.Fail("missing the HOB's bytes");
  } else {
    w.Fail("unknown HOB kind \"" + k + "\" (heap, guid or raw)");
  }
}

void ParseDebuggerHeader(Words& w, Step& s) {
  s.kind = StepKind::DebuggerHeader;
  s.n.push_back(w.Number("the enabled byte", 0xFF));
  s.n.push_back(w.Number("the buffered byte", 0xFF));
  s.n.push_back(w.Number("the buffer size"));
  FitsInHob(w, s.n.back(), MaxDebuggerBuffer, "the debugger's buffer size");
  s.n.push_back(w.Number("the count", 0xFFFF));
  s.n.push_back(w.Number("the level filter"));
}

constexpr StepSyntax kSteps[] = {
    {"hob", Placement::BeforeLoad, ParseHob},
    {"debugger-header", Placement::BeforeLoad, ParseDebuggerHeader},
};

bool Apply(RunContext& run, const Step& s) {
  switch (s.kind) {
    case StepKind::HobHeap: {
      std::vector<uint8_t> contents(s.n[1], 0);
      std::copy(s.bytes.begin(), s.bytes.end(), contents.begin());
      run.hobs.Heap(static_cast<uint32_t>(s.n[0]), contents, static_cast<uint8_t>(s.n[2]),
                    static_cast<uint8_t>(s.n[3]));
      break;
    }
    case StepKind::HobGuid: run.hobs.Guid(s.guid, s.bytes.data(), s.bytes.size()); break;
    case StepKind::HobRaw: run.hobs.Raw(s.bytes.data(), s.bytes.size()); break;
    case StepKind::DebuggerHeader: {
      sim::DebuggerHeaderFields f;
      f.enabled = static_cast<uint8_t>(s.n[0]);
      f.buffered = static_cast<uint8_t>(s.n[1]);
      f.buffer_size = static_cast<uint16_t>(s.n[2]);
      f.count = static_cast<uint16_t>(s.n[3]);
      f.filter = s.n[4];
      run.hobs.Heap(sim::DebuggerOutputHeaderHandle, sim::BuildDebuggerOutputHeader(f), 0, 1);
      break;
    }
    default:
      return false;
  }
  run.have_hobs = true;
  return true;
}

}  // namespace

const StepFamily HobSteps = {kSteps, Apply};

}  // namespace scenario
