// The engine under the Platform: copies with their own globals, runs that a
// reset ends, the driver stack, the time limit and the end event.
#include "tools/platform/platform.h"

#include <dlfcn.h>
#include <sys/time.h>
#include <gtest/gtest.h>

#include "sim/engine/hosted_engine.h"
#include "tools/platform/paths.h"
#include "tools/platform/trace_match.h"
#include "uefi/guids.h"

namespace sim {
namespace {

// Gathers the interface address of each SmmResetProtocol installation, in trace order. The edge
// test keeps a begin and end pair from yielding two entries for one call.
std::vector<uint64_t> ResetInterfaces(const Trace& t) {
  std::vector<uint64_t> v;
  for (const Event& e : t.Events())
    if (e.op == "call" && e.Text("service") == "SmmInstallProtocolInterface" && e.Text("edge") == "begin" &&
        e.Text("protocol") == "SmmResetProtocol")
      v.push_back(e.Num("interface"));
  return v;
}

TEST(HostedCopies, EachCopyHasItsOwnGlobals) {
  // The settings table is a global of the copy: two copies, two tables.
  Trace trace;
  Machine machine(trace);
  // One request serves both loads and only its settings pointer changes in between, so a
  // difference between the two copies comes from the table passed in.
  CopyRequest r;
  r.hosted_ops = machine.HostedOps();
  r.path = tools::HostedSettingsDriverPath();
  BuildSettingsTable a = ShippedBuildSettings, b = ShippedBuildSettings;
  // The two ports differ so that the checks below can tell which table reached which copy. A
  // global shared by the copies would show one value in both.
  a.PortStreamPort = 0x84;
  b.PortStreamPort = 0x90;
  std::string error;
  r.settings = &a;
  auto one = HostedCopy::Load(r, &error);
  ASSERT_TRUE(one) << error;
  r.settings = &b;
  auto two = HostedCopy::Load(r, &error);
  ASSERT_TRUE(two) << error;
  // Both copies export the same symbol name, so the lookup goes through the copy's own handle. The
  // cast makes the symbol a function without arguments that returns the table's address, and the
  // trailing parentheses call it.
  auto settings_of = [](const HostedCopy& c) {
    return reinterpret_cast<BuildSettingsTable* (*)()>(dlsym(c.Handle(), "SmmResetHostedSettings"))();
  };
  EXPECT_NE(settings_of(*one), settings_of(*two));
  EXPECT_EQ(settings_of(*one)->PortStreamPort, 0x84);
  EXPECT_EQ(settings_of(*two)->PortStreamPort, 0x90);
  // Different entry points show that the code was mapped twice, rather than one object being
  // opened a second time.
  EXPECT_NE(one->EntryPoint(), two->EntryPoint());

  // Two loads through the Platform: each copy installs its own interface record.
  Platform p;
  EXPECT_EQ(p.Load().status, EFI_SUCCESS);
  EXPECT_EQ(p.Load().status, EFI_SUCCESS);
  std::vector<uint64_t> interfaces = ResetInterfaces(p.trace);
  // The count must be fatal when wrong, because the next line indexes both entries.
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_NE(interfaces[0], interfaces[1]);
}

TEST(HostedCopies, SettingsVariantRefusesTheShippedObject) {
  Trace trace;
  Machine machine(trace);
  CopyRequest r;
  r.hosted_ops = machine.HostedOps();
  r.path = tools::HostedDriverPath();
  // A settings pointer combined with the plain driver object is the mismatch under test: such a
  // load must give an empty result and fill in the error text.
  r.settings = &ShippedBuildSettings;
  std::string error;
  EXPECT_FALSE(HostedCopy::Load(r, &error));
  // Checking the wording keeps a load that failed for some other reason, such as a wrong path,
  // from passing this test.
  EXPECT_NE(error.find("settings variant"), std::string::npos) << error;
}

// Only the cold reset depends on ColdResetIsFullReset: type EfiResetCold gives ColdReset with
// false and FullReset with true, while EfiResetWarm gives WarmReset with both. Type 3 ends
// nothing, so the call comes back and the platform can go on.
TEST(Platform, ResetTypesEndTheRunWithTheirOutcome) {
  struct Case {
    uint32_t type;
    bool full;
    Outcome outcome;
  } cases[] = {
      {EfiResetCold, false, Outcome::ColdReset}, {EfiResetCold, true, Outcome::FullReset},
      {EfiResetWarm, false, Outcome::WarmReset}, {EfiResetWarm, true, Outcome::WarmReset},
      {EfiResetShutdown, false, Outcome::PowerOff}, {3, false, Outcome::Returned},
  };
  std::vector<EngineKind> engines = {EngineKind::Hosted};
  // The hosted engine is tested everywhere, the image engine only where it is available, so its
  // absence does not fail the test.
  if (ImageEngineAvailable()) engines.push_back(EngineKind::Image);
  for (EngineKind engine : engines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(EngineKindName(engine)) + " type " + std::to_string(c.type) + (c.full ? " full" : ""));
      // Each case needs a new Platform, because one that has stopped refuses every later step.
      Platform p;
      // The value is set before the load, so it is in place both for the driver's entry and for
      // the reset call.
      ASSERT_TRUE(p.firmware.PlatformSetPcdByName("ColdResetIsFullReset", c.full));
      LoadOptions load;
      load.engine = engine;
      ASSERT_EQ(p.Load(load).status, EFI_SUCCESS);
      EXPECT_EQ(p.CallResetSystem(c.type), c.outcome);
      // Returned does not count as a stop: Stopped() must test false then, and must equal the
      // outcome in the other cases.
      if (c.outcome == Outcome::Returned) {
        EXPECT_FALSE(p.Stopped());
      } else {
        EXPECT_EQ(p.Stopped(), c.outcome);
      }
    }
  }
}

