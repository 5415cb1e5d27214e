#include "engine/indexer/index_writer.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/directory/mmap_directory.h"
#include "engine/directory/testing/faulty_directory.h"
#include "engine/indexer/segment_test_util.h"

namespace quillon {
namespace {

using namespace testing_util;

// Field 0 "id": u64 indexed, stored, fast; field 1 "body": text with
// positions, stored; field 2 "size": u64 stored only (neither indexed nor
// fast, so no term of it can be looked up).
Schema writer_schema() {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("id", FieldType::new_u64({.indexed = true, .fast = true, .stored = true})));
  TextOptions body;
  body.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  body.stored = true;
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  builder.add_field(FieldEntry("size", FieldType::new_u64({.stored = true})));
  return std::move(builder).build();
}

CompactDoc doc_with_id(uint64_t id, const std::string& body = "some text") {
  CompactDoc doc;
  doc.add_field_value(Field(0), OwnedValue::u64(id));
  doc.add_field_value(Field(1), OwnedValue::str(body));
  return doc;
}

Index reopen(const TempFolder& folder) {
  return Index::open(MmapDirectory::open(folder.path()).value()).value();
}

// Each fault-injection step starts from a copy of one prepared index.
void copy_index(const TempFolder& from, const TempFolder& to) {
  std::filesystem::copy(from.path(), to.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

// A copy of `base` in `folder`, opened through a directory whose writes
// fail as `plan` says.
struct FaultyCopy {
  std::shared_ptr<FaultyDirectory::Plan> plan;
  const FaultyDirectory* fault;
  Index index;
};

FaultyCopy open_faulty_copy(const TempFolder& base, const TempFolder& folder,
                            std::shared_ptr<FaultyDirectory::Plan> plan = std::make_shared<FaultyDirectory::Plan>()) {
  copy_index(base, folder);
  auto faulty = std::make_unique<FaultyDirectory>(
      std::make_unique<MmapDirectory>(MmapDirectory::open(folder.path()).value()), plan);
  const FaultyDirectory* fault = faulty.get();
  return FaultyCopy{std::move(plan), fault, Index::open(std::move(faulty)).value()};
}

TEST(IndexWriterTest, ZeroThreadsIsAnError) {
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  const auto writer = IndexWriter::create(index, 0, 16'000'000);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().kind(), QuillonError::Kind::kInvalidArgument);
  // Nothing was taken: the lock is free.
  EXPECT_TRUE(IndexWriter::create(index, 1, 16'000'000).ok());
}

TEST(IndexWriterTest, OnlyOneWriterAtATime) {
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  auto first = IndexWriter::create(index, 1, 16'000'000);
  ASSERT_TRUE(first.ok());
  const auto second = IndexWriter::create(reopen(folder), 1, 16'000'000);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), QuillonError::Kind::kLockFailure);
  const std::string message =
      "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
      "`IndexWriter` working on this `Directory`, in this process or in a different process.";
  EXPECT_EQ(message.size(), 184u);
  EXPECT_NE(second.error().to_string().find(message), std::string::npos) << second.error().to_string();
  first->reset();
  EXPECT_TRUE(IndexWriter::create(index, 1, 16'000'000).ok());
}

// Stamps: delete 0, adds 1 and 2, the segment's merge decision 3, the
// commit 4; the next writer starts at 4.
TEST(IndexWriterTest, OperationStamps) {
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  {
    auto writer = IndexWriter::create(index, 1, 16'000'000).value();
    EXPECT_EQ(writer->delete_term(Term::from_u64(Field(0), 5)).value(), 0u);
    EXPECT_EQ(writer->add_document(doc_with_id(1)).value(), 1u);
    EXPECT_EQ(writer->add_document(doc_with_id(2)).value(), 2u);
    EXPECT_EQ(writer->commit().value(), 4u);
    EXPECT_EQ(index.load_metas().value().opstamp, 4u);
  }
  auto writer = IndexWriter::create(index, 1, 16'000'000).value();
  EXPECT_EQ(writer->peek_opstamp(), 4u);
  // A commit with nothing queued still takes a stamp and writes meta.json.
  EXPECT_EQ(writer->commit().value(), 4u);
  EXPECT_EQ(writer->commit().value(), 6u);
  EXPECT_EQ(index.load_metas().value().opstamp, 6u);
  EXPECT_EQ(committed_u64s(index), (std::vector<uint64_t>{1, 2}));
}

