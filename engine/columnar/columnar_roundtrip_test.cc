// Whole ".fast" files through the writer and back through the reader: every
// column type with full, optional (sparse and dense blocks) and multivalued
// rows, checked row by row and by range search against a plain model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "engine/columnar/column.h"
#include "engine/columnar/columnar_reader.h"
#include "engine/columnar/columnar_writer.h"
#include "engine/directory/write_ptr.h"

namespace quillon {
namespace {

// Two optional-index blocks, so both the first and a later block are used.
constexpr uint32_t kNumRows = 70000;

// Sparse and dense both end up as optional columns and differ only in how many rows have a value:
// about 700 of the 70,000 against about half of them.
enum class Shape { kFull, kSparse, kDense, kMulti };

// The name becomes the suffix of the column name, and the test later finds the shape again from
// that suffix, so each shape needs its own text.
const char* shape_name(Shape s) {
  switch (s) {
    case Shape::kFull:
      return "full";
    case Shape::kSparse:
      return "sparse";
    case Shape::kDense:
      return "dense";
    case Shape::kMulti:
      return "multi";
  }
  return "?";
}

// How many values a row gets for a shape.
uint32_t values_in_row(Shape shape, std::mt19937_64& rng) {
  switch (shape) {
    // Takes nothing from rng, unlike the other shapes, so a full column draws random numbers only
    // for its values.
    case Shape::kFull:
      return 1;
    case Shape::kSparse:
      return rng() % 100 == 0 ? 1 : 0;  // well under 5,120 rows per block
    case Shape::kDense:
      return rng() % 2;
    case Shape::kMulti:
      return static_cast<uint32_t>(rng() % 4);  // rows without values too
  }
  return 0;
}

// The cardinality the file should report for a shape. The writer is never told the shape, so it
// has to arrive at this from the recorded rows alone.
ColumnCardinality expected_cardinality(Shape shape) {
  switch (shape) {
    case Shape::kFull:
      return ColumnCardinality::kFull;
    case Shape::kSparse:
    case Shape::kDense:
      return ColumnCardinality::kOptional;
    case Shape::kMulti:
      return ColumnCardinality::kMultivalued;
  }
  return ColumnCardinality::kFull;
}

// Takes the writer by value because its serialize() can only be called on an rvalue. The byte
// vector is shared with the VecWriter, so the returned pointer shows what was written through
// `out`.
std::shared_ptr<std::vector<uint8_t>> serialize(ColumnarWriter writer, uint32_t num_rows) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  WritePtr out(std::make_unique<VecWriter>(bytes));
  auto written = std::move(writer).serialize(num_rows, out);
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(written.ok()) << written.error().to_string();
  return bytes;
}

ColumnarReader open_reader(const std::vector<uint8_t>& bytes) {
  auto reader = ColumnarReader::open(FileSlice::from_bytes(OwnedBytes::from_vec(bytes)));
  EXPECT_TRUE(reader.ok()) << reader.error().to_string();
  return std::move(reader).value();
}

// For names recorded with a single type. A name that holds several types yields one handle per
// type and has to be opened through read_columns directly.
DynamicColumn open_only_column(const ColumnarReader& reader, const std::string& name, ColumnType type) {
  auto handles = reader.read_columns(name);
  EXPECT_TRUE(handles.ok());
  EXPECT_EQ(handles->size(), 1u) << name;
  EXPECT_EQ(handles->at(0).column_type(), type) << name;
  auto column = handles->at(0).open();
  EXPECT_TRUE(column.ok()) << name << ": " << column.error().to_string();
  return std::move(column).value();
}

// Rows of a typed model: per row its values in recording order.
template <class T>
using Rows = std::vector<std::vector<T>>;

// The row's count and then its values come from the same generator when `value` captures it, so
// one extra draw anywhere shifts the data of every column built later.
template <class T>
Rows<T> make_rows(Shape shape, std::mt19937_64& rng, const std::function<T()>& value) {
  Rows<T> rows(kNumRows);
  for (auto& row : rows) {
    const uint32_t n = values_in_row(shape, rng);
    for (uint32_t i = 0; i < n; ++i) row.push_back(value());
  }
  return rows;
}

// Reads each row in two ways, as the full value list and as the first value, and both must agree
// with the model.
template <class T>
void check_rows(const Column<T>& column, const Rows<T>& rows, const std::string& what) {
  ASSERT_EQ(column.num_docs(), kNumRows) << what;
  std::vector<T> got;
  for (uint32_t r = 0; r < kNumRows; ++r) {
    // Emptied for each row so that nothing from the row before can take part in the comparison.
    got.clear();
    column.values_for_doc(r, got);
    // A fatal check, so a broken column reports its first bad row and not up to 70,000 of them. It
    // leaves only this function; the caller carries on.
    ASSERT_EQ(got, rows[r]) << what << " row " << r;
    if (rows[r].empty()) {
      ASSERT_FALSE(column.first(r).has_value()) << what << " row " << r;
    } else {
      // Compares an optional with a plain value, which fails as well when the optional is empty.
      ASSERT_EQ(column.first(r), rows[r][0]) << what << " row " << r;
    }
  }
}

// Ranges over the column's own values, checked against a scan of the model.
template <class T>
void check_range_search(const Column<T>& column, const Rows<T>& rows, std::mt19937_64& rng,
                        const std::string& what) {
  std::vector<T> all;
  for (const auto& row : rows) all.insert(all.end(), row.begin(), row.end());
  // Without values there is nothing to draw bounds from, and the modulo below would divide by
  // zero.
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  for (int round = 0; round < 6; ++round) {
    // Both bounds are values that occur in the column, so a search that wrongly excluded either
    // end of the range would miss rows.
    T low = all[rng() % all.size()];
    T high = all[rng() % all.size()];
    if (high < low) std::swap(low, high);
    uint32_t start = static_cast<uint32_t>(rng() % kNumRows);
    // The end is exclusive and may equal kNumRows, hence the extra one in the modulo. Start and
    // end can also coincide, which gives an empty row range with no matches.
    uint32_t end = static_cast<uint32_t>(rng() % (kNumRows + 1));
    // The first round covers all rows, so both index blocks are searched at least once whatever
    // the generator gives.
    if (round == 0) start = 0, end = kNumRows;
    if (end < start) std::swap(start, end);
    std::vector<uint32_t> expected = {7, 3};  // what was there stays
    for (uint32_t r = start; r < end; ++r) {
      // For bool the row is a std::vector<bool>, which holds no real bool objects; v then binds to
      // a temporary that lives for one iteration.
      for (const T& v : rows[r]) {
        // Means low <= v <= high, spelled with operator< alone, so the value type needs no other
        // comparison here.
        if (!(v < low) && !(high < v)) {
          expected.push_back(r);
          // A row is listed once however many of its values match: a row {5, 6} searched for 5 to
          // 6 adds one entry.
          break;
        }
      }
    }
    // Since 7, 3 is not ascending, a search that cleared the output or sorted all of it would fail
    // the comparison.
    std::vector<uint32_t> got = {7, 3};
    column.get_docids_for_value_range(low, high, RowRange{start, end}, got);
    ASSERT_EQ(got, expected) << what << " round " << round;
  }
}

// For values 3 to 9, stored bounds of 0 and 15 pass, while a stored minimum of 4 fails.
template <class T>
void check_min_max(const Column<T>& column, const Rows<T>& rows, const std::string& what) {
  std::vector<T> all;
  for (const auto& row : rows) all.insert(all.end(), row.begin(), row.end());
  // min_element and max_element return the end iterator for an empty vector, which must not be
  // dereferenced.
  if (all.empty()) return;
  // The stored bounds may be looser than the values (a codec's statistics),
  // but never tighter.
  EXPECT_FALSE(*std::min_element(all.begin(), all.end()) < column.min_value()) << what;
  EXPECT_FALSE(column.max_value() < *std::max_element(all.begin(), all.end())) << what;
}

// Drives the building of the columns, the expected column count and the lookup from name to shape,
// so a new Shape has to be listed here to be tested.
constexpr Shape kShapes[] = {Shape::kFull, Shape::kSparse, Shape::kDense, Shape::kMulti};

// Builds a model of 32 columns, records it into one writer, then opens the file and compares each
// column with its model. The fixed seed gives the same data on each run.
TEST(ColumnarRoundTripTest, EveryTypeAndCardinality) {
  std::mt19937_64 rng(1234);
  ColumnarWriter writer;
  // Keyed by column name. The ordered map also fixes the order in which the checks later draw from
  // rng, which keeps the searched ranges repeatable.
  std::map<std::string, Rows<int64_t>> i64s;
  std::map<std::string, Rows<uint64_t>> u64s;
  std::map<std::string, Rows<double>> f64s;
  std::map<std::string, Rows<bool>> bools;
  std::map<std::string, Rows<DateTime>> dates;
  std::map<std::string, Rows<Ipv6Addr>> ips;
  std::map<std::string, Rows<std::string>> strs;
  std::map<std::string, Rows<std::string>> bytes;

  // The last entry has bytes above 0x7F, so it sorts after "zeta" only if terms are compared as
  // unsigned bytes.
  const std::vector<std::string> vocabulary = {"alpha", "beta", "gamma", "delta", "", "zeta", "\xe4\xb8\xad"};
  for (Shape shape : kShapes) {
    const std::string s = shape_name(shape);
    // Gives -1000 to 1000. The cast comes before the subtraction, which would otherwise wrap
    // around in unsigned arithmetic.
    i64s["i64." + s] = make_rows<int64_t>(shape, rng, [&] { return static_cast<int64_t>(rng() % 2001) - 1000; });
    // Starts at 2^63, one above the largest int64_t. Smaller unsigned values would let the writer
    // store the column as I64, as the second test shows.
    u64s["u64." + s] = make_rows<uint64_t>(shape, rng, [&] { return (uint64_t{1} << 63) + rng() % 5000; });
    f64s["f64." + s] = make_rows<double>(shape, rng, [&] {
      // Eighths from -1250 to 1250 are exact in binary, so the values can be compared for equality
      // after the round trip.
      return static_cast<double>(static_cast<int64_t>(rng() % 20001) - 10000) / 8.0;
    });
    bools["bool." + s] = make_rows<bool>(shape, rng, [&] { return rng() % 3 == 0; });
    dates["date." + s] = make_rows<DateTime>(shape, rng, [&] {
      // Whole microseconds that all fall within one second: at most 999,999 steps of 1000
      // nanoseconds above the base.
      return DateTime::from_timestamp_nanos(1'600'000'000'000'000'000 + static_cast<int64_t>(rng() % 1'000'000) * 1000);
    });
    ips["ip." + s] = make_rows<Ipv6Addr>(shape, rng, [&] {
      // An IPv4-mapped address: ten zero bytes, two 0xFF bytes, then the four IPv4 bytes. With
      // four choices for byte 14 and 256 for byte 15 there are at most 1024 distinct values, so
      // many rows repeat one.
      Ipv6Addr ip{};
      ip[10] = 0xFF;
      ip[11] = 0xFF;
      ip[12] = 192;
      ip[13] = 168;
      ip[14] = static_cast<uint8_t>(rng() % 4);
      ip[15] = static_cast<uint8_t>(rng());
      return ip;
    });
    strs["str." + s] = make_rows<std::string>(shape, rng, [&] { return vocabulary[rng() % vocabulary.size()]; });
    // One-byte terms from 0 to 6. The byte 0 is a term like the others, so the string is built
    // with a length and recorded by data() and size().
    bytes["bytes." + s] = make_rows<std::string>(shape, rng, [&] { return std::string(1, static_cast<char>(rng() % 7)); });
  }

  // Record row by row, as documents arrive.
  for (uint32_t r = 0; r < kNumRows; ++r) {
    for (const auto& [name, rows] : i64s) {
      for (int64_t v : rows[r]) ASSERT_TRUE(writer.record_numerical(r, name, NumericalValue::i64(v)).ok());
    }
    for (const auto& [name, rows] : u64s) {
      for (uint64_t v : rows[r]) ASSERT_TRUE(writer.record_numerical(r, name, NumericalValue::u64(v)).ok());
    }
    for (const auto& [name, rows] : f64s) {
      for (double v : rows[r]) ASSERT_TRUE(writer.record_numerical(r, name, NumericalValue::f64(v)).ok());
    }
    for (const auto& [name, rows] : bools) {
      for (bool v : rows[r]) writer.record_bool(r, name, v);
    }
    for (const auto& [name, rows] : dates) {
      for (DateTime v : rows[r]) writer.record_datetime(r, name, v);
    }
    for (const auto& [name, rows] : ips) {
      for (const Ipv6Addr& v : rows[r]) writer.record_ip_addr(r, name, v);
    }
    for (const auto& [name, rows] : strs) {
      for (const std::string& v : rows[r]) writer.record_str(r, name, v);
    }
    for (const auto& [name, rows] : bytes) {
      for (const std::string& v : rows[r]) {
        writer.record_bytes(r, name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
      }
    }
  }

  const auto file = serialize(std::move(writer), kNumRows);
  const ColumnarReader reader = open_reader(*file);
  EXPECT_EQ(reader.num_rows(), kNumRows);
  EXPECT_EQ(reader.format_version(), 2u);
  // Eight value maps times four shapes, 32 columns in all; two types or shapes that collapsed into
  // one column would show up here.
  EXPECT_EQ(reader.num_columns(), uint64_t{8 * std::size(kShapes)});

  // Matches the suffix together with its dot, so "i64.dense" gives kDense.
  auto shape_of = [](const std::string& name) {
    for (Shape s : kShapes) {
      if (name.ends_with(std::string(".") + shape_name(s))) return s;
    }
    return Shape::kFull;
  };
  // Only the type of `tag` is used: passing int64_t{} makes the lambda read each model through
  // Column<int64_t>.
  auto check_typed = [&](const auto& models, ColumnType type, auto tag) {
    using T = decltype(tag);
    for (const auto& [name, rows] : models) {
      const DynamicColumn dynamic = open_only_column(reader, name, type);
      const Column<T>* column = dynamic.get<Column<T>>();
      // A fatal failure inside the lambda returns from the lambda only. The remaining columns of
      // this type are skipped and the next type is still checked.
      ASSERT_NE(column, nullptr) << name;
      EXPECT_EQ(column->index.cardinality(), expected_cardinality(shape_of(name))) << name;
      check_rows(*column, rows, name);
      check_min_max(*column, rows, name);
      check_range_search(*column, rows, rng, name);
    }
  };
  check_typed(i64s, ColumnType::kI64, int64_t{});
  check_typed(u64s, ColumnType::kU64, uint64_t{});
  check_typed(f64s, ColumnType::kF64, double{});
  check_typed(bools, ColumnType::kBool, bool{});
  check_typed(dates, ColumnType::kDateTime, DateTime{});
  check_typed(ips, ColumnType::kIpAddr, Ipv6Addr{});

  // Checks the dictionary against the sorted distinct terms first, then uses those terms to
  // translate the ordinals of each row back to text.
  auto check_terms = [&](const auto& models, ColumnType type) {
    for (const auto& [name, rows] : models) {
      const DynamicColumn dynamic = open_only_column(reader, name, type);
      EXPECT_EQ(dynamic.type, type);
      const BytesColumn* column = dynamic.get<BytesColumn>();
      ASSERT_NE(column, nullptr) << name;
      EXPECT_EQ(column->term_ord_column.index.cardinality(), expected_cardinality(shape_of(name))) << name;
      // Ordinals follow the byte order of the distinct terms.
      std::vector<std::string> distinct;
      for (const auto& row : rows) distinct.insert(distinct.end(), row.begin(), row.end());
      std::sort(distinct.begin(), distinct.end());
      // std::unique drops only neighbouring duplicates, so it depends on the sort before it.
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      // Fatal because the loops below use ordinals as indexes into `distinct`.
      ASSERT_EQ(column->num_terms(), distinct.size()) << name;
      std::vector<uint8_t> term;
      for (uint64_t ord = 0; ord < distinct.size(); ++ord) {
        auto found = column->ord_to_bytes(ord, term);
        // The result has two layers: ok() says the lookup worked, the bool inside says the ordinal
        // exists. The bool is read only after ok() holds.
        ASSERT_TRUE(found.ok() && *found) << name;
        EXPECT_EQ(std::string(term.begin(), term.end()), distinct[ord]) << name;
      }
      // The first ordinal past the end is no error; the lookup succeeds and answers false.
      auto beyond = column->ord_to_bytes(distinct.size(), term);
      ASSERT_TRUE(beyond.ok());
      EXPECT_FALSE(*beyond);
      std::vector<uint64_t> ords;
      for (uint32_t r = 0; r < kNumRows; ++r) {
        ords.clear();
        column->term_ords(r, ords);
        // Must hold before the inner loop, which indexes the model row by the number of ordinals
        // read.
        ASSERT_EQ(ords.size(), rows[r].size()) << name << " row " << r;
        for (size_t i = 0; i < ords.size(); ++i) {
          // Order and duplicates within a row survive: with the distinct terms "alpha" and "beta",
          // a row beta, alpha, beta reads back as 1, 0, 1.
          ASSERT_EQ(distinct[ords[i]], rows[r][i]) << name << " row " << r;
        }
      }
    }
  };
  check_terms(strs, ColumnType::kStr);
  check_terms(bytes, ColumnType::kBytes);
}

// Covers what the large test leaves out: two types under one name, values sorted within a row, and
// a declared column that gets no value.
TEST(ColumnarRoundTripTest, OneNameWithSeveralTypesAndSortedFacetRows) {
  ColumnarWriter writer;
  writer.force_column_type("facet", ColumnType::kStr, /*sort_values_within_row=*/true);
  writer.force_column_type("declared", ColumnType::kU64, false);
  // A JSON path holding numbers in one document and text in another.
  ASSERT_TRUE(writer.record_numerical(0, "attrs\x01size", NumericalValue::u64(3)).ok());
  // Text and numbers are kept in separate maps, so the same name in row 1 starts a second column
  // and leaves the numerical one alone.
  writer.record_str(1, "attrs\x01size", "large");
  writer.record_str(0, "facet", "/b");
  writer.record_str(0, "facet", "/a");
  writer.record_str(2, "facet", "/c");
  writer.record_str(2, "facet", "/a");
  const auto file = serialize(std::move(writer), 3);
  const ColumnarReader reader = open_reader(*file);

  auto handles = reader.read_columns("attrs\x01size");
  ASSERT_TRUE(handles.ok());
  ASSERT_EQ(handles->size(), 2u);
  EXPECT_EQ(handles->at(0).column_type(), ColumnType::kI64);  // unforced small U64 values
  EXPECT_EQ(handles->at(1).column_type(), ColumnType::kStr);
  auto numbers = handles->at(0).open();
  ASSERT_TRUE(numbers.ok());
  EXPECT_EQ(numbers->get<Column<int64_t>>()->first(0), std::optional<int64_t>(3));
  // Row 1 holds only text under this name, so the numerical column is empty there.
  EXPECT_EQ(numbers->get<Column<int64_t>>()->first(1), std::nullopt);

  const DynamicColumn facet = open_only_column(reader, "facet", ColumnType::kStr);
  std::vector<uint64_t> ords;
  facet.get<BytesColumn>()->term_ords(0, ords);
  EXPECT_EQ(ords, (std::vector<uint64_t>{0, 1}));  // "/a" < "/b", sorted within the row
  ords.clear();
  facet.get<BytesColumn>()->term_ords(2, ords);
  // The dictionary is "/a", "/b", "/c". Row 2 was recorded as "/c", "/a", which is 2, 0, and the
  // forced sort turns it into 0, 2.
  EXPECT_EQ(ords, (std::vector<uint64_t>{0, 2}));

  const DynamicColumn declared = open_only_column(reader, "declared", ColumnType::kU64);
  // No value was recorded for this column, yet it is in the file: all three rows are empty, which
  // makes it optional.
  EXPECT_EQ(declared.column_index().cardinality(), ColumnCardinality::kOptional);
  EXPECT_EQ(declared.get<Column<uint64_t>>()->num_docs(), 3u);
  EXPECT_EQ(declared.get<Column<uint64_t>>()->first(0), std::nullopt);
}

}  // namespace
}  // namespace quillon
