// What one document becomes in a segment: terms, positions, field norms and
// stored bytes, and the documents the segment writer refuses.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <errno.h>

#include "engine/common/ordered_u64.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/testing/faulty_directory.h"
#include "engine/fieldnorm/fieldnorm_table.h"
#include "engine/indexer/segment_test_util.h"
#include "engine/store/store_reader.h"

namespace quillon {
namespace {

using namespace testing_util;

// In nanoseconds, the unit of the timestamps used below.
constexpr int64_t kSecond = 1'000'000'000;

// By default the text is indexed with the default tokenizer and not stored; tests that read the
// document store back must pass stored.
TextOptions text_with(IndexRecordOption record, std::string tokenizer = "default", bool stored = false) {
  TextOptions options;
  options.indexing = TextFieldIndexing{.record = record, .tokenizer = TokenizerName(std::move(tokenizer))};
  options.stored = stored;
  return options;
}

// Term (as bytes) -> (doc, positions) of one field of a one-field-type
// segment built from `docs`.
struct Built {
  // The order of these members matters: each is initialised from the ones declared before it, and
  // they are destroyed in reverse, so the reader and the index are gone before the folder that
  // holds their files.
  TempFolder folder;
  Index index;
  Segment segment;
  SegmentReader reader;

  Built(Schema schema, const std::vector<CompactDoc>& docs)
      : index(create_index(folder, std::move(schema))),
        segment(write_segment(index, docs)),
        reader(SegmentReader::open(segment).value()) {}
};

// Keeps the entries in the order given, and a field id may repeat: that is how the tests give one
// field several values.
CompactDoc doc_of(std::initializer_list<std::pair<uint32_t, OwnedValue>> entries) {
  CompactDoc doc;
  for (const auto& [field, value] : entries) doc.add_field_value(Field(field), value);
  return doc;
}

// ---- Text ----

TEST(DocumentIndexingTest, TextValuesOfAFieldContinueEachOthersPositions) {
  // Field ids follow the order of the add_field calls: count is 0, body 1, raw 2. The numbers in
  // doc_of and Field(n) throughout these tests rely on this.
  SchemaBuilder builder;
  builder.add_field(FieldEntry("count", FieldType::new_u64({.indexed = true})));
  builder.add_field(FieldEntry("body", FieldType::new_str(text_with(IndexRecordOption::kWithFreqsAndPositions))));
  builder.add_field(FieldEntry("raw", FieldType::new_str(text_with(IndexRecordOption::kWithFreqsAndPositions, "raw"))));
  // One token exactly at the length limit and one a byte over it; the raw field keeps each value
  // as a single token, so the value's length is the token's length.
  const std::string long_ok(65'530, 'k');
  const std::string too_long(65'531, 'l');
  Built built(std::move(builder).build(),
              {
                  // Two values: the second starts one position after the first's end.
                  doc_of({{1, OwnedValue::str("a b")}, {0, OwnedValue::u64(7)}, {1, OwnedValue::str("c")}}),
                  // An empty value still moves the next value on by one.
                  doc_of({{1, OwnedValue::str("")}, {1, OwnedValue::str("x")}}),
                  // A number in a text field is not indexed (nor refused).
                  doc_of({{1, OwnedValue::u64(5)}, {1, OwnedValue::str("y")}}),
                  // Tokens over 65,530 bytes are neither indexed nor counted.
                  doc_of({{2, OwnedValue::str(too_long)}, {2, OwnedValue::str(long_ok)}}),
              });
  // In document 0, a and b take positions 0 and 1, so the first value ends at 2 and the gap of one
  // puts c at 3; the number given between the two values belongs to another field and moves
  // nothing. In document 2 the number in the text field does not move y from position 0 either.
  const FieldTerms body = read_terms(built.reader, Field(1), true);
  const FieldTerms expected_body = {
      {"a", {{0, {0}}}}, {"b", {{0, {1}}}}, {"c", {{0, {3}}}}, {"x", {{1, {1}}}}, {"y", {{2, {0}}}},
  };
  EXPECT_EQ(body, expected_body);
  // The norm is the number of tokens indexed, not the last position: document 0 has 3 although c
  // stands at position 3. Document 3 has no body and gets 0.
  EXPECT_EQ(read_fieldnorms(built.reader, Field(1)), (std::vector<uint8_t>{3, 1, 1, 0}));
  // The dropped token takes no position: its value ends at 0 like an empty one, and just the gap
  // between values puts the next token at 1. Had it been counted, the position would be 2 and the
  // norm below 2.
  EXPECT_EQ(read_terms(built.reader, Field(2), true), (FieldTerms{{long_ok, {{3, {1}}}}}));
  EXPECT_EQ(read_fieldnorms(built.reader, Field(2)), (std::vector<uint8_t>{0, 0, 0, 1}));
  // The sum over the documents of the tokens indexed in body: 3 + 1 + 1 + 0.
  EXPECT_EQ(built.reader.inverted_index(Field(1)).value()->total_num_tokens(), 5u);
  EXPECT_EQ(read_terms(built.reader, Field(0), false), (FieldTerms{{be_u64(7), {{0, {}}}}}));
}

TEST(DocumentIndexingTest, PreTokenizedTextIsIndexedFromItsTokensAndStoredAsText) {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("body", FieldType::new_str(text_with(IndexRecordOption::kWithFreqsAndPositions,
                                                                     "default", /*stored=*/true))));
  // The token differs on purpose from what the default tokenizer would make of the text: it keeps
  // its capital, lacks the final s and has position 5 although it is the only token. Any analysis
  // of the text would show in the terms read back.
  PreTokenizedString pre_tokenized;
  pre_tokenized.text = "The Cats";
  Token cat;
  cat.offset_from = 4;
  cat.offset_to = 8;
  cat.position = 5;
  cat.text = "Cat";  // indexed as given: no analyser runs
  pre_tokenized.tokens = {cat};
  Built built(std::move(builder).build(), {doc_of({{0, OwnedValue::pre_tok_str(pre_tokenized)}})});
  EXPECT_EQ(read_terms(built.reader, Field(0), true), (FieldTerms{{"Cat", {{0, {5}}}}}));
  // The store keeps the whole text as a plain string; the tokens and the pre-tokenized type do not
  // come back.
  const std::vector<std::pair<uint32_t, OwnedValue>> stored = {{0, OwnedValue::str("The Cats")}};
  EXPECT_EQ(read_stored(built.reader, 0), stored);
}

// ---- Other field types ----

TEST(DocumentIndexingTest, TermBytesOfEachFieldType) {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("u", FieldType::new_u64({.indexed = true})));
  builder.add_field(FieldEntry("i", FieldType::new_i64({.indexed = true})));
  builder.add_field(FieldEntry("f", FieldType::new_f64({.indexed = true})));
  builder.add_field(FieldEntry("b", FieldType::new_bool({.indexed = true})));
  builder.add_field(FieldEntry("d", FieldType::new_date({.indexed = true, .precision = DateTimePrecision::kNanoseconds})));
  builder.add_field(FieldEntry("bytes", FieldType::new_bytes({.indexed = true, .fieldnorms = true})));
  builder.add_field(FieldEntry("ip", FieldType::new_ip_addr({.indexed = true})));
  builder.add_field(FieldEntry("facet", FieldType::new_facet(FacetOptions{})));
  const std::vector<std::string_view> steps = {"a", "b"};
  // The zeroed array with these four bytes set is the IPv4-mapped IPv6 address of 192.0.0.1. The
  // term expected further down is these 16 bytes unchanged.
  Ipv6Addr ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  ip[12] = 192;
  ip[15] = 1;
  Built built(std::move(builder).build(),
              {
                  doc_of({{0, OwnedValue::u64(258)},
                          {1, OwnedValue::i64(-1)},
                          {2, OwnedValue::f64(-0.0)},
                          {3, OwnedValue::boolean(true)},
                          // Two dates in one second are one term; the precision
                          // option does not matter.
                          {4, OwnedValue::date(DateTime::from_timestamp_nanos(5 * kSecond + 1))},
                          {4, OwnedValue::date(DateTime::from_timestamp_nanos(5 * kSecond + 999'999'999))},
                          {5, OwnedValue::bytes({0, 0xff})},
                          {5, OwnedValue::bytes({})},
                          {6, OwnedValue::ip_addr(ip)},
                          {7, OwnedValue::facet(Facet::from_path(steps))}}),
                  doc_of({{1, OwnedValue::i64(3)},
                          {2, OwnedValue::f64(0.0)},
                          {2, OwnedValue::f64(-2.5)},
                          {2, OwnedValue::f64(1e300)},
                          // Before 1970, truncated toward zero: -1.5 s is -1 s.
                          {4, OwnedValue::date(DateTime::from_timestamp_nanos(-1'500'000'000))}}),
              });
  // Builds the expected postings of a term without positions, one entry per document id, for the
  // fields that are read back with positions turned off.
  const auto docs = [](std::initializer_list<uint32_t> ids) {
    std::vector<DocPositions> out;
    for (const uint32_t id : ids) out.push_back({id, {}});
    return out;
  };
  EXPECT_EQ(read_terms(built.reader, Field(0), false), (FieldTerms{{be_u64(258), docs({0})}}));
  // Flipping the sign bit makes the byte order of the terms the numeric order: -1 is all ones and
  // becomes 0x7fffffffffffffff, while 3 becomes 0x8000000000000003, so -1 sorts first.
  EXPECT_EQ(read_terms(built.reader, Field(1), false),
            (FieldTerms{{be_u64(0x7fffffffffffffff), docs({0})}, {be_u64(0x8000000000000003), docs({1})}}));
  // Negative floats first, -0.0 just before 0.0.
  const FieldTerms floats = read_terms(built.reader, Field(2), false);
  // Compares just the terms and their order, across both documents; -0.0 comes from document 0 and
  // the other three from document 1.
  std::vector<std::string> float_terms;
  for (const auto& [term, postings] : floats) float_terms.push_back(term);
  EXPECT_EQ(float_terms, (std::vector<std::string>{be_u64(f64_to_ordered_u64(-2.5)), be_u64(f64_to_ordered_u64(-0.0)),
                                                   be_u64(f64_to_ordered_u64(0.0)), be_u64(f64_to_ordered_u64(1e300))}));
  // The two zeros compare equal as floats but are two terms. -0.0 has just its sign bit set, and a
  // negative value has all its bits inverted, which gives 0x7fffffffffffffff, one below the term
  // of 0.0.
  EXPECT_EQ(be_u64(f64_to_ordered_u64(-0.0)), be_u64(0x7fffffffffffffff));
  EXPECT_EQ(read_terms(built.reader, Field(3), false), (FieldTerms{{be_u64(1), docs({0})}}));
  // Both dates of document 0 fall to 5 s, and the document is listed once under that term. The
  // date before 1970 sorts first, for the same sign-bit reason as the signed integers.
  EXPECT_EQ(read_terms(built.reader, Field(4), false),
            (FieldTerms{{be_u64(i64_to_ordered_u64(-kSecond)), docs({1})},
                        {be_u64(i64_to_ordered_u64(5 * kSecond)), docs({0})}}));
  // An empty value is a term too, the empty one. The second string needs its explicit length
  // because it begins with a zero byte, at which a plain literal would end.
  EXPECT_EQ(read_terms(built.reader, Field(5), false),
            (FieldTerms{{std::string(), docs({0})}, {std::string("\0\xff", 2), docs({0})}}));
  // A bytes field with norms counts its values.
  EXPECT_EQ(read_fieldnorms(built.reader, Field(5)), (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(read_terms(built.reader, Field(6), false),
            (FieldTerms{{std::string(reinterpret_cast<const char*>(ip.data()), 16), docs({0})}}));
  // A facet is one term per path prefix, and records no norm.
  EXPECT_EQ(read_terms(built.reader, Field(7), false),
            (FieldTerms{{"", docs({0})}, {"a", docs({0})}, {std::string("a\0b", 3), docs({0})}}));
  EXPECT_FALSE(read_fieldnorms(built.reader, Field(7)).has_value());
}

TEST(DocumentIndexingTest, AFieldWithNormsButNoValuesGetsZeroNormsAndNoPostings) {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("title", FieldType::new_str(text_with(IndexRecordOption::kWithFreqsAndPositions))));
  builder.add_field(FieldEntry("body", FieldType::new_str(text_with(IndexRecordOption::kWithFreqsAndPositions))));
  Built built(std::move(builder).build(), {doc_of({{0, OwnedValue::str("x")}}), doc_of({})});
  // The norms hold one entry per document even though no document has a body; the term dictionary
  // and the postings of the field exist as well and can be opened, but are empty.
  EXPECT_EQ(read_fieldnorms(built.reader, Field(1)), (std::vector<uint8_t>{0, 0}));
  const auto body = built.reader.inverted_index(Field(1)).value();
  EXPECT_EQ(body->term_dictionary().num_terms(), 0u);
  EXPECT_EQ(body->postings_file_slice().len(), 0u);
}

TEST(DocumentIndexingTest, StoredBytesOfADocumentWithoutStoredFields) {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("body", FieldType::new_str(text_with(IndexRecordOption::kBasic))));
  Built built(std::move(builder).build(), {doc_of({{0, OwnedValue::str("not stored")}})});
  // Reads the raw bytes rather than the decoded document, to pin down that a document with nothing
  // to store still takes one byte in the store. Without it the document would have no entry of its
  // own to read.
  const StoreReader store = StoreReader::open(built.reader.store_file(), 1).value();
  const OwnedBytes bytes = store.get_document_bytes(0).value();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{0x80}));
}

// ---- Refused documents ----

TEST(DocumentIndexingTest, RefusedDocumentsLeaveTheSegmentAsIfNeverOffered) {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("count", FieldType::new_u64({.indexed = true, .fast = true, .stored = true})));
  builder.add_field(FieldEntry("size", FieldType::new_u64({.fast = true})));
  builder.add_field(FieldEntry("title", FieldType::new_str(text_with(IndexRecordOption::kWithFreqsAndPositions,
                                                                      "default", /*stored=*/true))));
  // The quotes in the name are there for the error text: the facet case below expects them
  // escaped.
  builder.add_field(FieldEntry("tag \"t\"", FieldType::new_facet(FacetOptions{})));
  TempFolder folder;
  const Index index = create_index(folder, std::move(builder).build());
  const Segment segment = new_segment(index);
  SegmentWriter writer = SegmentWriter::for_segment(16'000'000, segment).value();

  // One array level more than the limit, so this value is refused; the last test of the file keeps
  // a value nested exactly to the limit.
  OwnedValue deep = OwnedValue::u64(1);
  for (size_t i = 0; i < kMaxNestingDepth + 1; ++i) deep = OwnedValue::array({std::move(deep)});
  struct Case {
    CompactDoc doc;
    QuillonError::Kind kind;
    std::string text;
  };
  std::vector<Case> cases;
  // The good title comes before the bad count on purpose. If values were written as they are
  // checked, the term refused would already be in the segment when the error is found, and the
  // term lists at the end would show it.
  cases.push_back({doc_of({{2, OwnedValue::str("refused")}, {0, OwnedValue::str("7")}}),
                   QuillonError::Kind::kSchemaError, "Expected a U64 for field \"count\""});
  // An array is not unpacked for an indexed numeric field, even when its elements have the right
  // type.
  cases.push_back({doc_of({{0, OwnedValue::array({OwnedValue::u64(1)})}}), QuillonError::Kind::kSchemaError,
                   "Expected a U64 for field \"count\""});
  cases.push_back({doc_of({{3, OwnedValue::str("/a")}}), QuillonError::Kind::kSchemaError,
                   "Expected a Facet for field \"tag \\\"t\\\"\""});
  // Not indexed, but fast: the column refuses another numeric type.
  cases.push_back({doc_of({{2, OwnedValue::str("refused")}, {1, OwnedValue::array({OwnedValue::i64(-1)})}}),
                   QuillonError::Kind::kInvalidArgument,
                   "Input type forbidden. This column has been forced to type U64, received I64(-1)"});
  // A text field would otherwise not index an array; the depth is refused whatever the field's
  // type.
  cases.push_back({doc_of({{2, deep}}), QuillonError::Kind::kInvalidArgument,
                   "Arrays and objects nested deeper than 256 levels cannot be indexed."});

  // A document accepted before the refusals gives max_doc a value, 1, that each of them must leave
  // unchanged, and shows that they do not disturb what is already in the segment.
  AddOperation good;
  good.opstamp = 10;
  good.document = doc_of({{0, OwnedValue::u64(1)}, {2, OwnedValue::str("first")}});
  ASSERT_TRUE(writer.add_document(good).ok());
  Opstamp stamp = 11;
  for (Case& c : cases) {
    AddOperation op;
    op.opstamp = stamp++;
    op.document = std::move(c.doc);
    const Result<void> added = writer.add_document(op);
    // Stops the test here rather than going on, since the lines below read the error, which exists
    // only in a failed result.
    ASSERT_FALSE(added.ok()) << c.text;
    EXPECT_EQ(added.error().kind(), c.kind);
    ASSERT_NE(added.error().text(), nullptr);
    EXPECT_EQ(*added.error().text(), c.text);
    EXPECT_EQ(writer.max_doc(), 1u);
    // A refusal concerns one document and leaves the writer usable, unlike the failed store write
    // in the next test.
    EXPECT_FALSE(writer.failed());
  }
  good.opstamp = 20;
  good.document = doc_of({{0, OwnedValue::u64(2)}, {1, OwnedValue::u64(3)}, {2, OwnedValue::str("second")}});
  ASSERT_TRUE(writer.add_document(good).ok());
  // One stamp per document kept, in document order; the stamps 11 to 15 of the five refused
  // documents are absent. Finalizing consumes the writer, so it comes after the last add.
  EXPECT_EQ(std::move(writer).finalize().value(), (std::vector<Opstamp>{10, 20}));

  // Nothing of the refused documents reached any file.
  const SegmentReader reader = SegmentReader::open(segment.with_max_doc(2)).value();
  // The term second is in document 1, not 6: the refused documents used up no document ids.
  EXPECT_EQ(read_terms(reader, Field(2), true),
            (FieldTerms{{"first", {{0, {0}}}}, {"second", {{1, {0}}}}}));
  EXPECT_EQ(read_terms(reader, Field(0), false), (FieldTerms{{be_u64(1), {{0, {}}}}, {be_u64(2), {{1, {}}}}}));
  // One list of values per document: the first document gave no size and has an empty row, and the
  // -1 of the refused document appears in neither.
  EXPECT_EQ(read_fast_columns(reader, "size"),
            (FastColumns{{ColumnType::kU64, {{}, {"3"}}}}));
  // Field 1 is missing because size is a fast field but not a stored one.
  const std::vector<std::pair<uint32_t, OwnedValue>> second = {{0, OwnedValue::u64(2)},
                                                               {2, OwnedValue::str("second")}};
  EXPECT_EQ(read_stored(reader, 1), second);
}

// A document store write that fails while a document is added (a full
// disk) comes after the document's stamp, fast-field row and postings were
// recorded: it is no refusal. The writer has failed, so no later document
// takes the half-used doc id and no segment is written from it, whether the
// store compresses on its own thread or on the indexing thread.
TEST(DocumentIndexingTest, AFailedStoreWriteFailsTheWriter) {
  for (const bool dedicated_thread : {false, true}) {
    SCOPED_TRACE(dedicated_thread);
    TempFolder folder;
    SchemaBuilder builder;
    builder.add_field(FieldEntry("count", FieldType::new_u64({.indexed = true, .fast = true, .stored = true})));
    builder.add_field(FieldEntry("title", FieldType::new_str(text_with(IndexRecordOption::kWithFreqsAndPositions,
                                                                        "default", /*stored=*/true))));
    // Tiny blocks: every document sends one to the compressor.
    create_index(folder, std::move(builder).build(),
                 IndexSettings{.docstore_compress_dedicated_thread = dedicated_thread, .docstore_blocksize = 16});
    // The index is created through a plain directory and then opened again through the faulty one,
    // so the fault can touch only what this test does from here on.
    auto faulty = std::make_unique<FaultyDirectory>(
        std::make_unique<MmapDirectory>(MmapDirectory::open(folder.path()).value()));
    // The index takes over the directory below, so a plain pointer is kept to steer the fault.
    // Moving the unique_ptr does not move the directory itself, and the pointer stays good while
    // the index lives.
    const FaultyDirectory* fault = faulty.get();
    fault->plan()->os_error = ENOSPC;
    const Index index = Index::open(std::move(faulty)).value();
    const Segment segment = new_segment(index);
    SegmentWriter writer = SegmentWriter::for_segment(16'000'000, segment).value();
    // Armed only once the writer exists, since the test is about a write that fails while
    // documents are added, not while the segment's files are opened. The fault stays until disarm
    // is called.
    fault->fail_at(1, /*persistent=*/true);

    // Enough text to pass the store's write buffer.
    std::string words;
    // About 1,490 bytes per document, so the 100 documents below offer some 149,000 bytes of text
    // before compression.
    for (int i = 0; i < 200; ++i) words += "word" + std::to_string(i) + " ";
    std::optional<QuillonError> failure;
    // The error need not come with the document that caused it, because the store buffers its
    // output and may compress on another thread. The loop therefore adds documents until one
    // reports a failure, and gives up after 100.
    for (uint64_t i = 0; i < 100 && !failure; ++i) {
      AddOperation op;
      op.opstamp = i;
      op.document = doc_of({{0, OwnedValue::u64(i)}, {1, OwnedValue::str(words)}});
      const Result<void> added = writer.add_document(op);
      if (!added.ok()) failure = added.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->to_string().find("No space left on device"), std::string::npos) << failure->to_string();
    EXPECT_TRUE(writer.failed());
    // A good document is not taken under the spoiled doc id.
    AddOperation next;
    next.opstamp = 100;
    next.document = doc_of({{0, OwnedValue::u64(100)}});
    // Taken after the failure instead of being written as a number, since the document at which
    // the write fails depends on the buffering.
    const uint32_t max_doc = writer.max_doc();
    EXPECT_EQ(writer.add_document(next).error().to_string(), failure->to_string());
    EXPECT_EQ(writer.max_doc(), max_doc);
    // From here the directory works again. Finalizing must still fail, and with the first error,
    // which shows that the writer remembers its failure and does not merely run into the fault a
    // second time.
    fault->disarm();
    const auto finalized = std::move(writer).finalize();
    ASSERT_FALSE(finalized.ok());
    EXPECT_EQ(finalized.error().to_string(), failure->to_string());
  }
}

TEST(DocumentIndexingTest, DocumentsNestedAsDeepAsTheStoreReadsAreKept) {
  SchemaBuilder builder;
  JsonObjectOptions options;
  options.stored = true;
  options.indexing = TextFieldIndexing{};
  builder.add_field(FieldEntry("attrs", FieldType::new_json_object(options)));
  OwnedValue deep = OwnedValue::str("leaf");
  // Exactly as many array levels as are allowed, one fewer than in the refused case above.
  for (size_t i = 0; i < kMaxNestingDepth; ++i) deep = OwnedValue::array({std::move(deep)});
  Built built(std::move(builder).build(), {doc_of({{0, deep}})});
  // The value is compared whole, so a level lost on the way into the store or back would fail the
  // test. doc_of copied it, which is why it can still be used here.
  const std::vector<std::pair<uint32_t, OwnedValue>> stored = {{0, deep}};
  EXPECT_EQ(read_stored(built.reader, 0), stored);
  // The array levels leave no trace in the term, however many there are. The length is explicit
  // because the term starts with a zero byte.
  EXPECT_EQ(read_terms(built.reader, Field(0), false), (FieldTerms{{std::string("\0sleaf", 6), {{0, {}}}}}));
}

}  // namespace
}  // namespace quillon
