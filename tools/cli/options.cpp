// The command line of smmreset-sim, parsed and checked before anything runs.
#include "tools/cli/options.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/trace/hex.h"
#include "tools/platform/platform.h"
#include "tools/scenario/builtin_scenarios.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/scenario_syntax.h"

namespace cli {
namespace {

const char* const kUsage =
    R"(usage: smmreset-sim [OPTION]... [SCENARIO]
       smmreset-sim diff A.jsonl B.jsonl     two traces, event by event
       smmreset-sim sweep [SCENARIO...]      every call of a scenario made to fail
       (smmreset-sim diff --help and sweep --help tell more)

Runs the driver on the simulated platform through a scenario and prints the
trace of everything it did, each access decoded, then a summary: the outcome,
the POST display, the debug text of each back-end, the lock boxes, the shared
records field by field and the SMM messages sent.

Scenarios:
  (none), boot           load, end of DXE, DXE-SMM ready-to-lock, SMM
                         ready-to-lock, ready-to-boot, exit boot services
  s3                     boot, then S3 entry and end of S3 resume
  reset cold|warm|shutdown|N
                         load, then ResetSystem through SmmResetProtocol with
                         that reset type (cold 0, warm 1, shutdown 2, or N)
  reset cold|warm|shutdown --via-smi
                         the operating system's way: load the driver and the
                         SwSmiReset module, boot to exit boot services, then
                         write the type's command value (0xC0, 0xC1, 0xC2) to
                         the software-SMI command port 0xB2
  error-stop CODE        provoke the assertion site that raises CODE (the
                         list below); any other code calls the hosted copy's
                         own ErrorStop(CODE) (hosted engine only)
  two-modules            boot with two copies: the second adopts every
                         shared record
  load                   the driver's entry only
  FILE                   a scenario file (the steps below)
Each built-in scenario has the platform a real boot has around the driver:
the published boot-script record and its table, the S3-save table filled
once the driver has published its record, the communication buffer and the
command-1 SMM handler. --print-scenario shows its steps.

Options:
  --engine hosted|image|qemu|hosted-settings
                         run the hosted shared object, the shipped image, the
                         shipped image in real SMM on QEMU's q35 machine
                         (needs the package qemu-system-x86), or the hosted
                         variant whose build settings can change (default:
                         image when this build has the image engine and the
                         image was built, else hosted); wins over the
                         scenario's engine step
  --set NAME=VALUE       set a dynamic configuration value by name before the
                         run, e.g. --set ColdResetIsFullReset=1
  --pm 0xNN=0xVV         set PM register NN of the south bridge to VV
  --pm1-control 0xVVVV   the value the PM1 control register holds
  --setting NAME=VALUE   change a build setting, e.g. --setting
                         AssertStopEnable=0 (the hosted settings engine only)
  --image FILE           run this image file instead of the one the build made
                         (implies --engine image; a file the loader refuses is
                         bad input); a firmware file (.ffs) is dispatched as a
                         volume of one file, as --volume does
  --volume FILE          dispatch this firmware volume (e.g.
                         build/image/Platform.fv) wherever the scenario loads
                         the driver: its DXE and SMM driver files are loaded
                         in rounds as their dependency expressions allow
                         (implies --engine image)
  --trace FILE           write the trace as JSON lines to FILE; with "-" the
                         JSON lines go to standard output instead of the
                         readable trace, and the summary to standard error
  --timeline FILE        write the run as a timeline in the Chrome trace-event
                         JSON format (phases, handlers, accesses)
  --time-limit SECONDS   end a run that takes longer with the outcome
                         time-limit (default 20; 0 disables it)
  --gdb PORT             start QEMU with its debugger stub on PORT, waiting
                         for gdb, and print the gdb command that attaches
                         with the image's symbols (--engine qemu; no time
                         limit unless --time-limit gives one)
  --smram-lock observe|enforce
                         what DXE code meets in SMRAM after SMM ready-to-lock:
                         observe (the default) notes each fetch, read and
                         write and lets it happen; enforce answers as a
                         locked chipset: a fetch is a fault, a read gives all
                         ones, a write is dropped (image engine only); wins
                         over the scenario's smram-lock step
  --pool plain|guarded   the pool's layout: plain (the default) puts
                         allocations side by side; guarded ends each at a
                         page boundary before an inaccessible page, checks
                         the bytes up to it at its free and makes a freed one
                         inaccessible, so an access past an allocation is a
                         fault naming it; wins over the scenario's pool step
  --board simulated|q35  the board the simulated machine answers as:
                         simulated (the default) or q35, as QEMU's q35
                         machine answers where it lacks the driver's devices
                         (PM ports read 0x00, the ACPI blocks land on the DMA
                         channels, 0xCF9 as q35's, unassigned ports read all
                         ones); the image engine's reference for the QEMU
                         engine; wins over the scenario's board step
  --msrs machine|q35     who answers the driver's MSR reads: machine (the
                         default: the simulated machine, on the QEMU engine
                         too) or q35 (0 for every one and writes dropped, as
                         q35's processor does; on the QEMU engine RDMSR is
                         left to QEMU); wins over the scenario's msrs step
  --coverage FILE        write the lines of the shipped image the run executed
                         as an lcov tracefile (the image engine only; the
                         run itself is unchanged)
  --stack BYTES          the driver stack's size (default 16384, from 4096 to
                         16711680); using it up is a fault naming the stack
  --quiet                print the summary only, not the readable trace
  --strict               an SMM callout or a DXE access to SMRAM that no
                         "allow" step of the scenario names is a failed
                         expectation (exit 1)
  --print-scenario       print the scenario's steps and exit
  --list WHAT            print the names the language knows and exit: guids,
                         services (those a fail step can name), steps,
                         phases, ops (the trace's, with their fields),
                         places, outcomes, settings, values, protocols
  --help                 this text
  --version              the project's version and the commit it was built
                         from
Every option that takes a value takes it as --OPTION VALUE or --OPTION=VALUE.

Numbers are decimal or hex with 0x; TRUE and FALSE stand for 1 and 0.

Exit status: 0 the run completed and every expectation held (whatever its
outcome), 1 an expectation failed, 2 bad input (options, scenario file, image
file, the same file named for two outputs), 3 the run ended with the outcome
fault, time-limit or not-dispatched (a volume's file was never dispatched)
that no expect outcome step expected, 4
an output (--trace, --timeline, standard output) could not be written: nothing
half-written is left under an output's name.

)";

}  // namespace

