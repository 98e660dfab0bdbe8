// Construction of the firmware, call recording, fault injection and the
// public interface.
#include "sim/firmware/firmware.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <utility>

#include "sim/firmware/firmware_impl.h"
#include "uefi/guids.h"
#include "uefi/hob.h"

// Under the sanitizers every program with a firmware runs with these
// options, so a plain ctest run of the sanitizer build needs no
// environment: no fake stacks (the driver stack must stay below 4 GiB, and
// the debugger trap hands stack addresses over in 32 bits), and the image
// engine installs its own SIGSEGV and SIGILL handlers for the trapped
// instructions.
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

// The firmware that the stubs below report to, as they take no argument that could name one. The
// constructor saves the former value in previous and the destructor puts it back, so firmwares can
// nest if they end in reverse order.
Firmware::Impl* gFirmware = nullptr;

const char* WorldName(World w) { return w == World::Smm ? "smm" : "dxe"; }

// nth counts from 1, because Inject raises the counter before it asks for a match.
void FaultPlan::FailOnce(const std::string& service, uint64_t nth, EFI_STATUS status) {
  rules_.push_back({service, nth, false, status});
}
void FaultPlan::FailFrom(const std::string& service, uint64_t nth, EFI_STATUS status) {
  rules_.push_back({service, nth, true, status});
}
// Rules are tried in the order they were added and the first match decides the status. FailFrom
// with nth 3 matches calls 3, 4, 5 and so on, FailOnce with nth 3 just call 3. Without a match,
// status is left untouched.
bool FaultPlan::Match(const std::string& service, uint64_t nth, EFI_STATUS* status) const {
  for (const FaultRule& r : rules_) {
    if (r.service != service) continue;
    if (nth == r.nth || (r.persistent && nth > r.nth)) {
      *status = r.status;
      return true;
    }
  }
  return false;
}

// Orders by the raw bytes of the GUID and then by token. This gives the map a consistent order,
// not the order of the GUIDs' printed form.
bool PcdStoreKey::operator<(const PcdStoreKey& o) const {
  int c = std::memcmp(&space, &o.space, sizeof space);
  return c != 0 ? c < 0 : token < o.token;
}

// --- Unexpected members -------------------------------------------------

namespace {
// Each stub is a separate function made at compile time, because its address is the one thing that
// tells which member was called. This is the number of distinct names available.
constexpr size_t kStubCount = 192;
// Slot N holds the name that Stub<N> reports. The table belongs to the program, not to one
// firmware, so names taken by one firmware stay assigned for the next.
std::string gStubNames[kStubCount];
size_t gStubUsed = 0;

// A stub stands for members of every signature: the call-type check of the
// undefined-behaviour sanitizer does not apply to it.
template <size_t N>
SMMRESET_NO_CALL_TYPE_CHECK UINTN EFIAPI Stub() {
  return gFirmware ? gFirmware->Unexpected(gStubNames[N].c_str()) : EFI_UNSUPPORTED;
}
// Expands to the addresses of Stub<0>, Stub<1> and so on, so the position in the vector equals the
// index into gStubNames.
template <size_t... I>
std::vector<void*> MakeStubs(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&Stub<I>)...};
}
const std::vector<void*>& Stubs() {
  static const std::vector<void*> stubs = MakeStubs(std::make_index_sequence<kStubCount>());
  return stubs;
}
}  // namespace

// Gives the same name the same stub, so building a second firmware uses no new slots for names
// already known. Once the table is full, further names share the last stub and are reported under
// the name it already has.
void* UnexpectedStub(const char* service) {
  for (size_t i = 0; i < gStubUsed; ++i)
    if (gStubNames[i] == service) return Stubs()[i];
  if (gStubUsed == kStubCount) return Stubs()[kStubCount - 1];
  gStubNames[gStubUsed] = service;
  return Stubs()[gStubUsed++];
}

