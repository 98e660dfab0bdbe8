// Layouts of the heap registry: the heap HOB's buffer header, the node that
// holds an imported copy, and the published interface.
#pragma once

#include "uefi/hob.h"

constexpr UINT32 HeapBufferSignature = 0x50414548u;  // "HEAP"
constexpr UINT8 HeapImportFlagOn = 1;
constexpr UINT8 HeapKindDebugger = 8;  // selects its own assertion code

// At offset 0x18 of a heap HOB, the buffer following it.
struct HeapBufferHeader {
  UINT32 Signature;
  UINT32 Handle;
  UINT32 Size;
  UINT8 Kind;
  UINT8 ImportFlag;
  UINT16 Reserved;
};
static_assert(sizeof(HeapBufferHeader) == 0x10);
static_assert(offsetof(HeapBufferHeader, Handle) == 4);
static_assert(offsetof(HeapBufferHeader, Size) == 8);
static_assert(offsetof(HeapBufferHeader, Kind) == 0x0C);
static_assert(offsetof(HeapBufferHeader, ImportFlag) == 0x0D);

// The smallest heap HOB: the GUID HOB header and a whole HeapBufferHeader.
constexpr UINTN HeapHobMinimumLength = sizeof(EFI_HOB_GUID_TYPE) + sizeof(HeapBufferHeader);
static_assert(HeapHobMinimumLength == 0x28);

// One imported buffer: link, header copy, then Header.Size bytes.
struct HeapBufferNode {
  LIST_ENTRY Link;
  HeapBufferHeader Header;
};
static_assert(sizeof(HeapBufferNode) == 0x20);
static_assert(offsetof(HeapBufferNode, Header) == 0x10);
static_assert(offsetof(HeapBufferNode, Header) + offsetof(HeapBufferHeader, Handle) == 0x14);
static_assert(offsetof(HeapBufferNode, Header) + offsetof(HeapBufferHeader, Size) == 0x18);

// The interface of the heap registry protocol.
struct HeapRegistryInterface {
  UINT64 Version;  // 1; an adopting module does not look at it
  LIST_ENTRY List;
};
static_assert(sizeof(HeapRegistryInterface) == 24);
static_assert(offsetof(HeapRegistryInterface, List) == 8);

// Internal steps of the registry constructor and of HeapLocate.
void HeapImportHobs(void);
HeapBufferNode* HeapFindNode(UINT32 Handle);
