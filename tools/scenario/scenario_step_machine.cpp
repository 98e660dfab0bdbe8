// Steps that set the simulated machine: PM registers, MSRs, CPUID, debug
// registers, CR4, the simulator's private CPUID leaf and how an error stop
// shows.
#include "tools/scenario/scenario_steps.h"

namespace scenario {
namespace {

void ParsePm(Words& w, Step& s) {
  s.kind = StepKind::Pm;
  s.n.push_back(w.Number("the PM register", 0xFF));
  s.n.push_back(w.Number("the PM register's value", 0xFF));
}

void ParsePm1Control(Words& w, Step& s) {
  s.kind = StepKind::Pm1Control;
  s.n.push_back(w.Number("the PM1 control value", 0xFFFF));
}

void ParseMsr(Words& w, Step& s) {
  s.kind = StepKind::Msr;
  s.n.push_back(w.Number("the MSR", 0xFFFFFFFF));
  if (w.More() && w.Peek().text == "absent") {
    w.Word("");
    s.flag = true;
  } else {
    s.n.push_back(w.Number("the MSR's value"));
  }
}

void ParseCpuid(Words& w, Step& s) {
  s.kind = StepKind::Cpuid;
  s.n.push_back(w.Number("the CPUID leaf", 0xFFFFFFFF));
  for (const char* r : {"EAX", "EBX", "ECX", "EDX"}) s.n.push_back(w.Number(r, 0xFFFFFFFF));
}

void ParseDr(Words& w, Step& s) {
  s.kind = StepKind::Dr;
  uint64_t r = w.Number("the debug register", 7);
  if (w.Ok() && (r == 4 || r == 5)) w.Fail("debug register 4 or 5 does not exist (0-3, 6, 7)");
  s.n.push_back(r);
  s.n.push_back(w.Number("the debug register's value"));
}

void ParseCr4(Words& w, Step& s) {
  s.kind = StepKind::Cr4;
  s.n.push_back(w.Number("the CR4 value"));
}

void ParseSimulatorCpuid(Words& w, Step& s) {
  s.kind = StepKind::SimulatorCpuid;
  std::string v = w.Word("on or off");
  if (w.Ok() && v != "on" && v != "off") w.Fail("simulator-cpuid takes on or off");
  s.flag = v == "on";
}

void ParseErrorStopCycles(Words& w, Step& s) {
  s.kind = StepKind::ErrorStopCycles;
  uint64_t n = w.Number("the number of cycles", MaxErrorStopCycles);
  if (w.Ok() && n == 0) w.Fail("an error stop shows at least one cycle");
  s.n.push_back(n);
}

void ParseBoardStep(Words& w, Step& s) {
  s.kind = StepKind::Board;
  std::string b = w.Word("simulated or q35");
  sim::Board board;
  if (w.Ok() && !sim::ParseBoard(b, &board)) w.Fail("board takes simulated or q35, not \"" + b + "\"");
  s.words.push_back(b);
}

void ParseMsrsStep(Words& w, Step& s) {
  s.kind = StepKind::Msrs;
  std::string m = w.Word("machine or q35");
  sim::MsrAnswers msrs;
  if (w.Ok() && !sim::ParseMsrAnswers(m, &msrs)) w.Fail("msrs takes machine or q35, not \"" + m + "\"");
  s.words.push_back(m);
}

constexpr StepSyntax kSteps[] = {
    {"board", Placement::BeforeLoad, ParseBoardStep},
    {"msrs", Placement::BeforeLoad, ParseMsrsStep},
    {"pm", Placement::Anywhere, ParsePm},
    {"pm1-control", Placement::Anywhere, ParsePm1Control},
    {"msr", Placement::Anywhere, ParseMsr},
    {"cpuid", Placement::Anywhere, ParseCpuid},
    {"dr", Placement::Anywhere, ParseDr},
    {"cr4", Placement::Anywhere, ParseCr4},
    {"simulator-cpuid", Placement::Anywhere, ParseSimulatorCpuid},
    {"error-stop-cycles", Placement::Anywhere, ParseErrorStopCycles},
};

bool Apply(RunContext& run, const Step& s) {
  sim::Machine& m = run.P().machine;
  switch (s.kind) {
    case StepKind::Pm: m.PmRegister(static_cast<uint8_t>(s.n[0])) = static_cast<uint8_t>(s.n[1]); return true;
    case StepKind::Pm1Control: m.Pm1Control() = static_cast<uint16_t>(s.n[0]); return true;
    case StepKind::Msr:
      if (s.flag) m.EraseMsr(static_cast<uint32_t>(s.n[0]));
      else m.SetMsr(static_cast<uint32_t>(s.n[0]), s.n[1]);
      return true;
    case StepKind::Cpuid:
      m.SetCpuid(static_cast<uint32_t>(s.n[0]), static_cast<uint32_t>(s.n[1]), static_cast<uint32_t>(s.n[2]),
                 static_cast<uint32_t>(s.n[3]), static_cast<uint32_t>(s.n[4]));
      return true;
    case StepKind::Dr: m.Dr(static_cast<unsigned>(s.n[0])) = s.n[1]; return true;
    case StepKind::Cr4: m.Cr4() = s.n[0]; return true;
    case StepKind::SimulatorCpuid: m.config.simulator_cpuid = s.flag; return true;
    case StepKind::ErrorStopCycles: m.config.error_stop_cycles = static_cast<unsigned>(s.n[0]); return true;
    case StepKind::Board: {  // the command line's --board wins
      sim::Board board;
      if (!run.options.board && sim::ParseBoard(s.words[0], &board)) m.SetBoard(board);
      return true;
    }
    case StepKind::Msrs:
      if (!run.options.msrs) sim::ParseMsrAnswers(s.words[0], &m.config.msrs);
      return true;
    default: return false;
  }
}

}  // namespace

const StepFamily MachineSteps = {kSteps, Apply};

}  // namespace scenario
