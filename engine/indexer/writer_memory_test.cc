// What the writer does to keep the memory of large documents bounded: stored
// texts cut to a limit, the sender told when a document is let go, and a
// document too large for the rest of a segment's budget starting the next
// segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "engine/indexer/index_writer.h"
#include "engine/indexer/segment_test_util.h"

namespace quillon {
namespace {

using namespace testing_util;

// Field 0 "id": u64 indexed, stored; field 1 "body": text with positions,
// stored.
Schema body_schema() {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("id", FieldType::new_u64({.indexed = true, .stored = true})));
  TextOptions body;
  body.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  body.stored = true;
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  return std::move(builder).build();
}

CompactDoc body_doc(uint64_t id, const std::string& body) {
  CompactDoc doc;
  doc.add_field_value(Field(0), OwnedValue::u64(id));
  doc.add_field_value(Field(1), OwnedValue::str(body));
  return doc;
}

// Per committed segment, in meta.json order: the stored (id, body) pairs.
std::vector<std::vector<std::pair<uint64_t, std::string>>> stored_by_segment(const Index& index) {
  std::vector<std::vector<std::pair<uint64_t, std::string>>> segments;
  const IndexMeta metas = index.load_metas().value();
  for (const SegmentMeta& meta : metas.segments) {
    const SegmentReader reader = SegmentReader::open(Segment(index, meta)).value();
    auto& docs = segments.emplace_back();
    for (uint32_t doc = 0; doc < reader.max_doc(); ++doc) {
      std::pair<uint64_t, std::string> entry;
      for (const auto& [field, value] : read_stored(reader, doc)) {
        if (field == 0) entry.first = *value.as_u64();
        if (field == 1) entry.second = std::string(*value.as_str());
      }
      docs.push_back(entry);
    }
  }
  return segments;
}

// Stored texts are cut at a character boundary at or below the limit;
// every word of the whole text stays searchable.
TEST(WriterMemoryTest, StoredTextsAreCutWhileIndexedWhole) {
  struct Case {
    std::string body;
    std::string stored;
  };
  const Case cases[] = {
      {"", ""},
      {"abcdefgh", "abcdefgh"},    // exactly the limit
      {"abcdefghi", "abcdefgh"},   // one byte over
      {"中文字符串", "中文"},      // 15 bytes; 8 would cut 字 in two
      {"ab中文 tail", "ab中文"},  // 2 + 6 bytes
  };
  TempFolder folder;
  const Index index = create_index(folder, body_schema());
  auto writer = IndexWriter::create(index, 1, 16'000'000, IndexWriterOptions{.max_stored_text_bytes = 8}).value();
  for (uint64_t i = 0; i < std::size(cases); ++i) ASSERT_TRUE(writer->add_document(body_doc(i, cases[i].body)).ok());
  ASSERT_TRUE(writer->commit().ok());

  const auto segments = stored_by_segment(index);
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].size(), std::size(cases));
  for (uint64_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(segments[0][i].second, cases[i].stored) << i;
  const SegmentReader reader = SegmentReader::open(Segment(index, index.load_metas().value().segments[0])).value();
  const FieldTerms terms = read_terms(reader, Field(1), false);
  EXPECT_TRUE(terms.contains("tail"));
}

// The sender hears about each document once: after it was indexed, or when
// a writer released without a commit drops what it still holds.
TEST(WriterMemoryTest, TheSenderHearsWhenEachDocumentIsLetGo) {
  TempFolder folder;
  const Index index = create_index(folder, body_schema());
  std::atomic<int> done{0};
  {
    auto writer = IndexWriter::create(index, 2, 32'000'000).value();
    for (uint64_t i = 0; i < 50; ++i) {
      ASSERT_TRUE(writer->add_document(body_doc(i, "word " + std::to_string(i)), [&] { ++done; }).ok());
    }
    ASSERT_TRUE(writer->commit().ok());
    EXPECT_EQ(done.load(), 50);
    for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(writer->add_document(body_doc(i, "later"), [&] { ++done; }).ok());
  }
  EXPECT_EQ(done.load(), 70);

  // A writer whose thread failed refuses documents; the sender still hears.
  TempFolder broken_folder;
  const Index broken_index = create_index(broken_folder, body_schema());
  auto broken = IndexWriter::create(broken_index, 1, 20'000).value();  // too small for a segment
  int refused = 0;
  Result<Opstamp> added = Opstamp{0};
  while (added.ok()) added = broken->add_document(body_doc(1, "x"), [&] { ++refused; });
  broken.reset();
  EXPECT_GE(refused, 1);
}

// Regression: a document was counted against the segment's budget only
// after it had been indexed, so a large one joining a segment already holding
// documents carried that segment far past its share. Its bytes now count
// first: it starts a segment of its own, and the small documents after it
// join a new one once it has filled the budget.
TEST(WriterMemoryTest, ADocumentTooLargeForTheRestOfTheBudgetStartsTheNextSegment) {
  TempFolder folder;
  const Index index = create_index(folder, body_schema());
  // One thread: a fresh segment writer takes most of its 16,000,000 bytes,
  // the small documents hardly any more, the large one more than the rest.
  auto writer = IndexWriter::create(index, 1, 16'000'000).value();
  std::string large;
  while (large.size() < 4'000'000) large += "w" + std::to_string(large.size()) + " ";
  ASSERT_TRUE(writer->add_document(body_doc(1, "small one")).ok());
  ASSERT_TRUE(writer->add_document(body_doc(2, large)).ok());
  ASSERT_TRUE(writer->add_document(body_doc(3, "small two")).ok());
  ASSERT_TRUE(writer->commit().ok());

  std::vector<std::vector<uint64_t>> ids;
  for (const auto& segment : stored_by_segment(index)) {
    auto& segment_ids = ids.emplace_back();
    for (const auto& [id, body] : segment) segment_ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::vector<uint64_t>>{{1}, {2}, {3}}));
}

}  // namespace
}  // namespace quillon
