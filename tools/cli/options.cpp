#include "tools/cli/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <strings.h>

#include "sim/firmware/firmware.h"
#include "tools/lib/platform.h"

namespace cli {

const char* const HelpText =
    R"(usage: smmreset-sim [OPTION]... [COMMAND]

Loads the driver into the simulated platform as the SMM core would (its entry
runs in SMM, no phases follow) and prints the trace of everything it did and
a summary: the run's outcome, the image's status and the POST display.

Commands:
  (none)                 load the driver and report
  load                   the same
  reset cold|warm|shutdown|N
                         load the driver, then call ResetSystem through
                         SmmResetProtocol with that reset type (cold 0,
                         warm 1, shutdown 2, or any number N)

Options:
  --engine hosted|image  run the hosted shared object or the shipped image
                         (default: image when this build has the image engine
                         and the image was built, else hosted)
  --set NAME=VALUE       set a dynamic configuration value by name before the
                         load, e.g. --set ColdResetIsFullReset=1
  --pm 0xNN=0xVV         set PM register NN of the south bridge to VV
  --pm1-control 0xVVVV   the value the PM1 control register holds
  --setting NAME=VALUE   run the hosted settings variant with this build
                         setting changed, e.g. --setting AssertStopEnable=0
                         (hosted engine only)
  --trace FILE           write the trace as JSON lines to FILE; with "-" the
                         JSON lines go to standard output instead of the
                         readable trace, and the summary to standard error
  --time-limit SECONDS   end a run that takes longer with the outcome
                         time-limit (default 20; 0 disables it)
  --help                 this text

Numbers are decimal or hex with 0x; TRUE and FALSE stand for 1 and 0.

Exit status: 0 the run completed (whatever its outcome), 1 the driver could
not be loaded, 2 bad input (unknown option or word, malformed number),
3 the run ended with a fault or the time limit.
)";

bool ParseNumber(const std::string& text, uint64_t* value) {
  if (strcasecmp(text.c_str(), "true") == 0) return *value = 1, true;
  if (strcasecmp(text.c_str(), "false") == 0) return *value = 0, true;
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  int base = 10;
  const char* digits = text.c_str();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits += 2;
    if (*digits == '-' || *digits == '+' || *digits == ' ') return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits, &end, base);
  if (errno != 0 || end == digits || *end != '\0') return false;
  *value = v;
  return true;
}

namespace {

bool SplitAssignment(const std::string& text, std::string* name, std::string* value) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

bool ParseResetType(const std::string& word, uint32_t* type) {
  if (word == "cold") return *type = 0, true;
  if (word == "warm") return *type = 1, true;
  if (word == "shutdown") return *type = 2, true;
  uint64_t n = 0;
  if (!ParseNumber(word, &n) || n > 0xFFFFFFFFull) return false;
  *type = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, Options* o, std::string* error) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto need_value = [&](std::string* v) {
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
    } else if (arg == "--engine") {
      if (!need_value(&v)) return false;
      if (v == "hosted") {
        o->engine = sim::EngineKind::Hosted;
      } else if (v == "image") {
        o->engine = sim::EngineKind::Image;
      } else {
        *error = "unknown engine \"" + v + "\" (hosted or image)";
        return false;
      }
    } else if (arg == "--set") {
      if (!need_value(&v)) return false;
      if (!SplitAssignment(v, &name, &text)) return *error = "--set wants NAME=VALUE, got \"" + v + "\"", false;
      if (!sim::FindPcdByName(name)) return *error = "unknown dynamic value \"" + name + "\"", false;
      if (!ParseNumber(text, &n)) return *error = "malformed number \"" + text + "\"", false;
      o->pcd.emplace_back(name, n);
    } else if (arg == "--pm") {
      if (!need_value(&v)) return false;
      uint64_t reg = 0;
      if (!SplitAssignment(v, &name, &text)) return *error = "--pm wants 0xNN=0xVV, got \"" + v + "\"", false;
      if (!ParseNumber(name, &reg) || reg > 0xFF) return *error = "malformed PM register \"" + name + "\"", false;
      if (!ParseNumber(text, &n) || n > 0xFF) return *error = "malformed PM value \"" + text + "\"", false;
      o->pm.emplace_back(static_cast<uint8_t>(reg), static_cast<uint8_t>(n));
    } else if (arg == "--pm1-control") {
      if (!need_value(&v)) return false;
      if (!ParseNumber(v, &n) || n > 0xFFFF) return *error = "malformed PM1 control value \"" + v + "\"", false;
      o->pm1_control = static_cast<uint16_t>(n);
    } else if (arg == "--setting") {
      if (!need_value(&v)) return false;
      if (!SplitAssignment(v, &name, &text)) return *error = "--setting wants NAME=VALUE, got \"" + v + "\"", false;
      if (!ParseNumber(text, &n)) return *error = "malformed number \"" + text + "\"", false;
      BuildSettingsTable scratch = ShippedBuildSettings;
      if (!sim::SetBuildSetting(scratch, name, n))
        return *error = "unknown build setting \"" + name + "\" or value too wide", false;
      o->settings.emplace_back(name, n);
    } else if (arg == "--trace") {
      if (!need_value(&v)) return false;
      o->trace_file = v;
    } else if (arg == "--time-limit") {
      if (!need_value(&v)) return false;
      char* end = nullptr;
      errno = 0;
      double s = std::strtod(v.c_str(), &end);
      if (v.empty() || errno != 0 || *end != '\0' || !(s >= 0) || s > 86400)
        return *error = "malformed time limit \"" + v + "\"", false;
      o->time_limit_ms = static_cast<unsigned>(std::lround(s * 1000));
      if (s > 0 && *o->time_limit_ms == 0) o->time_limit_ms = 1;
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option " + arg;
      return false;
    } else {
      words.push_back(arg);
    }
  }
  if (!words.empty()) {
    if (words[0] == "load" && words.size() == 1) {
      o->command = Options::Command::Load;
    } else if (words[0] == "reset") {
      if (words.size() != 2) return *error = "reset wants one type: cold, warm, shutdown or a number", false;
      if (!ParseResetType(words[1], &o->reset_type))
        return *error = "unknown reset type \"" + words[1] + "\"", false;
      o->command = Options::Command::Reset;
    } else {
      *error = "unknown command \"" + words[0] + "\"";
      if (words[0] == "load") *error = "load takes no further words";
      return false;
    }
  }
  if (!o->settings.empty() && o->engine == sim::EngineKind::Image) {
    *error = "--setting runs the hosted settings variant; the image has the shipped settings";
    return false;
  }
  return true;
}

}  // namespace cli
