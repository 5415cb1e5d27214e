/*
 * Reads stores from two sources: write_store, which yields ordinary files of one or more blocks,
 * and hand_made_store, which assembles a single uncompressed block so that a test can choose the
 * footer's version and compressor id. The tests follow a read from open() through seeking, caching
 * and decompression to the walk over live documents. Several change bytes in a finished file and
 * check which kind of error comes back. Expected contents come from doc_bytes, which recreates a
 * document from its number and length.
 */
#include "engine/store/store_reader.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/common/date_time.h"
#include "engine/schema/schema.h"
#include "engine/store/store_test_util.h"

namespace quillon {
namespace {

using namespace store_testing;

// Copies into a vector so that expectations compare contents.
std::vector<uint8_t> bytes_of(const OwnedBytes& b) { return {b.begin(), b.end()}; }

// Appends v with the lowest byte first: 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A store file built by hand: one None block of the given docs, its skip
// index, and a footer with the given version and compressor id.
std::vector<uint8_t> hand_made_store(const std::vector<std::vector<uint8_t>>& docs, uint32_t version = 2,
                                     uint8_t id = 0) {
  std::vector<uint8_t> block;
  std::vector<uint32_t> starts;
  for (const auto& d : docs) {
    starts.push_back(static_cast<uint32_t>(block.size()));
    block.insert(block.end(), d.begin(), d.end());
  }
  // The offsets follow the documents and the count comes last, the order doc_bytes_in_block()
  // relies on.
  for (const uint32_t s : starts) put_u32(block, s);
  put_u32(block, static_cast<uint32_t>(docs.size()));
  // A copy, because the length of the block alone is still needed for the checkpoint and for D
  // once the file has grown.
  std::vector<uint8_t> file = block;
  SkipIndexBuilder skip;
  // One checkpoint covers docs [0, n) and the whole block. With no documents it is left out, as
  // its doc range would be empty.
  if (!docs.empty()) skip.insert({0, static_cast<uint32_t>(docs.size()), 0, block.size()});
  std::move(skip).write(file);
  put_u32(file, version);
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<uint8_t>(static_cast<uint64_t>(block.size()) >> (8 * i)));
  file.push_back(id);
  // Completes the footer: 4 + 8 + 1 + 15 = 28 bytes.
  file.resize(file.size() + 15, 0);
  return file;
}

FileSlice slice(const std::vector<uint8_t>& bytes) { return FileSlice::from_bytes(OwnedBytes::from_vec(bytes)); }

TEST(StoreReaderTest, OpenErrors) {
  {
    // One byte short of a footer, the longest input that must fail on length alone.
    auto r = StoreReader::open(slice(std::vector<uint8_t>(27, 0)), 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_message(r.error()), "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27).");
    EXPECT_EQ((*r.error().io_error())->kind(), IoErrorKind::kUnexpectedEof);
  }
  // The nearest values on either side of the two accepted versions.
  for (const uint32_t version : {0u, 3u}) {
    auto r = StoreReader::open(slice(hand_made_store({{1}}, version)), 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_message(r.error()), "Invalid doc store version " + std::to_string(version));
    EXPECT_EQ((*r.error().io_error())->kind(), IoErrorKind::kInvalidData);
  }
  for (const uint32_t version : {1u, 2u}) EXPECT_TRUE(StoreReader::open(slice(hand_made_store({{1}}, version)), 0).ok());
  {
    auto r = StoreReader::open(slice(hand_made_store({{1}}, 2, 2)), 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_message(r.error()), "unknown compressor id 2");
  }
}

TEST(StoreReaderTest, EmptyStoreIs29BytesAndHasNoDocuments) {
  for (const Compressor c : {Compressor::kNone, Compressor::kLz4}) {
    const MemoryFile file = write_store({}, c);
    // One byte of skip index, then the footer: version 2 at index 1, D = 0 at 5 to 12 and the
    // compressor id at 13. The resize adds the 15 zero bytes, which gives 1 + 28 = 29.
    std::vector<uint8_t> expected = {0x80, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(c)};
    expected.resize(29, 0);
    EXPECT_EQ(*file.bytes, expected);
    auto reader = StoreReader::open(file.slice(), 10);
    ASSERT_TRUE(reader.ok());
    auto doc = reader->fetch_doc(0);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().kind(), QuillonError::Kind::kInvalidArgument);
    EXPECT_EQ(doc.error().to_string(), QuillonError::invalid_argument("Failed to lookup Doc #0.").to_string());
  }
}

