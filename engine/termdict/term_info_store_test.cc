/*
 * Checks the packed term store from both sides: the bytes the writer produces, and what a store
 * opened on those bytes gives back. The tests build term lists with info(), pass them through a
 * writer with serialize(), open the result with open_store() and compare get() by ordinal. The
 * lists that are read back keep their ranges contiguous, each starting where the previous one
 * ended, because a record holds only starts and a term's end is the next start. The last tests
 * cover a length the writer must reject and damaged bytes that open_bytes() must reject.
 */
#include "engine/termdict/term_info_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;

// Argument order is doc_freq, postings start and end, positions start and end; leaving out the
// last two gives a term without positions.
TermInfo info(uint32_t df, uint64_t ps, uint64_t pe, uint64_t qs = 0, uint64_t qe = 0) {
  return TermInfo{df, {ps, pe}, {qs, qe}};
}

// serialize_into() also flushes the last partial block, so no flush_block() call is needed before
// it.
std::vector<uint8_t> serialize(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter w;
  for (const auto& t : infos) w.write_term_info(t);
  std::vector<uint8_t> out;
  w.serialize_into(out);
  return out;
}

// For bytes that are expected to open. The error text is asked for only when opening failed, since
// a good result holds no error to print.
TermInfoStore open_store(std::vector<uint8_t> bytes) {
  auto s = TermInfoStore::open_bytes(OwnedBytes::from_vec(std::move(bytes)));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
  return std::move(s).value();
}

// Least significant byte first, the order the store uses for its integers.
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

TEST(TermInfoStore, ExactBytesOfASmallBlock) {
  // Differences are taken from the first term's postings start, 10, so the later starts 20 and 35
  // become 10 and 25, and the last end 36 becomes 26. D covers only the doc_freqs 5 and 1, as the
  // first term's 3 sits whole in the metadata. The records take 2 * (5 + 3) + 5 = 21 bits, hence 3
  // bytes; the first is 10 + (5 << 5) = 0xAA.
  const std::vector<TermInfo> infos = {info(3, 10, 20), info(5, 20, 35), info(1, 35, 36)};
  std::vector<uint8_t> expected;
  put_u64(expected, 39);  // M
  put_u64(expected, 3);   // N
  put_u64(expected, 0);   // records offset
  put_u32(expected, 3);   // doc_freq of the first term
  put_u64(expected, 10);  // postings start
  put_u32(expected, 10);  // postings length
  put_u64(expected, 0);   // positions start
  put_u32(expected, 0);   // positions length
  expected.insert(expected.end(), {3, 5, 0});  // D = bits(5), P = bits(26), Q = 0
  // [10:5][5:3] [25:5][1:3] [26:5], least-significant bit first.
  expected.insert(expected.end(), {0xAA, 0x39, 0x1A});
  const auto bytes = serialize(infos);
  EXPECT_EQ(bytes, expected);
  const TermInfoStore store = open_store(bytes);
  ASSERT_EQ(store.num_terms(), 3u);
  // Ordinal 0 comes from the metadata alone, ordinals 1 and 2 from the packed records.
  for (size_t i = 0; i < infos.size(); ++i) EXPECT_EQ(store.get(i).value(), infos[i]) << i;
}

// 256 terms fill one block exactly and must not leave an empty second one; 257 terms open a second
// block that holds a single term.
TEST(TermInfoStore, BlocksOf256) {
  for (int n : {256, 257}) {
    std::vector<TermInfo> infos;
    uint64_t at = 0, pos = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t len = 1 + i % 17, plen = i % 5;
      infos.push_back(info(1 + i % 9, at, at + len, pos, pos + plen));
      at += len;
      pos += plen;
    }
    TermInfoStoreWriter w;
    for (const auto& t : infos) w.write_term_info(t);
    std::vector<uint8_t> bytes;
    w.serialize_into(bytes);
    const size_t blocks = n == 256 ? 1 : 2;
    // The metadata is complete only after serialize_into(), which flushes the block still pending.
    EXPECT_EQ(w.block_meta_bytes().size(), 39 * blocks);
    if (n == 257) {
      // The second block's single term: only the end record, D = 0.
      const uint8_t* meta = w.block_meta_bytes().data() + 39;
      EXPECT_EQ(meta[36], 0);  // D
      const TermInfo& last = infos.back();
      EXPECT_EQ(meta[37], term_info_num_bits(last.postings_range.len()));
      EXPECT_EQ(meta[38], term_info_num_bits(last.positions_range.len()));
      uint64_t offset;
      std::memcpy(&offset, meta, 8);
      // Term 256 has a postings length of 2 and a positions length of 1, so its end record takes 2
      // + 1 = 3 bits, rounded up to one byte.
      EXPECT_EQ(w.records_bytes().size() - offset, (meta[37] + meta[38] + 7u) / 8);
    }
    const TermInfoStore store = open_store(bytes);
    for (int i = 0; i < n; ++i) EXPECT_EQ(store.get(i).value(), infos[i]) << i;
    // One past the end: for 256 terms this ordinal falls in a block that does not exist, for 257
    // in an existing block but after its only term.
    auto beyond = store.get(n);
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().kind(), QuillonError::Kind::kDataCorruption);
  }
}

