#include "engine/stacker/memory_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/common/panic.h"
#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;

constexpr uint32_t kPage = MemoryArena::kPageSize;

TEST(AddrTest, LayoutAndRecordForm) {
  const Addr a = Addr::new_addr(2, 5);
  EXPECT_EQ(a.value(), 2097157u);
  EXPECT_EQ(a.page_id(), 2u);
  EXPECT_EQ(a.page_local_addr(), 5u);
  EXPECT_EQ(a.to_string(), "Addr(2097157)");
  EXPECT_EQ(a.offset(3), Addr::new_addr(2, 8));
  EXPECT_EQ(Addr::new_addr(4095, kPage - 2).value(), 0xFFFFFFFEu);

  const Addr null;
  EXPECT_TRUE(null.is_null());
  EXPECT_EQ(null, Addr::null_pointer());
  EXPECT_EQ(null.value(), 0xFFFFFFFFu);
  EXPECT_FALSE(Addr(0).is_null());
}

TEST(MemoryArenaTest, AllocationsStayWithinOnePage) {
  MemoryArena arena;
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(arena.mem_usage(), size_t{kPage});

  EXPECT_EQ(arena.allocate_space(600000), Addr(0));
  // The second run does not fit behind the first and starts a new page.
  EXPECT_EQ(arena.allocate_space(600000), Addr::new_addr(1, 0));
  EXPECT_EQ(arena.allocate_space(100), Addr::new_addr(1, 600000));
  EXPECT_EQ(arena.num_pages(), 2u);
  // Filling a page exactly keeps it; one byte more opens the next.
  EXPECT_EQ(arena.allocate_space(kPage - 600100), Addr::new_addr(1, 600100));
  EXPECT_EQ(arena.allocate_space(0), Addr::new_addr(1, kPage));
  EXPECT_EQ(arena.allocate_space(1), Addr::new_addr(2, 0));
  // A whole page always fits on a fresh one.
  EXPECT_EQ(arena.allocate_space(kPage), Addr::new_addr(3, 0));
  EXPECT_EQ(arena.allocate_space(1), Addr::new_addr(4, 0));
  EXPECT_EQ(arena.num_pages(), 5u);
  EXPECT_EQ(arena.mem_usage(), 5u * kPage);

  MemoryArena fresh;
  EXPECT_EQ(fresh.allocate_space(kPage), Addr(0));
  EXPECT_EQ(fresh.num_pages(), 1u);
}

TEST(MemoryArenaTest, ReadsAndWritesUnalignedValues) {
  struct Packed {
    uint8_t tag;
    uint64_t count;
    uint16_t small;
  };
  MemoryArena arena;
  arena.allocate_space(kPage);
  const Addr a = arena.allocate_space(64).offset(3);
  ASSERT_EQ(a, Addr::new_addr(1, 3));
  // Fresh pages read as zeros.
  EXPECT_EQ(arena.read<uint64_t>(a), 0u);
  EXPECT_EQ(arena.read<uint8_t>(Addr::new_addr(1, kPage - 1)), 0u);

  arena.write_at<uint32_t>(a, 0x11223344u);
  const auto bytes = arena.slice(a, 4);
  EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.end())), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(arena.read<uint32_t>(a), 0x11223344u);

  arena.write_at(a.offset(5), Packed{7, 0x0102030405060708u, 9});
  const Packed back = arena.read<Packed>(a.offset(5));
  EXPECT_EQ(back.tag, 7);
  EXPECT_EQ(back.count, 0x0102030405060708u);
  EXPECT_EQ(back.small, 9);
  EXPECT_EQ(arena.read<uint32_t>(a), 0x11223344u);

  // The last bytes of a page are usable.
  arena.write_at<uint32_t>(Addr::new_addr(1, kPage - 4), 0xAABBCCDDu);
  EXPECT_EQ(arena.read<uint32_t>(Addr::new_addr(1, kPage - 4)), 0xAABBCCDDu);
}

