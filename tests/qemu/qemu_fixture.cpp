#include "qemu_fixture.h"

#include "tools/platform/paths.h"

namespace sim {

QemuWorld::QemuWorld(SmramLock lock) {
  p.firmware.SetSmramLock(lock);
  CopyRequest r;
  r.machine = &p.machine;
  r.firmware = &p.firmware;
  r.runner = &p.runner;
  r.path = tools::ImagePath();
  copy = LoadQemuCopy(r, &error);
  if (!copy) return;
  EFI_HANDLE handle = p.firmware.CreateImageHandle(EfiRuntimeServicesCode, copy->ImageBase(), copy->ImageSize());
  p.firmware.DeclareSmramImage(Base(), copy->ImageSize());
  p.firmware.AddUnprotectedSmramCode(Base(), copy->ImageSize());
  DriverEntry entry = copy->EntryPoint();
  entry_outcome = p.Run([&] { status = entry(handle, p.firmware.SystemTable()); }, true);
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
