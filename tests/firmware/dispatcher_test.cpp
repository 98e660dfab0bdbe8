// The dispatcher's rounds: which file loads when, against which database,
// and what a file left behind is said to wait for. Loading is faked: a
// file's "load" installs the protocols its row names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/firmware/dispatcher.h"
#include "sim/firmware/firmware.h"
#include "uefi/firmware_volume.h"

namespace {

using sim::Depex;
using sim::DepexOp;
using sim::World;

// The first field and the first byte of the last field differ per GUID. Both show in the printed
// form: P1 becomes 000000A1-0000-0000-0100-000000000000 in the expected reasons below.
constexpr EFI_GUID P1 = {0xA1, 0, 0, {1}};
constexpr EFI_GUID P2 = {0xA2, 0, 0, {2}};
constexpr EFI_GUID P3 = {0xA3, 0, 0, {3}};
// No row installs this one, so an expression that needs it can never become true.
constexpr EFI_GUID Never = {0xAF, 0, 0, {0xF}};

// One file of the volume: the position in the vector is its place in volume order, and installs
// lists what its faked load publishes and into which world's database.
struct Row {
  const char* name;
  World world;
  std::vector<DepexOp> depex;  // empty: no expression
  std::vector<std::pair<EFI_GUID, World>> installs;
};

// Only a push needs a real GUID here; And and End work on the evaluation stack and carry a zero
// one.
DepexOp Push(const EFI_GUID& g) { return {EFI_DEP_PUSH, g}; }
const DepexOp And = {EFI_DEP_AND, {}};
const DepexOp End = {EFI_DEP_END, {}};

// What a run did, in trace order, as strings that compare directly with a Case. A file loaded in
// the second round reads "A@2".
struct Outcome {
  std::vector<std::string> order;  // "NAME@ROUND"
  std::vector<std::string> left;   // "NAME: reason"
};

// Turns the rows into dispatch files, runs the dispatcher on a new firmware and reads the result
// back from the trace, so that the traced names, rounds and reasons are tested along with the
// loading order.
Outcome RunRows(const std::vector<Row>& rows) {
  sim::Trace trace;
  sim::Firmware fw(trace);
  std::vector<sim::DispatchFile> files;
  for (size_t i = 0; i < rows.size(); i++) {
    sim::DispatchFile f;
    // File names count up from 0xF00 by row, so row 0 is 0xF00 and row 2 is 0xF02. The before and
    // after case relies on this to name its target.
    f.name = {uint32_t(0xF00 + i), 0, 0, {0}};
    f.ui = rows[i].name;
    f.world = rows[i].world;
    // The expression is encoded to bytes and parsed again, so the cases also pass through the
    // parser. With no operations f.depex stays unset, which is different from an expression that
    // is empty.
    if (!rows[i].depex.empty()) {
      std::vector<uint8_t> bytes = sim::EncodeDepex(rows[i].depex);
      Depex e;
      std::string error;
      EXPECT_TRUE(sim::ParseDepex(bytes.data(), bytes.size(), e, error)) << rows[i].name << ": " << error;
      f.depex = e;
    }
    files.push_back(f);
  }
  sim::DispatchHooks hooks;
  // Runs while the dispatcher is inside a round, so a protocol installed here is visible to files
  // examined later in that same round. It reports success each time and therefore leaves the error
  // string alone.
  hooks.load = [&](size_t i, std::string*) {
    for (const auto& [guid, world] : rows[i].installs) {
      if (world == World::Smm) fw.PlatformInstallSmmProtocol(guid, nullptr);
      else fw.PlatformInstallProtocol(guid, nullptr);
    }
    return true;
  };
  // No reset happens in these cases, so the dispatcher is told to carry on each time it asks.
  hooks.stopped = [] { return false; };
  sim::DispatchReport report = sim::Dispatch(fw, files, hooks);
  Outcome out;
  for (const sim::Event& e : trace.Events()) {
    if (e.op == "dispatch") out.order.push_back(e.Text("name") + "@" + std::to_string(e.Num("round")));
    if (e.op == "not-dispatched") out.left.push_back(e.Text("name") + ": " + e.Text("reason"));
  }
  // The report and the trace are two accounts of one run: the report may claim complete dispatch
  // only when no not-dispatched event was written.
  EXPECT_EQ(report.AllDispatched(), out.left.empty());
  return out;
}

struct Case {
  const char* what;
  std::vector<Row> rows;
  std::vector<std::string> order;
  std::vector<std::string> left;
};

TEST(Dispatcher, LoadsInRoundsAsExpressionsBecomeTrue) {
  // Must equal the name RunRows gives row 0, or the before and after expressions would refer to a
  // file that is not in the volume.
  const EFI_GUID a = {0xF00, 0, 0, {0}};  // the first row's file name
  // The three-round chain shows the rule: in round 1 only D loads and installs P1. In round 2 A
  // and B are passed over before C loads and installs P2. In round 3 A loads and installs P3, and
  // B, being later in the volume, sees it in the same round.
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

}  // namespace
