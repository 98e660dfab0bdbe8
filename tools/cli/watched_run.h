// An image-engine run in a child process the command watches: image code
// shares its process with the simulator and can reach host code (and the
// kernel through it), so the time limit and an interrupt are enforced from
// outside that process, where nothing the image does can stop them.
#pragma once

#include <functional>
#include <ostream>

namespace cli {

// True when the run should stay in this process: SMMRESET_IN_PROCESS set
// (not "0"), or a debugger traces this process (it follows the parent only).
bool RunInProcess();

// Runs body in a child process. What body writes to its two streams reaches
// out and err in the order it was written; body's return is the status.
// The child tells the parent as each run on the driver stack begins and
// ends; a run that passes its time limit by more than a second (the
// limit's own signal is blocked, or never handled) is ended with SIGKILL and
// reported as the outcome time-limit, a child that dies as the outcome
// fault; both exit with status 3. SIGINT and SIGTERM to the parent kill the
// child, then the parent.
int WatchedRun(std::ostream& out, std::ostream& err, const std::function<int(std::ostream&, std::ostream&)>& body);

}  // namespace cli
