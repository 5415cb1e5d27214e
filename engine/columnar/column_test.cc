/*
 * Builds serialized columns from plain row lists, opens them and compares every answer with the
 * same rows searched by brute force. The helpers do most of the work: random_rows makes data of a
 * given shape, the column builders turn it into bytes, and check_against_rows compares values and
 * range searches. Tests of typed columns go through open_handle, while many u64 tests call
 * open_u64_column directly. Other tests damage one part of a valid column and check which kind of
 * error comes back, as corruption and plain I/O failures have to stay distinguishable.
 */
#include "engine/columnar/column.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/columnar/columnar_test_util.h"
#include "engine/common/error.h"

namespace quillon {
namespace {

using columnar_testing::assemble_column;
using columnar_testing::Bytes;
using columnar_testing::column_index_bytes;
using columnar_testing::dictionary_column;
using columnar_testing::ip_column;
using columnar_testing::numerical_column;
using columnar_testing::put_le;
using columnar_testing::Rows;
using columnar_testing::slice_of;
using columnar_testing::u64_values_bytes;
using columnar_testing::v1_multivalued_column;

// Lists with a single candidate leave the serializer no choice, so a test decides which codec its
// values are written with.
constexpr ColumnCodecType kBitpackedOnly[] = {ColumnCodecType::kBitpacked};
constexpr ColumnCodecType kLinearOnly[] = {ColumnCodecType::kLinear};
constexpr ColumnCodecType kBlockwiseOnly[] = {ColumnCodecType::kBlockwiseLinear};

using columnar_testing::corruption_comment;
using columnar_testing::describe;
using columnar_testing::ok_or_fail;

Result<DynamicColumn> open_handle(const Bytes& bytes, ColumnType type, uint32_t version = 2) {
  return DynamicColumnHandle(slice_of(bytes), type, version).open();
}

// The order the columns keep: their u64 (or u128) form.
template <class T>
u128 order_key(T v) {
  // An IPv6 address needs all 128 bits, the other types fit in 64. Widening the u64 form keeps its
  // order, so one comparison serves every type.
  if constexpr (std::is_same_v<T, Ipv6Addr>) {
    return ip_to_u128(v);
  } else {
    return to_u64(v);
  }
}

template <class T>
std::vector<T> all_values(const Column<T>& column, uint32_t row) {
  std::vector<T> out;
  column.values_for_doc(row, out);
  return out;
}

// Compares the column with its rows: values of every row, and range
// searches over random windows and bounds, appended after a hit already in
// the list.
template <class T>
void check_against_rows(const Column<T>& column, const Rows<T>& rows, const std::vector<T>& bounds,
                        std::mt19937_64& rng, const std::string& label) {
  // The rows are the reference: rows[r] holds the values of row r in order, and an empty list
  // means the row has none.
  const uint32_t num_rows = static_cast<uint32_t>(rows.size());
  ASSERT_EQ(column.num_docs(), num_rows) << label;
  for (uint32_t r = 0; r < num_rows; ++r) {
    ASSERT_EQ(all_values(column, r), rows[r]) << label << " row " << r;
    const std::optional<T> first = column.first(r);
    ASSERT_EQ(first.has_value(), !rows[r].empty()) << label << " row " << r;
  }
  // Far above any row number used here, so it cannot be mistaken for a result. A search that
  // cleared or overwrote the list instead of appending would lose it.
  constexpr uint32_t kSentinel = 0xFFFFFFF0;
  for (int q = 0; q < 40; ++q) {
    const uint32_t a = static_cast<uint32_t>(rng() % (num_rows + 1));
    // b lies between a and num_rows + 3, so windows can be empty or reach past the last row. The
    // expected list stops at num_rows, and the search must do the same.
    const uint32_t b = a + static_cast<uint32_t>(rng() % (num_rows + 4 - a));
    T lo = bounds[rng() % bounds.size()];
    T hi = bounds[rng() % bounds.size()];
    // Every fifth query keeps its bounds as drawn. If they are reversed, no value lies between
    // them and only the sentinel is expected.
    if (q % 5 != 0 && order_key(hi) < order_key(lo)) std::swap(lo, hi);
    std::vector<uint32_t> expected = {kSentinel};
    for (uint32_t d = a; d < std::min(b, num_rows); ++d) {
      for (const T& v : rows[d]) {
        if (order_key(lo) <= order_key(v) && order_key(v) <= order_key(hi)) {
          // One matching value is enough: a row is listed once even if several of its values are
          // in range.
          expected.push_back(d);
          break;
        }
      }
    }
    std::vector<uint32_t> got = {kSentinel};
    column.get_docids_for_value_range(lo, hi, RowRange{a, b}, got);
    ASSERT_EQ(got, expected) << label << " window [" << a << ", " << b << ") query " << q;
  }
}

// The last two shapes hold the same kind of rows and differ only in the index layout they are
// written with.
enum class Shape { kFull, kOptional, kMultivalued, kMultivaluedV1 };

template <class T, class Gen>
Rows<T> random_rows(Shape shape, uint32_t num_rows, double presence, std::mt19937_64& rng, Gen gen) {
  Rows<T> rows(num_rows);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  for (uint32_t r = 0; r < num_rows; ++r) {
    size_t n = 1;
    if (shape == Shape::kOptional) n = coin(rng) < presence ? 1 : 0;
    // A row that is present gets one to three values. A full column ignores `presence` and keeps n
    // = 1 for every row.
    if (shape == Shape::kMultivalued || shape == Shape::kMultivaluedV1) n = coin(rng) < presence ? 1 + rng() % 3 : 0;
    for (size_t i = 0; i < n; ++i) rows[r].push_back(gen(r));
  }
  return rows;
}

ColumnCardinality cardinality_of(Shape shape) {
  switch (shape) {
    case Shape::kFull:
      return ColumnCardinality::kFull;
    case Shape::kOptional:
      return ColumnCardinality::kOptional;
    // Covers both multivalued shapes, as the layout version does not change the cardinality.
    default:
      return ColumnCardinality::kMultivalued;
  }
}

TEST(ColumnarErrorTest, DamageBecomesDataCorruptionOtherFailuresStayIo) {
  struct Case {
    IoError error;
    bool corruption;
  };
  // Only invalid data and an unexpected end of input count as damage. An unsupported version, a
  // bad argument or an error from the operating system says nothing about broken bytes and stays
  // an I/O error.
  const Case cases[] = {
      {IoError(IoErrorKind::kInvalidData, "Invalid data"), true},
      {IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"), true},
      {IoError(IoErrorKind::kOther, "Unsupported sstable version, expected one of [2, 3], found 4"), false},
      {IoError(IoErrorKind::kInvalidInput, "bad input"), false},
      {IoError::from_os(EIO), false},
  };
  for (const Case& c : cases) {
    // Both overloads are tried, the bare IoError and the same error already wrapped, and must
    // classify it alike.
    for (const QuillonError& e : {columnar_error(c.error), columnar_error(QuillonError::from_io_error(c.error))}) {
      if (c.corruption) {
        EXPECT_EQ(corruption_comment(e), c.error.message());
      } else {
        ASSERT_EQ(e.kind(), QuillonError::Kind::kIoError) << describe(e);
        EXPECT_EQ((*e.io_error())->to_string(), c.error.to_string());
        EXPECT_EQ((*e.io_error())->kind(), c.error.kind());
      }
    }
  }
  // An error that does not come from I/O passes through unchanged.
  const QuillonError other = QuillonError::internal_error("x");
  EXPECT_EQ(columnar_error(other).debug_string(), other.debug_string());
}

TEST(ColumnTest, MissingOrUnknownCodecByte) {
  const Bytes index = column_index_bytes(ColumnCardinality::kFull, Rows<uint64_t>{{1}, {2}});
  const Bytes good_values = u64_values_bytes({1, 2});
  // Shows that the undamaged column opens, so the failures below are due to the codec byte alone.
  ASSERT_TRUE(column::open_u64_column(OwnedBytes::from_vec(assemble_column(index, good_values)), 2).ok());
  for (const Bytes& values : {Bytes{}, Bytes{3}, Bytes{0xFF}}) {
    Bytes damaged = values;
    // Only the first byte is replaced and the rest of the section stays valid, which leaves the
    // codec byte as the one thing to object to. The empty section has no such byte.
    if (!damaged.empty()) damaged.insert(damaged.end(), good_values.begin() + 1, good_values.end());
    const Bytes col = assemble_column(index, damaged);
    for (ColumnType type : {ColumnType::kU64, ColumnType::kI64, ColumnType::kF64, ColumnType::kBool,
                            ColumnType::kDateTime}) {
      auto r = open_handle(col, type);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(corruption_comment(r.error()), "Failed to read codec type") << column_type_name(type);
    }
  }
}

TEST(ColumnTest, BitpackedWidthFollowsAmplitude) {
  struct Case {
    uint64_t top;
    size_t data_bytes;  // three values at the expected width
  };
  // 2^56 needs 57 bits, yet three values take 24 bytes, so the width is rounded up to 64 bits;
  // packed at 57 they would need only 22. 2^56 - 1 needs exactly 56 bits, and 3 x 7 = 21 bytes.
  const Case cases[] = {{uint64_t{1} << 56, 24}, {(uint64_t{1} << 56) - 1, 21}};
  for (const Case& c : cases) {
    // The value 1 keeps the gcd at 1, so the amplitude is `top`.
    const std::vector<uint64_t> values = {0, 1, c.top};
    const Bytes section = u64_values_bytes(values, kBitpackedOnly);
    const ColumnStats stats{0, c.top, 1, 3};
    // One codec byte, then the statistics, then the packed values with nothing after them.
    ASSERT_EQ(section.size(), 1 + stats.num_bytes() + c.data_bytes) << c.top;
    const Bytes index = column_index_bytes(ColumnCardinality::kFull, Rows<uint64_t>{{0}, {1}, {c.top}});

    auto column = ok_or_fail(column::open_u64_column(OwnedBytes::from_vec(assemble_column(index, section)), 2));
    for (uint32_t r = 0; r < 3; ++r) EXPECT_EQ(column.first(r), values[r]);
    std::vector<uint32_t> docs;
    column.get_docids_for_value_range(1, c.top, {0, 3}, docs);
    EXPECT_EQ(docs, (std::vector<uint32_t>{1, 2}));

    // One data byte short of what the width needs is refused.
    const Bytes short_section(section.begin(), section.end() - 1);
    auto r = column::open_u64_column(OwnedBytes::from_vec(assemble_column(index, short_section)), 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QuillonError::Kind::kDataCorruption);
  }
}

TEST(ColumnTest, DamagedLayoutIsDataCorruption) {
  const Rows<uint64_t> rows = {{4}, {}, {9}};
  const Bytes optional_index = column_index_bytes(ColumnCardinality::kOptional, rows);
  const Bytes values = u64_values_bytes({4, 9});
  Bytes len_beyond = assemble_column(optional_index, values);
  // The last four bytes are the index length, lowest byte first. Set to the size of the whole
  // column, it claims more than can lie before the length field itself.
  len_beyond[len_beyond.size() - 4] = static_cast<uint8_t>(len_beyond.size());
  const Bytes mv_index = column_index_bytes(ColumnCardinality::kMultivalued, Rows<uint64_t>{{1, 2}, {3}});
  struct Case {
    const char* name;
    Bytes column;
    const char* comment;  // nullptr: any comment
  };
  // The optional index marks two rows with values, so three stored values or one contradict it.
  // The start offsets of {1, 2} and {3} are 0, 2, 3 and end at 3, which disagrees with four values
  // as well as with two.
  const Case cases[] = {
      {"no bytes", {}, nullptr},
      {"three bytes", {0, 0, 0}, nullptr},
      {"index length beyond the column", len_beyond, nullptr},
      {"empty index", assemble_column({}, values), "Failed to deserialize column index. Empty buffer."},
      {"cardinality 3", assemble_column({3}, values), "Invalid data"},
      {"optional index over three values", assemble_column(optional_index, u64_values_bytes({4, 9, 9})), nullptr},
      {"optional index over one value", assemble_column(optional_index, u64_values_bytes({4})), nullptr},
      {"start offsets end before the values", assemble_column(mv_index, u64_values_bytes({1, 2, 3, 4})), nullptr},
      {"start offsets end after the values", assemble_column(mv_index, u64_values_bytes({1, 2})), nullptr},
  };
  for (const Case& c : cases) {
    for (ColumnType type : {ColumnType::kU64, ColumnType::kI64}) {
      auto r = open_handle(c.column, type);
      ASSERT_FALSE(r.ok()) << c.name;
      const std::string comment = corruption_comment(r.error());
      if (c.comment != nullptr) {
        EXPECT_EQ(comment, c.comment) << c.name;
      } else {
        EXPECT_EQ(r.error().kind(), QuillonError::Kind::kDataCorruption) << c.name << ": " << comment;
      }
    }
  }
}

TEST(ColumnTest, StrColumnReadsTermsByOrdinal) {
  // First appearance order differs from byte order on purpose.
  const Rows<std::string> rows = {{"pear"}, {"apple"}, {}, {"zucchini"}, {"apple"}};
  // Ordinals follow byte order, not first appearance: apple is 0, pear 1 and zucchini 2. Four rows
  // have a value, but apple occurs twice, so there are three terms.
  const Bytes col = dictionary_column(ColumnCardinality::kOptional, rows);
  for (ColumnType type : {ColumnType::kStr, ColumnType::kBytes}) {
    auto column = ok_or_fail(open_handle(col, type));
    EXPECT_EQ(column.type, type);
    const BytesColumn* bytes = column.get<BytesColumn>();
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->num_terms(), 3u);
    EXPECT_EQ(bytes->num_rows(), 5u);
    EXPECT_EQ(column.column_index().cardinality(), ColumnCardinality::kOptional);

    const std::vector<std::vector<uint64_t>> ords = {{1}, {0}, {}, {2}, {0}};
    std::vector<uint8_t> term;
    for (uint32_t r = 0; r < rows.size(); ++r) {
      std::vector<uint64_t> got;
      bytes->term_ords(r, got);
      ASSERT_EQ(got, ords[r]) << r;
    }
    ASSERT_TRUE(*bytes->ord_to_bytes(2, term));
    EXPECT_EQ(std::string(term.begin(), term.end()), "zucchini");
    ASSERT_TRUE(*bytes->ord_to_bytes(0, term));
    EXPECT_EQ(std::string(term.begin(), term.end()), "apple");
    // An ordinal past the last term is not an error: the call succeeds and its result is false.
    EXPECT_FALSE(*bytes->ord_to_bytes(3, term));

    std::vector<uint32_t> docs = {100};
    // Searches by ordinal: 0 is apple, found in rows 1 and 4, which are added after the 100
    // already there.
    bytes->term_ord_column.get_docids_for_value_range(0, 0, {0, 5}, docs);
    EXPECT_EQ(docs, (std::vector<uint32_t>{100, 1, 4}));
  }
}

TEST(ColumnTest, DamagedStrColumns) {
  const Bytes good = dictionary_column(ColumnCardinality::kFull, Rows<std::string>{{"a"}, {"b"}});
  ASSERT_TRUE(open_handle(good, ColumnType::kStr).ok());
  // A dictionary column ends with the length of its dictionary in four bytes. The dictionary here
  // is small, so the two low bytes are enough to read it.
  const uint32_t dict_len = good[good.size() - 4] | good[good.size() - 3] << 8;

  Bytes bad_version = good;
  // The dictionary sits at the start of the column and ends with its version, whose lowest byte is
  // changed here.
  bad_version[dict_len - 4] = 4;
  auto r = open_handle(bad_version, ColumnType::kStr);
  ASSERT_FALSE(r.ok());
  // An unknown version is reported as an I/O error of kind kOther and not as corruption, since the
  // bytes may be intact and merely written in another format.
  ASSERT_EQ(r.error().kind(), QuillonError::Kind::kIoError) << describe(r.error());
  EXPECT_EQ((*r.error().io_error())->message(), "Unsupported sstable version, expected one of [2, 3], found 4");
  EXPECT_EQ((*r.error().io_error())->kind(), IoErrorKind::kOther);

  Bytes dict_beyond = good;
  dict_beyond[dict_beyond.size() - 4] = 0xFF;
  Bytes dict_too_short;  // a dictionary of 10 bytes cannot hold its footer
  dict_too_short.assign(10, 0);
  const Bytes ords = numerical_column(ColumnCardinality::kFull, Rows<uint64_t>{{0}, {0}});
  dict_too_short.insert(dict_too_short.end(), ords.begin(), ords.end());
  // Completes the column with a dictionary length of 10, so the ten zero bytes are taken as the
  // dictionary and the ordinals after them are valid.
  put_le(dict_too_short, 10, 4);
  // Ordinal 2 of a two-term dictionary.
  Bytes ord_beyond(good.begin(), good.begin() + dict_len);
  // Each part is well formed by itself. Only a comparison of the ordinals with the number of
  // terms, where 1 is the highest allowed, can reveal the mismatch.
  const Bytes bad_ords = numerical_column(ColumnCardinality::kFull, Rows<uint64_t>{{0}, {2}});
  ord_beyond.insert(ord_beyond.end(), bad_ords.begin(), bad_ords.end());
  put_le(ord_beyond, dict_len, 4);

  // The last entry has two bytes, too few for the four-byte dictionary length.
  for (const Bytes& col : {dict_beyond, dict_too_short, ord_beyond, Bytes{1, 0}}) {
    auto e = open_handle(col, ColumnType::kStr);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), QuillonError::Kind::kDataCorruption) << describe(e.error());
  }
}

