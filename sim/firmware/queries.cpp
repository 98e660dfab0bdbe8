// The read side of the firmware's facets: what its databases, its memory
// registry and its records hold now.
#include "sim/firmware/firmware_impl.h"

namespace sim {

// Reads the store without a trace event, a count or fault injection, so a check does not disturb
// what it observes. A token that was never set gives 0.
uint64_t FirmwareQueries::GetPcd64(const EFI_GUID& space, uint64_t token) const {
  return impl_->PcdGet(space, token);
}
bool FirmwareQueries::GetPcdBool(const EFI_GUID& space, uint64_t token) const {
  return impl_->PcdGet(space, token) != 0;
}
void* FirmwareQueries::FindDxeProtocol(const EFI_GUID& guid) const {
  // Null has two meanings here: no such protocol, or one installed with a null interface, as
  // RunPhase does. HasProtocol tells them apart.
  const ProtocolEntry* e = impl_->FirstEntry(impl_->dxe_db, guid);
  return e ? e->iface : nullptr;
}
void* FirmwareQueries::FindSmmProtocol(const EFI_GUID& guid) const {
  const ProtocolEntry* e = impl_->FirstEntry(impl_->smm_db, guid);
  return e ? e->iface : nullptr;
}
bool FirmwareQueries::HasProtocol(World database, const EFI_GUID& guid) const {
  return impl_->FirstEntry(database == World::Smm ? impl_->smm_db : impl_->dxe_db, guid) != nullptr;
}
void* FirmwareQueries::FindConfigurationTable(const EFI_GUID& guid) const {
  return impl_->FindConfig(impl_->uefi_config, guid);
}
void* FirmwareQueries::FindSmmConfigurationTable(const EFI_GUID& guid) const {
  return impl_->FindConfig(impl_->smm_config, guid);
}
bool FirmwareQueries::IsLiveEvent(EFI_EVENT event) const {
  auto it = impl_->event_index.find(event);
  // Being in the index is not enough, since a record can be there and no longer be live.
  return it != impl_->event_index.end() && impl_->events[it->second].live;
}
size_t FirmwareQueries::LiveEventCount() const {
  size_t n = 0;
  for (const EventRec& e : impl_->events) n += e.live ? 1 : 0;
  return n;
}
size_t FirmwareQueries::SmmNotifyCount(const EFI_GUID& guid) const {
  size_t n = 0;
  for (const SmmNotify& r : impl_->smm_notifies) n += (r.live && GuidEqual(r.guid, guid)) ? 1 : 0;
  return n;
}

// Replaces the whole reported list. The arena behind SmramBase and SmramSize is not moved or
// resized by it.
void FirmwareSmram::SetSmramDescriptors(const std::vector<EFI_SMRAM_DESCRIPTOR>& descriptors) {
  impl_->smram_descriptors = descriptors;
}
std::vector<EFI_SMRAM_DESCRIPTOR> FirmwareSmram::SmramDescriptors() const {
  return impl_->smram_descriptors;
}
void FirmwareSmram::DeclareSmramImage(uint64_t base, uint64_t size) {
  EFI_SMRAM_DESCRIPTOR d{};
  d.CpuStart = d.PhysicalStart = base;
  d.PhysicalSize = size;
  d.RegionState = EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE | EFI_ALLOCATED;
  // Kept in a list of its own, so SmramDescriptors does not return it.
  impl_->smram_images.push_back(d);
}
uint64_t FirmwareSmram::SmramBase() const { return impl_->smram.Base(); }
uint64_t FirmwareSmram::SmramSize() const { return impl_->smram.Size(); }

bool FirmwareMemory::IsLiveAllocation(uint64_t addr, uint64_t size) const {
  // upper_bound gives the first allocation that starts above addr, so the one before it is the
  // only candidate, provided allocations do not overlap. At begin() there is none.
  auto it = impl_->live_by_address.upper_bound(addr);
  if (it == impl_->live_by_address.begin()) return false;
  --it;
  const Allocation& a = impl_->allocations[it->second];
  // An empty allocation counts as one byte, so its own address is still recognised as live.
  uint64_t span = a.size ? a.size : 1;
  // Compares offsets instead of end addresses, which cannot overflow. For 0x20 bytes at 0x1000 and
  // addr 0x1018 the offset is 0x18, so a size of 8 fits and 9 does not.
  return addr - a.address < span && size <= span - (addr - a.address);
}
bool FirmwareMemory::IsFreedMemory(uint64_t addr) const {
  auto it = impl_->freed_by_address.upper_bound(addr);
  if (it == impl_->freed_by_address.begin()) return false;
  --it;
  const Allocation& a = impl_->allocations[it->second];
  // The same search over freed blocks, for a single address: one past the end of the block does
  // not count.
  return addr - a.address < (a.size ? a.size : 1);
}
bool FirmwareMemory::InSmram(uint64_t addr, uint64_t size) const {
  // A size of zero is tested as one byte, so the question is then whether addr itself lies in
  // SMRAM.
  return impl_->smram.Contains(addr, size ? size : 1);
}
bool FirmwareMemory::IsFirmwareRecord(uint64_t addr) const {
  if (impl_->own.Contains(addr, 1)) return true;
  // SMRAM that belongs to neither a live nor a freed allocation is taken as the firmware's own.
  // Freed blocks are excluded so that a stale pointer is not mistaken for a firmware record.
  return impl_->smram.Contains(addr, 1) && !IsLiveAllocation(addr, 1) && !IsFreedMemory(addr);
}
const std::vector<Allocation>& FirmwareMemory::Allocations() const { return impl_->allocations; }

std::vector<Published> FirmwareMemory::PublishedPointers() const {
  std::vector<Published> out;
  // Uninstalled entries stay in the list with live cleared, so they have to be filtered out here.
  for (const ProtocolEntry& e : impl_->dxe_db.entries)
    if (e.live) out.push_back({"dxe-protocol", GuidName(e.guid), reinterpret_cast<uint64_t>(e.iface)});
  for (const ProtocolEntry& e : impl_->smm_db.entries)
    if (e.live) out.push_back({"smm-protocol", GuidName(e.guid), reinterpret_cast<uint64_t>(e.iface)});
  for (const auto& c : impl_->uefi_config.entries)
    out.push_back({"config-table", GuidName(c.VendorGuid), reinterpret_cast<uint64_t>(c.VendorTable)});
  for (const auto& c : impl_->smm_config.entries)
    out.push_back({"smm-config-table", GuidName(c.VendorGuid), reinterpret_cast<uint64_t>(c.VendorTable)});
  for (const auto& p : impl_->pcd) {
    const PcdName* n = FindPcdByKey(p.first.space, p.first.token);
    // A boolean cannot hold an address. Unknown tokens are kept, labelled with their space and
    // decimal token, because their values may be pointers. Zero values are listed too.
    if (n && n->boolean) continue;
    out.push_back({"pcd", n ? std::string(n->name) : GuidName(p.first.space) + ":" + std::to_string(p.first.token), p.second});
  }
  return out;
}

// Returned by mutable reference, so tests edit the plan that is in force.
FaultPlan& FirmwareRecords::Faults() { return impl_->faults; }
uint64_t FirmwareRecords::CallCount(const std::string& service) const {
  // Looks up without inserting, so asking about a service that was never called gives 0 and adds
  // no entry to CallCounts.
  auto it = impl_->counts.find(service);
  return it == impl_->counts.end() ? 0 : it->second;
}
const std::map<std::string, uint64_t>& FirmwareRecords::CallCounts() const { return impl_->counts; }
const std::vector<SmmMessage>& FirmwareRecords::Messages() const { return impl_->messages; }
const std::vector<Callout>& FirmwareRecords::Callouts() const { return impl_->callouts; }
const std::vector<SmramAccess>& FirmwareRecords::SmramAccesses() const { return impl_->smram_accesses; }
const std::vector<SxRegistration>& FirmwareQueries::SxRegistrations() const {
  return impl_->sx_registrations;
}

}  // namespace sim