TEST(IndexWriterTest, DeletingByAFieldThatIsNotIndexedIsAnError) {
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  auto writer = IndexWriter::create(index, 1, 16'000'000).value();
  const auto deleted = writer->delete_term(Term::from_u64(Field(2), 1));
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().kind(), QuillonError::Kind::kSchemaError);
  EXPECT_EQ(writer->peek_opstamp(), 0u);
}

TEST(IndexWriterTest, DeletesApplyToOlderDocumentsOnly) {
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  auto writer = IndexWriter::create(index, 2, 32'000'000).value();
  for (uint64_t id = 0; id < 10; ++id) ASSERT_TRUE(writer->add_document(doc_with_id(id)).ok());
  ASSERT_TRUE(writer->delete_term(Term::from_u64(Field(0), 3)).ok());
  // Added again after the delete: stays.
  ASSERT_TRUE(writer->add_document(doc_with_id(3, "again")).ok());
  ASSERT_TRUE(writer->delete_term(Term::from_u64(Field(0), 7)).ok());
  ASSERT_TRUE(writer->commit().ok());
  EXPECT_EQ(committed_u64s(index), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 8, 9}));
  // A delete committed later reaches committed segments.
  ASSERT_TRUE(writer->delete_term(Term::from_u64(Field(0), 0)).ok());
  ASSERT_TRUE(writer->commit().ok());
  EXPECT_EQ(committed_u64s(index), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 8, 9}));
}

TEST(IndexWriterTest, RefusedDocumentsAreReportedAndSkipped) {
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  auto writer = IndexWriter::create(index, 1, 16'000'000).value();
  std::mutex mutex;
  std::vector<std::string> reported;
  writer->set_background_error_handler([&](const QuillonError& error) {
    std::lock_guard lock(mutex);
    reported.push_back(error.to_string());
  });
  ASSERT_TRUE(writer->add_document(doc_with_id(1)).ok());
  CompactDoc wrong;
  wrong.add_field_value(Field(0), OwnedValue::str("not a number"));
  ASSERT_TRUE(writer->add_document(std::move(wrong)).ok());
  ASSERT_TRUE(writer->add_document(doc_with_id(2)).ok());
  ASSERT_TRUE(writer->commit().ok());
  EXPECT_EQ(committed_u64s(index), (std::vector<uint64_t>{1, 2}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("Expected a U64 for field \"id\""), std::string::npos) << reported[0];
}

// A thread that fails kills the writer: documents are refused, the commit
// returns the thread's error, and the writer stays unusable afterwards.
TEST(IndexWriterTest, AFailedThreadBreaksTheWriter) {
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  // Too small for a segment writer: the thread fails at its first document.
  auto writer = IndexWriter::create(index, 1, 20'000).value();
  ASSERT_TRUE(writer->add_document(doc_with_id(1)).ok());
  Result<Opstamp> added = Opstamp{0};
  for (int i = 0; i < 1000 && added.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    added = writer->add_document(doc_with_id(2));
  }
  // Refused with the thread's own error, the one the commit returns.
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().kind(), QuillonError::Kind::kInvalidArgument);
  const auto committed = writer->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().to_string(), added.error().to_string());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(writer->add_document(doc_with_id(3)).error().to_string(), committed.error().to_string());
    EXPECT_EQ(writer->commit().error().to_string(), committed.error().to_string());
  }
  EXPECT_EQ(index.load_metas().value().opstamp, 0u);
}

