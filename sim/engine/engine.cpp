/*
 * Maps each engine kind to its fixed name; a value outside the enum gives "?".
 */
#include "sim/engine/engine.h"

namespace sim {

const char* EngineKindName(EngineKind kind) {
  switch (kind) {
    case EngineKind::Hosted: return "hosted";
    case EngineKind::HostedSettings: return "hosted-settings";
    case EngineKind::Image: return "image";
  }
  return "?";
}

}  // namespace sim
