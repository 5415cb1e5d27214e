/*
 * Tests the block and key entry coding on hand-built bytes. Key headers are checked in both
 * directions, block() wraps a payload in length and flag for BlockReader, and DeltaReader then
 * runs over whole blocks to rebuild keys. Much of the work is on bad input: truncated blocks, zstd
 * frames that need too much room or announce an impossible size, and entries that do not fit their
 * block. The tests also pin which kind of error comes back, I/O error or data corruption.
 */
#include "engine/sstable/delta.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "engine/sstable/test_tables.h"

namespace quillon {
namespace {

using sstable_testing::to_str;

std::vector<uint8_t> header(size_t keep, size_t add) {
  std::vector<uint8_t> out;
  sstable::encode_key_header(keep, add, out);
  return out;
}

// 15 is the largest value a nibble holds, so keep 16 forces the escape form even with add 1. In
// the last case 200 takes two varint bytes: the low seven bits 0x48 with the continuation bit give
// 0xC8, then 0x01.
TEST(KeyEntryTest, HeaderFormsFollowTheNibbleLimits) {
  EXPECT_EQ(header(15, 15), (std::vector<uint8_t>{0xFF}));
  EXPECT_EQ(header(3, 0), (std::vector<uint8_t>{0x03}));
  EXPECT_EQ(header(0, 1), (std::vector<uint8_t>{0x10}));
  EXPECT_EQ(header(16, 1), (std::vector<uint8_t>{0x01, 0x10, 0x01}));
  EXPECT_EQ(header(0, 200), (std::vector<uint8_t>{0x01, 0x00, 0xC8, 0x01}));
}

TEST(KeyEntryTest, DecodingStopsAtThePayloadEnd) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0x20, 0x61},              // add 2, one byte left
      {0x01, 0x00},              // add missing
      {0x01, 0x00, 0xC8, 0x01},  // 200 bytes announced, none there
  };
  for (const auto& payload : bad) {
    size_t pos = 0;
    EXPECT_FALSE(sstable::decode_key_entry(payload, &pos).has_value());
  }
}

std::vector<uint8_t> block(uint8_t flag, const std::vector<uint8_t>& payload) {
  // The length includes the flag byte, so the two-byte payload in the first reader test is written
  // with length 3.
  const uint32_t len = static_cast<uint32_t>(payload.size() + 1);
  std::vector<uint8_t> out = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                              static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24), flag};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// For another kind of error this returns a text that matches no expected message, so a comparison
// fails and prints the real error.
std::string io_message(const QuillonError& e) {
  return e.io_error() && *e.io_error() ? (*e.io_error())->message() : "<not an I/O error: " + e.to_string() + ">";
}

TEST(BlockReaderTest, EndsAtMarkerOrLengthOneAndReportsTruncation) {
  {
    std::vector<uint8_t> bytes = block(0, {0x10, 0x61});
    // Length 1 would be a flag without payload and ends the stream as 0 does. If the reader went
    // on, the length 5 behind it would give a content error.
    const std::vector<uint8_t> one = {0x01, 0x00, 0x00, 0x00};
    bytes.insert(bytes.end(), one.begin(), one.end());
    bytes.insert(bytes.end(), {0x05, 0x00, 0x00, 0x00});  // never read
    BlockReader r(OwnedBytes::from_vec(bytes));
    ASSERT_TRUE(*r.read_block());
    EXPECT_EQ(r.buffer().size(), 2u);
    EXPECT_FALSE(*r.read_block());
  }
  {
    BlockReader r(OwnedBytes::from_vec({0x05, 0x00}));
    auto res = r.read_block();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(io_message(res.error()), "failed to read block_len");
    EXPECT_EQ((*res.error().io_error())->kind(), IoErrorKind::kUnexpectedEof);
  }
  {
    // Length 5 asks for the flag and four payload bytes, but just the flag and one byte follow.
    BlockReader r(OwnedBytes::from_vec({0x05, 0x00, 0x00, 0x00, 0x00, 0x61}));
    auto res = r.read_block();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(io_message(res.error()), "failed to read block content");
  }
}

