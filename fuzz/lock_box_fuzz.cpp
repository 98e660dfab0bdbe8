// Sequences of lock-box operations, each compared with a small model of the
// store's rules: the statuses (argument tests first, then the lookup, the
// S3-only rule, the in-place rule, the length test), the lengths written
// back, the bytes restored, that a failed save leaves no partial box and
// frees what it took, and that the registry's list holds exactly the boxes
// the model holds, in the order they were saved.
//
// Input: a byte of flags (bit 0: the registry's installation is lost, bit 1:
// an Sx dispatch protocol is there for end of DXE), then operations of a
// selector byte and its arguments: save (GUID, buffer or NULL, length),
// set attributes (GUID, attributes 0-7), restore (GUID, one of the four
// buffer/length forms, the caller's length), a phase (SMM ready-to-lock,
// end of DXE, S3 entry, end of S3 resume), a failure of the next page or of
// the next pool allocation.
//
// The store's module globals live for the process, so the store's own file
// is compiled into this target and its globals are set back to their
// load-time values before each input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "s3/lock_box.cpp"  // NOLINT: the store under test, with its globals in reach

#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxLength = 9000;
constexpr int kGuids = 4;
const EFI_GUID kGuid[kGuids] = {
    {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}},
    {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}},
    {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}},
    {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 2}},  // differs from the first in its last byte
};
// The callers' buffers, one per GUID: saved from, and restored to in place.
uint8_t gSource[kGuids][kMaxLength];

struct Box {
  int guid;
  std::vector<uint8_t> data;
  uint64_t attributes = 0;
};

struct Model {
  bool registry = true;
  bool sx = false;
  bool sx_registered = false;
  bool locked = false;
  bool in_s3 = false;
  bool page_fails = false, pool_fails = false;  // the next allocation of that kind fails
  std::vector<Box> boxes;  // in the order saved
  Box* Find(int g) {
    for (Box& b : boxes)
      if (b.guid == g) return &b;
    return nullptr;
  }
};

EFI_SMM_HANDLER_ENTRY_POINT2 gS3Entry = nullptr;
EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL*, EFI_SMM_HANDLER_ENTRY_POINT2 Fn,
                             const EFI_SMM_SX_REGISTER_CONTEXT* Context, EFI_HANDLE* Handle) {
  if (Context == nullptr || Handle == nullptr || Context->Type != SxS3 || Context->Phase != SxEntry) __builtin_trap();
  gS3Entry = Fn;
  return EFI_SUCCESS;
}
EFI_SMM_SX_DISPATCH2_PROTOCOL gSx = {SxRegister, nullptr};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void ResetStore() {
  mSmmLocked = FALSE;
  mInS3 = FALSE;
  mRegistryInstalled = FALSE;
  mRegistryContext = {0, 0};
  mLockBoxList = {&mLockBoxList, &mLockBoxList};
  mSmmReadyToLockRegistration = NULL;
  mEndOfDxeRegistration = NULL;
  mEndOfS3ResumeRegistration = NULL;
  gS3Entry = nullptr;
}

size_t LivePages(const fuzz::FakeFirmware& fw) {
  size_t n = 0;
  for (const auto& [address, pages] : fw.live) n += pages ? 1 : 0;
  return n;
}

