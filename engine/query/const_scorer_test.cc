/*
 * Checks the constant-score doc sets on their own, then the weights and queries over real
 * segments. The doc set tests pin down first positions, seeks, the end state and batch sizes,
 * using small sets whose documents fall in different 64-bit words. The query test opens three
 * segments, one of them empty and one with deletions, to show which calls leave deleted documents
 * out and which do not.
 */
#include "engine/query/const_scorer.h"

#include <gtest/gtest.h>

#include <array>

#include "engine/query/query_test_util.h"

namespace quillon {
namespace {

using namespace testing_util;

// Records the length of each batch handed to the callback. The expectations below show that a walk
// closes with a batch shorter than 64, which may be empty.
std::vector<size_t> batch_sizes(DocSet& docset) {
  std::vector<size_t> sizes;
  for_each_docset_no_score(docset, [&](std::span<const DocId> batch) { sizes.push_back(batch.size()); });
  return sizes;
}

// The capacity is exclusive: each document must be below max_value.
BitSet bitset_of(uint32_t max_value, std::initializer_list<uint32_t> docs) {
  BitSet set = BitSet::with_max_value(max_value);
  for (uint32_t d : docs) set.insert(d);
  return set;
}

TEST(BitSetDocSetTest, WalksAndSeeks) {
  // Capacity 150 needs three words. The documents are bit 3 of word 0, bit 0 of word 1 and bit 2
  // of word 2, so each advance crosses into another word.
  BitSetDocSet walk(bitset_of(150, {3, 64, 130}));
  EXPECT_EQ(walk.doc(), 3u);
  EXPECT_EQ(walk.size_hint(), 3u);
  EXPECT_EQ(walk.advance(), 64u);
  EXPECT_EQ(walk.advance(), 130u);
  EXPECT_EQ(walk.advance(), TERMINATED);
  EXPECT_EQ(walk.advance(), TERMINATED);

  BitSetDocSet a(bitset_of(150, {3, 64, 130}));
  EXPECT_EQ(a.seek(65), 130u);
  BitSetDocSet b(bitset_of(150, {3, 64, 130}));
  EXPECT_EQ(b.seek(64), 64u);
  // A target behind the current document leaves the set where it is.
  EXPECT_EQ(b.seek(10), 64u);
  // Unlike seek(200) below, this miss leaves the set on 64, as the next line checks.
  EXPECT_EQ(b.seek_exact(0x7FFFFFFF), SeekExact::miss(0x7FFFFFFF));
  EXPECT_EQ(b.doc(), 64u);
  EXPECT_EQ(b.seek(200), TERMINATED);

  // Mend: a seek past the capacity ends the set for good, whatever the
  // words still hold; so does one to TERMINATED, and a lower target after it
  // does not bring it back.
  for (const DocId beyond : {DocId{150}, DocId{200}, TERMINATED}) {
    SCOPED_TRACE(beyond);
    // 149 is the highest id the capacity allows. Its bit, like those of 64 and 130, is still
    // unread when the seek ends the set, so an advance() that went on reading words would return
    // one of them.
    BitSetDocSet ended(bitset_of(150, {3, 64, 130, 149}));
    EXPECT_EQ(ended.seek(beyond), TERMINATED);
    EXPECT_EQ(ended.advance(), TERMINATED);
    EXPECT_EQ(ended.seek(100), TERMINATED);
    EXPECT_EQ(ended.seek_exact(130), SeekExact::miss(TERMINATED));
    std::array<DocId, DOC_BUFFER_LEN> buffer;
    EXPECT_EQ(ended.fill_buffer(buffer), 0u);
    EXPECT_EQ(ended.count_including_deleted(), 0u);
  }
  BitSetDocSet last(bitset_of(150, {3, 149}));
  // 149 is in the last word, and reading it empties that word. The seek to 150 then ends the set
  // with nothing left to read.
  EXPECT_EQ(last.seek(149), 149u);
  EXPECT_EQ(last.seek(150), TERMINATED);
  EXPECT_EQ(last.advance(), TERMINATED);

  // A set with capacity but no documents and one with no capacity at all both start out ended.
  EXPECT_EQ(BitSetDocSet(BitSet::with_max_value(100)).doc(), TERMINATED);
  EXPECT_EQ(BitSetDocSet(BitSet::with_max_value(0)).doc(), TERMINATED);

  BitSet seventy = BitSet::with_max_value(200);
  // The even numbers from 0 to 138 are 70 documents: one full batch of 64 and a rest of 6.
  for (uint32_t d = 0; d < 140; d += 2) seventy.insert(d);
  BitSetDocSet many(std::move(seventy));
  EXPECT_EQ(batch_sizes(many), (std::vector<size_t>{64, 6}));
}

TEST(AllScorerTest, BatchesAndCounts) {
  AllScorer all(130);
  EXPECT_EQ(batch_sizes(all), (std::vector<size_t>{64, 64, 2}));
  EXPECT_EQ(AllScorer(130).count_including_deleted(), 130u);
  AllScorer exact(128);
  // The second batch takes the last 64 ids and ends the scorer, but being full it does not close
  // the walk. A third, empty batch does.
  EXPECT_EQ(batch_sizes(exact), (std::vector<size_t>{64, 64, 0}));
  AllScorer none(0);
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(batch_sizes(none), (std::vector<size_t>{0}));
  AllScorer seeker(10);
  EXPECT_EQ(seeker.seek(4), 4u);
  // Seeking backwards stays on 4.
  EXPECT_EQ(seeker.seek(2), 4u);
  EXPECT_EQ(seeker.seek_exact(9), SeekExact::hit(9));
  EXPECT_EQ(seeker.seek(10), TERMINATED);
  EmptyScorer empty;
  EXPECT_EQ(empty.doc(), TERMINATED);
  EXPECT_EQ(batch_sizes(empty), (std::vector<size_t>{0}));
  EXPECT_EQ(empty.count_including_deleted(), 0u);
}

class AllQueryTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  Index index_ = create_index(folder_, search_test_schema());
};

TEST_F(AllQueryTest, WeightsOverSegments) {
  const Segment five = write_body_segment(index_, {"a", "b", "c", "d", "e"});
  const Segment empty = write_body_segment(index_, {});
  // Ten documents, of which 1, 4 and 7 are deleted, leaving seven alive.
  const Segment ten = write_body_segment(index_, std::vector<std::string>(10, "x"), {1, 4, 7});
  const TestSearcher searcher = TestSearcher::open(index_, {five, empty, ten});
  // 5 + 0 + 7 alive documents; the three deleted ones are not counted.
  EXPECT_EQ(AllQuery().count(searcher).value(), 12u);
  EXPECT_EQ(EmptyQuery().count(searcher).value(), 0u);

  AllWeight all;
  const SegmentReader& deleted = searcher.segment_reader(2);
  EXPECT_EQ(all.count(deleted).value(), 7u);
  int calls = 0;
  // Adds one per call that carries the score 1.0. All ten documents arrive, deleted ones included,
  // although count() above gave 7.
  ASSERT_TRUE(all.for_each(deleted, [&](DocId, Score s) { calls += s == 1.0f; }).ok());
  EXPECT_EQ(calls, 10);
  auto boosted = all.scorer(deleted, 2.0f).value();
  EXPECT_EQ(boosted->score(), 2.0f);
  // The cast succeeds only if a boost of 1.0 yields the AllScorer itself and not a wrapper around
  // it.
  EXPECT_NE(dynamic_cast<AllScorer*>(all.scorer(deleted, 1.0f).value().get()), nullptr);

  // 9 is the last id of the ten-document segment; 10 is the first one outside it.
  EXPECT_EQ(all.explain(deleted, 9).value().description(), "AllQuery");
  const Result<Explanation> beyond = all.explain(deleted, 10);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().to_string(), "An invalid argument was passed: 'Document #(10) does not match'");