// Names the slots by position: prefix "X" and count 2 give "X[0]" and "X[1]".
void FillUnexpected(void** slots, size_t count, const char* prefix) {
  for (size_t i = 0; i < count; ++i)
    slots[i] = UnexpectedStub((std::string(prefix) + "[" + std::to_string(i) + "]").c_str());
}

// --- Recording ----------------------------------------------------------------

World Firmware::Impl::CurrentWorld() const {
  // The innermost running handler decides; in_smm counts only when no handler is on the stack. A
  // DXE handler entered while in_smm is set is therefore reported as DXE.
  if (!world_stack.empty()) return world_stack.back();
  return in_smm ? World::Smm : World::Dxe;
}

// Joins the nested handlers from the outermost to the innermost, as in "a > b". With none running,
// the text still tells which world the code belongs to.
std::string Firmware::Impl::Path() const {
  std::string p;
  for (const std::string& s : path_stack) p += (p.empty() ? "" : " > ") + s;
  if (p.empty()) p = CurrentWorld() == World::Smm ? "smm code outside a handler" : "dxe code outside a handler";
  return p;
}

// Describes an SMRAM address for a report, trying live allocations first and then the known
// records. The last text is a fallback, so the caller is expected to pass an address inside SMRAM.
std::string Firmware::Impl::SmramWhat(uint64_t address) const {
  // upper_bound finds the first allocation that starts beyond the address, so the one before it is
  // the only candidate. For 0x20 bytes at 0x1000, address 0x101f has offset 0x1f and matches,
  // while 0x1020 does not.
  auto it = live_by_address.upper_bound(address);
  if (it != live_by_address.begin()) {
    const Allocation& a = allocations[std::prev(it)->second];
    // An allocation of size 0 counts as one byte, so its own address is still recognised.
    if (address - a.address < (a.size ? a.size : 1)) {
      return std::string(a.pages ? "SMRAM pages" : "SMM pool buffer") + " of " + std::to_string(a.size) + " bytes";
    }
  }
  // The firmware's records that SMM code reaches: the SMST, the SMM
  // protocols' interfaces (a call through one reads its member).
  auto in = [address](const void* record, uint64_t size) {
    // One comparison checks both ends: for an address below the record the unsigned subtraction
    // wraps to a huge value, which is not less than size.
    return record != nullptr && address - reinterpret_cast<uint64_t>(record) < size;
  };
  if (in(smst, sizeof *smst)) return "the SMST";
  if (in(pcd_smm, sizeof *pcd_smm)) return "the SMM PCD protocol's interface";
  if (in(sx, sizeof *sx)) return "the Sx dispatch protocol's interface";
  if (in(smm_config.array, smm_config.capacity * sizeof(EFI_CONFIGURATION_TABLE))) return "the SMM configuration table";
  return "the firmware's SMM records";
}

// Starts the record of a service call. The caller adds its arguments and passes the event to
// Finish, which adds it to the trace. The "by" field matters beyond the trace: Finish reads it to
// tell platform calls from those of the code under simulation.
Event Firmware::Impl::Call(const char* service, bool platform) const {
  // The firmware has control: SMRAM is open while its service runs.
  if (!platform) DxeCodeRuns(false);
  if (!platform && safe_point) safe_point();
  Event e("call");
  e.Str("world", WorldName(CurrentWorld()));
  e.Str("service", service);
  if (platform) e.Str("by", "platform");
  return e;
}

// Counts the call whether or not a rule matches, so nth refers to real calls. An allocation also
// advances the shared "allocation" counter, even if a rule for the service itself has already hit,
// which keeps that numbering steady. After one AllocatePool and one SmmAllocatePool each service
// stands at 1 and "allocation" at 2, so a rule for allocation 2 fails the second call.
bool Firmware::Impl::Inject(const char* service, bool allocation, EFI_STATUS* status) {
  bool hit = faults.Match(service, ++counts[service], status);
  if (allocation) {
    uint64_t n = ++counts["allocation"];
    if (!hit) hit = faults.Match("allocation", n, status);
  }
  return hit;
}

