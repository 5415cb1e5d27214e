/*
 * Checks the list both through its contents and through its record fields and raw arena bytes.
 * Deterministic patterns are appended in various chunk sizes and read back, with sizes chosen
 * around the points where a new block opens. The last test sets record fields by hand to reach the
 * panics that ordinary appends would not practically trigger.
 */
#include "engine/stacker/exp_unrolled_linked_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;

std::vector<uint8_t> read_all(const ExpUnrolledLinkedList& list, const MemoryArena& arena) {
  std::vector<uint8_t> out;
  list.read_to_end(arena, out);
  return out;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // The low bits of a generator that wraps at a power of two repeat after a few steps, so the
    // byte is taken from bits 16 to 23.
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

TEST(ExpUnrolledLinkedListTest, BlockSizesDoubleUpTo32KiB) {
  // The largest block number shows that the exponent is capped before the shift: shifting a 32-bit
  // value by 32 or more is undefined in C++.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {3, 8}, {4, 16}, {5, 32}, {14, 16384}, {15, 32768}, {16, 32768}, {std::numeric_limits<uint32_t>::max(), 32768},
  };
  for (const auto& [block_num, size] : cases) {
    EXPECT_EQ(ExpUnrolledLinkedList::block_size(block_num), size) << block_num;
  }
}

TEST(ExpUnrolledLinkedListTest, EmptyListReadsAsNothing) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  EXPECT_EQ(list.block_num, 2u);
  EXPECT_TRUE(list.head.is_null());
  EXPECT_TRUE(list.tail.is_null());
  EXPECT_EQ(list.remaining_cap, 0);
  std::vector<uint8_t> out = {1, 2};
  list.append(arena, {});
  list.read_to_end(arena, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(list.head.is_null());
  // Address 0 shows that the empty append took no arena space: the first allocation still lands at
  // the start of page 0.
  EXPECT_EQ(arena.allocate_space(1), Addr(0));
}

TEST(ExpUnrolledLinkedListTest, NinthByteOpensSecondBlockLinkedBehindTheFirst) {
  MemoryArena arena;
  // Start the list at an offset whose address has three non-zero bytes, so
  // the link's byte order shows.
  arena.allocate_space(0x10203);
  const Addr first = Addr(0x10203);
  ExpUnrolledLinkedList list;
  const std::vector<uint8_t> data = pattern(9, 1);

  list.append(arena, std::span(data).first(8));
  EXPECT_EQ(list.block_num, 3u);
  EXPECT_EQ(list.head, first);
  EXPECT_EQ(list.tail, first.offset(8));
  EXPECT_EQ(list.remaining_cap, 0);
  // The first block is full but also the last, so reading takes its length from remaining_cap and
  // never looks at the unwritten link.
  EXPECT_EQ(read_all(list, arena), std::vector<uint8_t>(data.begin(), data.begin() + 8));
  // The block took 8 + 4 bytes; the link slot is still zero.
  EXPECT_EQ(arena.allocate_space(0), first.offset(12));
  EXPECT_EQ(arena.read<uint32_t>(first.offset(8)), 0u);

  list.append(arena, std::span(data).subspan(8));
  const Addr second = first.offset(12);
  EXPECT_EQ(list.block_num, 4u);
  EXPECT_EQ(list.head, first);
  EXPECT_EQ(list.tail, second.offset(1));
  EXPECT_EQ(list.remaining_cap, 15);
  const auto raw = arena.slice(first, 12 + 16 + 4);
  std::vector<uint8_t> expected(data.begin(), data.begin() + 8);
  // Addr 0x1020F, little-endian.
  expected.insert(expected.end(), {0x0F, 0x02, 0x01, 0x00});
  expected.push_back(data[8]);
  // Behind the ninth byte come 15 free data bytes and the second block's own 4-byte link slot, all
  // still zero.
  expected.resize(12 + 16 + 4, 0);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), expected);
  EXPECT_EQ(read_all(list, arena), data);
}

