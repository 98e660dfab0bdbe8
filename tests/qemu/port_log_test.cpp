// Reading QEMU's device log: lines to port accesses, byte-wide devices
// joined back into the access the instruction made.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "qemu/engine/port_log.h"

namespace qemu {
namespace {

TEST(PortLog, LinesBecomePortAccessesAndBytesOfOneAccessAreJoined) {
  const std::string path = testing::TempDir() + "port_log_test.log";
  std::ofstream(path) << "memory_region_ops_write cpu 0 mr 0x1 addr 0xcd6 value 0x10 size 1 name 'isa-debugcon'\n"
                         "memory_region_ops_read cpu 0 mr 0x2 addr 0xcd7 value 0x0 size 1 name 'isa-debugcon'\n"
                         "memory_region_ops_write cpu 0 mr 0x3 addr 0xe0 value 0xdead size 2 name 'io'\n"
                         "memory_region_ops_write cpu 0 mr 0x4 addr 0x80 value 0x69 size 1 name 'ioport80'\n"
                         "memory_region_ops_write cpu 0 mr 0x4 addr 0x81 value 0x8 size 1 name 'ioport80'\n"
                         "memory_region_ops_write cpu 0 mr 0x4 addr 0x82 value 0x9 size 1 name 'ioport80'\n"
                         "memory_region_ops_write cpu 0 mr 0x4 addr 0x83 value 0x0 size 1 name 'ioport80'\n"
                         "memory_region_ops_write cpu 0 mr 0x4 addr 0x80 value 0x55 size 1 name 'ioport80'\n"
                         "memory_region_ops_read cpu 0 mr 0x5 addr 0x0 value 0x1 size 1 name 'dma-chan'\n"
                         "memory_region_ops_read cpu 0 mr 0x5 addr 0x1 value 0x81 size 1 name 'dma-chan'\n"
                         "memory_region_ops_write cpu 0 mr 0x6 addr 0xfed00000 value 0x1 size 4 name 'hpet'\n"
                         "SMM: enter\n"
                         "memory_region_ops_write cpu 0 mr 0x7 addr 0xcf9 value 0x6 size 1 name 'lpc-reset-control'\n";
  PortLog log(path);
  const std::vector<PortAccess> a = log.Take(true);
  struct Want {
    bool write;
    uint16_t port;
    unsigned width;
    uint32_t value;
  };
  const Want want[] = {{true, 0xCD6, 8, 0x10},   {false, 0xCD7, 8, 0x00},  {true, 0xE0, 16, 0xDEAD},
                       {true, 0x80, 32, 0x90869}, {true, 0x80, 8, 0x55},    {false, 0x0, 16, 0x8101},
                       {true, 0xCF9, 8, 0x06}};
  ASSERT_EQ(a.size(), std::size(want));
  for (size_t i = 0; i < a.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].write, want[i].write);
    EXPECT_EQ(a[i].port, want[i].port);
    EXPECT_EQ(a[i].width, want[i].width);
    EXPECT_EQ(a[i].value, want[i].value);
  }
  EXPECT_TRUE(log.Take(true).empty());
}

}  // namespace
}  // namespace qemu
