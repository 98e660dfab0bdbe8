// Walkers of the lists the driver shares in memory (the lock boxes, the heap
// registry's buffers), for expectations and the summary. They read through
// the driver's layouts and only memory the simulator owns, and never follow
// a link into an unloaded copy: a list the driver broke ends the walk and
// says where.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/firmware/outside_boot_script.h"
#include "tools/platform/platform.h"

namespace sim {

// The boxes of the shared list, in list order (a broken list ends the walk;
// *problem says where). Empty without a registry.
std::vector<LockBoxView> WalkLockBoxes(const Platform& platform, std::string* problem = nullptr);

// One buffer the heap registry imported.
struct HeapBufferView {
  uint64_t handle = 0;
  uint64_t size = 0;
  uint64_t kind = 0;
  uint64_t import_flag = 0;
  uint64_t contents = 0;  // address of the buffer's bytes
};

// The heap registry's interface at `interface` and its buffers, the first 64.
struct HeapRegistryWalk {
  // Where a read stopped: the interface (nothing read) or a link of the list.
  enum class Stop { None, Unreadable, InUnloadedCopy };
  Stop interface_stop = Stop::None;
  Stop list_stop = Stop::None;
  uint64_t broken_at = 0;       // the link the list stopped at
  size_t unloaded_copy = 0;     // the copy the interface or the link lies in
  uint64_t version = 0;
  std::vector<HeapBufferView> buffers;
};
HeapRegistryWalk WalkHeapRegistry(const Platform& platform, uint64_t interface);

}  // namespace sim
