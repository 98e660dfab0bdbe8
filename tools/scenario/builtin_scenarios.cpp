// smmreset-sim's built-in scenarios, written in the scenario language.
#include "sim/trace/hex.h"
#include "tools/scenario/builtin_scenarios.h"

#include <sstream>

namespace scenario {
namespace {

// The modules outside the driver that a real boot has around it.
constexpr char kPlatform[] =
    "# The platform around the driver: the DXE module that records the boot\n"
    "# script publishes BootScriptPrivateData and a one-page script table of\n"
    "# 0x100 bytes; the module that fills the S3-save table sets its address\n"
    "# in the record once the driver has published it; another module provides\n"
    "# the communication buffer, and an SMM handler takes command 1.\n"
    "boot-script-record 0x100 1\n"
    "s3-save-table\n"
    "comm-buffer\n";

// The DXE accesses to SMRAM the design makes and knows of: the S3-save
// hand-off's DXE notifications lie in the driver's image in SMRAM and read
// and write its record and globals there (README, Platform requirements). With --strict any other
// callout or access fails the run.
constexpr char kKnownHoles[] =
    "# Known: the S3-save hand-off's DXE notifications run from SMRAM, and read and write its record and\n"
    "# the driver's globals there.\n"
    "allow smram-from-dxe code at \"event-notify\"\n"
    "allow smram-from-dxe read at \"event-notify\"\n"
    "allow smram-from-dxe write at \"event-notify\"\n";

// These follow "load" in scenarios that take the driver through the whole boot.
constexpr char kBootPhases[] =
    "phase end-of-dxe\n"
    "phase dxe-smm-ready-to-lock\n"
    "phase smm-ready-to-lock\n"
    "phase ready-to-boot\n"
    "phase exit-boot-services\n";

// Appended after the boot phases, since the suspend follows a completed boot.
constexpr char kS3Phases[] =
    "phase s3-entry\n"
    "phase end-of-s3-resume\n";

// A site of the driver that raises the code, and what on the platform makes
// it raise it; `setup` replaces or adds to the platform, `run` is the rest.
struct Site {
  uint32_t code;
  const char* how;
  // Placed after the kPlatform lines, so it can change what they set up, as "no-comm-buffer" does.
  const char* setup;  // before the load
  // nullptr stands for the load followed by all boot phases, for codes that the load alone is not
  // meant to reach.
  const char* run;    // from the load on
  bool default_platform = true;
};

// Each row pairs an assertion code with the platform change that leads to it. The two heap HOB
// rows differ only in the kind, 8 or 1, and the two destructor rows only in which CloseEvent call
// fails. A new row is picked up by ErrorStopSites, by the error-stop scenario and by the examples,
// so its code must be unique.
const Site kSites[] = {
    {0x00070268, "the heap registry's InstallProtocolInterface fails",
     "fail InstallProtocolInterface on 1 status EFI_OUT_OF_RESOURCES\n", "load\n"},
    {0x00070177, "the node allocation fails for a heap HOB of kind 8",
     "hob heap 0x5000 16 8 1\nfail SmmAllocatePool on 4\n", "load\n"},
    {0x00070180, "the node allocation fails for a heap HOB of another kind",
     "hob heap 0x5000 16 1 1\nfail SmmAllocatePool on 4\n", "load\n"},
    {0x00090672, "the S3-save table's signature is not \"AS3T\"", "s3-save-table bad-signature\n", nullptr},
    {0x00090677, "the S3-save table's boundary marker is wrong", "s3-save-table bad-marker\n", nullptr},
    {0x00090821, "S3SaveCommBufferAddress is 0 (no communication buffer)", "no-comm-buffer\n", nullptr},
    {0x00090835, "the SMM communication protocol is absent", "protocol absent smm-communication\n", nullptr},
    {0x00090869, "MSR 0xC0010058 has bit 0 clear", "msr 0xC0010058 0\n", "load\n"},
    {0x00090875, "the pool allocation of QelS3LibPrivateData fails", "fail SmmAllocatePool on 3\n", "load\n"},
    {0x00090898, "creating the BootScriptLock event fails", "fail CreateEvent on 1\n", "load\n"},
    {0x00090915, "creating the CloseTable event fails", "fail CreateEventEx on 1\n", "load\n"},
    {0x00090941, "the module entry fails and closing the BootScriptLock event fails in the destructor",
     "fail SmmInstallProtocolInterface on 1\nfail CloseEvent on 1\n", "load\n"},
    {0x00090946, "the module entry fails and closing the CloseTable event fails in the destructor",
     "fail SmmInstallProtocolInterface on 1\nfail CloseEvent on 2\n", "load\n"},
};

bool ResetWord(const std::string& w) {
  if (w == "cold" || w == "warm" || w == "shutdown") return true;
  // Other words must be numbers that fit 32 bits: 0xFFFFFFFF is accepted, 0x100000000 is not.
  uint64_t n = 0;
  return ParseScenarioNumber(w, &n) && n <= 0xFFFFFFFF;
}

}  // namespace

// Gives callers the code and description of each row without the scenario text. The list is built
// on the first call and lives until the program ends, so the reference stays valid.
const std::vector<ErrorStopSite>& ErrorStopSites() {
  static const std::vector<ErrorStopSite> sites = [] {
    std::vector<ErrorStopSite> v;
    for (const Site& s : kSites) v.push_back({s.code, s.how});
    return v;
  }();
  return sites;
}

// Builds the scenario text for a name and its arguments. On failure it returns false with *error
// set and leaves *text alone; *known then tells a wrong argument (true) from an unknown name
// (false), which LoadScenario relies on. known may be null, text and error may not.
bool BuiltinScenarioText(const std::vector<std::string>& words, std::string* text, std::string* error, bool* known) {
  if (known) *known = true;
  const std::string name = words.empty() ? "boot" : words[0];
  auto arguments = [&](size_t n, const char* usage) {
    // words includes the scenario name, so n arguments mean n + 1 words: {"reset", "cold"} passes
    // for n = 1. An empty list stands for "boot" and passes with no arguments.
    if (words.size() == n + 1 || (words.empty() && n == 0)) return true;
    *error = std::string("the ") + name + " scenario takes " + usage;
    return false;
  };
  // The text is gathered here and handed to the caller only once every check has passed.
  std::ostringstream t;
  if (name == "boot") {
    if (!arguments(0, "no arguments")) return false;
    t << "# boot: the driver through every phase of a boot.\n" << kPlatform << "load\n" << kBootPhases;
  } else if (name == "s3") {
    if (!arguments(0, "no arguments")) return false;
    t << "# s3: a boot, then an S3 suspend and resume.\n" << kPlatform << "load\n" << kBootPhases << kS3Phases;
  } else if (name == "two-modules") {
    if (!arguments(0, "no arguments")) return false;
    t << "# two-modules: a second copy of the driver adopts every shared record.\n"
      << kPlatform << "load copies 2\n" << kBootPhases;
  } else if (name == "load") {
    if (!arguments(0, "no arguments")) return false;
    t << "# load: the driver's entry only.\n" << kPlatform << "load\n";
  } else if (name == "reset" && words.size() == 3 && words[2] == "via-smi") {
    // This form is matched ahead of the plain reset, which would refuse its third word. Numbers
    // are not accepted here, only the three named types.
    if (words[1] != "cold" && words[1] != "warm" && words[1] != "shutdown") {
      *error = "a reset via-smi takes cold, warm or shutdown, not \"" + words[1] + "\"";
      return false;
    }
    // The boot phases come before the reset because the request is made after exit-boot-services,
    // and the handler module has to be loaded before them.
    t << "# reset " << words[1] << " via-smi: the operating system asks for the reset, after exit\n"
         "# boot services, by writing the type's command value to the software-SMI\n"
         "# command port; the SwSmiReset module's handler calls ResetSystem in SMM.\n"
      << kPlatform << "load\nload sw-smi-reset\n" << kBootPhases << "reset " << words[1] << " via-smi\n";
  } else if (name == "reset") {
    // A fourth word, or a third one other than "via-smi", also ends up here and gets this usage
    // message.
    if (!arguments(1, "one reset type: cold, warm, shutdown or a number")) return false;
    if (!ResetWord(words[1])) {
      *error = "unknown reset type \"" + words[1] + "\" (cold, warm, shutdown or a 32-bit number)";
      return false;
    }
    // The reset is asked for straight after the load, with no boot phases between.
    t << "# reset " << words[1] << ": ResetSystem as other SMM code calls it.\n"
      << kPlatform << "load\nreset " << words[1] << "\n";
  } else if (name == "error-stop") {
    if (!arguments(1, "one assertion code")) return false;
    uint64_t code = 0;
    // The code must fit 32 bits, so the casts to uint32_t below lose nothing.
    if (!ParseScenarioNumber(words[1], &code) || code > 0xFFFFFFFF) {
      *error = "malformed assertion code \"" + words[1] + "\" (a 32-bit number)";
      return false;
    }
    const Site* site = nullptr;
    for (const Site& s : kSites)
      if (s.code == code) site = &s;
    // A code with a row in kSites is provoked through the platform, so the driver reaches the
    // assertion by its own path.
    if (site) {
      t << "# error-stop " << sim::HexNumber(static_cast<uint32_t>(code), 8, sim::HexLetters::Upper) << ": " << site->how << ".\n"
        << kPlatform << site->setup;
      // A row without run text, such as 0x00090672, goes through the load and all boot phases;
      // 0x00070268 stops after its load.
      if (site->run) t << site->run;
      else t << "load\n" << kBootPhases;
    } else {
      // Any other 32-bit code is still accepted. It needs the hosted engine, which is chosen
      // before the platform lines and the load.
      t << "# error-stop " << sim::HexNumber(static_cast<uint32_t>(code), 8, sim::HexLetters::Upper)
        << ": no platform condition raises this code, so the hosted copy's\n"
           "# own ErrorStop is called with it.\n"
        << "engine hosted\n" << kPlatform << "load\nerror-stop " << sim::HexNumber(static_cast<uint32_t>(code), 8, sim::HexLetters::Upper) << "\n";
    }
  } else {
    // Clearing *known lets LoadScenario go on to try the word as a file name.
    if (known) *known = false;
    *error = "unknown scenario \"" + name + "\"";
    return false;
  }
  // Every built-in scenario ends with these allowances, so an expected access does not fail a
  // strict run.
  t << kKnownHoles;
  *text = t.str();
  return true;
}

// Built-in names win over files: "boot" is the built-in scenario, while "./boot" is not a known
// name and is opened as a file.
bool LoadScenario(const std::vector<std::string>& words, Script* script, std::string* error) {
  std::string text;
  bool known = false;
  if (BuiltinScenarioText(words, &text, error, &known))
    return Parse(text, "<" + (words.empty() ? std::string("boot") : words[0]) + ">", script, error);
  // The name was right but its arguments were not, so the usage error already in *error is kept
  // instead of looking for a file.
  if (known) return false;
  // words cannot be empty here, because an empty list is the boot scenario and has already
  // returned. A file takes no arguments, so extra words are an error.
  if (words.size() != 1) {
    *error = "unknown scenario \"" + words[0] + "\" (a built-in scenario, or one scenario file)";
    return false;
  }
  return ParseFile(words[0], script, error);
}

// Returns word lists in the form that BuiltinScenarioText and LoadScenario accept, covering the
// scenario names and their main argument forms.
std::vector<std::vector<std::string>> BuiltinScenarioExamples() {
  std::vector<std::vector<std::string>> v = {
      {"boot"}, {"s3"}, {"two-modules"}, {"load"}, {"reset", "cold"}, {"reset", "warm"}, {"reset", "shutdown"},
      {"reset", "3"}, {"reset", "cold", "via-smi"}, {"reset", "warm", "via-smi"}, {"reset", "shutdown", "via-smi"},
  };
  // One error-stop example per row keeps the list in step with kSites; codes outside the table get
  // none.
  for (const Site& s : kSites) v.push_back({"error-stop", sim::HexNumber(s.code, 8, sim::HexLetters::Upper)});
  return v;
}

}  // namespace scenario
