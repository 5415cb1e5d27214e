// A merge copies a document's positions a piece at a time: a word that
// occurs millions of times in one large text is merged without a list of
// all its positions. A program of its own: it replaces the global operator
// new to see the largest allocation a merge makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/indexer/merger.h"
#include "engine/indexer/segment_serializer.h"
#include "engine/indexer/segment_test_util.h"

namespace {

// The largest allocation of the thread that set it, while set.
thread_local size_t* largest_allocation = nullptr;

}  // namespace

// The address sanitizer keeps allocations of its own and tells operator new
// from malloc: there the allocations are not seen.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLON_SEES_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_SEES_ALLOCATIONS 0
#endif
#endif
#ifndef QUILLON_SEES_ALLOCATIONS
#define QUILLON_SEES_ALLOCATIONS 1
#endif

#if QUILLON_SEES_ALLOCATIONS
// The replacements pair malloc with free; the compiler, seeing a free of
// what operator new returned, would warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (largest_allocation) *largest_allocation = std::max(*largest_allocation, size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace quillon {
namespace {

using namespace testing_util;

// Field 0 "body": text with positions, neither stored nor with norms, so
// that a merge's memory is its postings'.
Schema body_schema() {
  SchemaBuilder builder;
  TextOptions body;
  body.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions, .fieldnorms = false};
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  return std::move(builder).build();
}

CompactDoc body_doc(const std::string& body) {
  CompactDoc doc;
  doc.add_field_value(Field(0), ValueView::str(body));
  return doc;
}

// `times` words, every `every`-th of them "w" and the rest "x".
std::string words(size_t times, size_t every = 1) {
  std::string text;
  text.reserve(times * 2);
  for (size_t i = 0; i < times; ++i) text += i % every == 0 ? "w " : "x ";
  return text;
}

// The positions of "w" in words(times, every).
std::vector<uint32_t> w_positions(size_t times, size_t every = 1) {
  std::vector<uint32_t> positions;
  for (size_t i = 0; i < times; i += every) positions.push_back(static_cast<uint32_t>(i));
  return positions;
}

Segment merge(const Index& index, const std::vector<Segment>& inputs, uint32_t expected_docs,
              uint64_t streamed_positions_bytes, size_t* largest = nullptr) {
  IndexMerger merger = IndexMerger::open(index.schema(), inputs).value();
  merger.set_streamed_positions_bytes_for_testing(streamed_positions_bytes);
  const Segment target = new_segment(index);
  SegmentSerializer serializer = SegmentSerializer::for_segment(target).value();
  largest_allocation = largest;
  const Result<uint32_t> written = merger.write(std::move(serializer));
  largest_allocation = nullptr;
  EXPECT_EQ(written.value(), expected_docs);
  return target.with_max_doc(expected_docs);
}

// Documents of fewer positions than a piece, of exactly one piece, of
// several pieces and a part, with a deleted one between them, whether the
// term's position blocks are counted first or held until it ends.
TEST(MergerMemoryTest, PositionsOfLongDocumentsAreMergedExactly) {
  TempFolder folder;
  const Index index = create_index(folder, body_schema());
  const std::vector<Segment> inputs = {
      with_deletes(write_segment(index, {body_doc(words(10)), body_doc(words(5000)), body_doc(words(1024))}), {1}),
      write_segment(index, {body_doc(words(7000, 3)), body_doc(words(1025))})};
  const std::vector<DocPositions> expected = {
      {0, w_positions(10)}, {1, w_positions(1024)}, {2, w_positions(7000, 3)}, {3, w_positions(1025)}};
  for (const uint64_t streamed : {IndexMerger::kStreamedPositionsBytes, uint64_t{0}}) {
    SCOPED_TRACE(streamed);
    const SegmentReader reader = SegmentReader::open(merge(index, inputs, 4, streamed)).value();
    const FieldTerms terms = read_terms(reader, Field(0), true);
    EXPECT_EQ(terms.at("w"), expected);
    EXPECT_EQ(terms.at("x").size(), 1u);
    EXPECT_EQ(terms.at("x")[0].positions.size(), 7000u - 2334u);
  }
}

// A million occurrences of one word in one document: held whole, their
// positions took three lists of 4 MB. A merge now allocates nothing near
// that; its largest allocation is a fixed table of the term dictionary's
// builder (1.1 MB).
TEST(MergerMemoryTest, AWordOfMillionsOfPositionsIsMergedAPieceAtATime) {
  if (!QUILLON_SEES_ALLOCATIONS) GTEST_SKIP() << "allocations are the address sanitizer's";
  TempFolder folder;
  const Index index = create_index(folder, body_schema());
  constexpr size_t kTimes = 1'000'000;
  const std::vector<Segment> inputs = {write_segment(index, {body_doc(words(kTimes))}),
                                       write_segment(index, {body_doc("w x")})};
  size_t largest = 0;
  const Segment merged = merge(index, inputs, 2, IndexMerger::kStreamedPositionsBytes, &largest);
  EXPECT_LT(largest, size_t{2} << 20);
  EXPECT_GT(largest, 0u);

  // Every position made it, in order.
  const SegmentReader reader = SegmentReader::open(merged).value();
  const std::shared_ptr<const InvertedIndexReader> inverted = reader.inverted_index(Field(0)).value();
  const std::optional<TermInfo> info = inverted->term_dictionary().get("w").value();
  ASSERT_TRUE(info.has_value());
  SegmentPostings postings = inverted->read_postings(*info, IndexRecordOption::kWithFreqsAndPositions).value();
  ASSERT_EQ(postings.doc(), 0u);
  std::vector<uint32_t> positions;
  postings.positions(positions);
  EXPECT_EQ(positions, w_positions(kTimes));
  ASSERT_EQ(postings.advance(), 1u);
  positions.clear();
  postings.positions(positions);
  EXPECT_EQ(positions, std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace quillon
