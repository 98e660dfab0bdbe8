// The platform protocols: SMM Base2, SMM Access2, SMM communication and the
// SMBus host controller in the boot-services database; the Sx dispatch in the
// SMM database.
#include <cstring>

#include "sim/firmware/firmware_impl.h"
#include "uefi/guids.h"

namespace sim {
namespace {

using Impl = Firmware::Impl;

// Implements the platform protocol services and installs their tables as the options allow. A
// service starts a trace event, asks Inject whether to fail, does its work only if not, and ends
// with Finish, so an injected failure leaves the caller's outputs untouched. SxRegister fills the
// list that the S3-entry phase walks, while Communicate runs the matching entry of comm_handlers
// in the SMM world. The This pointers are ignored and state comes from gFirmware, which must be
// set before a service is called. Members without a model get stubs.
uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

// --- SMM Base2 --------------------------------------------------------------------

EFI_STATUS EFIAPI Base2InSmm(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram) {
  (void)This;
  Impl& fw = *gFirmware;
  Event e = fw.Call("InSmm", false);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("InSmm", false, &s);
  if (!inj) {
    // The answer depends on which world's code is running, not on an address: a handler called by
    // Communicate gets TRUE, and DXE code gets FALSE.
    if (!InSmram) {
      s = EFI_INVALID_PARAMETER;
    } else {
      *InSmram = fw.CurrentWorld() == World::Smm ? TRUE : FALSE;
      e.Bool("in_smram", *InSmram != 0);
    }
  }
  fw.Finish(e, s, inj);
  return s;
}

// Hands out the SMM system table only to code running in the SMM world. The NULL check comes
// first, so a NULL Smst from DXE code gives EFI_INVALID_PARAMETER rather than EFI_UNSUPPORTED.
EFI_STATUS EFIAPI Base2GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* This,
                                       EFI_SMM_SYSTEM_TABLE2** Smst) {
  (void)This;
  Impl& fw = *gFirmware;
  Event e = fw.Call("GetSmstLocation", false);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("GetSmstLocation", false, &s);
  if (!inj) {
    if (!Smst) {
      s = EFI_INVALID_PARAMETER;
    } else if (fw.CurrentWorld() != World::Smm) {
      s = EFI_UNSUPPORTED;
    } else {
      *Smst = fw.smst;
      e.Hex("smst", U(fw.smst));
    }
  }
  fw.Finish(e, s, inj);
  return s;
}

// --- SMM Access2 -------------------------------------------------------------------

EFI_STATUS EFIAPI Access2GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                         EFI_SMRAM_DESCRIPTOR* SmramMap) {
  (void)This;
  Impl& fw = *gFirmware;
  Event e = fw.Call("GetCapabilities", false);
  // The incoming size is traced here because the call may overwrite it below.
  e.Int("map_size", SmramMapSize ? *SmramMapSize : 0).Hex("map", U(SmramMap));
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("GetCapabilities", false, &s);
  if (!inj) {
    // The map is put together on each call, the region descriptors first and the image descriptors
    // after them, so entries added since the last call are included.
    std::vector<EFI_SMRAM_DESCRIPTOR> map = fw.smram_descriptors;
    map.insert(map.end(), fw.smram_images.begin(), fw.smram_images.end());
    UINTN needed = map.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
    // The size is tested before the map pointer, so a caller may ask for the size with a NULL map.
    // With one region and two images, a size of 0 gives EFI_BUFFER_TOO_SMALL and sets the size to
    // three descriptors, 96 bytes; a second call with that much room gets the map.
    if (!SmramMapSize) {
      s = EFI_INVALID_PARAMETER;
    } else if (*SmramMapSize < needed) {
      *SmramMapSize = needed;
      s = EFI_BUFFER_TOO_SMALL;
    } else if (!SmramMap && needed) {
      s = EFI_INVALID_PARAMETER;
    } else {
      // An empty map is a success with size 0 and may come with a NULL SmramMap, so the copy is
      // skipped.
      if (needed) std::memcpy(SmramMap, map.data(), needed);
      *SmramMapSize = needed;
      s = EFI_SUCCESS;
    }
    if (SmramMapSize) e.Int("needed", needed);
  }
  fw.Finish(e, s, inj);
  return s;
}

// --- Sx dispatch ---------------------------------------------------------------------

EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                             EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                             const EFI_SMM_SX_REGISTER_CONTEXT* RegisterContext,
                             EFI_HANDLE* DispatchHandle) {
  (void)This;
  Impl& fw = *gFirmware;
  Event e = fw.Call("SxRegister", false);
  e.Hex("function", U(reinterpret_cast<const void*>(DispatchFunction)));
  if (RegisterContext) e.Int("sx_type", RegisterContext->Type).Int("sx_phase", RegisterContext->Phase);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("SxRegister", false, &s);
  if (!inj) {
    // Any sleep type and phase within the enum limits is accepted and stored, but the S3-entry
    // phase calls only the registrations for SxS3 with SxEntry.
    if (!DispatchFunction || !RegisterContext || !DispatchHandle ||
        RegisterContext->Type >= EfiMaximumSleepType || RegisterContext->Phase >= EfiMaximumPhase) {
      s = EFI_INVALID_PARAMETER;
    } else {
      SxRegistration r;
      // The address of a fresh SMRAM block serves as the handle, which keeps two registrations of
      // the same function apart when one is removed.
      r.dispatch_handle = fw.smram.TakeZero(16);
      r.function = DispatchFunction;
      r.context = *RegisterContext;
      fw.sx_registrations.push_back(r);
      *DispatchHandle = r.dispatch_handle;
      e.Hex("dispatch_handle", U(r.dispatch_handle));
    }
  }
  fw.Finish(e, s, inj);
  return s;
}

EFI_STATUS EFIAPI SxUnRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle) {
  (void)This;
  return UnRegisterDispatch("SxUnRegister", gFirmware->sx_registrations, DispatchHandle);
}

// --- SMM communication -----------------------------------------------------------------

EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL* This, VOID* CommBuffer,
                              UINTN* CommSize) {
  (void)This;
  Impl& fw = *gFirmware;
  auto* hdr = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(CommBuffer);
  // One call gives two events. The begin event is added at once and the end event only by Finish,
  // so the events of the handler fall between them.
  Event b = fw.Call("Communicate", false);
  b.Str("edge", "begin").Hex("buffer", U(CommBuffer)).Int("size", CommSize ? *CommSize : 0);
  if (hdr) b.Str("guid", GuidName(hdr->HeaderGuid)).Int("message_length", hdr->MessageLength);
  fw.trace.Add(b);
  Event e = fw.Call("Communicate", false);
  e.Str("edge", "end");
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject("Communicate", false, &s);
  if (!inj) {
    if (!hdr) {
      s = EFI_INVALID_PARAMETER;
    } else {
      // Without a size the header's MessageLength gives it.
      uint64_t size = CommSize ? *CommSize : sizeof(EFI_SMM_COMMUNICATE_HEADER) + hdr->MessageLength;
      // The message is logged with a copy of the bytes taken before the handler runs, so the log
      // keeps what the sender wrote even if the handler changes the buffer. Without CommSize, a
      // MessageLength of 16 gives 24 + 16 = 40 bytes.
      SmmMessage m;
      m.guid = hdr->HeaderGuid;
      m.size = size;
      const uint8_t* bytes = static_cast<const uint8_t*>(CommBuffer);
      m.bytes.assign(bytes, bytes + size);
      // The first test must come before the subtraction, which would wrap for a size below the
      // 24-byte header. For a size of 40, 40 - 24 leaves 16: a MessageLength of 16 passes and 17
      // gives EFI_BAD_BUFFER_SIZE.
      if (size < sizeof(EFI_SMM_COMMUNICATE_HEADER) ||
          hdr->MessageLength > size - sizeof(EFI_SMM_COMMUNICATE_HEADER)) {
        e.Fault("message longer than the buffer");
        s = EFI_BAD_BUFFER_SIZE;
      } else {
        // Only the first handler registered for the GUID is called. If none matches, the call
        // still succeeds, and the handled flag in the trace and the log is what tells the two
        // cases apart.
        for (auto& h : fw.comm_handlers) {
          if (!GuidEqual(h.first, hdr->HeaderGuid)) continue;
          m.handled = true;
          Event hb = HandlerEvent("begin", World::Smm, "communicate");
          hb.Str("guid", GuidName(hdr->HeaderGuid));
          fw.trace.Add(hb);
          fw.path_stack.push_back("communicate " + GuidName(hdr->HeaderGuid));
          fw.world_stack.push_back(World::Smm);
          UINTN length = hdr->MessageLength;
          // The handler gets the data after the header and a local copy of its length. What it
          // leaves in that length is written back to MessageLength below; *CommSize is not
          // changed.
          EFI_STATUS hs = h.second(hdr + 1, &length);
          fw.world_stack.pop_back();
          fw.path_stack.pop_back();
          hdr->MessageLength = length;
          Event he = HandlerEvent("end", World::Smm, "communicate");
          he.Str("guid", GuidName(hdr->HeaderGuid)).Hex("status", hs);
          fw.trace.Add(he);
          break;
        }
        s = EFI_SUCCESS;
      }
      e.Bool("handled", m.handled);
      // A message refused for its size is logged too, with handled false; one stopped by an
      // injected failure or a NULL buffer is not.
      fw.messages.push_back(std::move(m));
    }
  }
  fw.Finish(e, s, inj);
  return s;
}

