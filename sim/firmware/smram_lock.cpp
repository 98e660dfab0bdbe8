// The firmware's side of the SMRAM lock: it knows the phase and which code
// runs, so it tells the protection when DXE code takes over and when it
// has control again, and it records what the protection caught.
#include <utility>

#include "sim/firmware/firmware_impl.h"

namespace sim {

// Handles accesses by DXE code to SMRAM once SMM is locked. The protection object is told through
// DxeCodeRuns when such code runs; an access it catches is reported to NoteSmramAccess, which
// picks the answer from the lock mode and has RecordSmramAccess add it to the trace and the list.
// An enforced code fetch also leaves a reason behind, which EndRunAfterSmramFetch uses to stop the
// run.
const char* SmramLockName(SmramLock lock) { return lock == SmramLock::Enforce ? "enforce" : "observe"; }

bool ParseSmramLock(const std::string& name, SmramLock* out) {
  if (name == "observe") {
    *out = SmramLock::Observe;
  } else if (name == "enforce") {
    *out = SmramLock::Enforce;
  } else {
    return false;
  }
  return true;
}

// Before ready-to-lock this passes false even when DXE code runs, so the protection stays off
// until then. Without a protection object it does nothing.
void Firmware::Impl::DxeCodeRuns(bool runs) const {
  if (protection) protection->DxeCodeRuns(runs && smm_locked);
}

void Firmware::Impl::RecordSmramAccess(SmramAccess a, const char* fault) {
  a.path = Path();
  Event e("smram-access");
  e.Str("world", "dxe").Str("kind", a.kind).Hex("address", a.address);
  if (a.size) e.Int("size", a.size);
  e.Str("in", a.what).Str("path", a.path);
  if (!a.answer.empty()) e.Str("answer", a.answer);
  if (fault) e.Fault(fault);
  // The sequence number links the list entry to its trace event, so the event must be added before
  // the entry is moved into the list.
  a.seq = trace.Add(e);
  smram_accesses.push_back(std::move(a));
}

void Firmware::Impl::NoteUnprotectedFetch(uint64_t function) {
  if (!smm_locked) return;
  for (const auto& [base, size] : unprotected_code) {
    // One unsigned comparison checks both ends. For base 0x1000 and size 0x200, 0x11FF gives 0x1FF
    // and is inside, 0x1200 gives 0x200 and is outside, and 0x0FFF wraps to a huge value and is
    // outside too.
    if (function - base >= size) continue;
    SmramAccess a;
    a.kind = "code";
    a.address = function;
    a.what = "a copy loaded into SMRAM (a notification function it registered)";
    a.answer = "completed";
    RecordSmramAccess(a, nullptr);
    return;
  }
}

void FirmwareSmram::SetSmramLock(SmramLock lock) { impl_->smram_lock = lock; }
SmramLock FirmwareSmram::GetSmramLock() const { return impl_->smram_lock; }
void FirmwareSmram::SetSmramProtection(SmramProtection* protection) { impl_->protection = protection; }

void FirmwareSmram::AddUnprotectedSmramCode(uint64_t base, uint64_t size) {
  impl_->unprotected_code.emplace_back(base, size);
}

void FirmwareSmram::NoteSmramAccess(const char* kind, uint64_t address, uint64_t size, const std::string& in) {
  FirmwareState& fw = *impl_;
  const bool enforce = fw.smram_lock == SmramLock::Enforce;
  const std::string k = kind;
  SmramAccess a;
  a.kind = k;
  a.address = address;
  a.size = size;
  a.what = in.empty() ? fw.SmramWhat(address) : in;
  a.answer = !enforce ? "completed" : k == "code" ? "fault" : k == "read" ? "all-ones" : "dropped";
  if (enforce && k == "code") {
    fw.smram_fetch_reason = "DXE code fetched " + a.what + " from SMRAM after SMM ready-to-lock, in " + fw.Path();
    fw.RecordSmramAccess(a, "code fetched from SMRAM by DXE code");
    return;
  }
  fw.RecordSmramAccess(a, nullptr);
}

void FirmwareSmram::EndRunAfterSmramFetch() {
  FirmwareState& fw = *impl_;
  fw.stop_reason = fw.smram_fetch_reason;
  if (fw.stop) fw.stop(fw.stop_reason);
}

void FirmwareControl::TakeControl() {
  if (impl_->protection) impl_->protection->DxeCodeRuns(false);
  impl_->firmware_runs = false;
  if (impl_->outside_protection) impl_->outside_protection->Runs(Running::OtherCode);
}

}  // namespace sim