TEST(Platform, StepsAfterAResetAreRefusedAndTheEndIsWrittenOnce) {
  // Declared outside the block because the listener may still be called while the Platform is
  // being destroyed, and the vector has to outlive that.
  std::vector<Event> seen;
  {
    Platform p;
    p.trace.Listen([&](const Event& e) { seen.push_back(e); });
    ASSERT_EQ(p.Load().status, EFI_SUCCESS);
    ASSERT_EQ(p.CallResetSystem(EfiResetCold), Outcome::ColdReset);
    // The event count just after the stop is the baseline: the four refused steps below must leave
    // it unchanged.
    const size_t events = p.trace.Events().size();

    bool ran = false;
    EXPECT_EQ(p.Run([&] { ran = true; }), Outcome::ColdReset);
    EXPECT_FALSE(ran);
    EXPECT_EQ(p.Phase(sim::Phase::EndOfDxe), Outcome::ColdReset);
    // A warm reset is asked for, but the answer is the recorded cold reset: the first stop stays
    // the outcome.
    EXPECT_EQ(p.CallResetSystem(EfiResetWarm), Outcome::ColdReset);
    // A refused load still hands back a record. It holds neither a copy nor a returned status,
    // which tells it apart from an entry that ran and failed.
    LoadedCopy& refused = p.Load();
    EXPECT_FALSE(refused.copy);
    EXPECT_FALSE(refused.returned);
    EXPECT_EQ(p.trace.Events().size(), events) << "a refused step left events";
    p.Finish();
    p.Finish();
  }  // the destructor writes no second end
  // The filter keeps end events and writes to port 0xCF9, so the comparison covers both the order
  // of the two writes and the number of ends after two Finish calls and the destructor.
  EXPECT_EQ(DiffTrace(seen, {IoW(0xCF9, 8, 0x02), IoW(0xCF9, 8, 0x06), End("cold-reset")},
                      OpFilter::Where([](const Event& e) {
                        return e.op == "end" || (e.op == "io-write" && e.Num("port") == 0xCF9);
                      })),
            "");
}

TEST(Platform, TheDestructorWritesTheEndWhenFinishWasNotCalled) {
  std::vector<Event> seen;
  {
    Platform p;
    p.trace.Listen([&](const Event& e) { seen.push_back(e); });
    ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  }
  // The comparison stands after the block because the end event appears only when the Platform is
  // destroyed.
  EXPECT_EQ(DiffTrace(seen, {End("returned")}, {"end"}), "");
}