std::string HelpText() {
  std::string s = kUsage;
  s += "Assertion codes that error-stop provokes on the platform:\n";
  for (const scenario::ErrorStopSite& site : scenario::ErrorStopSites()) {
    s += "  " + sim::HexNumber(site.code, 8, sim::HexLetters::Upper) + "  ";
    s += site.how;
    s += '\n';
  }
  s += "\n";
  s += scenario::StepHelpText;
  return s;
}

bool ParseNumber(const std::string& text, uint64_t* value) { return scenario::ParseScenarioNumber(text, value); }

namespace {

// An option that takes one of a few words, read by the scenario step's own parser.
template <typename T>
bool ParseChoice(const std::string& option, const std::string& v, bool (*parse)(const std::string&, T*),
                 const char* choices, std::optional<T>* field, std::string* error) {
  T value;
  if (!parse(v, &value)) return *error = option + " takes " + choices + ", not \"" + v + "\"", false;
  *field = value;
  return true;
}

// Splits at the first '=', so "A=B=C" gives "A" and "B=C". An empty name is refused, but an empty
// value is passed on for the number parser to judge. On false neither output is touched.
bool SplitAssignment(const std::string& text, std::string* name, std::string* value) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

// Every option by its name, and whether it takes a value (--NAME VALUE or
// --NAME=VALUE), for the parser and for the nearest name to a misspelt one.
struct OptionName {
  const char* name;
  bool takes_value;
};
constexpr OptionName kOptionNames[] = {
    {"--help", false},        {"--version", false},      {"--engine", true},     {"--set", true},
    {"--pm", true},           {"--pm1-control", true},   {"--setting", true},    {"--image", true},
    {"--volume", true},       {"--trace", true},         {"--timeline", true},   {"--time-limit", true},   {"--gdb", true},
    {"--smram-lock", true},   {"--stack", true},         {"--coverage", true},   {"--quiet", false},     {"--list", true},
    {"--strict", false},      {"--print-scenario", false}, {"--via-smi", false},
    {"--board", true},        {"--msrs", true},          {"--pool", true},
};

const OptionName* FindOption(const std::string& name) {
  for (const OptionName& o : kOptionNames)
    if (name == o.name) return &o;
  return nullptr;
}

std::string UnknownOption(const std::string& arg) {
  std::vector<std::string> names;
  for (const OptionName& o : kOptionNames) names.push_back(o.name);
  const std::string nearest = scenario::Nearest(arg, names);
  return "unknown option " + arg + (nearest.empty() ? "" : " (did you mean " + nearest + "?)");
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, Options* o, std::string* error) {
  bool via_smi = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // --NAME=VALUE is --NAME VALUE for an option that takes a value.
    std::optional<std::string> inline_value;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
      const OptionName* known = FindOption(arg);
      if (!known) return *error = UnknownOption(arg), false;
      if (inline_value && !known->takes_value) return *error = arg + " takes no value", false;
    }
    auto need_value = [&](std::string* v) {
      if (inline_value) {
        *v = *inline_value;
        return true;
      }
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    std::string v, name, text;
    uint64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      o->help = true;
    } else if (arg == "--version") {
      o->version = true;
    } else if (arg == "--engine") {
      if (!need_value(&v)) return false;
      sim::EngineKind kind;
      if (!sim::ParseEngineKind(v, &kind)) {
        *error = "unknown engine \"" + v + "\" (" + sim::EngineKindNames() + ")";
        return false;
      }
      o->engine = kind;
    } else if (arg == "--set") {
      if (!need_value(&v)) return false;
      if (!SplitAssignment(v, &name, &text)) return *error = "--set wants NAME=VALUE, got \"" + v + "\"", false;
      if (!sim::FindPcdByName(name)) return *error = "unknown dynamic value \"" + name + "\"", false;
      if (!scenario::ParseBoundedNumber(text, UINT64_MAX, "--set " + name, &n, error)) return false;
      if (n != 0 && scenario::IsAddressValue(name))
        return *error = name + " holds an address the driver writes through: --set may only clear it (0)", false;
      o->pcd.emplace_back(name, n);
    } else if (arg == "--pm") {
      if (!need_value(&v)) return false;
      uint64_t reg = 0;
      if (!SplitAssignment(v, &name, &text)) return *error = "--pm wants 0xNN=0xVV, got \"" + v + "\"", false;
      if (!scenario::ParseBoundedNumber(name, 0xFF, "--pm register", &reg, error)) return false;
      if (!scenario::ParseBoundedNumber(text, 0xFF, "--pm value", &n, error)) return false;
      o->pm.emplace_back(static_cast<uint8_t>(reg), static_cast<uint8_t>(n));
    } else if (arg == "--pm1-control") {
      if (!need_value(&v)) return false;
      if (!scenario::ParseBoundedNumber(v, 0xFFFF, "--pm1-control", &n, error)) return false;
      o->pm1_control = static_cast<uint16_t>(n);
    } else if (arg == "--setting") {
      if (!need_value(&v)) return false;
      if (!SplitAssignment(v, &name, &text)) return *error = "--setting wants NAME=VALUE, got \"" + v + "\"", false;
      if (!scenario::ParseBoundedNumber(text, UINT64_MAX, "--setting " + name, &n, error)) return false;
      BuildSettingsTable scratch = ShippedBuildSettings;
      if (!sim::SetBuildSetting(scratch, name, n))
        return *error = "unknown build setting \"" + name + "\" or value too wide", false;
      o->settings.emplace_back(name, n);
    } else if (arg == "--image") {
      if (!need_value(&v)) return false;
      o->image_file = v;
    } else if (arg == "--volume") {
      if (!need_value(&v)) return false;
      o->volume_file = v;
    } else if (arg == "--trace") {
      if (!need_value(&v)) return false;
      o->trace_file = v;
    } else if (arg == "--timeline") {
      if (!need_value(&v)) return false;
      if (v == "-") return *error = "--timeline writes to a file, not to standard output", false;
      o->timeline_file = v;
    } else if (arg == "--coverage") {
      if (!need_value(&v)) return false;
      if (v == "-") return *error = "--coverage writes to a file, not to standard output", false;
      o->coverage_file = v;
    } else if (arg == "--time-limit") {
      if (!need_value(&v)) return false;
      unsigned ms = 0;
      if (!scenario::ParseSeconds(v, &ms))
        return *error = "malformed time limit \"" + v + "\" (seconds, such as 20 or 0.5, at most 86400; 0: none)", false;
      o->time_limit_ms = ms;
    } else if (arg == "--gdb") {
      if (!need_value(&v)) return false;
      char* end = nullptr;
      const unsigned long port = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || port == 0 || port > 65535)
        return *error = "--gdb takes a TCP port from 1 to 65535, not \"" + v + "\"", false;
      o->gdb_port = static_cast<unsigned>(port);
    } else if (arg == "--smram-lock") {
      if (!need_value(&v) || !ParseChoice(arg, v, sim::ParseSmramLock, "observe or enforce", &o->smram_lock, error))
        return false;
    } else if (arg == "--pool") {
      if (!need_value(&v) || !ParseChoice(arg, v, sim::ParsePoolMode, "plain or guarded", &o->pool, error)) return false;
    } else if (arg == "--board") {
      if (!need_value(&v) || !ParseChoice(arg, v, sim::ParseBoard, "simulated or q35", &o->board, error)) return false;
    } else if (arg == "--msrs") {
      if (!need_value(&v) || !ParseChoice(arg, v, sim::ParseMsrAnswers, "machine or q35", &o->msrs, error)) return false;
    } else if (arg == "--stack") {
      if (!need_value(&v)) return false;
      if (!ParseNumber(v, &n) || n < sim::Runner::MinStackSize || n > sim::Runner::MaxStackSize())
        return *error = "malformed driver stack size \"" + v + "\" (bytes, from " +
                        std::to_string(sim::Runner::MinStackSize) + " to " +
                        std::to_string(sim::Runner::MaxStackSize()) + ")", false;
      o->stack_bytes = n;
    } else if (arg == "--quiet") {
      o->quiet = true;
    } else if (arg == "--list") {
      if (!need_value(&v)) return false;
      o->list = v;
    } else if (arg == "--strict") {
      o->strict = true;
    } else if (arg == "--print-scenario") {
      o->print_scenario = true;
    } else if (arg == "--via-smi") {
      via_smi = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = UnknownOption(arg);
      return false;
    } else {
      o->scenario.push_back(arg);
    }
  }
  if (via_smi) {
    if (o->scenario.size() != 2 || o->scenario[0] != "reset")
      return *error = "--via-smi goes with the reset scenario: reset cold|warm|shutdown --via-smi", false;
    o->scenario.push_back("via-smi");
  }
  if (o->image_file && o->volume_file) return *error = "--image and --volume each name what loads: give one", false;
  if (o->image_file || o->volume_file) {
    if (o->engine && *o->engine != sim::EngineKind::Image)
      return *error = std::string(o->image_file ? "--image" : "--volume") + " runs the image engine", false;
    o->engine = sim::EngineKind::Image;
  }
  if (o->gdb_port && (!o->engine || *o->engine != sim::EngineKind::Qemu))
    return *error = "--gdb waits for gdb in QEMU's stub: give --engine qemu", false;
  if (!o->settings.empty() && o->engine && sim::RunsImage(*o->engine)) {
    *error = "--setting runs the hosted settings variant; the image has the shipped settings";
    return false;
  }
  return true;
}

}  // namespace cli