TEST(StoreReaderTest, OneBlockOfThreeDocuments) {
  // Different lengths, so that a wrong offset shows up as wrong bytes. The start offsets are 0, 2
  // and 3.
  const std::vector<std::vector<uint8_t>> docs = {{1, 2}, {3}, {4, 5, 6}};
  auto reader = StoreReader::open(slice(hand_made_store(docs)), 0);
  ASSERT_TRUE(reader.ok());
  const auto checkpoints = all_checkpoints(*reader);
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0].doc_start, 0u);
  EXPECT_EQ(checkpoints[0].doc_end, 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(bytes_of(*reader->get_document_bytes(i)), docs[i]);
  auto past = reader->fetch_doc(3);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(*past.error().text(), "Failed to lookup Doc #3.");

  const OwnedBytes block = *reader->read_block(checkpoints[0]);
  // Position 4 lies past the count of 3 and is an internal error, while position 3, equal to the
  // count, reads as an unexpected end.
  auto wrong = StoreReader::doc_bytes_in_block(block, 4);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), QuillonError::Kind::kInternalError);
  EXPECT_EQ(*wrong.error().text(), "Attempted to read doc from wrong block");
  auto at_count = StoreReader::doc_bytes_in_block(block, 3);
  ASSERT_FALSE(at_count.ok());
  EXPECT_EQ(io_message(at_count.error()), "failed to fill whole buffer");
  // The last document takes its end from the start of the offset table, at 2 + 1 + 3 = 6.
  EXPECT_EQ(*StoreReader::doc_bytes_in_block(block, 2), std::make_pair(size_t{3}, size_t{6}));
}

TEST(StoreReaderTest, CacheSizeDecidesHowOftenBlocksAreDecompressed) {
  // Two blocks of 17 documents.
  const MemoryFile file = write_store(same_lens(34, 1000));
  for (const size_t cache : {size_t{1}, size_t{100}}) {
    auto reader = StoreReader::open(file.slice(), cache);
    ASSERT_TRUE(reader.ok());
    // Docs 0 and 20 lie in different blocks, so each round switches blocks twice.
    for (int round = 0; round < 5; ++round) {
      ASSERT_TRUE(reader->get_document_bytes(0).ok());
      ASSERT_TRUE(reader->get_document_bytes(20).ok());
    }
    const StoreCacheStats stats = reader->cache_stats();
    // With room for one block each fetch evicts the block the next one needs, hence 5 * 2 = 10
    // misses. With room for both, only the first round misses and the other 8 reads are hits.
    if (cache == 1) {
      EXPECT_EQ(stats.misses, 10u);
      EXPECT_EQ(stats.hits, 0u);
      EXPECT_EQ(stats.num_blocks, 1u);
    } else {
      EXPECT_EQ(stats.misses, 2u);
      EXPECT_EQ(stats.hits, 8u);
      EXPECT_EQ(stats.num_blocks, 2u);
    }
    // Each block: 17 documents, 17 offsets and the count.
    EXPECT_EQ(stats.num_bytes, stats.num_blocks * (17 * 1000 + 17 * 4 + 4));
  }
  auto no_cache = StoreReader::open(file.slice(), 0);
  ASSERT_TRUE(no_cache->get_document_bytes(1).ok());
  EXPECT_EQ(no_cache->cache_stats().num_blocks, 0u);
  // Without a cache the counters stay at zero, even though a block was decompressed.
  EXPECT_EQ(no_cache->cache_stats().misses, 0u);
}

// Fetches find their block through the decoded finest layer: every
// document of stores of one block, of exactly one and of several blocks
// of checkpoints per coarser layer, in any order, and nothing past the end.
TEST(StoreReaderTest, EveryDocumentIsFoundInStoresOfManyLayers) {
  // A fixed seed keeps the lengths and the fetch order the same from run to run.
  std::mt19937 rng(3);
  for (const size_t num_docs : {size_t{3}, size_t{8 * 4}, size_t{9 * 4}, size_t{70 * 4}, size_t{600 * 4}}) {
    SCOPED_TRACE(num_docs);
    std::vector<size_t> lens(num_docs);
    // Lengths run from 1 to 60, so no document is empty and block boundaries fall at uneven doc
    // ids.
    for (size_t& len : lens) len = 1 + rng() % 60;
    // Blocks of about four documents.
    const MemoryFile file = write_store(lens, Compressor::kNone, 120);
    // Four cached blocks are far fewer than the larger stores have, so shuffled fetches keep
    // evicting and reading blocks again.
    auto reader = StoreReader::open(file.slice(), 4);
    ASSERT_TRUE(reader.ok());
    std::vector<uint32_t> order(num_docs);
    for (uint32_t i = 0; i < num_docs; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (const uint32_t doc : order) {
      auto bytes = reader->get_document_bytes(doc);
      ASSERT_TRUE(bytes.ok()) << doc;
      EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), doc_bytes(doc, lens[doc])) << doc;
    }
    // The first id past the end must fail by number and not return the last document.
    const auto past = reader->get_document_bytes(static_cast<uint32_t>(num_docs));
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().to_string(),
              "An invalid argument was passed: 'Failed to lookup Doc #" + std::to_string(num_docs) + ".'");
  }
}

