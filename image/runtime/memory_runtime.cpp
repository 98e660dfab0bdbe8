// The few C library routines the compiler emits on its own for structure
// copies and zeroing, even in a freestanding build. They are served by the
// driver's own memory primitives; only the image links this file (the hosted
// build has the C library).
#include "framework/memory_ops.h"

extern "C" {

void* memcpy(void* Destination, const void* Source, size_t Length) {
  return CopyMem(Destination, Source, Length);
}

void* memmove(void* Destination, const void* Source, size_t Length) {
  return CopyMem(Destination, Source, Length);
}

// The byte loop must stay a loop: no_builtin keeps the compiler from turning
// it back into a call to this very function.
__attribute__((no_builtin("memset"))) void* memset(void* Buffer, int Value, size_t Length) {
  if (Value == 0) {
    return ZeroMem(Buffer, Length);
  }
  volatile unsigned char* Byte = static_cast<unsigned char*>(Buffer);
  for (size_t Index = 0; Index < Length; Index++) {
    Byte[Index] = static_cast<unsigned char>(Value);
  }
  return Buffer;
}

}  // extern "C"
