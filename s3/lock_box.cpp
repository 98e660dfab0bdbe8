// The SMM lock-box store: copies of callers' buffers kept in SMRAM under a
// GUID, in one list that every SMM module carrying the store shares through
// the lock-box registry of the SMM configuration table. The first module to
// load installs the registry; later ones adopt its list.
//
// Without an SMST (the image was not loaded into SMM) or without a registry
// (its installation failed) there is no list: every operation then fails with
// an error status and reads or writes no list.
#include "s3/lock_box.h"

#include "framework/library_hooks.h"
#include "framework/list.h"
#include "framework/memory_ops.h"
#include "framework/services.h"
#include "s3/lock_box_layout.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"

namespace {

constexpr UINT64 LockBoxValidAttributes =
    LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE | LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY;

// The flags are this module's own: a restore of an S3-only box is judged by
// the state the asking module has seen.
BOOLEAN mSmmLocked = FALSE;
BOOLEAN mInS3 = FALSE;
BOOLEAN mRegistryInstalled = FALSE;

// Used only when this module installs the registry.
LOCK_BOX_REGISTRY_CONTEXT mRegistryContext = {0, 0};
LIST_ENTRY mLockBoxList = {&mLockBoxList, &mLockBoxList};

VOID* mSmmReadyToLockRegistration = NULL;
VOID* mEndOfDxeRegistration = NULL;
VOID* mEndOfS3ResumeRegistration = NULL;

// The SMST's table is read afresh each time: other modules add entries.
LOCK_BOX_REGISTRY_CONTEXT* LockBoxRegistryLookup() {
  if (mSmst == NULL) {
    return NULL;
  }
  for (UINTN Index = 0; Index < mSmst->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE* Entry = &mSmst->SmmConfigurationTable[Index];
    if (CompareGuid(&Entry->VendorGuid, &guids::LockBoxRegistry)) {
      return static_cast<LOCK_BOX_REGISTRY_CONTEXT*>(Entry->VendorTable);
    }
  }
  return NULL;
}

LIST_ENTRY* LockBoxListHead(const LOCK_BOX_REGISTRY_CONTEXT* Registry) {
  return reinterpret_cast<LIST_ENTRY*>(static_cast<UINTN>(Registry->ListHeadAddress));
}

LOCK_BOX_RECORD* RecordFromLink(LIST_ENTRY* Link) {
  return reinterpret_cast<LOCK_BOX_RECORD*>(reinterpret_cast<UINT8*>(Link) -
                                            offsetof(LOCK_BOX_RECORD, Link));
}

LOCK_BOX_RECORD* FindInList(LIST_ENTRY* Head, const EFI_GUID* Guid) {
  for (LIST_ENTRY* Link = GetFirstNode(Head); !IsListHead(Head, Link);
       Link = GetNextNode(Head, Link)) {
    LOCK_BOX_RECORD* Record = RecordFromLink(Link);
    if (CompareGuid(&Record->Guid, Guid)) {
      return Record;
    }
  }
  return NULL;
}

UINTN PagesFor(UINTN Length) {
  return Length / EFI_PAGE_SIZE + ((Length % EFI_PAGE_SIZE) != 0 ? 1 : 0);
}

EFI_STATUS EFIAPI LockBoxSmmReadyToLockNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  mSmmLocked = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockBoxS3EntryHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  mInS3 = TRUE;
  return EFI_SUCCESS;
}

// The S3-entry dispatch is registered once and never removed.
EFI_STATUS EFIAPI LockBoxEndOfDxeNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  EFI_SMM_SX_DISPATCH2_PROTOCOL* Dispatch = NULL;
  EFI_STATUS Status = mSmst->SmmLocateProtocol(&guids::SmmSxDispatch2Protocol, NULL,
                                               reinterpret_cast<VOID**>(&Dispatch));
  if (EfiError(Status) || Dispatch == NULL) {
    return EFI_SUCCESS;  // no S3 entry will ever be seen: S3-only boxes stay refused
  }
  EFI_SMM_SX_REGISTER_CONTEXT Context = {SxS3, SxEntry};
  EFI_HANDLE Handle = NULL;
  (void)Dispatch->Register(Dispatch, LockBoxS3EntryHandler, &Context, &Handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockBoxEndOfS3ResumeNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  mInS3 = FALSE;
  return EFI_SUCCESS;
}

}  // namespace

LOCK_BOX_RECORD* LockBoxFind(const EFI_GUID* Guid) {
  LOCK_BOX_REGISTRY_CONTEXT* Registry = LockBoxRegistryLookup();
  if (Registry == NULL) {
    return NULL;
  }
  return FindInList(LockBoxListHead(Registry), Guid);
}

