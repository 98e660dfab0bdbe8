// Heap buffers left in HOBs by the earlier boot phase, imported once into a
// list in SMM pool that every later module shares through the registry
// protocol.
#include "memory/heap_registry.h"

#include "diagnostics/assert_stop.h"
#include "framework/library_hooks.h"
#include "framework/list.h"
#include "framework/memory_ops.h"
#include "framework/services.h"
#include "memory/heap_buffer.h"
#include "memory/hob_list.h"
#include "memory/smm_pool.h"
#include "memory/smram_ranges.h"
#include "uefi/guids.h"

namespace {

constexpr UINT32 AssertNodeDebuggerKind = 0x00070177;
constexpr UINT32 AssertNodeOtherKind = 0x00070180;
constexpr UINT32 AssertInstallFailed = 0x00070268;
constexpr UINT32 HeapLocateFound = 0;
constexpr UINT32 HeapLocateNotFound = 2;

// This module's own interface, published when it is the first to load.
HeapRegistryInterface mHeapRegistry = {1, {NULL, NULL}};
// The list in use: the one of an adopted interface, or mHeapRegistry's.
LIST_ENTRY* mHeapList = NULL;
// Set once this module has published mHeapRegistry, on this handle.
EFI_HANDLE mHeapRegistryHandle = NULL;

// The header and buffer of a heap HOB lie inside the HOB's own length, or
// the HOB holds no importable buffer. The HOB may stand at any address, so
// the header is read into *Header; the result is the buffer that follows it
// in the HOB, or NULL.
const UINT8* HeapHobHeader(const VOID* Hob, HeapBufferHeader* Header) {
  UINT64 Length = HobLength(Hob);
  if (Length < HeapHobMinimumLength) {
    return NULL;
  }
  const UINT8* Data = static_cast<const UINT8*>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
  (void)CopyMem(Header, Data, sizeof(HeapBufferHeader));
  if (static_cast<UINT64>(Header->Size) > Length - HeapHobMinimumLength) {
    return NULL;
  }
  return Data + sizeof(HeapBufferHeader);
}

// In SMM every node must lie wholly in SMRAM: a list reached through a
// protocol published outside SMM could otherwise lead SMM code to read, and
// the debugger back-end to write, anywhere.
bool NodeUsable(const LIST_ENTRY* Link) {
  if (mSmst == NULL) {
    return true;
  }
  if (!SmramContainsRange(Link, sizeof(HeapBufferNode))) {
    return false;
  }
  const auto* Node = reinterpret_cast<const HeapBufferNode*>(Link);
  return SmramContainsRange(Node, sizeof(HeapBufferNode) + static_cast<UINT64>(Node->Header.Size));
}

}  // namespace

void HeapImportHobs(void) {
  for (VOID* Hob = FindGuidHob(&guids::HeapHob); Hob != NULL;
       Hob = FindNextGuidHob(&guids::HeapHob, NextHob(Hob))) {
    HeapBufferHeader Header;
    const UINT8* Buffer = HeapHobHeader(Hob, &Header);
    if (Buffer == NULL) {
      continue;
    }
    if (Header.Signature != HeapBufferSignature || Header.ImportFlag != HeapImportFlagOn) {
      continue;
    }
    UINT64 NodeSize = static_cast<UINT64>(Header.Size) + sizeof(HeapBufferNode);
    auto* Node = static_cast<HeapBufferNode*>(AllocatePool(NodeSize));
    if (Node == NULL) {
      (void)AssertStop(Header.Kind == HeapKindDebugger ? AssertNodeDebuggerKind : AssertNodeOtherKind);
      continue;  // this buffer is left out; the others are still imported
    }
    (void)CopyMem(&Node->Header, &Header, sizeof(HeapBufferHeader));
    (void)InsertTailList(mHeapList, &Node->Link);
    (void)CopyMem(Node + 1, Buffer, Header.Size);
  }
}

HeapBufferNode* HeapFindNode(UINT32 Handle) {
  if (mHeapList == NULL) {
    return NULL;
  }
  for (LIST_ENTRY* Link = GetFirstNode(mHeapList); !IsListHead(mHeapList, Link);
       Link = GetNextNode(mHeapList, Link)) {
    if (!NodeUsable(Link)) {
      return NULL;
    }
    auto* Node = reinterpret_cast<HeapBufferNode*>(Link);
    if (Node->Header.Handle == Handle && Node->Header.Signature == HeapBufferSignature) {
      return Node;
    }
  }
  return NULL;
}

UINT32 HeapLocate(HeapLocateRequest* Request) {
  HeapBufferNode* Node = HeapFindNode(Request->Handle);
  if (Node == NULL) {
    Request->Address = 0;
    Request->Size = 0;
    return HeapLocateNotFound;
  }
  Request->Address = reinterpret_cast<UINTN>(Node + 1);
  Request->Size = Node->Header.Size;
  return HeapLocateFound;
}

// A module that finds the protocol shares the first module's list and
// imports nothing; the first imports the HOBs and publishes its own.
EFI_STATUS HeapRegistryConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  HeapRegistryInterface* Published = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&guids::HeapRegistryProtocol, NULL,
                                                    reinterpret_cast<VOID**>(&Published));
  // In SMM the head, like every node, must lie in SMRAM: whoever can rewrite
  // a head outside it could aim HeapLocate, and the debugger back-end's
  // stores, at any SMRAM bytes shaped like a node. Such a registry counts as
  // absent.
  if (!EfiError(Status) && Published != NULL &&
      (mSmst == NULL || SmramContainsRange(&Published->List, sizeof(Published->List)))) {
    mHeapList = &Published->List;
    return EFI_SUCCESS;
  }
  mHeapList = InitializeListHead(&mHeapRegistry.List);
  HeapImportHobs();
  EFI_HANDLE Handle = NULL;
  Status = mBootServices->InstallProtocolInterface(&Handle, &guids::HeapRegistryProtocol,
                                                   EFI_NATIVE_INTERFACE, &mHeapRegistry);
  if (Status != EFI_SUCCESS) {
    (void)AssertStop(AssertInstallFailed);
  }
  if (!EfiError(Status)) {
    mHeapRegistryHandle = Handle;
  }
  return Status;
}

// After a failed start-up the image is unloaded, and with it the interface
// and list head: a registry this module published is withdrawn first, and
// the nodes it imported are freed only once nobody can reach them. An
// adopted list belongs to the module that published it.
EFI_STATUS HeapRegistryDestructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (mHeapList != &mHeapRegistry.List) {
    return EFI_SUCCESS;
  }
  if (mHeapRegistryHandle != NULL) {
    if (EfiError(mBootServices->UninstallProtocolInterface(mHeapRegistryHandle, &guids::HeapRegistryProtocol,
                                                           &mHeapRegistry))) {
      return EFI_SUCCESS;  // still published: the nodes stay where its users find them
    }
    mHeapRegistryHandle = NULL;
  }
  LIST_ENTRY* Link = GetFirstNode(mHeapList);
  while (!IsListHead(mHeapList, Link)) {
    LIST_ENTRY* Next = GetNextNode(mHeapList, Link);
    FreeSmmPool(Link);
    Link = Next;
  }
  mHeapList = NULL;
  (void)InitializeListHead(&mHeapRegistry.List);
  return EFI_SUCCESS;
}
