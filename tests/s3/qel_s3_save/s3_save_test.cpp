// QelS3SaveLib on the loaded driver: the record it creates or adopts, the
// ready-to-lock marking, the ready-to-boot hand-off with every failure it
// can meet, and its destructor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/firmware/outside_s3_save.h"
#include "tests/s3/qel_s3_save/s3_save_story.h"
#include "tools/platform/platform.h"
#include "uefi/guids.h"

namespace {

using s3test::FirstDifference;
using s3test::Story;
using sim::Event;

constexpr uint32_t MmioConfigMsr = 0xC0010058;

struct Record {
  uint8_t locked;
  uint8_t closed;
  uint8_t reserved[6];
  uint64_t table;
};
static_assert(sizeof(Record) == 16);

bool IsDriverCall(const Event& e, const std::string& service) {
  return e.op == "call" && e.Find("by") == nullptr && e.Text("service") == service &&
         e.Text("edge") != "begin";
}

size_t IndexOf(const std::vector<Event>& events, const std::function<bool(const Event&)>& pred,
               size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i)
    if (pred(events[i])) return i;
  return events.size();
}

bool IsS3RecordLookup(const Event& e) {
  return e.op == "call" && e.Text("name") == "S3SavePrivateDataAddress" &&
         e.Text("service").find("Get64") != std::string::npos;
}
bool IsRegistryLookup(const Event& e) {
  return IsDriverCall(e, "LocateProtocol") && e.Text("protocol") == "HeapRegistryProtocol";
}

// The settings the S3-save tests load with: its messages reach the POST-port
// stream. Assertion stops return when the machine answers as a simulator.
sim::LoadOptions TalkingLoad(uint8_t unload_handlers = 0) {
  sim::LoadOptions o;
  o.engine = sim::EngineKind::HostedSettings;
  o.settings.DebugPrintEnable = TRUE;
  o.settings.PortStreamOutputEnable = TRUE;
  o.settings.UnloadHandlerCount = unload_handlers;
  return o;
}

// A platform with the outside modules of the hand-off.
struct S3World {
  explicit S3World(const sim::OutsideS3SaveOptions& options = {}, bool simulator = true)
      : p(sim::FirmwareOptionsFor(options)), s3(p.firmware, options) {
    p.machine.config.simulator_cpuid = simulator;
    s3.InstallBeforeLoad();
  }

  sim::LoadedCopy& Load(const sim::LoadOptions& o = TalkingLoad()) {
    size_t mark = p.trace.Events().size();
    sim::LoadedCopy& c = p.Load(o);
    load_from.push_back(mark);
    return c;
  }
  // The S3-save constructor's part of load number n: from its first PCD read
  // to the heap registry's lookup.
  std::vector<std::string> ConstructorStory(size_t n = 0) const {
    const auto& ev = p.trace.Events();
    size_t from = IndexOf(ev, IsS3RecordLookup, load_from.at(n));
    size_t to = IndexOf(ev, IsRegistryLookup, from);
    return Story(ev, from, to);
  }
  // What a phase step made happen.
  std::vector<std::string> PhaseStory(sim::Phase phase) {
    size_t mark = p.trace.Events().size();
    last_outcome = p.Phase(phase);
    return Story(p.trace.Events(), mark + 1);  // after the phase event itself
  }

  uint64_t RecordAddress() const { return s3.RecordAddress(); }
  Record RecordNow() const {
    Record r{};
    if (RecordAddress()) std::memcpy(&r, reinterpret_cast<const void*>(RecordAddress()), sizeof r);
    return r;
  }
  // The events the first copy created (from CreateEvent and CreateEventEx).
  uint64_t CreatedEvent(const std::string& service) const {
    for (const Event& e : p.trace.Events())
      if (IsDriverCall(e, service) &&
          (e.Text("group") == "EventGroupReadyToBoot" || service == "CreateEvent") && e.Num("status") == 0 &&
          e.Num("tpl") == 8)
        if (service != "CreateEvent" || e.Num("function") == bootscript_lock_function())
          return e.Num("event");
    return 0;
  }
  uint64_t bootscript_lock_function() const {
    const auto& ev = p.trace.Events();
    size_t i = IndexOf(ev, [](const Event& e) {
      return IsDriverCall(e, "RegisterProtocolNotify") && e.Text("protocol") == "DxeSmmReadyToLockProtocol";
    });
    if (i == ev.size()) return 0;
    // The CreateEvent right before the registration belongs to it.
    for (size_t j = i; j-- > 0;)
      if (IsDriverCall(ev[j], "CreateEvent")) return ev[j].Num("function");
    return 0;
  }
  size_t CloseCallsOn(uint64_t event) const {
    size_t n = 0;
    for (const Event& e : p.trace.Events()) n += IsDriverCall(e, "CloseEvent") && e.Num("event") == event;
    return n;
  }