TEST(StoreReaderTest, Lz4SizePrefixLargerThanTheDataIsCorruption) {
  // The three documents make one block of 60 + 12 + 4 = 76 bytes uncompressed. Raising the prefix
  // to 77 passes the ratio check, but the decoder still yields 76 bytes, so the length comparison
  // fails.
  MemoryFile file = write_store({10, 20, 30}, Compressor::kLz4);
  // The block's size prefix is the first u32 of the file.
  (*file.bytes)[0] += 1;
  auto reader = StoreReader::open(file.slice(), 0);
  ASSERT_TRUE(reader.ok());
  auto doc = reader->get_document_bytes(0);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(io_message(doc.error()), "doc store block not completely decompressed, data corruption");
  EXPECT_EQ((*doc.error().io_error())->kind(), IoErrorKind::kInvalidData);

  // A prefix beyond what any LZ4 block of that size expands to is refused
  // before anything is allocated.
  (*file.bytes)[3] = 0x7F;
  reader = StoreReader::open(file.slice(), 0);
  doc = reader->get_document_bytes(0);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().kind(), QuillonError::Kind::kDataCorruption);
}

// Decodes the block with the LZ4 library alone and compares that with read_block(), which pins the
// format on disk to a plain LZ4 block behind a little-endian length.
TEST(StoreReaderTest, Lz4BlocksAreSizePrefixedBlockFormat) {
  const MemoryFile file = write_store({5, 6}, Compressor::kLz4);
  auto reader = StoreReader::open(file.slice(), 0);
  const auto cp = all_checkpoints(*reader).at(0);
  const std::vector<uint8_t>& f = *file.bytes;
  const uint32_t len = f[0] | f[1] << 8 | f[2] << 16 | static_cast<uint32_t>(f[3]) << 24;
  // Two documents of 5 and 6 bytes, two u32 offsets and the u32 count: 23 bytes.
  EXPECT_EQ(len, 5u + 6u + 8u + 4u);
  std::vector<uint8_t> out(len);
  // The block starts at byte 0, so byte_end is its whole length and the compressed part is 4 bytes
  // less.
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(f.data() + 4), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(cp.byte_end - 4), static_cast<int>(len)),
            static_cast<int>(len));
  EXPECT_EQ(out, bytes_of(*reader->read_block(cp)));
}

// The same stored bytes are put under both versions, so only the footer decides how the number
// 1234 is read: as microseconds in version 1, giving 1234000 ns, and as nanoseconds in version 2.
TEST(StoreReaderTest, VersionOneStoresDatesInMicroseconds) {
  SchemaBuilder builder;
  DateOptions stored;
  stored.stored = true;
  builder.add_field(FieldEntry("when", FieldType::new_date(stored)));
  const Schema schema = std::move(builder).build();
  CompactDoc doc;
  doc.add_field_value(Field(0), OwnedValue::date(DateTime::from_timestamp_nanos(1234)));
  std::vector<uint8_t> stored_bytes;
  ASSERT_TRUE(StoredDocSerializer::serialize_doc(schema, doc, stored_bytes).ok());

  for (const uint32_t version : {1u, 2u}) {
    auto reader = StoreReader::open(slice(hand_made_store({stored_bytes}, version)), 0);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(static_cast<uint32_t>(reader->version()), version);
    auto back = reader->fetch_doc(0);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    const auto value = decode_compact_value((*back->field_values().begin()).second);
    ASSERT_NE(value.as_date(), std::nullopt);
    EXPECT_EQ(value.as_date()->into_timestamp_nanos(), version == 1 ? 1234 * 1000 : 1234);
  }
}

