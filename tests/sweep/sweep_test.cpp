// The fault sweep: every swept scenario (the built-in ones, a boot ending in
// a reset of each type after exit boot services, and a boot with the copy
// loaded outside SMM, with and without the modules around it), with the shipped settings and with assertion stops
// off (so the driver goes on past each failed expectation), run once per
// platform call with that call failing, once transiently (that call only)
// and once persistently (that call and every later call of the same
// service), with an error status and, for the services whose warnings the
// driver tells apart from success, a warning status too. Each run must keep
// the invariants of sweep_invariants.h. Every run has the guarded pool. The
// sweep prints how many runs it made.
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
#include "tests/sweep/sweep_invariants.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"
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

// A swept scenario: a built-in one, perhaps with its copy loaded outside
// SMM, perhaps with more steps after it.
struct Swept {
  std::vector<std::string> words;  // the built-in scenario (or the name of `own`)
  std::string then;                // steps after it
  bool outside_smm = false;        // its load step loads outside SMM
  const char* own = nullptr;       // steps of its own instead of a built-in scenario
  std::string Name() const {
    std::string n;
    for (const std::string& w : words) n += (n.empty() ? "" : " ") + w;
    if (outside_smm) n += ", loaded outside SMM";
    if (!then.empty()) n += ", then " + then.substr(0, then.size() - 1);
    return n;
  }
};

std::vector<Swept> SweptScenarios() {
  std::vector<Swept> v;
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"load"}, {"boot"}, {"s3"}, {"two-modules"}, {"reset", "cold"}, {"reset", "warm"}, {"reset", "shutdown"}})
    v.push_back({words, "", false, nullptr});
  for (const scenario::ErrorStopSite& s : scenario::ErrorStopSites()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", s.code);
    v.push_back({{"error-stop", code}, "", false, nullptr});
  }
  // ResetSystem after exit boot services, when SMM code may call nothing
  // outside SMRAM; and a copy outside SMM, whose start-up takes the DXE paths
  // (AllocatePages, FreePages, HandleProtocol, the boot-services PCD calls).
  for (const char* type : {"cold", "warm", "shutdown", "3"})
    v.push_back({{"boot"}, std::string("reset ") + type + "\n", false, nullptr});
  v.push_back({{"boot"}, "", true, nullptr});
  // Outside SMM with no module around it: the driver makes the boot-script
  // record outside SMRAM itself (AllocatePages), and frees it (FreePages)
  // when its entry fails.
  v.push_back({{"a boot alone"}, "", true,
               "load outside-smm\nphase end-of-dxe\nphase dxe-smm-ready-to-lock\nphase smm-ready-to-lock\n"
               "phase ready-to-boot\nphase exit-boot-services\n"});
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

