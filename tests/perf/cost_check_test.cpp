// The cost report's reading of callgrind dumps and its check against the
// baseline: only the driver copy's own instructions count, calls are not
// counted twice, and a figure more than 10 % above its baseline (or missing
// from it) fails.
#include "perf/cost_check.h"
#include "perf/doc_figures.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A dump as callgrind writes it with --compress-strings=no: the simulator's
// object, a driver copy with a driver function that calls the hosted backend
// and the firmware, and the backend itself.
const char kDump[] = R"(# callgrind format
version: 1
creator: callgrind-3.19.0
desc: Trigger: Client Request: ResetSystem cold

positions: line
events: Ir
summary: 5000

ob=/work/build/perf/smmreset-cost
fl=/work/sim/machine/machine.cpp
fn=sim::Machine::IoWrite(unsigned short, unsigned int, unsigned int)
10 900
11 100

ob=/tmp/smmreset-copy-AbC123.so
fl=/work/reset/reset_system.cpp
fn=ResetSystem(EFI_RESET_TYPE, unsigned long, unsigned long, void*)
60 20
61 15
cob=/tmp/smmreset-copy-AbC123.so
cfi=/work/sim/hosted/cpu_hosted.cpp
cfn=IoWrite8
calls=2 30
62 1040
63 5
cob=/work/build/perf/smmreset-cost
cfi=/work/sim/firmware/pcd.cpp
cfn=sim::Pcd::GetBool()
calls=1 7
64 3000

fl=/work/sim/hosted/cpu_hosted.cpp
fn=IoWrite8
30 8
31 4

fl=/work/reset/reset_system.cpp
fn=ResetTail(unsigned char, unsigned char)
90 9
fi=/work/framework/cpu.h
91 2

fl=(7) /work/s3/lock_box.cpp
fn=(8) (anonymous namespace)::LockBoxEndOfDxeNotify(EFI_GUID const*, void*, void*)
20 3
)";

TEST(CostCheck, CountsOnlyTheDriverCopysOwnInstructions) {
  std::istringstream in(kDump);
  perf::StepCost cost;
  std::string error;
  ASSERT_TRUE(perf::ReadCallgrindDump(in, &cost, &error)) << error;
  EXPECT_EQ(cost.step, "ResetSystem cold");
  // ResetSystem's own 20 + 15 + 5, ResetTail's 9 + 2, the notification's 3;
  // not the machine's, not the backend's, not the calls' inclusive costs.
  EXPECT_EQ(cost.instructions, 54u);
  EXPECT_EQ(cost.by_function["(anonymous namespace)::LockBoxEndOfDxeNotify(EFI_GUID const*, void*, void*)"], 3u);
  EXPECT_EQ(cost.by_function["ResetSystem(EFI_RESET_TYPE, unsigned long, unsigned long, void*)"], 40u);
  EXPECT_EQ(cost.by_function.count("IoWrite8"), 0u);
}

TEST(CostCheck, TheBackendIsKnownByNameWithoutLineInformation) {
  EXPECT_TRUE(perf::IsHostedBackend("???", "IoWrite8"));
  EXPECT_TRUE(perf::IsHostedBackend("???", "ReadMsr64"));
  EXPECT_FALSE(perf::IsHostedBackend("???", "ResetSystem(EFI_RESET_TYPE, unsigned long, unsigned long, void*)"));
  EXPECT_TRUE(perf::IsDriverObject("/tmp/smmreset-copy-n6UW07.so"));
  EXPECT_TRUE(perf::IsDriverObject("/work/build/sim/smmreset_hosted.so"));
  EXPECT_FALSE(perf::IsDriverObject("/work/build/perf/smmreset-cost"));
}

TEST(CostCheck, ADumpWithoutInstructionEventsIsRefused) {
  std::istringstream in("version: 1\nevents: Dr Dw\nob=/tmp/smmreset-copy-x.so\nfn=F\n1 2 3\n");
  perf::StepCost cost;
  std::string error;
  EXPECT_FALSE(perf::ReadCallgrindDump(in, &cost, &error));
  EXPECT_FALSE(error.empty());
}

TEST(CostCheck, ReadsWhatItWritesAsTheBaseline) {
  std::vector<perf::Figure> figures = {{"instructions DriverEntryPoint", 1126, {}, false, ""},
                                       {"image file bytes", 14336, {}, false, ""}};
  std::stringstream file;
  perf::WriteBaseline(file, figures);
  std::map<std::string, uint64_t> baseline;
  std::string error;
  ASSERT_TRUE(perf::ParseBaseline(file, &baseline, &error)) << error;
  EXPECT_EQ(baseline.size(), 2u);
  EXPECT_EQ(baseline["instructions DriverEntryPoint"], 1126u);
  EXPECT_EQ(baseline["image file bytes"], 14336u);
}

