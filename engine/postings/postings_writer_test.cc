#include "engine/postings/postings_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <typeinfo>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/postings/json_postings_writer.h"
#include "engine/postings/postings_test_util.h"
#include "engine/tokenizer/pre_tokenized.h"

namespace quillon {
namespace {

using postings_test::MemoryInvertedIndex;
using testing_util::panic_message;

// Tokens at positions 0, 1, 2, ... of length 1.
PreTokenizedStream words(const std::vector<std::string>& texts) {
  PreTokenizedString pre;
  for (size_t i = 0; i < texts.size(); ++i) {
    Token token;
    token.text = texts[i];
    token.position = i;
    pre.tokens.push_back(token);
  }
  return PreTokenizedStream(std::move(pre));
}

struct ReadTerm {
  std::vector<uint32_t> docs;
  std::vector<uint32_t> tfs;
  std::vector<std::vector<uint32_t>> positions;
  bool has_freqs = false;
};

// One field's terms as written by `writer`, read back term by term.
class SegmentUnderTest {
 public:
  explicit SegmentUnderTest(Schema schema) : schema_(std::move(schema)) {}

  IndexingBuffers context;
  IndexingTerm term_buffer;
  std::vector<std::string> ordered_paths;
  std::vector<uint32_t> path_ranks;

  // Serialises field 0 and reads back every term, by dictionary key.
  std::map<std::string, ReadTerm> write_and_read(PostingsWriter& writer) {
    const std::vector<TermEntry> entries = sorted_term_entries(context, schema_, path_ranks);
    InvertedIndexSerializer serializer = index_.serializer(schema_);
    auto field = serializer.new_field(Field(0), writer.total_num_tokens(), std::nullopt);
    EXPECT_TRUE(field.ok());
    EXPECT_TRUE(writer.serialize(entries, ordered_paths, context, *field).ok());
    EXPECT_TRUE(field->close().ok());
    EXPECT_TRUE(serializer.close().ok());

    const TextFieldIndexing* indexing = schema_.get_field_entry(Field(0)).field_type().text_indexing();
    const IndexRecordOption option = indexing ? indexing->record : IndexRecordOption::kBasic;
    const InvertedIndexReader reader(index_.postings_body(Field(0)), index_.positions_section(Field(0)), option);
    std::map<std::string, ReadTerm> terms;
    keys_ = index_.log->keys;
    for (size_t t = 0; t < keys_.size(); ++t) {
      auto postings = reader.read_postings(index_.log->term_infos[t], option);
      EXPECT_TRUE(postings.ok());
      ReadTerm& term = terms[keys_[t]];
      term.has_freqs = !postings->decoded_freqs().empty();
      for (; postings->doc() != TERMINATED; postings->advance()) {
        term.docs.push_back(postings->doc());
        term.tfs.push_back(postings->term_freq());
        std::vector<uint32_t> positions;
        postings->positions(positions);
        term.positions.push_back(positions);
      }
    }
    return terms;
  }
  // The dictionary keys in the order they were written.
  const std::vector<std::string>& keys() const { return keys_; }
  uint64_t token_total() const {
    auto bytes = MemoryInvertedIndex::section(*index_.postings, Field(0)).read_bytes();
    uint64_t total = 0;
    for (int i = 7; i >= 0; --i) total = total << 8 | (*bytes)[i];
    return total;
  }

