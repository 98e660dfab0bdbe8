// The dispatcher of firmware-volume files, as the PI DXE and SMM dispatchers
// work: in rounds over the files not yet dispatched, in volume order, each
// file's dependency expression evaluated when its turn comes, so every load
// can satisfy files later in the same round and earlier ones in the next.
// It stops when a round loads nothing. A DXE driver file is evaluated
// against the boot-services protocol database; an SMM driver file against
// the SMM database and the boot-services one (a protocol in either counts).
//
// Files without an expression: an SMM driver is dispatched as if its
// expression were TRUE; a DXE driver waits for the architectural protocols,
// which the simulated DXE core provides from the start, so it too is
// dispatched at once. A file with SOR waits for a schedule request, which
// nothing here makes. BEFORE X and AFTER X place the file just before or
// just after file X's load.
//
// Loading is the caller's (the Platform runs the entry on the driver stack
// through an engine); the dispatcher writes a `dispatch` event before each
// load and a `not-dispatched` event for each file left when it stops.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/depex.h"
#include "sim/firmware/firmware.h"

namespace sim {

struct DispatchFile {
  EFI_GUID name{};
  std::string ui;               // the user-interface name ("" when there is none)
  World world = World::Smm;     // DXE driver or SMM driver file
  std::optional<Depex> depex;   // none: the file has no dependency expression
};

struct DispatchEntry {
  bool dispatched = false;
  unsigned round = 0;              // the round that loaded it (from 1)
  std::string load_error;          // the file could not be loaded (engine refused it)
  std::vector<EFI_GUID> waits_for;  // not dispatched: pushed protocols still absent
  std::string reason;              // not dispatched: in words (naming a few of them, counting the rest)
};

struct DispatchReport {
  std::vector<DispatchEntry> files;  // one per file, in the caller's order
  bool stopped = false;              // the run ended during a load, or time_up said so
  bool time_up = false;              // time_up ended the dispatch
  bool AllDispatched() const;
};

// Loads file Index; false (with *Error) when it could not even be loaded.
// Stopped tells whether the run ended (a reset, a fault): dispatch ends too.
// TimeUp (when set) is asked in every loop over the files: true ends the
// dispatch where it is, as the time limit ends a run.
struct DispatchHooks {
  std::function<bool(size_t index, std::string* error)> load;
  std::function<bool()> stopped;
  std::function<bool()> time_up;
};

// Dispatches Files (those already dispatched by an earlier call are named
// in Done and skipped). Writes the events to the firmware's trace.
DispatchReport Dispatch(Firmware& Fw, const std::vector<DispatchFile>& Files, const DispatchHooks& Hooks,
                        std::vector<bool>* Done = nullptr);

// The name a report gives a file: its user-interface name, else its GUID.
std::string DispatchFileName(const DispatchFile& File);

}  // namespace sim
