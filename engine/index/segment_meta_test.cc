/*
 * Checks the file names derived from a meta, the making of changed metas, and which metas an
 * inventory lists. The listing tests work by holding and dropping handles: a meta must appear
 * exactly as long as some handle on it exists, whatever sweeps the registry has run. The last test
 * registers and lists from several threads at once and compares the survivors after joining them.
 */
#include "engine/index/segment_meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/common/thread.h"

namespace quillon {
namespace {

using testing_util::panic_message;

// The id is given with hyphens, while the file names expected below carry the same 32 digits
// without them.
SegmentId sample_id() {
  return SegmentId::from_uuid_string("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
}

// Duplicate ids collapse in the set, so a test that must rule out a meta being listed twice has to
// compare the size of the listing as well.
std::set<SegmentId> ids_of(const std::vector<SegmentMeta>& metas) {
  std::set<SegmentId> ids;
  for (const SegmentMeta& meta : metas) ids.insert(meta.id());
  return ids;
}

TEST(SegmentMetaTest, RelativePathOfEveryComponent) {
  SegmentMetaInventory inventory;
  const SegmentMeta plain = inventory.new_segment_meta(sample_id(), 1200);
  // Both metas have the same id, so only the name of the delete file may differ between them:
  // ".0.del" without a DeleteMeta, ".1345.del" with this one.
  const SegmentMeta deleted = plain.with_delete_meta(3, 1345);
  struct Case {
    SegmentComponent component;
    const char* plain;
    const char* deleted;
  };
  const Case cases[] = {
      {SegmentComponent::kPostings, "67e5504410b1426f9247bb680e5fe0c8.idx", "67e5504410b1426f9247bb680e5fe0c8.idx"},
      {SegmentComponent::kPositions, "67e5504410b1426f9247bb680e5fe0c8.pos", "67e5504410b1426f9247bb680e5fe0c8.pos"},
      {SegmentComponent::kFastFields, "67e5504410b1426f9247bb680e5fe0c8.fast",
       "67e5504410b1426f9247bb680e5fe0c8.fast"},
      {SegmentComponent::kFieldNorms, "67e5504410b1426f9247bb680e5fe0c8.fieldnorm",
       "67e5504410b1426f9247bb680e5fe0c8.fieldnorm"},
      {SegmentComponent::kTerms, "67e5504410b1426f9247bb680e5fe0c8.term", "67e5504410b1426f9247bb680e5fe0c8.term"},
      {SegmentComponent::kStore, "67e5504410b1426f9247bb680e5fe0c8.store",
       "67e5504410b1426f9247bb680e5fe0c8.store"},
      {SegmentComponent::kDelete, "67e5504410b1426f9247bb680e5fe0c8.0.del",
       "67e5504410b1426f9247bb680e5fe0c8.1345.del"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain.relative_path(c.component), c.plain);
    EXPECT_EQ(deleted.relative_path(c.component), c.deleted);
  }
  const std::set<std::filesystem::path> files = deleted.list_files();
  // Equal names would merge in the set, so a size of 7 also shows that no two components share a
  // file.
  EXPECT_EQ(files.size(), 7u);
  for (const Case& c : cases) EXPECT_TRUE(files.contains(c.deleted)) << c.deleted;
}

TEST(SegmentMetaTest, WithDeleteMetaMakesANewRegisteredMeta) {
  SegmentMetaInventory inventory;
  const SegmentMeta original = inventory.new_segment_meta(sample_id(), 10);
  EXPECT_EQ(original.deletes(), std::nullopt);
  EXPECT_EQ(original.num_deleted_docs(), 0u);
  EXPECT_EQ(original.num_docs(), 10u);
  EXPECT_FALSE(original.has_deletes());

  const SegmentMeta changed = original.with_delete_meta(4, 77);
  EXPECT_EQ(changed.id(), original.id());
  EXPECT_EQ(changed.max_doc(), 10u);
  EXPECT_EQ(changed.deletes(), (DeleteMeta{4, 77}));
  EXPECT_EQ(changed.num_deleted_docs(), 4u);
  EXPECT_EQ(changed.num_docs(), 6u);
  EXPECT_EQ(changed.delete_opstamp(), 77u);
  EXPECT_TRUE(changed.has_deletes());
  // The original is left as it was, and both are listed.
  EXPECT_EQ(original.deletes(), std::nullopt);
  const std::vector<SegmentMeta> listed = inventory.all();
  ASSERT_EQ(listed.size(), 2u);
  // Index 1 is the changed meta because the listing follows registration order and the original
  // was registered first.
  EXPECT_EQ(listed[1].deletes(), (DeleteMeta{4, 77}));

  // Every document deleted is still allowed; one more is not.
  EXPECT_EQ(original.with_delete_meta(10, 78).num_docs(), 0u);
  // The count is checked before track is called, so the refused meta never reaches the registry.
  EXPECT_EQ(panic_message([&] { (void)original.with_delete_meta(11, 79); }),
            "There cannot be more deleted docs than there are docs.");
}

TEST(SegmentMetaTest, InventoryListsExactlyTheLiveMetas) {
  SegmentMetaInventory inventory;
  const SegmentMetaInventory shared = inventory;
  std::vector<std::optional<SegmentMeta>> held;
  std::vector<SegmentId> ids;
  // Enough registrations to go through several sweeps of dead entries.
  for (int i = 0; i < 100; ++i) {
    // ids[i] stays known after held[i] is emptied. The first sweep comes at i = 16: of the 16
    // entries the six with i divisible by 3 are dead, ten stay, and the next sweep is due at 20
    // entries.
    ids.push_back(SegmentId::generate_random());
    held.emplace_back(inventory.new_segment_meta(ids.back(), static_cast<uint32_t>(i)));
    // Drop every third right away, and every other one of the rest later.
    if (i % 3 == 0) held.back().reset();
  }
  for (size_t i = 0; i < held.size(); ++i) {
    if (i % 3 == 1) held[i].reset();
  }
  std::vector<SegmentId> expected;
  for (size_t i = 0; i < held.size(); ++i) {
    // What remains are the indexes with remainder 2, from 2 to 98, so 33 ids in registration
    // order.
    if (held[i]) expected.push_back(ids[i]);
  }
  {
    // Copies share one registry; the order is that of registration.
    std::vector<SegmentId> listed_ids;
    for (const SegmentMeta& meta : shared.all()) listed_ids.push_back(meta.id());
    EXPECT_EQ(listed_ids, expected);
  }

  // A copy of a handle keeps the meta listed.
  std::optional<SegmentMeta> copy = *held[2];
  // Index 2 is one of the survivors; from here on only the copy owns its meta.
  held[2].reset();
  EXPECT_TRUE(ids_of(inventory.all()).contains(ids[2]));
  copy.reset();
  EXPECT_FALSE(ids_of(inventory.all()).contains(ids[2]));

  // Handles from a listing keep their metas alive on their own.
  const std::vector<SegmentMeta> listed = inventory.all();
  // This drops the original handles, which leaves the listing as the sole owner of the metas.
  held.clear();
  EXPECT_EQ(inventory.all().size(), listed.size());
  // One fewer than expected, 32, because the meta at index 2 has been dropped since that list was
  // made.
  EXPECT_EQ(listed.size(), expected.size() - 1);
}

TEST(SegmentMetaTest, InventoriesAreSeparate) {
  SegmentMetaInventory a;
  SegmentMetaInventory b;
  const SegmentMeta meta = a.new_segment_meta(sample_id(), 1);
  // The new meta goes to the inventory carried by the handle, so `a` lists two metas although it
  // is not named here.
  const SegmentMeta changed = meta.with_delete_meta(1, 2);
  EXPECT_EQ(a.all().size(), 2u);
  EXPECT_TRUE(b.all().empty());
}

TEST(SegmentMetaTest, ConcurrentRegistrationsAreAllListed) {
  SegmentMetaInventory inventory;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Sized before the threads start: each thread appends only to its own element, and the outer
  // vector never reallocates under them, so no lock is needed.
  std::vector<std::vector<SegmentMeta>> kept(kThreads);
  std::vector<JoinHandle> handles;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes t while the thread runs.
    handles.push_back(spawn_thread("inventory-" + std::to_string(t), [&, t] {
                        for (int i = 0; i < kPerThread; ++i) {
                          SegmentMeta meta = inventory.new_segment_meta(SegmentId::generate_random(), 1);
                          // Keep half; the others die at once and get swept.
                          if (i % 2 == 0) kept[t].push_back(meta);
                          (void)inventory.all();
                        }
                      }).value());
  }
  // The joins must come before kept is read below, since the threads write to it without a lock.
  for (JoinHandle& handle : handles) EXPECT_TRUE(handle.join());
  std::set<SegmentId> expected;
  for (const auto& metas : kept) {
    for (const SegmentMeta& meta : metas) expected.insert(meta.id());
  }
  EXPECT_EQ(ids_of(inventory.all()), expected);
  // Each thread keeps the 100 even values of i, so 400 metas should be alive. The set comparison
  // above would not notice one listed twice; the size does.
  EXPECT_EQ(inventory.all().size(), expected.size());
}

}  // namespace
}  // namespace quillon
