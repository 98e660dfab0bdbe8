// The firmware's construction: the tables it hands out, the active
// firmware of the process, its worlds and the image handles of the copies.
#include "sim/firmware/firmware.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "sim/firmware/firmware_impl.h"
#include "uefi/guids.h"
#include "uefi/hob.h"

// Under the sanitizers every program with a firmware runs with these
// options, so a plain ctest run of the sanitizer build needs no
// environment: no fake stacks (the driver stack must stay below 4 GiB, and
// the debugger trap hands stack addresses over in 32 bits), and the fault-signal
// dispatcher (sim/signals) installs its own SIGSEGV and SIGILL handlers for
// the trapped instructions.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_stack_use_after_return=0:allow_user_segv_handler=1";
}
#endif
#endif
#if defined(__clang__)
extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1";
}
#endif

namespace sim {

// Null while no firmware exists. Each state keeps the pointer it replaced in `previous`, which
// makes a stack of firmwares: they are to be destroyed in the reverse order of their construction.
Firmware::Impl* gFirmware = nullptr;

const char* WorldName(World w) { return w == World::Smm ? "smm" : "dxe"; }

static const CHAR16 kVendor[] = {'s', 'm', 'm', 'r', 'e', 's', 'e', 't', '-', 's', 'i', 'm', 0};

// Builds the tables from the inside out: the vendor string first, because the system table and the
// SMST both point at it, then the boot and runtime services, whose addresses the system table
// stores. The CRC32 field of each header is left 0.
FirmwareState::FirmwareState(Trace& t, const FirmwareOptions& o)
    : trace(t), options(o), own(FixedPlace::FirmwareRecords, 8ull << 20),
      dxe(FixedPlace::DxeArena, o.dxe_arena_size),
      smram(FixedPlace::SmramArena, o.smram_arena_size) {
  dxe_db.world = World::Dxe;
  smm_db.world = World::Smm;
  smram_lock = o.smram_lock;
  smm_config.in_smram = true;

  // sizeof counts bytes with the terminator: 13 CHAR16 units, 26 bytes.
  CHAR16* vendor = static_cast<CHAR16*>(own.TakeZero(sizeof kVendor));
  std::memcpy(vendor, kVendor, sizeof kVendor);

  bs = static_cast<EFI_BOOT_SERVICES*>(own.TakeZero(sizeof *bs));
  bs->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, o.system_table_revision, sizeof *bs, 0, 0};
  FillBootServices(bs);

  rt = static_cast<EFI_RUNTIME_SERVICES*>(own.TakeZero(sizeof *rt));
  rt->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, o.system_table_revision, sizeof *rt, 0, 0};
  FillRuntimeServices(rt);

  st = static_cast<EFI_SYSTEM_TABLE*>(own.TakeZero(sizeof *st));
  st->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, o.system_table_revision, sizeof *st, 0, 0};
  st->FirmwareVendor = vendor;
  st->FirmwareRevision = 0x00010000;
  st->RuntimeServices = rt;
  st->BootServices = bs;

  // Taken from the SMRAM arena, unlike the tables above, so that the SMST's own address lies in
  // SMRAM.
  smst = static_cast<EFI_SMM_SYSTEM_TABLE2*>(smram.TakeZero(sizeof *smst));
  // The revision holds the major number in the upper 16 bits: (1 << 16) | 70 is 0x00010046. It is
  // fixed here, while the other tables take theirs from the options.
  smst->Hdr = {SMM_SMST_SIGNATURE, (1u << 16) | 70u, sizeof *smst, 0, 0};
  smst->SmmFirmwareVendor = vendor;
  smst->SmmFirmwareRevision = 0x00010000;
  smst->CurrentlyExecutingCpu = 0;
  smst->NumberOfCpus = 1;
  FillSmst(smst);

  ResetSmramDescriptors();
  InstallPlatformProtocols();
  InstallPcdProtocols();
}

FirmwareStateOwner::FirmwareStateOwner(Trace& trace, const FirmwareOptions& options)
    : state_(std::make_unique<FirmwareState>(trace, options)) {}
// Defined here and not in the header, where FirmwareState is only declared: unique_ptr needs the
// complete type to delete it.
FirmwareStateOwner::~FirmwareStateOwner() = default;