 private:
  Schema schema_;
  MemoryInvertedIndex index_;
  std::vector<std::string> keys_;
};

Schema single_field(FieldType type) {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("f", std::move(type)));
  return std::move(builder).build();
}

FieldType text_type(IndexRecordOption option) {
  TextOptions text;
  text.indexing = TextFieldIndexing{.record = option};
  return FieldType::new_str(text);
}

FieldType json_type(IndexRecordOption option) {
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{.record = option};
  return FieldType::new_json_object(json);
}

TEST(PostingsWriterTest, PositionsRecorderRoundTrip) {
  SegmentUnderTest segment(single_field(text_type(IndexRecordOption::kWithFreqsAndPositions)));
  auto writer = postings_writer_from_field_entry(FieldEntry("f", text_type(IndexRecordOption::kWithFreqsAndPositions)));
  segment.term_buffer.set_field(Field(0));
  // Document 0: "a b a"; document 3: two values "b" and "a c" of one field.
  FieldTokenState doc0;
  auto stream = words({"a", "b", "a"});
  writer->index_text(0, stream, segment.term_buffer, segment.context, doc0);
  EXPECT_EQ(doc0.num_tokens, 3u);
  EXPECT_EQ(doc0.end_position, 4u);
  FieldTokenState doc3;
  auto first = words({"b"});
  writer->index_text(3, first, segment.term_buffer, segment.context, doc3);
  auto second = words({"a", "c"});
  writer->index_text(3, second, segment.term_buffer, segment.context, doc3);
  EXPECT_EQ(doc3.num_tokens, 3u);
  EXPECT_TRUE(segment.term_buffer.is_empty());
  EXPECT_EQ(writer->total_num_tokens(), 6u);

  auto terms = segment.write_and_read(*writer);
  EXPECT_EQ(segment.keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(terms["a"].docs, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(terms["a"].tfs, (std::vector<uint32_t>{2, 1}));
  // A token at position 0 comes back as position 0; the second value starts
  // one position after the first value's end (b at 0, so a at 2, c at 3).
  EXPECT_EQ(terms["a"].positions, (std::vector<std::vector<uint32_t>>{{0, 2}, {2}}));
  EXPECT_EQ(terms["b"].positions, (std::vector<std::vector<uint32_t>>{{1}, {0}}));
  EXPECT_EQ(terms["c"].positions, (std::vector<std::vector<uint32_t>>{{3}}));
  EXPECT_EQ(segment.token_total(), 6u);
}

// Regression: a term's positions were kept whole (4 bytes each past 2^21)
// and replayed through a copy of its list and a list of all the positions
// of a document, some 8 bytes per occurrence on top of the arena for the
// frequent terms of one huge text. Positions are now kept as steps, and a
// document's positions go out in batches: they must come back exactly, in
// whatever order they came, however many there are.
TEST(PostingsWriterTest, PositionsOfAHugeDocumentComeBackExactly) {
  SegmentUnderTest segment(single_field(text_type(IndexRecordOption::kWithFreqsAndPositions)));
  auto writer = postings_writer_from_field_entry(FieldEntry("f", text_type(IndexRecordOption::kWithFreqsAndPositions)));
  IndexingTerm term;
  term.set_field(Field(0));
  term.append_bytes("t");
  const size_t batch = TfAndPositionRecorder::kPositionBatch;
  struct Doc {
    uint32_t doc;
    std::vector<uint32_t> positions;
  };
  std::vector<Doc> docs;
  // Exactly one batch, then one batch and a position, then many batches of
  // far positions, one repeated; a step back and the largest position; a
  // document with one position at 0.
  docs.push_back({1, {}});
  for (uint32_t i = 0; i < batch; ++i) docs.back().positions.push_back(7 * i);
  docs.push_back({2, {}});
  for (uint32_t i = 0; i <= batch; ++i) docs.back().positions.push_back(i);
  docs.push_back({3, {}});
  for (uint32_t i = 0; i < 5 * batch + 17; ++i) docs.back().positions.push_back(200'000'000 + 3 * i);
  docs.back().positions.push_back(docs.back().positions.back());
  docs.push_back({6, {90, 40, UINT32_MAX - 1, 5}});
  docs.push_back({9, {0}});
  for (const Doc& doc : docs) {
    for (const uint32_t position : doc.positions) writer->subscribe(doc.doc, position, term, segment.context);
  }

  auto terms = segment.write_and_read(*writer);
  ASSERT_EQ(terms["t"].docs.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(terms["t"].docs[i], docs[i].doc);
    EXPECT_EQ(terms["t"].tfs[i], docs[i].positions.size()) << docs[i].doc;
    EXPECT_EQ(terms["t"].positions[i], docs[i].positions) << docs[i].doc;
  }
}

// A term's first document and position are written together into its
// list's first block, and later steps of one or two bytes without a loop:
// documents and positions on either side of each VInt length, and a first
// occurrence too long for the first block, must come back exactly for every
// kind of recorder.
TEST(PostingsWriterTest, DocumentsAndPositionsAtVIntLengthsComeBackExactly) {
  struct Occurrences {
    std::string term;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> docs;
  };
  const std::vector<Occurrences> table = {
      // A one-byte step (127 stored), a two-byte one (128), the largest
      // two-byte one (16383) and a three-byte one (16384).
      {"steps", {{0, {0, 126, 253, 16635, 33018, 33019}}}},
      // Document deltas of 127, 128, 16383 and 16384.
      {"docs", {{5, {1}}, {132, {2}}, {260, {3}}, {16643, {4}}, {33027, {5}}}},
      // Four bytes of document and five of position: more than the 8 bytes
      // of a list's first block.
      {"far", {{3'000'000, {300'000'000, 300'000'128}}, {3'000'001, {0}}}},
      {"once", {{7, {0}}}},
      {"late", {{2'000'000'000, {UINT32_MAX - 1}}}},
  };
  for (const IndexRecordOption option :
       {IndexRecordOption::kBasic, IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqsAndPositions}) {
    SCOPED_TRACE(::testing::Message() << "record option " << static_cast<int>(option));
    SegmentUnderTest segment(single_field(text_type(option)));
    auto writer = postings_writer_from_field_entry(FieldEntry("f", text_type(option)));
    for (const Occurrences& occurrences : table) {
      IndexingTerm term;
      term.set_field(Field(0));
      term.append_bytes(occurrences.term);
      for (const auto& [doc, positions] : occurrences.docs) {
        for (const uint32_t position : positions) writer->subscribe(doc, position, term, segment.context);
      }
    }
    auto terms = segment.write_and_read(*writer);
    for (const Occurrences& occurrences : table) {
      SCOPED_TRACE(occurrences.term);
      const ReadTerm& read = terms[occurrences.term];
      ASSERT_EQ(read.docs.size(), occurrences.docs.size());
      for (size_t i = 0; i < occurrences.docs.size(); ++i) {
        const auto& [doc, positions] = occurrences.docs[i];
        EXPECT_EQ(read.docs[i], doc);
        if (option == IndexRecordOption::kBasic) continue;
        EXPECT_EQ(read.tfs[i], positions.size());
        if (option == IndexRecordOption::kWithFreqsAndPositions) {
          EXPECT_EQ(read.positions[i], positions);
        }
      }
    }
  }
}

// Regression: 4 bytes per position in a long text; a step of a few
// characters takes one.
TEST(PostingsWriterTest, NearbyPositionsTakeAByteEachInTheArena) {
  SegmentUnderTest segment(single_field(text_type(IndexRecordOption::kWithFreqsAndPositions)));
  auto writer = postings_writer_from_field_entry(FieldEntry("f", text_type(IndexRecordOption::kWithFreqsAndPositions)));
  IndexingTerm term;
  term.set_field(Field(0));
  term.append_bytes("t");
  const uint32_t occurrences = 4'000'000;
  for (uint32_t i = 0; i < occurrences; ++i) writer->subscribe(0, 100'000'000 + 5 * i, term, segment.context);
  // One byte an occurrence and the list's links, in whole pages.
  EXPECT_LE(segment.context.postings_arena.mem_usage(), occurrences + 2 * MemoryArena::kPageSize);
}

TEST(PostingsWriterTest, SecondValueStartsAfterAGapOfOnePosition) {
  SegmentUnderTest segment(single_field(text_type(IndexRecordOption::kWithFreqsAndPositions)));
  auto writer = postings_writer_from_field_entry(FieldEntry("f", text_type(IndexRecordOption::kWithFreqsAndPositions)));
  segment.term_buffer.set_field(Field(0));
  FieldTokenState position;
  auto first = words({"x", "y", "z"});
  writer->index_text(7, first, segment.term_buffer, segment.context, position);
  auto second = words({"w"});
  writer->index_text(7, second, segment.term_buffer, segment.context, position);
  auto terms = segment.write_and_read(*writer);
  EXPECT_EQ(terms["w"].positions, (std::vector<std::vector<uint32_t>>{{4}}));
}

TEST(PostingsWriterTest, FrequencyRecorderTakesTheLastDocumentsFrequencyFromItsState) {
  SegmentUnderTest segment(single_field(text_type(IndexRecordOption::kWithFreqs)));
  auto writer = postings_writer_from_field_entry(FieldEntry("f", text_type(IndexRecordOption::kWithFreqs)));
  segment.term_buffer.set_field(Field(0));
  for (uint32_t doc : {1u, 1u, 2u, 9u, 9u, 9u}) {
    FieldTokenState position;
    auto stream = words({"t"});
    writer->index_text(doc, stream, segment.term_buffer, segment.context, position);
  }
  auto terms = segment.write_and_read(*writer);
  EXPECT_EQ(terms["t"].docs, (std::vector<uint32_t>{1, 2, 9}));
  EXPECT_EQ(terms["t"].tfs, (std::vector<uint32_t>{2, 1, 3}));
  EXPECT_TRUE(terms["t"].has_freqs);
}

// index_text reads tokens in batches and looks them up a few ahead of
// recording them; recording the same tokens one by one with subscribe must
// write the same postings, whatever the number of tokens per value (none,
// fewer than the lookahead, a batch and more, several batches) and the key
// lengths (short keys copied word-wise, long ones, keys long enough to end
// a batch by their bytes).
TEST(PostingsWriterTest, TextIndexedAheadEqualsTokensSubscribedOneByOne) {
  const std::vector<std::string> vocabulary = {"a",          "of", "the", "index", "lookahead", std::string(45, 'm'),
                                               std::string(60, 'L'), std::string(300, 'z'), std::string(9000, 'q')};
  std::mt19937_64 rng(36);
  for (const IndexRecordOption option :
       {IndexRecordOption::kBasic, IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqsAndPositions}) {
    SegmentUnderTest ahead(single_field(text_type(option)));
    SegmentUnderTest one_by_one(single_field(text_type(option)));
    auto ahead_writer = postings_writer_from_field_entry(FieldEntry("f", text_type(option)));
    auto single_writer = postings_writer_from_field_entry(FieldEntry("f", text_type(option)));
    ahead.term_buffer.set_field(Field(0));
    IndexingTerm term;
    for (uint32_t doc = 0; doc < 40; ++doc) {
      FieldTokenState state;
      uint32_t base = 0;
      for (const size_t count : {rng() % 3, rng() % 90, size_t{256} + rng() % 3, rng() % 700}) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < count; ++i) texts.push_back(vocabulary[rng() % vocabulary.size()]);
        auto stream = words(texts);
        ahead_writer->index_text(doc, stream, ahead.term_buffer, ahead.context, state);
        for (size_t i = 0; i < texts.size(); ++i) {
          term.set_field(Field(0));
          term.append_bytes(texts[i]);
          single_writer->subscribe(doc, base + static_cast<uint32_t>(i), term, one_by_one.context);
        }
        base = state.end_position;
      }
    }
    EXPECT_EQ(ahead_writer->total_num_tokens(), single_writer->total_num_tokens());
    const auto expected = one_by_one.write_and_read(*single_writer);
    const auto got = ahead.write_and_read(*ahead_writer);
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [key, term_read] : expected) {
      ASSERT_TRUE(got.contains(key)) << key;
      EXPECT_EQ(got.at(key).docs, term_read.docs) << key;
      EXPECT_EQ(got.at(key).tfs, term_read.tfs) << key;
      EXPECT_EQ(got.at(key).positions, term_read.positions) << key;
    }
  }
}

TEST(PostingsWriterTest, OverlongTokensAreDroppedAndNotCounted) {
  SegmentUnderTest segment(single_field(text_type(IndexRecordOption::kWithFreqs)));
  auto writer = postings_writer_from_field_entry(FieldEntry("f", text_type(IndexRecordOption::kWithFreqs)));
  segment.term_buffer.set_field(Field(0));
  FieldTokenState position;
  const std::string longest(kMaxTokenLen, 'k');
  auto stream = words({std::string(kMaxTokenLen + 1, 'd'), longest, "short"});
  writer->index_text(0, stream, segment.term_buffer, segment.context, position);
  EXPECT_EQ(position.num_tokens, 2u);
  EXPECT_EQ(writer->total_num_tokens(), 2u);
  auto terms = segment.write_and_read(*writer);
  EXPECT_EQ(segment.keys(), (std::vector<std::string>{longest, "short"}));
  EXPECT_EQ(segment.token_total(), 2u);
}

TEST(PostingsWriterTest, NonTextFieldsKeepDocIdsOnly) {
  const FieldType u64 = FieldType::new_u64(NumericOptions{.indexed = true});
  SegmentUnderTest segment(single_field(u64));
  auto writer = postings_writer_from_field_entry(FieldEntry("f", u64));
  IndexingTerm& term = segment.term_buffer;
  for (uint32_t doc : {0u, 0u, 5u}) {
    term.set_field(Field(0));
    term.append_bytes(std::string("\0\0\0\0\0\0\0\x07", 8));
    writer->subscribe(doc, 0, term, segment.context);
  }
  EXPECT_EQ(writer->total_num_tokens(), 3u);
  auto terms = segment.write_and_read(*writer);
  const ReadTerm& seven = terms[std::string("\0\0\0\0\0\0\0\x07", 8)];
  EXPECT_EQ(seven.docs, (std::vector<uint32_t>{0, 5}));
  EXPECT_FALSE(seven.has_freqs);
}

// A JSON key: field 0, the path id, the type code and the value.
void set_json_term(IndexingTerm& term, uint32_t path_id, char type, std::string_view value) {
  term.set_field(Field(0));
  const uint8_t path[4] = {static_cast<uint8_t>(path_id >> 24), static_cast<uint8_t>(path_id >> 16),
                           static_cast<uint8_t>(path_id >> 8), static_cast<uint8_t>(path_id)};
  term.append_bytes(path);
  term.append_bytes(std::string_view(&type, 1));
  term.append_bytes(value);
}

TEST(PostingsWriterTest, JsonTermsOrderedByPathThenTypeThenValueWithFreqsForTextOnly) {
  const FieldType json = json_type(IndexRecordOption::kWithFreqs);
  SegmentUnderTest segment(single_field(json));
  auto writer = postings_writer_from_field_entry(FieldEntry("f", json));
  // Path ids in the order first seen: 0 = "title", 1 = "a\x01b".
  segment.ordered_paths = {"a\x01" "b", "title"};
  segment.path_ranks = {1, 0};
  const std::string seven("\0\0\0\0\0\0\0\x07", 8);
  for (uint32_t doc : {0u, 2u}) {
    // Text under "title": "hello hello".
    set_json_term(segment.term_buffer, 0, 's', "");
    FieldTokenState position;
    auto stream = words({"hello", "hello"});
    writer->index_text(doc, stream, segment.term_buffer, segment.context, position);
    // A number under the same path, and one under "a.b".
    set_json_term(segment.term_buffer, 0, 'u', seven);
    writer->subscribe(doc, 0, segment.term_buffer, segment.context);
    set_json_term(segment.term_buffer, 1, 'u', seven);
    writer->subscribe(doc, 0, segment.term_buffer, segment.context);
  }
  EXPECT_EQ(writer->total_num_tokens(), 8u);
  auto terms = segment.write_and_read(*writer);
  const std::string path_end("\0", 1);
  EXPECT_EQ(segment.keys(), (std::vector<std::string>{"a\x01" "b" + path_end + "u" + seven,
                                                      "title" + path_end + "shello",
                                                      "title" + path_end + "u" + seven}));
  const ReadTerm& hello = terms["title" + path_end + "shello"];
  EXPECT_TRUE(hello.has_freqs);
  EXPECT_EQ(hello.tfs, (std::vector<uint32_t>{2, 2}));
  const ReadTerm& number = terms["title" + path_end + "u" + seven];
  EXPECT_FALSE(number.has_freqs);
  EXPECT_EQ(number.docs, (std::vector<uint32_t>{0, 2}));
}

TEST(PostingsWriterTest, JsonPathZeroBytesAndBadTypeCodes) {
  const FieldType json = json_type(IndexRecordOption::kBasic);
  SegmentUnderTest segment(single_field(json));
  auto writer = postings_writer_from_field_entry(FieldEntry("f", json));
  segment.ordered_paths = {std::string("a\0b", 3)};
  segment.path_ranks = {0};
  set_json_term(segment.term_buffer, 0, 's', "x");
  writer->subscribe(0, 0, segment.term_buffer, segment.context);
  segment.write_and_read(*writer);
  EXPECT_EQ(segment.keys(), (std::vector<std::string>{std::string("a0b\0sx", 6)}));

  SegmentUnderTest bad(single_field(json));
  auto bad_writer = postings_writer_from_field_entry(FieldEntry("f", json));
  bad.ordered_paths = {"p"};
  bad.path_ranks = {0};
  set_json_term(bad.term_buffer, 0, 'z', "x");
  bad_writer->subscribe(0, 0, bad.term_buffer, bad.context);
  EXPECT_EQ(panic_message([&] { bad.write_and_read(*bad_writer); }), "Invalid type code in JSON term");
}

TEST(PostingsWriterTest, WriterKindFollowsTheFieldEntry) {
  const auto kind = [](FieldType type) {
    auto writer = postings_writer_from_field_entry(FieldEntry("f", std::move(type)));
    return std::string(typeid(*writer).name());
  };
  const auto name = [](const auto& writer) { return std::string(typeid(writer).name()); };
  EXPECT_EQ(kind(FieldType::new_str(TextOptions{})), name(SpecializedPostingsWriter<DocIdRecorder>()));
  EXPECT_EQ(kind(text_type(IndexRecordOption::kBasic)), name(SpecializedPostingsWriter<DocIdRecorder>()));
  EXPECT_EQ(kind(text_type(IndexRecordOption::kWithFreqs)), name(SpecializedPostingsWriter<TermFrequencyRecorder>()));
  EXPECT_EQ(kind(text_type(IndexRecordOption::kWithFreqsAndPositions)),
            name(SpecializedPostingsWriter<TfAndPositionRecorder>()));
  EXPECT_EQ(kind(FieldType::new_json_object(JsonObjectOptions{})), name(JsonPostingsWriter<DocIdRecorder>()));
  EXPECT_EQ(kind(json_type(IndexRecordOption::kWithFreqsAndPositions)),
            name(JsonPostingsWriter<TfAndPositionRecorder>()));
  EXPECT_EQ(kind(FieldType::new_facet(FacetOptions{})), name(SpecializedPostingsWriter<DocIdRecorder>()));
}

}  // namespace
}  // namespace quillon