TEST(CostCheck, ABaselineValueThatIsNoNumberIsRefused) {
  std::istringstream in("{\n  \"image file bytes\": \"large\"\n}\n");
  std::map<std::string, uint64_t> baseline;
  std::string error;
  EXPECT_FALSE(perf::ParseBaseline(in, &baseline, &error));
}

// 110 of a baseline of 100 is still within 10 %; 111 is above it.
TEST(CostCheck, AFigureFailsOnlyWhenMoreThanTenPercentAboveOrMissing) {
  const std::map<std::string, uint64_t> baseline = {{"a", 100}, {"b", 100}, {"c", 100}, {"d", 3}};
  const std::vector<perf::Figure> figures = {{"a", 110, {}, false, ""}, {"b", 111, {}, false, ""},
                                             {"c", 40, {}, false, ""},  {"d", 4, {}, false, ""},
                                             {"e", 1, {}, false, ""},   {"f", 9, {}, false, "", false}};
  const std::vector<perf::Verdict> v = perf::CheckAgainstBaseline(figures, baseline);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_FALSE(v[0].fails);
  EXPECT_TRUE(v[1].fails);
  EXPECT_FALSE(v[2].fails);  // shrinking never fails
  EXPECT_TRUE(v[3].fails);   // one instruction more on three is a third more
  EXPECT_TRUE(v[4].fails);
  EXPECT_FALSE(v[4].baseline.has_value());
  EXPECT_FALSE(v[5].fails) << "a figure kept out of the baseline (an image variant's size) is not checked";
  std::ostringstream written;
  perf::WriteBaseline(written, figures);
  EXPECT_EQ(written.str().find("\"f\""), std::string::npos) << written.str();
}

TEST(CostCheck, GoalsAreUnderForInstructionsAndAtMostForBytes) {
  perf::Figure reset{"instructions ResetSystem cold", 500, 500, false, ""};
  perf::Figure image{"image file bytes", 16384, 16384, true, ""};
  EXPECT_FALSE(reset.GoalMet());
  EXPECT_TRUE(image.GoalMet());
  image.value = 16385;
  EXPECT_FALSE(image.GoalMet());
}

}  // namespace

// The docs' marked figures: found with their line and value as written,
// rewritten in the same style, and a name the report lacks is kept and named.
TEST(DocFigures, FoundAndRewrittenInTheirOwnStyle) {
  const std::string text =
      "| DriverEntryPoint | <!-- cost: instructions DriverEntryPoint -->1119 | < 30000 |\n"
      "The image is <!-- cost: image file bytes -->15,360 bytes, once <!-- cost: nothing -->7.\n"
      "<!-- cost: image file bytes --> and no value; a, b: <!-- cost: a -->1, <!-- cost: b -->2\n";
  const std::vector<perf::DocFigure> found = perf::FindDocFigures(text);
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].line, 1u);
  EXPECT_EQ(found[0].name, "instructions DriverEntryPoint");
  EXPECT_EQ(found[0].value, 1119u);
  EXPECT_EQ(found[1].line, 2u);
  EXPECT_EQ(found[1].text, "15,360");
  EXPECT_EQ(found[1].value, 15360u);
  EXPECT_EQ(found[3].text, "") << "a marker without its value";
  EXPECT_EQ(found[4].text, "1") << "the comma after a value is not part of it";
  EXPECT_EQ(found[5].value, 2u);

  const std::map<std::string, uint64_t> measured = {
      {"instructions DriverEntryPoint", 1122}, {"image file bytes", 15872}, {"a", 10}, {"b", 1234}};
  std::vector<std::string> unknown;
  EXPECT_EQ(perf::RewriteDocFigures(text, measured, &unknown),
            "| DriverEntryPoint | <!-- cost: instructions DriverEntryPoint -->1122 | < 30000 |\n"
            "The image is <!-- cost: image file bytes -->15,872 bytes, once <!-- cost: nothing -->7.\n"
            "<!-- cost: image file bytes -->15872 and no value; a, b: <!-- cost: a -->10, <!-- cost: b -->1234\n");
  EXPECT_EQ(unknown, std::vector<std::string>{"nothing"});
}
