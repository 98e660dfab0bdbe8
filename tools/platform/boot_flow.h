// A whole boot and one S3 cycle, as the platform runs them after the driver
// has loaded, and the check of what the boot-script bookkeeping and its four
// lock boxes hold at the end. Tests and the built-in s3 scenario share it.
//
//   sim::Platform p;
//   sim::OutsideBootScript script(p.firmware);
//   script.PublishBeforeLoad();
//   p.Load();
//   sim::RunWholeBoot(p);
//   for (const std::string& problem : sim::CheckBootScriptState(p.firmware, script)) ...
#pragma once

#include <string>
#include <vector>

#include "sim/firmware/outside_boot_script.h"
#include "tools/platform/platform.h"

namespace sim {

// End of DXE, DXE-SMM ready-to-lock, SMM ready-to-lock, ready-to-boot, exit
// boot services, S3 entry, end of S3 resume.
const std::vector<enum Phase>& WholeBootPhases();

// Runs the phases in order and stops at the first one that ends the run;
// returns the last phase's outcome (Returned when all ran).
Outcome RunWholeBoot(Platform& p);

// One line per difference between the state after a whole boot and what it
// should be for the sound table `script` published: the outside record
// locked, the SMRAM record filled, at runtime and not saving, the table
// terminated, and exactly the four boot-script lock boxes with their
// addresses, lengths, attributes and contents. Empty when all agree.
std::vector<std::string> CheckBootScriptState(const Firmware& firmware, const OutsideBootScript& script);

}  // namespace sim
