// The configuration-value layer seen through the trace: which PCD instance
// serves a get in SMM and outside it, the virtual-address-change event of a
// runtime image, and what the destructor closes. ResetSystem's read of
// ColdResetIsFullReset is the probe: one get at a moment the test chooses.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "tests/framework/trace_helpers.h"

namespace {

using sim::Call;
using sim::Expect;
using spine_test::Since;

// Every lookup of EFI_PCD_PROTOCOL and every get or set the driver makes.
const sim::OpFilter PcdTraffic = sim::OpFilter::Where([](const sim::Event& e) {
  if (e.op != "call" || e.Text("by") == "platform") return false;
  std::string service = e.Text("service");
  if (service == "LocateProtocol" || service == "SmmLocateProtocol") {
    return e.Text("protocol") == "PcdProtocol";
  }
  return service.find("PcdGet") != std::string::npos || service.find("PcdSet") != std::string::npos;
});

Expect SmmLookup(EFI_STATUS status) {
  return Call("SmmLocateProtocol", status).F("protocol", "PcdProtocol");
}
Expect BootLookup(EFI_STATUS status) {
  return Call("LocateProtocol", status).F("protocol", "PcdProtocol");
}
Expect ColdResetRead(const char* service) {
  return Call(service).F("name", "ColdResetIsFullReset");
}

// Runs the probe on a loaded platform and returns the PCD traffic it made.
std::vector<sim::Event> Probe(sim::Platform& p) {
  size_t mark = p.trace.Events().size();
  p.CallResetSystem(EfiResetCold);
  return Since(p, mark);
}

TEST(ConfigValueTrace, InSmmTheSmmInstanceIsLookedUpOnceAndThenKept) {
  sim::Platform p;
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  std::vector<sim::Event> load = sim::FilterTrace(p.trace.Events(), PcdTraffic);
  // The constructor fills the boot-services cache; the first get in SMM finds
  // the SMM instance; every later get and set goes to it without a lookup.
  ASSERT_GE(load.size(), 3u);
  EXPECT_TRUE(BootLookup(EFI_SUCCESS).Matches(load[0])) << sim::Trace::JsonLine(load[0]);
  EXPECT_TRUE(SmmLookup(EFI_SUCCESS).Matches(load[1])) << sim::Trace::JsonLine(load[1]);
  for (size_t i = 2; i < load.size(); i++) {
    EXPECT_EQ(load[i].Text("service").rfind("SmmPcd", 0), 0u) << sim::Trace::JsonLine(load[i]);
  }
  EXPECT_EQ(sim::DiffTrace(Probe(p), {ColdResetRead("SmmPcdGetBool")}, PcdTraffic), "");
}

TEST(ConfigValueTrace, AFailedSmmLookupFallsBackToBootServicesAndIsRetriedNextTime) {
  sim::FirmwareOptions firmware;
  firmware.pcd_smm = false;
  sim::Platform p(firmware);
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  // Every get and set of the load is served by the boot-services instance
  // found by the constructor, each after a failed SMM lookup of its own.
  std::vector<sim::Event> load = sim::FilterTrace(p.trace.Events(), PcdTraffic);
  ASSERT_GE(load.size(), 3u);
  EXPECT_TRUE(BootLookup(EFI_SUCCESS).Matches(load[0])) << sim::Trace::JsonLine(load[0]);
  ASSERT_EQ(load.size() % 2, 1u);
  for (size_t i = 1; i + 1 < load.size(); i += 2) {
    EXPECT_TRUE(SmmLookup(EFI_NOT_FOUND).Matches(load[i])) << sim::Trace::JsonLine(load[i]);
    EXPECT_EQ(load[i + 1].Text("service").rfind("Pcd", 0), 0u) << sim::Trace::JsonLine(load[i + 1]);
  }
  EXPECT_EQ(sim::DiffTrace(Probe(p), {SmmLookup(EFI_NOT_FOUND), ColdResetRead("PcdGetBool")}, PcdTraffic),
            "");
}

TEST(ConfigValueTrace, TheRetryFindsAnSmmInstanceInstalledAfterStartUp) {
  sim::FirmwareOptions firmware;
  firmware.pcd_smm = false;
  sim::Platform p(firmware);
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  // Another module publishes the PCD protocol in SMM (the same interface).
  p.firmware.PlatformInstallSmmProtocol(guids::PcdProtocol, p.firmware.FindDxeProtocol(guids::PcdProtocol));
  EXPECT_EQ(sim::DiffTrace(Probe(p), {SmmLookup(EFI_SUCCESS), ColdResetRead("PcdGetBool")}, PcdTraffic), "");
}

// With no PCD protocol anywhere, nothing is called through the missing
// interface: the get yields FALSE, so the cold reset writes 0x06.
TEST(ConfigValueTrace, WithNoPcdProtocolAtAllAGetYieldsFalseAndCallsNothing) {
  sim::FirmwareOptions firmware;
  firmware.pcd_smm = false;
  firmware.pcd_dxe = false;
  sim::Platform p(firmware);
  ASSERT_EQ(p.Load().status, EFI_SUCCESS);
  size_t mark = p.trace.Events().size();
  sim::Outcome outcome = p.CallResetSystem(EfiResetCold);
  EXPECT_EQ(outcome, sim::Outcome::ColdReset) << p.StopReason();
  EXPECT_EQ(sim::DiffTrace(Since(p, mark), {SmmLookup(EFI_NOT_FOUND), BootLookup(EFI_NOT_FOUND)}, PcdTraffic),
            "");
  EXPECT_EQ(sim::DiffTrace(p.trace.Events(), {}, spine_test::Services({"PcdGet64", "PcdGetBool", "PcdSet64",
                                                                        "SmmPcdGet64", "SmmPcdGetBool",
                                                                        "SmmPcdSet64"})),
            "");
  EXPECT_TRUE(spine_test::Faults(p).empty());
}

// After SMM ready-to-lock, code outside SMRAM may belong to anyone (after
// exit boot services, to the operating system): a get made in SMM then has
// only the SMM instance. Without it the get yields FALSE and calls nothing,
// so the cold reset writes 0x06 and the firmware notes no callout. A layer
// that cannot learn of ready-to-lock (no SMST of its own, or no
// notification) counts every call after start-up as after it.
TEST(ConfigValueTrace, AfterSmmReadyToLockAGetInSmmCallsNothingOutsideSmram) {
  struct Row {
    const char* name;
    bool pcd_smm;
    const char* fail;             // the layer's first call of this service fails
    bool own_smst;                // the layer still looks in the SMM database
    bool before_lock_falls_back;  // a get after start-up but before ready-to-lock
  };
  const Row rows[] = {
      {"no SMM instance", false, nullptr, true, true},
      {"the layer's GetSmstLocation fails", true, "GetSmstLocation", false, false},
      {"the layer's InSmm fails", true, "InSmm", false, false},
      {"the layer's notification cannot be registered", false, "SmmRegisterProtocolNotify", true, false},
  };
  // The probe on a fresh platform, after the boot phases up to `last`.
  auto probe_after = [](const Row& row, std::vector<sim::Phase> phases) {
    sim::FirmwareOptions firmware;
    firmware.pcd_smm = row.pcd_smm;
    auto p = std::make_unique<sim::Platform>(firmware);
    if (row.fail) p->firmware.Faults().FailOnce(row.fail, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(p->Load().status, EFI_SUCCESS);
    for (sim::Phase phase : phases) p->Phase(phase);
    size_t mark = p->trace.Events().size();
    EXPECT_EQ(p->CallResetSystem(EfiResetCold), sim::Outcome::ColdReset) << p->StopReason();
    return std::make_pair(std::move(p), mark);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Expect> lookup;
    if (row.own_smst) lookup.push_back(SmmLookup(EFI_NOT_FOUND));  // the SMM database lies in SMRAM
    {
      auto [p, mark] = probe_after(row, {});
      std::vector<Expect> want = lookup;
      if (row.before_lock_falls_back) want.push_back(ColdResetRead("PcdGetBool"));
      EXPECT_EQ(sim::DiffTrace(Since(*p, mark), want, PcdTraffic), "");
    }
    auto [p, mark] = probe_after(row, {sim::Phase::EndOfDxe, sim::Phase::DxeSmmReadyToLock,
                                       sim::Phase::SmmReadyToLock, sim::Phase::ReadyToBoot,
                                       sim::Phase::ExitBootServices});
    EXPECT_EQ(sim::DiffTrace(Since(*p, mark), lookup, PcdTraffic), "");
    EXPECT_EQ(sim::DiffTrace(Since(*p, mark), {sim::IoW(0xCF9, 8, 0x02), sim::IoW(0xCF9, 8, 0x06)},
                             sim::OpFilter::Where([](const sim::Event& e) {
                               return e.op == "io-write" && e.Num("port") == 0xCF9;
                             })),
              "");
    EXPECT_TRUE(p->firmware.Callouts().empty()) << p->firmware.Callouts().front().service;
  }
}

// What the configuration layer creates and closes for the image's world.
// Outside SMM there is no SMST, so the module entry fails and the
// destructors run; the configuration destructor is the last of them.
struct EventCase {
  const char* name;
  bool in_smm;
  EFI_MEMORY_TYPE code_type;
  const char* fail;      // service whose first call fails, or NULL
  uint64_t fail_nth;
  EFI_STATUS fail_status;
  bool event_created;
  bool destructor_looks;  // the destructor asks for the loaded image
};

const sim::OpFilter ConfigEvents = sim::OpFilter::Where([](const sim::Event& e) {
  if (e.op != "call") return false;
  std::string service = e.Text("service");
  if (service == "CreateEventEx") return e.Text("group") == "EventGroupVirtualAddressChange";
  if (service == "HandleProtocol") return e.Text("protocol") == "LoadedImageProtocol";
  if (service == "SmmInstallProtocolInterface") return e.Text("edge") == "end";
  return false;
});

TEST(ConfigValueTrace, TheVirtualAddressEventIsMadeOnlyForARuntimeImageOutsideSmmAndClosedOnlyWhenMade) {
  const EventCase cases[] = {
      {"runtime image outside SMM", false, EfiRuntimeServicesCode, nullptr, 0, EFI_SUCCESS, true, true},
      {"boot-services image outside SMM", false, EfiBootServicesCode, nullptr, 0, EFI_SUCCESS, false, true},
      {"runtime image outside SMM, CreateEventEx fails", false, EfiRuntimeServicesCode, "CreateEventEx", 1,
       EFI_OUT_OF_RESOURCES, false, true},
      // A warning that made no event: there is nothing to close.
      {"runtime image outside SMM, CreateEventEx warns without an event", false, EfiRuntimeServicesCode,
       "CreateEventEx", 1, EFI_WARN_UNKNOWN_GLYPH, false, true},
      // In SMM the layer has its SMST and its destructor looks at nothing.
      {"runtime image in SMM", true, EfiRuntimeServicesCode, "SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES,
       false, false},
      // In SMM without its own SMST it behaves as outside SMM, but it made no event.
      {"runtime image in SMM, its GetSmstLocation fails", true, EfiRuntimeServicesCode, "GetSmstLocation", 1,
       EFI_OUT_OF_RESOURCES, false, true},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Platform p;
    if (c.fail) p.firmware.Faults().FailOnce(c.fail, c.fail_nth, c.fail_status);
    bool own_smst_fails = c.in_smm && c.fail && std::string(c.fail) == "GetSmstLocation";
    if (own_smst_fails) {
      p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
    }
    sim::LoadedCopy& copy = p.Load(spine_test::QuietSettings(c.in_smm, c.code_type));
    ASSERT_TRUE(copy.returned) << copy.error << " " << p.StopReason();
    EXPECT_TRUE(EfiError(copy.status));

    std::vector<Expect> want;
    if (!c.in_smm) {
      want.push_back(Call("HandleProtocol", EFI_SUCCESS));  // constructor: the image's code type
    }
    uint64_t event = 0;
    if (!c.in_smm && c.code_type == EfiRuntimeServicesCode) {
      want.push_back(Call("CreateEventEx")
                         .F("type", EVT_NOTIFY_SIGNAL)
                         .F("tpl", TPL_NOTIFY)
                         .F("context", 0)
                         .F("status", c.fail ? c.fail_status : EFI_SUCCESS));
      size_t at = spine_test::IndexOf(p, Call("CreateEventEx").F("group", "EventGroupVirtualAddressChange"));
      if (at < p.trace.Events().size()) event = p.trace.Events()[at].Num("event");
    }
    if (c.in_smm) want.push_back(Call("SmmInstallProtocolInterface", EFI_OUT_OF_RESOURCES));
    if (c.destructor_looks) want.push_back(Call("HandleProtocol", EFI_SUCCESS));
    EXPECT_EQ(sim::DiffTrace(p.trace.Events(), want, ConfigEvents), "");

    // The destructor runs last; it closes the event only when it was made.
    std::vector<Expect> closes;
    if (c.event_created) closes.push_back(Call("CloseEvent", EFI_SUCCESS).F("event", event));
    const sim::OpFilter config_closes = sim::OpFilter::Where([event](const sim::Event& e) {
      return e.op == "call" && e.Text("service") == "CloseEvent" &&
             (e.Num("event") == event || e.Num("event") == 0 || !e.fault.empty());
    });
    EXPECT_EQ(sim::DiffTrace(p.trace.Events(), closes, config_closes), "");
    EXPECT_TRUE(spine_test::Faults(p).empty()) << spine_test::Faults(p).front();
  }
}

// The handler converts the four cached pointers, in cache order, through the
// runtime services. (All CloseEvent calls fail here so the event outlives
// the failing entry of an image outside SMM, and the copy is kept loaded so
// its handler can run.)
TEST(ConfigValueTrace, TheVirtualAddressHandlerConvertsTheFourCachedPointersInOrder) {
  sim::Platform p;
  p.firmware.Faults().FailFrom("CloseEvent", 1, EFI_INVALID_PARAMETER);
  sim::LoadOptions kept = spine_test::QuietSettings(false);
  kept.unload_on_error = false;
  ASSERT_TRUE(p.Load(kept).returned);
  std::vector<Expect> want;
  for (const char* protocol : {"FirmwarePcdProtocol", "PcdProtocol", "FirmwarePcdInfoProtocol",
                               "GetPcdInfoProtocol"}) {
    size_t at = spine_test::IndexOf(p, Call("LocateProtocol", EFI_SUCCESS).F("protocol", protocol));
    ASSERT_LT(at, p.trace.Events().size()) << protocol;
    want.push_back(Call("ConvertPointer", EFI_SUCCESS)
                       .F("disposition", 0)
                       .F("address", p.trace.Events()[at].Num("interface")));
  }
  size_t mark = p.trace.Events().size();
  EXPECT_EQ(p.Phase(sim::Phase::VirtualAddressChange), sim::Outcome::Returned);
  EXPECT_EQ(sim::DiffTrace(Since(p, mark), want, spine_test::Services({"ConvertPointer"})), "");
}

}  // namespace