// A zstd frame of `content` without its size in the header.
std::vector<uint8_t> frame_without_size(const std::vector<uint8_t>& content) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Must be switched off: with the whole input given in one ZSTD_e_end call, zstd knows the size
  // and would record it in the header.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> out(ZSTD_compressBound(content.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{content.data(), content.size(), 0};
  // ZSTD_e_end returns 0 once the frame is completely written; until then more output is pending.
  while (ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

TEST(BlockReaderTest, FrameWithoutSizeGetsOneMebibyteOfRoom) {
  {
    const std::vector<uint8_t> content(1 << 20, 'x');
    const auto frame = frame_without_size(content);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    BlockReader r(OwnedBytes::from_vec(block(1, frame)));
    auto res = r.read_block();
    ASSERT_TRUE(res.ok()) << res.error().to_string();
    EXPECT_EQ(r.buffer().size(), content.size());
  }
  {
    // One byte over the limit: the buffer grows to 1 MiB and is full with the frame still
    // unfinished, so the reader finds no progress and reports the lack of room.
    const std::vector<uint8_t> content((1 << 20) + 1, 'x');
    BlockReader r(OwnedBytes::from_vec(block(1, frame_without_size(content))));
    auto res = r.read_block();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(io_message(res.error()), "Destination buffer is too small");
    EXPECT_EQ((*res.error().io_error())->kind(), IoErrorKind::kOther);
  }
}

TEST(BlockReaderTest, ImpossibleFrameSizeIsCorruptionWithoutAllocating) {
  std::vector<uint8_t> content(100, 'y');
  std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
  // Frame header: magic (4 bytes), descriptor, then the content size. Claim
  // 2^62 bytes with an 8-byte size field (descriptor bits 6-7 = 3, single
  // segment).
  std::vector<uint8_t> forged = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0x40};
  // Skips the six header bytes of the real frame (magic, descriptor and a one-byte size, enough
  // for 100) and keeps its blocks behind the forged header. The reader rejects the announced size
  // before it creates a decompression context.
  forged.insert(forged.end(), frame.begin() + 6, frame.end());
  ASSERT_EQ(ZSTD_getFrameContentSize(forged.data(), forged.size()), uint64_t{1} << 62);
  BlockReader r(OwnedBytes::from_vec(block(1, forged)));
  auto res = r.read_block();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind(), QuillonError::Kind::kDataCorruption);
}

TEST(BlockReaderTest, DamagedFrameIsAZstdError) {
  // The header takes six bytes, so the frame breaks off two bytes into a three-byte block header.
  BlockReader r(OwnedBytes::from_vec(block(1, {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x01, 0x02})));
  auto res = r.read_block();
  ASSERT_FALSE(res.ok());
  ASSERT_NE(res.error().io_error(), nullptr);
  EXPECT_EQ((*res.error().io_error())->kind(), IoErrorKind::kOther);
}

TEST(DeltaReaderTest, RebuildsKeysAcrossBlocks) {
  // 0x30 keeps 0 and adds 3, giving "abc"; 0x12 keeps 2 and adds 1, giving "abd". The second block
  // starts over with keep 0. VoidValueReader takes up no payload bytes, so the key entries come
  // first.
  std::vector<uint8_t> bytes = block(0, {0x30, 'a', 'b', 'c', 0x12, 'd'});
  const auto second = block(0, {0x10, 'e'});
  bytes.insert(bytes.end(), second.begin(), second.end());
  DeltaReader<VoidValueReader> r(OwnedBytes::from_vec(bytes));
  std::vector<std::string> keys;
  std::vector<size_t> keeps;
  while (true) {
    auto more = r.advance();
    ASSERT_TRUE(more.ok());
    if (!*more) break;
    keys.push_back(to_str(r.key()));
    keeps.push_back(r.common_prefix_len());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"abc", "abd", "e"}));
  EXPECT_EQ(keeps, (std::vector<size_t>{0, 2, 0}));
}

TEST(DeltaReaderTest, DamagedEntriesAreCorruption) {
  const std::vector<std::vector<uint8_t>> bad = {
      block(0, {0x30, 'a', 'b'}),             // suffix past the block
      block(0, {0x10, 'a', 0x15, 'b'}),       // keeps 5 of a 1-byte key
      block(0, {0x10, 'a', 0x01, 0x00}),      // escape without its add
  };
  for (const auto& bytes : bad) {
    DeltaReader<VoidValueReader> r(OwnedBytes::from_vec(bytes));
    // Starts as true to enter the loop, which runs to the first error or end: the first case fails
    // on its first entry, the other two after reading "a".
    Result<bool> more = true;
    while (more.ok() && *more) more = r.advance();
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error().kind(), QuillonError::Kind::kDataCorruption);
  }
  // More keys than range values.
  DeltaReader<RangeValueReader> r(OwnedBytes::from_vec(block(0, {0x02, 0x00, 0x05, 0x10, 'a', 0x10, 'b'})));
  // The value section holds a value for "a" but none for "b", so the first advance succeeds and
  // the second must fail, though both key entries are well formed.
  ASSERT_TRUE(*r.advance());
  auto more = r.advance();
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().kind(), QuillonError::Kind::kDataCorruption);
}

}  // namespace
}  // namespace quillon