TEST(IndexWriterTest, DroppingWithoutCommitKeepsTheLastCommit) {
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  {
    auto writer = IndexWriter::create(index, 2, 32'000'000).value();
    ASSERT_TRUE(writer->add_document(doc_with_id(1)).ok());
    ASSERT_TRUE(writer->commit().ok());
    for (uint64_t id = 2; id < 200; ++id) ASSERT_TRUE(writer->add_document(doc_with_id(id)).ok());
  }
  EXPECT_EQ(committed_u64s(index), (std::vector<uint64_t>{1}));
  // The uncommitted segments' files are gone with the writer.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    files.insert(entry.path().filename().string());
  }
  std::set<std::string> expected = {"meta.json", ".managed.json", ".quillon-writer.lock", ".quillon-meta.lock"};
  const IndexMeta committed_meta = index.load_metas().value();
  for (const SegmentMeta& segment : committed_meta.segments) {
    for (const auto& file : segment.list_files()) {
      if (std::filesystem::exists(folder.path() / file)) expected.insert(file.string());
    }
  }
  EXPECT_EQ(files, expected);
  // And the lock is free.
  EXPECT_TRUE(IndexWriter::create(index, 1, 16'000'000).ok());
}

// Once a writer is dropped none of its threads runs any more, merges
// included, so nothing of it can write into the folder the next writer owns.
TEST(IndexWriterTest, DroppingStopsEveryThreadOfTheWriter) {
  auto writer_threads = [] {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("merge_thread_") || name.starts_with("segment_update") ||
          name.starts_with("thrd-quillon-in")) {
        ++count;
      }
    }
    return count;
  };
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  {
    auto writer = IndexWriter::create(index, 2, 32'000'000).value();
    auto policy = std::make_shared<LogMergePolicy>();
    policy->min_num_segments = 2;
    writer->set_merge_policy(policy);
    for (int round = 0; round < 4; ++round) {
      for (uint64_t id = 0; id < 50; ++id) ASSERT_TRUE(writer->add_document(doc_with_id(round * 100 + id)).ok());
      ASSERT_TRUE(writer->commit().ok());
    }
    EXPECT_GT(writer_threads(), 0);
  }
  EXPECT_EQ(writer_threads(), 0);
  EXPECT_EQ(committed_u64s(reopen(folder)).size(), 200u);
  EXPECT_TRUE(IndexWriter::create(index, 1, 16'000'000).ok());
}

// A writer that stopped without committing may have written a delete file
// whose name (segment id and stamp) the next writer, starting from the same
// committed stamp, would choose again.
TEST(IndexWriterTest, StaleFilesOfAStoppedWriterCannotCollide) {
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  {
    auto writer = IndexWriter::create(index, 1, 16'000'000).value();
    for (uint64_t id = 0; id < 3; ++id) ASSERT_TRUE(writer->add_document(doc_with_id(id)).ok());
    ASSERT_TRUE(writer->commit().ok());
  }
  const IndexMeta meta = index.load_metas().value();
  ASSERT_EQ(meta.segments.size(), 1u);
  // The next writer deletes (stamp = meta.opstamp) and commits (stamp + 1):
  // its delete file would be named with stamp + 1. A crashed writer left one.
  {
    // Its meta lives only in the process that wrote the file.
    const std::filesystem::path stale_path =
        meta.segments[0].with_delete_meta(3, meta.opstamp + 1).relative_path(SegmentComponent::kDelete);
    Index writer_side = index;
    WritePtr stale = writer_side.directory_mut().open_write(stale_path).value();
    ASSERT_TRUE(stale.write_all(std::string_view("stale bytes")).ok());
    ASSERT_TRUE(stale.terminate().ok());
  }
  auto writer = IndexWriter::create(index, 1, 16'000'000).value();
  ASSERT_TRUE(writer->delete_term(Term::from_u64(Field(0), 1)).ok());
  const auto committed = writer->commit();
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  EXPECT_EQ(committed_u64s(index), (std::vector<uint64_t>{0, 2}));
}