TEST(ColumnTest, Version1MultivaluedIndex) {
  // The start offsets are 0, 2, 2, 3, 3, 6. The older layout stores one for every row, so rows 1
  // and 3 show up as equal neighbours.
  const Rows<uint64_t> rows = {{5, 6}, {}, {7}, {}, {6, 6, 9}};
  const Bytes col = v1_multivalued_column(rows);
  auto dynamic = ok_or_fail(open_handle(col, ColumnType::kU64, 1));
  // The reference points into `dynamic`, which therefore has to stay alive until the end of the
  // test.
  const Column<uint64_t>& column = *dynamic.get<Column<uint64_t>>();
  EXPECT_EQ(column.index.cardinality(), ColumnCardinality::kMultivalued);
  EXPECT_EQ(column.num_docs(), 5u);
  EXPECT_EQ(column.index.value_row_ids(1).end, 2u);  // the empty range start[1]..start[2]
  EXPECT_EQ(column.index.value_row_ids(5).start, 0u);
  EXPECT_EQ(column.index.value_row_ids(5).end, 0u);
  for (uint32_t r = 0; r < rows.size(); ++r) EXPECT_EQ(all_values(column, r), rows[r]) << r;
  std::vector<uint32_t> docs = {42};
  // Row 0 matches with 6 and row 2 with 7. Row 4 holds 6 twice but is listed once.
  column.get_docids_for_value_range(6, 7, {0, 5}, docs);
  EXPECT_EQ(docs, (std::vector<uint32_t>{42, 0, 2, 4}));
  docs.clear();
  column.get_docids_for_value_range(6, 7, {1, 4}, docs);
  EXPECT_EQ(docs, (std::vector<uint32_t>{2}));

  std::mt19937_64 rng(3);
  check_against_rows(column, rows, std::vector<uint64_t>{0, 5, 6, 7, 9, 10}, rng, "v1");
}

