// Another SMM module's lock-box calls: save, set attributes, restore (the
// module itself is scenario_lockbox.h).
#include <algorithm>

#include "tools/scenario/scenario_lockbox.h"
#include "tools/scenario/scenario_steps.h"

namespace scenario {
namespace {

void ParseLockBox(Words& w, Step& s) {
  std::string op = w.Word("a lock-box operation (save, set-attributes, restore)");
  if (!w.Ok()) {
  } else if (op == "save") {
    s.kind = StepKind::LockBoxSave;
    s.guid = w.Guid("the box's GUID");
    s.n.push_back(w.Number("the length", MaxBufferBytes));
    if (w.Ok()) s.bytes = w.Bytes("a byte of the data", s.n[0]);
  } else if (op == "set-attributes") {
    s.kind = StepKind::LockBoxSetAttributes;
    s.guid = w.Guid("the box's GUID");
    std::string v = w.Word("the attributes");
    uint64_t attributes = 0;
    if (w.Ok() && !ParseLockBoxAttributes(v, &attributes))
      w.Fail("malformed attributes \"" + v + "\" (RESTORE_IN_PLACE, RESTORE_IN_S3_ONLY, none or a number)");
    s.n.push_back(attributes);
  } else if (op == "restore") {
    s.kind = StepKind::LockBoxRestore;
    s.guid = w.Guid("the box's GUID");
    if (w.More()) {
      s.flag = true;  // into a buffer of this length
      s.n.push_back(w.Number("the buffer's length", MaxBufferBytes));
    }
  } else {
    w.Fail("unknown lock-box operation \"" + op + "\" (save, set-attributes, restore)");
  }
}

constexpr StepSyntax kSteps[] = {
    {"lockbox", Placement::Anywhere, ParseLockBox},
};

// The other module: the one a volume dispatched, else opened on its first call.
LockBoxModule* Module(RunContext& run, const Step& s) {
  if (!run.result.module) {
    std::string error;
    // The volume's module when a dispatched file published one, else the hosted one.
    std::unique_ptr<LockBoxModule> m = LockBoxModule::FromVolume(run.P());
    if (!m) m = LockBoxModule::Open(&error);
    if (!m) {
      run.BadInput(s, "the other SMM module is not available: " + error);
      return nullptr;
    }
    m->NoteLoaded(run.P());
    run.result.module = std::shared_ptr<LockBoxModule>(m.release());
  }
  return static_cast<LockBoxModule*>(run.result.module.get());
}

// A zeroed buffer of the other module's in SMRAM; NULL (bad input) when it
// does not fit.
uint8_t* ModuleBuffer(RunContext& run, const Step& s, uint64_t length) {
  void* buffer = run.P().firmware.PlatformAllocateSmram(std::max<uint64_t>(length, 1));
  if (!buffer) {
    run.BadInput(s, "the other module's buffer of " + std::to_string(length) + " bytes does not fit in SMRAM");
    return nullptr;
  }
  std::fill_n(static_cast<uint8_t*>(buffer), std::max<uint64_t>(length, 1), 0);
  return static_cast<uint8_t*>(buffer);
}

bool Apply(RunContext& run, const Step& s) {
  if (s.kind != StepKind::LockBoxSave && s.kind != StepKind::LockBoxSetAttributes &&
      s.kind != StepKind::LockBoxRestore)
    return false;
  sim::Platform& p = run.P();
  LockBoxModule* m = Module(run, s);
  if (!m || p.Stopped()) return true;
  EFI_STATUS st = EFI_NOT_STARTED;
  if (s.kind == StepKind::LockBoxSave) {
    uint8_t* buffer = ModuleBuffer(run, s, s.n[0]);
    if (!buffer) return true;
    std::copy(s.bytes.begin(), s.bytes.end(), buffer);
    m->Save(p, s.guid, buffer, s.n[0], &st);
  } else if (s.kind == StepKind::LockBoxSetAttributes) {
    m->SetAttributes(p, s.guid, s.n[0], &st);
  } else if (s.flag) {
    uint64_t length = s.n[0];
    uint8_t* buffer = ModuleBuffer(run, s, length);
    if (!buffer) return true;
    run.result.restore_buffer = reinterpret_cast<uint64_t>(buffer);
    m->Restore(p, s.guid, buffer, &length, &st);
  } else {
    m->Restore(p, s.guid, nullptr, nullptr, &st);
  }
  run.SetStatus(st);
  return true;
}

}  // namespace

const StepFamily LockBoxSteps = {kSteps, Apply};

}  // namespace scenario