// Writes fail at step 1, 2, ... of a commit (and of the merges it starts):
// every failure surfaces as an error, and the index always reopens at the
// last good commit or the new one, never anything else.
TEST(IndexWriterTest, FaultsDuringCommitLoseNothingCommitted) {
  TempFolder base;
  {
    const Index index = create_index(base, writer_schema());
    auto writer = IndexWriter::create(index, 1, 16'000'000).value();
    for (uint64_t id = 0; id < 5; ++id) ASSERT_TRUE(writer->add_document(doc_with_id(id)).ok());
    ASSERT_TRUE(writer->commit().ok());
  }
  int64_t step = 1;
  for (; step < 400; ++step) {
    TempFolder folder;
    const auto [plan, fault, index] = open_faulty_copy(base, folder);
    bool committed = false;
    {
      auto writer = IndexWriter::create(index, 1, 16'000'000).value();
      ASSERT_TRUE(writer->delete_term(Term::from_u64(Field(0), 0)).ok());
      for (uint64_t id = 5; id < 8; ++id) ASSERT_TRUE(writer->add_document(doc_with_id(id)).ok());
      fault->fail_at(step, /*persistent=*/step % 2 == 0);
      committed = writer->commit().ok();
      fault->disarm();
    }
    const std::vector<uint64_t> ids = committed_u64s(reopen(folder));
    if (committed) {
      EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7})) << step;
    } else {
      EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3, 4})) << step;
    }
    if (plan->fired == 0) break;
  }
  // The loop ran out of faults before running out of steps.
  EXPECT_LT(step, 400);
}

// Writes fail at step 1, 2, ... of background merges: the failures reach the
// background error handler, the writer goes on, and every committed document
// stays.
TEST(IndexWriterTest, FaultsDuringMergesAreReportedAndLoseNothing) {
  // Three commits, three segments (the default policy merges none), and a
  // committed delete; each step starts from a copy of this index.
  TempFolder base;
  {
    const Index index = create_index(base, writer_schema());
    auto writer = IndexWriter::create(index, 1, 16'000'000).value();
    for (uint64_t id = 0; id < 6; ++id) {
      ASSERT_TRUE(writer->add_document(doc_with_id(id)).ok());
      if (id % 2 == 1) {
        ASSERT_TRUE(writer->commit().ok());
      }
    }
    ASSERT_TRUE(writer->delete_term(Term::from_u64(Field(0), 2)).ok());
    ASSERT_TRUE(writer->commit().ok());
  }
  int64_t step = 1;
  for (; step < 400; ++step) {
    TempFolder folder;
    const auto [plan, fault, index] = open_faulty_copy(base, folder);
    std::atomic<int> reported{0};
    {
      auto writer = IndexWriter::create(index, 1, 16'000'000).value();
      writer->set_background_error_handler([&](const QuillonError&) { ++reported; });
      auto policy = std::make_shared<LogMergePolicy>();
      policy->min_num_segments = 2;
      writer->set_merge_policy(policy);
      fault->fail_at(step, /*persistent=*/step % 2 == 1);
      // The commit's merge consideration starts the merge of the three.
      const bool committed = writer->commit().ok();
      writer->wait_merging_threads();
      fault->disarm();
      if (committed && plan->fired > 0) {
        EXPECT_GT(reported.load(), 0) << step;
      }
    }
    EXPECT_EQ(committed_u64s(reopen(folder)), (std::vector<uint64_t>{0, 1, 3, 4, 5})) << step;
    if (plan->fired == 0) {
      // Without a fault the merge ran to its end: one segment is left.
      EXPECT_EQ(reopen(folder).load_metas().value().segments.size(), 1u);
      break;
    }
  }
  EXPECT_LT(step, 400);
}

// ---- Reproducible mode ----

// A corpus whose documents differ in length and words, the same for every
// seed-less call: segments cut by memory then fall at various documents.
std::vector<std::string> generated_bodies(size_t count) {
  std::vector<std::string> bodies;
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (size_t i = 0; i < count; ++i) {
    std::string body;
    const size_t words = 20 + next() % 2000;
    for (size_t w = 0; w < words; ++w) body += "w" + std::to_string(next() % 20000) + " ";
    bodies.push_back(std::move(body));
  }
  return bodies;
}

struct BuildOutcome {
  // max_doc of each segment, largest first (meta.json's order).
  std::vector<uint32_t> segments;
  std::vector<SegmentMeta> metas;
};