// Closes a call record: adds the outcome, looks for callouts and for SMRAM addresses among the
// arguments, and stores the event. Calls made by the platform itself are exempt from both of those
// checks. The fields are read back from the event, so a caller must have added its arguments
// before this point.
void Firmware::Impl::Finish(Event& e, EFI_STATUS status, bool injected, bool caller_fault) {
  // An injected failure is not blamed on the caller, and a more precise fault noted earlier is
  // kept.
  if (caller_fault && !injected && status == EFI_INVALID_PARAMETER && e.fault.empty())
    e.Fault("invalid parameter");
  e.Hex("status", status);
  if (injected) e.Bool("injected", true);
  if (smm_locked) e.Bool("smm_locked", true);
  const bool platform = e.Find("by") != nullptr;
  const std::string service = e.Text("service");
  const char* kind = ServiceKind(service);
  // A callout is SMM code that uses a boot service, a runtime service or a DXE protocol after
  // SMRAM has been locked. The same call before the lock is not counted.
  const bool callout = !platform && smm_locked && CurrentWorld() == World::Smm &&
                       (std::strcmp(kind, "boot-services") == 0 || std::strcmp(kind, "runtime-services") == 0 ||
                        std::strcmp(kind, "dxe-protocol") == 0);
  // Must come before the event goes to the trace, so that the stored event carries the mark and
  // the handler path.
  if (callout) e.Bool("callout", true).Str("path", Path());
  // SMRAM addresses DXE code hands to a service after the lock.
  std::vector<std::pair<std::string, uint64_t>> arguments;
  if (!platform && smm_locked && InDxeHandler())
    for (const Field& f : e.fields)
      if (f.kind == FieldKind::Hex && f.key != "status" && smram.Contains(f.num, 1)) arguments.push_back({f.key, f.num});
  // The sequence number links the callout entry to its event in the trace.
  const uint64_t seq = trace.Add(e);
  if (callout) callouts.push_back({seq, service, kind, Path()});
  // Recorded after the call has been added to the trace. No data was touched at these addresses,
  // hence the kind "argument" and the nominal size of 1.
  for (const auto& [key, address] : arguments) {
    SmramAccess a;
    a.kind = "argument";
    a.address = address;
    a.size = 1;
    a.what = service + " " + key + " in " + SmramWhat(address);
    RecordSmramAccess(a, nullptr);
  }
  // The service returns to its caller: DXE code again inside a DXE handler.
  if (!platform) DxeCodeRuns(InDxeHandler());
}

// Ends up here when a member without an implementation is called through its stub. The call is
// counted and traced like any other, but no fault rule is asked, and its status is
// EFI_UNSUPPORTED.
EFI_STATUS Firmware::Impl::Unexpected(const char* service) {
  ++counts[service];
  {
    // The inner block destroys the event before stop is called. A stop that leaves through this
    // frame may not run destructors, and the event's strings would then leak.
    Event e = Call(service, false);
    e.Fault("unexpected service");
    Finish(e, EFI_UNSUPPORTED, false);
  }
  // The stop leaves through this frame: the reason is kept by the firmware.
  stop_reason = std::string("unexpected service ") + service;
  // Without a stop handler the caller simply gets the error and goes on.
  if (stop) stop(stop_reason);
  return EFI_UNSUPPORTED;
}

Event HandlerEvent(const char* edge, World world, const char* kind) {
  Event e("handler");
  e.Str("edge", edge);
  e.Str("world", WorldName(world));
  e.Str("kind", kind);
  return e;
}

