// The GUID names: the one table the trace, the report and the listings read.
#include "sim/firmware/guid_names.h"

#include <cstdio>
#include <cstring>

#include "uefi/guids.h"

namespace sim {
namespace {

// Maps GUIDs to readable names and back through one constant table, searched from the top until an
// entry matches. GuidName turns a GUID into its table name and falls back on GuidRegistryForm, so
// its text can be given to GuidByName again even when the table lacks the GUID. GuidByName goes
// the other way: it tries the table first, then parses the text as a GUID. The table is only read,
// so no call depends on an earlier one.
struct GuidNameEntry {
  const EFI_GUID* guid;
  const char* name;
};

// Every GUID the driver, the platform and the report name.
const GuidNameEntry kGuidNames[] = {
    {&guids::SmmResetProtocol, "SmmResetProtocol"},
    {&guids::LoadedImageProtocol, "LoadedImageProtocol"},
    {&guids::SmmBase2Protocol, "SmmBase2Protocol"},
    {&guids::SmmAccess2Protocol, "SmmAccess2Protocol"},
    {&guids::SmmSxDispatch2Protocol, "SmmSxDispatch2Protocol"},
    {&guids::SmmSwDispatch2Protocol, "SmmSwDispatch2Protocol"},
    {&guids::SmmCommunicationProtocol, "SmmCommunicationProtocol"},
    {&guids::SmbusHcProtocol, "SmbusHcProtocol"},
    {&guids::FirmwarePcdProtocol, "FirmwarePcdProtocol"},
    {&guids::PcdProtocol, "PcdProtocol"},
    {&guids::FirmwarePcdInfoProtocol, "FirmwarePcdInfoProtocol"},
    {&guids::GetPcdInfoProtocol, "GetPcdInfoProtocol"},
    {&guids::CoreModuleTokenSpace, "CoreModuleTokenSpace"},
    {&guids::S3SaveTokenSpace, "S3SaveTokenSpace"},
    {&guids::SouthBridgeTokenSpace, "SouthBridgeTokenSpace"},
    {&guids::EventGroupVirtualAddressChange, "EventGroupVirtualAddressChange"},
    {&guids::EventGroupReadyToBoot, "EventGroupReadyToBoot"},
    {&guids::EventGroupExitBootServices, "EventGroupExitBootServices"},
    {&guids::DxeSmmReadyToLockProtocol, "DxeSmmReadyToLockProtocol"},
    {&guids::SmmReadyToLockProtocol, "SmmReadyToLockProtocol"},
    {&guids::SmmEndOfDxeProtocol, "SmmEndOfDxeProtocol"},
    {&guids::SmmEndOfS3ResumeProtocol, "SmmEndOfS3ResumeProtocol"},
    {&guids::SmmExitBootServicesProtocol, "SmmExitBootServicesProtocol"},
    {&guids::SmmLegacyBootProtocol, "SmmLegacyBootProtocol"},
    {&guids::HobList, "HobList"},
    {&guids::HeapRegistryProtocol, "HeapRegistryProtocol"},
    {&guids::HeapHob, "HeapHob"},
    {&guids::LockBoxRegistry, "LockBoxRegistry"},
    {&guids::S3SaveCommunication, "S3SaveCommunication"},
    {&guids::BootScriptTableBox, "BootScriptTableBox"},
    {&guids::BootScriptTableAddressBox, "BootScriptTableAddressBox"},
    {&guids::BootScriptBootTimeBox, "BootScriptBootTimeBox"},
    {&guids::BootScriptRecordBox, "BootScriptRecordBox"},
};

}  // namespace

bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string GuidRegistryForm(const EFI_GUID& g) {
  // The text has 32 hex digits and 4 dashes, so with the closing zero it takes 37 of the 40 bytes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string GuidName(const EFI_GUID& g) {
  for (const GuidNameEntry& e : kGuidNames)
    if (GuidEqual(*e.guid, g)) return e.name;
  return GuidRegistryForm(g);
}

std::string GuidName(const EFI_GUID* g) { return g ? GuidName(*g) : std::string("NULL"); }

// Also returns true for a well-formed GUID that the table does not hold, so success does not mean
// that the GUID has a name. On failure *out keeps its old value.
bool GuidByName(const std::string& name, EFI_GUID* out) {
  for (const GuidNameEntry& e : kGuidNames) {
    if (name == e.name || name == GuidRegistryForm(*e.guid)) {
      *out = *e.guid;
      return true;
    }
  }
  // The comparison above is exact, so lower-case digits, a form in braces and GUIDs outside the
  // table get their chance here.
  std::string s = name;
  // 38 characters are the 36 of the registry form plus two braces; substr(1, 36) drops both.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  unsigned d1, d2, d3, b[8];
  // The 11 conversions are Data1, Data2, Data3 and the eight bytes of Data4. They go into locals
  // first, so a text that matches only in part leaves *out untouched.
  if (s.size() == 36 &&
      std::sscanf(s.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1],
                  &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) == 11) {
    out->Data1 = d1;
    out->Data2 = static_cast<UINT16>(d2);
    out->Data3 = static_cast<UINT16>(d3);
    for (int i = 0; i < 8; ++i) out->Data4[i] = static_cast<UINT8>(b[i]);
    return true;
  }
  return false;
}

std::vector<std::string> GuidNames() {
  std::vector<std::string> names;
  for (const GuidNameEntry& e : kGuidNames) names.push_back(e.name);
  return names;
}

}  // namespace sim