TEST(MemoryArenaTest, OutOfPageAccessAndOversizedRequestsPanic) {
  MemoryArena arena;
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { arena.allocate_space(kPage + 1); },
       "arena allocation of 1048577 bytes exceeds the page size of 1048576 bytes"},
      {[&] { arena.write_at<uint32_t>(Addr(kPage - 3), 1); },
       "arena access at Addr(1048573): 4 bytes would leave the page"},
      {[&] { (void)arena.slice(Addr(10), kPage); }, "arena access at Addr(10): 1048576 bytes would leave the page"},
      {[&] { (void)arena.read<uint8_t>(Addr::new_addr(1, 0)); },
       "arena access at Addr(1048576): page 1 does not exist (the arena has 1 pages)"},
      {[&] { (void)arena.read<uint32_t>(Addr()); },
       "arena access at Addr(4294967295): page 4095 does not exist (the arena has 1 pages)"},
  };
  for (const auto& [f, message] : cases) EXPECT_EQ(panic_message(f), message);
  // Nothing was allocated by the refused request.
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(arena.allocate_space(1), Addr(0));
}

TEST(MemoryArenaTest, The4097thPagePanics) {
  MemoryArena arena;
  // Pages are zero-filled lazily, so 4 GiB of untouched pages cost little.
  for (size_t i = 1; i < MemoryArena::kMaxNumPages; ++i) arena.allocate_space(kPage);
  EXPECT_EQ(arena.num_pages(), 4095u);
  const Addr last = arena.allocate_space(kPage);
  ASSERT_EQ(last, Addr::new_addr(4095, 0));
  arena.write_at<uint8_t>(Addr::new_addr(4095, kPage - 1), 0xAB);
  EXPECT_EQ(arena.read<uint8_t>(Addr::new_addr(4095, kPage - 1)), 0xAB);
  EXPECT_EQ(panic_message([&] { arena.allocate_space(1); }), "assertion failed: page_id < 4096");
  EXPECT_EQ(panic_message([&] { arena.add_page(0); }), "assertion failed: page_id < 4096");
  EXPECT_EQ(arena.num_pages(), 4096u);
}

// Pages after the first share their memory two by two: each is a page of
// its own, zero until written, and survives a move of the arena and a
// release that leaves half of a pair unused.
TEST(MemoryArenaTest, PagesBeyondTheFirstAreIndependentWhereverTheirMemoryComesFrom) {
  MemoryArena arena;
  ASSERT_EQ(arena.allocate_space(8), Addr(0));
  for (uint32_t page = 1; page <= 4; ++page) ASSERT_EQ(arena.allocate_space(kPage), Addr::new_addr(page, 0));
  for (uint32_t page = 0; page <= 4; ++page) {
    EXPECT_EQ(arena.read<uint64_t>(Addr::new_addr(page, 0)), 0u) << page;
    EXPECT_EQ(arena.read<uint64_t>(Addr::new_addr(page, kPage - 8)), 0u) << page;
    arena.write_at<uint64_t>(Addr::new_addr(page, 0), 100 + page);
    arena.write_at<uint64_t>(Addr::new_addr(page, kPage - 8), 200 + page);
  }
  MemoryArena moved = std::move(arena);
  for (uint32_t page = 0; page <= 4; ++page) {
    EXPECT_EQ(moved.read<uint64_t>(Addr::new_addr(page, 0)), 100 + page) << page;
    EXPECT_EQ(moved.read<uint64_t>(Addr::new_addr(page, kPage - 8)), 200 + page) << page;
  }
  // Five pages: the second half of the last pair is not in use yet.
  moved.allocate_space(kPage);
  EXPECT_EQ(moved.num_pages(), 6u);
  moved.release();
  moved.allocate_space(8);
  for (uint32_t page = 1; page <= 3; ++page) {
    ASSERT_EQ(moved.allocate_space(kPage), Addr::new_addr(page, 0));
    EXPECT_EQ(moved.read<uint64_t>(Addr::new_addr(page, kPage - 8)), 0u) << page;
  }
}

TEST(MemoryArenaTest, ReleaseFreesEveryPage) {
  MemoryArena arena;
  arena.allocate_space(kPage);
  arena.allocate_space(kPage);
  EXPECT_EQ(arena.num_pages(), 2u);
  arena.release();
  EXPECT_EQ(arena.num_pages(), 0u);
  EXPECT_EQ(arena.mem_usage(), 0u);
  EXPECT_EQ(panic_message([&] { (void)arena.read<uint8_t>(Addr(0)); }),
            "arena access at Addr(0): page 0 does not exist (the arena has 0 pages)");
  // A released arena starts again from a fresh zeroed page.
  EXPECT_EQ(arena.allocate_space(8), Addr(0));
  EXPECT_EQ(arena.read<uint64_t>(Addr(0)), 0u);
}

}  // namespace
}  // namespace quillon