// Makes an interface whose slots are all stubs. The block is the larger of the struct and the
// slots, so 32 slots take 256 bytes and a call past the last member of a shorter struct still
// lands on a stub.
template <typename T>
T* NewInterface(Impl& fw, size_t slots, const char* prefix) {
  // The block is filled as an array of pointers, which needs a type made up of whole pointer-sized
  // slots.
  static_assert(sizeof(T) % sizeof(void*) == 0);
  void* p = fw.own.TakeZero(sizeof(T) > slots * 8 ? sizeof(T) : slots * 8);
  FillUnexpected(static_cast<void**>(p), slots, prefix);
  return static_cast<T*>(p);
}

}  // namespace

// Replaces whatever list there was with one descriptor covering the whole SMRAM. CpuStart and
// PhysicalStart differ by smram_physical_delta, so code that mixes up the two addresses shows it
// when the delta is not 0. The image descriptors are kept in another list and stay.
void Firmware::Impl::ResetSmramDescriptors() {
  EFI_SMRAM_DESCRIPTOR d{};
  d.CpuStart = smram.Base();
  d.PhysicalStart = smram.Base() + options.smram_physical_delta;
  d.PhysicalSize = smram.Size();
  d.RegionState = EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE | EFI_ALLOCATED;
  smram_descriptors.assign(1, d);
}

void Firmware::Impl::InstallPlatformProtocols() {
  if (options.smm_base2) {
    base2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(own.TakeZero(sizeof(EFI_SMM_BASE2_PROTOCOL)));
    base2->InSmm = Base2InSmm;
    base2->GetSmstLocation = Base2GetSmstLocation;
    EFI_HANDLE h = nullptr;
    (void)Install(dxe_db, &h, &guids::SmmBase2Protocol, base2);
  }
  if (options.smm_access2) {
    access2 = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(own.TakeZero(sizeof(EFI_SMM_ACCESS2_PROTOCOL)));
    access2->Open = reinterpret_cast<EFI_SMM_OPEN2>(UnexpectedStub("SmmAccess2.Open"));
    access2->Close = reinterpret_cast<EFI_SMM_CLOSE2>(UnexpectedStub("SmmAccess2.Close"));
    access2->Lock = reinterpret_cast<EFI_SMM_LOCK2>(UnexpectedStub("SmmAccess2.Lock"));
    access2->GetCapabilities = Access2GetCapabilities;
    // These two flags agree with the closed and locked state that ResetSmramDescriptors puts in
    // the descriptor.
    access2->LockState = TRUE;
    access2->OpenState = FALSE;
    EFI_HANDLE h = nullptr;
    (void)Install(dxe_db, &h, &guids::SmmAccess2Protocol, access2);
  }
  if (options.smm_communication) {
    comm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(
        own.TakeZero(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL)));
    comm->Communicate = Communicate;
    EFI_HANDLE h = nullptr;
    (void)Install(dxe_db, &h, &guids::SmmCommunicationProtocol, comm);
  }
  if (options.smbus) {
    smbus = static_cast<EFI_SMBUS_HC_PROTOCOL*>(own.TakeZero(sizeof(EFI_SMBUS_HC_PROTOCOL)));
    // The protocol can be located, but none of its members has a model, so a call to one reaches a
    // stub that carries its name.
    smbus->Execute = UnexpectedStub("Smbus.Execute");
    smbus->ArpDevice = UnexpectedStub("Smbus.ArpDevice");
    smbus->GetArpMap = UnexpectedStub("Smbus.GetArpMap");
    smbus->Notify = UnexpectedStub("Smbus.Notify");
    EFI_HANDLE h = nullptr;
    (void)Install(dxe_db, &h, &guids::SmbusHcProtocol, smbus);
  }
  if (options.sx_dispatch2) {
    // This table comes from SMRAM, unlike the ones above, because it is published in the SMM
    // database for SMM code.
    sx = static_cast<EFI_SMM_SX_DISPATCH2_PROTOCOL*>(smram.TakeZero(sizeof(EFI_SMM_SX_DISPATCH2_PROTOCOL)));
    sx->Register = SxRegister;
    sx->UnRegister = SxUnRegister;
    EFI_HANDLE h = nullptr;
    (void)Install(smm_db, &h, &guids::SmmSxDispatch2Protocol, sx);
  }
  if (options.sw_dispatch2) InstallSwDispatch();
  if (options.pcd_others) {
    const EFI_GUID* others[] = {&guids::FirmwarePcdProtocol, &guids::FirmwarePcdInfoProtocol,
                                &guids::GetPcdInfoProtocol};
    const char* names[] = {"FirmwarePcdProtocol", "FirmwarePcdInfoProtocol", "GetPcdInfoProtocol"};
    // The GUID and name arrays run in parallel and must keep the same order, since the name
    // becomes the stub prefix that ServiceKind looks for. Each protocol gets its own interface and
    // handle.
    for (int i = 0; i < 3; ++i) {
      void* iface = NewInterface<EFI_PCD_PROTOCOL>(*this, 32, names[i]);
      EFI_HANDLE h = nullptr;
      (void)Install(dxe_db, &h, others[i], iface);
    }
  }
}

}  // namespace sim
