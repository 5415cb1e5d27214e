/*
 * Sends deltas through PositionSerializer and PositionReader and compares the result with the
 * vectors they came from, then feeds the reader damaged bytes written by hand. The layout test
 * pins exact bytes for short terms. The random tests use fixed seeds, so a failure can be
 * repeated.
 */
#include "engine/postings/position_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "engine/postings/position_serializer.h"

namespace quillon {
namespace {

// The positions of one term written with PositionSerializer, document by
// document.
std::vector<uint8_t> write_positions(const std::vector<std::vector<uint32_t>>& docs_deltas) {
  // Shared with the VecWriter, so the bytes can still be read here once the writer has been moved
  // into the output.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  CountingWriter output(WritePtr(std::make_unique<VecWriter>(bytes)));
  PositionSerializer serializer(output);
  for (const auto& deltas : docs_deltas) serializer.write_positions_delta(deltas);
  EXPECT_TRUE(serializer.close_term().ok());
  EXPECT_TRUE(serializer.close().ok());
  EXPECT_EQ(serializer.written_bytes(), bytes->size());
  return *bytes;
}

PositionReader open(const std::vector<uint8_t>& bytes) {
  auto reader = PositionReader::open(OwnedBytes::from_vec(bytes));
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so need a void
  // function.
  EXPECT_TRUE(reader.ok());
  return std::move(reader).value();
}

std::vector<uint32_t> read(PositionReader& reader, uint64_t offset, size_t len) {
  // Prefilled with a nonzero value, so a slot the reader fails to write does not pass for a zero
  // delta.
  std::vector<uint32_t> out(len, 12345);
  reader.read(offset, out);
  return out;
}

TEST(PositionReaderTest, TermLayouts) {
  // 127 deltas: no block, 127 VInts.
  std::vector<uint32_t> deltas(127, 3);
  deltas[0] = 0;  // a first position of 0
  std::vector<uint8_t> bytes = write_positions({deltas});
  // One byte for the count and one for each delta, as 0 and 3 both fit a single VInt byte. The
  // last byte of a VInt has its high bit set, so the count 0 and the first delta 0 are both 0x80.
  ASSERT_EQ(bytes.size(), 1u + 127);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[1], 0x80);
  PositionReader short_reader = open(bytes);
  EXPECT_EQ(read(short_reader, 0, 127), deltas);

  // Exactly 128 zero deltas: one block of width 0, no bytes, no tail.
  bytes = write_positions({std::vector<uint32_t>(100, 0), std::vector<uint32_t>(28, 0)});
  // 0x81 is the count 1, and the 0 after it is the width of that block. The 100 and 28 deltas fill
  // it together, so blocks take no notice of where documents end.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x81, 0}));
  PositionReader zeros = open(bytes);
  EXPECT_EQ(read(zeros, 0, 128), std::vector<uint32_t>(128, 0));

