/*
 * Builds small segments in temporary folders, merges them with IndexMerger and reads the result
 * back to compare stored titles, postings, fast columns, field norms and token totals with values
 * worked out by hand. Most tests go through try_merge, which opens a merger over a list of inputs
 * and writes into a fresh segment; tests that need the merger itself, to set a flag or a
 * threshold, call open and write directly. The merged segment knows nothing of its document count,
 * so the count that write returns is attached with with_max_doc before a reader looks at its
 * documents. Inputs that disagree with the schema or with their own metadata are made by copying
 * files between segments or by tracking invented metadata, and the errors they cause are checked
 * in detail.
 */
#include "engine/indexer/merger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/columnar/columnar_reader.h"
#include "engine/common/little_endian.h"
#include "engine/fieldnorm/fieldnorm_table.h"
#include "engine/indexer/segment_test_util.h"
#include "engine/store/store_reader.h"

namespace quillon {
namespace {

using namespace testing_util;
namespace fs = std::filesystem;

// The values serve as field ids through Field(kTitle) and the like, so their order has to match
// the order of the add_field calls in make_schema. Inserting a field in one place alone would make
// later tests read a neighbouring field.
enum FieldId : uint32_t { kTitle, kTag, kCount, kAttrs, kRank };

// The two title settings that tests vary. Both have defaults, so a case names just the one it
// changes, as in make_schema({.title_record = IndexRecordOption::kBasic}).
struct SchemaOptions {
  IndexRecordOption title_record = IndexRecordOption::kWithFreqsAndPositions;
  bool title_fieldnorms = true;
};

// title: text with positions, stored; tag: raw, basic, no norms, stored,
// fast; count: u64 indexed with norms, fast, stored; attrs: JSON with
// positions, stored; rank: fast u64 that the documents never set.
Schema make_schema(SchemaOptions options = {}) {
  SchemaBuilder builder;
  TextOptions title;
  title.indexing = TextFieldIndexing{.record = options.title_record, .fieldnorms = options.title_fieldnorms};
  title.stored = true;
  TextOptions tag;
  // With neither norms nor frequencies, tag is the field that has no norms section and whose token
  // total can't be recounted after deletes. The raw tokenizer keeps each value as one token, so
  // two values per document mean two tokens.
  tag.indexing =
      TextFieldIndexing{.record = IndexRecordOption::kBasic, .fieldnorms = false, .tokenizer = TokenizerName("raw")};
  tag.stored = true;
  tag.fast = FastFieldTextOptions::is_enabled(true);
  JsonObjectOptions attrs;
  attrs.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  attrs.stored = true;
  builder.add_field(FieldEntry("title", FieldType::new_str(title)));
  builder.add_field(FieldEntry("tag", FieldType::new_str(tag)));
  builder.add_field(
      FieldEntry("count", FieldType::new_u64({.indexed = true, .fieldnorms = true, .fast = true, .stored = true})));
  builder.add_field(FieldEntry("attrs", FieldType::new_json_object(attrs)));
  // Not indexed, so it gets no postings section, yet fast, so a merge still has to produce its
  // column although every row is empty.
  builder.add_field(FieldEntry("rank", FieldType::new_u64({.fast = true})));
  // build consumes the builder, hence the move; the builder is not used afterwards.
  return std::move(builder).build();
}

// Without a count the document has no value at all in that field, which is different from a count
// of 0: it adds no count term and leaves its row of the column empty.
CompactDoc doc_of(const std::string& title, std::optional<uint64_t> count = std::nullopt) {
  CompactDoc doc;
  doc.add_field_value(Field(kTitle), ValueView::str(title));
  if (count) doc.add_field_value(Field(kCount), ValueView::u64(*count));
  return doc;
}

// Documents titled prefix0, prefix1, ... with counts first, first + 1, ...
std::vector<CompactDoc> numbered_docs(const std::string& prefix, uint32_t n, uint64_t first = 0) {
  std::vector<CompactDoc> docs;
  // The number in the title restarts at 0 for each call while the count starts at first: prefix
  // "b", n 4 and first 10 give b0 to b3 with counts 10 to 13. Distinct counts let a test tell
  // which input a merged row came from.
  for (uint32_t i = 0; i < n; ++i) docs.push_back(doc_of(prefix + std::to_string(i), first + i));
  return docs;
}

// Takes the first title value among the stored fields. A document without a title gives an empty
// string, so a lost title shows up as a mismatch in the compared lists instead of as a missing
// entry.
std::string title_of(const SegmentReader& reader, uint32_t doc) {
  for (const auto& [field, value] : read_stored(reader, doc)) {
    if (field == kTitle) return *value.as_str();
  }
  return "";
}

// Walks every id below max_doc without asking whether the document is deleted. That suits merged
// segments, where the ids are dense; for an input with deletes the caller has to filter by
// is_deleted itself.
std::vector<std::string> titles(const SegmentReader& reader) {
  std::vector<std::string> out;
  for (uint32_t doc = 0; doc < reader.max_doc(); ++doc) out.push_back(title_of(reader, doc));
  return out;
}

// The files of `segment` copied into the folder of `index`, as a segment of
// that index.
Segment copy_segment(const Segment& segment, const fs::path& from, const Index& index, const fs::path& to) {
  // The metadata may list a file that was not written for this segment, so those absent from the
  // source folder are passed over. The copies keep their names, which is what lets the same
  // metadata find them in the new folder.
  for (const fs::path& file : segment.meta().list_files()) {
    if (fs::exists(from / file)) fs::copy_file(from / file, to / file);
  }
  // The metadata is tracked by the inventory of the receiving index, so the returned segment
  // belongs to that index and is opened from its folder.
  return Segment(index, index.inventory().track(segment.meta().inner()));
}

// Replaces `component`'s file of `target` by that of `source` (same folder).
void replace_component(const fs::path& folder, const Segment& target, const Segment& source,
                       SegmentComponent component) {
  // The target segment already has a file of this name, and copy_file would report an error
  // without overwrite_existing.
  fs::copy_file(folder / source.meta().relative_path(component), folder / target.meta().relative_path(component),
                fs::copy_options::overwrite_existing);
}

// Runs a whole merge and returns the number of documents written. Errors from opening the merger,
// making the serializer or writing come back to the caller unchanged, so the same helper serves
// tests that expect a failure.
Result<uint32_t> try_merge(const Index& index, const std::vector<Segment>& segments, Segment* merged = nullptr) {
  QUILLON_TRY_ASSIGN(IndexMerger merger, IndexMerger::open(index.schema(), segments));
  const Segment target = new_segment(index);
  // Handed out before anything is written, so that a caller can look at the files of a merge that
  // failed halfway. For the same reason it carries no final document count, and callers add that
  // with with_max_doc.
  if (merged != nullptr) *merged = target;
  QUILLON_TRY_ASSIGN(SegmentSerializer serializer, SegmentSerializer::for_segment(target));
  return merger.write(std::move(serializer));
}

// Lists the skip index of the document store from first to last, one checkpoint per block, until
// the iterator yields nothing. The size of the list therefore serves as the block count, and an
// empty store gives an empty list.
std::vector<Checkpoint> checkpoints_of(const Segment& segment) {
  const StoreReader store = StoreReader::open(segment.open_read(SegmentComponent::kStore).value(), 0).value();
  std::vector<Checkpoint> out;
  SkipIndexIterator it = store.checkpoints();
  while (const auto checkpoint = it.next().value()) out.push_back(*checkpoint);
  return out;
}

// Returns the blocks as they lie in the file, still compressed, so that a comparison can show
// whether a merge copied them byte for byte. The bytes go into a vector that does not depend on
// the store reader, which ends with this function.
std::vector<uint8_t> block_region(const Segment& segment) {
  const StoreReader store = StoreReader::open(segment.open_read(SegmentComponent::kStore).value(), 0).value();
  const OwnedBytes bytes = store.block_region().read_bytes().value();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// ---- Document order ----

TEST(MergerTest, TwoInputsWithoutDeletesKeepEveryDocumentInOrder) {
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  const std::vector<CompactDoc> first = numbered_docs("a", 3);
  const std::vector<CompactDoc> second = numbered_docs("b", 4, 10);
  const std::vector<Segment> inputs = {write_segment(index, first), write_segment(index, second)};

  // A placeholder, since the variable needs a value; try_merge replaces it with the segment it
  // writes to.
  Segment merged = new_segment(index);
  ASSERT_EQ(try_merge(index, inputs, &merged).value(), 7u);
  const SegmentReader reader = SegmentReader::open(merged.with_max_doc(7)).value();
  EXPECT_EQ(titles(reader), (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1", "b2", "b3"}));
  const FieldTerms terms = read_terms(reader, Field(kTitle), true);
  // Each entry is a document id with its positions. Ids of the second input move up by the 3
  // documents of the first, so "b0" goes from document 0 to document 3, while positions within a
  // document stay as they were.
  EXPECT_EQ(terms.at("a2"), (std::vector<DocPositions>{{2, {0}}}));
  EXPECT_EQ(terms.at("b0"), (std::vector<DocPositions>{{3, {0}}}));
  EXPECT_EQ(read_fast_columns(reader, "count").at(ColumnType::kU64),
            (std::vector<std::vector<std::string>>{{"0"}, {"1"}, {"2"}, {"10"}, {"11"}, {"12"}, {"13"}}));
  // One field-norm byte per document for every field that records norms.
  EXPECT_EQ(read_fieldnorms(reader, Field(kTitle)), std::vector<uint8_t>(7, 1));
  // Each document holds exactly one count, so its length in this field is 1, just like that of the
  // one-word titles, and the norm id of length 1 is 1.
  EXPECT_EQ(read_fieldnorms(reader, Field(kCount)), std::vector<uint8_t>(7, 1));
  EXPECT_FALSE(read_fieldnorms(reader, Field(kTag)).has_value());
}

// A merge called off (its writer is going away) stops instead of writing a
// segment nobody will keep.
TEST(MergerTest, ACalledOffMergeStops) {
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  const std::vector<Segment> inputs = {write_segment(index, numbered_docs("a", 3)),
                                       write_segment(index, numbered_docs("b", 4, 10))};
  IndexMerger merger = IndexMerger::open(index.schema(), inputs).value();
  // Already raised before write is called, so the outcome doesn't depend on timing. The merger is
  // given the address, so the flag has to live until write has returned.
  const std::atomic<bool> cancel{true};
  merger.set_cancel_flag(&cancel);
  const Result<uint32_t> written = merger.write(SegmentSerializer::for_segment(new_segment(index)).value());
  ASSERT_FALSE(written.ok());
  // Cancelling has no error kind of its own; it arrives as a system error, and the text kCancelled
  // is what tells it from a real failure.
  EXPECT_EQ(written.error().kind(), QuillonError::Kind::kSystemError);
  EXPECT_EQ(*written.error().text(), IndexMerger::kCancelled);
}

// Live documents 0, 2 and 4 of the first input become 0, 1 and 2, and the second input starts at
// 3, the number of live documents before it, instead of at 5.
TEST(MergerTest, DeletedDocumentsDisappearAndTheOthersAreRenumberedDensely) {
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  const std::vector<Segment> inputs = {with_deletes(write_segment(index, numbered_docs("a", 5)), {1, 3}),
                                       write_segment(index, numbered_docs("b", 2, 10))};
  Segment merged = new_segment(index);
  ASSERT_EQ(try_merge(index, inputs, &merged).value(), 5u);
  const SegmentReader reader = SegmentReader::open(merged.with_max_doc(5)).value();
  EXPECT_EQ(titles(reader), (std::vector<std::string>{"a0", "a2", "a4", "b0", "b1"}));
  // Read without positions, so the expected entries below carry an empty position list.
  const FieldTerms terms = read_terms(reader, Field(kTitle), false);
  EXPECT_FALSE(terms.contains("a1"));
  EXPECT_FALSE(terms.contains("a3"));
  // Document 4 has two deleted documents before it and so becomes 2. For "b1" it is the old id 1
  // plus the 3 live documents of the first input, which gives 4.
  EXPECT_EQ(terms.at("a4"), (std::vector<DocPositions>{{2, {}}}));
  EXPECT_EQ(terms.at("b1"), (std::vector<DocPositions>{{4, {}}}));
  EXPECT_EQ(read_fast_columns(reader, "count").at(ColumnType::kU64),
            (std::vector<std::vector<std::string>>{{"0"}, {"2"}, {"4"}, {"10"}, {"11"}}));
  EXPECT_EQ(read_fieldnorms(reader, Field(kTitle))->size(), 5u);
}

// ---- Postings ----

TEST(MergerTest, ATermOfDeletedDocumentsOnlyLeavesTheDictionary) {
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  // "beta" is only in document 1, which is deleted.
  const std::vector<Segment> inputs = {
      with_deletes(write_segment(index, {doc_of("alpha"), doc_of("beta"), doc_of("gamma")}), {1}),
      write_segment(index, {doc_of("alpha delta")})};
  Segment merged = new_segment(index);
  ASSERT_EQ(try_merge(index, inputs, &merged).value(), 3u);
  const SegmentReader reader = SegmentReader::open(merged.with_max_doc(3)).value();
  const TermDictionary& dictionary = reader.inverted_index(Field(kTitle)).value()->term_dictionary();
  // Four distinct words went in and three have a live document. The ordinals below have to be
  // dense over those three, with "delta" from the second input sorted between "alpha" and "gamma".
  EXPECT_EQ(dictionary.num_terms(), 3u);
  EXPECT_EQ(dictionary.term_ord("alpha").value(), 0u);
  // The lookup itself succeeds and reports that there is no such term, which is not the same as an
  // error.
  EXPECT_EQ(dictionary.term_ord("beta").value(), std::nullopt);
  EXPECT_EQ(dictionary.term_ord("delta").value(), 1u);
  EXPECT_EQ(dictionary.term_ord("gamma").value(), 2u);
  EXPECT_EQ(read_terms(reader, Field(kTitle), true).at("alpha"),
            (std::vector<DocPositions>{{0, {0}}, {2, {0}}}));
}

// The first input brings documents 0 and 1. The second keeps its documents 0 and 2, which become 2
// and 3. The third keeps the one without "t", which becomes 4 and must not appear in the list.
TEST(MergerTest, ATermCountsOnlyTheLiveDocumentsOfEveryInput) {
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  // "t" is held by all three inputs; the third input's documents holding it
  // are all deleted, the second's in part.
  const std::vector<Segment> inputs = {
      write_segment(index, {doc_of("t"), doc_of("t x")}),
      with_deletes(write_segment(index, {doc_of("t"), doc_of("t"), doc_of("t y")}), {1}),
      with_deletes(write_segment(index, {doc_of("t"), doc_of("z")}), {0})};
  Segment merged = new_segment(index);
  ASSERT_EQ(try_merge(index, inputs, &merged).value(), 5u);
  const SegmentReader reader = SegmentReader::open(merged.with_max_doc(5)).value();
  const auto info = reader.inverted_index(Field(kTitle)).value()->term_dictionary().get("t").value();
  ASSERT_TRUE(info.has_value());
  // 2 from the first input, 2 of 3 from the second and 0 from the third. Adding up the inputs' own
  // frequencies would give 6, so the merge has to count live documents before it writes the term's
  // entry.
  EXPECT_EQ(info->doc_freq, 4u);
  EXPECT_EQ(read_terms(reader, Field(kTitle), false).at("t"),
            (std::vector<DocPositions>{{0, {}}, {1, {}}, {2, {}}, {3, {}}}));
}

// Position blocks counted first and written as they fill give the bytes of
// blocks held until the term ends: terms of fewer than 128 positions (the
// tail alone), of exact multiples of 128, and longer ones whose blocks span
// documents and inputs, with deleted documents left out of the blocks.
TEST(MergerTest, PositionsWrittenAsTheyFillAreTheSameBytes) {
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  // Builds a title of `times` copies of one word followed by a tail, which sets how many positions
  // the word has in that document.
  const auto repeated = [](const std::string& word, size_t times, const std::string& tail) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += word + " ";
    return doc_of(text + tail);
  };
  // With the 300 of the deleted document left out, "w" has 100 + 200 + 57 + 1002 + 1 = 1360
  // positions, which is 10 full blocks of 128 and a tail of 80. The first block fills within the
  // second document. "x" fills a block exactly at the end of a document twice and then gets one
  // more position from the last input.
  const std::vector<Segment> inputs = {
      write_segment(index, {repeated("w", 100, "a"), repeated("w", 200, "b"), repeated("x", 128, "c")}),
      with_deletes(write_segment(index, {repeated("w", 300, "d"), repeated("w", 57, "e"), repeated("x", 128, "f")}),
                   {0}),
      write_segment(index, {repeated("w", 1000, "g w w x"), doc_of("short w")})};
  // Merges the same inputs with a given threshold and returns the title's sections as raw bytes.
  // Each call opens a new merger and writes to a new segment, so the two runs share nothing but
  // their inputs.
  const auto merged_files = [&](uint64_t streamed_bytes) {
    IndexMerger merger = IndexMerger::open(index.schema(), inputs).value();
    merger.set_streamed_positions_bytes_for_testing(streamed_bytes);
    const Segment target = new_segment(index);
    // 3 + 2 + 2 documents, one of the second input's three being deleted.
    EXPECT_EQ(merger.write(SegmentSerializer::for_segment(target).value()).value(), 7u);
    std::vector<std::optional<std::vector<uint8_t>>> sections;
    for (const SegmentComponent component :
         {SegmentComponent::kPositions, SegmentComponent::kPostings, SegmentComponent::kTerms}) {
      sections.push_back(section_bytes(target, component, Field(kTitle)));
    }
    return sections;
  };
  // The regular threshold gives the reference bytes, and a threshold of 0 sends even the shortest
  // terms through the other path.
  const auto held = merged_files(IndexMerger::kStreamedPositionsBytes);
  const auto streamed = merged_files(0);
  // Two absent sections would compare equal as well, so this makes sure that there are positions
  // to compare. The postings and terms are part of the comparison too, since the threshold must
  // not change them either.
  ASSERT_TRUE(held[0].has_value());
  EXPECT_EQ(streamed, held);
}

// Both inputs hold the same term, so the merge meets one posting list without frequencies and one
// with them for a single output list. It has to refuse, since it has no frequencies to write for
// the first input's document.
TEST(MergerTest, TermsWithAndWithoutFrequenciesMustAgreeAcrossInputs) {
  // An input written while the title recorded no frequencies, merged into
  // an index whose title records them.
  TempFolder old_folder;
  const Index old_index = create_index(old_folder, make_schema({.title_record = IndexRecordOption::kBasic}));
  const Segment old_segment = write_segment(old_index, {doc_of("shared")});
  TempFolder folder;
  const Index index = create_index(folder, make_schema({.title_record = IndexRecordOption::kWithFreqs}));
  const Segment copied = copy_segment(old_segment, old_folder.path(), index, folder.path());
  const std::vector<Segment> inputs = {copied, write_segment(index, {doc_of("shared")})};
  const Result<uint32_t> merged = try_merge(index, inputs);
  ASSERT_FALSE(merged.ok());
  ASSERT_NE(merged.error().data_corruption(), nullptr);
  EXPECT_EQ(merged.error().data_corruption()->comment(), "Term freqs are inconsistent across segments");
  // The contradiction lies between two inputs, so the error blames no single file.
  EXPECT_FALSE(merged.error().data_corruption()->filepath().has_value());
}

// ---- Token totals ----

std::string words(uint32_t n, const std::string& word = "w") {
  std::string text;
  // The separator goes in front of every word but the first, so n words give exactly n tokens, and
  // n = 0 gives an empty title.
  for (uint32_t i = 0; i < n; ++i) text += (i == 0 ? "" : " ") + word;
  return text;
}

// Checks how the merge finds the number of live tokens when an input has deletes: from the
// frequencies if they are recorded, otherwise from the field norms, which are exact for short
// lengths and rounded down for longer ones.
TEST(MergerTest, TokenTotalsOfInputsWithDeletesAreCountedOverTheLiveDocuments) {
  // Field-norm ids: 43 tokens is id 41 (42), 45 is id 42 (44).
  ASSERT_EQ(FIELD_NORMS_TABLE[41], 42u);
  // The expected totals rest on this rounding: 43 and 45 tokens would be read back from the norms
  // as 42 and 44. Should the table change, these assertions fail first and explain the rest.
  ASSERT_EQ(FIELD_NORMS_TABLE[42], 44u);
  struct Case {
    const char* name;
    IndexRecordOption record;
    std::vector<uint32_t> lengths;  // tokens of each title
    std::vector<uint32_t> deleted;
    // The share of the first input alone; the check at the end adds the 5 tokens of the second.
    uint64_t expected;
  };
  // In the third case the stored total is 43 + 7 + 45 = 95, and taking off the deleted 7 leaves
  // 88, though the live lengths are inexact. In the fourth the deleted 45 is inexact but the live
  // 2 + 2 is not. In the last a live length and the deleted one are both inexact, so 46 is
  // reported where the true number is 47.
  const std::vector<Case> cases = {
      // Term frequencies give the exact count, where the field norms would
      // give 42 + 44 (and the deleted 47 is no exact length either).
      {"frequencies", IndexRecordOption::kWithFreqs, {43, 47, 45}, {1}, 88},
      {"positions", IndexRecordOption::kWithFreqsAndPositions, {43, 47, 45}, {1}, 88},
      // Without frequencies: the deleted lengths are exact, so the stored
      // total minus them is.
      {"deleted lengths exact", IndexRecordOption::kBasic, {43, 7, 45}, {1}, 88},
      // The live lengths are exact.
      {"live lengths exact", IndexRecordOption::kBasic, {2, 45, 2}, {1}, 4},
      // Neither: the field norms' estimate, 2 + 2 + 42.
      {"estimate", IndexRecordOption::kBasic, {2, 2, 43, 45}, {3}, 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const Index index = create_index(folder, make_schema({.title_record = c.record}));
    std::vector<CompactDoc> docs;
    for (const uint32_t length : c.lengths) docs.push_back(doc_of(words(length)));
    // The second input has no deletes and uses another word, so its part of the total comes from
    // what it stored and doesn't mix with the first input's terms.
    const std::vector<Segment> inputs = {with_deletes(write_segment(index, docs), c.deleted),
                                         write_segment(index, {doc_of(words(5, "v"))})};
    Segment merged = new_segment(index);
    const uint32_t max_doc = try_merge(index, inputs, &merged).value();
    const SegmentReader reader = SegmentReader::open(merged.with_max_doc(max_doc)).value();
    // The input without deletes adds its stored 5.
    EXPECT_EQ(reader.inverted_index(Field(kTitle)).value()->total_num_tokens(), c.expected + 5);
  }
}

// Covers the fields whose live tokens are found in other ways than those of a text field with
// norms: an estimate by share of documents for tag, exact short lengths for count, and a count
// over the terms for the JSON field.
TEST(MergerTest, TokenTotalsOfOtherFieldsWithDeletes) {
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  std::vector<CompactDoc> docs;
  for (uint32_t i = 0; i < 4; ++i) {
    CompactDoc doc = doc_of("x");
    // Two tags each; the tag field keeps no norms and no frequencies.
    doc.add_field_value(Field(kTag), ValueView::str("t" + std::to_string(i)));
    doc.add_field_value(Field(kTag), ValueView::str("u"));
    // i + 1 counts: the u64 field's lengths are exact.
    for (uint32_t k = 0; k <= i; ++k) doc.add_field_value(Field(kCount), ValueView::u64(k));
    docs.push_back(std::move(doc));
  }
  // The JSON field counts the live text tokens and one per value of another
  // kind (the repeated 1 of document 2 counts once).
  docs[2].add_field_value(Field(kAttrs), OwnedValue::object({{"k", OwnedValue::str("one two three")}}));
  docs[2].add_field_value(Field(kAttrs), OwnedValue::object({{"n", OwnedValue::array({OwnedValue::u64(1),
                                                                                       OwnedValue::u64(1)})}}));
  docs[1].add_field_value(Field(kAttrs), OwnedValue::object({{"k", OwnedValue::str("gone")}}));
  const Segment input = write_segment(index, docs);
  Segment merged = new_segment(index);
  ASSERT_EQ(try_merge(index, {with_deletes(input, {1})}, &merged).value(), 3u);
  const SegmentReader reader = SegmentReader::open(merged.with_max_doc(3)).value();
  // Opened from the segment as it was before the deletes, so the totals checked on it are those
  // stored at indexing time for all four documents.
  const SegmentReader original = SegmentReader::open(input).value();
  EXPECT_EQ(original.inverted_index(Field(kTag)).value()->total_num_tokens(), 8u);
  // 8 tokens scaled by 3 of 4 documents.
  EXPECT_EQ(reader.inverted_index(Field(kTag)).value()->total_num_tokens(), 6u);
  // Document 1 with its two counts is gone, which leaves the lengths 1, 3 and 4 of documents 0, 2
  // and 3.
  EXPECT_EQ(reader.inverted_index(Field(kCount)).value()->total_num_tokens(), 1u + 3u + 4u);
  // Indexing counted 3 words, both copies of the number 1, and the word of document 1, which makes
  // 6.
  EXPECT_EQ(original.inverted_index(Field(kAttrs)).value()->total_num_tokens(), 6u);
  // The 3 words of document 2 and its number once. The total falls by two although just one token
  // was deleted, because the term for the number lists document 2 a single time.
  EXPECT_EQ(reader.inverted_index(Field(kAttrs)).value()->total_num_tokens(), 4u);
}

// ---- Document store ----

// A segment of documents of about 60 stored bytes whose store has exactly
// `checkpoints` blocks.
Segment segment_with_checkpoints(const Index& index, size_t checkpoints, const std::string& prefix) {
  // Adding 1000 to the number keeps it at four digits for up to 200 documents, so the titles have
  // the same length and the blocks fill evenly.
  auto write = [&](uint32_t n) {
    std::vector<CompactDoc> docs;
    for (uint32_t i = 0; i < n; ++i) {
      docs.push_back(doc_of(prefix + " document " + std::to_string(1000 + i) + " with some padding text", i));
    }
    return write_segment(index, docs);
  };
  // The block count grows with the document count: the fewest documents
  // that reach it.
  uint32_t low = 1;
  uint32_t high = 200;
  // Binary search over the document count. Counts below low are known to give too few blocks, and
  // high is taken to give enough. Each probe writes a real segment that stays in the index folder,
  // but merges take an explicit list of inputs, so these leftovers play no part in them.
  while (low < high) {
    const uint32_t mid = (low + high) / 2;
    if (checkpoints_of(write(mid)).size() < checkpoints) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // Written again because the last probe need not have been made with this count.
  Segment segment = write(low);
  // The search finds the first count that reaches at least the wanted number. This confirms that
  // it is hit exactly and that 200 documents were enough.
  EXPECT_EQ(checkpoints_of(segment).size(), checkpoints);
  return segment;
}

// A store can be taken over by appending its compressed blocks or by reading its documents and
// packing them into new blocks. The cases sit on both sides of each condition, and the checkpoints
// of the merged store show which way was taken.
TEST(MergerTest, StoresAreStackedFromSixBlocksWithTheSameCompressorAndNoDeletes) {
  struct Case {
    const char* name;
    size_t checkpoints;
    bool other_compressor;
    bool deletes;
    bool dedicated_thread;
    bool stacked;
  };
  const std::vector<Case> cases = {
      {"5 blocks are copied", 5, false, false, true, false},
      {"6 blocks are stacked", 6, false, false, true, true},
      {"6 blocks are stacked without a compressor thread", 6, false, false, false, true},
      {"9 blocks are stacked", 9, false, false, true, true},
      {"another compressor is copied", 9, true, false, true, false},
      {"deletes are copied", 9, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexSettings settings;
    // At about 60 bytes a document, a block closes after a handful of documents, so nine blocks
    // need just a few dozen.
    settings.docstore_blocksize = 300;
    settings.docstore_compress_dedicated_thread = c.dedicated_thread;
    TempFolder folder;
    const Index index = create_index(folder, make_schema(), settings);
    // One document first: copied, it leaves a block partly filled.
    const Segment first = write_segment(index, {doc_of("first")});
    Segment second = new_segment(index);
    TempFolder other_folder;
    if (c.other_compressor) {
      IndexSettings other = settings;
      // The compressor belongs to the index settings, so a store with another one has to be
      // written in a second index and copied over. The target index keeps its default, which this
      // case needs to be something other than kNone.
      other.docstore_compression = Compressor::kNone;
      const Index other_index = create_index(other_folder, make_schema(), other);
      second = copy_segment(segment_with_checkpoints(other_index, c.checkpoints, "second"), other_folder.path(), index,
                            folder.path());
    } else {
      second = segment_with_checkpoints(index, c.checkpoints, "second");
    }
    ASSERT_EQ(checkpoints_of(second).size(), c.checkpoints);
    // Taken before the deletes, so it is the full range of ids, which the loop over the expected
    // titles needs.
    const uint32_t second_docs = second.meta().max_doc();
    std::vector<uint32_t> deleted;
    if (c.deletes) {
      deleted = {1};
      second = with_deletes(second, deleted);
    }

    Segment merged = new_segment(index);
    const uint32_t max_doc = try_merge(index, {first, second}, &merged).value();
    ASSERT_EQ(max_doc, 1 + second_docs - deleted.size());
    const Segment done = merged.with_max_doc(max_doc);
    const std::vector<Checkpoint> merged_checkpoints = checkpoints_of(done);
    const std::vector<Checkpoint> second_checkpoints = checkpoints_of(second);
    if (c.stacked) {
      // The first document's block is handed on alone, then the second
      // store's blocks follow unchanged.
      ASSERT_EQ(merged_checkpoints.size(), 1 + second_checkpoints.size());
      EXPECT_EQ(merged_checkpoints[0].doc_end, 1u);
      // The length of the first block in bytes. Every later block must have moved by this much,
      // just as every document id must have moved by the one document in front.
      const uint64_t shift = merged_checkpoints[0].byte_end;
      for (size_t i = 0; i < second_checkpoints.size(); ++i) {
        EXPECT_EQ(merged_checkpoints[i + 1].doc_start, second_checkpoints[i].doc_start + 1);
        EXPECT_EQ(merged_checkpoints[i + 1].byte_start, second_checkpoints[i].byte_start + shift);
      }
      const std::vector<uint8_t> region = block_region(done);
      const std::vector<uint8_t> second_region = block_region(second);
      // With both ends given, std::equal also compares the lengths, so the merged region has to
      // stop where the copied blocks stop, with nothing added behind them.
      EXPECT_TRUE(std::equal(second_region.begin(), second_region.end(), region.begin() + shift, region.end()));
    } else {
      // Re-blocked: the second input's first document joins the first one's
      // block.
      EXPECT_GT(merged_checkpoints[0].doc_end, 1u);
    }
    // Whichever way the store was built, the documents have to read back the same, so this part
    // runs for every case.
    const SegmentReader reader = SegmentReader::open(done).value();
    const SegmentReader second_reader = SegmentReader::open(second).value();
    std::vector<std::string> expected = {"first"};
    for (uint32_t doc = 0; doc < second_docs; ++doc) {
      if (!second_reader.is_deleted(doc)) expected.push_back(title_of(second_reader, doc));
    }
    EXPECT_EQ(titles(reader), expected);
  }
}

// ---- Nothing to merge ----

TEST(MergerTest, AMergerWithoutInputsWritesASegmentOfNoDocuments) {
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  const Segment deleted_segment = with_deletes(write_segment(index, numbered_docs("a", 2)), {0, 1});
  // No inputs at all and an input whose documents are all deleted have to lead to the same result.
  for (const std::vector<Segment>& inputs : {std::vector<Segment>{}, std::vector<Segment>{deleted_segment}}) {
    SCOPED_TRACE(inputs.size());
    IndexMerger merger = IndexMerger::open(index.schema(), inputs).value();
    EXPECT_EQ(merger.max_doc(), 0u);
    // An input without live documents is dropped when the merger opens, so it doesn't reach the
    // writing steps.
    EXPECT_TRUE(merger.segment_readers().empty());
    const Segment target = new_segment(index);
    ASSERT_EQ(merger.write(SegmentSerializer::for_segment(target).value()).value(), 0u);

    // Every field that records norms has an empty section; every indexed
    // field has been started and closed without terms.
    EXPECT_EQ(section_bytes(target, SegmentComponent::kFieldNorms, Field(kTitle)), std::vector<uint8_t>{});
    EXPECT_EQ(section_bytes(target, SegmentComponent::kFieldNorms, Field(kCount)), std::vector<uint8_t>{});
    EXPECT_FALSE(section_bytes(target, SegmentComponent::kFieldNorms, Field(kTag)).has_value());
    // rank is missing from this list because it isn't indexed; the check after the loop asserts
    // that it has no postings section.
    for (const uint32_t field : {kTitle, kTag, kCount, kAttrs}) {
      const auto postings = section_bytes(target, SegmentComponent::kPostings, Field(field));
      // The token total 0 and no postings.
      EXPECT_EQ(postings, std::vector<uint8_t>(8, 0)) << field;
      EXPECT_TRUE(section_bytes(target, SegmentComponent::kTerms, Field(field)).has_value()) << field;
    }
    EXPECT_FALSE(section_bytes(target, SegmentComponent::kPostings, Field(kRank)).has_value());
    // Opened as it is, without with_max_doc, since there are no documents to announce.
    const SegmentReader reader = SegmentReader::open(target).value();
    EXPECT_EQ(reader.inverted_index(Field(kTitle)).value()->term_dictionary().num_terms(), 0u);
    EXPECT_TRUE(checkpoints_of(target).empty());

    // The fast fields of the schema, with no rows.
    const auto columns = reader.columnar_reader().list_columns().value();
    // Gathers the name and type of each column. The expected list is in order of name, not in
    // schema order, and attrs is absent because it isn't a fast field.
    std::vector<std::pair<std::string, ColumnType>> names;
    for (const auto& [name, handle] : columns) names.emplace_back(name, handle.column_type());
    EXPECT_EQ(names, (std::vector<std::pair<std::string, ColumnType>>{
                         {"count", ColumnType::kU64}, {"rank", ColumnType::kU64}, {"tag", ColumnType::kStr}}));
    const std::vector<uint8_t> fast = component_bytes(target, SegmentComponent::kFastFields);
    // The three numbers below are read backwards from the end of the file, and a shorter file
    // would put the first read in front of the buffer. The one 12 bytes from the end is the row
    // count.
    ASSERT_GE(fast.size(), 12u);
    EXPECT_EQ(get_u32_le(fast.data() + fast.size() - 12), 0u);
    EXPECT_EQ(get_u32_le(fast.data() + fast.size() - 8), 2u);
    EXPECT_EQ(get_u32_le(fast.data() + fast.size() - 4), 0x42777102u);
  }
}

// Deleting one of the first input's three documents leaves 2 + 4 = 6 rows instead of 7. The footer
// has to hold the merged count, not the sum of the inputs' sizes.
TEST(MergerTest, FastFieldFooterCountsTheMergedRows) {
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  for (const bool deletes : {false, true}) {
    const Segment a = write_segment(index, numbered_docs("a", 3));
    const std::vector<Segment> inputs = {deletes ? with_deletes(a, {0}) : a,
                                         write_segment(index, numbered_docs("b", 4))};
    Segment merged = new_segment(index);
    const uint32_t max_doc = try_merge(index, inputs, &merged).value();
    EXPECT_EQ(max_doc, deletes ? 6u : 7u);
    const std::vector<uint8_t> fast = component_bytes(merged, SegmentComponent::kFastFields);
    EXPECT_EQ(get_u32_le(fast.data() + fast.size() - 12), max_doc);
    // The required column nobody set is there, empty.
    const SegmentReader reader = SegmentReader::open(merged.with_max_doc(max_doc)).value();
    // One empty row per document: a column without values still has to cover every merged
    // document.
    EXPECT_EQ(read_fast_columns(reader, "rank").at(ColumnType::kU64),
              std::vector<std::vector<std::string>>(max_doc));
  }
}

// Each field has its own letter, so the expected list shows at a glance which are left out: d, a
// JSON field that is fast all the same, and e, which is indexed but not fast.
TEST(MergerTest, RequiredColumnsAreTheFastFieldsExceptJson) {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("a", FieldType::new_u64({.fast = true})));
  TextOptions b;
  b.fast = FastFieldTextOptions::is_enabled(true);
  builder.add_field(FieldEntry("b", FieldType::new_str(b)));
  // A facet with default options counts as a fast field here, and its column holds strings.
  builder.add_field(FieldEntry("c", FieldType::new_facet({})));
  JsonObjectOptions d;
  d.fast = FastFieldTextOptions::is_enabled(true);
  builder.add_field(FieldEntry("d", FieldType::new_json_object(d)));
  builder.add_field(FieldEntry("e", FieldType::new_i64({.indexed = true})));
  builder.add_field(FieldEntry("f", FieldType::new_date({.fast = true})));
  builder.add_field(FieldEntry("g", FieldType::new_ip_addr({.fast = true})));
  builder.add_field(FieldEntry("h", FieldType::new_bytes({.fast = true})));
  builder.add_field(FieldEntry("i", FieldType::new_bool({.fast = true})));
  builder.add_field(FieldEntry("j", FieldType::new_f64({.fast = true})));
  builder.add_field(FieldEntry("k", FieldType::new_i64({.fast = true})));
  const Schema schema = std::move(builder).build();
  EXPECT_EQ(IndexMerger::column_type_for_field(schema),
            (std::vector<std::pair<std::string, ColumnType>>{{"a", ColumnType::kU64},
                                                             {"b", ColumnType::kStr},
                                                             {"c", ColumnType::kStr},
                                                             {"f", ColumnType::kDateTime},
                                                             {"g", ColumnType::kIpAddr},
                                                             {"h", ColumnType::kBytes},
                                                             {"i", ColumnType::kBool},
                                                             {"j", ColumnType::kF64},
                                                             {"k", ColumnType::kI64}}));
}

// ---- Limits and damaged inputs ----

TEST(MergerTest, AMergedSegmentMustHoldFewerThanTwoToThe31Documents) {
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  const Segment real = write_segment(index, numbered_docs("a", 1));
  // Metas that claim far more documents than the files hold.
  auto claiming = [&](uint32_t max_doc) {
    // Reuses the id of the real segment, so the file names lead to files with one document while
    // the metadata claims max_doc of them. This reaches the limit without writing a billion
    // documents.
    return Segment(index, index.inventory().track(InnerSegmentMeta{real.id(), max_doc, std::nullopt}));
  };
  // 2^30 + 2^30 is exactly 2^31, the first total that is refused. The error comes from open, which
  // needs nothing more than the claimed counts, and the sum has to be compared without wrapping.
  const Result<IndexMerger> too_many = IndexMerger::open(index.schema(), {claiming(1u << 30), claiming(1u << 30)});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().kind(), QuillonError::Kind::kInvalidArgument);
  EXPECT_EQ(*too_many.error().text(),
            "The segment resulting from this merge would have 2147483648 docs,which exceeds the limit 2147483648.");

  // One fewer is accepted; writing finds that the files disagree, before
  // anything is sized by the claimed count.
  Result<IndexMerger> just_below = IndexMerger::open(index.schema(), {claiming(1u << 30), claiming((1u << 30) - 1)});
  ASSERT_TRUE(just_below.ok());
  EXPECT_EQ(just_below->max_doc(), 2147483647u);
  const Result<uint32_t> written = just_below->write(SegmentSerializer::for_segment(new_segment(index)).value());
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().data_corruption(), nullptr) << written.error().to_string();
}

TEST(MergerTest, AnInputWithoutTheNormsOfAFieldThatRecordsThemFails) {
  TempFolder old_folder;
  const Index old_index = create_index(old_folder, make_schema({.title_fieldnorms = false}));
  const Segment old_segment = write_segment(old_index, numbered_docs("a", 2));
  TempFolder folder;
  const Index index = create_index(folder, make_schema());
  const Segment copied = copy_segment(old_segment, old_folder.path(), index, folder.path());
  Segment merged = new_segment(index);
  // The healthy input comes first, so the merge has norms for part of the documents when it finds
  // that the copied segment has none. It has to fail instead of filling in norms for those
  // documents.
  const Result<uint32_t> written = try_merge(index, {write_segment(index, numbered_docs("b", 2)), copied}, &merged);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), QuillonError::Kind::kSchemaError);
  EXPECT_EQ(*written.error().text(),
            "Field norm not found for field \"title\". Was the field set to record norm during indexing?");
  // Nothing after the field norms was finished.
  EXPECT_FALSE(merged.open_read(SegmentComponent::kPostings).ok());
  EXPECT_FALSE(merged.open_read(SegmentComponent::kStore).ok());
}

// Swaps files of a larger segment into a smaller one and expects each kind of file to be caught
// during the merge, with and without deletes, before documents beyond the segment's count reach
// the output.
TEST(MergerTest, FilesThatDisagreeWithTheirSegmentAreDataCorruption) {
  struct Case {
    const char* name;
    std::vector<SegmentComponent> components;
    // The file named in the error, when one is.
    std::optional<SegmentComponent> named;
  };
  // The terms, postings and positions are swapped together, so they agree with each other and the
  // one thing at odds is the segment's document count.
  const std::vector<Case> cases = {
      {"store", {SegmentComponent::kStore}, SegmentComponent::kStore},
      {"field norms", {SegmentComponent::kFieldNorms}, SegmentComponent::kFieldNorms},
      {"fast fields", {SegmentComponent::kFastFields}, SegmentComponent::kFastFields},
      {"postings",
       {SegmentComponent::kTerms, SegmentComponent::kPostings, SegmentComponent::kPositions},
       std::nullopt},
  };
  for (const Case& c : cases) {
    for (const bool deletes : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deletes ? " with deletes" : ""));
      // A fresh folder for each round, because the round overwrites files in it.
      TempFolder folder;
      const Index index = create_index(folder, make_schema());
      // The files of a 5-document segment under a 3-document segment's
      // name: documents 3 and 4 lie beyond it.
      Segment small = write_segment(index, numbered_docs("t", 3));
      const Segment large = write_segment(index, numbered_docs("t", 5));
      for (const SegmentComponent component : c.components) {
        replace_component(folder.path(), small, large, component);
      }
      // Deleting document 0 leaves two live documents, but the error still has to speak of the
      // segment's 3, the range that its ids are checked against.
      if (deletes) small = with_deletes(small, {0});
      const Result<uint32_t> written = try_merge(index, {write_segment(index, numbered_docs("u", 2)), small});
      ASSERT_FALSE(written.ok());
      const DataCorruption* corruption = written.error().data_corruption();
      ASSERT_NE(corruption, nullptr) << written.error().to_string();
      // The first three cases compare a whole file with the segment and can name it. The postings
      // case is recognised by its text instead.
      if (c.named) {
        EXPECT_EQ(corruption->filepath(), small.meta().relative_path(*c.named));
      } else {
        // The postings reader bounds every list by its segment's count.
        EXPECT_EQ(corruption->comment(),
                  "postings: the documents after the last full block are damaged or reach beyond the segment's 3 "
                  "documents");
      }
    }
  }
}

}  // namespace
}  // namespace quillon