// 5000 terms make 19 full blocks and a last one of 136. The fixed seed repeats the same lists on
// each run.
TEST(TermInfoStore, RandomRoundTrip) {
  std::mt19937_64 rng(3);
  for (bool positions : {false, true}) {
    std::vector<TermInfo> infos;
    uint64_t at = rng() % 1000, pos = 0;
    for (int i = 0; i < 5000; ++i) {
      const uint64_t len = rng() % 3 == 0 ? rng() % 100000 : rng() % 40;
      const uint64_t plen = positions ? rng() % 3000 : 0;
      // One term in seven may have a doc_freq of up to 31 bits while the others stay below 100, so
      // a block's D must follow its largest value, not a typical one.
      infos.push_back(info(static_cast<uint32_t>(rng() % (i % 7 == 0 ? 1u << 31 : 100)), at, at + len, pos,
                           pos + plen));
      at += len;
      pos += plen;
    }
    const TermInfoStore store = open_store(serialize(infos));
    for (size_t i = 0; i < infos.size(); ++i) ASSERT_EQ(store.get(i).value(), infos[i]) << i;
    // Without positions both ends stay 0, and the ranges must read back equal to a default-made
    // one.
    if (!positions) {
      for (size_t i = 0; i < infos.size(); ++i) EXPECT_EQ(store.get(i).value().positions_range, TermByteRange{});
    }
  }
}

TEST(TermInfoStore, OffsetsOf2To56AndMoreUseWidth64AndReadBack) {
  const uint64_t far = uint64_t{1} << 60;
  // The widths must hold the last ends less the first starts: UINT64_MAX - 1 - 0 for postings and
  // UINT64_MAX - 7 for positions, both needing 64 bits. Only the first term's lengths, 10 and 2,
  // have to fit in 32 bits; the later terms may be far longer.
  const std::vector<TermInfo> infos = {info(2, 0, 10, 7, 9), info(3, 10, far + 3, 9, (uint64_t{1} << 57) + 1),
                                       info(4, far + 3, far + 5, (uint64_t{1} << 57) + 1, (uint64_t{1} << 57) + 2),
                                       info(1, far + 5, UINT64_MAX - 1, (uint64_t{1} << 57) + 2, UINT64_MAX)};
  TermInfoStoreWriter w;
  for (const auto& t : infos) w.write_term_info(t);
  std::vector<uint8_t> bytes;
  w.serialize_into(bytes);
  EXPECT_EQ(w.block_meta_bytes()[37], 64);
  EXPECT_EQ(w.block_meta_bytes()[38], 64);
  const TermInfoStore store = open_store(bytes);
  for (size_t i = 0; i < infos.size(); ++i) EXPECT_EQ(store.get(i).value(), infos[i]) << i;
}

TEST(TermInfoStore, FirstTermLengthMustFitU32) {
  TermInfoStoreWriter w;
  // 2^32 is the smallest length that does not fit. Writing only queues the term here, so the
  // assertion comes from the flush.
  w.write_term_info(info(1, 0, uint64_t{1} << 32));
  EXPECT_EQ(panic_message([&] { w.flush_block(); }),
            "assertion failed: postings length of a block's first term fits in u32");
}

TEST(TermInfoStore, DamagedStoresAreRefused) {
  // One byte short of the 16-byte header.
  auto short_header = TermInfoStore::open_bytes(OwnedBytes::from_vec(std::vector<uint8_t>(15, 0)));
  ASSERT_FALSE(short_header.ok());
  ASSERT_NE(short_header.error().io_error(), nullptr);
  EXPECT_EQ((*short_header.error().io_error())->to_string(), "failed to fill whole buffer");

  std::vector<TermInfo> infos;
  for (int i = 0; i < 300; ++i) infos.push_back(info(1 + i, 10 * i, 10 * i + 10));
  const auto good = serialize(infos);
  struct Case {
    const char* name;
    size_t at;
    uint64_t value;
    int width;
  };
  // The 300 terms make two blocks, so the second block's metadata starts at 16 + 39, with D at +36
  // and P at +37 within it. 600 terms would need three blocks. D = 60 makes the second block claim
  // 43 * (60 + 9) + 9 bits, or 372 bytes, where its records take 98.
  const Case cases[] = {
      {"metadata longer than the store", 0, 1u << 20, 8},
      {"more terms than blocks", 8, 600, 8},
      {"records offset beyond the store", 16 + 39, 1u << 30, 8},
      {"width above 64", 16 + 39 + 37, 65, 1},
      {"records longer than the store", 16 + 39 + 36, 60, 1},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    // Overwrites only the field under test, low byte first, in a fresh copy of the good store.
    for (int k = 0; k < c.width; ++k) bytes[c.at + k] = static_cast<uint8_t>(c.value >> (8 * k));
    auto r = TermInfoStore::open_bytes(OwnedBytes::from_vec(bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), QuillonError::Kind::kDataCorruption) << c.name;
  }
  // Every 39-byte block slot truncated away: too few blocks for N.
  auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + 16 + 39);
  // M was 78, so changing its low byte is enough to make it 39, matching the one metadata entry
  // kept. N still says 300, which needs two.
  truncated[0] = 39;
  auto r = TermInfoStore::open_bytes(OwnedBytes::from_vec(truncated));
  ASSERT_FALSE(r.ok());
}

}  // namespace
}  // namespace quillon
