// What the segment updater writes into meta.json: the order of segments,
// the segments it drops, and the end of merges that the index changed
// under (a commit of their inputs, deletes committed while they ran).
#include "engine/indexer/segment_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/directory/mmap_directory.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/segment_test_util.h"

namespace quillon {
namespace {

using namespace testing_util;

// Field 0 "id": u64 indexed, stored.
Schema stored_id_schema() {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("id", FieldType::new_u64({.indexed = true, .stored = true})));
  return std::move(builder).build();
}

CompactDoc id_doc(uint64_t id) {
  CompactDoc doc;
  doc.add_field_value(Field(0), OwnedValue::u64(id));
  return doc;
}

void add_and_commit(IndexWriter& writer, std::vector<uint64_t> ids) {
  for (const uint64_t id : ids) ASSERT_TRUE(writer.add_document(id_doc(id)).ok());
  ASSERT_TRUE(writer.commit().ok());
}

std::shared_ptr<const MergePolicy> merge_pairs() {
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 2;
  return policy;
}

// Holds the first merge that has written its segment until release().
class HeldMerge {
 public:
  explicit HeldMerge(IndexWriter& writer) {
    writer.set_merge_written_hook_for_testing([this] {
      if (held_.exchange(true)) return;
      written_.set_value();
      release_future_.wait();
    });
  }
  void wait_written() { written_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  std::atomic<bool> held_{false};
  std::promise<void> written_;
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
};

// Largest first: the searcher's segment order follows meta.json.
TEST(SegmentUpdaterTest, MetaJsonListsTheLargestSegmentsFirst) {
  TempFolder folder;
  const Index index = create_index(folder, stored_id_schema());
  auto writer = IndexWriter::create(index, 1, 16'000'000).value();
  add_and_commit(*writer, {0, 1, 2});
  add_and_commit(*writer, {3, 4, 5, 6, 7});
  add_and_commit(*writer, {8});
  std::vector<uint32_t> sizes;
  const IndexMeta meta = index.load_metas().value();
  for (const SegmentMeta& segment : meta.segments) sizes.push_back(segment.max_doc());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{5, 3, 1}));
}

TEST(SegmentUpdaterTest, ASegmentWhoseEveryDocumentIsDeletedLeavesAtTheCommit) {
  TempFolder folder;
  const Index index = create_index(folder, stored_id_schema());
  auto writer = IndexWriter::create(index, 1, 16'000'000).value();
  add_and_commit(*writer, {0, 1});
  add_and_commit(*writer, {2});
  std::set<std::filesystem::path> gone_files;
  {
    // A meta held anywhere in the process keeps its files: only names here.
    const IndexMeta before = index.load_metas().value();
    ASSERT_EQ(before.segments.size(), 2u);
    ASSERT_EQ(before.segments[0].max_doc(), 2u);
    gone_files = before.segments[0].list_files();
  }
  ASSERT_TRUE(writer->delete_term(Term::from_u64(Field(0), 0)).ok());
  ASSERT_TRUE(writer->delete_term(Term::from_u64(Field(0), 1)).ok());
  ASSERT_TRUE(writer->commit().ok());
  const IndexMeta after = index.load_metas().value();
  ASSERT_EQ(after.segments.size(), 1u);
  EXPECT_EQ(after.segments[0].max_doc(), 1u);
  EXPECT_EQ(committed_u64s(index), (std::vector<uint64_t>{2}));
  // And its files with it.
  for (const auto& file : gone_files) EXPECT_FALSE(std::filesystem::exists(folder.path() / file)) << file;
}

// Two segments built before a commit start a merge of uncommitted
// segments; the commit makes them committed while it runs. The merged
// segment replaces them in meta.json at once, under the commit's stamp.
TEST(SegmentUpdaterTest, AMergeWhoseInputsWereCommittedMeanwhileIsWrittenAtOnce) {
  TempFolder folder;
  const Index index = create_index(folder, stored_id_schema());
  // So small a budget that every document is a segment of its own.
  auto writer = IndexWriter::create(index, 1, 1'100'000).value();
  writer->set_merge_policy(merge_pairs());
  HeldMerge held(*writer);
  ASSERT_TRUE(writer->add_document(id_doc(0)).ok());
  ASSERT_TRUE(writer->add_document(id_doc(1)).ok());
  held.wait_written();
  const Opstamp commit = writer->commit().value();
  EXPECT_EQ(index.load_metas().value().segments.size(), 2u);
  held.release();
  writer->wait_merging_threads();
  const IndexMeta meta = index.load_metas().value();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 2u);
  EXPECT_EQ(meta.opstamp, commit);
  EXPECT_EQ(committed_u64s(index), (std::vector<uint64_t>{0, 1}));
}

// A delete committed while a merge of committed segments runs reaches the
// merged segment when the merge ends; without it the document would come
// back.
TEST(SegmentUpdaterTest, DeletesCommittedDuringAMergeReachTheMergedSegment) {
  TempFolder folder;
  const Index index = create_index(folder, stored_id_schema());
  auto writer = IndexWriter::create(index, 1, 16'000'000).value();
  add_and_commit(*writer, {0, 1});
  writer->set_merge_policy(merge_pairs());
  HeldMerge held(*writer);
  add_and_commit(*writer, {2, 3});
  held.wait_written();
  ASSERT_TRUE(writer->delete_term(Term::from_u64(Field(0), 0)).ok());
  const Opstamp commit = writer->commit().value();
  EXPECT_EQ(committed_u64s(index), (std::vector<uint64_t>{1, 2, 3}));
  held.release();
  writer->wait_merging_threads();
  const IndexMeta meta = index.load_metas().value();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 4u);
  EXPECT_EQ(meta.segments[0].num_deleted_docs(), 1u);
  EXPECT_EQ(meta.opstamp, commit);
  EXPECT_EQ(committed_u64s(index), (std::vector<uint64_t>{1, 2, 3}));
  // It stays deleted for the next writer too.
  writer.reset();
  EXPECT_EQ(committed_u64s(Index::open(MmapDirectory::open(folder.path()).value()).value()),
            (std::vector<uint64_t>{1, 2, 3}));
}

// A wait for merges can be called off from another thread (the program
// closing): it returns at once, the merge still running, and the writer's
// drop calls the merge off; the committed documents are all there.
TEST(SegmentUpdaterTest, AWaitForMergesCanBeCalledOff) {
  TempFolder folder;
  const Index index = create_index(folder, stored_id_schema());
  auto writer = IndexWriter::create(index, 1, 16'000'000).value();
  EXPECT_TRUE(writer->wait_merging_threads(std::stop_token()));
  add_and_commit(*writer, {0, 1});
  writer->set_merge_policy(merge_pairs());
  HeldMerge held(*writer);
  add_and_commit(*writer, {2, 3});
  held.wait_written();
  std::stop_source stop;
  std::thread closer([&] { stop.request_stop(); });
  EXPECT_FALSE(writer->wait_merging_threads(stop.get_token()));
  closer.join();
  // Called off before the wait: no wait at all.
  EXPECT_FALSE(writer->wait_merging_threads(stop.get_token()));
  held.release();
  writer.reset();
  EXPECT_EQ(committed_u64s(Index::open(MmapDirectory::open(folder.path()).value()).value()),
            (std::vector<uint64_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace quillon
