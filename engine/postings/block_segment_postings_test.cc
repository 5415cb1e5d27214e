/*
 * Tests of the block-wise postings cursor, run over bytes held in memory. Lists come either from
 * the real index writer, through term_bytes, or as hand-made byte arrays, and open_bytes turns
 * both into a cursor. Walks and seeks are compared with the documents and frequencies that were
 * written, block by block. The damage tests separate what opening must refuse from what shows up
 * only when a later block is decoded, which leaves the cursor open but damaged.
 */
#include "engine/postings/block_segment_postings.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/postings/postings_test_util.h"

namespace quillon {
namespace {

using postings_test::MemoryInvertedIndex;
using postings_test::random_term;
using postings_test::TermPostings;
using postings_test::text_schema;
using postings_test::write_terms;

Result<BlockSegmentPostings> open_bytes(uint32_t doc_freq, std::vector<uint8_t> bytes, IndexRecordOption option,
                                        IndexRecordOption requested, uint32_t max_doc = TERMINATED) {
  // The vector is moved into the OwnedBytes, which the cursor keeps, so callers may pass a
  // temporary.
  return BlockSegmentPostings::open(doc_freq, FileSlice::from_bytes(OwnedBytes::from_vec(std::move(bytes))), option,
                                    requested, max_doc);
}

// The postings of the single term written.
std::vector<uint8_t> term_bytes(const TermPostings& term, IndexRecordOption option) {
  MemoryInvertedIndex index;
  write_terms(index, text_schema(option), {term});
  auto bytes = index.postings_body(Field(0)).read_bytes();
  // The copy outlives the in-memory index and can be edited, which the damage tests rely on.
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

TEST(BlockSegmentPostingsTest, WalksBlocksWithSkipData) {
  std::mt19937 rng(2);
  const TermPostings term = random_term(rng, "t", 300, 5);
  // Written with positions but opened for frequencies only: the skip entries still carry the
  // position counts checked below.
  auto postings = open_bytes(300, term_bytes(term, IndexRecordOption::kWithFreqsAndPositions),
                             IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kWithFreqs);
  ASSERT_TRUE(postings.ok());
  // A reference into the cursor, so it follows each advance() without being fetched again.
  const SkipReader& skip = postings->skip_reader();
  size_t seen = 0;
  uint64_t positions_before = 0;
  // 300 documents make two full blocks and a tail: 128 + 128 + 44.
  for (const size_t expected_len : {128u, 128u, 44u}) {
    ASSERT_EQ(postings->block_len(), expected_len);
    EXPECT_TRUE(std::equal(postings->docs().begin(), postings->docs().end(), term.docs.begin() + seen));
    EXPECT_TRUE(std::equal(postings->freqs().begin(), postings->freqs().end(), term.tfs.begin() + seen));
    // A block's position offset is the sum of the term frequencies of all blocks before it, so it
    // is 0 for the first.
    EXPECT_EQ(skip.position_offset(), positions_before);
    if (expected_len == 128) {
      EXPECT_EQ(skip.last_doc_in_block(), term.docs[seen + 127]);
      EXPECT_FALSE(skip.is_exhausted());
    } else {
      // With TERMINATED as the tail's last document, a seek to any permitted target from a loaded
      // tail is answered in place. Exhausted here means that no skip entry is left, while the
      // tail's 44 documents are still to be read.
      EXPECT_EQ(skip.last_doc_in_block(), TERMINATED);
      EXPECT_TRUE(skip.is_exhausted());
      // Past the tail's documents the output holds TERMINATED.
      EXPECT_EQ(postings->doc(expected_len), TERMINATED);
    }
    for (size_t i = 0; i < expected_len; ++i) positions_before += term.tfs[seen + i];
    seen += expected_len;
    postings->advance();
  }
  EXPECT_EQ(postings->block_len(), 0u);
  EXPECT_EQ(skip.byte_offset(), UINT64_MAX);
  EXPECT_EQ(postings->doc(0), TERMINATED);
}

TEST(BlockSegmentPostingsTest, ConsecutiveDocumentsNeedNoBitsInAnyBlock) {
  TermPostings term;
  term.key = "c";
  for (uint32_t doc = 0; doc < 256; ++doc) term.docs.push_back(doc);
  const std::vector<uint8_t> bytes = term_bytes(term, IndexRecordOption::kBasic);
  // No block data follows the entries: zero-bit blocks take no bytes, and 256 documents leave no
  // tail.
  EXPECT_EQ(bytes.size(), 1u + 2 * 5);  // skip length and two 5-byte entries
  auto postings = open_bytes(256, bytes, IndexRecordOption::kBasic, IndexRecordOption::kBasic);
  ASSERT_TRUE(postings.ok());
  EXPECT_EQ(postings->skip_reader().block_info().doc_bits, 0);
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(postings->doc(i), i);
  postings->advance();
  // The second block: the 128 documents following its previous block's last.
  EXPECT_EQ(postings->skip_reader().block_info().doc_bits, 0);
  // Zero bits work only because the decoder counts on from the previous block's last document: 127
  // gives 128 to 255.
  EXPECT_EQ(postings->skip_reader().last_doc_in_previous_block(), 127u);
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(postings->doc(i), 128 + i);
}

TEST(BlockSegmentPostingsTest, FrequenciesSkippedOrAbsent) {
  std::mt19937 rng(3);
  const TermPostings term = random_term(rng, "t", 400);
  const std::vector<uint8_t> bytes = term_bytes(term, IndexRecordOption::kWithFreqs);
  auto skipped = open_bytes(400, bytes, IndexRecordOption::kWithFreqs, IndexRecordOption::kBasic);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->freq_reading_option(), FreqReadingOption::kSkipFreq);
  EXPECT_FALSE(skipped->freqs_decoded());
  // 400 documents are three full blocks and a tail of 16.
  for (size_t block = 0; block < 4; ++block) {
    for (size_t i = 0; i < skipped->block_len(); ++i) {
      EXPECT_EQ(skipped->doc(i), term.docs[128 * block + i]);
      // Skipped frequencies read as 1, so callers can use freq() without asking whether any were
      // decoded.
      EXPECT_EQ(skipped->freq(i), 1u);
    }
    skipped->advance();
  }

  // A freq field's term written without frequencies: basic for this term.
  TermPostings bare = term;
  bare.record_freqs = false;
  // Both options ask for frequencies, so only the term's own bytes can tell the cursor that it has
  // none.
  auto absent = open_bytes(400, term_bytes(bare, IndexRecordOption::kWithFreqs), IndexRecordOption::kWithFreqs,
                           IndexRecordOption::kWithFreqs);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->freq_reading_option(), FreqReadingOption::kNoFreq);
  EXPECT_EQ(absent->skip_reader().block_max_tf(), 0u);
}

TEST(BlockSegmentPostingsTest, SeekFindsTheFirstEntryAtLeastTheTarget) {
  std::mt19937 rng(4);
  const TermPostings term = random_term(rng, "t", 1000);
  auto postings = open_bytes(1000, term_bytes(term, IndexRecordOption::kBasic), IndexRecordOption::kBasic,
                             IndexRecordOption::kBasic);
  ASSERT_TRUE(postings.ok());
  const size_t index = postings->seek(term.docs[600]);
  EXPECT_EQ(postings->doc(index), term.docs[600]);
  // Document 600 is entry 88 of the fifth block, as 600 = 4 * 128 + 88; seek returns an index
  // within the block, not within the list.
  EXPECT_EQ(index, 600 % 128);
  // The target need not be in the list: whether docs[600] + 1 is itself a document or falls in a
  // gap, the next entry is 601.
  EXPECT_EQ(postings->doc(postings->seek(term.docs[600] + 1)), term.docs[601]);
  // Into the tail, then past everything.
  EXPECT_EQ(postings->doc(postings->seek(term.docs[999])), term.docs[999]);
  // The tail holds 104 documents (1000 - 7 * 128), so the search ends on the first TERMINATED
  // entry after them rather than on a document.
  EXPECT_EQ(postings->doc(postings->seek(TERMINATED)), TERMINATED);
}

TEST(BlockSegmentPostingsTest, BlockMaxTfOf255ReadsAsUnbounded) {
  TermPostings term;
  term.key = "t";
  for (uint32_t doc = 0; doc < 128; ++doc) {
    // 300 is more than one byte can hold, which pushes the stored block maximum to its ceiling of
    // 255.
    term.docs.push_back(doc);
    term.tfs.push_back(doc == 64 ? 300 : 1);
  }
  MemoryInvertedIndex index;
  write_terms(index, text_schema(IndexRecordOption::kWithFreqs), {term},
              FieldNormReader::open(OwnedBytes::from_vec(std::vector<uint8_t>(128, 9))), 128 * 9);
  auto bytes = index.postings_body(Field(0)).read_bytes();
  auto postings = BlockSegmentPostings::open(128, FileSlice::from_bytes(*bytes), IndexRecordOption::kWithFreqs,
                                             IndexRecordOption::kWithFreqs);
  ASSERT_TRUE(postings.ok());
  // A stored 255 may stand for any larger frequency, so it reads as the largest value; taking it
  // literally would put the block's maximum below the real 300.
  EXPECT_EQ(postings->skip_reader().block_max_tf(), UINT32_MAX);
  EXPECT_EQ(postings->skip_reader().block_max_fieldnorm_id(), 9);
  EXPECT_EQ(postings->freq(64), 300u);
  EXPECT_FALSE(postings->block_max_score_cache().has_value());
  postings->set_block_max_score_cache(1.5f);
  EXPECT_EQ(postings->block_max_score_cache(), 1.5f);
  // Leaving the block must clear the cached score even when no block follows, since it belongs to
  // the old block alone.
  postings->advance();
  EXPECT_FALSE(postings->block_max_score_cache().has_value());
}

TEST(BlockSegmentPostingsTest, DamagedListsAreErrorsNotReads) {
  const auto basic = IndexRecordOption::kBasic;
  const auto freq = IndexRecordOption::kWithFreqs;
  const struct {
    const char* name;
    // The count decides the layout: from 128 documents on, the list opens with a skip length and
    // entries; below that it is a bare tail.
    uint32_t doc_freq;
    // VInts hold 7 bits per byte, lowest first, and the high bit marks the last byte: 0x85 is a
    // complete 5, 0x05 is unfinished. Tail documents are stored as deltas, so 0x80 repeats the
    // document before it. In "tail reaching TERMINATED among 8" the first five bytes give
    // 0x7FFFFFFA, and the fifth of the following deltas of 1 lands on 0x7FFFFFFF, which is
    // TERMINATED.
    std::vector<uint8_t> bytes;
    IndexRecordOption option;
  } cases[] = {
      {"skip length cut short", 128, {0x08}, freq},
      {"skip length beyond the list", 128, {0x89, 127, 0, 0, 0, 0x40, 0, 0, 0}, freq},
      {"skip length of no entry size", 128, {0x87, 127, 0, 0, 0, 0x40, 0, 0}, freq},
      {"first block ending too early", 128, {0x85, 100, 0, 0, 0, 0x40}, basic},
      {"block ending at TERMINATED", 128, {0x85, 0xFF, 0xFF, 0xFF, 0x7F, 0x40}, basic},
      {"block running past the list", 128, {0x85, 127, 0, 0, 0, 0x45}, basic},
      {"frequency width above 32", 128, {0x88, 127, 0, 0, 0, 0x40, 33, 0, 0}, freq},
      {"block contradicting its entry", 128, {0x85, 200, 0, 0, 0, 0x40}, basic},
      {"tail cut short", 2, {0x85}, basic},
      {"tail VInt without its end", 1, {0x05}, basic},
      {"tail repeating a document", 2, {0x85, 0x80}, basic},
      {"tail reaching TERMINATED", 2, {0x81, 0x7F, 0x7F, 0x7F, 0x7F, 0x87}, basic},
      {"tail frequencies cut short", 2, {0x81, 0x81, 0x83}, freq},
      // Tails of 8 or more one-byte deltas are decoded 8 at a time.
      {"tail repeating a document among 8", 10, {0x81, 0x81, 0x81, 0x80, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81}, basic},
      {"tail repeating a document after 8", 10, {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x80}, basic},
      {"tail reaching TERMINATED among 8",
       9,
       {0x7A, 0x7F, 0x7F, 0x7F, 0x87, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81},
       basic},
      {"tail frequencies cut short after 8",
       9,
       {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01},
       freq},
  };
  for (const auto& c : cases) {
    // The first block is decoded while opening, so an entry claiming 200 as last document over a
    // block that decodes to 0 to 127 is already an error here.
    auto postings = open_bytes(c.doc_freq, c.bytes, c.option, c.option);
    ASSERT_FALSE(postings.ok()) << c.name;
    const QuillonError& error = postings.error();
    // Damage may surface as corruption or as an invalid-data I/O error; any other kind would be a
    // wrong report.
    const bool corruption_or_invalid_data =
        error.kind() == QuillonError::Kind::kDataCorruption ||
        (error.kind() == QuillonError::Kind::kIoError && (*error.io_error())->kind() == IoErrorKind::kInvalidData);
    EXPECT_TRUE(corruption_or_invalid_data) << c.name << ": " << error.to_string();
  }
}

TEST(BlockSegmentPostingsTest, LaterBlockContradictingItsEntryEndsTheCursorAsDamaged) {
  TermPostings term;
  term.key = "t";
  for (uint32_t doc = 0; doc < 300; ++doc) term.docs.push_back(doc);
  std::vector<uint8_t> bytes = term_bytes(term, IndexRecordOption::kBasic);
  // The second entry's last document: 255 becomes 256.
  ASSERT_EQ(bytes[6], 255);
  // Byte 0 is the skip length and bytes 1 to 5 the first entry, so the second entry's
  // little-endian last document starts at byte 6. Opening still succeeds: 256 is above 127, and
  // the tail, counted from 256, merely shifts by one. Only decoding the block shows that it ends
  // at 255.
  bytes[6] = 0;
  bytes[7] = 1;
  // Each way onto the damaged block: the next block, a seek into it, and a
  // shallow seek followed by the load.
  const std::vector<std::pair<const char*, std::function<void(BlockSegmentPostings&)>>> moves = {
      {"advance", [](BlockSegmentPostings& p) { p.advance(); }},
      {"seek", [](BlockSegmentPostings& p) { p.seek(200); }},
      {"shallow seek", [](BlockSegmentPostings& p) {
         p.shallow_seek(200);
         // shallow_seek moves the skip reader without decoding, so the contradiction can be
         // noticed only by this load.
         p.load_block();
       }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    // Each move gets a newly opened cursor, because damage is permanent.
    auto postings = open_bytes(300, bytes, IndexRecordOption::kBasic, IndexRecordOption::kBasic);
    ASSERT_TRUE(postings.ok());
    EXPECT_FALSE(postings->damaged());
    move(*postings);
    EXPECT_TRUE(postings->damaged());
    // The end state, kept whatever comes next.
    EXPECT_EQ(postings->block_len(), 0u);
    EXPECT_EQ(postings->doc(0), TERMINATED);
    EXPECT_TRUE(postings->skip_reader().is_exhausted());
    // 280 lies in the tail, which is readable by itself, yet the cursor must not resume after the
    // damaged block, or documents would be missing unnoticed.
    EXPECT_EQ(postings->doc(postings->seek(280)), TERMINATED);
    postings->advance();
    EXPECT_EQ(postings->block_len(), 0u);
    EXPECT_TRUE(postings->damaged());
  }
}

TEST(BlockSegmentPostingsTest, DocumentsAtOrBeyondTheSegmentsCountAreDamage) {
  std::mt19937 rng(5);
  const TermPostings term = random_term(rng, "t", 300);
  const std::vector<uint8_t> bytes = term_bytes(term, IndexRecordOption::kBasic);
  const uint32_t last = term.docs.back();
  // Index 255 closes the second full block, so this document is also the last one named by a skip
  // entry.
  const uint32_t last_full_block = term.docs[255];
  const struct {
    const char* name;
    uint32_t doc_freq;
    uint32_t max_doc;
    bool ok;
  } cases[] = {
      {"every document below the count", 300, last + 1, true},
      {"the tail's last document at the count", 300, last, false},
      {"a full block's last document at the count", 300, last_full_block, false},
      {"more documents than the segment holds", 300, 299, false},
  };
  for (const auto& c : cases) {
    // max_doc is exclusive: last + 1 admits the whole list, while last already refuses it. 300
    // distinct documents cannot fit below 299, so the final case fails on the count alone.
    auto postings = open_bytes(c.doc_freq, bytes, IndexRecordOption::kBasic, IndexRecordOption::kBasic, c.max_doc);
    EXPECT_EQ(postings.ok(), c.ok) << c.name;
    if (!postings.ok()) {
      EXPECT_EQ(postings.error().kind(), QuillonError::Kind::kDataCorruption) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillon
