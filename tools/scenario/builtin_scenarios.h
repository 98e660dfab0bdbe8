// smmreset-sim's built-in scenarios, written in the scenario language: each
// sets up the platform a real boot has around the driver (the outside module
// that publishes the boot-script record and its table, the module that fills
// the S3-save table and sets its address once the driver has published the
// record, the communication buffer and the command-1 SMM handler), so every
// stage of the S3-save hand-off and of the boot-script bootstrap happens.
//
//   boot                      load, end of DXE, DXE-SMM ready-to-lock, SMM
//                             ready-to-lock, ready-to-boot, exit boot services
//   s3                        boot, then S3 entry and end of S3 resume
//   reset cold|warm|shutdown|N   load, then ResetSystem
//   error-stop CODE           a real assertion site raising CODE where the
//                             platform can provoke it, else the hosted
//                             copy's ErrorStop(CODE)
//   two-modules               boot with two copies: the second adopts every
//                             shared record
//   load                      load only
#pragma once

#include <string>
#include <vector>

#include "tools/scenario/scenario.h"

namespace scenario {

// The text of a built-in scenario named by its words ({"reset", "warm"}).
// False with *error set for unknown words or a malformed argument; *known
// tells whether the first word names a built-in scenario at all.
bool BuiltinScenarioText(const std::vector<std::string>& words, std::string* text, std::string* error,
                         bool* known = nullptr);

// A built-in scenario by its words, or a scenario file when the first word
// names no built-in scenario (then it is the only word).
bool LoadScenario(const std::vector<std::string>& words, Script* script, std::string* error);

// The assertion codes that have a platform-provoked site, with what provokes it.
struct ErrorStopSite {
  uint32_t code;
  const char* how;  // in words, for --help and the report
};
const std::vector<ErrorStopSite>& ErrorStopSites();

// Words of every built-in scenario that runs with the shipped settings on
// both engines (for the engines' differential check).
std::vector<std::vector<std::string>> BuiltinScenarioExamples();

}  // namespace scenario
