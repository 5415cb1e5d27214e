/*
 * Runs delete operations against small real segments and checks the alive sets, the metas and the
 * exact bytes of the delete files. Each test writes documents whose id value equals their
 * position, queues deletes by term, and calls apply_deletes for a fresh segment or advance_deletes
 * for an entry. Reading the segment back then shows whether the file and the meta agree.
 */
#include "engine/indexer/apply_deletes.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/indexer/segment_test_util.h"
#include "engine/query/scoring.h"
#include "engine/query/term_query.h"

namespace quillon {
namespace {

using namespace testing_util;

// Field 0 "id": u64, indexed; field 1 "all": raw text, every document "x".
Schema id_schema() {
  // The tests address the fields as Field(0) and Field(1), so the order of the two add_field calls
  // matters.
  SchemaBuilder builder;
  builder.add_field(FieldEntry("id", FieldType::new_u64({.indexed = true})));
  TextOptions all;
  all.indexing = TextFieldIndexing{.record = IndexRecordOption::kBasic, .tokenizer = TokenizerName("raw")};
  builder.add_field(FieldEntry("all", FieldType::new_str(all)));
  return std::move(builder).build();
}

// `num_docs` documents with ids 0.. and stamps first_stamp..
Segment write_ids(const Index& index, uint32_t num_docs, Opstamp first_stamp) {
  const Segment segment = new_segment(index);
  SegmentWriter writer = SegmentWriter::for_segment(16'000'000, segment).value();
  for (uint32_t i = 0; i < num_docs; ++i) {
    AddOperation op;
    // Stamps rise by one per document, so callers can write down the list that apply_deletes
    // needs: three documents from 10 give 10, 11, 12.
    op.opstamp = first_stamp + i;
    op.document.add_field_value(Field(0), OwnedValue::u64(i));
    op.document.add_field_value(Field(1), OwnedValue::str("x"));
    EXPECT_TRUE(writer.add_document(op).ok());
  }
  EXPECT_TRUE(std::move(writer).finalize().ok());
  // The alive sets are sized from the meta's max_doc, so the returned segment has to carry the
  // number of documents written.
  return segment.with_max_doc(num_docs);
}

DeleteOperation delete_of(const Index&, const Term& term, Opstamp opstamp) { return DeleteOperation{opstamp, term}; }

// Lists the documents still alive, not the deleted ones.
std::vector<uint32_t> members(const BitSet& set) {
  std::vector<uint32_t> out;
  BitSetIter it = set.iter();
  while (const auto doc = it.next()) out.push_back(*doc);
  return out;
}

// The body of the entry's delete file.
std::vector<uint8_t> delete_file_body(const Index& index, const SegmentMeta& meta) {
  // The name includes the meta's stamp, so a file written under another stamp would not be found
  // here. The expected bytes end with the last bitmap word, so the footer is not part of what is
  // read.
  const FileSlice body = index.directory().open_read(meta.relative_path(SegmentComponent::kDelete)).value();
  const OwnedBytes bytes = body.read_bytes().value();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(ApplyDeletesTest, FreshSegmentsDeleteOnlyOlderDocuments) {
  TempFolder folder;
  const Index index = create_index(folder, id_schema());
  const Segment segment = write_ids(index, 3, 10);
  const std::vector<Opstamp> stamps = {10, 11, 12};
  const Term all = Term::from_text(Field(1), "x");
  {
    // Stamped 11: only the document stamped 10 is older.
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    queue.push(delete_of(index, all, 11));
    const auto alive = index_writer::apply_deletes(segment, cursor, stamps).value();
    ASSERT_TRUE(alive.has_value());
    EXPECT_EQ(members(*alive), (std::vector<uint32_t>{1, 2}));
    // The operation has been applied to the segment, so the cursor has moved past it even though
    // two documents were spared.
    EXPECT_FALSE(cursor.get().has_value());
  }
  {
    // Stamped 13: above every document, left for the commit, which deletes
    // all three.
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    queue.push(delete_of(index, all, 13));
    EXPECT_FALSE(index_writer::apply_deletes(segment, cursor, stamps).value().has_value());
    ASSERT_TRUE(cursor.get().has_value());
    // The entry takes over the cursor where apply_deletes left it, still on the operation stamped
    // 13.
    SegmentEntry entry{segment.meta(), std::nullopt, cursor};
    ASSERT_TRUE(index_writer::advance_deletes(index, entry, 13).ok());
    EXPECT_EQ(entry.meta.num_deleted_docs(), 3u);
    EXPECT_EQ(entry.meta.delete_opstamp(), 13u);
    // The capacity 3 in four bytes, then one word of zeros since no document is alive: 12 bytes.
    EXPECT_EQ(delete_file_body(index, entry.meta), (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
  {
    // Matching nothing: no set, no file.
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    queue.push(delete_of(index, Term::from_u64(Field(0), 99), 11));
    EXPECT_FALSE(index_writer::apply_deletes(segment, cursor, stamps).value().has_value());
    // The first cursor still holds the block with the operation stamped 11. The new cursor starts
    // at the end of that block, so it will see only the one stamped 14.
    SegmentEntry entry{segment.meta(), std::nullopt, queue.cursor()};
    queue.push(delete_of(index, Term::from_u64(Field(0), 99), 14));
    ASSERT_TRUE(index_writer::advance_deletes(index, entry, 14).ok());
    EXPECT_FALSE(entry.meta.deletes().has_value());
  }
}

TEST(ApplyDeletesTest, DeleteFileBytes) {
  struct Case {
    uint32_t num_docs;
    std::vector<uint64_t> deleted;
    std::vector<uint8_t> body;
  };
  // In the last two cases document 0 is deleted, so the first bitmap byte is 0xfe. 64 documents
  // fill exactly one word; the 65th needs a second, where only bit 0 is set.
  const Case cases[] = {
      // 100 documents, 3 and 70 deleted: 100, then bits 0-63 but 3, then bits
      // 0-35 but 6 (document 70).
      {100,
       {3, 70},
       {100, 0, 0, 0, 0xf7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xbf, 0xff, 0xff, 0xff, 0x0f, 0, 0, 0}},
      {64, {0}, {64, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {65, {0}, {65, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const Index index = create_index(folder, id_schema());
    const Segment segment = write_ids(index, c.num_docs, 0);
    DeleteQueue queue;
    SegmentEntry entry{segment.meta(), std::nullopt, queue.cursor()};
    // Above every document stamp, which run from 0 to at most 99 here.
    Opstamp stamp = 1000;
    for (const uint64_t id : c.deleted) queue.push(delete_of(index, Term::from_u64(Field(0), id), stamp++));
    // The target is one past the last operation: deletes stamped 1000 and 1001 give 1002, which
    // covers both and also names the file.
    ASSERT_TRUE(index_writer::advance_deletes(index, entry, stamp).ok());
    EXPECT_EQ(entry.meta.num_deleted_docs(), c.deleted.size());
    EXPECT_EQ(delete_file_body(index, entry.meta), c.body) << c.num_docs;
    // The segment reader reads the same documents back as deleted.
    const SegmentReader reader = SegmentReader::open(Segment(index, entry.meta)).value();
    for (const uint64_t id : c.deleted) EXPECT_TRUE(reader.is_deleted(static_cast<uint32_t>(id)));
    EXPECT_EQ(reader.num_docs(), c.num_docs - c.deleted.size());
  }
}

TEST(ApplyDeletesTest, AdvancingKeepsTheInMemorySetAndWritesOnlyWhenTheCountGrows) {
  TempFolder folder;
  const Index index = create_index(folder, id_schema());
  const Segment segment = write_ids(index, 5, 0);
  DeleteQueue queue;
  // Deleted at creation: document 1 (in memory only).
  BitSet alive = BitSet::with_max_value_and_full(5);
  alive.remove(1);
  // The meta knows of no deletes yet, while the set already lacks document 1.
  SegmentEntry entry{segment.meta(), alive, queue.cursor()};
  queue.push(delete_of(index, Term::from_u64(Field(0), 2), 20));
  ASSERT_TRUE(index_writer::advance_deletes(index, entry, 20).ok());
  // Document 1 comes from the set in memory and document 2 from the operation. Both count as new,
  // because the meta had recorded none.
  EXPECT_EQ(entry.meta.num_deleted_docs(), 2u);
  EXPECT_EQ(entry.meta.delete_opstamp(), 20u);
  // Same target again: nothing to do.
  const SegmentMeta after_first = entry.meta;
  // The meta's stamp already equals the target, so the call returns before it opens the segment.
  ASSERT_TRUE(index_writer::advance_deletes(index, entry, 20).ok());
  EXPECT_EQ(entry.meta.delete_opstamp(), 20u);
  // Deleting an already deleted document does not grow the count: no file.
  queue.push(delete_of(index, Term::from_u64(Field(0), 1), 21));
  // The operation stamped 21 is consumed, but the count stays at 2, so the meta keeps stamp 20
  // instead of taking 30.
  ASSERT_TRUE(index_writer::advance_deletes(index, entry, 30).ok());
  EXPECT_EQ(entry.meta.delete_opstamp(), 20u);
  // with_delete_meta serves only to build the name that a file for target 30 would have had; it
  // writes nothing.
  EXPECT_FALSE(std::filesystem::exists(folder.path() /
                                       after_first.with_delete_meta(2, 30).relative_path(SegmentComponent::kDelete)));
  // A later delete combines with the file written before.
  queue.push(delete_of(index, Term::from_u64(Field(0), 4), 31));
  // advance_deletes does not update the set in memory, which still lacks only document 1. Document
  // 2 is known from the file stamped 20 and document 4 from the new operation; joined, they leave
  // 0 and 3 alive.
  ASSERT_TRUE(index_writer::advance_deletes(index, entry, 40).ok());
  EXPECT_EQ(entry.meta.num_deleted_docs(), 3u);
  const SegmentReader reader = SegmentReader::open(Segment(index, entry.meta)).value();
  std::vector<uint32_t> alive_docs;
  for (auto it = reader.alive_doc_ids(); auto doc = it.next();) alive_docs.push_back(*doc);
  EXPECT_EQ(alive_docs, (std::vector<uint32_t>{0, 3}));
}

}  // namespace
}  // namespace quillon
