// Shared pieces of the boot-script tests: the platform with the outside
// module's record and table, the calls of one stretch of the trace, and the
// lock boxes by name.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "s3/lock_box.h"
#include "sim/firmware/outside_boot_script.h"
#include "tools/platform/boot_flow.h"
#include "tools/platform/platform.h"
#include "tools/platform/trace_match.h"
#include "uefi/guids.h"

namespace bootscript_test {

// The trace oracle's Phase row hides the enum's name.
using PhaseKind = enum sim::Phase;

inline std::vector<sim::Event> Since(const sim::Trace& trace, size_t from) {
  const auto& all = trace.Events();
  return std::vector<sim::Event>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

// The firmware calls of the boot-script constructor: after the SMBus lookup
// (slot 7) and before the S3-save library's first read (slot 10). The PCD
// layer's own protocol lookups are left out.
inline std::vector<sim::Event> BootScriptConstructorCalls(const std::vector<sim::Event>& events) {
  std::vector<sim::Event> out;
  bool in = false;
  for (const sim::Event& e : events) {
    if (e.op != "call") continue;
    if (!in) {
      in = e.Text("service") == "LocateProtocol" && e.Text("protocol") == "SmbusHcProtocol";
      continue;
    }
    if (e.Text("name") == "S3SavePrivateDataAddress") break;
    if (e.Text("protocol") == "PcdProtocol") continue;
    out.push_back(e);
  }
  return out;
}

inline const sim::OpFilter Calls{"call"};
// The calls, phases and the statuses the firmware receives from the SMM
// handlers: a handler that has nothing left to do still returns EFI_SUCCESS.
inline const sim::OpFilter CallsAndStatuses =
    sim::OpFilter::Where([](const sim::Event& e) { return e.op == "call" || sim::IsHandlerEnd(e); });
inline const sim::OpFilter PhasesCallsAndStatuses = sim::OpFilter::Where(
    [](const sim::Event& e) { return e.op == "phase" || e.op == "call" || sim::IsHandlerEnd(e); });
// The status of an SMM protocol notification of this protocol.
inline sim::Expect NotifyEnd(const char* protocol, EFI_STATUS status = EFI_SUCCESS) {
  return sim::HandlerEnd("smm-notify", status).F("protocol", protocol);
}

// Only the calls of these services.
inline sim::OpFilter Services(std::set<std::string> services) {
  return sim::OpFilter::Where(
      [services](const sim::Event& e) { return e.op == "call" && services.count(e.Text("service")) != 0; });
}

inline std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// The GUIDs' first words, in list order: enough to tell the four boxes apart.
inline std::vector<uint32_t> BoxNames(const sim::Firmware& fw) {
  std::vector<uint32_t> names;
  for (const sim::LockBoxView& b : sim::ReadLockBoxes(fw)) names.push_back(b.guid.Data1);
  return names;
}
inline const uint32_t TableBox = guids::BootScriptTableBox.Data1;
inline const uint32_t AddressBox = guids::BootScriptTableAddressBox.Data1;
inline const uint32_t BootTimeBox = guids::BootScriptBootTimeBox.Data1;
inline const uint32_t RecordBox = guids::BootScriptRecordBox.Data1;

inline std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Runs the rest of the boot and checks the records and boxes it leaves.
inline void ExpectWholeBootEndState(sim::Platform& p, const sim::OutsideBootScript& script) {
  EXPECT_EQ(sim::RunWholeBoot(p), sim::Outcome::Returned) << p.StopReason();
  EXPECT_EQ(Join(sim::CheckBootScriptState(p.firmware, script)), "");
}

}  // namespace bootscript_test

namespace bootscript_test {

// The number, counted from 1 as fault injection counts (driver calls only),
// of the first call of `service` that `match` accepts in a dry run.
inline uint64_t NthCall(const std::function<void(sim::Platform&)>& run, const std::string& service,
                        const std::function<bool(const sim::Event&)>& match) {
  sim::Platform dry;
  run(dry);
  uint64_t n = 0;
  for (const sim::Event& e : dry.trace.Events()) {
    if (e.op != "call" || e.Text("service") != service || e.Find("by") != nullptr) continue;
    if (e.Text("edge") == "end") continue;
    n++;
    if (match(e)) return n;
  }
  ADD_FAILURE() << "no such call of " << service << " in the dry run";
  return 0;
}

}  // namespace bootscript_test
