/*
 * Builds the indexes that the query tests search and the searcher they search with. Documents
 * become a segment through the segment writer, and deletions are added afterwards as a separate
 * delete file, as they cannot change the postings already written. The searcher opens one reader
 * per segment and sums their statistics for scoring. One helper alters a written postings list on
 * disk so that tests can meet an error in the middle of a list.
 */
#include "engine/query/query_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/common/bitset.h"
#include "engine/common/little_endian.h"
#include "engine/document/compact_doc.h"
#include "engine/indexer/segment_test_util.h"

namespace quillon::testing_util {

// Ids follow the order of the add_field calls, and kBody to kFastOnly are fixed as 0 to 3, so a
// new field has to go at the end.
Schema search_test_schema() {
  SchemaBuilder builder;
  TextOptions body;
  body.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  body.stored = true;
  TextOptions tag;
  tag.indexing = TextFieldIndexing{
      .record = IndexRecordOption::kBasic, .fieldnorms = false, .tokenizer = TokenizerName("raw")};
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  builder.add_field(FieldEntry("tag", FieldType::new_str(tag)));
  builder.add_field(FieldEntry("num", FieldType::new_u64({.indexed = true, .fast = true})));
  builder.add_field(FieldEntry("fastonly", FieldType::new_u64({.fast = true})));
  return std::move(builder).build();
}

Segment write_test_segment(const Index& index, const std::vector<TestDoc>& docs, const std::set<uint32_t>& deleted) {
  std::vector<CompactDoc> compact;
  for (const TestDoc& doc : docs) {
    CompactDoc c;
    // An empty text means that the document has no such field. The document itself is still added,
    // so ids keep matching the places in the list.
    if (!doc.body.empty()) c.add_field_value(kBody, OwnedValue::str(doc.body));
    if (!doc.tag.empty()) c.add_field_value(kTag, OwnedValue::str(doc.tag));
    if (doc.num) c.add_field_value(kNum, OwnedValue::u64(*doc.num));
    compact.push_back(std::move(c));
  }
  Segment segment = write_segment(index, compact);
  if (deleted.empty()) return segment;
  const uint32_t max_doc = segment.meta().max_doc();
  // The file lists the living documents, so the set starts full and the deleted ids are taken out.
  // They must be below max_doc.
  BitSet alive = BitSet::with_max_value_and_full(max_doc);
  for (uint32_t doc : deleted) alive.remove(doc);
  std::vector<uint8_t> body;
  put_u32_le(body, max_doc);
  alive.serialize_words(body);
  // A set holds no duplicates, so its size is the delete count. The file is written through this
  // new segment because its meta records the deletion; the first segment's meta does not.
  Segment with_deletes(index, segment.meta().with_delete_meta(static_cast<uint32_t>(deleted.size()), 1000));
  auto out = with_deletes.open_write(SegmentComponent::kDelete);
  EXPECT_TRUE(out.ok());
  EXPECT_TRUE(out->write_all(body).ok());
  EXPECT_TRUE(out->terminate().ok());
  return with_deletes;
}

Segment write_body_segment(const Index& index, const std::vector<std::string>& bodies,
                           const std::set<uint32_t>& deleted) {
  std::vector<TestDoc> docs;
  for (const std::string& body : bodies) docs.push_back({body, "", std::nullopt});
  return write_test_segment(index, docs, deleted);
}

void damage_second_postings_block(const std::filesystem::path& index_dir, const SegmentReader& reader,
                                  const Term& term) {
  const auto inverted = reader.inverted_index(term.field()).value();
  const TermInfo info = inverted->term_info(term.serialized_value_bytes()).value().value();
  // A full block holds 128 documents, so 256 is the least that gives a second one.
  ASSERT_GE(info.doc_freq, 256u);
  const OwnedBytes list = inverted->postings_file_slice()
                              .slice(static_cast<size_t>(info.postings_range.start),
                                     static_cast<size_t>(info.postings_range.end))
                              .read_bytes()
                              .value();
  const std::filesystem::path file = index_dir / (reader.segment_id().uuid_string() + ".idx");
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
  const std::string_view wanted(reinterpret_cast<const char*>(list.data()), list.len());
  // The postings range is relative to the postings slice, not to the file, so the list is located
  // by its bytes. A second occurrence would leave it unclear which one to change, hence the check
  // below.
  const size_t at = bytes.find(wanted);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find(wanted, at + 1), std::string::npos);
  // The skip length, a one-byte VInt (its stop bit set), then one entry per
  // full block, each starting with its last document (u32 LE).
  ASSERT_NE(list.data()[0] & 0x80, 0);
  // Only full blocks have an entry: 300 documents give 300 / 128 = 2 entries, so a skip length of
  // 16 would mean 8 bytes each.
  const size_t entry_size = (list.data()[0] & 0x7F) / (info.doc_freq / 128);
  // Steps over the one-byte length and the first block's entry.
  const size_t last_doc_at = at + 1 + entry_size;
  const uint32_t last_doc = get_u32_le(reinterpret_cast<const uint8_t*>(bytes.data() + last_doc_at));
  std::vector<uint8_t> earlier;
  // Lowering the value by one keeps the entries in increasing order as long as the documents are
  // not consecutive. Four bytes replace four, so no offset in the file moves.
  put_u32_le(earlier, last_doc - 1);
  // Seeking does nothing on a stream in a failed state, so anything left over from reading is
  // cleared first.
  io.clear();
  io.seekp(static_cast<std::streamoff>(last_doc_at));
  io.write(reinterpret_cast<const char*>(earlier.data()), static_cast<std::streamsize>(earlier.size()));
  io.flush();
  ASSERT_TRUE(io.good());
}

