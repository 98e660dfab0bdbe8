// Kept out of line and opaque to the optimiser: the debugger's breakpoints
// sit on the functions' first instructions and read the arguments there.
#include "image/engine/debugger_notice.h"

extern "C" {
__attribute__((noinline, used)) void SmmResetImageMapped(uint64_t Base, uint64_t Size) {
  __asm__ volatile("" : : "r"(Base), "r"(Size) : "memory");
}
__attribute__((noinline, used)) void SmmResetImageUnmapped(uint64_t Base) {
  __asm__ volatile("" : : "r"(Base) : "memory");
}
}