// One build of `bodies` in two commits on four threads, its timing shaken
// by `seed`: pauses of up to 2 ms in the merges and between the documents.
// `merge_delay`: arrivals per thread from a merge's start to its place.
BuildOutcome reproducible_build(const std::vector<std::string>& bodies,
                                const std::shared_ptr<const LogMergePolicy>& policy, uint64_t merge_delay,
                                uint32_t seed) {
  TempFolder folder;
  const Index index = create_index(folder, writer_schema());
  {
    // The application's shares: a fresh segment writer takes all but some
    // 1.4 MB of them, so the threads cut many segments by memory.
    auto writer = IndexWriter::create(index, 4, 4 * 16'000'000, IndexWriterOptions{.reproducible = true}).value();
    writer->set_merge_policy(policy);
    writer->set_merge_delay_for_testing(merge_delay);
    std::mt19937 merge_random(seed);
    std::mutex merge_random_mutex;
    writer->set_merge_written_hook_for_testing([&] {
      uint32_t pause = 0;
      {
        std::lock_guard lock(merge_random_mutex);
        pause = merge_random() % 2000;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
    });
    std::mt19937 add_random(seed + 1);
    for (size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_TRUE(writer->add_document(doc_with_id(i, bodies[i])).ok());
      if (seed != 0 && add_random() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (i + 1 == bodies.size() / 3) {
        EXPECT_TRUE(writer->commit().ok());
      }
    }
    EXPECT_TRUE(writer->commit().ok());
    writer->wait_merging_threads();
  }
  BuildOutcome outcome;
  outcome.metas = index.load_metas().value().segments;
  for (const SegmentMeta& meta : outcome.metas) outcome.segments.push_back(meta.max_doc());
  return outcome;
}

// The same documents end in the same segments, run after run, whatever the
// timing of the threads and merges; and the end of a build is where the log
// merge policy stops: it proposes no merge of what is left, so every level
// holds fewer than min_num_segments segments. Merges take their place one
// arrival per thread after they start (so that many are placed between the
// commits of this small build) or at the commits.
TEST(IndexWriterTest, AReproducibleBuildEndsInTheSameSegmentsWhateverTheTiming) {
  const std::vector<std::string> bodies = generated_bodies(2400);
  // Levels from 1 document up, so that a build of this size has several.
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 4;
  policy->min_layer_size = 1;
  for (const uint64_t merge_delay : {uint64_t{1}, uint64_t{1000}}) {
    SCOPED_TRACE(merge_delay);
    const BuildOutcome first = reproducible_build(bodies, policy, merge_delay, 0);
    uint64_t total = 0;
    for (const uint32_t docs : first.segments) total += docs;
    EXPECT_EQ(total, bodies.size());
    EXPECT_GT(first.segments.size(), 1u);
    EXPECT_TRUE(policy->compute_merge_candidates(first.metas).empty());
    for (const uint32_t seed : {1u, 2u}) {
      const BuildOutcome again = reproducible_build(bodies, policy, merge_delay, seed);
      EXPECT_EQ(again.segments, first.segments) << "seed " << seed;
      EXPECT_TRUE(policy->compute_merge_candidates(again.metas).empty()) << "seed " << seed;
    }
  }
}

// Reproducible mode, writes failing at step 1, 2, ... while segments are
// built, merged in rounds and committed: a failed merge ends its round like
// any other, so the commit waiting for the round answers (it never hangs),
// and the index reopens at the last good commit or the new one.
TEST(IndexWriterTest, FaultsInAReproducibleBuildEndTheirRoundAndLoseNothingCommitted) {
  TempFolder base;
  {
    const Index index = create_index(base, writer_schema());
    auto writer = IndexWriter::create(index, 1, 16'000'000).value();
    for (uint64_t id = 0; id < 5; ++id) ASSERT_TRUE(writer->add_document(doc_with_id(id)).ok());
    ASSERT_TRUE(writer->commit().ok());
  }
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 2;
  int64_t step = 1;
  for (; step < 2000; ++step) {
    TempFolder folder;
    const auto [plan, fault, index] = open_faulty_copy(base, folder);
    bool committed = false;
    {
      // So small a share that every document is a segment of its own, and
      // merges start while documents still come.
      auto writer = IndexWriter::create(index, 2, 2 * 1'100'000, IndexWriterOptions{.reproducible = true}).value();
      writer->set_background_error_handler([](const QuillonError&) {});
      writer->set_merge_policy(policy);
      fault->fail_at(step, /*persistent=*/step % 2 == 0);
      bool added = true;
      for (uint64_t id = 5; id < 8 && added; ++id) added = writer->add_document(doc_with_id(id)).ok();
      committed = added && writer->commit().ok();
      writer->wait_merging_threads();
      fault->disarm();
    }
    const std::vector<uint64_t> ids = committed_u64s(reopen(folder));
    if (committed) {
      EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7})) << step;
    } else {
      EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3, 4})) << step;
    }
    if (plan->fired == 0) break;
  }
  EXPECT_LT(step, 2000);
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// Field 0 "id": u64 indexed, stored; field 1 "body": Chinese text cut by
// the segmenter, with positions, stored.
Schema chinese_schema() {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("id", FieldType::new_u64({.indexed = true, .stored = true})));
  TextOptions body;
  body.indexing =
      TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions, .tokenizer = TokenizerName("jieba")};
  body.stored = true;
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  return std::move(builder).build();
}

