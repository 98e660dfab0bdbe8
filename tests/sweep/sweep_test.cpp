// The fault sweep: every built-in scenario, with the shipped settings and
// with assertion stops off (so the driver goes on past each failed
// expectation), run once per platform call with that call failing, once
// transiently (that call only) and once persistently (that call and every
// later call of the same service), with an error status and, for the
// services whose warnings the driver tells apart from success, a warning
// status too. Each run must end without a crash, a fault or a
// time limit, and leave the platform sound:
//   - every published pointer (protocol interface, UEFI and SMM
//     configuration-table entry, address-valued dynamic value) points at a
//     live allocation, a record of the firmware or a loaded driver copy,
//     never at freed memory or memory nobody allocated;
//   - no event closed twice, no call the firmware had to refuse (a NULL
//     argument, an unknown event, a buffer it never handed out), no device
//     access the machine cannot serve;
//   - every lock box in the registry is whole: its record and its SMRAM copy
//     are live SMRAM allocations and its length is not 0.
// The sweep prints how many runs it made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "s3/lock_box_layout.h"
#include "tools/lib/builtin_scenarios.h"
#include "tools/lib/scenario.h"
#include "uefi/guids.h"

namespace {

using scenario::RunResult;

// The services whose warning status the driver treats apart from success:
// CreateEventEx (the S3-save CloseTable event), InstallProtocolInterface
// (the heap registry), LocateProtocol (the communication protocol at
// ready-to-boot) and CloseEvent (the S3-save destructor).
const std::set<std::string> kWarningServices = {"CreateEventEx", "InstallProtocolInterface", "LocateProtocol",
                                                "CloseEvent"};
constexpr EFI_STATUS kError = EFI_OUT_OF_RESOURCES;
constexpr EFI_STATUS kWarning = EFI_WARN_UNKNOWN_GLYPH;

// The built-in scenarios the sweep covers, by their words.
std::vector<std::vector<std::string>> SweptScenarios() {
  std::vector<std::vector<std::string>> v = {{"load"},          {"boot"},          {"s3"},
                                             {"two-modules"},   {"reset", "cold"}, {"reset", "warm"},
                                             {"reset", "shutdown"}};
  for (const scenario::ErrorStopSite& s : scenario::ErrorStopSites()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", s.code);
    v.push_back({"error-stop", code});
  }
  return v;
}

bool Injected(const RunResult& r) {
  for (const sim::Event& e : r.platform->trace.Events())
    if (e.Find("injected")) return true;
  return false;
}

struct Injection {
  std::string service;
  uint64_t nth = 1;
  bool persistent = false;
  EFI_STATUS status = kError;
};

std::string Describe(const std::vector<std::string>& words, const Injection& f, const char* config) {
  std::ostringstream o;
  o << "(" << config << ") ";
  for (const std::string& w : words) o << w << ' ';
  o << "with " << f.service << " call " << f.nth << (f.persistent ? " and later" : " only") << " failing with 0x"
    << std::hex << f.status;
  return o.str();
}

// With the shipped settings a failed expectation is an error stop that ends
// the run; with assertion stops off the driver goes on past each one, so the
// paths after them are swept too.
struct Config {
  const char* name;
  bool assertions_return;
};
const Config kConfigs[] = {{"shipped settings", false}, {"assertion stops off", true}};

RunResult RunWith(const std::vector<std::string>& words, const Injection* fault, const Config& config) {
  scenario::Script script;
  std::string error;
  if (!scenario::LoadScenario(words, &script, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  if (fault) {
    scenario::Step step;
    step.kind = scenario::StepKind::Fail;
    step.text = "fail (sweep)";
    step.words = {fault->service};
    step.n = {fault->nth, fault->status};
    step.flag = fault->persistent;
    script.steps.insert(script.steps.begin(), step);
  }
  scenario::RunOptions options;
  options.engine = config.assertions_return ? sim::EngineKind::HostedSettings : sim::EngineKind::Hosted;
  if (config.assertions_return) options.settings.push_back({"AssertStopEnable", 0});
  options.time_limit_ms = 5000;
  return scenario::Run(script, options);
}

bool InLoadedCopy(const sim::Platform& p, uint64_t addr) {
  for (const sim::LoadedCopy& c : p.Copies()) {
    if (!c.copy) continue;
    const uint64_t base = reinterpret_cast<uint64_t>(c.copy->ImageBase());
    if (addr >= base && addr - base < c.copy->ImageSize()) return true;
  }
  return false;
}

// Where a published pointer may point.
std::string CheckPointer(const sim::Platform& p, uint64_t addr) {
  const sim::Firmware& fw = p.firmware;
  if (addr == 0) return "";
  if (fw.IsFreedMemory(addr)) return "freed memory";
  if (fw.IsLiveAllocation(addr, 1) || fw.IsFirmwareRecord(addr) || InLoadedCopy(p, addr)) return "";
  return "memory nobody allocated";
}

bool AddressValue(const sim::Published& pub) {
  return pub.what != "pcd" || pub.name.find("Address") != std::string::npos;
}

// Every lock box reachable from the registry is whole.
void CheckLockBoxes(const sim::Platform& p, std::vector<std::string>* problems) {
  const sim::Firmware& fw = p.firmware;
  void* table = fw.FindSmmConfigurationTable(guids::LockBoxRegistry);
  if (!table) return;
  const uint64_t context = reinterpret_cast<uint64_t>(table);
  if (!fw.IsLiveAllocation(context, sizeof(LOCK_BOX_REGISTRY_CONTEXT)) && !InLoadedCopy(p, context)) {
    problems->push_back("the lock-box registry context lies outside any live memory");
    return;
  }
  const auto* ctx = static_cast<const LOCK_BOX_REGISTRY_CONTEXT*>(table);
  const uint64_t head = ctx->ListHeadAddress;
  if (!fw.IsLiveAllocation(head, sizeof(LIST_ENTRY)) && !InLoadedCopy(p, head)) {
    problems->push_back("the lock-box list head lies outside any live memory");
    return;
  }
  uint64_t link = reinterpret_cast<uint64_t>(reinterpret_cast<const LIST_ENTRY*>(head)->ForwardLink);
  for (int n = 0; link != head; ++n) {
    if (n > 4096) {
      problems->push_back("the lock-box list does not come back to its head");
      return;
    }
    const uint64_t record = link - offsetof(LOCK_BOX_RECORD, Link);
    if (!fw.IsLiveAllocation(record, sizeof(LOCK_BOX_RECORD)) || !fw.InSmram(record, sizeof(LOCK_BOX_RECORD))) {
      problems->push_back("a lock-box record is not a live SMRAM allocation");
      return;
    }
    const auto* r = reinterpret_cast<const LOCK_BOX_RECORD*>(record);
    if (r->Signature != LOCK_BOX_RECORD_SIGNATURE || r->Length == 0 ||
        !fw.IsLiveAllocation(r->SmramCopy, r->Length) || !fw.InSmram(r->SmramCopy, r->Length))
      problems->push_back("a partial lock box (signature, length or SMRAM copy)");
    link = reinterpret_cast<uint64_t>(r->Link.ForwardLink);
  }
}

std::vector<std::string> Problems(const sim::Platform& p, sim::Outcome o) {
  std::vector<std::string> problems;
  if (o == sim::Outcome::Fault || o == sim::Outcome::TimeLimit)
    problems.push_back(std::string("outcome ") + sim::OutcomeName(o) + ": " + p.StopReason());
  for (const sim::Published& pub : p.firmware.PublishedPointers()) {
    if (!AddressValue(pub)) continue;
    std::string why = CheckPointer(p, pub.pointer);
    if (!why.empty()) problems.push_back(pub.what + " " + pub.name + " points at " + why);
  }
  for (const sim::Event& e : p.trace.Events())
    if (!e.fault.empty()) problems.push_back("event " + std::to_string(e.seq) + " (" + e.op + " " + e.Text("service") + "): " + e.fault);
  CheckLockBoxes(p, &problems);
  return problems;
}

std::vector<std::string> Problems(const RunResult& r) {
  if (!r.platform) return {"the run never started: " + r.error};
  return Problems(*r.platform, r.Outcome());
}

TEST(FaultSweep, EveryCallOfEveryBuiltinScenarioMayFailAndThePlatformStaysSound) {
  const bool verbose = std::getenv("SMMRESET_SWEEP_VERBOSE") != nullptr;
  size_t runs = 0;
  for (const Config& config : kConfigs) {
    for (const std::vector<std::string>& words : SweptScenarios()) {
      // The clean run tells how often each service is called.
      std::map<std::string, uint64_t> counts;
      {
        RunResult clean = RunWith(words, nullptr, config);
        ++runs;
        ASSERT_TRUE(clean.platform) << clean.error;
        std::vector<std::string> problems = Problems(clean);
        ASSERT_TRUE(problems.empty()) << "(" << config.name << ") " << words[0]
                                    << " without faults: " << problems[0];
        counts = clean.platform->firmware.CallCounts();
      }
      for (const auto& [service, count] : counts) {
        if (service == "allocation") continue;  // every allocation service at once: covered one by one
        std::vector<EFI_STATUS> statuses = {kError};
        if (kWarningServices.count(service)) statuses.push_back(kWarning);
        for (uint64_t nth = 1; nth <= count; ++nth) {
          for (EFI_STATUS status : statuses) {
            for (bool persistent : {false, true}) {
              const Injection f{service, nth, persistent, status};
              const std::string what = Describe(words, f, config.name);
              if (verbose) std::fprintf(stderr, "sweep: %s\n", what.c_str()), std::fflush(stderr);
              RunResult r = RunWith(words, &f, config);
              ++runs;
              std::vector<std::string> problems = Problems(r);
              if (r.platform && !Injected(r)) problems.insert(problems.begin(), "the call never failed");
              EXPECT_TRUE(problems.empty())
                  << what << ": " << problems.size() << " problems, first: " << problems[0];
            }
          }
        }
      }
    }
  }
  std::printf("fault sweep: %zu runs\n", runs);
  RecordProperty("runs", static_cast<int>(runs));
}

VOID EFIAPI Nothing(EFI_EVENT, VOID*) {}

// The checks themselves: each broken invariant the sweep looks for, made on
// purpose by the platform's own hands, is reported.
TEST(FaultSweep, TheChecksReportEachBrokenInvariant) {
  struct Case {
    const char* what;
    std::function<void(sim::Platform&)> make;
    const char* expected;  // part of the first problem
  };
  const Case cases[] = {
      {"a dynamic value left at freed memory",
       [](sim::Platform& p) {
         void* b = p.firmware.PlatformAllocatePool(EfiBootServicesData, 16);
         p.firmware.PlatformFree(b);
         p.firmware.PlatformSetPcdByName("S3SavePrivateDataAddress", reinterpret_cast<uint64_t>(b));
       },
       "freed memory"},
      {"a configuration-table entry at memory nobody allocated",
       [](sim::Platform& p) {
         p.firmware.PlatformInstallConfigurationTable(guids::LockBoxRegistry, reinterpret_cast<void*>(0x1000));
       },
       "nobody allocated"},
      {"an event closed twice",
       [](sim::Platform& p) {
         EFI_EVENT ev = nullptr;
         EFI_BOOT_SERVICES* bs = p.firmware.BootServices();
         bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Nothing, nullptr, &ev);
         bs->CloseEvent(ev);
         bs->CloseEvent(ev);
       },
       "event already closed"},
      {"a lock box without its SMRAM copy",
       [](sim::Platform& p) {
         auto* ctx = static_cast<LOCK_BOX_REGISTRY_CONTEXT*>(p.firmware.PlatformAllocateSmram(16 + 16));
         auto* head = reinterpret_cast<LIST_ENTRY*>(ctx + 1);
         auto* rec = static_cast<LOCK_BOX_RECORD*>(p.firmware.PlatformAllocateSmram(sizeof(LOCK_BOX_RECORD)));
         *rec = {};
         rec->Signature = LOCK_BOX_RECORD_SIGNATURE;
         rec->Length = 8;
         ctx->Signature = LOCK_BOX_REGISTRY_SIGNATURE;
         ctx->ListHeadAddress = reinterpret_cast<uint64_t>(head);
         head->ForwardLink = head->BackLink = &rec->Link;
         rec->Link.ForwardLink = rec->Link.BackLink = head;
         p.firmware.Smst()->SmmInstallConfigurationTable(p.firmware.Smst(), &guids::LockBoxRegistry, ctx, 16);
       },
       "partial lock box"},
  };
  for (const Case& c : cases) {
    sim::Platform p;
    c.make(p);
    std::vector<std::string> problems = Problems(p, sim::Outcome::Returned);
    ASSERT_FALSE(problems.empty()) << c.what;
    EXPECT_NE(problems[0].find(c.expected), std::string::npos) << c.what << ": " << problems[0];
  }
}

}  // namespace