TEST(ColumnTest, DamagedStartOffsetsNeverStopTheThread) {
  // Start offsets that only damage can produce: rows of the optional part
  // without values (newer layout), and offsets going backwards (older one).
  const std::vector<uint32_t> value_rows = {0, 1, 2};
  // Rows 0 and 1 are marked as having values but get the empty range 0..0, and all three values
  // fall to row 2.
  const std::vector<uint32_t> v2_starts = {0, 0, 0, 3};
  Bytes v2_index;
  ASSERT_TRUE(column_index::serialize_column_index(
                  MultivaluedIndexInput{OptionalIndexInput{value_rows, 3}, v2_starts}, v2_index)
                  .ok());
  Bytes v1_index = {2};
  // Row 0 gets 0..3, row 1 the backward range 3..1 and row 2 the range 1..3. The last offset still
  // equals the number of values, so a check of the end alone does not notice.
  const std::vector<uint64_t> v1_starts = {0, 3, 1, 3};
  const Bytes v1_section = u64_values_bytes(v1_starts, kBitpackedOnly);
  v1_index.insert(v1_index.end(), v1_section.begin(), v1_section.end());
  const Bytes values = u64_values_bytes({4, 5, 6});
  for (const auto& [index, version] : {std::pair(v2_index, 2u), std::pair(v1_index, 1u)}) {
    auto column = ok_or_fail(column::open_u64_column(OwnedBytes::from_vec(assemble_column(index, values)), version));
    ASSERT_EQ(column.num_docs(), 3u);
    for (uint32_t a = 0; a < 3; ++a) {
      // b = 4 reaches one row past the end, which the window must be cut back to.
      for (uint32_t b = a; b <= 4; ++b) {
        std::vector<uint32_t> docs;
        column.get_docids_for_value_range(0, 10, {a, b}, docs);
        // The right rows are not defined for such offsets, so only general rules are checked: each
        // hit lies inside the window and the hits strictly ascend, which also excludes duplicates.
        for (size_t i = 0; i < docs.size(); ++i) {
          EXPECT_GE(docs[i], a);
          EXPECT_LT(docs[i], std::min(b, 3u));
          if (i > 0) {
            EXPECT_LT(docs[i - 1], docs[i]);
          }
        }
      }
    }
    // Row 3 does not exist and is read on purpose. No row may return more than the three values
    // stored.
    for (uint32_t r = 0; r < 4; ++r) EXPECT_LE(all_values(column, r).size(), 3u);
  }
}

