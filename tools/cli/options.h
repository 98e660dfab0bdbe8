// The command line of smmreset-sim, parsed and checked before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/machine/board.h"

namespace cli {

struct Options {
  // The scenario: a built-in one by its words ("boot", "reset cold", ...) or
  // one scenario file. Empty: boot.
  std::vector<std::string> scenario;
  std::optional<sim::EngineKind> engine;                    // --engine; unset: the default
  std::vector<std::pair<std::string, uint64_t>> pcd;        // --set NAME=VALUE
  std::vector<std::pair<uint8_t, uint8_t>> pm;              // --pm 0xNN=0xVV
  std::optional<uint16_t> pm1_control;                      // --pm1-control 0xVVVV
  std::vector<std::pair<std::string, uint64_t>> settings;   // --setting NAME=VALUE
  std::optional<std::string> trace_file;                    // --trace FILE ("-": standard output)
  std::optional<std::string> timeline_file;                 // --timeline FILE
  std::optional<std::string> coverage_file;                 // --coverage FILE (the image engine)
  std::optional<unsigned> time_limit_ms;                    // --time-limit SECONDS
  std::optional<unsigned> gdb_port;                         // --gdb PORT (the QEMU engine)
  std::optional<sim::SmramLock> smram_lock;                 // --smram-lock observe|enforce
  std::optional<sim::PoolMode> pool;                        // --pool plain|guarded
  std::optional<sim::Board> board;                          // --board simulated|q35
  std::optional<sim::MsrAnswers> msrs;                      // --msrs machine|q35
  std::optional<uint64_t> stack_bytes;                      // --stack BYTES
  std::optional<std::string> image_file;                    // --image FILE
  std::optional<std::string> volume_file;                   // --volume FILE
  bool quiet = false;                                       // --quiet: the summary only
  bool strict = false;  // --strict: a callout or DXE access to SMRAM no allow step names fails the run
  bool print_scenario = false;                              // --print-scenario
  std::optional<std::string> list;                          // --list WHAT
  bool help = false;
  bool version = false;  // --version
};

// Fills *options from argv[1..]; false with *error set on bad input.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// A number as the command line writes it: decimal, or hex with 0x; also
// TRUE/FALSE (any case) as 1/0. False for anything else or an overflow.
bool ParseNumber(const std::string& text, uint64_t* value);

// The whole --help text: options, scenarios, steps.
std::string HelpText();

}  // namespace cli