  sim::Platform p;
  sim::OutsideS3Save s3;
  std::vector<size_t> load_from;
  sim::Outcome last_outcome = sim::Outcome::Returned;
};

// The start-up of the module that creates the record.
const std::vector<std::string> kCreatingConstructor = {
    "SmmPcdGet64 S3SavePrivateDataAddress",
    "msr-read 0xc0010058",
    "print QelS3LibPrivateData allocation\n",
    "SmmAllocatePool 16",
    "SmmPcdSet64 S3SavePrivateDataAddress",
    "CreateEvent",
    "RegisterProtocolNotify DxeSmmReadyToLockProtocol",
    "handler event-notify",
    "LocateProtocol DxeSmmReadyToLockProtocol !0x0000000e",
    "SignalEvent",
    "CreateEventEx EventGroupReadyToBoot",
};

// --- Constructor ---------------------------------------------------------------------

TEST(QelS3SaveConstructor, TheFirstModuleCreatesAndPublishesAZeroRecordAndItsTwoEvents) {
  S3World w;
  ASSERT_TRUE(w.Load().returned);
  EXPECT_EQ(FirstDifference(w.ConstructorStory(), kCreatingConstructor), "");
  ASSERT_NE(w.RecordAddress(), 0u);
  EXPECT_TRUE(w.p.firmware.InSmram(w.RecordAddress(), 16));
  const uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(w.RecordAddress()), zero, 16), 0);
  EXPECT_TRUE(w.p.firmware.IsLiveEvent(reinterpret_cast<EFI_EVENT>(w.CreatedEvent("CreateEvent"))));
  EXPECT_TRUE(w.p.firmware.IsLiveEvent(reinterpret_cast<EFI_EVENT>(w.CreatedEvent("CreateEventEx"))));
}

TEST(QelS3SaveConstructor, AnMmioConfigurationMsrWithoutItsEnableBitAssertsAndConstructionGoesOn) {
  S3World w;
  w.p.machine.SetMsr(MmioConfigMsr, 0xF8000020);  // bit 0 clear
  ASSERT_TRUE(w.Load().returned);
  std::vector<std::string> want = kCreatingConstructor;
  want.insert(want.begin() + 2, "assert 0x00090869");
  EXPECT_EQ(FirstDifference(w.ConstructorStory(), want), "");
  EXPECT_NE(w.RecordAddress(), 0u);
}

TEST(QelS3SaveConstructor, ASecondModuleAdoptsTheRecordCreatingAndPrintingNothing) {
  S3World w;
  w.p.machine.SetMsr(MmioConfigMsr, 0);  // the check runs before adoption, in both modules
  ASSERT_TRUE(w.Load().returned);
  w.PhaseStory(sim::Phase::DxeSmmReadyToLock);
  ASSERT_TRUE(w.s3.FillTable());
  Record before = w.RecordNow();
  EXPECT_EQ(before.locked, 1);
  size_t events_before = w.p.firmware.LiveEventCount();

  ASSERT_TRUE(w.Load().returned);
  EXPECT_EQ(FirstDifference(w.ConstructorStory(1), {"SmmPcdGet64 S3SavePrivateDataAddress",
                                                    "msr-read 0xc0010058", "assert 0x00090869"}),
            "");
  Record after = w.RecordNow();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(w.p.firmware.LiveEventCount(), events_before);
}

// nth call of `service` counted from 1, first after the S3-save record lookup,
// from a run without faults (one platform at a time: before the one under test).
uint64_t S3CallNth(const std::string& service) {
  S3World ref;
  ref.Load();
  uint64_t n = 0;
  bool seen = false;
  for (const Event& e : ref.p.trace.Events()) {
    if (IsS3RecordLookup(e)) seen = true;
    if (e.op == "call" && e.Find("by") == nullptr && e.Text("service") == service &&
        e.Text("edge") != "begin") {
      ++n;
      if (seen) return n;
    }
  }
  return 0;
}

