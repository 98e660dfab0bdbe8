#include "qemu_fixture.h"


namespace sim {

QemuWorld::QemuWorld(SmramLock lock) {
  p.firmware.SetSmramLock(lock);
  LoadOptions o;
  o.engine = EngineKind::Qemu;
  LoadedCopy& c = p.Load(o);
  error = c.error;
  status = c.status;
  if (c.copy) copy = &c;
}

std::vector<PortEvent> PortEvents(const Trace& trace) {
  std::vector<PortEvent> out;
  for (const Event& e : trace.Events())
    if (e.op == "io-write" || e.op == "io-read")
      out.push_back({e.op == "io-write", e.Num("port"), e.Num("width"), e.Num("value")});
  return out;
}

std::string Dump(const Trace& trace) {
  std::string out;
  for (const Event& e : trace.Events()) out += Trace::JsonLine(e) + "\n";
  return out;
}

}  // namespace sim
