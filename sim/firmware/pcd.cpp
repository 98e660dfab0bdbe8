// The PCD store and the two EFI_PCD_PROTOCOL instances that serve it (one in
// each protocol database; both read and write the same store).
#include <cstring>

#include "framework/config_value.h"
#include "sim/firmware/firmware_impl.h"
#include "uefi/guids.h"

namespace sim {

// Compares the raw GUID bytes first and the token only on a tie, which gives the store a
// consistent order to search by. The same token number under two token spaces is therefore two
// separate values.
bool PcdStoreKey::operator<(const PcdStoreKey& o) const {
  int c = std::memcmp(&space, &o.space, sizeof space);
  return c != 0 ? c < 0 : token < o.token;
}

// The tokens are the driver's own (framework/config_value.h): a token is a
// published fact the platform and the driver share, not a behaviour the
// model checks independently.
const std::vector<PcdName>& PcdNames() {
  // Built on the first call and never changed afterwards, so the row pointers handed out by the
  // two lookups below stay valid. The last column marks a boolean: PlatformSetPcdByName stores
  // such a value as 0 or 1, and PublishedPointers leaves it out.
  static const std::vector<PcdName> kNames = {
      {"BootScriptPrivateDataAddress", &guids::CoreModuleTokenSpace, "CoreModuleTokenSpace", BootScriptPrivateDataAddressToken, false},
      {"BootScriptSmmPrivateDataAddress", &guids::CoreModuleTokenSpace, "CoreModuleTokenSpace", BootScriptSmmPrivateDataAddressToken, false},
      {"S3SavePrivateDataAddress", &guids::S3SaveTokenSpace, "S3SaveTokenSpace", S3SavePrivateDataAddressToken, false},
      {"S3SaveCommBufferAddress", &guids::S3SaveTokenSpace, "S3SaveTokenSpace", S3SaveCommBufferAddressToken, false},
      {"ColdResetIsFullReset", &guids::SouthBridgeTokenSpace, "SouthBridgeTokenSpace", ColdResetIsFullResetToken, true},
  };
  return kNames;
}

const PcdName* FindPcdByName(const std::string& name) {
  for (const PcdName& n : PcdNames())
    if (name == n.name) return &n;
  return nullptr;
}

const PcdName* FindPcdByKey(const EFI_GUID& space, uint64_t token) {
  // The GUID is compared by content, so a caller's own copy of a token space matches as well as
  // the shared constant.
  for (const PcdName& n : PcdNames())
    if (GuidEqual(*n.space, space) && n.token == token) return &n;
  // An unknown token is not an error: the trace just omits the name, and the store still accepts
  // the value.
  return nullptr;
}

uint64_t Firmware::Impl::PcdGet(const EFI_GUID& space, uint64_t token) const {
  auto it = pcd.find({space, token});
  // A token that was never set reads as 0 and is not created by the read, so callers cannot tell
  // it from a stored 0.
  return it == pcd.end() ? 0 : it->second;
}

void Firmware::Impl::PcdSet(const EFI_GUID& space, uint64_t token, uint64_t value) {
  // Creates or overwrites the entry. The store keeps 64 bits and no width, so a value set through
  // Set8 can be read back through Get64.
  pcd[{space, token}] = value;
}

namespace {

using Impl = Firmware::Impl;

// The name is built in the caller's string because the caller needs it again for Inject after this
// returns. Smm only changes the prefix here: "PcdGet8" becomes "SmmPcdGet8".
template <bool Smm>
Event PcdCall(Impl& fw, const char* op, const EFI_GUID* Guid, UINTN Token, std::string* service) {
  *service = std::string(Smm ? "SmmPcd" : "Pcd") + op;
  Event e = fw.Call(service->c_str(), false);
  e.Str("token_space", GuidName(Guid)).Hex("token", Token);
  if (Guid)
    if (const PcdName* n = FindPcdByKey(*Guid, Token)) e.Str("name", n->name);
  return e;
}

// A get: an injected failure yields 0; a NULL token space reads nothing.
template <bool Smm, typename T>
T PcdGetAs(const char* op, const EFI_GUID* Guid, UINTN Token, bool boolean) {
  Impl& fw = *gFirmware;
  std::string service;
  Event e = PcdCall<Smm>(fw, op, Guid, Token, &service);
  EFI_STATUS s = EFI_SUCCESS;
  // Decided before the store is read, so an injected failure leaves v at 0 even when the token
  // holds a value.
  bool inj = fw.Inject(service.c_str(), false, &s);
  uint64_t v = 0;
  if (!inj) {
    if (Guid)
      v = fw.PcdGet(*Guid, Token);
    else
      s = EFI_INVALID_PARAMETER;
  }
  // A numeric get keeps the low bits: a stored 0x1FF reads as 0xFF through Get8. A boolean get
  // tests all 64 bits before narrowing, so a stored 0x100 still reads as true instead of losing
  // its set bit.
  T out = boolean ? static_cast<T>(v != 0) : static_cast<T>(v);
  if (boolean)
    e.Bool("value", out != 0);
  else
    e.Hex("value", static_cast<uint64_t>(out));
  // The status reaches only the trace, since a PCD get returns nothing but the value.
  fw.Finish(e, s, inj);
  return out;
}

template <bool Smm>
EFI_STATUS PcdSetAs(const char* op, const EFI_GUID* Guid, UINTN Token, uint64_t value, bool boolean) {
  Impl& fw = *gFirmware;
  std::string service;
  Event e = PcdCall<Smm>(fw, op, Guid, Token, &service);
  if (boolean)
    e.Bool("value", value != 0);
  else
    e.Hex("value", value);
  EFI_STATUS s = EFI_SUCCESS;
  bool inj = fw.Inject(service.c_str(), false, &s);
  // An injected failure skips the store, so the earlier value stays in place.
  if (!inj) {
    // Booleans are reduced to 0 or 1, so a BOOLEAN of 2 is stored as 1.
    if (Guid)
      fw.PcdSet(*Guid, Token, boolean ? (value != 0) : value);
    else
      s = EFI_INVALID_PARAMETER;
  }
  fw.Finish(e, s, inj);
  return s;
}

// The protocol members are plain function pointers with no context argument. The template
// parameter therefore fixes the instance at compile time, and the firmware itself comes from
// gFirmware.
template <bool Smm>
UINT8 EFIAPI Get8(const EFI_GUID* G, UINTN T) { return PcdGetAs<Smm, UINT8>("Get8", G, T, false); }
template <bool Smm>
UINT16 EFIAPI Get16(const EFI_GUID* G, UINTN T) { return PcdGetAs<Smm, UINT16>("Get16", G, T, false); }
template <bool Smm>
UINT32 EFIAPI Get32(const EFI_GUID* G, UINTN T) { return PcdGetAs<Smm, UINT32>("Get32", G, T, false); }
template <bool Smm>
UINT64 EFIAPI Get64(const EFI_GUID* G, UINTN T) { return PcdGetAs<Smm, UINT64>("Get64", G, T, false); }
template <bool Smm>
BOOLEAN EFIAPI GetBool(const EFI_GUID* G, UINTN T) { return PcdGetAs<Smm, BOOLEAN>("GetBool", G, T, true); }
template <bool Smm>
EFI_STATUS EFIAPI Set8(const EFI_GUID* G, UINTN T, UINT8 V) { return PcdSetAs<Smm>("Set8", G, T, V, false); }
template <bool Smm>
EFI_STATUS EFIAPI Set16(const EFI_GUID* G, UINTN T, UINT16 V) { return PcdSetAs<Smm>("Set16", G, T, V, false); }
template <bool Smm>
EFI_STATUS EFIAPI Set32(const EFI_GUID* G, UINTN T, UINT32 V) { return PcdSetAs<Smm>("Set32", G, T, V, false); }
template <bool Smm>
EFI_STATUS EFIAPI Set64(const EFI_GUID* G, UINTN T, UINT64 V) { return PcdSetAs<Smm>("Set64", G, T, V, false); }
template <bool Smm>
EFI_STATUS EFIAPI SetBool(const EFI_GUID* G, UINTN T, BOOLEAN V) { return PcdSetAs<Smm>("SetBool", G, T, V, true); }

template <bool Smm>
EFI_PCD_PROTOCOL* NewPcd(Impl& fw) {
  auto* p = static_cast<EFI_PCD_PROTOCOL*>(fw.OwnArena(Smm ? World::Smm : World::Dxe).TakeZero(sizeof(EFI_PCD_PROTOCOL)));
  const char* prefix = Smm ? "SmmPcd" : "Pcd";
  // Members without a model still get a stub named after their instance, so a call to one can be
  // told apart as Pcd or SmmPcd.
  auto stub = [&](const char* member) { return UnexpectedStub((std::string(prefix) + member).c_str()); };
  p->SetSku = stub("SetSku");
  p->Get8 = Get8<Smm>;
  p->Get16 = Get16<Smm>;
  p->Get32 = Get32<Smm>;
  p->Get64 = Get64<Smm>;
  p->GetPtr = reinterpret_cast<EFI_PCD_GET_POINTER>(stub("GetPtr"));
  p->GetBool = GetBool<Smm>;
  p->GetSize = reinterpret_cast<EFI_PCD_GET_SIZE>(stub("GetSize"));
  p->Set8 = Set8<Smm>;
  p->Set16 = Set16<Smm>;
  p->Set32 = Set32<Smm>;
  p->Set64 = Set64<Smm>;
  p->SetPtr = reinterpret_cast<EFI_PCD_SET_POINTER>(stub("SetPtr"));
  p->SetBool = SetBool<Smm>;
  p->CallbackOnSet = stub("CallbackOnSet");
  p->CancelCallback = stub("CancelCallback");
  p->GetNextToken = stub("GetNextToken");
  p->GetNextTokenSpace = stub("GetNextTokenSpace");
  return p;
}

}  // namespace

void Firmware::Impl::InstallPcdProtocols() {
  if (options.pcd_dxe) {
    pcd_dxe = NewPcd<false>(*this);
    // A null handle asks for a new one, as in UEFI, so the protocol does not join an existing
    // handle.
    EFI_HANDLE h = nullptr;
    (void)Install(dxe_db, &h, &guids::PcdProtocol, pcd_dxe);
  }
  if (options.pcd_smm) {
    pcd_smm = NewPcd<true>(*this);
    EFI_HANDLE h = nullptr;
    (void)Install(smm_db, &h, &guids::PcdProtocol, pcd_smm);
  }
}

}  // namespace sim
