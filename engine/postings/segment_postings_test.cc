/*
 * Checks the postings cursor against terms whose documents, frequencies and positions are known.
 * Most tests write random terms into an in-memory index, open a cursor through InvertedIndexReader
 * and compare what it yields with the TermPostings they kept. The list sizes sit around the block
 * length of 128, so the walks cross from full blocks to the tail and past the end. The last test
 * instead builds a cursor by hand over altered bytes, to reach the damage paths.
 */
#include "engine/postings/segment_postings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/postings/postings_test_util.h"

namespace quillon {
namespace {

using postings_test::MemoryInvertedIndex;
using postings_test::random_term;
using postings_test::TermPostings;
using postings_test::text_schema;
using postings_test::write_terms;

// Keeps the written index next to the terms it was written from, so a test can compare a cursor
// with its source. A term has the same index in `terms` as in the writer's term_infos, which is
// what open() relies on.
struct WrittenField {
  MemoryInvertedIndex index;
  std::vector<TermPostings> terms;

  InvertedIndexReader reader(IndexRecordOption option) const {
    return InvertedIndexReader(index.postings_body(Field(0)), index.positions_section(Field(0)), option);
  }
  // `field_option` must be the option the field was written with; `requested` is what the caller
  // wants to read and may differ from it. A failed open is recorded with its message before the
  // value is taken.
  SegmentPostings open(size_t term, IndexRecordOption field_option, IndexRecordOption requested) const {
    auto postings = reader(field_option).read_postings(index.log->term_infos.at(term), requested);
    EXPECT_TRUE(postings.ok()) << (postings.ok() ? "" : postings.error().to_string());
    return std::move(postings).value();
  }
};

// Terms of 1, 127, 128, 129 and 1,000 documents in one field.
WrittenField write_sizes(IndexRecordOption option, uint32_t seed) {
  std::mt19937 rng(seed);
  WrittenField field;
  // The tests address these by index: 0 is the single document, 3 has one full block and a tail of
  // 1, and 4 has seven full blocks and a tail of 104.
  const uint32_t sizes[] = {1, 127, 128, 129, 1000};
  for (uint32_t n : sizes) {
    // Adding 1000 gives keys of equal length, term1001 to term2000, so their byte order agrees
    // with the order of the sizes.
    field.terms.push_back(random_term(rng, "term" + std::to_string(1000 + n), n, rng() % 3));
  }
  write_terms(field.index, text_schema(option), field.terms);
  return field;
}

TEST(SegmentPostingsTest, RoundTripsAtEveryListSizeAndRecordOption) {
  for (IndexRecordOption option : {IndexRecordOption::kBasic, IndexRecordOption::kWithFreqs,
                                   IndexRecordOption::kWithFreqsAndPositions}) {
    const WrittenField field = write_sizes(option, 11 + static_cast<uint32_t>(option));
    for (size_t t = 0; t < field.terms.size(); ++t) {
      const TermPostings& term = field.terms[t];
      SCOPED_TRACE(std::string(debug_name(option)) + " " + term.key);
      SegmentPostings postings = field.open(t, option, option);
      EXPECT_EQ(postings.doc_freq(), term.docs.size());
      std::vector<uint32_t> positions;
      for (size_t i = 0; i < term.docs.size(); ++i) {
        ASSERT_EQ(postings.doc(), term.docs[i]) << "document " << i;
        EXPECT_EQ(postings.term_freq(), has_freq(option) ? term.tfs[i] : 1u);
        positions.clear();
        // The 99 stands for earlier content: a call that cleared or overwrote the vector would
        // fail the size check below, which counts one element more than the frequency.
        positions.push_back(99);  // positions are appended
        postings.positions_with_offset(10, positions);
        if (has_positions(option)) {
          // The size must be asserted, not just expected, because the loop after it indexes up to
          // the frequency.
          ASSERT_EQ(positions.size(), 1 + term.tfs[i]);
          for (size_t k = 0; k < term.tfs[i]; ++k) EXPECT_EQ(positions[1 + k], 10 + term.positions[i][k]);
        } else {
          EXPECT_EQ(positions.size(), 1u);
        }
        postings.advance();
      }
      EXPECT_EQ(postings.doc(), TERMINATED);
      // Advancing at the end must stay at the end, also where it crosses a block. With 127
      // documents the cursor is at entry 127 once it reads TERMINATED, so the next advance() wraps
      // to 0 and moves the block cursor past the tail.
      EXPECT_EQ(postings.advance(), TERMINATED);
      EXPECT_EQ(postings.advance(), TERMINATED);
    }
  }
}

TEST(SegmentPostingsTest, RequestedOptionIsLoweredToTheFieldsOwn) {
  const WrittenField field = write_sizes(IndexRecordOption::kWithFreqsAndPositions, 5);
  const TermPostings& term = field.terms[4];
  // Asked for doc ids only: frequencies are skipped, term_freq() is 1.
  SegmentPostings basic = field.open(4, IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kBasic);
  EXPECT_TRUE(basic.decoded_freqs().empty());
  std::vector<uint32_t> positions;
  for (uint32_t doc : term.docs) {
    ASSERT_EQ(basic.doc(), doc);
    EXPECT_EQ(basic.term_freq(), 1u);
    basic.positions(positions);
    basic.advance();
  }
  EXPECT_TRUE(positions.empty());

  // Frequencies without positions.
  SegmentPostings freqs = field.open(4, IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kWithFreqs);
  // The first block of 1,000 documents is a full one, so 128 frequencies are decoded although
  // positions were not requested.
  ASSERT_EQ(freqs.decoded_freqs().size(), 128u);
  EXPECT_EQ(freqs.decoded_freqs()[5], term.tfs[5]);
  freqs.positions(positions);
  EXPECT_TRUE(positions.empty());

  // A freq field asked for positions gives frequencies only.
  const WrittenField freq_field = write_sizes(IndexRecordOption::kWithFreqs, 5);
  SegmentPostings lowered =
      freq_field.open(4, IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_EQ(lowered.term_freq(), freq_field.terms[4].tfs[0]);
  lowered.positions(positions);
  EXPECT_TRUE(positions.empty());
}

TEST(SegmentPostingsTest, SeekSemantics) {
  const WrittenField field = write_sizes(IndexRecordOption::kWithFreqs, 3);
  const std::vector<uint32_t>& docs = field.terms[4].docs;
  const auto open = [&] { return field.open(4, IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqs); };

  SegmentPostings postings = open();
  // To a document below the current one: stays.
  EXPECT_EQ(postings.seek(0), docs[0]);
  // To the next document, to a gap, across blocks, onto an exact doc.
  EXPECT_EQ(postings.seek(docs[1]), docs[1]);
  // Document ids ascend, so the answer is docs[3] whether docs[2] + 1 falls in a gap or is docs[3]
  // itself.
  EXPECT_EQ(postings.seek(docs[2] + 1), docs[3]);
  // Document 700 is entry 60 of the sixth block (5 * 128 = 640), so this seek has to leave the
  // first block; the frequency check then shows that the frequencies moved along with the
  // documents.
  EXPECT_EQ(postings.seek(docs[700]), docs[700]);
  EXPECT_EQ(postings.term_freq(), field.terms[4].tfs[700]);
  // A target behind the cursor leaves it where it is, since it moves forward only.
  EXPECT_EQ(postings.seek(docs[300]), docs[700]);
  EXPECT_EQ(postings.seek(docs[999]), docs[999]);
  EXPECT_EQ(postings.seek(docs[999] + 1), TERMINATED);

  // Every target between two documents lands on the later one, from a
  // fresh cursor and from one walking forward.
  std::mt19937 rng(1);
  SegmentPostings walking = open();
  for (int k = 0; k < 200; ++k) {
    const size_t i = 1 + rng() % (docs.size() - 1);
    // The target ranges from just after docs[i - 1] up to docs[i] itself: for documents 10 and 14
    // the remainder is 0 to 3 and the target 11 to 14.
    const uint32_t target = docs[i - 1] + 1 + rng() % (docs[i] - docs[i - 1]);
    SegmentPostings fresh = open();
    EXPECT_EQ(fresh.seek(target), docs[i]);
    // Targets come in random order, so many lie behind the walking cursor, which then stays. The
    // expectation has to be computed before the seek changes doc().
    const uint32_t expected = std::max(docs[i], walking.doc());
    EXPECT_EQ(walking.seek(target), expected);
  }

  // Seeking TERMINATED ends the cursor, which then stays at the end.
  SegmentPostings ended = open();
  EXPECT_EQ(ended.seek(TERMINATED), TERMINATED);
  EXPECT_EQ(ended.advance(), TERMINATED);
  // TERMINATED is not below any target used here, so seek() returns at its first comparison
  // without touching the block.
  EXPECT_EQ(ended.seek(5), TERMINATED);

  // A single-document list.
  SegmentPostings single = field.open(0, IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqs);
  EXPECT_EQ(single.seek(field.terms[0].docs[0]), field.terms[0].docs[0]);
  EXPECT_EQ(single.advance(), TERMINATED);
}

TEST(SegmentPostingsTest, CopiesWalkIndependently) {
  const WrittenField field = write_sizes(IndexRecordOption::kWithFreqsAndPositions, 8);
  const TermPostings& term = field.terms[4];
  SegmentPostings original =
      field.open(4, IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kWithFreqsAndPositions);
  // Document 200 is in the second block and 900 in the tail, so the copy has to load a different
  // block from the one the original stands on.
  original.seek(term.docs[200]);
  SegmentPostings copy = original;
  copy.seek(term.docs[900]);
  EXPECT_EQ(original.doc(), term.docs[200]);
  std::vector<uint32_t> positions;
  // Read after the copy has moved: the original still needs its own decoded frequencies and
  // position state to find this run.
  original.positions(positions);
  EXPECT_EQ(positions, term.positions[200]);
  EXPECT_EQ(original.advance(), term.docs[201]);
  EXPECT_EQ(copy.doc(), term.docs[900]);
}

// A cursor finds a document's first position from the frequencies of the
// documents before it in its block: skipping documents (inside a block and
// across blocks), reading some documents' positions twice and others' not
// at all must not disturb that sum.
TEST(SegmentPostingsTest, PositionsWhileSkippingDocuments) {
  const WrittenField field = write_sizes(IndexRecordOption::kWithFreqsAndPositions, 21);
  std::mt19937 rng(4);
  for (size_t t = 0; t < field.terms.size(); ++t) {
    const TermPostings& term = field.terms[t];
    SCOPED_TRACE(term.key);
    for (int walk = 0; walk < 20; ++walk) {
      SegmentPostings postings =
          field.open(t, IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kWithFreqsAndPositions);
      size_t i = 0;
      while (i < term.docs.size()) {
        ASSERT_EQ(postings.doc(), term.docs[i]);
        // With no read the running sum falls behind the cursor and must catch up later; with two
        // reads the second starts from a sum that already reaches the current document.
        const int reads = static_cast<int>(rng() % 3);
        for (int r = 0; r < reads; ++r) {
          std::vector<uint32_t> positions;
          ASSERT_TRUE(postings.append_positions(7, positions));
          ASSERT_EQ(positions.size(), term.positions[i].size()) << "document " << i;
          for (size_t k = 0; k < positions.size(); ++k) EXPECT_EQ(positions[k], 7 + term.positions[i][k]);
        }
        // Steps of 1 (advance), a few documents, or past a block.
        const size_t step = rng() % 4 == 0 ? 1 : 1 + rng() % (rng() % 5 == 0 ? 300 : 6);
        i += step;
        // A step of 1 takes advance() whichever way it was drawn; longer steps take seek(), and
        // those of up to 300 can jump over whole blocks, which makes the sum start again.
        if (step == 1) {
          postings.advance();
        } else {
          // A step beyond the list seeks TERMINATED, so both ways of moving end in the state
          // checked after the loop.
          postings.seek(i < term.docs.size() ? term.docs[i] : TERMINATED);
        }
      }
      EXPECT_EQ(postings.doc(), TERMINATED);
    }
  }
}

TEST(SegmentPostingsTest, DecodedFreqsFollowTheBlock) {
  const WrittenField field = write_sizes(IndexRecordOption::kWithFreqs, 4);
  const TermPostings& term = field.terms[3];  // 129 documents
  SegmentPostings postings = field.open(3, IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqs);
  ASSERT_EQ(postings.decoded_freqs().size(), 128u);
  EXPECT_TRUE(std::equal(term.tfs.begin(), term.tfs.begin() + 128, postings.decoded_freqs().begin()));
  // Document 128 opens the tail, which holds 129 - 128 = 1 document, so the span must shrink from
  // 128 entries to 1.
  postings.seek(term.docs[128]);
  ASSERT_EQ(postings.decoded_freqs().size(), 1u);
  EXPECT_EQ(postings.decoded_freqs()[0], term.tfs[128]);
  EXPECT_TRUE(SegmentPostings::empty().decoded_freqs().empty());
  EXPECT_EQ(SegmentPostings::empty().doc(), TERMINATED);
}

TEST(SegmentPostingsTest, JsonTermsWithoutFrequenciesInAFreqField) {
  std::mt19937 rng(9);
  MemoryInvertedIndex index;
  // The 200-document terms have one full block and a tail of 72; the 20-document term is a tail
  // alone and so has no skip entry.
  std::vector<TermPostings> terms = {random_term(rng, "s", 200), random_term(rng, "u", 200),
                                     random_term(rng, "v", 20)};
  terms[1].record_freqs = false;
  terms[2].record_freqs = false;
  write_terms(index, text_schema(IndexRecordOption::kWithFreqsAndPositions), terms);
  const InvertedIndexReader reader(index.postings_body(Field(0)), index.positions_section(Field(0)),
                                   IndexRecordOption::kWithFreqsAndPositions);
  for (size_t t = 0; t < terms.size(); ++t) {
    auto postings = reader.read_postings(index.log->term_infos[t], IndexRecordOption::kWithFreqsAndPositions);
    ASSERT_TRUE(postings.ok());
    // Checked before the walk, on the first block: a full block for the first two terms, the tail
    // for the third.
    EXPECT_EQ(postings->decoded_freqs().empty(), !terms[t].record_freqs);
    // With 128 documents or more the short skip entries switch the term to
    // doc ids only.
    if (t == 1) {
      EXPECT_EQ(postings->block_cursor().freq_reading_option(), FreqReadingOption::kNoFreq);
    }
    std::vector<uint32_t> positions;
    for (size_t i = 0; i < terms[t].docs.size(); ++i) {
      ASSERT_EQ(postings->doc(), terms[t].docs[i]);
      EXPECT_EQ(postings->term_freq(), terms[t].record_freqs ? terms[t].tfs[i] : 1u);
      positions.clear();
      postings->positions(positions);
      // Terms recorded without frequencies have no positions.
      EXPECT_EQ(positions, terms[t].record_freqs ? terms[t].positions[i] : std::vector<uint32_t>{});
      postings->advance();
    }
    EXPECT_EQ(postings->doc(), TERMINATED);
  }
}

TEST(SegmentPostingsTest, FrequencyBeyondTheTermsPositionsStopsTheCursorOrIsReported) {
  TermPostings term;
  term.key = "t";
  // Two documents with one position each, so the term has two positions in total and a single
  // raised frequency is enough to overrun them.
  term.docs = {4, 6};
  term.tfs = {1, 1};
  term.positions = {{0}, {3}};
  MemoryInvertedIndex index;
  write_terms(index, text_schema(IndexRecordOption::kWithFreqsAndPositions), {term});
  // Doc deltas 4 and 2, then the frequencies: the first 1 becomes 5.
  auto body = index.postings_body(Field(0)).read_bytes();
  std::vector<uint8_t> bytes(body->begin(), body->end());
  // Pins the layout before it is altered: the patch below relies on byte 2 being the first
  // document's frequency.
  ASSERT_EQ(bytes, (std::vector<uint8_t>{0x84, 0x82, 0x81, 0x81}));
  // The high bit ends a value and the low seven bits hold it, so 0x85 reads as 5. The run would
  // then start at 0 with 5 steps where the term has 2, and position_run() gives none.
  bytes[2] = 0x85;
  auto block_cursor = BlockSegmentPostings::open(2, FileSlice::from_bytes(OwnedBytes::from_vec(bytes)),
                                                 IndexRecordOption::kWithFreqsAndPositions,
                                                 IndexRecordOption::kWithFreqsAndPositions);
  ASSERT_TRUE(block_cursor.ok());
  // The index holds one term, so the whole positions section belongs to it and can be opened
  // without an offset.
  auto positions_bytes = index.positions_section(Field(0)).read_bytes();
  auto reader = PositionReader::open(*positions_bytes);
  ASSERT_TRUE(reader.ok());
  SegmentPostings postings(std::move(block_cursor).value(), std::move(reader).value());
  std::vector<uint32_t> positions;
  const DataCorruption expected =
      DataCorruption::comment_only("postings: a document's frequency runs past the term's positions");
  EXPECT_EQ(testing_util::panic_message([&] { postings.positions(positions); }), expected.to_string());
  // The checked form reports the same damage and appends nothing.
  positions = {7};
  const Result<void> checked = postings.checked_positions(positions);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().to_string(), QuillonError(expected).to_string());
  EXPECT_EQ(positions, std::vector<uint32_t>{7});
}

}  // namespace
}  // namespace quillon
