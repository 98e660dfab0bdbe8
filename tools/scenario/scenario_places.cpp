// Named places of a run and the simulated memory expectations may read.
#include "sim/firmware/guid_names.h"
#include "tools/platform/platform_memory.h"
#include "tools/scenario/scenario.h"
#include "uefi/guids.h"

namespace scenario {

const std::vector<std::string>& PlaceNames() {
  static const std::vector<std::string> names = {
      "s3-save-record",    "s3-save-table",     "comm-buffer",  "boot-script-record", "boot-script-smm-record",
      "boot-script-table", "lock-box-registry", "heap-registry", "restore-buffer"};
  return names;
}

namespace {

uint64_t ReadU64(const sim::Platform& p, uint64_t addr) {
  std::vector<uint8_t> b;
  if (!sim::ReadSimMemory(p, addr, 8, &b)) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | b[static_cast<size_t>(i)];
  return v;
}

}  // namespace

bool IsLoadedObjectName(const std::string& name) {
  if (name == "lock-box-module") return true;
  if (name.size() < 5 || name.compare(0, 4, "copy") != 0 || name[4] == '0') return false;
  return name.find_first_not_of("0123456789", 4) == std::string::npos && name.size() <= 8;
}

bool PlaceAddress(const RunResult& run, const std::string& name, uint64_t* address) {
  *address = 0;
  if (IsLoadedObjectName(name)) {
    if (!run.platform) return true;
    for (const sim::LoadedObject& o : run.platform->LoadedObjects())
      if (o.name == name) *address = o.base;
    return true;
  }
  if (!run.platform) return false;
  const sim::Firmware& fw = run.platform->firmware;
  auto pcd = [&](const char* n) {
    const sim::PcdName* p = sim::FindPcdByName(n);
    return p ? fw.GetPcd64(*p->space, p->token) : 0;
  };
  if (name == "s3-save-record") {
    *address = pcd("S3SavePrivateDataAddress");
  } else if (name == "s3-save-table") {
    uint64_t record = pcd("S3SavePrivateDataAddress");
    *address = record ? ReadU64(*run.platform, record + 8) : 0;
  } else if (name == "comm-buffer") {
    *address = pcd("S3SaveCommBufferAddress");
  } else if (name == "boot-script-record") {
    *address = pcd("BootScriptPrivateDataAddress");
  } else if (name == "boot-script-smm-record") {
    *address = pcd("BootScriptSmmPrivateDataAddress");
  } else if (name == "boot-script-table") {
    uint64_t record = pcd("BootScriptPrivateDataAddress");
    *address = record ? ReadU64(*run.platform, record) : 0;
  } else if (name == "lock-box-registry") {
    *address = sim::LockBoxRegistryAddress(fw);
  } else if (name == "heap-registry") {
    *address = reinterpret_cast<uint64_t>(fw.FindDxeProtocol(guids::HeapRegistryProtocol));
  } else if (name == "restore-buffer") {
    *address = run.restore_buffer;
  } else {
    return false;
  }
  return true;
}

}  // namespace scenario
