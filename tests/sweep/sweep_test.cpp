// The fault sweep of the built-in scenarios (tools/sweep/sweep.h): every
// call of each made to fail, transiently and persistently, with the shipped
// settings and with assertion stops off; each run must keep the invariants
// of tools/sweep/invariants.h. The sweep prints how many runs it made. And
// the checks themselves: each broken invariant made on purpose is reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "s3/lock_box_layout.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"
#include "tools/sweep/invariants.h"
#include "tools/sweep/sweep.h"
#include "uefi/guids.h"

namespace {

using scenario::RunResult;

// A scenario's text run on `engine` with the guarded pool, as the sweep and
// the image fuzz target run theirs.
RunResult RunGuarded(const std::string& text, sim::EngineKind engine) {
  scenario::Script script;
  std::string error;
  if (!scenario::Parse(text, "<test>", &script, &error)) {
    ADD_FAILURE() << error;
    return RunResult{};
  }
  scenario::RunOptions options;
  options.engine = engine;
  options.pool = sim::PoolMode::Guarded;
  return scenario::Run(script, options);
}

TEST(FaultSweep, EveryCallOfEveryBuiltinScenarioMayFailAndThePlatformStaysSound) {
  const bool verbose = std::getenv("SMMRESET_SWEEP_VERBOSE") != nullptr;
  const std::vector<sweep::Target> targets = sweep::BuiltinTargets();
  size_t runs = 0;
  sweep::Options options;
  options.on_run = [&](const sweep::RunReport& r) {
    ++runs;
    const std::string what = sweep::Describe(targets[r.target], r);
    if (verbose) std::fprintf(stderr, "sweep: %s\n", what.c_str()), std::fflush(stderr);
    EXPECT_TRUE(r.problems.empty()) << what << ": " << r.problems.size() << " problems, first: " << r.problems[0];
  };
  std::string error;
  ASSERT_TRUE(sweep::Sweep(targets, options, &error)) << error;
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

// A second copy adopting that registry reads the unloaded first copy: the
// refusal's doing too (found by the image fuzz target).
TEST(FaultSweep, TheChecksExcuseALaterCopyReadingThroughARefusedWithdrawal) {
  for (sim::EngineKind engine : {sim::EngineKind::Hosted, sim::EngineKind::Image}) {
    const RunResult r = RunGuarded(
        "fail SmmInstallConfigurationTable from 2\nfail SmmInstallProtocolInterface on 1\n"
        "load copies 2\nphase smm-ready-to-lock\nphase exit-boot-services\n",
        engine);
    ASSERT_EQ(r.Outcome(), sim::Outcome::Fault) << sim::EngineKindName(engine) << ": the second copy reads copy 1";
    EXPECT_EQ(sweep::Problems(r), std::vector<std::string>{}) << sim::EngineKindName(engine);
  }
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
      {"a table-address box that no longer holds the record's table address",
       [](RunResult& r) {
         for (const sim::LockBoxView& b : sim::ReadLockBoxes(r.platform->firmware))
           if (std::memcmp(&b.guid, &guids::BootScriptTableAddressBox, sizeof b.guid) == 0)
             reinterpret_cast<LOCK_BOX_RECORD*>(b.record)->Length = 4;
       },
       "the table-address box does not hold the record's table address"},
      {"a table handed over and freed whose record is not closed",
       [](RunResult& r) { reinterpret_cast<uint8_t*>(r.s3_save->RecordAddress())[1] = 0; },
       "S3 save: message sent, record not closed, table freed"},
  };
  for (const Case& c : cases) {
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::LoadScenario({"boot"}, &script, &error)) << error;
    SCOPED_TRACE(c.what);
    RunResult r = scenario::Run(script);
    ASSERT_TRUE(r.platform && r.boot_script && r.s3_save);
    ASSERT_EQ(sweep::Problems(r), std::vector<std::string>{}) << "the boot itself";
    c.make(r);
    ExpectReported(sweep::Problems(r), c.what, c.expected);
  }
}

// Another module's registry lies in that module's globals, which stay
// loaded for the whole run: a run whose lock boxes are the other module's
// breaks no invariant (it was taken for memory nobody allocated).
TEST(FaultSweep, TheChecksKnowAnotherModuleStaysLoaded) {
  for (sim::EngineKind engine : {sim::EngineKind::Hosted, sim::EngineKind::Image}) {
    const RunResult r = RunGuarded("lockbox set-attributes BootScriptBootTimeBox 0\nload\n", engine);
    ASSERT_TRUE(r.platform) << r.error;
    EXPECT_EQ(sweep::Problems(r), std::vector<std::string>{}) << sim::EngineKindName(engine);
  }
}

// A service that answers a warning and hands back nothing (fault injection
// can make it) has failed: every call of each such service answering so,
// from each call on, leaves no fault and no broken invariant (a lock box was
// written through address 0; a notification was registered for an event
// that was never made).
TEST(FaultSweep, AWarningWithoutTheResultIsAFailedCall) {
  std::string boot, error;
  ASSERT_TRUE(scenario::BuiltinScenarioText({"boot"}, &boot, &error)) << error;
  for (const char* service : {"SmmAllocatePool", "SmmAllocatePages", "CreateEvent"}) {
    for (int from = 1; from <= 8; ++from) {
      const RunResult r = RunGuarded(std::string("fail ") + service + " from " + std::to_string(from) +
                                         " status EFI_WARN_UNKNOWN_GLYPH\n" + boot,
                                     sim::EngineKind::Image);
      ASSERT_TRUE(r.platform) << r.error;
      EXPECT_EQ(sweep::Problems(r), std::vector<std::string>{}) << service << " from " << from;
    }
  }
}

// A copy that cannot read the published record's address (no boot-services
// PCD, and every copy taking itself for a DXE driver) makes a record of its
// own and saves that record's table address: the box holds what it names
// (found by the image fuzz target).
TEST(FaultSweep, ATableAddressBoxOfTheCopysOwnRecordIsWhole) {
  const RunResult r = RunGuarded(
      "fail InSmm from 1\nprotocol absent pcd-dxe\nboot-script-record 0x100 0xFF\nload\n"
      "phase end-of-dxe\nphase dxe-smm-ready-to-lock\nload\n",
      sim::EngineKind::Image);
  ASSERT_TRUE(r.platform) << r.error;
  ASSERT_EQ(sim::ReadLockBoxes(r.platform->firmware).size(), 1u);
  EXPECT_EQ(sweep::Problems(r), std::vector<std::string>{});
}

// The whole boot's exact state is what a boot leaves that went through every
// phase to exit boot services once and in order: one that skipped a phase
// is held only to the invariants every run keeps (found by the image fuzz
// target, which skipped one).
TEST(FaultSweep, OnlyAWholeBootIsHeldToTheWholeBootsState) {
  std::string boot, error;
  ASSERT_TRUE(scenario::BuiltinScenarioText({"boot"}, &boot, &error)) << error;
  const std::string skipped = "phase dxe-smm-ready-to-lock\n";
  ASSERT_NE(boot.find(skipped), std::string::npos);
  std::string text = boot;
  text.erase(text.find(skipped), skipped.size());
  const RunResult r = RunGuarded(text, sim::EngineKind::Hosted);
  ASSERT_TRUE(r.platform) << r.error;
  EXPECT_EQ(sweep::Problems(r), std::vector<std::string>{});
}

}  // namespace