// The registry's list against the model: same boxes, same order, same
// lengths, attributes and copies, every record and copy whole.
void CheckList(const fuzz::FakeFirmware& fw, const Model& model) {
  Check(LivePages(fw) == model.boxes.size());
  Check(fw.live.size() == 2 * model.boxes.size());
  LOCK_BOX_REGISTRY_CONTEXT* r = LockBoxRegistryLookup();
  if (!model.registry) {
    Check(r == nullptr);
    return;
  }
  Check(r != nullptr && r->Signature == LOCK_BOX_REGISTRY_SIGNATURE);
  LIST_ENTRY* head = LockBoxListHead(r);
  LIST_ENTRY* link = head->ForwardLink;
  for (const Box& b : model.boxes) {
    Check(link != head);
    const LOCK_BOX_RECORD* rec = RecordFromLink(link);
    Check(rec->Signature == LOCK_BOX_RECORD_SIGNATURE);
    Check(std::memcmp(&rec->Guid, &kGuid[b.guid], sizeof(EFI_GUID)) == 0);
    Check(rec->Length == b.data.size() && rec->Attributes == b.attributes);
    Check(rec->Buffer == reinterpret_cast<uint64_t>(gSource[b.guid]));
    Check(std::memcmp(reinterpret_cast<const void*>(rec->SmramCopy), b.data.data(), b.data.size()) == 0);
    link = link->ForwardLink;
  }
  Check(link == head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FakeFirmware& fw = fuzz::Firmware();
  static bool once = [&] {
    fw.Bind(true);
    return true;
  }();
  (void)once;
  fw.Reset();
  ResetStore();
  fuzz::Input in(data, size);
  Model model;
  const uint8_t flags = in.U8();
  fw.smm_protocols.clear();
  model.sx = (flags & 2) != 0;
  if (model.sx) fw.AddSmmProtocol(guids::SmmSxDispatch2Protocol, &gSx);
  (void)LockBoxConstructor(nullptr, &fw.system);
  if (flags & 1) {
    // The installation that failed: no entry, though this module tried.
    fw.smm_config.clear();
    fw.smst.NumberOfTableEntries = 0;
    model.registry = false;
  }

  for (int ops = 0; !in.Done() && ops < 64; ++ops) {
    const uint8_t op = in.U8() % 7;
    const int g = in.U8() % (kGuids + 1);  // kGuids: a NULL GUID
    const EFI_GUID* guid = g < kGuids ? &kGuid[g] : nullptr;
    switch (op) {
      case 0: {  // save
        const bool null_buffer = (in.U8() & 1) != 0;
        const size_t length = in.U16() % kMaxLength;
        uint8_t* source = gSource[g < kGuids ? g : 0];
        for (size_t i = 0; i < length; ++i) source[i] = static_cast<uint8_t>(i * 7 + ops + g);
        EFI_STATUS expect;
        if (guid == nullptr || null_buffer || length == 0) {
          expect = EFI_INVALID_PARAMETER;
        } else if (!model.registry) {
          expect = EFI_OUT_OF_RESOURCES;
        } else if (model.Find(g)) {
          expect = EFI_ALREADY_STARTED;
        } else if (model.page_fails) {
          model.page_fails = false;
          expect = EFI_OUT_OF_RESOURCES;
        } else if (model.pool_fails) {
          model.pool_fails = false;
          expect = EFI_OUT_OF_RESOURCES;
        } else {
          expect = EFI_SUCCESS;
          model.boxes.push_back({g, std::vector<uint8_t>(source, source + length), 0});
        }
        Check(LockBoxSave(guid, null_buffer ? nullptr : source, length) == expect);
        break;
      }
      case 1: {  // set attributes
        const uint64_t attributes = in.U8() % 8;
        Box* b = guid ? model.Find(g) : nullptr;
        EFI_STATUS expect;
        if (guid == nullptr || (attributes & ~3ull) || attributes == 3) {
          expect = EFI_INVALID_PARAMETER;
        } else if (!model.registry || b == nullptr) {
          expect = EFI_NOT_FOUND;
        } else if (((attributes & 1) && (b->attributes & 2)) || ((b->attributes & 1) && (attributes & 2))) {
          expect = EFI_INVALID_PARAMETER;
        } else {
          expect = EFI_SUCCESS;
          b->attributes = attributes;
        }
        Check(LockBoxSetAttributes(guid, attributes) == expect);
        break;
      }
      case 2: {  // restore
        const uint8_t form = in.U8() % 4;  // 0: neither, 1: both, 2: buffer only, 3: length only
        const size_t caller = in.U16() % kMaxLength;
        Box* b = guid ? model.Find(g) : nullptr;
        std::vector<uint8_t> dest_bytes(caller ? caller : 1, 0xA5);
        auto* dest = static_cast<uint8_t*>(std::malloc(caller ? caller : 1));
        std::memcpy(dest, dest_bytes.data(), dest_bytes.size());
        UINTN length = caller;
        if (b && form == 0) std::memset(gSource[g], 0x5A, b->data.size());  // an in-place restore rewrites it
        EFI_STATUS expect;
        bool copies = false;
        if (guid == nullptr || form >= 2) {
          expect = EFI_INVALID_PARAMETER;
        } else if (!model.registry || b == nullptr) {
          expect = EFI_NOT_FOUND;
        } else if ((b->attributes & 2) && model.locked && !model.in_s3) {
          expect = EFI_ACCESS_DENIED;
        } else if (form == 0) {
          expect = (b->attributes & 1) ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
          copies = expect == EFI_SUCCESS;
        } else {
          expect = caller < b->data.size() ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
          copies = expect == EFI_SUCCESS;
        }
        const EFI_STATUS got = LockBoxRestore(guid, (form == 1 || form == 2) ? dest : nullptr,
                                              (form == 1 || form == 3) ? &length : nullptr);
        Check(got == expect);
        if (form == 1 && b && (expect == EFI_SUCCESS || expect == EFI_BUFFER_TOO_SMALL))
          Check(length == b->data.size());
        else
          Check(length == caller);
        if (form == 1) {
          if (copies) {
            Check(std::memcmp(dest, b->data.data(), b->data.size()) == 0);
            for (size_t i = b->data.size(); i < caller; ++i) Check(dest[i] == 0xA5);
          } else {
            Check(std::memcmp(dest, dest_bytes.data(), caller) == 0);
          }
        }
        if (form == 0 && b) {
          if (copies) Check(std::memcmp(gSource[g], b->data.data(), b->data.size()) == 0);
          else for (size_t i = 0; i < b->data.size(); ++i) Check(gSource[g][i] == 0x5A);
        }
        std::free(dest);
        break;
      }
      case 3: {  // a phase
        switch (g % 4) {
          case 0:
            if (EFI_SMM_NOTIFY_FN fn = fw.Notify(guids::SmmReadyToLockProtocol)) fn(nullptr, nullptr, nullptr);
            model.locked = true;
            break;
          case 1:
            if (EFI_SMM_NOTIFY_FN fn = fw.Notify(guids::SmmEndOfDxeProtocol)) fn(nullptr, nullptr, nullptr);
            if (model.sx) model.sx_registered = true;
            break;
          case 2:
            if (gS3Entry) {
              EFI_SMM_SX_REGISTER_CONTEXT context = {SxS3, SxEntry};
              gS3Entry(nullptr, &context, nullptr, nullptr);
            }
            if (model.sx_registered) model.in_s3 = true;
            break;
          case 3:
            if (EFI_SMM_NOTIFY_FN fn = fw.Notify(guids::SmmEndOfS3ResumeProtocol)) fn(nullptr, nullptr, nullptr);
            model.in_s3 = false;
            break;
        }
        break;
      }
      case 4:  // the next page allocation fails
        if (fw.page_calls < 64 && !model.page_fails) {
          fw.fail_page_mask |= 1ull << fw.page_calls;
          model.page_fails = true;
        }
        break;
      case 5:  // the next pool allocation fails
        if (fw.pool_calls < 64 && !model.pool_fails) {
          fw.fail_pool_mask |= 1ull << fw.pool_calls;
          model.pool_fails = true;
        }
        break;
      case 6:
        break;
    }
    CheckList(fw, model);
  }
  return 0;
}
