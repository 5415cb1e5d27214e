#include "engine/postings/postings_serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/postings/postings_test_util.h"
#include "engine/termdict/term_dictionary.h"

namespace quillon {
namespace {

using postings_test::MemoryInvertedIndex;
using postings_test::text_schema;
using testing_util::as_bytes;
using testing_util::panic_message;

std::vector<uint8_t> bytes_of(const FileSlice& slice) {
  auto bytes = slice.read_bytes();
  EXPECT_TRUE(bytes.ok());
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

TEST(PostingsSerializerTest, ShortListsAreVIntDeltasThenFrequencies) {
  MemoryInvertedIndex index;
  const Schema schema = text_schema(IndexRecordOption::kWithFreqs);
  InvertedIndexSerializer serializer = index.serializer(schema);
  auto field = serializer.new_field(Field(0), 0x0102030405060708ull, std::nullopt);
  ASSERT_TRUE(field.ok());
  // The empty term is a valid first key.
  ASSERT_TRUE(field->new_term(as_bytes(""), 1, true).ok());
  field->write_doc(300, 7, {});
  ASSERT_TRUE(field->close_term().ok());
  ASSERT_TRUE(field->new_term(as_bytes("b"), 3, true).ok());
  field->write_doc(5, 2, {});
  field->write_doc(9, 1, {});
  field->write_doc(10, 3, {});
  ASSERT_TRUE(field->close().ok());
  ASSERT_TRUE(serializer.close().ok());

  const FileSlice section = MemoryInvertedIndex::section(*index.postings, Field(0));
  const std::vector<uint8_t> expected = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // token total
      0x2C, 0x82, 0x87,                                // "": doc 300, tf 7
      0x85, 0x84, 0x81, 0x82, 0x81, 0x83,              // "b": 5 +4 +1, tfs 2 1 3
  };
  EXPECT_EQ(bytes_of(section), expected);

  const auto& log = *index.log;
  EXPECT_EQ(log.keys, (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(log.ords, (std::vector<uint64_t>{0, 1}));
  ASSERT_EQ(log.term_infos.size(), 2u);
  EXPECT_EQ(log.term_infos[0], (TermInfo{1, {0, 3}, {0, 0}}));
  EXPECT_EQ(log.term_infos[1], (TermInfo{3, {3, 9}, {0, 0}}));
  EXPECT_TRUE(log.finished);
  // The dictionary writes nothing here, so the section is its type alone.
  EXPECT_EQ(bytes_of(MemoryInvertedIndex::section(*index.terms, Field(0))), (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST(PostingsSerializerTest, FullBlockOfConsecutiveDocumentsNeedsOnlyItsSkipEntry) {
  MemoryInvertedIndex index;
  const Schema schema = text_schema(IndexRecordOption::kWithFreqs);
  InvertedIndexSerializer serializer = index.serializer(schema);
  auto field = serializer.new_field(Field(0), 128, std::nullopt);
  ASSERT_TRUE(field.ok());
  ASSERT_TRUE(field->new_term(as_bytes("a"), 128, true).ok());
  for (uint32_t doc = 0; doc < 128; ++doc) field->write_doc(doc, 1, {});
  ASSERT_TRUE(field->close().ok());
  ASSERT_TRUE(serializer.close().ok());

  // Skip length 8; last doc 127; doc width 0 with the minus-one flag; tf
  // width 0; no field norms, so the block-max pair is (0, 0). No block
  // bytes, no tail.
  const std::vector<uint8_t> expected = {0x88, 127, 0, 0, 0, 0x40, 0, 0, 0};
  EXPECT_EQ(bytes_of(index.postings_body(Field(0))), expected);
  EXPECT_EQ(index.log->term_infos[0].postings_range, (TermByteRange{0, 9}));
}

TEST(PostingsSerializerTest, PositionsFieldBlockWithSkipEntryAndPositions) {
  MemoryInvertedIndex index;
  const Schema schema = text_schema(IndexRecordOption::kWithFreqsAndPositions);
  InvertedIndexSerializer serializer = index.serializer(schema);
  auto field = serializer.new_field(Field(0), 256, std::nullopt);
  ASSERT_TRUE(field.ok());
  ASSERT_TRUE(field->new_term(as_bytes("t"), 128, true).ok());
  const std::vector<uint32_t> deltas = {1, 3};
  for (uint32_t i = 0; i < 128; ++i) field->write_doc(2 * i, 2, deltas);
  ASSERT_TRUE(field->close().ok());
  ASSERT_TRUE(serializer.close().ok());

  std::vector<uint8_t> expected = {
      0x8C,                    // skip length 12
      254, 0, 0, 0, 0x41,      // last doc 254, doc width 1, minus-one deltas
      1,                       // tf width 1
      0, 1, 0, 0,              // 256 positions in the block
      0, 0,                    // no field norms: (0, 0)
      0xFE, 0xFF, 0xFF, 0xFF,  // doc deltas 0, 1, 1, ...: lane 0 starts with 0
  };
  expected.insert(expected.end(), 12, 0xFF);
  expected.insert(expected.end(), 16, 0xFF);  // tf − 1 = 1 everywhere
  EXPECT_EQ(bytes_of(index.postings_body(Field(0))), expected);

  // 256 deltas 1, 3, 1, 3, ...: two blocks of width 2, no tail. Lanes 0 and
  // 2 hold the 1s, lanes 1 and 3 the 3s.
  std::vector<uint8_t> positions = {0x82, 2, 2};
  const std::vector<uint8_t> group = {0x55, 0x55, 0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0x55, 0x55, 0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int g = 0; g < 4; ++g) positions.insert(positions.end(), group.begin(), group.end());
  EXPECT_EQ(bytes_of(index.positions_section(Field(0))), positions);
  EXPECT_EQ(index.log->term_infos[0].positions_range, (TermByteRange{0, positions.size()}));
}

// 128 documents 0..127 with the given field-norm ids and frequencies, in a
// freq field whose average norm is `total_tokens` / 128.
std::vector<uint8_t> block_max_entry(const std::vector<uint8_t>& fieldnorm_ids, const std::vector<uint32_t>& tfs,
                                     uint64_t total_tokens) {
  MemoryInvertedIndex index;
  const Schema schema = text_schema(IndexRecordOption::kWithFreqs);
  InvertedIndexSerializer serializer = index.serializer(schema);
  auto field = serializer.new_field(Field(0), total_tokens, FieldNormReader::open(OwnedBytes::from_vec(fieldnorm_ids)));
  EXPECT_TRUE(field.ok());
  EXPECT_TRUE(field->new_term(as_bytes("t"), 128, true).ok());
  for (uint32_t doc = 0; doc < 128; ++doc) field->write_doc(doc, tfs[doc], {});
  EXPECT_TRUE(field->close().ok());
  EXPECT_TRUE(serializer.close().ok());
  const std::vector<uint8_t> body = bytes_of(index.postings_body(Field(0)));
  // Skip length byte, then the 8-byte entry: its last two bytes.
  return {body[7], body[8]};
}

TEST(PostingsSerializerTest, BlockMaxPairPicksTheBestScoreAndTheLaterOfEqualOnes) {
  std::vector<uint8_t> ids(128, 0);
  std::vector<uint32_t> tfs(128, 1);
  // With an average norm of 10^9 every id up to 19 gets the same norm, so
  // these two documents tie and the later one is kept.
  ids[10] = 3;
  tfs[10] = 2;
  ids[20] = 5;
  tfs[20] = 2;
  EXPECT_EQ(block_max_entry(ids, tfs, 128'000'000'000ull), (std::vector<uint8_t>{5, 2}));

  // With a normal average, the shorter field wins at the same frequency.
  EXPECT_EQ(block_max_entry(ids, tfs, 128 * 10), (std::vector<uint8_t>{3, 2}));

  // The best document's frequency is clamped to 255.
  tfs[30] = 300;
  ids[30] = 7;
  EXPECT_EQ(block_max_entry(ids, tfs, 128 * 10), (std::vector<uint8_t>{7, 255}));
}

TEST(PostingsSerializerTest, TermWithoutFrequenciesInAFreqFieldWritesShortSkipEntries) {
  MemoryInvertedIndex index;
  const Schema schema = text_schema(IndexRecordOption::kWithFreqsAndPositions);
  InvertedIndexSerializer serializer = index.serializer(schema);
  auto field = serializer.new_field(Field(0), 0, std::nullopt);
  ASSERT_TRUE(field.ok());
  ASSERT_TRUE(field->new_term(as_bytes("u"), 130, false).ok());
  for (uint32_t doc = 0; doc < 130; ++doc) field->write_doc(doc, 0, {});
  ASSERT_TRUE(field->close().ok());
  ASSERT_TRUE(serializer.close().ok());
  // 5-byte entry, no frequency block, a tail of two deltas and no
  // frequencies; the positions stay an empty count.
  const std::vector<uint8_t> expected = {0x85, 127, 0, 0, 0, 0x40, 0x81, 0x81};
  EXPECT_EQ(bytes_of(index.postings_body(Field(0))), expected);
  EXPECT_EQ(bytes_of(index.positions_section(Field(0))), (std::vector<uint8_t>{0x80}));
}

TEST(PostingsSerializerTest, BrokenCallOrdersStopOrFail) {
  MemoryInvertedIndex index;
  const Schema schema = text_schema(IndexRecordOption::kWithFreqsAndPositions);
  InvertedIndexSerializer serializer = index.serializer(schema);
  auto field = serializer.new_field(Field(0), 0, std::nullopt);
  ASSERT_TRUE(field.ok());
  ASSERT_TRUE(field->new_term(as_bytes("b"), 1, true).ok());
  EXPECT_EQ(panic_message([&] { (void)field->new_term(as_bytes("c"), 1, true); }),
            "Called new_term, while the previous term was not closed.");
  const std::vector<uint32_t> one = {4};
  EXPECT_EQ(panic_message([&] { field->write_doc(1, 2, one); }), "assertion `left == right` failed\n  left: 2\n right: 1");
  ASSERT_TRUE(field->close_term().ok());
  // A key that does not increase is the dictionary's refusal.
  EXPECT_FALSE(field->new_term(as_bytes("a"), 1, true).ok());

  // More documents than the segment holds, with field norms.
  MemoryInvertedIndex other;
  InvertedIndexSerializer other_serializer = other.serializer(schema);
  auto with_norms = other_serializer.new_field(Field(0), 4, FieldNormReader::open(OwnedBytes::from_vec({1, 1})));
  ASSERT_TRUE(with_norms.ok());
  EXPECT_EQ(panic_message([&] { (void)with_norms->new_term(as_bytes("x"), 3, true); }), "2 >= 3");
}

TEST(PostingsSerializerTest, EngineDictionaryFindsEveryTermsPostings) {
  auto terms_file = std::make_shared<std::vector<uint8_t>>();
  MemoryInvertedIndex index;
  const Schema schema = text_schema(IndexRecordOption::kWithFreqs);
  InvertedIndexSerializer serializer(CompositeWrite::wrap(WritePtr(std::make_unique<VecWriter>(terms_file))),
                                     CompositeWrite::wrap(WritePtr(std::make_unique<VecWriter>(index.postings))),
                                     CompositeWrite::wrap(WritePtr(std::make_unique<VecWriter>(index.positions))),
                                     schema);
  auto field = serializer.new_field(Field(0), 0, std::nullopt);
  ASSERT_TRUE(field.ok());
  const std::vector<std::string> keys = {"apple", "banana", "cherry"};
  for (uint32_t t = 0; t < keys.size(); ++t) {
    ASSERT_TRUE(field->new_term(as_bytes(keys[t]), 100 + 100 * t, true).ok());
    for (uint32_t i = 0; i < 100 + 100 * t; ++i) field->write_doc(3 * i + t, 1 + t, {});
    ASSERT_TRUE(field->close_term().ok());
  }
  EXPECT_FALSE(field->new_term(as_bytes("banana"), 1, true).ok());
  ASSERT_TRUE(field->close_term().ok());
  ASSERT_TRUE(field->close().ok());
  ASSERT_TRUE(serializer.close().ok());

  auto dictionary = TermDictionary::open_section(MemoryInvertedIndex::section(*terms_file, Field(0)));
  ASSERT_TRUE(dictionary.ok()) << dictionary.error().to_string();
  EXPECT_EQ(dictionary->num_terms(), 3u);
  const InvertedIndexReader reader(index.postings_body(Field(0)), index.positions_section(Field(0)),
                                   IndexRecordOption::kWithFreqs);
  for (uint32_t t = 0; t < keys.size(); ++t) {
    auto info = dictionary->get(keys[t]);
    ASSERT_TRUE(info.ok());
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->doc_freq, 100 + 100 * t);
    auto postings = reader.read_postings(**info, IndexRecordOption::kWithFreqs);
    ASSERT_TRUE(postings.ok());
    for (uint32_t i = 0; i < 100 + 100 * t; ++i) {
      ASSERT_EQ(postings->doc(), 3 * i + t);
      EXPECT_EQ(postings->term_freq(), 1 + t);
      postings->advance();
    }
    EXPECT_EQ(postings->doc(), TERMINATED);
  }
}

}  // namespace
}  // namespace quillon