  // No positions at all: the count 0 alone.
  EXPECT_EQ(write_positions({}), (std::vector<uint8_t>{0x80}));
}

TEST(PositionReaderTest, ReadsAcrossBlockBoundariesAndRewinds) {
  std::mt19937 rng(6);
  std::vector<uint32_t> all;
  std::vector<std::vector<uint32_t>> docs;
  // Documents of 1 to 300 positions, so blocks cut through documents.
  while (all.size() < 1000) {
    std::vector<uint32_t> deltas(1 + rng() % 300);
    // About one delta in four is drawn from 0 to 99999, which can take three VInt bytes; the
    // others are below 9 and take one.
    for (auto& d : deltas) d = rng() % 4 == 0 ? rng() % 100000 : rng() % 9;
    all.insert(all.end(), deltas.begin(), deltas.end());
    docs.push_back(std::move(deltas));
  }
  PositionReader reader = open(write_positions(docs));
  // Walking the documents forward.
  uint64_t offset = 0;
  for (const auto& deltas : docs) {
    EXPECT_EQ(read(reader, offset, deltas.size()), deltas);
    offset += deltas.size();
  }
  // Random ranges, forward and backward.
  for (int k = 0; k < 300; ++k) {
    const uint64_t start = rng() % all.size();
    // The length is capped at the deltas left, so expected stays inside all: from the last index
    // it can only be 1.
    const size_t len = 1 + rng() % std::min<size_t>(300, all.size() - start);
    const std::vector<uint32_t> expected(all.begin() + start, all.begin() + start + len);
    EXPECT_EQ(read(reader, start, len), expected) << start << " " << len;
  }
  // A later document, then an earlier one: the reader rewinds.
  EXPECT_EQ(read(reader, 900, 5), std::vector<uint32_t>(all.begin() + 900, all.begin() + 905));
  // Index 900 lies in block 7. This read goes back to block 0 and runs on to index 202, in block
  // 1.
  EXPECT_EQ(read(reader, 3, 200), std::vector<uint32_t>(all.begin() + 3, all.begin() + 203));
  // Beyond the term's deltas: zeros.
  EXPECT_EQ(read(reader, all.size() - 1, 3), (std::vector<uint32_t>{all.back(), 0, 0}));
  // 500 past the end is beyond the tail block itself, where load clears the block and decodes
  // nothing.
  EXPECT_EQ(read(reader, all.size() + 500, 2), (std::vector<uint32_t>{0, 0}));
}

// read_positions is read() followed by running sums from a base.
TEST(PositionReaderTest, RunningSumsMatchTheDeltas) {
  std::mt19937 rng(9);
  std::vector<uint32_t> all;
  std::vector<std::vector<uint32_t>> docs;
  while (all.size() < 700) {
    std::vector<uint32_t> deltas(1 + rng() % 200);
    for (auto& d : deltas) d = rng() % 5 == 0 ? rng() % 70000 : rng() % 9;
    all.insert(all.end(), deltas.begin(), deltas.end());
    docs.push_back(std::move(deltas));
  }
  PositionReader reader = open(write_positions(docs));
  // A second reader over the same bytes, so the reads that make the expected values cannot load
  // blocks for the reader under test.
  PositionReader reference = open(write_positions(docs));
  for (int k = 0; k < 400; ++k) {
    // Mostly forward, sometimes back, sometimes past the end.
    const uint64_t start = rng() % (all.size() + 50);
    // Lengths run from 0, where nothing is loaded, to 259, which touches at least three blocks.
    const size_t len = rng() % 260;
    // The base may be close to the top of the uint32_t range, so sums can wrap; the loop below
    // wraps in the same way.
    const uint32_t base = rng() % 3 == 0 ? 0 : rng();
    std::vector<uint32_t> expected = read(reference, start, len);
    uint32_t position = base;
    for (uint32_t& value : expected) {
      position += value;
      value = position;
    }
    std::vector<uint32_t> got(len, 12345);
    reader.read_positions(start, base, got.data(), got.size());
    EXPECT_EQ(got, expected) << start << " " << len;
  }
}

TEST(PositionReaderTest, DamagedPositionsAreErrors) {
  // Each entry breaks one rule of open. 0x01 lacks the high bit that ends a VInt; 0x85 announces 5
  // blocks with 2 bytes left; a block of width 2 needs 32 bytes and has 1; in the last entry, a
  // whole delta of 1 is followed by a byte that does not end its VInt.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"count cut short", {0x01}},
      {"count beyond the bytes", {0x85, 1, 1}},
      {"width above 32", {0x81, 33}},
      {"block beyond the bytes", {0x81, 2, 0xFF}},
      {"tail VInt cut short", {0x80, 0x81, 0x05}},
  };
  for (const auto& c : cases) {
    auto reader = PositionReader::open(OwnedBytes::from_vec(c.bytes));
    ASSERT_FALSE(reader.ok()) << c.name;
  }
  // 128 tail VInts cannot be a tail.
  std::vector<uint8_t> long_tail(1 + 128, 0x81);
  // A count of 0 and then 128 deltas of 1. Each is valid alone, but open refuses at the 128th,
  // because that many make a full block.
  long_tail[0] = 0x80;
  EXPECT_FALSE(PositionReader::open(OwnedBytes::from_vec(long_tail)).ok());
  auto truncated = PositionReader::open(OwnedBytes::from_vec({0x01}));
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().to_string().find("Reach end of buffer while reading VInt") != std::string::npos, true);
}

}  // namespace
}  // namespace quillon