std::string MemoryTypeName(EFI_MEMORY_TYPE t) {
  static const char* const kNames[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",         "EfiLoaderData",
      "EfiBootServicesCode",   "EfiBootServicesData",   "EfiRuntimeServicesCode",
      "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
      "EfiACPIReclaimMemory",  "EfiACPIMemoryNVS",      "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",       "EfiPersistentMemory",
      "EfiUnacceptedMemoryType"};
  // The table is indexed by the enum value, so its order must follow EFI_MEMORY_TYPE: 7 gives
  // EfiConventionalMemory. Values past the end, such as those reserved for OEM use, are printed as
  // numbers.
  if (t < sizeof kNames / sizeof kNames[0]) return kNames[t];
  return std::to_string(static_cast<uint32_t>(t));
}

// --- Construction ---------------------------------------------------------------

static const CHAR16 kVendor[] = {'s', 'm', 'm', 'r', 'e', 's', 'e', 't', '-', 's', 'i', 'm', 0};

// Sets up three separate regions: own for the records that DXE code may see, the DXE arena, and
// the SMRAM arena. Tables handed to drivers are taken from these regions and not from the heap, so
// that an address alone tells what it belongs to.
Firmware::Impl::Impl(Trace& t, const FirmwareOptions& o)
    : trace(t), options(o), own(FixedPlace::FirmwareRecords, 8ull << 20),
      dxe(FixedPlace::DxeArena, o.dxe_arena_size),
      smram(FixedPlace::SmramArena, o.smram_arena_size) {
  dxe_db.world = World::Dxe;
  smm_db.world = World::Smm;
  smram_lock = o.smram_lock;
  smm_config.in_smram = true;

  // One copy of the vendor string serves both the system table and the SMST.
  CHAR16* vendor = static_cast<CHAR16*>(own.TakeZero(sizeof kVendor));
  std::memcpy(vendor, kVendor, sizeof kVendor);

  bs = static_cast<EFI_BOOT_SERVICES*>(own.TakeZero(sizeof *bs));
  // The last two header values are the CRC32 and the reserved field; both stay zero in the tables
  // built here.
  bs->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, o.system_table_revision, sizeof *bs, 0, 0};
  FillBootServices(bs);

  rt = static_cast<EFI_RUNTIME_SERVICES*>(own.TakeZero(sizeof *rt));
  rt->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, o.system_table_revision, sizeof *rt, 0, 0};
  FillRuntimeServices(rt);

  // Built after the boot and runtime services, because it stores their addresses.
  st = static_cast<EFI_SYSTEM_TABLE*>(own.TakeZero(sizeof *st));
  st->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, o.system_table_revision, sizeof *st, 0, 0};
  st->FirmwareVendor = vendor;
  st->FirmwareRevision = 0x00010000;
  st->RuntimeServices = rt;
  st->BootServices = bs;

  // Taken from the SMRAM arena, unlike the tables above, so an access to it from outside SMM can
  // be recognised by its address.
  smst = static_cast<EFI_SMM_SYSTEM_TABLE2*>(smram.TakeZero(sizeof *smst));
  // The major revision is in the upper half and the minor one in the lower, which makes this
  // 0x00010046.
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

Firmware::Firmware(Trace& trace, const FirmwareOptions& options)
    : impl_(std::make_unique<Impl>(trace, options)) {
  impl_->previous = gFirmware;
  gFirmware = impl_.get();
  if (options.hob_list) PublishHobList(HobListBuilder());
}

Firmware::~Firmware() {
  // A firmware that is not the current one leaves the pointer alone.
  if (gFirmware == impl_.get()) gFirmware = impl_->previous;
}

void Firmware::SetStopHandler(std::function<void(const std::string&)> stop) {
  impl_->stop = std::move(stop);
}
void Firmware::SetSafePoint(std::function<void()> safe_point) { impl_->safe_point = std::move(safe_point); }
Trace& Firmware::GetTrace() { return impl_->trace; }
const FirmwareOptions& Firmware::Options() const { return impl_->options; }

