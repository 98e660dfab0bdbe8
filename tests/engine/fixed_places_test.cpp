// The fixed places: the first free slot is taken, and a place whose slots
// are all taken fails with a message that names it.
#include "sim/address_map/fixed_places.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

namespace {

TEST(FixedPlaces, TheFirstFreeSlotIsTakenAndAFullPlaceIsNamed) {
  const sim::FixedPlaceRange& r = sim::FixedPlaceOf(sim::FixedPlace::ImageCopies);
  std::string error;
  std::vector<void*> taken;
  for (;;) {
    void* p = sim::MapFixed(sim::FixedPlace::ImageCopies, 4096, PROT_READ, &error);
    if (!p) break;
    taken.push_back(p);
    ASSERT_LE(taken.size(), r.slots);
  }
  // Every slot this process left free was taken, each at its slot's start.
  ASSERT_FALSE(taken.empty());
  for (void* p : taken) {
    const uint64_t a = reinterpret_cast<uint64_t>(p);
    EXPECT_GE(a, r.base);
    EXPECT_EQ((a - r.base) % r.slot_size, 0u);
    EXPECT_LT(a, r.base + r.slots * r.slot_size);
  }
  EXPECT_EQ(error, "cannot map the image copies: every place for it from 0x50000000 to 0x54000000 is taken");
  // Freed, the lowest slot is the next one taken.
  munmap(taken[0], 4096);
  void* again = sim::MapFixed(sim::FixedPlace::ImageCopies, 4096, PROT_READ, &error);
  EXPECT_EQ(again, taken[0]);
  taken[0] = again;
  for (void* p : taken)
    if (p) munmap(p, 4096);

  EXPECT_EQ(sim::MapFixed(sim::FixedPlace::ImageCopies, r.slot_size + 1, PROT_READ, &error), nullptr);
  EXPECT_NE(error.find("its place holds at most 1048576 bytes"), std::string::npos) << error;
}

}  // namespace
