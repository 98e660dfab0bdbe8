// The fault signals of the process while image copies are loaded: SIGSEGV,
// SIGILL, SIGTRAP, SIGFPE, SIGBUS and SIGSYS go to one handler, each taken
// on an alternate signal stack so that a driver stack used up to its guard
// can still be answered. A fault the handler does not take goes to whatever
// handled the signal before (a crash of host code stays a crash).
#pragma once

#include <ucontext.h>

#include "image/engine/fault.h"

namespace image {

// Answers a classified fault by changing Context (the instruction is then
// resumed) or by ending the run; false passes it on.
using FaultHandler = bool (*)(const Fault& fault, const siginfo_t* info, ucontext_t* context);

// Installs Handler for the signals and the alternate stack on this thread.
// SIGALRM (the time limit) stays blocked while a fault is answered.
void InstallFaultSignals(FaultHandler handler);
// Restores what was there before.
void UninstallFaultSignals();

}  // namespace image
