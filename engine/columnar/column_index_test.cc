/*
 * Checks the bytes written for full, optional and multivalued column indexes, and the answers
 * those bytes give once opened. Small inputs are compared with byte strings worked out by hand;
 * larger random ones are written with write(), reopened with open_ok() and compared with row lists
 * or prefix sums computed here. check_multivalued serves both format versions, which differ in
 * layout and in the range given to a row without values. The last tests cut or change valid bytes
 * and look at what opening and reading make of them.
 */
#include "engine/columnar/column_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using Bytes = std::vector<uint8_t>;

// Range checks are written EXPECT_TRUE(a == b) so that this operator is found from the tests' own
// namespace; EXPECT_EQ compares from inside gtest, where lookup does not reach a function in an
// unnamed namespace.
bool operator==(RowRange a, RowRange b) { return a.start == b.start && a.end == b.end; }

Bytes write(const ColumnIndexInput& input) {
  Bytes out;
  auto len = column_index::serialize_column_index(input, out);
  EXPECT_TRUE(len.ok());
  EXPECT_EQ(len.value(), out.size());
  return out;
}

// A failed open is recorded but does not end the test: the caller gets a full index and its later
// checks run against that.
ColumnIndex open_ok(const Bytes& bytes, uint32_t version = 2) {
  auto r = ColumnIndex::open(OwnedBytes::from_vec(bytes), version);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? std::move(r.value()) : ColumnIndex::full();
}

Bytes optional_bytes(const std::vector<uint32_t>& rows, uint32_t num_rows) {
  Bytes out;
  optional_index::serialize_optional_index(OptionalIndexInput{rows, num_rows}, out);
  return out;
}

