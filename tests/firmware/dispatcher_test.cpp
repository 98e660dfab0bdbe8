// The dispatcher's rounds: which file loads when, against which database,
// and what a file left behind is said to wait for. Loading is faked: a
// file's "load" installs the protocols its row names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/firmware/dispatcher.h"
#include "sim/firmware/firmware.h"
#include "uefi/firmware_volume.h"

namespace {

using sim::Depex;
using sim::DepexOp;
using sim::World;

// The rows install and wait for these GUIDs. The byte in Data4 shows up in the text form the
// expectations compare: P1 prints as 000000A1-0000-0000-0100-000000000000.
constexpr EFI_GUID P1 = {0xA1, 0, 0, {1}};
constexpr EFI_GUID P2 = {0xA2, 0, 0, {2}};
constexpr EFI_GUID P3 = {0xA3, 0, 0, {3}};
// Stays out of every row's installs, so an expression that needs it can't become true.
constexpr EFI_GUID Never = {0xAF, 0, 0, {0xF}};

// One file of a faked volume. Its position in the vector is its volume order and also gives it its
// file name GUID.
struct Row {
  const char* name;
  World world;
  std::vector<DepexOp> depex;  // empty: no expression
  // Each protocol comes with the database it goes into, which need not be the row's own world: an
  // SMM file may install into the DXE database.
  std::vector<std::pair<EFI_GUID, World>> installs;
};

DepexOp Push(const EFI_GUID& g) { return {EFI_DEP_PUSH, g}; }
const DepexOp And = {EFI_DEP_AND, {}};
const DepexOp End = {EFI_DEP_END, {}};

struct Outcome {
  std::vector<std::string> order;  // "NAME@ROUND"
  std::vector<std::string> left;   // "NAME: reason"
};

// Turns rows into dispatch files, runs the real dispatcher over them with a faked load, and reads
// the result back from the trace: "dispatch" events give the order with rounds, "not-dispatched"
// events the files left and their reasons.
Outcome RunRows(const std::vector<Row>& rows) {
  sim::Trace trace;
  sim::Firmware fw(trace);
  std::vector<sim::DispatchFile> files;
  for (size_t i = 0; i < rows.size(); i++) {
    sim::DispatchFile f;
    // The name is derived from the row's index, so a BEFORE or AFTER operand can point at a row:
    // 0xF00 is row 0, 0xF01 row 1.
    f.name = {uint32_t(0xF00 + i), 0, 0, {0}};
    f.ui = rows[i].name;
    f.world = rows[i].world;
    // An empty vector leaves f.depex unset, which is how a file without an expression is told from
    // one whose expression is just END.
    if (!rows[i].depex.empty()) {
      // The expression goes through its byte form and the parser, so the dispatcher works on what
      // ParseDepex yields, not on the row's list.
      std::vector<uint8_t> bytes = sim::EncodeDepex(rows[i].depex);
      Depex e;
      std::string error;
      EXPECT_TRUE(sim::ParseDepex(bytes.data(), bytes.size(), e, error)) << rows[i].name << ": " << error;
      f.depex = e;
    }
    files.push_back(f);
  }
  sim::DispatchHooks hooks;
  // Installing inside the load is what lets a file later in the same round see the protocol
  // already, while an earlier file has to wait for the next round.
  hooks.load = [&](size_t i, std::string*) {
    for (const auto& [guid, world] : rows[i].installs) {
      if (world == World::Smm) fw.PlatformInstallSmmProtocol(guid, nullptr);
      else fw.PlatformInstallProtocol(guid, nullptr);
    }
    return true;
  };
  hooks.stopped = [] { return false; };
  sim::DispatchReport report = sim::Dispatch(fw, files, hooks);
  Outcome out;
  for (const sim::Event& e : trace.Events()) {
    if (e.op == "dispatch") out.order.push_back(e.Text("name") + "@" + std::to_string(e.Num("round")));
    if (e.op == "not-dispatched") out.left.push_back(e.Text("name") + ": " + e.Text("reason"));
  }
  // The report and the trace must agree: all dispatched exactly when no file was recorded as left.
  EXPECT_EQ(report.AllDispatched(), out.left.empty());
  return out;
}

struct Case {
  const char* what;
  std::vector<Row> rows;
  std::vector<std::string> order;
  std::vector<std::string> left;
};

// The three-round chain shows both rules at once. In round 1 only D is ready and installs P1. In
// round 2 A and B still wait and C loads, bringing P2. In round 3 A loads and brings P3, which B,
// coming after it, finds in that same round.
TEST(Dispatcher, LoadsInRoundsAsExpressionsBecomeTrue) {
  // Must match the name RunRows gives index 0, so Target has to stay the first row of the
  // before-and-after case.
  const EFI_GUID a = {0xF00, 0, 0, {0}};  // the first row's file name
  const Case cases[] = {
      {"in volume order when nothing waits",
       {{"A", World::Smm, {}, {}}, {"B", World::Dxe, {}, {}}},
       {"A@1", "B@1"},
       {}},
      {"a later file's protocol frees an earlier file in the next round",
       {{"A", World::Smm, {Push(P1), End}, {}}, {"B", World::Smm, {}, {{P1, World::Smm}}}},
       {"B@1", "A@2"},
       {}},
      {"an earlier file's protocol frees a later file in the same round",
       {{"A", World::Smm, {}, {{P1, World::Dxe}}}, {"B", World::Smm, {Push(P1), End}, {}}},
       {"A@1", "B@1"},
       {}},
      {"a chain over three rounds",
       {{"A", World::Smm, {Push(P2), End}, {{P3, World::Smm}}},
        {"B", World::Smm, {Push(P3), End}, {}},
        {"C", World::Smm, {Push(P1), End}, {{P2, World::Smm}}},
        {"D", World::Dxe, {}, {{P1, World::Dxe}}}},
       {"D@1", "C@2", "A@3", "B@3"},
       {}},
      {"a DXE driver does not see the SMM database; an SMM driver sees both",
       {{"Dxe", World::Dxe, {Push(P1), End}, {}}, {"Smm", World::Smm, {Push(P1), Push(P2), And, End}, {}},
        {"Maker", World::Smm, {}, {{P1, World::Smm}, {P2, World::Dxe}}}},
       {"Maker@1", "Smm@2"},
       {"Dxe: waits for 000000A1-0000-0000-0100-000000000000"}},
      {"a protocol that never comes",
       {{"A", World::Smm, {Push(P1), Push(Never), And, End}, {}}, {"B", World::Smm, {}, {{P1, World::Smm}}}},
       {"B@1"},
       {"A: waits for 000000AF-0000-0000-0F00-000000000000"}},
      {"an expression false with every protocol there",
       {{"A", World::Smm, {Push(P1), Push(P1), {EFI_DEP_NOT, {}}, And, End}, {}},
        {"B", World::Smm, {}, {{P1, World::Smm}}}},
       {"B@1"},
       {"A: its dependency expression is false"}},
      {"schedule on request",
       {{"A", World::Smm, {{EFI_DEP_SOR, {}}, {EFI_DEP_TRUE, {}}, End}, {}}},
       {},
       {"A: waits for a schedule request"}},
      {"before and after another file",
       {{"Target", World::Smm, {Push(P1), End}, {}},
        {"After", World::Smm, {{EFI_DEP_AFTER, a}, End}, {}},
        {"Before", World::Smm, {{EFI_DEP_BEFORE, a}, End}, {}},
        {"Maker", World::Smm, {}, {{P1, World::Smm}}}},
       {"Maker@1", "Before@2", "Target@2", "After@2"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = RunRows(c.rows);
    EXPECT_EQ(o.order, c.order);
    EXPECT_EQ(o.left, c.left);
  }
}


// Volumes as large as a file may make: the dispatcher's work stays in
// proportion to the files and pushes, its lines stay short, and its own
// loops end when the time is up.
struct Generated {
  // Declared ahead of fw, which is constructed from it; members are initialised in declaration
  // order.
  sim::Trace trace;
  sim::Firmware fw{trace};
  std::vector<sim::DispatchFile> files;
  std::vector<size_t> loaded;

  void Add(const std::vector<DepexOp>& depex) {
    sim::DispatchFile f;
    // The first field is the file's index at the time it is added, so the chain test can name a
    // neighbour by number alone.
    f.name = {uint32_t(files.size()), 0x5EED, 0, {0}};
    if (!depex.empty()) {
      std::vector<uint8_t> bytes = sim::EncodeDepex(depex);
      Depex e;
      std::string error;
      EXPECT_TRUE(sim::ParseDepex(bytes.data(), bytes.size(), e, error)) << error;
      f.depex = e;
    }
    files.push_back(f);
  }
  sim::DispatchReport Run(std::function<bool()> time_up = nullptr) {
    sim::DispatchHooks hooks;
    // Only records the index and reports success. No protocol is installed, so a file waiting for
    // one of the test's GUIDs keeps waiting.
    hooks.load = [&](size_t i, std::string*) { return loaded.push_back(i), true; };
    hooks.stopped = [] { return false; };
    hooks.time_up = std::move(time_up);
    return sim::Dispatch(fw, files, hooks);
  }
};

// In the BEFORE chain only file 14999 is free of a condition, yet file 0 has to load first, so the
// order is settled across 14999 links. Recursing once per link would use host stack in proportion
// to N.
TEST(Dispatcher, LongOrderingChainsLoadWithoutDeepeningTheHostStack) {
  constexpr size_t N = 15000;
  for (uint8_t opcode : {EFI_DEP_BEFORE, EFI_DEP_AFTER}) {
    SCOPED_TRACE(opcode == EFI_DEP_BEFORE ? "before" : "after");
    Generated g;
    // BEFORE: file k before file k+1, the last one free; AFTER: file k after
    // file k-1, the first one free. Either way they load in volume order.
    for (size_t k = 0; k < N; k++) {
      const bool free = opcode == EFI_DEP_BEFORE ? k == N - 1 : k == 0;
      // At the free end the neighbour doesn't exist (k + 1 is 15000, or k - 1 wraps round), but
      // that file gets no expression and the value goes unused.
      const EFI_GUID next = {uint32_t(opcode == EFI_DEP_BEFORE ? k + 1 : k - 1), 0x5EED, 0, {0}};
      g.Add(free ? std::vector<DepexOp>{} : std::vector<DepexOp>{{opcode, next}, End});
    }
    sim::DispatchReport report = g.Run();
    EXPECT_TRUE(report.AllDispatched());
    ASSERT_EQ(g.loaded.size(), N);
    // ASSERT rather than EXPECT, so a wrong order ends the test at its first mismatch instead of
    // reporting up to 15000 of them.
    for (size_t k = 0; k < N; k++) ASSERT_EQ(g.loaded[k], k);
  }
}

TEST(Dispatcher, AFileWaitingForManyProtocolsNamesAFewAndCountsTheRest) {
  constexpr uint32_t N = 20000;
  Generated g;
  std::vector<DepexOp> ops;
  for (uint32_t k = 0; k < N; k++) {
    ops.push_back(Push({0xAB000000 + k, 0, 0, {0}}));
    // The first push has nothing to combine with. From the second on, an AND follows each push, so
    // the evaluation stack never holds more than two values.
    if (k) ops.push_back(And);
  }
  ops.push_back(Push({0xAB000000, 0, 0, {0}}));  // pushed twice, named once
  ops.push_back(And);
  ops.push_back(End);
  g.Add(ops);
  sim::DispatchReport report = g.Run();
  ASSERT_EQ(report.files.size(), 1u);
  // There are 20001 pushes but 20000 different GUIDs; the repeated one must not be counted again.
  EXPECT_EQ(report.files[0].waits_for.size(), N);
  const std::string& reason = report.files[0].reason;
  EXPECT_EQ(reason.rfind("waits for AB000000-0000-0000-0000-000000000000 AB000001-", 0), 0u) << reason;
  // Eight GUIDs are spelled out and 20000 - 8 = 19992 are counted. At 36 characters a GUID the
  // whole reason comes to about 320 characters, under the limit checked next.
  EXPECT_NE(reason.find(" and 19992 more"), std::string::npos) << reason;
  EXPECT_LT(reason.size(), 400u);
  ASSERT_EQ(g.trace.Events().size(), 1u);
  EXPECT_EQ(g.trace.Events()[0].Text("waits_for"), reason.substr(strlen("waits for ")));
}

TEST(Dispatcher, EndsWhereItIsWhenTheTimeIsUp) {
  Generated g;
  for (int k = 0; k < 10; k++) g.Add({Push(Never), End});  // never ready: only the loops run
  // Ready from the start, but last in the volume: it would load in the first round if the pass got
  // that far.
  g.Add({});
  unsigned asked = 0;
  // Answers no three times and yes from the fourth question on, so the time runs out among the ten
  // waiting files, before the ready one is reached.
  sim::DispatchReport report = g.Run([&] { return ++asked > 3; });
  EXPECT_TRUE(report.stopped);
  EXPECT_TRUE(report.time_up);
  EXPECT_TRUE(g.loaded.empty());
  EXPECT_TRUE(g.trace.Events().empty()) << "no file is said to be left when the dispatch was cut short";
}

}  // namespace