// Two lists grow side by side, so their blocks interleave in the arena and
// reading must follow the links; the largest ones cross page boundaries.
TEST(ExpUnrolledLinkedListTest, InterleavedListsRoundTrip) {
  // 8 bytes fill the first block, 24 the first two and 65,528 all of blocks 3 to 15; the size one
  // larger opens another block each time.
  const size_t sizes[] = {1, 7, 8, 9, 24, 25, 65528, 65529, 100000, 3000000};
  for (const size_t size : sizes) {
    MemoryArena arena;
    const std::vector<uint8_t> a = pattern(size, 7);
    const std::vector<uint8_t> b = pattern(size / 3 + 1, 11);
    ExpUnrolledLinkedList la;
    ExpUnrolledLinkedList lb;
    size_t ia = 0;
    size_t ib = 0;
    // Steps run 1, 4, 13, 40, 121, 364, 84 and so on, staying between 1 and 1009, so chunks end at
    // varied places within blocks and the loop keeps advancing. A list that finishes first gets
    // empty appends from then on.
    for (size_t step = 1; ia < a.size() || ib < b.size(); step = step * 3 % 1009 + 1) {
      const size_t na = std::min(step, a.size() - ia);
      la.append(arena, std::span(a).subspan(ia, na));
      ia += na;
      const size_t nb = std::min(step / 2 + 1, b.size() - ib);
      lb.append(arena, std::span(b).subspan(ib, nb));
      ib += nb;
    }
    EXPECT_EQ(read_all(la, arena), a) << size;
    EXPECT_EQ(read_all(lb, arena), b) << size;
    if (size >= 3000000) {
      // Both lists together hold 4,000,001 bytes, more than three pages of 1,048,576 bytes can
      // take.
      EXPECT_GT(arena.num_pages(), 3u);
    }
  }
}

TEST(ExpUnrolledLinkedListTest, HundredThousandBytesFillBlocksUpTo32KiB) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  const std::vector<uint8_t> data = pattern(100000, 3);
  for (const uint8_t byte : data) list.append(arena, {&byte, 1});
  // Blocks 3 to 15 hold 65,528 bytes; blocks 16 and 17 hold 32,768 each.
  EXPECT_EQ(list.block_num, 17u);
  // After block 15, 34,472 bytes remain: 32,768 fill block 16 and 1,704 go into block 17, leaving
  // 31,064 free.
  EXPECT_EQ(list.remaining_cap, 2 * 32768 - (100000 - 65528));
  EXPECT_EQ(read_all(list, arena), data);
}

TEST(ExpUnrolledLinkedListTest, BrokenRecordsPanic) {
  MemoryArena arena;
  ExpUnrolledLinkedList full;
  // remaining_cap is still 0, so the append has to open a block and meets the number limit before
  // it allocates or writes a link.
  full.block_num = std::numeric_limits<uint32_t>::max();
  full.head = Addr(0);
  full.tail = Addr(0);
  const uint8_t byte = 1;
  EXPECT_EQ(panic_message([&] { full.append(arena, {&byte, 1}); }),
            "ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");

  ExpUnrolledLinkedList corrupt;
  corrupt.append(arena, pattern(3, 5));
  // Three bytes leave 5 of the first block's 8 free; 9 is more than the block could ever hold.
  corrupt.remaining_cap = 9;
  // Page 2 does not exist in this arena, so getting the metadata message rather than the arena's
  // own shows that the check runs before the head is read. The address prints as 2 * 1,048,576 + 5
  // = 2097157.
  corrupt.head = Addr::new_addr(2, 5);
  EXPECT_EQ(panic_message([&] { (void)read_all(corrupt, arena); }),
            "ExpUnrolledLinkedList metadata corruption detected: remaining_cap (9) > block_size (8). This "
            "indicates a serious bug, please report! (block_num=3, head=Addr(2097157), tail=Addr(3))");
}

}  // namespace
}  // namespace quillon
