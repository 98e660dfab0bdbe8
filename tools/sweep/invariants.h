// The fault sweep's invariants: what every run must leave behind, whatever call failed:
//   - the run ended without a fault or the time limit;
//   - every published pointer (protocol interface, UEFI and SMM
//     configuration-table entry, address-valued dynamic value) points at a
//     live allocation, a record of the firmware or a loaded driver copy,
//     never at freed memory, memory nobody allocated or an unloaded copy;
//   - no event closed twice, no call the firmware had to refuse (a NULL
//     argument, an unknown event, a buffer it never handed out), no device
//     access the machine cannot serve;
//   - every lock box in the registry is whole: its record and its SMRAM copy
//     are live SMRAM allocations and its length is not 0;
//   - no SMM callout after SMM ready-to-lock;
//   - no SMM write outside SMRAM (caught with the guarded pool) except to a
//     place the design writes after checking it lies outside SMRAM (the
//     firmware judges each: sim/firmware/smm_writes.cpp);
//   - no SMRAM byte changed by DXE code after SMM ready-to-lock, except what
//     the S3-save hand-off's DXE notifications write by design while SMRAM
//     is open to them: the flags of its record, which came from the SMM
//     pool, and the driver's module globals, which lie in its image;
//   - the boot-script bookkeeping is consistent (see BootScriptProblems);
//   - the S3-save hand-off happened whole or not at all: the message sent,
//     the record marked closed and the table freed together, or none of them.
// What fault injection made the firmware refuse is not held against the
// driver: a pointer left in an unloaded copy because its withdrawal (an
// uninstall, a table removal, an event close, a notification cancel) was
// refused, and the fault of the firmware then calling into that copy or of
// a later copy reading through that pointer.
// Nothing here reads through a pointer it has not placed in memory the
// simulator owns first.
#pragma once

#include <string>
#include <vector>

#include "tools/scenario/scenario.h"

namespace sweep {

struct RunChecks {
  // The run's copies all loaded in SMM: a clean run that passed exit boot
  // services then leaves the whole boot's boot-script state.
  bool loads_in_smm = true;
  // Hold such a run to the whole boot's exact state, which assumes the
  // built-in platform (its SMRAM map, HOBs and values); off, the state is
  // held to the invariants every run keeps.
  bool whole_boot_state = true;
};

// Every broken invariant of the run, one line each; empty when all hold.
std::vector<std::string> Problems(const scenario::RunResult& r, const RunChecks& checks = {});
// The invariants that need no model of the outside modules (all but the
// boot-script and S3-save ones), for a platform and the outcome it ended with.
std::vector<std::string> Problems(const sim::Platform& p, sim::Outcome outcome);

}  // namespace sweep