CompactDoc chinese_doc(uint64_t id) {
  std::string body;
  for (int i = 0; i < 8; ++i) body += "我们在北京的清华大学研究中文分词和全文检索，第" + std::to_string(id + i) + "章。";
  CompactDoc doc;
  doc.add_field_value(Field(0), OwnedValue::u64(id));
  doc.add_field_value(Field(1), OwnedValue::str(body));
  return doc;
}

// The disk fills up at write 1, 2, ... of an update of Chinese documents
// on two indexing threads, and stays full through the writer's release:
// every error is the disk-full one (never a crash or another thread's
// text), and the index reopens at its last commit or the new one.
TEST(IndexWriterTest, AFullDiskIsReportedAsSuchAndLosesNoCommit) {
  constexpr uint64_t kCommitted = 5;
  constexpr uint64_t kAdded = 40;
  TempFolder base;
  {
    const Index index = create_index(base, chinese_schema());
    auto writer = IndexWriter::create(index, 1, 16'000'000).value();
    for (uint64_t id = 0; id < kCommitted; ++id) ASSERT_TRUE(writer->add_document(chinese_doc(id)).ok());
    ASSERT_TRUE(writer->commit().ok());
  }
  std::vector<uint64_t> before(kCommitted);
  std::iota(before.begin(), before.end(), 0);
  std::vector<uint64_t> after(kCommitted + kAdded);
  std::iota(after.begin(), after.end(), 0);
  int64_t step = 1;
  for (; step < 2000; ++step) {
    SCOPED_TRACE(step);
    TempFolder folder;
    auto enospc = std::make_shared<FaultyDirectory::Plan>();
    enospc->os_error = ENOSPC;
    const auto [plan, fault, index] = open_faulty_copy(base, folder, enospc);
    std::vector<std::string> errors;
    bool committed = false;
    {
      auto writer = IndexWriter::create(index, 2, IndexWriter::kWriterMemoryBudget).value();
      fault->fail_at(step, /*persistent=*/true);
      bool added_all = true;
      for (uint64_t id = kCommitted; id < kCommitted + kAdded && added_all; ++id) {
        const auto added = writer->add_document(chinese_doc(id));
        if (!added.ok()) {
          errors.push_back(added.error().to_string());
          added_all = false;
        }
      }
      const auto commit = writer->commit();
      committed = commit.ok();
      if (!committed) errors.push_back(commit.error().to_string());
    }
    fault->disarm();
    for (const std::string& error : errors) {
      EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    }
    const std::vector<uint64_t> ids = committed_u64s(reopen(folder));
    EXPECT_EQ(ids, committed ? after : before);
    if (plan->fired == 0) break;
    EXPECT_FALSE(committed);
  }
  EXPECT_LT(step, 2000);
}

}  // namespace
}  // namespace quillon