TEST(Platform, AStopOutsideARunStillRefusesLaterSteps) {
  Platform p;
  // The writes go straight to the machine, with no run around them to end. They are the same two
  // values that the cold reset above leaves on this port, yet WarmReset is expected here, so the
  // outcome depends on more than these writes.
  p.machine.IoWrite(0xCF9, 8, 0x02);
  p.machine.IoWrite(0xCF9, 8, 0x06);
  EXPECT_EQ(p.Stopped(), Outcome::WarmReset);
  EXPECT_EQ(p.Run([] {}), Outcome::WarmReset);
  EXPECT_FALSE(p.Load().copy);
}

TEST(Platform, ANestedStepRunsAtOnceAndItsStopEndsTheOuterRun) {
  Platform p;
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  bool after = false;
  EXPECT_EQ(p.Run(
                [&] {
                  // The inner step passes false where the outer one passes true. Finding
                  // World::Smm afterwards shows both that true selects SMM and that a nested step
                  // puts the outer world back.
                  EXPECT_EQ(p.Run([] {}, false), Outcome::Returned);
                  EXPECT_EQ(p.firmware.CurrentWorld(), World::Smm) << "the outer step's world is back";
                  p.CallResetSystem(EfiResetWarm);
                  // Reached only if the nested reset came back to its caller. The stop has to
                  // leave the outer function at once, not just the inner call.
                  after = true;
                },
                true),
            Outcome::WarmReset);
  EXPECT_FALSE(after);
  EXPECT_EQ(p.Stopped(), Outcome::WarmReset);
}

// A copy whose entry fails is unloaded: its range is reserved inaccessible,
// the firmware forgets its image handle, and whatever touches the range in a
// later step (host code, a firmware call of a function there) ends that run
// with outcome fault naming the copy. With a good copy loaded after the
// unload, the image engine's own handler is the first to see the touch.
TEST(Platform, ACopyWhoseEntryFailsIsUnloadedAndTouchingItIsAFault) {
  struct Touch {
    // This word does double duty: it must appear in the stop reason as "read of ", "write of " or
    // "execute of ", and in the access field of the traced event.
    const char* access;
    void (*touch)(uint64_t address);
  };
  const Touch touches[] = {
      {"read", [](uint64_t a) { (void)*reinterpret_cast<volatile uint8_t*>(a); }},
      {"write", [](uint64_t a) { *reinterpret_cast<volatile uint8_t*>(a) = 1; }},
      // A plain call, so that no sanitizer reads the target before the jump.
      {"execute", [](uint64_t a) { __asm__ volatile("call *%0" : : "r"(a) : "memory"); }},
  };
  std::vector<EngineKind> engines = {EngineKind::Hosted};
  if (ImageEngineAvailable()) engines.push_back(EngineKind::Image);
  for (EngineKind engine : engines) {
    for (const Touch& t : touches) {
      for (bool good_copy_after : {false, true}) {
        SCOPED_TRACE(std::string(EngineKindName(engine)) + " " + t.access + (good_copy_after ? ", a good copy after" : ""));
        Platform p;
        // Failing the first SMM protocol installation is what makes the driver's entry fail. The
        // same status must turn up in the unload event below.
        p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
        LoadOptions load;
        load.engine = engine;
        LoadedCopy& failed = p.Load(load);
        // The entry ran to its end, so returned is set, but with a failure: copy is then empty and
        // unloaded keeps the description of the old range.
        ASSERT_TRUE(failed.returned);
        ASSERT_TRUE(failed.unloaded) << "the unload event says: " << p.trace.Events().back().fault;
        EXPECT_FALSE(failed.copy);
        EXPECT_EQ(p.firmware.LoadedImage(failed.image_handle), nullptr);
        VOID* iface = nullptr;
        EXPECT_EQ(p.firmware.BootServices()->HandleProtocol(failed.image_handle, &guids::LoadedImageProtocol, &iface),
                  EFI_INVALID_PARAMETER);
        if (good_copy_after) {
          ASSERT_EQ(p.Load(load).status, EFI_SUCCESS);
        }

        // 0x1010 is 16 bytes into the second 4 KiB page of the old range. The lookup must still
        // answer copy 1 after a good copy was loaded, so the later load may not take over this
        // range.
        const uint64_t address = failed.unloaded->Base() + 0x1010;
        EXPECT_EQ(p.UnloadedCopyAt(address), 1u);
        EXPECT_EQ(p.Run([&] { t.touch(address); }), Outcome::Fault);
        EXPECT_NE(p.StopReason().find(std::string(t.access) + " of "), std::string::npos) << p.StopReason();
        EXPECT_NE(p.StopReason().find("in copy 1, unloaded"), std::string::npos) << p.StopReason();
        // The unload comes first with the injected status, then one access event that carries the
        // exact address and a fault mark.
        EXPECT_EQ(DiffTrace(p.trace.Events(),
                            {Expect("unload").F("copy", 1).F("status", EFI_OUT_OF_RESOURCES),
                             Expect("unloaded-copy-access").F("copy", 1).F("access", t.access).F("address", address).Fault()},
                            {"unload", "unloaded-copy-access"}),
                  "");
      }
    }
  }
}

