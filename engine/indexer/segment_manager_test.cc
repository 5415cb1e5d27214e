// The registry of a writer's segments: which register a segment is in, what
// a merge finds and where its result goes.
#include "engine/indexer/segment_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "engine/index/segment_meta.h"

namespace quillon {
namespace {

SegmentMeta meta_of(uint32_t max_doc, uint32_t deleted = 0) {
  SegmentMeta meta = SegmentMetaInventory().new_segment_meta(SegmentId::generate_random(), max_doc);
  return deleted == 0 ? meta : meta.with_delete_meta(deleted, 1);
}

SegmentEntry entry_of(const SegmentMeta& meta) { return SegmentEntry{meta, std::nullopt, DeleteQueue().cursor()}; }

std::set<SegmentId> ids_of(const std::vector<SegmentMeta>& metas) {
  std::set<SegmentId> ids;
  for (const SegmentMeta& meta : metas) ids.insert(meta.id());
  return ids;
}

struct Registers {
  std::set<SegmentId> committed;
  std::set<SegmentId> uncommitted;
};

Registers registers(const SegmentManager& manager) {
  auto [committed, uncommitted] = manager.get_mergeable_segments({});
  return {ids_of(committed), ids_of(uncommitted)};
}

TEST(SegmentManagerTest, SegmentsMoveFromUncommittedToCommitted) {
  const SegmentMeta a = meta_of(10);
  const SegmentMeta b = meta_of(20);
  SegmentManager manager({a}, DeleteQueue().cursor());
  EXPECT_EQ(registers(manager).committed, (std::set<SegmentId>{a.id()}));
  EXPECT_TRUE(registers(manager).uncommitted.empty());

  manager.add_segment(entry_of(b));
  EXPECT_EQ(registers(manager).uncommitted, (std::set<SegmentId>{b.id()}));
  // Uncommitted entries come first.
  const std::vector<SegmentEntry> entries = manager.segment_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].segment_id(), b.id());
  EXPECT_EQ(ids_of(manager.committed_segment_metas()), (std::set<SegmentId>{a.id()}));

  manager.commit(entries);
  EXPECT_EQ(registers(manager).committed, (std::set<SegmentId>{a.id(), b.id()}));
  EXPECT_TRUE(registers(manager).uncommitted.empty());

  // Segments in a merge are offered to no other.
  auto [committed, uncommitted] = manager.get_mergeable_segments({a.id()});
  EXPECT_EQ(ids_of(committed), (std::set<SegmentId>{b.id()}));
}

// Only segments whose every document is deleted leave; one with a live
// document stays, and so does everything uncommitted.
TEST(SegmentManagerTest, FullyDeletedCommittedSegmentsAreRemoved) {
  const SegmentMeta live = meta_of(5, 4);
  const SegmentMeta dead = meta_of(5, 5);
  const SegmentMeta empty = meta_of(0);
  const SegmentMeta pending = meta_of(3, 3);
  SegmentManager manager({live, dead, empty}, DeleteQueue().cursor());
  manager.add_segment(entry_of(pending));
  manager.remove_empty_segments();
  EXPECT_EQ(registers(manager).committed, (std::set<SegmentId>{live.id()}));
  EXPECT_EQ(registers(manager).uncommitted, (std::set<SegmentId>{pending.id()}));
}

TEST(SegmentManagerTest, AMergeTakesItsInputsFromOneRegisterAndEndsThere) {
  const SegmentMeta c1 = meta_of(1);
  const SegmentMeta c2 = meta_of(2);
  const SegmentMeta u1 = meta_of(3);
  const SegmentMeta u2 = meta_of(4);
  SegmentManager manager({c1, c2}, DeleteQueue().cursor());
  manager.add_segment(entry_of(u1));
  manager.add_segment(entry_of(u2));

  // Inputs spread over both registers are refused, and nothing changes.
  const auto mixed = manager.start_merge({c1.id(), u1.id()});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(*mixed.error().text(), "Merge operation sent for segments that are not all uncommitted or committed.");

  // Copies in the order of the ids.
  const std::vector<SegmentEntry> inputs = manager.start_merge({u2.id(), u1.id()}).value();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].segment_id(), u2.id());
  EXPECT_EQ(inputs[1].segment_id(), u1.id());

  const SegmentMeta merged = meta_of(7);
  EXPECT_EQ(manager.end_merge({u1.id(), u2.id()}, entry_of(merged)).value(), SegmentsStatus::kUncommitted);
  EXPECT_EQ(registers(manager).uncommitted, (std::set<SegmentId>{merged.id()}));
  EXPECT_EQ(registers(manager).committed, (std::set<SegmentId>{c1.id(), c2.id()}));

  // Inputs with no live document: they leave and nothing takes their place.
  EXPECT_EQ(manager.end_merge({c1.id(), c2.id()}, std::nullopt).value(), SegmentsStatus::kCommitted);
  EXPECT_TRUE(registers(manager).committed.empty());

  // Inputs gone meanwhile: the merged entry is dropped.
  const auto gone = manager.end_merge({c1.id()}, entry_of(meta_of(1)));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(*gone.error().text(), kMergedSegmentsNotFound);
  EXPECT_TRUE(registers(manager).committed.empty());
  EXPECT_EQ(registers(manager).uncommitted, (std::set<SegmentId>{merged.id()}));
}

// A merge chosen among uncommitted segments ends after a commit moved them:
// its result goes to the committed register, where its inputs now are.
TEST(SegmentManagerTest, AMergeWhoseInputsWereCommittedMeanwhileEndsCommitted) {
  const SegmentMeta u1 = meta_of(3);
  const SegmentMeta u2 = meta_of(4);
  SegmentManager manager({}, DeleteQueue().cursor());
  manager.add_segment(entry_of(u1));
  manager.add_segment(entry_of(u2));
  ASSERT_TRUE(manager.start_merge({u1.id(), u2.id()}).ok());
  manager.commit(manager.segment_entries());
  const SegmentMeta merged = meta_of(7);
  EXPECT_EQ(manager.end_merge({u1.id(), u2.id()}, entry_of(merged)).value(), SegmentsStatus::kCommitted);
  EXPECT_EQ(registers(manager).committed, (std::set<SegmentId>{merged.id()}));
}

}  // namespace
}  // namespace quillon
