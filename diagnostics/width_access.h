// Port and memory-mapped accesses whose size is chosen by a width code.
// Value is a buffer of at least the access's size; its first 1, 2 or 4 bytes
// are read or written. An unknown code accesses nothing and raises an
// assertion; Value is then left untouched.
#pragma once

#include "uefi/base.h"

// Two codes stand for each width.
constexpr UINT32 AccessWidth8 = 1;
constexpr UINT32 AccessWidth16 = 2;
constexpr UINT32 AccessWidth32 = 3;
constexpr UINT32 AccessWidthAlias = 0x80;  // 0x81, 0x82, 0x83 mean the same

// Assertion codes of this unit.
constexpr UINT32 AssertIoReadWidth = 0x00010133;
constexpr UINT32 AssertIoWriteWidth = 0x00010170;
constexpr UINT32 AssertMemReadWidth = 0x00010314;
constexpr UINT32 AssertMemWriteWidth = 0x00010355;

void IoReadByWidth(UINT32 Width, UINT16 Port, VOID* Value);
void IoWriteByWidth(UINT32 Width, UINT16 Port, const VOID* Value);
void MemReadByWidth(UINT32 Width, UINT64 Address, VOID* Value);
void MemWriteByWidth(UINT32 Width, UINT64 Address, const VOID* Value);
