// Linked list and 64-bit helpers.
#include <gtest/gtest.h>

#include "framework/list.h"
#include "framework/math64.h"

namespace {

// Checks the circular doubly linked list and the 64-bit arithmetic helpers against fixed values.
// The list test links three stack nodes to a head, then follows GetNextNode forward and the raw
// BackLink fields backward, so a node linked in one direction only is caught. The arithmetic tests
// use operands whose top or bottom bits would expose sign fill, lost carries or a 32-bit cut.
TEST(List, InsertTailKeepsBothDirectionsInOrder) {
  LIST_ENTRY Head;
  LIST_ENTRY Nodes[3];
  EXPECT_EQ(InitializeListHead(&Head), &Head);
  EXPECT_EQ(Head.ForwardLink, &Head);
  EXPECT_EQ(Head.BackLink, &Head);
  EXPECT_TRUE(IsListHead(&Head, GetFirstNode(&Head)));

  for (LIST_ENTRY& Node : Nodes) {
    EXPECT_EQ(InsertTailList(&Head, &Node), &Head);
  }
  // Forward: head, 0, 1, 2, head. Backward: the reverse.
  const LIST_ENTRY* Forward[] = {&Nodes[0], &Nodes[1], &Nodes[2], &Head};
  const LIST_ENTRY* Node = GetFirstNode(&Head);
  for (const LIST_ENTRY* Want : Forward) {
    // A fatal check, so the walk stops before it follows a link from the wrong node.
    ASSERT_EQ(Node, Want);
    Node = GetNextNode(&Head, Node);
  }
  EXPECT_EQ(Head.BackLink, &Nodes[2]);
  EXPECT_EQ(Nodes[2].BackLink, &Nodes[1]);
  EXPECT_EQ(Nodes[1].BackLink, &Nodes[0]);
  EXPECT_EQ(Nodes[0].BackLink, &Head);
  EXPECT_FALSE(IsListHead(&Head, &Nodes[1]));
}

TEST(Math64, ShiftsRotatesMultipliesAndDivides) {
  EXPECT_EQ(LShiftU64(0x8000000000000001ull, 1), 0x0000000000000002ull);
  EXPECT_EQ(LShiftU64(1, 63), 0x8000000000000000ull);
  EXPECT_EQ(RShiftU64(0x8000000000000000ull, 63), 1ull);  // logical, no sign fill
  EXPECT_EQ(RShiftU64(0xF0, 4), 0x0Full);
  EXPECT_EQ(LRotU64(0x8000000000000001ull, 1), 0x0000000000000003ull);
  EXPECT_EQ(LRotU64(0x0123456789ABCDEFull, 0), 0x0123456789ABCDEFull);
  EXPECT_EQ(LRotU64(0x0123456789ABCDEFull, 16), 0x456789ABCDEF0123ull);
  EXPECT_EQ(MultU64x32(0x100000000ull, 0x10), 0x1000000000ull);
  EXPECT_EQ(MultU64x32(0xFFFFFFFFFFFFFFFFull, 2), 0xFFFFFFFFFFFFFFFEull);  // low 64 bits
  // (2^32 + 1) squared is 2^64 + 2^33 + 1; the 2^64 term falls off, leaving 0x200000001.
  EXPECT_EQ(MultU64x64(0x100000001ull, 0x100000001ull), 0x0000000200000001ull);
  EXPECT_EQ(DivU64x32(0x1000000000ull, 0x10), 0x100000000ull);
  EXPECT_EQ(DivU64x32(3600000000ull, 1000000), 3600ull);
}

TEST(Math64, DivideWithRemainderStoresItOnlyWhenAsked) {
  UINT32 Remainder = 0xDEADBEEF;
  EXPECT_EQ(DivU64x32Remainder(1000000007ull, 1000, &Remainder), 1000000ull);
  EXPECT_EQ(Remainder, 7u);
  // The dividend is (2^32 - 1) * (2^32 + 1), so the division is exact; NULL must be accepted when
  // no remainder is wanted.
  EXPECT_EQ(DivU64x32Remainder(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF, NULL), 0x100000001ull);
}

}  // namespace