TEST(ColumnIndexTest, WrittenBytes) {
  EXPECT_EQ(write(FullIndexInput{}), Bytes{0x00});
  EXPECT_EQ(write(OptionalIndexInput{{}, 100}), (Bytes{0x01, 0xE4, 0x00, 0x00}));
  // The row count is a VInt: seven bits per byte, lowest first, with the high bit set on the last
  // byte. 100000 splits into 0x20, 0x0D and 6, so it is written 0x20, 0x0D, 0x86. With no rows,
  // only a two-byte block count of 0 follows.
  for (auto [n, vint] : std::vector<std::pair<uint32_t, Bytes>>{
           {0, {0x80}}, {127, {0xFF}}, {128, {0x00, 0x81}}, {100000, {0x20, 0x0D, 0x86}}}) {
    Bytes want = vint;
    want.insert(want.end(), {0x00, 0x00});
    EXPECT_EQ(optional_bytes({}, n), want) << n;
  }
  const std::vector<uint32_t> one = {70000};
  // Row 70000 is 65536 + 0x1170, so block 1 stores the offset as 0x70, 0x11. Its metadata is block
  // id 1 and the row count less one, 0; the last two bytes count one block, as the empty block 0
  // leaves no entry.
  EXPECT_EQ(write(OptionalIndexInput{one, 100000}),
            (Bytes{0x01, 0x20, 0x0D, 0x86, 0x70, 0x11, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(optional_bytes({65535, 65536}, 70000),
            (Bytes{0x70, 0x22, 0x84, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                   0x00, 0x00, 0x02, 0x00}));

  // Row 0 with two values, row 3 with one.
  const std::vector<uint32_t> value_rows = {0, 3};
  const std::vector<uint32_t> starts = {0, 2, 3};
  const Bytes multi = write(MultivaluedIndexInput{{value_rows, 4}, starts});
  const Bytes optional_part = {0x84, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  EXPECT_EQ(Bytes(multi.begin() + 1, multi.begin() + 12), optional_part);
  EXPECT_EQ(multi[0], 2);
  // The last four bytes hold the length of the optional part, 11, which marks where the start
  // offsets begin.
  EXPECT_EQ(Bytes(multi.end() - 4, multi.end()), (Bytes{0x0B, 0, 0, 0}));
  Bytes offsets;
  const std::vector<uint64_t> wide = {0, 2, 3};
  ASSERT_TRUE(column_values::serialize_u64_based_column_values(iterable_of(wide), kStartOffsetCodecs,
                                                                offsets)
                  .ok());
  EXPECT_EQ(Bytes(multi.begin() + 12, multi.end() - 4), offsets);
}

TEST(ColumnIndexTest, SparseAndDenseBlocks) {
  auto block_of = [](uint32_t first, uint32_t count) {
    std::vector<uint16_t> offs;
    for (uint32_t i = 0; i < count; ++i) offs.push_back(static_cast<uint16_t>(first + i));
    Bytes out;
    optional_index::serialize_set_block(offs, out);
    return out;
  };
  // A sparse block takes two bytes per row, a dense one 1,024 mini-blocks of ten bytes: an
  // eight-byte bitmap and a two-byte rank. At 5,120 rows both forms would take 10,240 bytes, and
  // there the block turns dense.
  EXPECT_EQ(block_of(0, 5119).size(), 10238u);
  const Bytes dense = block_of(0, 5120);
  ASSERT_EQ(dense.size(), 10240u);
  // Mini-blocks 80 and up: empty bitmap, rank 5,120.
  for (uint32_t w : {80u, 1023u}) {
    EXPECT_EQ(Bytes(dense.begin() + 10 * w, dense.begin() + 10 * w + 10),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x14}));
  }
  // Rows only from word 80 on: earlier words are (0, 0), later ones carry the total.
  const Bytes late = block_of(5120, 5120);
  ASSERT_EQ(late.size(), 10240u);
  EXPECT_EQ(Bytes(late.begin(), late.begin() + 800), Bytes(800, 0));
  EXPECT_EQ(late[10 * 160 + 8] | late[10 * 160 + 9] << 8, 5120);
  // A rank counts the rows before its mini-block, so even in a full block the largest, 64 x 1,023
  // = 65,472, fits in two bytes.
  const Bytes full = block_of(0, 65536);
  for (uint32_t w : {0u, 1u, 1023u}) {
    EXPECT_EQ(Bytes(full.begin() + 10 * w, full.begin() + 10 * w + 8), Bytes(8, 0xFF));
    EXPECT_EQ(full[10 * w + 8] | full[10 * w + 9] << 8, static_cast<int>(64 * w));
  }
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < 2 * kElementsPerBlock; ++i) all.push_back(i);
  // A full block holds 65,536 rows, one more than two bytes can express; the metadata stores the
  // count less one, so it fits.
  const Bytes all_index = optional_bytes(all, 2 * kElementsPerBlock);
  // Metadata 65,535 x 65,536 + block id, then the block count 2.
  EXPECT_EQ(Bytes(all_index.end() - 10, all_index.end()),
            (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x00}));
}

