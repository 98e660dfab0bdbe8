// How a run ended: the outcomes every list, message and report names.
#pragma once

namespace sim {

// The machine produces the reset, power-off, error-stop and fault outcomes;
// the engine adds returned and time-limit.
// NotDispatched is the firmware's, not the machine's: a run in which a
// volume's file was never dispatched (the boot went on without it).
enum class Outcome { Returned, ColdReset, WarmReset, FullReset, PowerOff, ErrorStop, Fault, TimeLimit, NotDispatched };
const char* OutcomeName(Outcome o);  // "returned", "cold-reset", ..., "time-limit", "not-dispatched"
// The last outcome: every list of outcome names runs up to it, so a new one
// is listed, accepted and named in messages at once.
constexpr Outcome LastOutcome = Outcome::NotDispatched;

}  // namespace sim