std::string Describe(const Swept& swept, const Injection& f, const char* config) {
  std::ostringstream o;
  o << "(" << config << ") " << swept.Name() << " with " << f.service << " call " << f.nth << (f.persistent ? " and later" : " only") << " failing with 0x"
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

RunResult RunWith(const Swept& swept, const Injection* fault, const Config& config) {
  std::string text, error;
  if (swept.own) {
    text = swept.own;
  } else if (!scenario::BuiltinScenarioText(swept.words, &text, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  if (swept.outside_smm && !swept.own) {
    const size_t at = text.find("\nload\n");
    if (at == std::string::npos) {
      ADD_FAILURE() << swept.Name() << ": no load step";
      return {};
    }
    text.replace(at, 6, "\nload outside-smm\n");
  }
  scenario::Script script;
  if (!scenario::Parse(text + swept.then, "<" + swept.Name() + ">", &script, &error)) {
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
  // The guarded pool: an access past an allocation on any swept path is a
  // fault naming the allocation, not a silent touch of its neighbour.
  options.pool = sim::PoolMode::Guarded;
  return scenario::Run(script, options);
}

TEST(FaultSweep, EveryCallOfEveryBuiltinScenarioMayFailAndThePlatformStaysSound) {
  const bool verbose = std::getenv("SMMRESET_SWEEP_VERBOSE") != nullptr;
  size_t runs = 0;
  for (const Config& config : kConfigs) {
    for (const Swept& swept : SweptScenarios()) {
      const sweep::RunChecks checks{!swept.outside_smm};
      // The clean run tells how often each service is called.
      std::map<std::string, uint64_t> counts;
      {
        RunResult clean = RunWith(swept, nullptr, config);
        ++runs;
        ASSERT_TRUE(clean.platform) << clean.error;
        std::vector<std::string> problems = sweep::Problems(clean, checks);
        EXPECT_TRUE(problems.empty()) << "(" << config.name << ") " << swept.Name()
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
              const std::string what = Describe(swept, f, config.name);
              if (verbose) std::fprintf(stderr, "sweep: %s\n", what.c_str()), std::fflush(stderr);
              RunResult r = RunWith(swept, &f, config);
              ++runs;
              std::vector<std::string> problems = sweep::Problems(r, checks);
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

void ExpectReported(const std::vector<std::string>& problems, const char* what, const char* expected) {
  std::string all;
  for (const std::string& p : problems) {
    if (p.find(expected) != std::string::npos) return;
    all += "\n  " + p;
  }
  ADD_FAILURE() << what << ": no problem says \"" << expected << "\"; the problems:" << (all.empty() ? " none" : all);
}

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
      {"an SMM callout after SMM ready-to-lock",
       [](sim::Platform& p) {
         p.Phase(sim::Phase::SmmReadyToLock);
         p.Run([&] {
           VOID* iface = nullptr;
           (void)p.firmware.BootServices()->LocateProtocol(&guids::SmmBase2Protocol, nullptr, &iface);
         });
       },
       "SMM callout after SMM ready-to-lock"},
      {"a dynamic value into an unloaded copy",
       [](sim::Platform& p) {
         p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
         const sim::LoadedCopy& c = p.Load();
         ASSERT_TRUE(c.unloaded);
         p.firmware.PlatformSetPcdByName("S3SavePrivateDataAddress", c.unloaded->Base() + 0x100);
       },
       "pcd S3SavePrivateDataAddress points into unloaded copy 1"},
  };
  for (const Case& c : cases) {
    sim::Platform p;
    c.make(p);
    ExpectReported(sweep::Problems(p, sim::Outcome::Returned), c.what, c.expected);
  }
}

// What the checks excuse: a pointer left in an unloaded copy because the
// firmware was made to refuse its withdrawal (here the lock-box registry's
// removal), and only that.
TEST(FaultSweep, TheChecksExcuseOnlyAWithdrawalTheFirmwareWasMadeToRefuse) {
  sim::Platform p;
  p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  p.firmware.Faults().FailOnce("SmmInstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES);
  const sim::LoadedCopy& c = p.Load();
  ASSERT_TRUE(c.unloaded);
  const uint64_t registry = reinterpret_cast<uint64_t>(p.firmware.FindSmmConfigurationTable(guids::LockBoxRegistry));
  ASSERT_EQ(p.UnloadedCopyAt(registry), 1u) << "the refused removal leaves the registry in the copy";
  EXPECT_EQ(sweep::Problems(p, sim::Outcome::Returned), std::vector<std::string>{});

  p.firmware.PlatformSetPcdByName("S3SavePrivateDataAddress", registry);
  ExpectReported(sweep::Problems(p, sim::Outcome::Returned), "a value nobody withdrew",
                 "pcd S3SavePrivateDataAddress points into unloaded copy 1");
}

// The invariants on the outside modules' records: a whole boot, then its end
// state broken on purpose.
TEST(FaultSweep, TheChecksReportABrokenBootScriptStateOrHandOff) {
  struct Case {
    const char* what;
    std::function<void(RunResult&)> make;
    const char* expected;
  };
  auto smram_record = [](RunResult& r) {
    return sim::PublishedSmmBootScriptRecord(r.platform->firmware);
  };
  const Case cases[] = {
      {"a locked record whose table lost its terminate entry",
       [](RunResult& r) { r.boot_script->Table()[r.boot_script->Options().table_length] = 0; },
       "the record is SMM-locked but the table is not terminated once"},
      {"an SMRAM record left saving", [&](RunResult& r) { smram_record(r)->Saving = 1; },
       "the SMRAM record is left saving"},
      {"a clean whole boot whose SMRAM record is not at runtime",
       [&](RunResult& r) { smram_record(r)->AtRuntime = 0; }, "after a whole boot, SMRAM record: at-runtime"},
      {"a table handed over and freed whose record is not closed",
       [](RunResult& r) { reinterpret_cast<uint8_t*>(r.s3_save->RecordAddress())[1] = 0; },
       "S3 save: message sent, record not closed, table freed"},
  };
  for (const Case& c : cases) {
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::LoadScenario({"boot"}, &script, &error)) << error;
    RunResult r = scenario::Run(script);
    ASSERT_TRUE(r.platform && r.boot_script && r.s3_save);
    ASSERT_EQ(sweep::Problems(r), std::vector<std::string>{}) << "the boot itself";
    c.make(r);
    ExpectReported(sweep::Problems(r), c.what, c.expected);
  }
}

}  // namespace