EFI_SYSTEM_TABLE* Firmware::SystemTable() { return impl_->st; }
EFI_BOOT_SERVICES* Firmware::BootServices() { return impl_->bs; }
EFI_RUNTIME_SERVICES* Firmware::RuntimeServices() { return impl_->rt; }
EFI_SMM_SYSTEM_TABLE2* Firmware::Smst() { return impl_->smst; }
// Keeps the options and the three table headers in step. The SMST has a revision of its own and is
// not changed.
void Firmware::SetSystemTableRevision(uint32_t revision) {
  impl_->options.system_table_revision = revision;
  impl_->st->Hdr.Revision = revision;
  impl_->bs->Hdr.Revision = revision;
  impl_->rt->Hdr.Revision = revision;
}

// Makes the handle a driver receives as its ImageHandle, with a loaded-image protocol on it. The
// record lives in own and is also listed in images, from which ForgetImageHandle removes it.
EFI_HANDLE Firmware::CreateImageHandle(EFI_MEMORY_TYPE code_type, void* base, uint64_t size) {
  Impl& fw = *impl_;
  auto* li = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(fw.own.TakeZero(sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
  li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li->SystemTable = fw.st;
  li->ImageBase = base;
  li->ImageSize = size;
  li->ImageCodeType = code_type;
  // Runtime drivers get runtime data as their default pool type; any other code type gets
  // boot-services data.
  li->ImageDataType = code_type == EfiRuntimeServicesCode ? EfiRuntimeServicesData
                                                          : EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  (void)fw.Install(fw.dxe_db, &handle, &guids::LoadedImageProtocol, li);
  fw.images.push_back(li);
  return handle;
}

EFI_LOADED_IMAGE_PROTOCOL* Firmware::LoadedImage(EFI_HANDLE image) {
  const ProtocolEntry* e = impl_->FindEntry(impl_->dxe_db, image, guids::LoadedImageProtocol);
  return e ? static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(e->iface) : nullptr;
}

// Takes the loaded-image protocol off the handle. Other protocols the image left there stay live,
// and then the handle stays known too.
void Firmware::ForgetImageHandle(EFI_HANDLE image) {
  Impl& fw = *impl_;
  bool more = false;
  for (ProtocolEntry& e : fw.dxe_db.entries) {
    if (!e.live || e.handle != image) continue;
    if (GuidEqual(e.guid, guids::LoadedImageProtocol)) {
      std::erase(fw.images, static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(e.iface));
      // The entry is marked dead rather than erased, since erasing would upset the loop over the
      // same container.
      e.live = false;
    } else {
      more = true;
    }
  }
  if (!more) std::erase(fw.dxe_db.handles, image);
}

void Firmware::SetInSmm(bool in_smm) { impl_->in_smm = in_smm; }
World Firmware::CurrentWorld() const { return impl_->CurrentWorld(); }
// For use after a run was left in the middle of a handler, when the code that normally unwinds
// these stacks did not get to run. A stale entry in world_stack would make CurrentWorld report the
// abandoned handler's world. The in_smm flag is not touched; SetInSmm sets it.
void Firmware::AbandonHandlers() {
  impl_->world_stack.clear();
  impl_->notify_snapshots.clear();
  impl_->path_stack.clear();
  for (EventRec& e : impl_->events) e.running = false;
}
bool Firmware::SmmReadyToLockDone() const { return impl_->smm_locked; }

// --- Platform API ------------------------------------------------------------------

namespace {

// A platform installation into the DXE or the SMM database. It runs
// notifications: a begin/end pair around them, and no record of ours alive
// across them.
EFI_HANDLE PlatformInstall(Firmware::Impl& fw, const char* service, bool smm, const EFI_GUID& guid,
                           void* iface, EFI_HANDLE handle) {
  // The begin event carries the handle as passed in, the end event the one Install left in it, so
  // a newly made handle shows up in the second. Finish is called for the end event only, which is
  // why the status is found there.
  fw.trace.Add(fw.Call(service, true)
                   .Str("edge", "begin").Str("protocol", GuidName(guid))
                   .Hex("interface", reinterpret_cast<uint64_t>(iface))
                   .Hex("handle", reinterpret_cast<uint64_t>(handle)));
  EFI_STATUS s = fw.Install(smm ? fw.smm_db : fw.dxe_db, &handle, &guid, iface);
  Event e = fw.Call(service, true);
  e.Str("edge", "end").Str("protocol", GuidName(guid));
  e.Hex("handle", reinterpret_cast<uint64_t>(handle));
  fw.Finish(e, s, false);
  // The caller learns of a failure from the null handle; the status itself is only in the trace.
  return EfiError(s) ? nullptr : handle;
}

// A platform pool allocation from the DXE or the SMRAM arena.
void* PlatformPool(Firmware::Impl& fw, const char* service, bool smm, EFI_MEMORY_TYPE type,
                   uint64_t size) {
  Event e = fw.Call(service, true);
  e.Str("memory_type", MemoryTypeName(type)).Int("size", size);
  void* p = fw.Allocate(smm, false, type, size, ~0ull, true);
  e.Hex("buffer", reinterpret_cast<uint64_t>(p));
  fw.Finish(e, p ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES, false);
  return p;
}

}  // namespace

EFI_HANDLE Firmware::PlatformInstallProtocol(const EFI_GUID& guid, void* iface, EFI_HANDLE handle) {
  return PlatformInstall(*impl_, "InstallProtocolInterface", false, guid, iface, handle);
}

EFI_HANDLE Firmware::PlatformInstallSmmProtocol(const EFI_GUID& guid, void* iface,
                                                EFI_HANDLE handle) {
  return PlatformInstall(*impl_, "SmmInstallProtocolInterface", true, guid, iface, handle);
}

void* Firmware::PlatformAllocatePool(EFI_MEMORY_TYPE type, uint64_t size) {
  return PlatformPool(*impl_, "AllocatePool", false, type, size);
}

void* Firmware::PlatformAllocateSmram(uint64_t size) {
  return PlatformPool(*impl_, "SmmAllocatePool", true, EfiRuntimeServicesData, size);
}

// The address decides which pool is meant: inside the SMRAM arena it is SMM pool, anything else is
// treated as DXE pool. When Free returns a fault text, it goes into the event and the result is
// false.
bool Firmware::PlatformFree(void* buffer) {
  Impl& fw = *impl_;
  uint64_t a = reinterpret_cast<uint64_t>(buffer);
  bool smm = fw.smram.Contains(a, 1);
  Event e = fw.Call(smm ? "SmmFreePool" : "FreePool", true);
  e.Hex("buffer", a);
  std::string fault = fw.Free(smm, false, a, 0);
  if (!fault.empty()) e.Fault(fault);
  fw.Finish(e, fault.empty() ? EFI_SUCCESS : EFI_INVALID_PARAMETER, false);
  return fault.empty();
}

// The name is added to the event when the token is known; an unknown token is stored all the same.
void Firmware::PlatformSetPcd64(const EFI_GUID& space, uint64_t token, uint64_t value) {
  Impl& fw = *impl_;
  Event e = fw.Call("PcdSet64", true);
  e.Str("token_space", GuidName(space)).Hex("token", token);
  if (const PcdName* n = FindPcdByKey(space, token)) e.Str("name", n->name);
  e.Hex("value", value);
  fw.PcdSet(space, token, value);
  fw.Finish(e, EFI_SUCCESS, false);
}

void Firmware::PlatformSetPcdBool(const EFI_GUID& space, uint64_t token, bool value) {
  Impl& fw = *impl_;
  Event e = fw.Call("PcdSetBool", true);
  e.Str("token_space", GuidName(space)).Hex("token", token);
  if (const PcdName* n = FindPcdByKey(space, token)) e.Str("name", n->name);
  e.Bool("value", value);
  // Booleans share the 64-bit store as 0 or 1, and GetPcdBool reads back any nonzero value as
  // true.
  fw.PcdSet(space, token, value ? 1 : 0);
  fw.Finish(e, EFI_SUCCESS, false);
}

// An unknown name changes nothing and writes no event. For a boolean PCD any nonzero value counts
// as true, so 2 is stored as 1.
bool Firmware::PlatformSetPcdByName(const std::string& name, uint64_t value) {
  const PcdName* n = FindPcdByName(name);
  if (!n) return false;
  if (n->boolean)
    PlatformSetPcdBool(*n->space, n->token, value != 0);
  else
    PlatformSetPcd64(*n->space, n->token, value);
  return true;
}

// One handler per GUID: registering again replaces the former one.
void Firmware::RegisterCommunicateHandler(const EFI_GUID& guid, CommunicateHandler handler) {
  for (auto& h : impl_->comm_handlers) {
    if (GuidEqual(h.first, guid)) {
      h.second = std::move(handler);
      return;
    }
  }
  impl_->comm_handlers.emplace_back(guid, std::move(handler));
}

EFI_STATUS Firmware::PlatformInstallConfigurationTable(const EFI_GUID& guid, void* table) {
  Impl& fw = *impl_;
  Event e = fw.Call("InstallConfigurationTable", true);
  e.Str("guid", GuidName(guid)).Hex("table", reinterpret_cast<uint64_t>(table));
  EFI_STATUS s = fw.SetConfig(fw.uefi_config, guid, table);
  fw.Finish(e, s, false);
  return s;
}

// --- Queries -------------------------------------------------------------------------

uint64_t Firmware::GetPcd64(const EFI_GUID& space, uint64_t token) const {
  return impl_->PcdGet(space, token);
}
bool Firmware::GetPcdBool(const EFI_GUID& space, uint64_t token) const {
  return impl_->PcdGet(space, token) != 0;
}
void* Firmware::FindDxeProtocol(const EFI_GUID& guid) const {
  const ProtocolEntry* e = impl_->FirstEntry(impl_->dxe_db, guid);
  return e ? e->iface : nullptr;
}
void* Firmware::FindSmmProtocol(const EFI_GUID& guid) const {
  const ProtocolEntry* e = impl_->FirstEntry(impl_->smm_db, guid);
  return e ? e->iface : nullptr;
}
bool Firmware::HasProtocol(World database, const EFI_GUID& guid) const {
  return impl_->FirstEntry(database == World::Smm ? impl_->smm_db : impl_->dxe_db, guid) != nullptr;
}
void* Firmware::FindConfigurationTable(const EFI_GUID& guid) const {
  return impl_->FindConfig(impl_->uefi_config, guid);
}
void* Firmware::FindSmmConfigurationTable(const EFI_GUID& guid) const {
  return impl_->FindConfig(impl_->smm_config, guid);
}
// The event is looked up as a key and not dereferenced, so a stale or made-up pointer is a valid
// question.
bool Firmware::IsLiveEvent(EFI_EVENT event) const {
  auto it = impl_->event_index.find(event);
  return it != impl_->event_index.end() && impl_->events[it->second].live;
}
size_t Firmware::LiveEventCount() const {
  size_t n = 0;
  for (const EventRec& e : impl_->events) n += e.live ? 1 : 0;
  return n;
}
size_t Firmware::SmmNotifyCount(const EFI_GUID& guid) const {
  size_t n = 0;
  for (const SmmNotify& r : impl_->smm_notifies) n += (r.live && GuidEqual(r.guid, guid)) ? 1 : 0;
  return n;
}

void Firmware::SetSmramDescriptors(const std::vector<EFI_SMRAM_DESCRIPTOR>& descriptors) {
  impl_->smram_descriptors = descriptors;
}
std::vector<EFI_SMRAM_DESCRIPTOR> Firmware::SmramDescriptors() const {
  return impl_->smram_descriptors;
}
// Describes memory by address alone; nothing is allocated or copied here. The region is entered as
// closed and locked from the start.
void Firmware::DeclareSmramImage(uint64_t base, uint64_t size) {
  EFI_SMRAM_DESCRIPTOR d{};
  d.CpuStart = d.PhysicalStart = base;
  d.PhysicalSize = size;
  d.RegionState = EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE | EFI_ALLOCATED;
  impl_->smram_images.push_back(d);
}
uint64_t Firmware::SmramBase() const { return impl_->smram.Base(); }
uint64_t Firmware::SmramSize() const { return impl_->smram.Size(); }

// True when the whole range lies within one live allocation; a range across two neighbours is
// refused. For 0x100 bytes at 0x1000, address 0x10f0 with size 0x10 fits and size 0x11 does not.
// Comparing against the remaining bytes avoids adding address and size, which could overflow.
bool Firmware::IsLiveAllocation(uint64_t addr, uint64_t size) const {
  auto it = impl_->live_by_address.upper_bound(addr);
  if (it == impl_->live_by_address.begin()) return false;
  --it;
  const Allocation& a = impl_->allocations[it->second];
  uint64_t span = a.size ? a.size : 1;
  return addr - a.address < span && size <= span - (addr - a.address);
}
// The same search as in IsLiveAllocation, over freed allocations and for a single byte.
bool Firmware::IsFreedMemory(uint64_t addr) const {
  auto it = impl_->freed_by_address.upper_bound(addr);
  if (it == impl_->freed_by_address.begin()) return false;
  --it;
  const Allocation& a = impl_->allocations[it->second];
  return addr - a.address < (a.size ? a.size : 1);
}
bool Firmware::InSmram(uint64_t addr, uint64_t size) const {
  return impl_->smram.Contains(addr, size ? size : 1);
}
// Within SMRAM whatever is neither a live nor a freed allocation counts as the firmware's, and
// this includes parts of the arena that were not handed out yet.
bool Firmware::IsFirmwareRecord(uint64_t addr) const {
  if (impl_->own.Contains(addr, 1)) return true;
  return impl_->smram.Contains(addr, 1) && !IsLiveAllocation(addr, 1) && !IsFreedMemory(addr);
}
const std::vector<Allocation>& Firmware::Allocations() const { return impl_->allocations; }

// Collects the pointers other code could find: live protocol interfaces of both databases, both
// configuration tables and PCD values. Interfaces may be null and PCD values may be plain numbers,
// so the reader has to judge each address.
std::vector<Published> Firmware::PublishedPointers() const {
  std::vector<Published> out;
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
    // A boolean cannot hold an address. A PCD without a known name is kept, since its type is not
    // known either, and is labelled by its token space and number.
    if (n && n->boolean) continue;
    out.push_back({"pcd", n ? std::string(n->name) : GuidName(p.first.space) + ":" + std::to_string(p.first.token), p.second});
  }
  return out;
}

FaultPlan& Firmware::Faults() { return impl_->faults; }
// Uses find because the [] operator would add a zero entry for a service that was not called. The
// name "allocation" gives the shared count kept by Inject.
uint64_t Firmware::CallCount(const std::string& service) const {
  auto it = impl_->counts.find(service);
  return it == impl_->counts.end() ? 0 : it->second;
}
const std::map<std::string, uint64_t>& Firmware::CallCounts() const { return impl_->counts; }
const std::vector<SmmMessage>& Firmware::Messages() const { return impl_->messages; }
const std::vector<Callout>& Firmware::Callouts() const { return impl_->callouts; }
const std::vector<SmramAccess>& Firmware::SmramAccesses() const { return impl_->smram_accesses; }
const std::vector<SxRegistration>& Firmware::SxRegistrations() const {
  return impl_->sx_registrations;
}

}  // namespace sim