TEST(ColumnTest, EmptyColumns) {
  auto check = [](const auto& column, uint32_t num_docs) {
    EXPECT_EQ(column.num_docs(), num_docs);
    // Without rows nothing is missing, so the column counts as full; with rows, all of them lack a
    // value and it is optional.
    EXPECT_EQ(column.index.cardinality(),
              num_docs > 0 ? ColumnCardinality::kOptional : ColumnCardinality::kFull);
    EXPECT_FALSE(column.first(0).has_value());
    std::vector<uint32_t> docs = {7};
    // Even the widest range the column reports finds nothing and leaves the 7 in place.
    column.get_docids_for_value_range(column.min_value(), column.max_value(), {0, num_docs}, docs);
    EXPECT_EQ(docs, std::vector<uint32_t>{7});
  };
  for (uint32_t n : {0u, 10u}) {
    check(Column<uint64_t>::build_empty_column(n), n);
    check(Column<int64_t>::build_empty_column(n), n);
    check(Column<double>::build_empty_column(n), n);
    check(Column<bool>::build_empty_column(n), n);
    check(Column<DateTime>::build_empty_column(n), n);
    check(Column<Ipv6Addr>::build_empty_column(n), n);
  }
  EXPECT_EQ(Column<uint64_t>::build_empty_column(3).max_value(), 0u);
  EXPECT_EQ(Column<int64_t>::build_empty_column(3).min_value(), 0);
  EXPECT_EQ(Column<double>::build_empty_column(3).max_value(), 0.0);
}