  // Pruning: 1.0 must beat the threshold.
  int reported = 0;
  ASSERT_TRUE(all.for_each_pruning(1.0f, deleted, [&](DocId, Score) { return ++reported, 1.0f; }).ok());
  EXPECT_EQ(reported, 0);
  // The third call raises the threshold to 1.0, so the other seven documents are not reported.
  ASSERT_TRUE(all.for_each_pruning(0.5f, deleted, [&](DocId, Score) { return ++reported == 3 ? 1.0f : 0.5f; }).ok());
  EXPECT_EQ(reported, 3);

  EmptyWeight nothing;
  std::vector<size_t> batches;
  ASSERT_TRUE(nothing.for_each_no_score(deleted, [&](std::span<const DocId> b) { batches.push_back(b.size()); }).ok());
  // The inherited walk still hands over one empty batch.
  EXPECT_EQ(batches, (std::vector<size_t>{0}));
  // The address is valid, yet the result is an error because nothing matches.
  EXPECT_FALSE(EmptyQuery().explain(searcher, DocAddress{0, 1}).ok());
  // Addresses from callers are checked.
  const Result<Explanation> outside = AllQuery().explain(searcher, DocAddress{3, 0});
  ASSERT_FALSE(outside.ok());
  // The searcher has segments 0 to 2, so segment 3 is rejected as corruption, not as a document
  // that does not match.
  EXPECT_EQ(outside.error().kind(), QuillonError::Kind::kDataCorruption);
}

}  // namespace
}  // namespace quillon
