#include "sim/engine/unloaded_copy.h"

#include <sys/mman.h>
#include <sys/ucontext.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/signals/fault_signals.h"
#if SMMRESET_RUNNER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim {
namespace {

// The reserved ranges of this process; they claim faults while there are any.
std::vector<UnloadedRange*>* mRanges = nullptr;

const UnloadedRange* RangeHolding(uint64_t address) {
  if (mRanges == nullptr) return nullptr;
  for (const UnloadedRange* r : *mRanges)
    if (r->Contains(address)) return r;
  return nullptr;
}

uint64_t PageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

std::unique_ptr<UnloadedRange> UnloadCopy(std::unique_ptr<DriverCopy> copy, Runner* runner,
                                          UnloadedRange::OnTouch on_touch, std::string* error) {
  const uint64_t page = PageSize();
  const uint64_t start = reinterpret_cast<uint64_t>(copy->ImageBase());
  const uint64_t base = start & ~(page - 1);
  const uint64_t size = (start + copy->ImageSize() - base + page - 1) & ~(page - 1);
  copy.reset();  // the engine frees the copy's pages
  void* want = reinterpret_cast<void*>(base);
  void* got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got != want) {
    const int why = errno;
    if (got != MAP_FAILED) munmap(got, size);
    *error = got == MAP_FAILED ? std::string("the unloaded copy's range cannot be reserved: ") + std::strerror(why)
                               : "the unloaded copy's range cannot be reserved: the system placed it elsewhere";
    return nullptr;
  }
#if SMMRESET_RUNNER_ASAN
  // Whatever the sanitizer marked there for the copy is gone with it: the
  // touch must reach the page, not the sanitizer's shadow.
  __asan_unpoison_memory_region(want, size);
#endif
  std::unique_ptr<UnloadedRange> range(new UnloadedRange);
  range->base_ = base;
  range->size_ = size;
  range->runner_ = runner;
  range->on_touch_ = std::move(on_touch);
  if (mRanges == nullptr) mRanges = new std::vector<UnloadedRange*>();
  mRanges->push_back(range.get());
  ClaimFaults(FaultRank::UnloadedCopy, &EndRunOnUnloadedTouch, nullptr);
  return range;
}

UnloadedRange::~UnloadedRange() {
  munmap(reinterpret_cast<void*>(base_), size_);
  for (size_t i = 0; i < mRanges->size(); i++) {
    if ((*mRanges)[i] == this) {
      mRanges->erase(mRanges->begin() + static_cast<long>(i));
      break;
    }
  }
  if (mRanges->empty()) ReleaseFaults(&EndRunOnUnloadedTouch, nullptr);
}

bool EndRunOnUnloadedTouch(void*, int signal, siginfo_t* info, ucontext_t* context) {
  if (signal != SIGSEGV) return false;
  const greg_t* g = context->uc_mcontext.gregs;
  UnloadedTouch touch;
  touch.instruction = static_cast<uint64_t>(g[REG_RIP]);
  const UnloadedRange* r = RangeHolding(touch.instruction);
  if (r != nullptr) {
    touch.address = touch.instruction;
    touch.access = "execute";
  } else if (info->si_code != SI_KERNEL) {
    // A page fault (a general-protection fault carries no address).
    touch.address = reinterpret_cast<uint64_t>(info->si_addr);
    r = RangeHolding(touch.address);
    touch.access = (static_cast<uint64_t>(g[REG_ERR]) & PageFaultWrite) ? "write" : "read";
  }
  if (r == nullptr || r->runner_ == nullptr || !r->runner_->Running()) return false;
  if (r->on_touch_) r->on_touch_(touch);
  r->runner_->Stop(Outcome::Fault);
  return false;  // not reached while the run is active
}

}  // namespace sim
