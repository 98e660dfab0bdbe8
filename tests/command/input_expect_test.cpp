// Expect steps are checked against the trace's schema: a misspelt op, field
// or value is refused before the run, and every form the trace prints is
// accepted back as the value. The schema itself is kept true: every event
// the simulator writes fits it, and the docs name every op and field.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "sim/firmware/guid_names.h"
#include "tests/command/cli_run.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/trace_schema.h"

namespace {

using command_test::Engines;
using command_test::RunCli;
using command_test::SourceDir;
using command_test::TempDir;

TEST(TraceSchema, EveryEventTheSimulatorWritesFitsAndTheDocsNameEveryOpAndField) {
  // The built-in examples and the scenario files are run in the same way, so they go into one
  // list. For a file, the single word is its path.
  std::vector<std::vector<std::string>> runs = scenario::BuiltinScenarioExamples();
  for (const char* file : {"boot-handoff.scn", "debug-output.scn", "debugger.scn", "error-stop-table.scn",
                           "lock-box-s3-only.scn", "reset.scn", "s3-lock-boxes.scn"})
    runs.push_back({SourceDir() + "/scenarios/" + file});
  for (sim::EngineKind engine : Engines()) {
    for (const std::vector<std::string>& words : runs) {
      // The first word and the engine label a failure, since the same scenario is run once per
      // engine.
      SCOPED_TRACE(words[0] + " on " + sim::EngineKindName(engine));
      std::vector<sim::Event> trace;
      std::string error;
      if (!scenario::RunScenarioTrace(words, engine, &trace, &error)) continue;  // needs the other engine
      for (const sim::Event& e : trace) {
        std::string why;
        // EXPECT lets the loop go on, so a change that adds several fields shows them all in one
        // run, each with its reason and the event as a JSON line.
        EXPECT_TRUE(scenario::EventFitsSchema(e, &why))
            << why << ": " << sim::Trace::JsonLine(e)
            << "\n(a new op or field goes into TraceSchema, tools/scenario/trace_schema.cpp, and docs/trace-schema.md)";
      }
    }
  }
  std::ifstream in(SourceDir() + "/docs/trace-schema.md");
  const std::string docs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as an empty string. Stopping here gives one clear failure
  // in place of one for each op and field.
  ASSERT_FALSE(docs.empty());
  for (const scenario::OpSchema& op : scenario::TraceSchema()) {
    // The names are searched with their backticks, so an op such as call is not found by chance in
    // a sentence or inside a longer name. The check goes one way: what the docs name beyond the
    // schema is not noticed.
    EXPECT_NE(docs.find("`" + op.op + "`"), std::string::npos) << op.op;
    for (const scenario::FieldSchema& f : op.fields)
      EXPECT_NE(docs.find("`" + f.key + "`"), std::string::npos) << op.op << " " << f.key;
  }
}

TEST(ExpectStep, AnOpFieldOrValueTheTraceNeverHasIsRefused) {
  // Most of these steps are no-event steps because there a slip does the most harm: nothing in a
  // trace matches a misspelt name, so the expectation would hold whatever the driver did.
  struct Case {
    const char* step;
    const char* message;
  } cases[] = {
      {"expect no-event cal service=LocateProtocol", "no event has op \"cal\" (the nearest is call;"},
      {"expect no-event call servce=LocateProtocol", "an event of op call has no field \"servce\" (the nearest is service;"},
      {"expect no-event io-write prot=0x80", "has no field \"prot\" (the nearest is port; its fields: fault, port, width, value)"},
      {"expect no-event call service=LocatProtocol", "no firmware service \"LocatProtocol\": the nearest is LocateProtocol"},
      {"expect event call status=EFI_NOPE", "field status of call is a status"},
      {"expect event io-write port=eighty", "field port of io-write is a number (TRUE/FALSE, or an address in a"},
      {"expect event call function=copy0+0x10", "field function of call is a number"},
      {"expect event call world=kernel", "field world of call is one of dxe, smm, got \"kernel\""},
      {"expect event phase name=lunch", "field name of phase is one of load, end-of-dxe,"},
      {"expect event call protocol=NoSuchProtocol", "field protocol of call is a GUID"},
      {"expect event call protocol=@comm-buffer", "field protocol of call is not an address"},
      {"expect event end outcome=exploded", "field outcome of end is one of returned,"},
      // A field of another service: never on this one's calls.
      {"expect no-event call service=LocateProtocol buffer=0", "a call of LocateProtocol has no field \"buffer\" "
                                                             "(its own fields: protocol, registration, interface)"},
      {"expect no-event call service=InSmm protocol=SmmBase2Protocol", "a call of InSmm has no field \"protocol\""},
      {"expect no-event handler kind=sx-dispatch protocol=SmmBase2Protocol",
       "a handler of sx-dispatch has no field \"protocol\" (its own fields: function, dispatch_handle, status)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    scenario::Script script;
    std::string error;
    EXPECT_FALSE(scenario::Parse(std::string("load\n") + c.step + "\n", "case.scn", &script, &error));
    EXPECT_EQ(error.rfind("case.scn:2: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(ExpectStep, EveryFormTheTracePrintsIsAcceptedBack) {
  EFI_GUID base2{};
  ASSERT_TRUE(sim::GuidByName("SmmBase2Protocol", &base2));
  std::string registry = sim::GuidRegistryForm(base2), lower = registry;
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may have.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Each line is matched in a boot whose first SMM pool allocation fails.
  const std::vector<std::string> forms = {
      "call service=SmmAllocatePool status=EFI_OUT_OF_RESOURCES injected=TRUE",
      "call service=SmmAllocatePool status=\"0x8000000000000009\" injected=true",
      "call service=InSmm in_smram=TRUE status=EFI_SUCCESS",
      "call service=InSmm in_smram=1 status=0",
      "call service=LocateProtocol protocol=SmmBase2Protocol",
      "call service=LocateProtocol protocol=" + registry,
      "call service=LocateProtocol protocol=" + lower,
      "call service=LocateProtocol protocol={" + registry + "}",
      "phase name=end-of-dxe",
  };
  TempDir dir;
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    // The failure on the first SmmAllocatePool is what makes an event with injected=TRUE exist for
    // the first two forms.
    const std::string platform = "fail SmmAllocatePool on 1\nboot-script-record 0x100 1\ns3-save-table\ncomm-buffer\n";
    // One form is tried both ways. "expect event" alone would not do: it would also pass if the
    // parser ignored a field it could read but not compare. "expect no-event" failing shows that
    // the form finds an event, not that the step is merely accepted.
    auto r = RunCli({"--engine", "hosted", "--quiet",
                     dir.File("a.scn", platform + "load\nphase end-of-dxe\nexpect event " + form + "\n")});
    EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
    // The same values as no-event: found, so the expectation fails.
    r = RunCli({"--engine", "hosted", "--quiet",
                dir.File("b.scn", platform + "load\nphase end-of-dxe\nexpect no-event " + form + "\n")});
    EXPECT_EQ(r.status, cli::ExitExpectationFailed) << r.err;
  }
}

TEST(ExpectStep, AnAddressInACopyIsAcceptedAsTheTraceWritesIt) {
  // The JSON lines write an address in a hosted copy relative to it
  // (copy1+0x1190): written so, it matches on every engine.
  TempDir dir;
  // The offset is measured in one run and then used in others. The copy need not be loaded at the
  // same address again, but the function stays at the same distance from its start.
  for (sim::EngineKind engine : Engines()) {
    SCOPED_TRACE(sim::EngineKindName(engine));
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::LoadScenario({"load"}, &script, &error)) << error;
    scenario::RunOptions options;
    options.engine = engine;
    scenario::RunResult run = scenario::Run(script, options);
    // Asks for the platform rather than for the exit status, since the addresses and the trace are
    // all that is needed from this run.
    ASSERT_TRUE(run.platform) << run.error;
    uint64_t base = 0, function = 0;
    ASSERT_TRUE(scenario::PlaceAddress(run, "copy1", &base));
    // The test on !function keeps the first registration with an address and passes over later
    // ones.
    for (const sim::Event& e : run.platform->trace.Events())
      if (e.op == "call" && e.Text("service") == "SmmRegisterProtocolNotify" && !function) function = e.Num("function");
    ASSERT_NE(base, 0u);
    // With the function above the base, the unsigned subtraction below cannot wrap. It also fails
    // if no registration was found, since function is then still 0.
    ASSERT_GT(function, base);
    char offset[32];
    std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(function - base));
    // The engine is chosen by a step in the file and not by the option, so the files carry all
    // they need. Each load line here makes one copy, copy1.
    const std::string load = std::string("engine ") + sim::EngineKindName(engine) +
                             "\nboot-script-record 0x100 1\ns3-save-table\ncomm-buffer\nload\n";
    auto r = RunCli({"--quiet", dir.File("a.scn", load + "expect event call service=SmmRegisterProtocolNotify "
                                                          "function=copy1+" + offset + "\n")});
    EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
    // A copy is a place too: its first bytes are its file's magic.
    const std::string magic = engine == sim::EngineKind::Image ? "0x4D 0x5A" : "0x7F 0x45 0x4C 0x46";
    r = RunCli({"--quiet", dir.File("b.scn", load + "expect memory copy1 " + magic + "\n")});
    EXPECT_EQ(r.status, cli::ExitCompleted) << r.err;
    // copy2 is a valid way to write an address although just one copy is loaded, so this is a
    // failed expectation and not bad input.
    r = RunCli({"--quiet", dir.File("c.scn", load + "expect event call function=copy2+0x10\n")});
    EXPECT_EQ(r.status, cli::ExitExpectationFailed) << "no second copy: " << r.err;
  }
}

TEST(ExpectStep, QuotedTextTakesTheEscapesOfBothTraceForms) {
  // The readable trace writes \r \n \" \xHH, the JSON lines \u00HH.
  scenario::Script script;
  std::string error;
  ASSERT_TRUE(scenario::Parse("load\nexpect debug serial \"a\\r\\n\\x01\\u000D\\u000a\\\"\"\n", "t.scn", &script, &error))
      << error;
  // Step 0 is the load. The result is seven bytes, as both ways of writing CR and LF give the same
  // ones.
  EXPECT_EQ(script.steps[1].str, "a\r\n\x01\r\n\"");
  EXPECT_FALSE(scenario::Parse("load\nexpect debug serial \"\\u0100\"\n", "t.scn", &script, &error));
  EXPECT_NE(error.find("malformed escape \\u"), std::string::npos) << error;
}

TEST(ExpectStep, LockBoxAttributesAreAcceptedAsTheSummaryNamesThem) {
  TempDir dir;
  // The phases are needed because BootScriptTableBox, which the first two cases look at, has to
  // exist by the time their steps run.
  const std::string boot = "boot-script-record 0x100 1\nload\nphase end-of-dxe\nphase dxe-smm-ready-to-lock\n"
                           "phase smm-ready-to-lock\n";
  // The first two cases ask about the same box. "none" has to fail there, which shows that the
  // names are compared by value and not just accepted. The third sets an attribute by name and
  // expects it as the number 2, so both spellings must mean the same.
  struct Case {
    std::string steps;
    int status;
  } cases[] = {
      {"expect lockbox BootScriptTableBox attributes RESTORE_IN_PLACE\n", cli::ExitCompleted},
      {"expect lockbox BootScriptTableBox attributes none\n", cli::ExitExpectationFailed},
      {"lockbox save 11111111-2222-3333-4444-555555555555 4\n"
       "lockbox set-attributes 11111111-2222-3333-4444-555555555555 RESTORE_IN_S3_ONLY\n"
       "expect lockbox 11111111-2222-3333-4444-555555555555 attributes 2\n",
       cli::ExitCompleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    auto r = RunCli({"--engine", "hosted", "--quiet", dir.File("a.scn", boot + c.steps)});
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

}  // namespace
