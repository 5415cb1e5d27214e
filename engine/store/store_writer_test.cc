/*
 * Writes stores into memory, reads them back and checks block boundaries, exact bytes, skip-index
 * layers, buffer memory and error reporting. Most tests run twice, with the compressor inline and
 * on a worker thread, and expect the same file from both. The usual path is to append, close, open
 * a reader on the bytes and compare, because the index and footer the reader needs are written at
 * close. Document contents depend on their index, so a document returned in the wrong place shows
 * up as a mismatch.
 */
#include "engine/store/store_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/thread.h"
#include "engine/schema/schema.h"
#include "engine/store/store_test_util.h"

namespace quillon {
namespace {

using namespace store_testing;

// Copies the bytes into a vector so that they compare directly with what doc_bytes returns.
std::vector<uint8_t> bytes_of(const OwnedBytes& b) { return {b.begin(), b.end()}; }

// Every test runs with the compressor inline and on its own thread.
class StoreWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  bool thread() const { return GetParam(); }
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  StoreWriter make(const MemoryFile& file, Compressor c = Compressor::kLz4, size_t block_size = 16384) const {
    auto w = StoreWriter::create(file.write_ptr(), c, block_size, thread());
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }
};

// Bool() yields false and true, so each TEST_P below runs once inline and once with the thread.
INSTANTIATE_TEST_SUITE_P(InlineAndThread, StoreWriterTest, ::testing::Bool());

TEST_P(StoreWriterTest, SeventeenDocumentsOfAThousandBytesFillABlock) {
  MemoryFile file;
  StoreWriter w = make(file);
  for (uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(w.append_doc_bytes(doc_bytes(i, 1000)).ok());
  // 16 x 1000 + 8 x 16 = 16128 does not exceed 16384.
  EXPECT_EQ(w.current_block_len(), 16000u);
  // The size is checked after the document has joined the block, so the block that goes out holds
  // 17 documents, not 16.
  ASSERT_TRUE(w.append_doc_bytes(doc_bytes(16, 1000)).ok());
  // 17 x 1000 + 8 x 17 = 17136 does.
  EXPECT_EQ(w.current_block_len(), 0u);
  // This document stays pending until close, which makes the second checkpoint.
  ASSERT_TRUE(w.append_doc_bytes(doc_bytes(17, 1000)).ok());
  ASSERT_TRUE(std::move(w).close().ok());

  auto reader = StoreReader::open(file.slice(), 0);
  ASSERT_TRUE(reader.ok());
  const auto cps = all_checkpoints(*reader);
  ASSERT_EQ(cps.size(), 2u);
  // Document ranges are half-open: the first block ends at 17 and the second starts there.
  EXPECT_EQ(cps[0].doc_end, 17u);
  EXPECT_EQ(cps[1].doc_start, 17u);
  EXPECT_EQ(cps[1].doc_end, 18u);
  for (uint32_t i = 0; i < 18; ++i) EXPECT_EQ(bytes_of(*reader->get_document_bytes(i)), doc_bytes(i, 1000));
}

TEST_P(StoreWriterTest, LargeDocumentIsSentWithWhatTheBlockHolds) {
  MemoryFile file;
  StoreWriter w = make(file);
  // One document of 100000 + 8 already exceeds 16384, so it leaves as a block of its own.
  ASSERT_TRUE(w.append_doc_bytes(doc_bytes(0, 100000)).ok());
  EXPECT_EQ(w.current_block_len(), 0u);
  // These three count 30 + 24 = 54 bytes and stay pending, so the large document that follows goes
  // out in the same block, which covers documents 1 to 4.
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(w.append_doc_bytes(doc_bytes(i, 10)).ok());
  ASSERT_TRUE(w.append_doc_bytes(doc_bytes(4, 100000)).ok());
  EXPECT_EQ(w.current_block_len(), 0u);
  ASSERT_TRUE(std::move(w).close().ok());

  auto reader = StoreReader::open(file.slice(), 0);
  const auto cps = all_checkpoints(*reader);
  ASSERT_EQ(cps.size(), 2u);
  EXPECT_EQ(cps[0].doc_end, 1u);
  EXPECT_EQ(cps[1].doc_end, 5u);
  EXPECT_EQ(bytes_of(*reader->get_document_bytes(4)), doc_bytes(4, 100000));
}

TEST_P(StoreWriterTest, UncompressedStoreHasTheDocumentedBytes) {
  MemoryFile file;
  // Without compression the block's bytes appear in the file as they are, so the whole file can be
  // written out by hand.
  StoreWriter w = make(file, Compressor::kNone);
  // Both documents count 3 + 8 x 2 = 19 bytes, far below the block size, so close sends them as
  // one block of 3 + 2 x 4 + 4 = 15 bytes. That 15 comes back below as the checkpoint's end, 0x8F
  // with the VInt's stop bit, and as D.
  ASSERT_TRUE(w.append_doc_bytes(std::vector<uint8_t>{'a', 'b'}).ok());
  ASSERT_TRUE(w.append_doc_bytes(std::vector<uint8_t>{'c'}).ok());
  ASSERT_TRUE(std::move(w).close().ok());
  const std::vector<uint8_t> expected = {
      'a', 'b', 'c', 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,  // block: docs, offsets 0 and 2, count 2
      0x81, 0x85,                                         // one layer, ending at 5
      0x81, 0x80, 0x80, 0x82, 0x8F,                       // one checkpoint: docs [0, 2), bytes [0, 15)
      2, 0, 0, 0,                                         // store version
      15, 0, 0, 0, 0, 0, 0, 0,                            // D
      0,                                                  // compressor: none
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*file.bytes, expected);
}

TEST_P(StoreWriterTest, StoredDocumentsRoundTrip) {
  SchemaBuilder builder;
  TextOptions stored;
  stored.stored = true;
  builder.add_field(FieldEntry("title", FieldType::new_str(stored)));
  // Not marked as stored, so its values must be missing from what is read back.
  builder.add_field(FieldEntry("body", FieldType::new_str(TextOptions{})));
  const Schema schema = std::move(builder).build();

  MemoryFile file;
  // The small block size spreads the documents over many blocks: a title has at least 7 characters
  // and counts 8 more, so a block is sent by its 14th document at the latest.
  StoreWriter w = make(file, Compressor::kLz4, 200);
  for (int i = 0; i < 50; ++i) {
    CompactDoc doc;
    doc.add_field_value(Field(0), ValueView::str("title " + std::to_string(i)));
    doc.add_field_value(Field(1), ValueView::str("not stored"));
    ASSERT_TRUE(w.append_document(schema, doc).ok());
  }
  ASSERT_TRUE(std::move(w).close().ok());
  auto reader = StoreReader::open(file.slice(), 100);
  ASSERT_GT(all_checkpoints(*reader).size(), 5u);
  for (uint32_t i = 0; i < 50; ++i) {
    auto doc = reader->fetch_doc(i);
    ASSERT_TRUE(doc.ok()) << doc.error().to_string();
    // Each document was given two values; just the stored title may survive.
    ASSERT_EQ(doc->field_values().size(), 1u);
    EXPECT_EQ(decode_compact_value((*doc->field_values().begin()).second).as_str(), "title " + std::to_string(i));
  }
}

// Regression: the small values after a large text doubled the block's
// buffer (a third copy of the text for a moment), and the block kept that
// memory for the rest of the segment once handed on.
TEST_P(StoreWriterTest, ALargeDocumentTakesItsSizeOnceAndGivesItBack) {
  SchemaBuilder builder;
  TextOptions stored;
  stored.stored = true;
  builder.add_field(FieldEntry("body", FieldType::new_str(stored)));
  builder.add_field(FieldEntry("name", FieldType::new_str(stored)));
  const Schema schema = std::move(builder).build();
  // 4 << 20 is 4194304 bytes, many times the usual block size of 16384.
  const std::string body(4 << 20, 'x');
  CompactDoc doc;
  doc.add_field_value(Field(0), ValueView::str(body));
  doc.add_field_value(Field(1), ValueView::str("name"));
  doc.add_field_value(Field(1), ValueView::str("other name"));

  // With blocks larger than the document it stays in its block.
  MemoryFile large_blocks;
  // 8 << 20 is twice the text, so the document stays pending and mem_usage shows the buffer that
  // append_document reserved for it.
  StoreWriter kept = make(large_blocks, Compressor::kLz4, 8 << 20);
  ASSERT_TRUE(kept.append_document(schema, doc).ok());
  // Beyond the stored texts the reserve adds 3 x 32 bytes for the values and 4 x 2 for the
  // trailer, well within 4096. A buffer doubled after the large text would hold about 8 MiB and
  // fail here.
  EXPECT_LT(kept.mem_usage(), body.size() + 4096);
  ASSERT_TRUE(std::move(kept).close().ok());

  // With the usual blocks it is handed on at once.
  MemoryFile file;
  StoreWriter w = make(file);
  ASSERT_TRUE(w.append_document(schema, doc).ok());
  // The buffer exceeded 4 x 16384 bytes, so it was freed when the block was handed on; what
  // remains is the small offsets array, which is cleared but keeps its capacity.
  EXPECT_LT(w.mem_usage(), 4096u);
  // Cut to 1000 bytes, the same document fits a usual block and waits for close.
  ASSERT_TRUE(w.append_document(schema, doc, 1000).ok());
  ASSERT_TRUE(std::move(w).close().ok());

  auto reader = StoreReader::open(file.slice(), 0);
  ASSERT_TRUE(reader.ok());
  for (uint32_t i = 0; i < 2; ++i) {
    auto stored_doc = reader->fetch_doc(i);
    ASSERT_TRUE(stored_doc.ok()) << stored_doc.error().to_string();
    std::vector<std::string> texts;
    for (const auto& [field, value] : stored_doc->field_values()) texts.emplace_back(*decode_compact_value(value).as_str());
    // The two short texts are below the 1000-byte limit, so they must come back whole from both
    // documents.
    EXPECT_EQ(texts, (std::vector<std::string>{i == 0 ? body : body.substr(0, 1000), "name", "other name"}));
  }
}

TEST_P(StoreWriterTest, LayerCountsOfWrittenFiles) {
  struct Case {
    size_t blocks;
    size_t layers;
  };
  // The cases sit around powers of 8: 9 blocks still need 2 layers, while 64 need a third. With no
  // blocks the file starts directly with the skip index, whose first byte is then 0x80.
  for (const Case c : {Case{0, 0}, Case{8, 2}, Case{9, 2}, Case{64, 3}}) {
    MemoryFile file;
    // One 100-byte document per block.
    StoreWriter w = make(file, Compressor::kNone, 50);
    // Each document counts 100 + 8 = 108 bytes against a block size of 50, so every append sends a
    // block.
    for (uint32_t i = 0; i < c.blocks; ++i) ASSERT_TRUE(w.append_doc_bytes(doc_bytes(i, 100)).ok());
    ASSERT_TRUE(std::move(w).close().ok());
    const std::vector<uint8_t>& f = *file.bytes;
    // A block holds 100 document bytes, one 4-byte offset and the 4-byte count, so 8 blocks put
    // the skip index at byte 864.
    const uint64_t d = c.blocks * (100 + 8);
    // The layer count is the first byte of the skip index (a one-byte VInt).
    EXPECT_EQ(f.at(d), 0x80 | c.layers) << c.blocks;
    auto reader = StoreReader::open(file.slice(), 0);
    ASSERT_TRUE(reader.ok());
    for (uint32_t i = 0; i < c.blocks; ++i) ASSERT_EQ(bytes_of(*reader->get_document_bytes(i)), doc_bytes(i, 100));
  }
}

TEST_P(StoreWriterTest, StackingShiftsCheckpoints) {
  // A 300-byte document counts 308, so a block is sent at the 54th (16632 bytes). The 1000
  // documents make 18 full blocks and one of 28.
  const MemoryFile other = write_store(same_lens(1000, 300));
  auto other_reader = StoreReader::open(other.slice(), 1);
  ASSERT_TRUE(other_reader.ok());
  const auto other_cps = all_checkpoints(*other_reader);

  MemoryFile file;
  StoreWriter w = make(file);
  // A 50-byte document counts 58, so the first block is sent at the 283rd (16414 bytes) and 217
  // documents are still pending when stack is called. It must send them first, or no checkpoint
  // would start at document 500.
  for (uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(w.append_doc_bytes(doc_bytes(10000 + i, 50)).ok());
  ASSERT_TRUE(w.stack(*other_reader).ok());
  // This document follows the 1500 before it and gets a block of its own at close, hence the + 1
  // in the checkpoint count below.
  ASSERT_TRUE(w.append_doc_bytes(doc_bytes(99, 77)).ok());
  ASSERT_TRUE(std::move(w).close().ok());

  auto reader = StoreReader::open(file.slice(), 0);
  ASSERT_TRUE(reader.ok());
  const auto cps = all_checkpoints(*reader);
  // Counts the checkpoints of the documents written before stacking, which gives the index of the
  // first stacked one.
  size_t first_stacked = 0;
  while (cps[first_stacked].doc_start < 500) ++first_stacked;
  EXPECT_EQ(cps[first_stacked].doc_start, 500u);
  ASSERT_EQ(cps.size(), first_stacked + other_cps.size() + 1);
  // Blocks lie back to back, so the other store's byte 0 lands where the last block before it
  // ends.
  const uint64_t byte_shift = cps[first_stacked].byte_start;
  EXPECT_EQ(byte_shift, cps[first_stacked - 1].byte_end);
  for (size_t i = 0; i < other_cps.size(); ++i) {
    const Checkpoint& s = cps[first_stacked + i];
    EXPECT_EQ(s.doc_start, other_cps[i].doc_start + 500);
    EXPECT_EQ(s.byte_start, other_cps[i].byte_start + byte_shift);
    EXPECT_EQ(s.byte_end, other_cps[i].byte_end + byte_shift);
  }
  // The stacked blocks are the other store's bytes, unchanged.
  const std::vector<uint8_t>& f = *file.bytes;
  // Stops at the end of the other store's last block: its own skip index and footer are not
  // carried over.
  EXPECT_TRUE(std::equal(other.bytes->begin(), other.bytes->begin() + other_cps.back().byte_end,
                         f.begin() + byte_shift));
  // Reads the documents on both sides of each seam, where a wrong shift would return a neighbour.
  EXPECT_EQ(bytes_of(*reader->get_document_bytes(499)), doc_bytes(10499, 50));
  EXPECT_EQ(bytes_of(*reader->get_document_bytes(500)), doc_bytes(0, 300));
  EXPECT_EQ(bytes_of(*reader->get_document_bytes(1499)), doc_bytes(999, 300));
  EXPECT_EQ(bytes_of(*reader->get_document_bytes(1500)), doc_bytes(99, 77));
}

TEST_P(StoreWriterTest, WriteErrorComesBackFromASendOrFromClose) {
  // Fails once the first block is written.
  {
    // The first block of 17 documents takes 17000 + 17 x 4 + 4 = 17072 bytes uncompressed, far
    // over the budget of 100, so its write fails.
    StoreWriter w = std::move(StoreWriter::create(WritePtr(std::make_unique<FailingWriter>(100, false)),
                                                  Compressor::kNone, 16384, thread()))
                        .value();
    Result<void, IoError> r;
    // Inline, the 17th append fails. With the thread, that append only queues the block and the
    // error comes back from a later send, so the loop allows for over 100 blocks, far more than
    // the channel's 3 messages.
    for (uint32_t i = 0; i < 2000 && r.ok(); ++i) r = w.append_doc_bytes(doc_bytes(i, 1000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No space left on device");
    // Inline, the failed send kept its documents, so close tries the same block again and meets
    // the same error.
    auto closed = std::move(w).close();
    ASSERT_FALSE(closed.ok());
    // The thread was already joined by the failed send.
    EXPECT_EQ(closed.error().message(), thread() ? "Thread already joined." : "No space left on device");
  }
  // Nothing sent before close: close reports the failure of the last block.
  {
    StoreWriter w = std::move(StoreWriter::create(WritePtr(std::make_unique<FailingWriter>(10, false)),
                                                  Compressor::kNone, 16384, thread()))
                        .value();
    // 10000 + 8 does not exceed 16384, so the append writes nothing and succeeds.
    ASSERT_TRUE(w.append_doc_bytes(doc_bytes(0, 10000)).ok());
    // Inline, sending the block fails at once; with the thread, the block is queued and the error
    // arrives through the join in finish.
    auto closed = std::move(w).close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "No space left on device");
  }
}

// Runs with the thread only, because it is joining the worker that turns a panic into an I/O
// error.
TEST(StoreWriterThreadTest, PanickedCompressorIsReportedNotPropagated) {
  // Keeps the expected panic silent.
  set_panic_hook([](const PanicReport&) {});
  StoreWriter w = std::move(StoreWriter::create(WritePtr(std::make_unique<FailingWriter>(100, true)),
                                                Compressor::kNone, 16384, true))
                      .value();
  Result<void, IoError> r;
  for (uint32_t i = 0; i < 2000 && r.ok(); ++i) r = w.append_doc_bytes(doc_bytes(i, 1000));
  // The failed send has joined the worker by now, so its panic is over. The hook is reset before
  // the assertions because a failing ASSERT leaves the test at once.
  set_panic_hook(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Compressing thread panicked.");
  EXPECT_EQ(r.error().kind(), IoErrorKind::kOther);
}

TEST_P(StoreWriterTest, DroppedWithoutCloseLeavesTheFileUnfinished) {
  MemoryFile file;
  {
    // The inner scope destroys the writer before the file is read; its destructor joins the
    // worker, so nothing is still appending to the bytes.
    StoreWriter w = make(file, Compressor::kLz4, 1000);
    // A document counts 308, so every fourth one sends a block: 25 in all, with none pending at
    // the end. With the thread, some may still be queued when the writer goes away.
    for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(w.append_doc_bytes(doc_bytes(i, 300)).ok());
  }
  // No skip index or footer: the file does not open as a store, or at least
  // not as one holding these documents.
  auto reader = StoreReader::open(file.slice(), 0);
  // The file ends in whatever was written last, so the test accepts a failed open or a reader that
  // cannot return document 0.
  if (reader.ok()) {
    EXPECT_FALSE(reader->get_document_bytes(0).ok());
  }
}

}  // namespace
}  // namespace quillon
