/*
 * Drives BlockCompressor directly, with no writer or thread around it, over an in-memory file. One
 * test checks the panic on a block of no documents; the other two stack a store built by
 * write_store, one of them after its skip index has been damaged. The finished file is opened
 * again with StoreReader to show that doc ids and bytes line up.
 */
#include "engine/store/store_compressor.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/store/store_test_util.h"

namespace quillon {
namespace {

using namespace store_testing;
using testing_util::panic_message;

TEST(BlockCompressorTest, EmptyBlockIsABrokenInvariant) {
  MemoryFile file;
  BlockCompressor c(file.write_ptr(), Compressor::kLz4);
  const std::vector<uint8_t> block = {0, 0, 0, 0};
  EXPECT_EQ(panic_message([&] { (void)c.compress_block_and_write(block, 0); }),
            "assertion failed: num_docs_in_block > 0");
}

TEST(BlockCompressorTest, StackingADamagedStoreIsAnErrorNotAPanic) {
  const MemoryFile good = write_store(same_lens(40, 1000), Compressor::kNone);
  auto reader = StoreReader::open(good.slice(), 0);
  ASSERT_TRUE(reader.ok());
  const uint64_t d = reader->block_region().len();
  auto cps = all_checkpoints(*reader);
  ASSERT_EQ(cps.size(), 3u);

  // The same blocks under a skip index whose last block reaches past them.
  std::vector<uint8_t> bytes(good.bytes->begin(), good.bytes->begin() + d);
  // Only this checkpoint is wrong. The blocks and the D in the copied footer still agree, so
  // open() succeeds and the error has to come from stack().
  cps.back().byte_end += 1000;
  SkipIndexBuilder skip;
  for (const Checkpoint& c : cps) skip.insert(c);
  std::move(skip).write(bytes);
  const std::vector<uint8_t> footer(good.bytes->end() - kStoreFooterLen, good.bytes->end());
  bytes.insert(bytes.end(), footer.begin(), footer.end());
  auto damaged = StoreReader::open(FileSlice::from_bytes(OwnedBytes::from_vec(bytes)), 0);
  ASSERT_TRUE(damaged.ok());

  MemoryFile file;
  BlockCompressor c(file.write_ptr(), Compressor::kNone);
  auto r = c.stack(*damaged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::kInvalidData);
  // A refused store must not move the doc id the next block starts with.
  EXPECT_EQ(c.next_doc(), 0u);
}

TEST(BlockCompressorTest, StackMovesTheNextDocPastTheStackedStore) {
  const MemoryFile other = write_store(same_lens(30, 1000));
  auto reader = StoreReader::open(other.slice(), 0);
  MemoryFile file;
  BlockCompressor c(file.write_ptr(), Compressor::kLz4);
  // One document of one byte, then its start offset 0 and the count 1, each as a little-endian
  // u32.
  const std::vector<uint8_t> block = {'x', 0, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_TRUE(c.compress_block_and_write(block, 1).ok());
  ASSERT_TRUE(c.stack(*reader).ok());
  EXPECT_EQ(c.next_doc(), 31u);
  ASSERT_TRUE(std::move(c).close().ok());
  auto merged = StoreReader::open(file.slice(), 0);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->get_document_bytes(0)->as_string_view(), "x");
  // Doc 0 is the block written first, so doc 30 here is doc 29 of the stacked store.
  const auto last = *merged->get_document_bytes(30);
  EXPECT_EQ(std::vector<uint8_t>(last.begin(), last.end()), doc_bytes(29, 1000));
}

}  // namespace
}  // namespace quillon
