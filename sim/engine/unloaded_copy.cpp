#include "sim/engine/unloaded_copy.h"

#include <sys/mman.h>
#include <sys/ucontext.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SMMRESET_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMMRESET_ASAN 1
#endif
#endif
#if defined(SMMRESET_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace sim {
namespace {

// The reserved ranges of this process, and the handler they need.
std::vector<UnloadedRange*>* mRanges = nullptr;
struct sigaction mPrevious {};
bool mInstalled = false;

constexpr uint64_t PageFaultErrorWrite = 1u << 1;  // page-fault error code: the access was a write

void OnSegv(int sig, siginfo_t* info, void* context) {
  if (EndRunOnUnloadedTouch(info, context)) return;
  // Someone else's fault: the handler found before, as if this one were not here.
  if (mPrevious.sa_flags & SA_SIGINFO) {
    if (mPrevious.sa_sigaction) return mPrevious.sa_sigaction(sig, info, context);
  } else if (mPrevious.sa_handler != SIG_DFL && mPrevious.sa_handler != SIG_IGN) {
    return mPrevious.sa_handler(sig);
  }
  // The default action: the instruction runs again and the process ends.
  signal(SIGSEGV, SIG_DFL);
}

bool IsOurs(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == &OnSegv;
}

// Installed on top of whatever handles SIGSEGV now; when another handler
// was installed over this one since, this one stays in that handler's chain.
void Install() {
  struct sigaction current {};
  sigaction(SIGSEGV, nullptr, &current);
  if (IsOurs(current)) return;
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGALRM);  // the time limit waits until the touch is recorded
  sa.sa_sigaction = &OnSegv;
  sigaction(SIGSEGV, &sa, &mPrevious);
  mInstalled = true;
}

void Uninstall() {
  struct sigaction current {};
  sigaction(SIGSEGV, nullptr, &current);
  if (IsOurs(current)) sigaction(SIGSEGV, &mPrevious, nullptr);
  mInstalled = false;
}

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
#if defined(SMMRESET_ASAN)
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
  Install();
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
  if (mRanges->empty() && mInstalled) Uninstall();
}

bool EndRunOnUnloadedTouch(const siginfo_t* info, const void* context) {
  const greg_t* g = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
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
    touch.access = (static_cast<uint64_t>(g[REG_ERR]) & PageFaultErrorWrite) ? "write" : "read";
  }
  if (r == nullptr || r->runner_ == nullptr || !r->runner_->Running()) return false;
  if (r->on_touch_) r->on_touch_(touch);
  r->runner_->Stop(Outcome::Fault);
  return false;  // not reached while the run is active
}

}  // namespace sim
