// Registry of heap buffers imported from HOBs.
#pragma once

#include "uefi/base.h"

struct HeapLocateRequest {
  UINT32 Handle;   // in
  UINT32 Size;     // out
  UINT64 Address;  // out
};
static_assert(sizeof(HeapLocateRequest) == 16);

// 0 when found, 2 when not (address and size then 0).
UINT32 HeapLocate(HeapLocateRequest* Request);
