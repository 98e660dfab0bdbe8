// The table or protocol each traced service belongs to.
#include <cstring>

#include "sim/firmware/firmware.h"

namespace sim {
namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  // A string shorter than the prefix compares as different, so no length check is needed.
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whole names only: "Exit" does not match "ExitBootServices".
bool OneOf(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

ServiceTable TableOfService(const std::string& s) {
  // The order of the tests matters. This one must come before the general "Smm" test below, or
  // "SmmPcdGet64" would be classed as an SMST service.
  if (StartsWith(s, "SmmPcd")) return ServiceTable::SmmProtocol;
  // "SmmAccess2." is here for the same reason: it is a DXE protocol despite its prefix.
  if (StartsWith(s, "Pcd") || StartsWith(s, "Smbus.") || StartsWith(s, "SmmAccess2.") ||
      StartsWith(s, "FirmwarePcdProtocol[") || StartsWith(s, "FirmwarePcdInfoProtocol[") ||
      StartsWith(s, "GetPcdInfoProtocol["))
    return ServiceTable::DxeProtocol;
  if (OneOf(s, {"InSmm", "GetSmstLocation", "GetCapabilities", "Communicate"})) return ServiceTable::DxeProtocol;
  if (OneOf(s, {"SxRegister", "SxUnRegister", "SwRegister", "SwUnRegister"})) return ServiceTable::SmmProtocol;
  // Takes the remaining SMM names, so "SmmAllocatePool" belongs to the SMST while "AllocatePool"
  // falls through to the boot services below.
  if (StartsWith(s, "Smm") || StartsWith(s, "Smi")) return ServiceTable::Smst;
  if (OneOf(s, {"ConvertPointer", "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime",
                "SetVirtualAddressMap", "GetVariable", "GetNextVariableName", "SetVariable",
                "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule",
                "QueryCapsuleCapabilities", "QueryVariableInfo"}))
    return ServiceTable::RuntimeServices;
  // These names carry no prefix to go by, so a newly traced boot service has to be added here.
  // Otherwise it ends up as None and OutsideSmram does not count it.
  if (OneOf(s, {"RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap",
                "AllocatePool", "FreePool", "CreateEvent", "SetTimer", "WaitForEvent",
                "SignalEvent", "CloseEvent", "CheckEvent", "InstallProtocolInterface",
                "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
                "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath",
                "InstallConfigurationTable", "LoadImage", "StartImage", "Exit", "UnloadImage",
                "ExitBootServices", "GetNextMonotonicCount", "Stall", "SetWatchdogTimer",
                "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
                "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
                "LocateProtocol", "InstallMultipleProtocolInterfaces",
                "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem", "SetMem",
                "CreateEventEx"}))
    return ServiceTable::BootServices;
  return ServiceTable::None;
}

const char* ServiceTableName(ServiceTable table) {
  switch (table) {
    case ServiceTable::BootServices: return "boot-services";
    case ServiceTable::RuntimeServices: return "runtime-services";
    case ServiceTable::Smst: return "smst";
    case ServiceTable::DxeProtocol: return "dxe-protocol";
    case ServiceTable::SmmProtocol: return "smm-protocol";
    // None has no name of its own and yields the empty string.
    case ServiceTable::None: break;
  }
  return "";
}

bool OutsideSmram(ServiceTable table) {
  // DXE protocols count as outside because their code is not part of SMM. The SMST, SMM protocols
  // and unclassified services give false.
  return table == ServiceTable::BootServices || table == ServiceTable::RuntimeServices ||
         table == ServiceTable::DxeProtocol;
}

}  // namespace sim