TEST(ColumnIndexTest, OpenErrorsAndSmallIndexes) {
  struct Case {
    Bytes bytes;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "Failed to deserialize column index. Empty buffer."},
           {{0x03}, "Invalid data"},
           {{0x01, 0x00, 0x00, 0x00}, "Reach end of buffer while reading VInt"},
       }) {
    auto r = ColumnIndex::open(OwnedBytes::from_vec(c.bytes), 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  auto empty = OptionalIndex::open(OwnedBytes::from_vec({0x80, 0x00, 0x00}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().num_blocks(), 0u);
  EXPECT_EQ(empty.value().num_non_null_rows(), 0u);
  EXPECT_EQ(empty.value().rank(0), 0u);

  auto two = OptionalIndex::open(OwnedBytes::from_vec(optional_bytes({3, 65536}, 65537)));
  ASSERT_TRUE(two.ok());
  const OptionalIndex& idx = two.value();
  EXPECT_EQ(idx.num_blocks(), 2u);
  EXPECT_EQ(idx.rank_if_exists(65536), std::optional<uint32_t>(1));
  EXPECT_EQ(idx.select(1), 65536u);
  // 70000 is past the 65,537 rows but still falls in block 1, so both stored rows count as before
  // it. 200000 falls in block 3, which has no entry.
  EXPECT_EQ(idx.rank(70000), 2u);
  EXPECT_EQ(idx.rank_if_exists(200000), std::nullopt);

  EXPECT_EQ(ColumnIndex::empty(0).cardinality(), ColumnCardinality::kFull);
  EXPECT_EQ(ColumnIndex::empty(10).cardinality(), ColumnCardinality::kOptional);
  EXPECT_TRUE(ColumnIndex::empty(10).value_row_ids(3) == (RowRange{0, 0}));
  std::vector<uint32_t> ranks = {1, 2};
  ColumnIndex::empty(10).select_batch_in_place(0, ranks);
  EXPECT_TRUE(ranks.empty());
}

// Rows with their value counts, checked against every mapping of the index.
// Version 1 gives a row without values its empty range start[r]..start[r]
// rather than (0, 0).
void check_multivalued(const ColumnIndex& index, const std::vector<uint32_t>& counts, bool v1) {
  // Prefix sums of the counts: {2, 0, 1} gives {0, 2, 2, 3}, and row r owns the values from
  // starts[r] up to, not including, starts[r + 1].
  std::vector<uint32_t> starts = {0};
  for (uint32_t c : counts) starts.push_back(starts.back() + c);
  const auto n = static_cast<uint32_t>(counts.size());
  EXPECT_EQ(index.num_docs(0), n);
  EXPECT_EQ(index.cardinality(), ColumnCardinality::kMultivalued);
  for (uint32_t r = 0; r < n; ++r) {
    const RowRange want =
        counts[r] == 0 && !v1 ? RowRange{0, 0} : RowRange{starts[r], starts[r + 1]};
    ASSERT_TRUE(index.value_row_ids(r) == want) << r;
    ASSERT_EQ(index.has_value(r), counts[r] > 0);
  }
  EXPECT_TRUE(index.value_row_ids(n) == (RowRange{0, 0}));
  std::mt19937 rng(3);
  for (int q = 0; q < 30; ++q) {
    uint32_t a = rng() % (n + 1), b = rng() % (n + 1);
    if (a > b) std::swap(a, b);
    // Over a range of rows both versions agree on starts[a]..starts[b], even when the rows at its
    // edges have no values.
    EXPECT_TRUE(index.docid_range_to_rowids({a, b}) == (RowRange{starts[a], starts[b]}));
    std::vector<uint32_t> values, want_rows;
    // Keeps about half of the window's values, in ascending order. A row is expected once however
    // many of its values were kept, and not at all if none was.
    for (uint32_t r = a; r < b; ++r) {
      bool any = false;
      for (uint32_t v = starts[r]; v < starts[r + 1]; ++v) {
        if (rng() % 2) {
          values.push_back(v);
          any = true;
        }
      }
      if (any) want_rows.push_back(r);
    }
    index.select_batch_in_place(a, values);
    ASSERT_EQ(values, want_rows);
  }
}

TEST(ColumnIndexTest, MultivaluedBothVersions) {
  std::mt19937 rng(11);
  std::vector<uint32_t> counts;
  for (int i = 0; i < 3000; ++i) counts.push_back(rng() % 4 == 0 ? 0 : rng() % 3);
  counts[7] = 3;
  MultivaluedIndexBuilder builder;
  // Only rows with values are recorded, each start before its count is added: counts {2, 0, 1}
  // give value_rows {0, 2}, start_offsets {0, 2} and num_values 3. The row count is passed
  // separately below, because empty rows at the end leave no trace in the builder.
  for (uint32_t r = 0; r < counts.size(); ++r) {
    if (counts[r] == 0) continue;
    builder.value_rows.push_back(r);
    builder.start_offsets.push_back(builder.num_values);
    builder.num_values += counts[r];
  }
  const MultivaluedIndexInput input =
      multivalued_index::finish_start_offsets(builder, static_cast<uint32_t>(counts.size()));
  const ColumnIndex v2 = open_ok(write(input));
  check_multivalued(v2, counts, false);

  // Version 1: the start offsets of every row, rows without values included.
  std::vector<uint64_t> starts = {0};
  for (uint32_t c : counts) starts.push_back(starts.back() + c);
  // Cardinality byte 2, then directly the start offsets: the older layout has neither an optional
  // part nor a trailing length.
  Bytes v1_bytes = {0x02};
  ASSERT_TRUE(column_values::serialize_u64_based_column_values(iterable_of(starts), kStartOffsetCodecs,
                                                                v1_bytes)
                  .ok());
  const ColumnIndex v1 = open_ok(v1_bytes, 1);
  check_multivalued(v1, counts, true);

  // Values 3, 4 and 5 all belong to row 7.
  std::vector<uint32_t> ranks;
  for (uint32_t v = static_cast<uint32_t>(starts[7]); v < starts[8]; ++v) ranks.push_back(v);
  for (const ColumnIndex* index : {&v1, &v2}) {
    std::vector<uint32_t> r = ranks;
    index->select_batch_in_place(0, r);
    EXPECT_EQ(r, std::vector<uint32_t>{7});
  }
}

TEST(ColumnIndexTest, RandomOptionalIndexesAgreeWithBruteForce) {
  std::mt19937 rng(17);
  // Per block density: empty, sparse, dense, full.
  const std::vector<uint32_t> permille = {0, 30, 500, 1000, 78, 79, 0, 900};
  std::vector<uint32_t> rows;
  const uint32_t num_rows = static_cast<uint32_t>(permille.size()) * kElementsPerBlock - 1234;
  for (uint32_t r = 0; r < num_rows; ++r) {
    if (rng() % 1000 < permille[r >> 16]) rows.push_back(r);
  }
  const ColumnIndex index = open_ok(write(OptionalIndexInput{rows, num_rows}));
  const OptionalIndex& opt = *index.optional_index();
  ASSERT_EQ(opt.num_non_null_rows(), rows.size());
  EXPECT_EQ(index.num_docs(0), num_rows);
  std::set<uint32_t> present(rows.begin(), rows.end());
  for (int q = 0; q < 20000; ++q) {
    const uint32_t r = rng() % (num_rows + 100);
    // lower_bound counts the stored rows below r, which is what rank means whether or not r itself
    // is stored.
    const auto it = std::lower_bound(rows.begin(), rows.end(), r);
    const auto rank = static_cast<uint32_t>(it - rows.begin());
    ASSERT_EQ(opt.rank(r), rank) << r;
    const bool has = present.count(r) > 0;
    ASSERT_EQ(opt.rank_if_exists(r), has ? std::optional<uint32_t>(rank) : std::nullopt) << r;
    ASSERT_EQ(index.has_value(r), has);
    if (!rows.empty()) {
      const uint32_t k = rng() % static_cast<uint32_t>(rows.size());
      ASSERT_EQ(opt.select(k), rows[k]);
    }
  }
  std::vector<uint32_t> ranks, want;
  for (uint32_t k = 0; k < rows.size(); k += 1 + rng() % 40) {
    ranks.push_back(k);
    want.push_back(rows[k]);
  }
  index.select_batch_in_place(0, ranks);
  EXPECT_EQ(ranks, want);
  EXPECT_TRUE(index.docid_range_to_rowids({0, num_rows}) ==
              (RowRange{0, static_cast<uint32_t>(rows.size())}));
}

TEST(ColumnIndexTest, DamagedIndexesAreRefusedOrReadSafely) {
  std::vector<uint32_t> rows;
  // 6,000 rows below 12,000 make block 0 dense, and row 70000 adds a sparse block 1, so both block
  // kinds get damaged.
  for (uint32_t r = 0; r < 6000; ++r) rows.push_back(r * 2);
  rows.push_back(70000);
  std::vector<uint32_t> counts_rows = {1, 5, 9};
  std::vector<uint32_t> starts = {0, 2, 3, 7};
  const std::vector<Bytes> goods = {write(OptionalIndexInput{rows, 80000}),
                                    write(MultivaluedIndexInput{{counts_rows, 10}, starts})};
  for (const Bytes& good : goods) {
    std::vector<Bytes> damaged;
    for (size_t n = 0; n < good.size(); n += (n < 40 || good.size() - n < 40) ? 1 : 97) {
      damaged.emplace_back(good.begin(), good.begin() + n);
    }
    for (size_t p = 0; p < good.size(); p += (p < 40 || good.size() - p < 60) ? 1 : 89) {
      // XOR with a nonzero mask always changes the byte: its lowest bit, its highest one (which
      // ends a VInt) or all eight.
      for (uint8_t x : {0x01, 0x80, 0xFF}) {
        Bytes b = good;
        b[p] ^= x;
        damaged.push_back(b);
      }
    }
    for (const Bytes& b : damaged) {
      auto r = ColumnIndex::open(OwnedBytes::from_vec(b), 2);
      // A refusal is a fine outcome. If the changed bytes are still accepted, the reads below have
      // to return, but their results are not compared.
      if (!r.ok()) continue;
      const ColumnIndex& index = r.value();
      // A damaged row count can be huge, so the loop is capped.
      const uint32_t n = std::min<uint32_t>(index.num_docs(0), 100000);
      for (uint32_t row = 0; row < n; row += 7) {
        (void)index.value_row_ids(row);
        (void)index.has_value(row);
      }
      (void)index.docid_range_to_rowids({0, n});
      if (const OptionalIndex* opt = index.optional_index()) {
        for (uint32_t k = 0; k < opt->num_non_null_rows(); k += 13) (void)opt->select(k);
      }
    }
  }
}

// A dense block's stored ranks turn rows into value positions directly; a
// damaged rank must not point past the start offsets of a multivalued index.
TEST(ColumnIndexTest, DenseRanksThatDisagreeWithTheBitmapsAreRefused) {
  constexpr uint32_t kNumRows = 6000;  // all in one dense block
  std::vector<uint32_t> rows;
  std::vector<uint32_t> starts = {0};
  for (uint32_t r = 0; r < kNumRows; ++r) {
    rows.push_back(r);
    // Every third row has two values and the others one, so starts begins 0, 2, 3, 4, 6 and ends
    // at 8,000.
    starts.push_back(starts.back() + 1 + (r % 3 == 0));
  }
  const Bytes optional_good = optional_bytes(rows, kNumRows);
  const Bytes multi_good = write(MultivaluedIndexInput{{rows, kNumRows}, starts});
  // Both begin with the row count as a two-byte VInt; the multivalued index
  // has its cardinality byte first.
  struct Case {
    const char* what;
    size_t mini;      // mini block whose rank is changed
    uint16_t rank;
  };
  const Case cases[] = {
      {"rank far beyond the block", 50, 0xFFFF},
      {"rank one too high", 50, 50 * 64 + 1},
      {"rank one too low", 1, 63},
      {"first rank not zero", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes optional = optional_good;
    Bytes multi = multi_good;
    for (auto [bytes, data_start] : {std::pair{&optional, size_t{2}}, std::pair{&multi, size_t{3}}}) {
      // The rank follows the eight bitmap bytes of its ten-byte mini-block: for mini-block 50 of
      // the optional index, 2 + 500 + 8 = 510. The assertion confirms the true rank, 50 x 64 =
      // 3,200, is there before it is overwritten.
      const size_t at = data_start + 10 * c.mini + 8;
      ASSERT_EQ((*bytes)[at] | (*bytes)[at + 1] << 8, c.mini * 64);
      (*bytes)[at] = static_cast<uint8_t>(c.rank);
      (*bytes)[at + 1] = static_cast<uint8_t>(c.rank >> 8);
    }
    auto opened_optional = OptionalIndex::open(OwnedBytes::from_vec(optional));
    ASSERT_FALSE(opened_optional.ok());
    EXPECT_EQ(opened_optional.error().kind(), IoErrorKind::kInvalidData);
    auto opened_multi = ColumnIndex::open(OwnedBytes::from_vec(multi), 2);
    ASSERT_FALSE(opened_multi.ok());
    EXPECT_EQ(opened_multi.error().kind(), IoErrorKind::kInvalidData);
  }
  // The undamaged bytes open, and their ranks stay within the values.
  const ColumnIndex index = open_ok(multi_good);
  EXPECT_TRUE(index.value_row_ids(kNumRows - 1) == (RowRange{starts[kNumRows - 1], starts[kNumRows]}));
  EXPECT_TRUE(index.docid_range_to_rowids({0, kNumRows}) == (RowRange{0, starts.back()}));
}

}  // namespace
}  // namespace quillon