TEST(ColumnTest, TypedColumnsThroughHandles) {
  std::mt19937_64 rng(11);
  for (Shape shape : {Shape::kFull, Shape::kOptional, Shape::kMultivalued}) {
    const ColumnCardinality card = cardinality_of(shape);
    const std::string label = std::to_string(static_cast<int>(shape));
    {
      const std::vector<int64_t> pool = {INT64_MIN, -1000, -3, -1, 0, 1, 2, 500, INT64_MAX};
      auto rows = random_rows<int64_t>(shape, 300, 0.7, rng, [&](uint32_t) { return pool[rng() % pool.size()]; });
      // The file form of a typed column holds u64 values, so the rows are converted with to_u64
      // for writing. The typed rows stay as the reference, which tests the conversion back and its
      // order, here across zero and at both extremes.
      Rows<uint64_t> stored(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        for (int64_t v : rows[r]) stored[r].push_back(to_u64(v));
      }
      auto dynamic = ok_or_fail(open_handle(numerical_column(card, stored), ColumnType::kI64));
      ASSERT_NE(dynamic.get<Column<int64_t>>(), nullptr);
      EXPECT_EQ(dynamic.column_index().cardinality(), card);
      // The pool doubles as the list of search bounds, so bounds often equal a stored value and
      // test that both ends are inclusive.
      check_against_rows(*dynamic.get<Column<int64_t>>(), rows, pool, rng, "i64 " + label);
    }
    {
      const std::vector<double> pool = {-1e300, -2.5, -0.5, 0.0, 0.25, 1.0, 3.5, 1e300};
      auto rows = random_rows<double>(shape, 300, 0.7, rng, [&](uint32_t) { return pool[rng() % pool.size()]; });
      Rows<uint64_t> stored(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        for (double v : rows[r]) stored[r].push_back(to_u64(v));
      }
      auto dynamic = ok_or_fail(open_handle(numerical_column(card, stored), ColumnType::kF64));
      ASSERT_NE(dynamic.get<Column<double>>(), nullptr);
      check_against_rows(*dynamic.get<Column<double>>(), rows, pool, rng, "f64 " + label);
    }
    {
      auto rows = random_rows<bool>(shape, 300, 0.7, rng, [&](uint32_t) { return rng() % 3 == 0; });
      Rows<uint64_t> stored(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        for (bool v : rows[r]) stored[r].push_back(v ? 1 : 0);
      }
      auto dynamic = ok_or_fail(open_handle(numerical_column(card, stored), ColumnType::kBool));
      ASSERT_NE(dynamic.get<Column<bool>>(), nullptr);
      check_against_rows(*dynamic.get<Column<bool>>(), rows, std::vector<bool>{false, true}, rng, "bool " + label);
    }
    {
      // One moment lies a day before the epoch, so negative timestamps have to sort before zero.
      const std::vector<DateTime> pool = {DateTime::from_timestamp_nanos(-86400000000000),
                                          DateTime::from_timestamp_nanos(0),
                                          DateTime::from_timestamp_nanos(1700000000000000000)};
      auto rows = random_rows<DateTime>(shape, 300, 0.7, rng, [&](uint32_t) { return pool[rng() % pool.size()]; });
      Rows<uint64_t> stored(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        for (DateTime v : rows[r]) stored[r].push_back(to_u64(v));
      }
      auto dynamic = ok_or_fail(open_handle(numerical_column(card, stored), ColumnType::kDateTime));
      ASSERT_NE(dynamic.get<Column<DateTime>>(), nullptr);
      check_against_rows(*dynamic.get<Column<DateTime>>(), rows, pool, rng, "date " + label);
    }
    {
      // IPv4-mapped addresses and a few far apart, so the compact space cuts gaps.
      std::vector<u128> pool;
      for (uint32_t i = 0; i < 20; ++i) pool.push_back((u128{0xFFFF} << 32) | (0xC0A80000u + i * 3));
      pool.push_back(0);
      pool.push_back(~u128{0});
      pool.push_back(u128{1} << 100);
      auto rows = random_rows<u128>(shape, 300, 0.7, rng, [&](uint32_t) { return pool[rng() % pool.size()]; });
      // The column is written from the integer rows and compared with the typed ones, so each
      // address passes through the conversion in both directions.
      Rows<Ipv6Addr> typed(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        for (u128 v : rows[r]) typed[r].push_back(u128_to_ip(v));
      }
      std::vector<Ipv6Addr> bounds;
      for (u128 v : pool) bounds.push_back(u128_to_ip(v));
      // The twenty close addresses are three apart, so this one falls between the first two and is
      // never stored. A search has to place a bound that has no code of its own.
      bounds.push_back(u128_to_ip((u128{0xFFFF} << 32) | 0xC0A80001u));  // in a gap between values
      auto dynamic = ok_or_fail(open_handle(ip_column(card, rows), ColumnType::kIpAddr));
      ASSERT_NE(dynamic.get<Column<Ipv6Addr>>(), nullptr);
      check_against_rows(*dynamic.get<Column<Ipv6Addr>>(), typed, bounds, rng, "ip " + label);
    }
  }
}