TEST(Runner, TheDriverStackLiesBelow4GiB) {
  Platform p;
  uintptr_t local = 0;
  ASSERT_EQ(p.Run([&] {
    volatile int here = 0;
    // The address is kept as an integer because the variable itself is gone once the run returns.
    local = reinterpret_cast<uintptr_t>(&here);
  }),
            Outcome::Returned);
  EXPECT_LT(p.runner.StackHigh(), 1ull << 32);
  // The range is half open: StackLow belongs to the stack, StackHigh is the first address past it.
  EXPECT_GE(local, p.runner.StackLow());
  EXPECT_LT(local, p.runner.StackHigh());
  EXPECT_LT(local, 1ull << 32);
}

TEST(Runner, TheTimeLimitEndsARunawayRun) {
  // A loop that keeps touching the machine ends at its next access; a loop
  // that touches nothing ends from the timer itself.
  Platform p;
  p.runner.SetTimeLimitMs(50);
  const HostedMachineOps* ops = p.HostedOps();
  EXPECT_EQ(p.Run([&] {
    // Pause is a call into the machine on each turn, which gives the engine a place to end the run
    // without interrupting the loop itself.
    for (;;) ops->Pause(ops->Context);
  }),
            Outcome::TimeLimit);
  EXPECT_EQ(p.Stopped(), Outcome::TimeLimit);

  // A bare Runner with no Platform or machine behind it, so nothing but the timer can end the
  // loop.
  Runner r;
  r.SetTimeLimitMs(50);
  // volatile forces a read on each turn. Without it the compiler could assume that a loop without
  // side effects terminates, and remove it.
  volatile bool forever = true;
  EXPECT_EQ(r.Run([&] {
    while (forever) {
    }
  }),
            Outcome::TimeLimit);
  // The runner is usable again afterwards.
  EXPECT_EQ(r.Run([] {}), Outcome::Returned);
}

volatile sig_atomic_t gForeignAlarms = 0;
void ForeignAlarm(int) { gForeignAlarms = gForeignAlarms + 1; }

// A fuzzer's own limit (a SIGALRM action and a running timer) outlives a
// run under the runner's limit: the timer runs on, less the run's time, and
// a SIGALRM between runs and after the runner reaches that action.
TEST(Runner, TheProcesssOwnAlarmActionAndTimerArePutBack) {
  struct sigaction foreign {}, before {};
  foreign.sa_handler = ForeignAlarm;
  sigemptyset(&foreign.sa_mask);
  sigaction(SIGALRM, &foreign, &before);
  itimerval ten{};
  ten.it_value.tv_sec = 10;
  ten.it_interval.tv_sec = 5;
  setitimer(ITIMER_REAL, &ten, nullptr);
  {
    Runner r;
    r.SetTimeLimitMs(2000);
    EXPECT_EQ(r.Run([] {}), Outcome::Returned);
    itimerval now{};
    getitimer(ITIMER_REAL, &now);
    const long left_ms = now.it_value.tv_sec * 1000 + now.it_value.tv_usec / 1000;
    EXPECT_GT(left_ms, 8000);
    EXPECT_LE(left_ms, 10000);
    EXPECT_EQ(now.it_interval.tv_sec, 5);
    raise(SIGALRM);
    EXPECT_EQ(gForeignAlarms, 1);
  }
  raise(SIGALRM);
  EXPECT_EQ(gForeignAlarms, 2);
  struct sigaction now {};
  sigaction(SIGALRM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &ForeignAlarm);
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &before, nullptr);
}

}  // namespace
}  // namespace sim
