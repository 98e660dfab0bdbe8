// The names of the outcomes, as traces, reports and the command line spell them.
#include "sim/machine/outcome.h"

namespace sim {

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Returned: return "returned";
    case Outcome::ColdReset: return "cold-reset";
    case Outcome::WarmReset: return "warm-reset";
    case Outcome::FullReset: return "full-reset";
    case Outcome::PowerOff: return "power-off";
    case Outcome::ErrorStop: return "error-stop";
    case Outcome::Fault: return "fault";
    case Outcome::TimeLimit: return "time-limit";
    case Outcome::NotDispatched: return "not-dispatched";
  }
  return "unknown";
}

}  // namespace sim