void commit_segments(Index& index, const std::vector<Segment>& segments, uint64_t opstamp) {
  // Starts from the saved meta so that everything but the segment list and the opstamp is kept.
  IndexMeta meta = index.load_metas().value();
  meta.segments.clear();
  for (const Segment& segment : segments) meta.segments.push_back(segment.meta());
  meta.opstamp = opstamp;
  const Result<void> saved = save_metas(meta, index.directory_mut());
  ASSERT_TRUE(saved.ok()) << saved.error();
}

TestSearcher TestSearcher::open(const Index& index, const std::vector<Segment>& segments) {
  std::vector<SegmentReader> readers;
  for (const Segment& segment : segments) {
    Result<SegmentReader> reader = SegmentReader::open(segment);
    EXPECT_TRUE(reader.ok()) << reader.error();
    // Readers keep the order of `segments`, so segment_reader(0) and the segment number in a
    // DocAddress refer to that list.
    readers.push_back(std::move(reader).value());
  }
  return TestSearcher(index.schema(), std::move(readers));
}

Result<uint64_t> TestSearcher::total_num_tokens(Field field) const {
  uint64_t total = 0;
  for (const SegmentReader& reader : readers_) {
    QUILLON_TRY_ASSIGN(auto inverted, reader.inverted_index(field));
    total += inverted->total_num_tokens();
  }
  return total;
}

Result<uint64_t> TestSearcher::total_num_docs() const {
  uint64_t total = 0;
  // max_doc counts deleted documents too.
  for (const SegmentReader& reader : readers_) total += reader.max_doc();
  return total;
}

Result<uint64_t> TestSearcher::doc_freq(const Term& term) const {
  uint64_t total = 0;
  for (const SegmentReader& reader : readers_) {
    QUILLON_TRY_ASSIGN(auto inverted, reader.inverted_index(term.field()));
    QUILLON_TRY_ASSIGN(auto info, inverted->term_dictionary().get(term.serialized_value_bytes()));
    // A segment without the term adds nothing, which is not an error. Deleted documents stay in
    // the count, as the dictionary was written before the delete file.
    if (info) total += info->doc_freq;
  }
  return total;
}

}  // namespace quillon::testing_util