TEST(StoreReaderTest, AliveDocBytesSkipsDeletedDocumentsAndWholeBlocks) {
  // Blocks of 17 documents: [0, 17), [17, 34), [34, 40).
  const std::vector<size_t> lens = same_lens(40, 1000);
  const MemoryFile file = write_store(lens);
  auto reader = StoreReader::open(file.slice(), 1);
  ASSERT_EQ(all_checkpoints(*reader).size(), 3u);

  std::vector<uint8_t> words(8, 0);
  // None in the first block, three in the second and two in the last, with 33 and 34 on the two
  // sides of a block boundary.
  std::vector<uint32_t> alive_docs = {18, 20, 33, 34, 39};
  // One bit per document, lowest bit first: doc 18 sets bit 2 of byte 2.
  for (const uint32_t d : alive_docs) words[d / 8] |= static_cast<uint8_t>(1u << (d % 8));
  const ReadOnlyBitSet alive(words, 40);
  AliveDocBytes it = reader->alive_doc_bytes(&alive);
  std::vector<uint32_t> seen;
  while (auto next = it.next()) {
    ASSERT_TRUE(next->ok());
    const auto bytes = bytes_of(next->value());
    // Finds out which document was returned by its contents, so the comparison below checks both
    // the order and that each one came back once.
    for (const uint32_t d : alive_docs) {
      if (bytes == doc_bytes(d, 1000)) seen.push_back(d);
    }
  }
  EXPECT_EQ(seen, alive_docs);
  // The first block held no live document and was never decompressed.
  EXPECT_EQ(reader->cache_stats().misses, 2u);

  // A null bit set means that no document is deleted.
  AliveDocBytes all = reader->alive_doc_bytes(nullptr);
  size_t n = 0;
  while (auto next = all.next()) {
    ASSERT_TRUE(next->ok());
    EXPECT_EQ(bytes_of(next->value()), doc_bytes(static_cast<uint32_t>(n), 1000));
    ++n;
  }
  EXPECT_EQ(n, 40u);
}

TEST(StoreReaderTest, AliveDocBytesReportsABlockThatCannotBeRead) {
  // Twenty documents make a block of 17 and a block of 3.
  MemoryFile file = write_store(same_lens(20, 1000));
  (*file.bytes)[0] += 1;  // first block's size prefix
  auto reader = StoreReader::open(file.slice(), 0);
  AliveDocBytes it = reader->alive_doc_bytes(nullptr);
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->ok());
  EXPECT_EQ(io_message(first->error()), "error when reading block in doc store");
  EXPECT_EQ((*first->error().io_error())->kind(), IoErrorKind::kInvalidData);
  // The second block still reads at the right positions.
  std::vector<std::vector<uint8_t>> rest;
  // The other 16 documents of the first block also return errors, which are passed over here; the
  // walk must not stop at them.
  while (auto next = it.next()) {
    if (next->ok()) rest.push_back(bytes_of(next->value()));
  }
  // Docs 17 to 19. They read correctly only if the position starts again at 0 with the new block,
  // although nothing was read from the block before it.
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.back(), doc_bytes(19, 1000));
}

TEST(StoreReaderTest, DamagedFilesGiveErrorsNeverCrashes) {
  // Flip bytes all over a small store (uncompressed and LZ4) and read every
  // document: each call either works or fails with an error value.
  for (const Compressor c : {Compressor::kNone, Compressor::kLz4}) {
    const MemoryFile file = write_store({30, 1, 200, 5, 40, 70, 3, 9, 100, 1, 1, 1}, c, 64);
    for (size_t at = 0; at < file.bytes->size(); ++at) {
      for (const uint8_t v : {uint8_t{0x00}, uint8_t{0x80}, uint8_t{0xFF}, uint8_t{0x13}}) {
        auto bytes = *file.bytes;
        bytes[at] = v;
        auto reader = StoreReader::open(slice(bytes), 2);
        // Refusing the file at open() is a valid outcome as well.
        if (!reader.ok()) continue;
        // The store has 12 documents, so ids 12 and 13 also try reads past the end.
        for (uint32_t doc = 0; doc < 14; ++doc) (void)reader->get_document_bytes(doc);
        AliveDocBytes it = reader->alive_doc_bytes(nullptr);
        // The walk is capped because a damaged skip index may claim far more documents than the
        // store holds.
        for (int i = 0; i < 20 && it.next(); ++i) {
        }
      }
    }
  }
  // Damage the format has no text for is DataCorruption.
  auto bytes = hand_made_store({{1, 2, 3}});
  // D sits 4 bytes into the footer. Its low byte goes from 11, the block's 3 + 4 + 4 bytes, to
  // 255, more than the body of this small file.
  bytes[bytes.size() - 28 + 4] = 0xFF;  // D past the body
  auto r = StoreReader::open(slice(bytes), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuillonError::Kind::kDataCorruption);
}

}  // namespace
}  // namespace quillon
