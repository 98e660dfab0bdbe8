#include "sim/engine/engine.h"

namespace sim {

const char* EngineKindName(EngineKind kind) {
  switch (kind) {
    case EngineKind::Hosted: return "hosted";
    case EngineKind::HostedSettings: return "hosted-settings";
    case EngineKind::Image: return "image";
    case EngineKind::Qemu: return "qemu";
  }
  return "?";
}

bool ParseEngineKind(const std::string& name, EngineKind* kind) {
  for (EngineKind k : {EngineKind::Hosted, EngineKind::HostedSettings, EngineKind::Image, EngineKind::Qemu}) {
    if (name == EngineKindName(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

const char* EngineKindNames() { return "hosted, image, qemu or hosted-settings"; }

}  // namespace sim
