// What the image engine tells a debugger: each mapped copy of an image and
// its end. The functions do nothing; a debugger stops at them (the gdb
// script the build writes, image/gdb/) and loads or drops the image's debug
// file at the copy's address, so breakpoints by name set before the run
// take hold as soon as the copy is mapped, before any of its code runs.
#pragma once

#include <cstdint>

extern "C" {
// The copy at Base (Size bytes) holds its headers and sections, fixed up.
void SmmResetImageMapped(uint64_t Base, uint64_t Size);
// The copy at Base is about to be unmapped.
void SmmResetImageUnmapped(uint64_t Base);
}