TEST(QelS3SaveConstructor, EachFailureAssertsPrintsAndStopsWhereItHappens) {
  struct Row {
    const char* name;
    const char* service;
    std::vector<std::string> tail;  // the story after "SmmPcdGet64 ..., msr-read"
    bool published;
  };
  const Row rows[] = {
      {"record allocation",
       "SmmAllocatePool",
       {"print QelS3LibPrivateData allocation\n", "SmmAllocatePool 16 !0x00000009", "assert 0x00090875",
        "print QelS3LibPrivateData allocate fail\n"},
       false},
      // After publishing, a failure takes back what was made: the events
      // are closed, the address cleared and the record freed.
      {"BootScriptLock event",
       "CreateEvent",
       {"print QelS3LibPrivateData allocation\n", "SmmAllocatePool 16",
        "SmmPcdSet64 S3SavePrivateDataAddress", "CreateEvent !0x00000009", "assert 0x00090898",
        "print QelS3SaveLib create BootScriptLock Event fail\n", "SmmPcdSet64 S3SavePrivateDataAddress",
        "SmmFreePool"},
       false},
      {"CloseTable event",
       "CreateEventEx",
       {"print QelS3LibPrivateData allocation\n", "SmmAllocatePool 16",
        "SmmPcdSet64 S3SavePrivateDataAddress", "CreateEvent",
        "RegisterProtocolNotify DxeSmmReadyToLockProtocol", "handler event-notify",
        "LocateProtocol DxeSmmReadyToLockProtocol !0x0000000e", "SignalEvent",
        "CreateEventEx EventGroupReadyToBoot !0x00000009", "assert 0x00090915",
        "print QelS3SaveLib create CloseTable Event fail\n", "CloseEvent",
        "SmmPcdSet64 S3SavePrivateDataAddress", "SmmFreePool"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t nth = S3CallNth(row.service);
    ASSERT_NE(nth, 0u);
    S3World w;
    w.p.firmware.Faults().FailOnce(row.service, nth, EFI_OUT_OF_RESOURCES);
    sim::LoadedCopy& c = w.Load();
    ASSERT_TRUE(c.returned);
    EXPECT_EQ(c.status, EFI_SUCCESS);  // constructor statuses never stop start-up
    std::vector<std::string> want = {"SmmPcdGet64 S3SavePrivateDataAddress", "msr-read 0xc0010058"};
    want.insert(want.end(), row.tail.begin(), row.tail.end());
    EXPECT_EQ(FirstDifference(w.ConstructorStory(), want), "");
    EXPECT_EQ(w.RecordAddress() != 0, row.published);
  }
}

// A warning from CreateEventEx is reported but is not a failure: the record
// becomes the one in use and nothing is printed.
TEST(QelS3SaveConstructor, AWarningFromTheCloseTableEventAssertsAndConstructionCompletes) {
  uint64_t nth = S3CallNth("CreateEventEx");
  ASSERT_NE(nth, 0u);
  S3World w;
  w.p.firmware.Faults().FailOnce("CreateEventEx", nth, EFI_WARN_STALE_DATA);
  ASSERT_TRUE(w.Load().returned);
  std::vector<std::string> want = kCreatingConstructor;
  want.push_back("assert 0x00090915");
  EXPECT_EQ(FirstDifference(w.ConstructorStory(), want), "");
  // The record is the one in use: the ready-to-lock handler marks it.
  w.PhaseStory(sim::Phase::DxeSmmReadyToLock);
  EXPECT_EQ(w.RecordNow().locked, 1);
}

// --- BootScriptLock --------------------------------------------------------------------

TEST(QelS3SaveBootScriptLock, WaitsForTheProtocolThenMarksTheRecordAndClosesItsEvent) {
  S3World w;
  ASSERT_TRUE(w.Load().returned);
  EXPECT_EQ(w.RecordNow().locked, 0);
  uint64_t ev = w.CreatedEvent("CreateEvent");
  EXPECT_TRUE(w.p.firmware.IsLiveEvent(reinterpret_cast<EFI_EVENT>(ev)));
  std::vector<std::string> story = w.PhaseStory(sim::Phase::DxeSmmReadyToLock);
  // Other libraries also watch this phase: look at this handler's steps.
  const std::vector<std::string> mine = {"handler event-notify", "LocateProtocol DxeSmmReadyToLockProtocol",
                                         "CloseEvent"};
  auto it = std::search(story.begin(), story.end(), mine.begin(), mine.end());
  EXPECT_NE(it, story.end());
  EXPECT_EQ(w.RecordNow().locked, 1);
  EXPECT_EQ(w.RecordNow().closed, 0);
  EXPECT_FALSE(w.p.firmware.IsLiveEvent(reinterpret_cast<EFI_EVENT>(ev)));
  EXPECT_EQ(w.CloseCallsOn(ev), 1u);
}

// The protocol is already there at the immediate signal inside the
// constructor, before the record is the one in use: the lock is still kept.
TEST(QelS3SaveBootScriptLock, AProtocolInstalledBeforeLoadMarksTheNewRecordAtOnce) {
  S3World w;
  static uint8_t marker;
  w.p.firmware.PlatformInstallProtocol(guids::DxeSmmReadyToLockProtocol, &marker);
  ASSERT_TRUE(w.Load().returned);
  std::vector<std::string> want = kCreatingConstructor;
  want[8] = "LocateProtocol DxeSmmReadyToLockProtocol";
  want.insert(want.begin() + 9, "CloseEvent");
  EXPECT_EQ(FirstDifference(w.ConstructorStory(), want), "");
  EXPECT_EQ(w.RecordNow().locked, 1);
}

// A record whose events are gone would be adopted by the next module, which
// creates no events of its own: the hand-off would be lost without a word.
// A first copy whose constructor fails after publishing, or whose start-up
// fails, leaves nothing published, so the next copy creates its own record
// and hands the table over.
TEST(QelS3SaveModules, AfterAFailedFirstCopyTheSecondCreatesItsOwnRecordAndHandsTheTableOver) {
  struct Row {
    const char* name;
    const char* service;  // made to fail once in the first copy
    bool from_s3_lookup;  // counted from the S3-save constructor's first call
    EFI_STATUS first_status;
  };
  const Row rows[] = {
      {"BootScriptLock event", "CreateEvent", true, EFI_SUCCESS},
      {"CloseTable event", "CreateEventEx", true, EFI_SUCCESS},
      {"module entry", "SmmInstallProtocolInterface", false, EFI_OUT_OF_RESOURCES},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t nth = row.from_s3_lookup ? S3CallNth(row.service) : 1;
    ASSERT_NE(nth, 0u);
    S3World w;
    w.p.firmware.Faults().FailOnce(row.service, nth, EFI_OUT_OF_RESOURCES);
    sim::LoadedCopy& first = w.Load();
    ASSERT_TRUE(first.returned);
    EXPECT_EQ(first.status, row.first_status);
    EXPECT_EQ(w.RecordAddress(), 0u);
    uint64_t first_record = 0;
    for (const Event& e : w.p.trace.Events())
      if (IsDriverCall(e, "SmmAllocatePool") && e.Num("size") == 16) first_record = e.Num("buffer");
    ASSERT_NE(first_record, 0u);
    EXPECT_FALSE(w.p.firmware.IsLiveAllocation(first_record, 16));

    ASSERT_TRUE(w.Load().returned);
    EXPECT_EQ(FirstDifference(w.ConstructorStory(1), kCreatingConstructor), "");
    ASSERT_NE(w.RecordAddress(), 0u);
    ASSERT_TRUE(w.s3.FillTable());
    w.PhaseStory(sim::Phase::DxeSmmReadyToLock);
    w.PhaseStory(sim::Phase::ReadyToBoot);
    EXPECT_EQ(w.s3.Received().size(), 1u);
    EXPECT_EQ(w.RecordNow().locked, 1);
    EXPECT_EQ(w.RecordNow().closed, 1);
  }
}

// --- Destructor -----------------------------------------------------------------------

// The destructors run when the module entry fails, or from the unload handler.
TEST(QelS3SaveDestructor, ClosesEachEventOnceEvenWhenItsHandlerClosedItAlready) {
  struct Row {
    const char* name;
    bool lock_before_load;  // BootScriptLock closes itself inside the constructor
    size_t lock_closes, close_table_closes;
  };
  const Row rows[] = {
      {"both events open", false, 1, 1},
      {"BootScriptLock closed by its handler", true, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    S3World w;
    static uint8_t marker;
    if (row.lock_before_load) w.p.firmware.PlatformInstallProtocol(guids::DxeSmmReadyToLockProtocol, &marker);
    w.p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
    sim::LoadedCopy& c = w.Load();
    ASSERT_TRUE(c.returned);
    EXPECT_EQ(c.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(w.CloseCallsOn(w.CreatedEvent("CreateEvent")), row.lock_closes);
    EXPECT_EQ(w.CloseCallsOn(w.CreatedEvent("CreateEventEx")), row.close_table_closes);
    for (const Event& e : w.p.trace.Events()) EXPECT_TRUE(e.fault.empty()) << sim::Trace::JsonLine(e);
    // The record this module created is unpublished, then freed.
    EXPECT_EQ(w.RecordAddress(), 0u);
  }
}

// The record goes back to the SMST, and only once its address is cleared:
// with the clear refused it stays published and allocated.
TEST(QelS3SaveDestructor, FreesTheRecordToTheSmstOnlyAfterItsAddressIsCleared) {
  struct Row {
    const char* name;
    bool clear_fails;
    bool empty_smram_cache;  // FreePool would route the record to boot services
  };
  const Row rows[] = {
      {"cleared", false, false},
      {"cleared, no SMRAM ranges known", false, true},
      {"clear refused", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t clear_nth = 0;
    {
      S3World ref;
      ref.p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
      ref.Load();
      for (const Event& e : ref.p.trace.Events())
        if (IsDriverCall(e, "SmmPcdSet64")) {
          ++clear_nth;
          if (e.Text("name") == "S3SavePrivateDataAddress" && e.Num("value") == 0) break;
        }
    }
    S3World w;
    w.p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
    if (row.clear_fails) w.p.firmware.Faults().FailOnce("SmmPcdSet64", clear_nth, EFI_DEVICE_ERROR);
    if (row.empty_smram_cache) w.p.firmware.Faults().FailOnce("GetCapabilities", 2, EFI_DEVICE_ERROR);
    ASSERT_TRUE(w.Load().returned);
    uint64_t record = 0;
    for (const Event& e : w.p.trace.Events())
      if (IsDriverCall(e, "SmmAllocatePool") && e.Num("size") == 16) record = e.Num("buffer");
    ASSERT_NE(record, 0u);
    std::vector<std::string> frees;
    for (const Event& e : w.p.trace.Events())
      if ((IsDriverCall(e, "SmmFreePool") || IsDriverCall(e, "FreePool")) && e.Num("buffer") == record)
        frees.push_back(e.Text("service"));
    EXPECT_EQ(frees, row.clear_fails ? std::vector<std::string>{} : std::vector<std::string>{"SmmFreePool"});
    EXPECT_EQ(w.RecordAddress(), row.clear_fails ? record : 0u);
    EXPECT_EQ(w.p.firmware.IsLiveAllocation(record, 16), row.clear_fails);
  }
}

TEST(QelS3SaveDestructor, UnloadAfterBothHandlersRanClosesNothingAgain) {
  S3World w;
  sim::LoadedCopy& c = w.Load(TalkingLoad(1));
  ASSERT_TRUE(c.returned);
  ASSERT_TRUE(w.s3.FillTable());
  w.PhaseStory(sim::Phase::DxeSmmReadyToLock);
  w.PhaseStory(sim::Phase::ReadyToBoot);
  uint64_t lock = w.CreatedEvent("CreateEvent"), close_table = w.CreatedEvent("CreateEventEx");
  EFI_HANDLE image = c.image_handle;
  EFI_STATUS unload = EFI_NOT_STARTED;
  ASSERT_EQ(w.p.Run([&] {
    EFI_LOADED_IMAGE_PROTOCOL* li = w.p.firmware.LoadedImage(image);
    unload = li->Unload(image);
  }),
            sim::Outcome::Returned);
  EXPECT_EQ(unload, EFI_SUCCESS);
  EXPECT_EQ(w.CloseCallsOn(lock), 1u);
  EXPECT_EQ(w.CloseCallsOn(close_table), 1u);
  for (const Event& e : w.p.trace.Events())
    if (e.Text("service") == "CloseEvent") {
      EXPECT_TRUE(e.fault.empty()) << sim::Trace::JsonLine(e);
    }
}

TEST(QelS3SaveDestructor, AFailedCloseAssertsWithTheEventsOwnCode) {
  struct Row {
    uint64_t offset;  // which close of the destructor fails
    uint32_t code;
  };
  for (const Row& row : {Row{0, 0x00090941}, Row{1, 0x00090946}}) {
    SCOPED_TRACE(row.code);
    // Its closes are the first after the failed entry (the heap registry's
    // destructor, before it, closes nothing).
    uint64_t closes_before_entry = 0;
    {
      S3World ref;
      ref.p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
      ref.Load();
      for (const Event& e : ref.p.trace.Events()) {
        if (IsDriverCall(e, "SmmInstallProtocolInterface")) break;
        closes_before_entry += IsDriverCall(e, "CloseEvent");
      }
    }
    S3World w;
    w.p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
    w.p.firmware.Faults().FailOnce("CloseEvent", closes_before_entry + 1 + row.offset, EFI_INVALID_PARAMETER);
    ASSERT_TRUE(w.Load().returned);
    const auto& ev = w.p.trace.Events();
    size_t entry = IndexOf(ev, [](const Event& e) { return IsDriverCall(e, "SmmInstallProtocolInterface"); });
    size_t first_close = IndexOf(ev, [](const Event& e) { return IsDriverCall(e, "CloseEvent"); }, entry);
    std::vector<std::string> story = Story(ev, first_close);
    story.resize(std::min<size_t>(story.size(), 3));
    std::vector<std::string> want =
        row.offset == 0
            ? std::vector<std::string>{"CloseEvent !0x00000002", "assert 0x00090941", "CloseEvent"}
            : std::vector<std::string>{"CloseEvent", "CloseEvent !0x00000002", "assert 0x00090946"};
    EXPECT_EQ(FirstDifference(story, want), "");
  }
}

// --- CloseTable -----------------------------------------------------------------------

struct CloseRow {
  const char* name;
  sim::OutsideS3SaveOptions options;
  std::vector<std::string> steps;  // after the handler's first three lines
  bool closing_written, buffer_filled, sent, closed, freed;
  const char* fault = nullptr;  // a service of the hand-off made to fail once
};

const std::vector<std::string> kCloseTableStart = {"handler event-notify", "CloseEvent",
                                                   "print QelS3SaveCloseTableCallBack\n"};

std::vector<CloseRow> CloseRows() {
  sim::OutsideS3SaveOptions no_table, bad_signature, bad_marker, no_buffer, no_comm, sound;
  no_table.fill_table = false;
  bad_signature.signature = 0x54335342;
  bad_marker.boundary = 0x01558845;
  no_buffer.comm_buffer = false;
  no_comm.communication_protocol = false;
  // The handler runs in DXE: the boot-services instance serves it.
  const std::string get_buffer = "PcdGet64 S3SaveCommBufferAddress";
  return {
      {"table address 0",
       no_table,
       {"print mQelS3LibPrivateData is NULL\n"},
       false,
       false,
       false,
       false,
       false},
      {"wrong signature",
       bad_signature,
       {"assert 0x00090672", "print QelS3Lib table Signature check fail\n"},
       false,
       false,
       false,
       false,
       false},
      {"wrong boundary marker",
       bad_marker,
       {"assert 0x00090677", "print QelS3Lib table boundary check fail\n"},
       false,
       false,
       false,
       false,
       false},
      {"no communication buffer",
       no_buffer,
       {get_buffer, "assert 0x00090821"},
       true,
       false,
       false,
       false,
       false},
      {"no communication protocol",
       no_comm,
       {get_buffer, "LocateProtocol SmmCommunicationProtocol !0x0000000e", "assert 0x00090835",
        "print QelS3SaveLib locate SmmCommunicationProtocol fail \n"},
       true,
       true,
       false,
       false,
       false},
      // The message never reached the handler: the record must not say
      // "handed over", and the table stays for whoever can still use it.
      {"Communicate fails",
       sound,
       {get_buffer, "LocateProtocol SmmCommunicationProtocol", "Communicate !0x00000007"},
       true,
       true,
       false,
       false,
       false,
       "Communicate"},
      {"none",
       sound,
       {get_buffer, "LocateProtocol SmmCommunicationProtocol", "handler communicate", "Communicate",
        "FreePool"},
       true,
       true,
       true,
       true,
       true},
  };
}

TEST(QelS3SaveCloseTable, EachFailureEndsTheHandOffWhereTheTableSays) {
  for (const CloseRow& row : CloseRows()) {
    SCOPED_TRACE(row.name);
    S3World w(row.options);
    if (row.fault) w.p.firmware.Faults().FailOnce(row.fault, 1, EFI_DEVICE_ERROR);
    ASSERT_TRUE(w.Load().returned);
    w.s3.FillTable();
    std::vector<uint8_t> table_before = w.s3.TableImage();
    // The buffer as the pool handed it over (not zeros): CloseTable clears
    // what it does not write, or leaves it all as it was.
    std::vector<uint8_t> buffer_before(40);
    if (w.s3.BufferAddress() != 0)
      std::memcpy(buffer_before.data(), reinterpret_cast<const void*>(w.s3.BufferAddress()), 40);
    std::vector<std::string> want = kCloseTableStart;
    want.insert(want.end(), row.steps.begin(), row.steps.end());
    EXPECT_EQ(FirstDifference(w.PhaseStory(sim::Phase::ReadyToBoot), want), "");
    EXPECT_EQ(w.last_outcome, sim::Outcome::Returned);

    Record r = w.RecordNow();
    EXPECT_EQ(r.closed, row.closed ? 1 : 0);
    EXPECT_EQ(r.table, w.s3.TableAddress());  // left as it was, even after the free
    EXPECT_EQ(!w.s3.Received().empty(), row.sent);
    if (w.s3.TableAddress() != 0) {
      bool live = w.p.firmware.IsLiveAllocation(w.s3.TableAddress(), w.s3.Options().table_size);
      EXPECT_EQ(!live, row.freed);
      if (live) {
        std::vector<uint8_t> now(table_before.size());
        std::memcpy(now.data(), reinterpret_cast<const void*>(w.s3.TableAddress()), now.size());
        std::vector<uint8_t> expected = table_before;
        if (row.closing_written)
          expected[w.s3.Options().close_offset] = expected[w.s3.Options().close_offset + 1] = 0xFF;
        EXPECT_EQ(now, expected);
      }
    }
    if (w.s3.BufferAddress() != 0) {
      std::vector<uint8_t> now(40);
      std::memcpy(now.data(), reinterpret_cast<const void*>(w.s3.BufferAddress()), 40);
      std::vector<uint8_t> message(40, 0);  // header GUID and length, command 1 (close), reserved, record
      std::memcpy(message.data(), &guids::S3SaveCommunication, 16);
      message[16] = 16;
      message[24] = 1;
      const uint64_t record = w.s3.RecordAddress();
      std::memcpy(message.data() + 32, &record, 8);
      EXPECT_EQ(now, row.buffer_filled ? message : buffer_before);
    }
  }
}

// The engines to run a case on: the settings copy that prints, and the
// image itself with its shipped settings when it is built.
std::vector<sim::LoadOptions> Engines() {
  std::vector<sim::LoadOptions> loads = {TalkingLoad()};
  if (sim::ImageEngineAvailable()) {
    sim::LoadOptions image;
    image.engine = sim::EngineKind::Image;
    loads.push_back(image);
  }
  return loads;
}

TEST(QelS3SaveCloseTable, TheMessageCarriesTheRecordInFortyBytes) {
  for (const sim::LoadOptions& load : Engines()) {
    SCOPED_TRACE(sim::EngineKindName(load.engine));
    S3World w;
    ASSERT_TRUE(w.Load(load).returned);
    ASSERT_TRUE(w.s3.FillTable());
    w.PhaseStory(sim::Phase::ReadyToBoot);
    ASSERT_EQ(w.p.firmware.Messages().size(), 1u);
    const sim::SmmMessage& m = w.p.firmware.Messages()[0];
    EXPECT_EQ(m.size, 40u);
    ASSERT_EQ(m.bytes.size(), 40u);
    std::vector<uint8_t> want(40, 0);
    std::memcpy(want.data(), &guids::S3SaveCommunication, 16);
    const uint64_t length = 16, record = w.RecordAddress();
    const uint32_t command = 1;
    std::memcpy(want.data() + 0x10, &length, 8);
    std::memcpy(want.data() + 0x18, &command, 4);
    std::memcpy(want.data() + 0x20, &record, 8);
    EXPECT_EQ(m.bytes, want);
    ASSERT_EQ(w.s3.Received().size(), 1u);
    EXPECT_EQ(w.s3.Received()[0].command, 1u);
    EXPECT_EQ(w.s3.Received()[0].record, record);
    EXPECT_EQ(w.s3.Received()[0].table_closing, 0xFFFFu);  // closed before it was sent
    EXPECT_EQ(w.RecordNow().closed, 1);
  }
}

TEST(QelS3SaveCloseTable, ASecondReadyToBootDoesNothing) {
  for (const CloseRow& row : CloseRows()) {
    SCOPED_TRACE(row.name);
    S3World w(row.options);
    ASSERT_TRUE(w.Load().returned);
    w.s3.FillTable();
    w.PhaseStory(sim::Phase::ReadyToBoot);
    EXPECT_EQ(FirstDifference(w.PhaseStory(sim::Phase::ReadyToBoot), {}), "");
  }
}

// A failed close leaves the event in the group: the next ready-to-boot runs
// the handler again, which must not send the record or free the table twice.
TEST(QelS3SaveCloseTable, AfterAFailedCloseASecondReadyToBootHandsNothingOverAgain) {
  S3World w;
  ASSERT_TRUE(w.Load().returned);
  w.s3.FillTable();
  w.p.firmware.Faults().FailFrom("CloseEvent", 1, EFI_INVALID_PARAMETER);
  w.PhaseStory(sim::Phase::ReadyToBoot);
  ASSERT_EQ(w.s3.Received().size(), 1u);
  const std::vector<std::string> again = {"handler event-notify", "CloseEvent !0x00000002",
                                          "print QelS3SaveCloseTableCallBack\n"};
  EXPECT_EQ(FirstDifference(w.PhaseStory(sim::Phase::ReadyToBoot), again), "");
  EXPECT_EQ(w.s3.Received().size(), 1u);
}

TEST(QelS3SaveCloseTable, WithTheShippedSettingsAFailedCheckIsAnErrorStop) {
  std::vector<sim::EngineKind> kinds = {sim::EngineKind::Hosted};
  if (sim::ImageEngineAvailable()) kinds.push_back(sim::EngineKind::Image);
  for (sim::EngineKind kind : kinds) {
    SCOPED_TRACE(sim::EngineKindName(kind));
    sim::OutsideS3SaveOptions bad_signature;
    bad_signature.signature = 0;
    S3World w(bad_signature, false);
    sim::LoadOptions load;
    load.engine = kind;
    ASSERT_TRUE(w.Load(load).returned);
    ASSERT_TRUE(w.s3.FillTable());
    w.PhaseStory(sim::Phase::ReadyToBoot);
    EXPECT_EQ(w.last_outcome, sim::Outcome::ErrorStop);
    EXPECT_EQ(w.p.machine.PostDisplay(), 0x00090672u);
    EXPECT_TRUE(w.s3.Received().empty());
  }
}

// A second copy adopts the record; when its start-up fails, its destructor
// leaves the first module's events and record alone.
TEST(QelS3SaveModules, AnAdoptingModulesDestructorFreesNothingOfTheFirstOnes) {
  S3World w;
  ASSERT_TRUE(w.Load().returned);
  uint64_t lock = w.CreatedEvent("CreateEvent"), close_table = w.CreatedEvent("CreateEventEx");
  w.p.firmware.Faults().FailOnce("SmmInstallProtocolInterface", 2, EFI_OUT_OF_RESOURCES);
  sim::LoadedCopy& second = w.Load();
  ASSERT_TRUE(second.returned);
  EXPECT_EQ(second.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(w.CloseCallsOn(lock), 0u);
  EXPECT_EQ(w.CloseCallsOn(close_table), 0u);
  EXPECT_TRUE(w.p.firmware.IsLiveAllocation(w.RecordAddress(), 16));
  // The first module still hands the table over.
  ASSERT_TRUE(w.s3.FillTable());
  w.PhaseStory(sim::Phase::ReadyToBoot);
  EXPECT_EQ(w.s3.Received().size(), 1u);
}

}  // namespace