TEST(ColumnTest, DocidsForValueRangeMatchBruteForceForEveryCodec) {
  struct Codec {
    const char* name;
    std::span<const ColumnCodecType> candidates;
  };
  const Codec codecs[] = {{"bitpacked", kBitpackedOnly}, {"linear", kLinearOnly}, {"blockwise", kBlockwiseOnly}};
  const Shape shapes[] = {Shape::kFull, Shape::kOptional, Shape::kMultivalued, Shape::kMultivaluedV1};
  std::mt19937_64 rng(7);
  // Each codec meets each shape and each kind of values, 36 columns in all, so a failure is
  // identified by the label.
  for (const Codec& codec : codecs) {
    for (Shape shape : shapes) {
      for (int mode = 0; mode < 3; ++mode) {
        // The linear codec needs a full block of values to train on.
        const uint32_t num_rows =
            mode == 0 && codec.candidates[0] != ColumnCodecType::kLinear ? 1 + rng() % 6 : 1200 + rng() % 2000;
        const uint64_t base = rng();
        // Mode 0 draws from twelve small values, so duplicates are common. Mode 1 rises with the
        // row number, with noise and a common factor. Mode 2 is pure noise over the full width,
        // where a fitted line is no help.
        auto gen = [&](uint32_t row) -> uint64_t {
          switch (mode) {
            case 0:
              return rng() % 12;
            case 1:
              return base + 7 * (uint64_t{row} * 3 + rng() % 50);  // a trend, gcd 7
            default:
              return rng();  // needs all 64 bits
          }
        };
        const Rows<uint64_t> rows = random_rows<uint64_t>(shape, num_rows, 0.6, rng, gen);
        const bool v1 = shape == Shape::kMultivaluedV1;
        const Bytes col =
            v1 ? v1_multivalued_column(rows, codec.candidates) : numerical_column(cardinality_of(shape), rows, codec.candidates);
        auto column = ok_or_fail(column::open_u64_column(OwnedBytes::from_vec(col), v1 ? 1 : 2));
        // The two extremes keep the list nonempty even if every row came out without a value,
        // since check_against_rows takes a remainder by its size.
        std::vector<uint64_t> bounds = {0, UINT64_MAX};
        for (const auto& row : rows) {
          for (uint64_t v : row) {
            if (rng() % 8 == 0) bounds.push_back(v);
            // A bound just above a stored value tests the edges of the range. For the largest u64
            // it wraps to 0, which is still a valid bound.
            if (rng() % 16 == 0) bounds.push_back(v + 1);
          }
        }
        const std::string label = std::string(codec.name) + " shape " + std::to_string(static_cast<int>(shape)) +
                                  " mode " + std::to_string(mode);
        check_against_rows(column, rows, bounds, rng, label);
      }
    }
  }
}

TEST(ColumnTest, DenseAndSparseOptionalBlocks) {
  // Block 0 dense (most rows present), block 1 sparse.
  std::mt19937_64 rng(5);
  Rows<uint64_t> rows(65536 + 3000);
  for (uint32_t r = 0; r < rows.size(); ++r) {
    // About 90 percent of block 0 is present, some 59,000 rows and far above the 5,120 at which a
    // block turns dense. In block 1 about 60 of the 3,000 rows are present, so it stays sparse.
    const bool present = r < 65536 ? rng() % 10 != 0 : rng() % 50 == 0;
    if (present) rows[r].push_back(rng() % 1000);
  }
  // No row has more than one value, but the same rows can be written as multivalued, whose
  // optional part then has the same two blocks and is searched through start offsets as well.
  for (Shape shape : {Shape::kOptional, Shape::kMultivalued}) {
    auto column = ok_or_fail(
        column::open_u64_column(OwnedBytes::from_vec(numerical_column(cardinality_of(shape), rows)), 2));
    check_against_rows(column, rows, std::vector<uint64_t>{0, 10, 500, 999, 1000}, rng, "blocks");
  }
}

}  // namespace
}  // namespace quillon
