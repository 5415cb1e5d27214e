/*
 * Writes one term to an in-memory index and opens cursors on it, taking the TermInfo from the
 * writer's log instead of a dictionary lookup. One test alters the byte ranges and expects
 * DataCorruption; the other asks a field of bare document ids for more than it recorded.
 */
#include "engine/postings/inverted_index_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/postings/postings_test_util.h"

namespace quillon {
namespace {

using postings_test::MemoryInvertedIndex;
using postings_test::random_term;
using postings_test::text_schema;
using postings_test::write_terms;

TEST(InvertedIndexReaderTest, RangesOutsideTheSectionsAreDataCorruption) {
  std::mt19937 rng(1);
  MemoryInvertedIndex index;
  write_terms(index, text_schema(IndexRecordOption::kWithFreqsAndPositions), {random_term(rng, "t", 10)});
  // This constructor supplies an empty dictionary, so term_info() could not find the term here.
  const InvertedIndexReader reader(index.postings_body(Field(0)), index.positions_section(Field(0)),
                                   IndexRecordOption::kWithFreqsAndPositions);
  const TermInfo good = index.log->term_infos.at(0);
  // The unaltered ranges must open, so that each failure below comes from the one range changed.
  ASSERT_TRUE(reader.read_postings(good, IndexRecordOption::kWithFreqsAndPositions).ok());

  TermInfo postings_past = good;
  // One byte is enough: the index holds a single term, whose range ends where the section does.
  postings_past.postings_range.end += 1;
  TermInfo postings_reversed = good;
  // Start above end must be refused by itself, even where both ends lie inside the section.
  postings_reversed.postings_range = {5, 2};
  TermInfo positions_past = good;
  positions_past.positions_range.end += 100;
  for (const TermInfo& info : {postings_past, postings_reversed, positions_past}) {
    auto postings = reader.read_postings(info, IndexRecordOption::kWithFreqsAndPositions);
    ASSERT_FALSE(postings.ok());
    EXPECT_EQ(postings.error().kind(), QuillonError::Kind::kDataCorruption);
  }
  // Positions not asked for are not looked at.
  EXPECT_TRUE(reader.read_postings(positions_past, IndexRecordOption::kWithFreqs).ok());
}

TEST(InvertedIndexReaderTest, BasicFieldGivesDocIdsWhateverIsAsked) {
  std::mt19937 rng(2);
  MemoryInvertedIndex index;
  const auto term = random_term(rng, "t", 300);
  write_terms(index, text_schema(IndexRecordOption::kBasic), {term});
  const InvertedIndexReader reader(index.postings_body(Field(0)), index.positions_section(Field(0)),
                                   IndexRecordOption::kBasic);
  auto postings = reader.read_postings(index.log->term_infos.at(0), IndexRecordOption::kWithFreqsAndPositions);
  ASSERT_TRUE(postings.ok());
  EXPECT_EQ(postings->block_cursor().freq_reading_option(), FreqReadingOption::kNoFreq);
  // The effective option is kBasic, so no position reader is attached and positions() has nothing
  // to add.
  std::vector<uint32_t> positions;
  for (uint32_t doc : term.docs) {
    ASSERT_EQ(postings->doc(), doc);
    // With no frequencies recorded the cursor answers 1, whatever the document's real count.
    EXPECT_EQ(postings->term_freq(), 1u);
    postings->positions(positions);
    postings->advance();
  }
  EXPECT_TRUE(positions.empty());
}

}  // namespace
}  // namespace quillon