// Bases are constructed in the order of the class declaration, whatever the order of this list.
// FirmwareStateOwner must stay first there, or the facets would read state_ before it exists.
Firmware::Firmware(Trace& trace, const FirmwareOptions& options)
    : FirmwareStateOwner(trace, options),
      FirmwareTables(state_.get()),
      FirmwareControl(state_.get()),
      FirmwareSmram(state_.get()),
      FirmwarePlatformApi(state_.get()),
      FirmwareQueries(state_.get()),
      FirmwareMemory(state_.get()),
      FirmwareRecords(state_.get()) {
  state_->previous = gFirmware;
  gFirmware = state_.get();
  if (options.hob_list) PublishHobList(HobListBuilder());
}

Firmware::~Firmware() {
  // Gives the place back only if this firmware still holds it; a newer active one is left alone.
  // The state is still alive here, since the bases are destroyed after this body.
  if (gFirmware == state_.get()) gFirmware = state_->previous;
}

void FirmwareControl::SetStopHandler(std::function<void(const std::string&)> stop) {
  impl_->stop = std::move(stop);
}
void FirmwareControl::SetSafePoint(std::function<void()> safe_point) { impl_->safe_point = std::move(safe_point); }
Trace& FirmwareTables::GetTrace() { return impl_->trace; }
const FirmwareOptions& FirmwareTables::Options() const { return impl_->options; }

EFI_SYSTEM_TABLE* FirmwareTables::SystemTable() { return impl_->st; }
EFI_BOOT_SERVICES* FirmwareTables::BootServices() { return impl_->bs; }
EFI_RUNTIME_SERVICES* FirmwareTables::RuntimeServices() { return impl_->rt; }
EFI_SMM_SYSTEM_TABLE2* FirmwareTables::Smst() { return impl_->smst; }

EFI_HANDLE FirmwareControl::CreateImageHandle(EFI_MEMORY_TYPE code_type, void* base, uint64_t size) {
  FirmwareState& fw = *impl_;
  auto* li = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(fw.own.TakeZero(sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
  li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li->SystemTable = fw.st;
  li->ImageBase = base;
  li->ImageSize = size;
  li->ImageCodeType = code_type;
  // Runtime code is paired with runtime data; every other code type gets boot-services data.
  li->ImageDataType = code_type == EfiRuntimeServicesCode ? EfiRuntimeServicesData
                                                          : EfiBootServicesData;
  // A null handle asks for a new one, which Install writes back through the pointer.
  EFI_HANDLE handle = nullptr;
  (void)fw.Install(fw.dxe_db, &handle, &guids::LoadedImageProtocol, li);
  // ForgetImageHandle takes this record out of the list again.
  fw.images.push_back(li);
  return handle;
}

EFI_LOADED_IMAGE_PROTOCOL* FirmwareControl::LoadedImage(EFI_HANDLE image) {
  const ProtocolEntry* e = impl_->FindEntry(impl_->dxe_db, image, guids::LoadedImageProtocol);
  return e ? static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(e->iface) : nullptr;
}

// Scans all entries, since the handle may carry protocols before and after the loaded-image one.
// An entry is marked dead and not erased, so the loop's iterators stay valid. If the copy still
// has a live protocol of its own on the handle, `more` keeps the handle in the database.
void FirmwareControl::ForgetImageHandle(EFI_HANDLE image) {
  FirmwareState& fw = *impl_;
  bool more = false;
  for (ProtocolEntry& e : fw.dxe_db.entries) {
    if (!e.live || e.handle != image) continue;
    if (GuidEqual(e.guid, guids::LoadedImageProtocol)) {
      std::erase(fw.images, static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(e.iface));
      e.live = false;
    } else {
      more = true;
    }
  }
  if (!more) std::erase(fw.dxe_db.handles, image);
}

void FirmwareControl::SetInSmm(bool in_smm) {
  // The engine has control, then hands it to code of that world: what the
  // code before wrote is told in its own world.
  if (impl_->outside_protection) impl_->outside_protection->Runs(Running::Firmware);
  // Both flags change only after the call above, which still belongs to the code that ran before,
  // and before TellWhoRuns announces the new runner.
  impl_->in_smm = in_smm;
  impl_->firmware_runs = false;
  impl_->TellWhoRuns();
}
World FirmwareControl::CurrentWorld() const { return impl_->CurrentWorld(); }
// A jump out of a handler skips the code that would have popped these stacks and reset the flags,
// so all of it is cleared here. in_smm is not touched: SetInSmm sets it around each call into a
// copy.
void FirmwareControl::AbandonHandlers() {
  impl_->world_stack.clear();
  impl_->notify_snapshots.clear();
  impl_->path_stack.clear();
  for (EventRec& e : impl_->events) e.running = false;
  impl_->firmware_runs = false;
}
bool FirmwareControl::SmmReadyToLockDone() const { return impl_->smm_locked; }

}  // namespace sim