EFI_STATUS LockBoxSave(const EFI_GUID* Guid, VOID* Buffer, UINTN Length) {
  if (Guid == NULL || Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_REGISTRY_CONTEXT* Registry = LockBoxRegistryLookup();
  if (Registry == NULL) {
    return EFI_OUT_OF_RESOURCES;  // no list to hold the box; nothing is allocated
  }
  LIST_ENTRY* Head = LockBoxListHead(Registry);
  if (FindInList(Head, Guid) != NULL) {
    return EFI_ALREADY_STARTED;  // a box keeps its contents for good
  }

  UINTN Pages = PagesFor(Length);
  EFI_PHYSICAL_ADDRESS Copy = 0;
  // A status that is no error but hands back no memory (a warning) is a
  // failed allocation too: nothing may be written through it.
  EFI_STATUS Status = mSmst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &Copy);
  if (EfiError(Status) || Copy == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID* RecordMemory = NULL;
  Status = mSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(LOCK_BOX_RECORD), &RecordMemory);
  if (EfiError(Status) || RecordMemory == NULL) {
    (void)mSmst->SmmFreePages(Copy, Pages);  // no partial box is left behind
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(Copy)), Buffer, Length);
  LOCK_BOX_RECORD* Record = static_cast<LOCK_BOX_RECORD*>(RecordMemory);
  Record->Signature = LOCK_BOX_RECORD_SIGNATURE;
  CopyGuid(&Record->Guid, Guid);
  Record->Buffer = reinterpret_cast<UINTN>(Buffer);
  Record->Length = Length;
  Record->Attributes = 0;
  Record->SmramCopy = Copy;
  InsertTailList(Head, &Record->Link);
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxSetAttributes(const EFI_GUID* Guid, UINT64 Attributes) {
  if (Guid == NULL || (Attributes & ~LockBoxValidAttributes) != 0 ||
      Attributes == LockBoxValidAttributes) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_RECORD* Record = LockBoxFind(Guid);
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }
  // A box changes from one kind to the other only through 0.
  if ((Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0 &&
      (Record->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Record->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0 &&
      (Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  Record->Attributes = Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxRestore(const EFI_GUID* Guid, VOID* Buffer, UINTN* Length) {
  if (Guid == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Buffer == NULL) != (Length == NULL)) {
    return EFI_INVALID_PARAMETER;  // a buffer always comes with its length
  }
  LOCK_BOX_RECORD* Record = LockBoxFind(Guid);
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }
  if ((Record->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) != 0 && mSmmLocked && !mInS3) {
    return EFI_ACCESS_DENIED;
  }
  VOID* Target = Buffer;
  if (Buffer == NULL) {
    if ((Record->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) {
      return EFI_WRITE_PROTECTED;
    }
    Target = reinterpret_cast<VOID*>(static_cast<UINTN>(Record->Buffer));
  } else {
    // The caller learns the box length on success and on failure alike.
    UINTN Given = *Length;
    *Length = Record->Length;
    if (Given < Record->Length) {
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  CopyMem(Target, reinterpret_cast<const VOID*>(static_cast<UINTN>(Record->SmramCopy)),
          Record->Length);
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (mSmst == NULL) {
    return EFI_UNSUPPORTED;  // not in SMM: there is no SMRAM to keep boxes in
  }
  (void)mSmst->SmmRegisterProtocolNotify(&guids::SmmReadyToLockProtocol,
                                         LockBoxSmmReadyToLockNotify, &mSmmReadyToLockRegistration);
  (void)mSmst->SmmRegisterProtocolNotify(&guids::SmmEndOfDxeProtocol, LockBoxEndOfDxeNotify,
                                         &mEndOfDxeRegistration);
  (void)mSmst->SmmRegisterProtocolNotify(&guids::SmmEndOfS3ResumeProtocol,
                                         LockBoxEndOfS3ResumeNotify, &mEndOfS3ResumeRegistration);
  if (LockBoxRegistryLookup() != NULL) {
    return EFI_SUCCESS;  // adopt the list another module installed
  }
  InitializeListHead(&mLockBoxList);
  mRegistryContext.Signature = LOCK_BOX_REGISTRY_SIGNATURE;
  mRegistryContext.ListHeadAddress = reinterpret_cast<UINTN>(&mLockBoxList);
  EFI_STATUS Status = mSmst->SmmInstallConfigurationTable(mSmst, &guids::LockBoxRegistry,
                                                          &mRegistryContext, sizeof(mRegistryContext));
  mRegistryInstalled = TRUE;  // whatever the status: the destructor removes what may be there
  return Status;
}

EFI_STATUS LockBoxDestructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (mSmst == NULL) {
    return EFI_SUCCESS;  // the constructor registered and installed nothing
  }
  if (mRegistryInstalled) {
    (void)mSmst->SmmInstallConfigurationTable(mSmst, &guids::LockBoxRegistry, NULL, 0);
  }
  VOID** Registrations[] = {&mSmmReadyToLockRegistration, &mEndOfDxeRegistration,
                            &mEndOfS3ResumeRegistration};
  const EFI_GUID* Protocols[] = {&guids::SmmReadyToLockProtocol, &guids::SmmEndOfDxeProtocol,
                                 &guids::SmmEndOfS3ResumeProtocol};
  for (UINTN Index = 0; Index < 3; Index++) {
    if (*Registrations[Index] != NULL) {
      (void)mSmst->SmmRegisterProtocolNotify(Protocols[Index], NULL, Registrations[Index]);
    }
  }
  return EFI_SUCCESS;
}
