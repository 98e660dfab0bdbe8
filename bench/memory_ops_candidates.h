// The general-register methods the benchmark sets beside the driver's
// CopyMem and ZeroMem: each one alone for every length, separate buffers.
#pragma once

#include <cstddef>

namespace candidates {

// 32-byte blocks with an overlapping head and tail (the driver's short path).
void* CopyBlocks(void* Destination, const void* Source, size_t Length);
void* ZeroBlocks(void* Destination, size_t Length);
// REP MOVSB / REP STOSB (the driver's long path).
void* CopyString(void* Destination, const void* Source, size_t Length);
void* ZeroString(void* Destination, size_t Length);
// The loop the driver used below 512 bytes before: 8-byte moves, then bytes.
void* CopyLoop8(void* Destination, const void* Source, size_t Length);
void* ZeroLoop8(void* Destination, size_t Length);

}  // namespace candidates
