#include "tools/sweep/invariants.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "s3/boot_script_layout.h"
#include "s3/lock_box_layout.h"
#include "s3/qel_s3_save.h"
#include "sim/firmware/guid_names.h"
#include "sim/firmware/outside_boot_script.h"
#include "sim/firmware/outside_s3_save.h"
#include "sim/trace/hex.h"
#include "tools/platform/boot_flow.h"
#include "uefi/guids.h"

namespace sweep {
namespace {

std::string Hex(uint64_t v) { return sim::HexNumber(v); }

bool InLoadedCopy(const sim::Platform& p, uint64_t addr) {
  for (const sim::LoadedCopy& c : p.Copies()) {
    if (!c.copy) continue;
    const uint64_t base = reinterpret_cast<uint64_t>(c.copy->ImageBase());
    if (addr >= base && addr - base < c.copy->ImageSize()) return true;
  }
  // Another module (the lock-box module a scenario calls) stays loaded for
  // the whole run: the registry it publishes lies in its own globals.
  for (const sim::LoadedObject& o : p.LoadedObjects())
    if (o.copy == 0 && addr - o.base < o.size) return true;
  return false;
}

// Where a published pointer may point: "" when it is sound.
std::string CheckPointer(const sim::Platform& p, uint64_t addr) {
  const sim::Firmware& fw = p.firmware;
  if (addr == 0) return "";
  if (size_t copy = p.UnloadedCopyAt(addr)) return "points into unloaded copy " + std::to_string(copy);
  if (fw.IsFreedMemory(addr)) return "points at freed memory";
  if (fw.IsLiveAllocation(addr, 1) || fw.IsFirmwareRecord(addr) || InLoadedCopy(p, addr)) return "";
  return "points at memory nobody allocated";
}

// Memory the sweep may read: a live allocation or a loaded copy (never an
// unloaded one, whose pages fault).
bool Readable(const sim::Platform& p, uint64_t addr, uint64_t size) {
  return addr != 0 && !p.UnloadedCopyAt(addr) && (p.firmware.IsLiveAllocation(addr, size) || InLoadedCopy(p, addr));
}

// True when the driver asked the firmware to withdraw the published pointer
// and fault injection made the firmware refuse: what then still points into
// an unloaded copy is the refusal's doing, not the driver's.
bool WithdrawalRefused(const sim::Platform& p, const sim::Published& pub) {
  for (const sim::Event& e : p.trace.Events()) {
    if (e.op != "call" || !e.Find("injected") || e.Find("by")) continue;
    const std::string service = e.Text("service");
    if (pub.what == "dxe-protocol" || pub.what == "smm-protocol") {
      if (service.find("UninstallProtocolInterface") != std::string::npos && e.Text("protocol") == pub.name &&
          e.Num("interface") == pub.pointer)
        return true;
    } else if (pub.what == "config-table" || pub.what == "smm-config-table") {
      if (service.find("InstallConfigurationTable") != std::string::npos && e.Text("guid") == pub.name &&
          e.Num("table") == 0)
        return true;
    } else if (service.find("PcdSet") != std::string::npos && e.Text("name") == pub.name && e.Num("value") == 0) {
      return true;
    }
  }
  return false;
}

// True when `touch` (an unloaded-copy-access event) called a function the
// copy had registered (an event's notification, an SMM notification) whose
// withdrawal the driver asked for and fault injection refused: the firmware
// kept calling into the unloaded copy because it was made to refuse. (A
// sanitizer build reads a few bytes before the function before it calls it.)
bool TouchAfterRefusedWithdrawal(const sim::Platform& p, const sim::Event& touch) {
  const uint64_t touched = touch.Num("address");
  auto called = [touched](uint64_t function) { return function - touched <= 16; };
  std::vector<uint64_t> events, registrations;
  for (const sim::Event& e : p.trace.Events()) {
    if (e.op != "call" || e.Find("by")) continue;
    const std::string service = e.Text("service");
    if ((service == "CreateEvent" || service == "CreateEventEx") && called(e.Num("function")))
      events.push_back(e.Num("event"));
    if (service == "SmmRegisterProtocolNotify" && called(e.Num("function")))
      registrations.push_back(e.Num("registration"));
    if (!e.Find("injected")) continue;
    if (service == "CloseEvent" && std::count(events.begin(), events.end(), e.Num("event"))) return true;
    if (service == "SmmRegisterProtocolNotify" && e.Num("function") == 0 &&
        std::count(registrations.begin(), registrations.end(), e.Num("registration")))
      return true;
  }
  return false;
}

// True when `touch` reached an unloaded copy through a pointer into it that
// stayed published because fault injection made the firmware refuse its
// withdrawal: a later copy adopting that record is the refusal's doing.
bool TouchThroughRefusedPointer(const sim::Platform& p, const sim::Event& touch) {
  const uint64_t copy = touch.Num("copy");
  for (const sim::Published& pub : p.firmware.PublishedPointers())
    if (p.UnloadedCopyAt(pub.pointer) == copy && WithdrawalRefused(p, pub)) return true;
  return false;
}

bool AddressValue(const sim::Published& pub) {
  return pub.what != "pcd" || pub.name.find("Address") != std::string::npos;
}

// Every lock box reachable from the registry is whole. True when the list
// can be walked (ReadLockBoxes may then read it).
bool CheckLockBoxes(const sim::Platform& p, std::vector<std::string>* problems) {
  const sim::Firmware& fw = p.firmware;
  void* table = fw.FindSmmConfigurationTable(guids::LockBoxRegistry);
  if (!table) return true;
  const uint64_t context = reinterpret_cast<uint64_t>(table);
  if (p.UnloadedCopyAt(context)) return false;  // the pointer check tells of it; nothing there can be read
  if (!Readable(p, context, sizeof(LOCK_BOX_REGISTRY_CONTEXT))) {
    problems->push_back("the lock-box registry context lies outside any live memory");
    return false;
  }
  const auto* ctx = static_cast<const LOCK_BOX_REGISTRY_CONTEXT*>(table);
  const uint64_t head = ctx->ListHeadAddress;
  if (!Readable(p, head, sizeof(LIST_ENTRY))) {
    problems->push_back("the lock-box list head lies outside any live memory");
    return false;
  }
  bool whole = true;
  uint64_t link = reinterpret_cast<uint64_t>(reinterpret_cast<const LIST_ENTRY*>(head)->ForwardLink);
  for (int n = 0; link != head; ++n) {
    if (n > 4096) {
      problems->push_back("the lock-box list does not come back to its head");
      return false;
    }
    const uint64_t record = link - offsetof(LOCK_BOX_RECORD, Link);
    if (!fw.IsLiveAllocation(record, sizeof(LOCK_BOX_RECORD)) || !fw.InSmram(record, sizeof(LOCK_BOX_RECORD))) {
      problems->push_back("a lock-box record is not a live SMRAM allocation");
      return false;
    }
    const auto* r = reinterpret_cast<const LOCK_BOX_RECORD*>(record);
    if (r->Signature != LOCK_BOX_RECORD_SIGNATURE || r->Length == 0 ||
        !fw.IsLiveAllocation(r->SmramCopy, r->Length) || !fw.InSmram(r->SmramCopy, r->Length)) {
      problems->push_back("a partial lock box (signature, length or SMRAM copy)");
      whole = false;
    }
    link = reinterpret_cast<uint64_t>(r->Link.ForwardLink);
  }
  return whole;
}

// The run went through the whole boot as the model knows it: each phase up
// to exit boot services once and in order, then at most an S3 cycle, and no
// other module's lock-box calls.
// The S3-save records DXE code may mark: the published one, and any a
// message to SMM named (a later module may have published another since).
std::vector<uint64_t> S3SaveRecords(const sim::Platform& p) {
  std::vector<uint64_t> records = {p.firmware.GetPcd64(guids::S3SaveTokenSpace, S3SavePrivateDataAddressToken)};
  for (const sim::SmmMessage& m : p.firmware.Messages()) {
    if (!sim::GuidEqual(m.guid, guids::S3SaveCommunication) || m.bytes.size() < sizeof(S3SaveCommunicateBuffer)) continue;
    uint64_t named = 0;
    std::memcpy(&named, m.bytes.data() + offsetof(S3SaveCommunicateBuffer, PrivateData), sizeof named);
    records.push_back(named);
  }
  return records;
}

// What DXE code writes in SMRAM by design while SMRAM is open to the
// S3-save hand-off's notifications: a flag of the S3-save record, or the
// driver's module globals in a loaded copy.
bool DesignedDxeWrite(const sim::Platform& p, const sim::SmramAccess& a) {
  if (a.path.find("event-notify") == std::string::npos) return false;
  if (InLoadedCopy(p, a.address) && InLoadedCopy(p, a.address + a.size - 1)) return true;
  for (uint64_t record : S3SaveRecords(p)) {
    const uint64_t flags = record + offsetof(QelS3LibPrivateData, BootScriptLocked);
    const uint64_t end = record + offsetof(QelS3LibPrivateData, TableClosed) + 1;
    if (record && a.address >= flags && a.address + a.size <= end) return true;
  }
  return false;
}

bool RanWholeBoot(const sim::Platform& p) {
  std::vector<std::string> ran;
  for (const sim::Event& e : p.trace.Events()) {
    if (e.op == "phase" && e.Text("name") != "load") ran.push_back(e.Text("name"));
    // Another module's boxes would stand beside the driver's four.
    if (e.op == "call" && e.Text("by") == "lock-box-module") return false;
  }
  std::vector<std::string> whole;
  for (sim::Phase phase : sim::WholeBootPhases()) whole.push_back(sim::PhaseName(phase));
  // The boot ends at exit boot services; an S3 cycle may follow.
  const auto end = std::find(whole.begin(), whole.end(), sim::PhaseName(sim::Phase::ExitBootServices));
  const size_t boot = static_cast<size_t>(end - whole.begin()) + 1;
  if (ran.size() < boot || ran.size() > whole.size()) return false;
  return std::equal(ran.begin(), ran.end(), whole.begin());
}

bool AnyInjected(const sim::Platform& p) {
  for (const sim::Event& e : p.trace.Events())
    if (e.Find("injected")) return true;
  return false;
}

// A get of the dynamic value `name` that fault injection made yield 0.
bool InjectedGet(const sim::Platform& p, const std::string& name) {
  for (const sim::Event& e : p.trace.Events())
    if (e.op == "call" && e.Find("injected") && e.Text("name") == name && e.Text("service").find("Get") != std::string::npos)
      return true;
  return false;
}

std::vector<uint8_t> Bytes(uint64_t addr, uint64_t size) {
  const auto* b = reinterpret_cast<const uint8_t*>(addr);
  return std::vector<uint8_t>(b, b + size);
}

// The boot-script bookkeeping after any run, for the sound table the outside
// module published (record R, table T of length L in P pages):
//   - R is still published and describes T as published; it is never left
//     saving and never marked in-SMM;
//   - T is unchanged, or, exactly when R is SMM-locked, terminated once (the
//     entry at T + L, the header counting it) and otherwise unchanged;
//   - the SMRAM record, when published, is a live SMRAM allocation, not left
//     saving; filled from R (in-SMM) it describes T; SMM-locked only with T
//     terminated; at runtime its boot-time length is its length + 3;
//   - each boot-script lock box present holds what was saved: the table box
//     the terminated table area, the table-address box R's address field
//     (or that of the record it names, which a copy that could not read R's
//     address made),
//     the boot-time box the table's first L + 3 bytes, the record box the
//     record it names with the saving flag 1.
// A clean run of a boot in SMM that went through the whole boot (each phase
// up to exit boot services once, in order; then at most an S3 cycle) leaves
// exactly the whole boot's state (CheckBootScriptState).
void BootScriptProblems(const scenario::RunResult& r, const RunChecks& checks, std::vector<std::string>* out) {
  if (!r.boot_script || !r.boot_script->Record()) return;
  const sim::Platform& p = *r.platform;
  const sim::Firmware& fw = p.firmware;
  const sim::OutsideBootScript& script = *r.boot_script;
  auto problem = [&](const std::string& what) { out->push_back("boot script: " + what); };
  const BOOT_SCRIPT_PRIVATE_DATA* record = script.Record();
  const uint64_t table = script.TableAddress();
  const uint32_t length = script.Options().table_length;
  const uint64_t area = uint64_t{script.Options().table_pages} * EFI_PAGE_SIZE;

  // The record stays published, unless a get of its address was made to
  // yield 0: the driver was then told there is none and made its own.
  if (sim::PublishedBootScriptRecord(fw) != record && !InjectedGet(p, "BootScriptPrivateDataAddress"))
    problem("BootScriptPrivateDataAddress no longer names the record");
  if (!Readable(p, reinterpret_cast<uint64_t>(record), sizeof *record) || !Readable(p, table, area)) {
    problem("the published record or its table is no longer live");
    return;
  }
  if (record->TableAddress != table || record->TableLength != length ||
      record->TablePages != script.Options().table_pages)
    problem("the record no longer describes the published table");
  if (record->Saving != 0) problem("the record is left saving");
  if (record->InSmm != 0) problem("the record outside SMRAM is marked in-SMM");

  // The table as published, and as terminated.
  std::vector<uint8_t> closed = script.TableImage();
  closed.resize(area);
  std::memcpy(closed.data() + length, BOOT_SCRIPT_TERMINATE_ENTRY, BOOT_SCRIPT_TERMINATE_LENGTH);
  const uint32_t header = length + BOOT_SCRIPT_TERMINATE_LENGTH;
  std::memcpy(closed.data() + BOOT_SCRIPT_TABLE_LENGTH_OFFSET, &header, 4);
  std::vector<uint8_t> open = script.TableImage();
  open.resize(area);
  const std::vector<uint8_t> live = Bytes(table, area);
  if (record->SmmLocked ? live != closed : live != open)
    problem(record->SmmLocked ? "the record is SMM-locked but the table is not terminated once"
                              : "the table changed while the record is not SMM-locked");

  const uint64_t smram = reinterpret_cast<uint64_t>(sim::PublishedSmmBootScriptRecord(fw));
  if (smram) {
    if (!Readable(p, smram, sizeof *record) || !fw.InSmram(smram, sizeof *record)) {
      problem("the SMRAM record " + Hex(smram) + " is not a live SMRAM allocation");
    } else {
      const auto* s = reinterpret_cast<const BOOT_SCRIPT_PRIVATE_DATA*>(smram);
      if (s->Saving != 0) problem("the SMRAM record is left saving");
      if (s->InSmm && (s->TableAddress != table || s->TableLength != length))
        problem("the SMRAM record was filled but does not describe the table");
      if (s->SmmLocked && live != closed) problem("the SMRAM record is SMM-locked but the table is not terminated");
      if (s->AtRuntime && s->BootTimeLength != s->TableLength + BOOT_SCRIPT_TERMINATE_LENGTH)
        problem("the SMRAM record is at runtime with a boot-time length that is not its length + 3");
    }
  }

  std::vector<std::string> broken;  // told by the lock-box check itself
  if (CheckLockBoxes(p, &broken)) {
    std::vector<uint8_t> address(8);
    std::memcpy(address.data(), &table, 8);
    for (const sim::LockBoxView& b : sim::ReadLockBoxes(fw)) {
      auto is = [&](const EFI_GUID& g) { return std::memcmp(&b.guid, &g, sizeof g) == 0; };
      if (is(guids::BootScriptTableBox)) {
        if (b.buffer != table || b.data != closed) problem("the table box does not hold the terminated table");
      } else if (is(guids::BootScriptTableAddressBox)) {
        // R's field; or, from a copy that could not read R's address and
        // made a record of its own, that record's field as it stands.
        const bool of_published = b.buffer == reinterpret_cast<uint64_t>(record);
        if (of_published ? b.data != address : !Readable(p, b.buffer, 8) || b.data != Bytes(b.buffer, 8))
          problem("the table-address box does not hold the record's table address");
      } else if (is(guids::BootScriptBootTimeBox)) {
        if (b.buffer != table || b.data != Bytes(table, uint64_t{length} + BOOT_SCRIPT_TERMINATE_LENGTH))
          problem("the boot-time box does not hold the table's first length + 3 bytes");
      } else if (is(guids::BootScriptRecordBox)) {
        std::vector<uint8_t> saved;
        if (Readable(p, b.buffer, sizeof *record)) saved = Bytes(b.buffer, sizeof *record);
        if (saved.size() == sizeof *record) saved[offsetof(BOOT_SCRIPT_PRIVATE_DATA, Saving)] = 1;
        if (b.data != saved) problem("the record box does not hold its record with the saving flag set");
      }
    }
  }

  if (checks.whole_boot_state && checks.loads_in_smm && !AnyInjected(p) && RanWholeBoot(p))
    for (const std::string& line : sim::CheckBootScriptState(fw, script)) problem("after a whole boot, " + line);
}

// The S3-save hand-off is whole or absent: a message sent to SMM, the
// table-closed flag of the record holding the table and the driver's free of
// the table go together. (The free counts when the driver asked for it: a
// free the firmware was made to refuse is not the hand-off's fault.)
void S3SaveProblems(const scenario::RunResult& r, std::vector<std::string>* out) {
  if (!r.s3_save || r.s3_save->TableAddress() == 0) return;
  const sim::Platform& p = *r.platform;
  const uint64_t table = r.s3_save->TableAddress();
  // The record holding the table: the published one, or the one a message
  // named (a later module may have published another since).
  std::vector<uint64_t> records = {r.s3_save->RecordAddress()};
  size_t sent = 0;
  for (const sim::SmmMessage& m : p.firmware.Messages()) {
    if (!sim::GuidEqual(m.guid, guids::S3SaveCommunication)) continue;
    sent++;
    if (m.bytes.size() >= 0x28) {
      uint64_t named = 0;
      std::memcpy(&named, m.bytes.data() + 0x20, 8);
      records.push_back(named);
    }
  }
  bool closed = false;
  for (uint64_t record : records) {
    if (!Readable(p, record, 16)) continue;
    uint64_t holds = 0;
    std::memcpy(&holds, reinterpret_cast<const uint8_t*>(record) + 8, 8);
    if (holds == table) {
      closed = reinterpret_cast<const uint8_t*>(record)[1] != 0;
      break;
    }
  }
  bool freed = false;
  for (const sim::Event& e : p.trace.Events())
    if (e.op == "call" && !e.Find("by") && e.Num("buffer") == table &&
        (e.Text("service") == "FreePool" || e.Text("service") == "SmmFreePool"))
      freed = true;
  if (sent > 1) out->push_back("S3 save: the message was sent " + std::to_string(sent) + " times");
  if ((sent != 0) != closed || closed != freed)
    out->push_back(std::string("S3 save: message ") + (sent ? "sent" : "not sent") + ", record " +
                   (closed ? "closed" : "not closed") + ", table " + (freed ? "freed" : "not freed"));
}

}  // namespace

std::vector<std::string> Problems(const sim::Platform& p, sim::Outcome o) {
  std::vector<std::string> problems;
  const sim::Event* refused = nullptr;  // a touch of an unloaded copy the firmware's refusal made
  for (const sim::Event& e : p.trace.Events())
    if (e.op == "unloaded-copy-access" && (TouchAfterRefusedWithdrawal(p, e) || TouchThroughRefusedPointer(p, e)))
      refused = &e;
  if ((o == sim::Outcome::Fault && !refused) || o == sim::Outcome::TimeLimit)
    problems.push_back(std::string("outcome ") + sim::OutcomeName(o) + ": " + p.StopReason());
  for (const sim::Published& pub : p.firmware.PublishedPointers()) {
    if (!AddressValue(pub)) continue;
    std::string why = CheckPointer(p, pub.pointer);
    if (p.UnloadedCopyAt(pub.pointer) && WithdrawalRefused(p, pub)) continue;
    if (!why.empty()) problems.push_back(pub.what + " " + pub.name + " " + why);
  }
  for (const sim::Event& e : p.trace.Events())
    if (!e.fault.empty() && &e != refused)
      problems.push_back("event " + std::to_string(e.seq) + " (" + e.op + " " + e.Text("service") + "): " + e.fault);
  (void)CheckLockBoxes(p, &problems);
  for (const sim::Callout& c : p.firmware.Callouts())
    problems.push_back("SMM callout after SMM ready-to-lock: event " + std::to_string(c.seq) + " " + c.service +
                       " in " + c.path);
  for (const sim::SmmWrite& w : p.firmware.SmmWrites())
    if (!w.allowed)
      problems.push_back("SMM write outside SMRAM: event " + std::to_string(w.seq) + ", " + std::to_string(w.size) +
                         " bytes changed at " + Hex(w.address) + " in " + w.what + ", in " + w.path);
  for (const sim::SmramAccess& a : p.firmware.SmramAccesses())
    if (a.kind == "write" && a.size != 0 && !DesignedDxeWrite(p, a))
      problems.push_back("SMRAM changed by DXE code: event " + std::to_string(a.seq) + ", " + std::to_string(a.size) +
                         " bytes at " + Hex(a.address) + " in " + a.what + ", in " + a.path);
  return problems;
}

std::vector<std::string> Problems(const scenario::RunResult& r, const RunChecks& checks) {
  if (!r.platform) return {"the run never started: " + r.error};
  std::vector<std::string> problems = Problems(*r.platform, r.Outcome());
  BootScriptProblems(r, checks, &problems);
  S3SaveProblems(r, &problems);
  return problems;
}

}  // namespace sweep
