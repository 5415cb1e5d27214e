/*
 * Opens a byte buffer as a columnar file, reads it in many ways and aborts the process when a
 * result breaks a promised property. Control runs from the reader to the listed columns and then
 * by type into one generic routine, which compares batch reads with single ones, samples rows and
 * runs range searches. Str and bytes columns pass through it with their term ordinals before terms
 * are looked up. A failure returned as a result must be of an accepted kind and ends just the step
 * it hit. Fixed limits keep inputs that claim huge counts cheap.
 */
#include "engine/columnar/columnar_fuzz_check.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/columnar/column.h"
#include "engine/columnar/columnar_reader.h"
#include "engine/common/error.h"

namespace quillon {
namespace {

// Aborts in every build, unlike assert, which disappears when NDEBUG is defined; the fuzzer
// reports the abort as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

// Equality that holds for every value read twice, NaN included.
template <class T>
bool same(const T& a, const T& b) {
  // NaN is unequal to itself, so doubles are compared by their bits. This is also stricter than
  // ==, since 0.0 and -0.0 count as different.
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  } else {
    return a == b;
  }
}

void check_error(const QuillonError& error) {
  check(error.kind() == QuillonError::Kind::kDataCorruption || error.kind() == QuillonError::Kind::kIoError);
}

// Tells the caller whether to go on with the value. A failure is an acceptable outcome for damaged
// bytes as long as its kind passes check_error.
template <class T>
bool usable(const Result<T>& result) {
  if (!result.ok()) check_error(result.error());
  return result.ok();
}

// Bounds on the work of one input. A damaged header can claim 2^32 rows of
// width 0, or a row owning billions of values, in a handful of bytes.
constexpr size_t kMaxColumnsOpened = 16;
constexpr size_t kMaxNamesLookedUp = 8;
// Rows above this are skipped whole, not cut short, because reading a row's values appends all of
// them to a vector.
constexpr uint32_t kMaxValuesPerRow = 1024;
constexpr uint32_t kMaxPositionsScanned = 1 << 14;

// The widest range a search of each type can ask for.
template <class T>
std::pair<T, T> extremes() {
  if constexpr (std::is_same_v<T, bool>) {
    return {false, true};
  } else if constexpr (std::is_same_v<T, double>) {
    // For double, numeric_limits::min() is the smallest positive normal number, so the generic
    // branch would leave out zero and everything negative.
    return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  } else if constexpr (std::is_same_v<T, Ipv6Addr>) {
    Ipv6Addr high;
    high.fill(0xFF);
    return {Ipv6Addr{}, high};
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return {DateTime::from_timestamp_nanos(std::numeric_limits<int64_t>::min()),
            DateTime::from_timestamp_nanos(std::numeric_limits<int64_t>::max())};
  } else {
    return {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
  }
}

// Rows a search may visit: the first ones, the last ones, some spread
// between, and those around the first optional-index block boundary.
std::vector<uint32_t> sample_rows(uint32_t num_docs) {
  // The result is ascending, without repeats and below `num_docs`. With 10 documents it is simply
  // 0 to 9, and the block boundary rows drop out.
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < std::min<uint32_t>(num_docs, 24); ++r) rows.push_back(r);
  for (uint32_t k = 1; k <= 8 && k <= num_docs; ++k) rows.push_back(num_docs - k);
  // The product needs 64 bits, as a row count near 2^32 times 15 does not fit in 32.
  for (uint32_t k = 1; k < 16; ++k) rows.push_back(static_cast<uint32_t>(uint64_t{num_docs} * k / 16));
  for (uint32_t r : {kElementsPerBlock - 1, kElementsPerBlock, kElementsPerBlock + 1}) rows.push_back(r);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // Relies on the sort above. With no documents the spread loop has still pushed row 0, and this
  // empties the list.
  rows.erase(std::lower_bound(rows.begin(), rows.end(), num_docs), rows.end());
  return rows;
}

// Value positions a range search over `docs` would scan.
template <class T>
uint64_t positions_scanned(const Column<T>& column, uint32_t num_docs, RowRange docs) {
  // Both the documents and the resulting positions are clamped, since a window may reach past the
  // last document and a damaged index may point past the last value.
  const uint32_t end = std::min(docs.end, num_docs);
  if (docs.start >= end) return 0;
  RowRange positions = column.index.docid_range_to_rowids({docs.start, end});
  positions.end = std::min(positions.end, column.values->num_vals());
  return positions.start < positions.end ? positions.end - positions.start : 0;
}

template <class T>
void check_range_search(const Column<T>& column, uint32_t num_docs, T low, T high, RowRange docs) {
  // Narrow the window until the scan is bounded; a single row owning too
  // many values is skipped.
  while (positions_scanned(column, num_docs, docs) > kMaxPositionsScanned) {
    if (docs.end - docs.start <= 1) return;
    // Halves the part of the window that holds real documents. A full column of 40000 rows goes
    // from 40000 to 20000 to 10000 positions and then fits the limit. If one real document is left
    // in a wider window, the window becomes empty and the loop ends.
    docs.end = docs.start + (std::min(docs.end, num_docs) - docs.start) / 2;
  }
  // Stands in the vector before the search, so a search that clears or overwrites the caller's
  // entries is noticed.
  constexpr uint32_t kSentinel = 0xDEADBEEF;
  std::vector<uint32_t> doc_ids = {kSentinel};
  column.get_docids_for_value_range(low, high, docs, doc_ids);
  check(doc_ids.front() == kSentinel);
  const uint32_t end = std::min(docs.end, num_docs);
  for (size_t i = 1; i < doc_ids.size(); ++i) {
    check(doc_ids[i] >= docs.start && doc_ids[i] < end);
    // Starts with the second result, because the entry before the first one is the sentinel.
    if (i > 1) check(doc_ids[i - 1] < doc_ids[i]);
  }
}

// The batch reads agree with reading one position at a time.
template <class T>
void check_batch_reads(const ColumnValues<T>& values) {
  const uint32_t num_vals = values.num_vals();
  // Left unsorted and with repeats on purpose: for 10 values the list runs 0 to 9, then 9 down to
  // 2, then the spread, so batch reads also meet positions that go backwards.
  std::vector<uint32_t> positions;
  for (uint32_t p = 0; p < std::min<uint32_t>(num_vals, 40); ++p) positions.push_back(p);
  for (uint32_t k = 1; k <= 8 && k <= num_vals; ++k) positions.push_back(num_vals - k);
  for (uint32_t k = 1; k < 8; ++k) positions.push_back(static_cast<uint32_t>(uint64_t{num_vals} * k / 8));
  // With no values the spread loop still pushes position 0, which must not be read.
  positions.erase(std::remove_if(positions.begin(), positions.end(), [&](uint32_t p) { return p >= num_vals; }),
                  positions.end());

  std::vector<T> one_by_one;
  for (uint32_t p : positions) one_by_one.push_back(values.get_val(p));
  // Plain arrays: the batch reads fill spans, which std::vector<bool> cannot give.
  const std::unique_ptr<T[]> batch(new T[positions.size()]);
  values.get_vals(positions, std::span<T>(batch.get(), positions.size()));
  std::vector<std::optional<T>> optional(positions.size());
  values.get_vals_opt(positions, optional);
  for (size_t i = 0; i < positions.size(); ++i) {
    check(same<T>(batch[i], one_by_one[i]));
    check(optional[i].has_value() && same<T>(*optional[i], one_by_one[i]));
  }

  // The last 40 values as one contiguous run, for example positions 60 to 99 out of 100.
  const uint32_t start = num_vals > 40 ? num_vals - 40 : 0;
  const size_t range_len = num_vals - start;
  const std::unique_ptr<T[]> range(new T[range_len]);
  values.get_range(start, std::span<T>(range.get(), range_len));
  for (size_t i = 0; i < range_len; ++i) check(same<T>(range[i], values.get_val(static_cast<uint32_t>(start + i))));
}

template <class T>
void check_column(const Column<T>& column) {
  check_batch_reads(*column.values);
  const uint32_t num_docs = column.num_docs();
  const T min = column.min_value();
  const T max = column.max_value();
  (void)column.index.cardinality();

  std::vector<T> seen;
  std::vector<T> values;
  for (uint32_t row : sample_rows(num_docs)) {
    (void)column.index.has_value(row);
    const RowRange range = column.index.value_row_ids(row);
    const std::optional<T> first = column.first(row);
    // Comes after first(), so that a row claiming billions of values still has its first one read.
    if (range.end - range.start > kMaxValuesPerRow) continue;
    values.clear();
    column.values_for_doc(row, values);
    // A row may yield fewer values than its index range claims, but never more.
    check(values.size() <= range.end - range.start);
    check(first.has_value() == !values.empty());
    if (!values.empty()) {
      check(same<T>(*first, values.front()));
      // The conversion to T is needed for bool, where front() of the vector gives a proxy and not
      // a value.
      if (seen.size() < 4) seen.push_back(T(values.front()));
    }
  }

  const auto [lowest, highest] = extremes<T>();
  // Includes the reversed pair, which a search must survive. With four seen values there are 3 + 4
  // * 3 = 15 ranges, each run over seven windows.
  std::vector<std::pair<T, T>> ranges = {{lowest, highest}, {min, max}, {max, min}};
  for (const T& v : seen) {
    ranges.emplace_back(v, v);
    ranges.emplace_back(lowest, v);
    ranges.emplace_back(v, highest);
  }
  constexpr uint32_t kAll = std::numeric_limits<uint32_t>::max();
  const RowRange windows[] = {
      {0, num_docs},
      {0, kAll},
      {1, 2},
      {num_docs / 2, num_docs + 10},
      {num_docs > 0 ? num_docs - 1 : 0, kAll},
      {num_docs, num_docs + 5},
      {kElementsPerBlock - 3, kElementsPerBlock + 3},
  };
  for (const auto& [low, high] : ranges) {
    for (const RowRange& docs : windows) check_range_search(column, num_docs, low, high, docs);
  }
}

void check_bytes_column(const BytesColumn& column) {
  check_column(column.term_ord_column);
  const uint64_t num_terms = column.num_terms();
  (void)column.num_rows();

  // Mixes ordinals inside the dictionary with some at and past its end, where no term may be
  // found.
  std::vector<uint64_t> ords = {0, 1, num_terms / 2, num_terms, num_terms + 1, std::numeric_limits<uint64_t>::max()};
  if (num_terms > 0) ords.push_back(num_terms - 1);
  std::vector<uint64_t> row_ords;
  for (uint32_t row : sample_rows(column.num_rows())) {
    // The sample is ascending, so this stops after rows 0 to 4, which add at most 20 ordinals.
    if (row > 4) break;
    const RowRange range = column.term_ord_column.index.value_row_ids(row);
    if (range.end - range.start > kMaxValuesPerRow) continue;
    row_ords.clear();
    column.term_ords(row, row_ords);
    ords.insert(ords.end(), row_ords.begin(), row_ords.begin() + std::min<size_t>(row_ords.size(), 4));
  }
  std::vector<uint8_t> term;
  for (uint64_t ord : ords) {
    auto found = column.ord_to_bytes(ord, term);
    // Checked in one direction only: an ordinal below the count may still fail or find nothing in
    // a damaged dictionary.
    if (usable(found) && *found) check(ord < num_terms);
  }
}

void check_dynamic_column(const DynamicColumn& column) {
  (void)column.column_index();
  std::visit(
      [](const auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, BytesColumn>) {
          check_bytes_column(c);
        } else {
          check_column(c);
        }
      },
      column.column);
}

}  // namespace

void check_columnar_input(std::span<const uint8_t> data) {
  auto reader = ColumnarReader::open(
      FileSlice::from_bytes(OwnedBytes::from_vec(std::vector<uint8_t>(data.begin(), data.end()))));
  if (!usable(reader)) return;
  (void)reader->num_rows();
  (void)reader->format_version();
  (void)reader->num_columns();

  std::vector<std::string> names;
  auto columns = reader->list_columns();
  if (usable(columns)) {
    size_t opened = 0;
    for (const auto& [name, handle] : *columns) {
      // Only the previous name is compared, which is enough to take a name once when its columns
      // of several types follow each other.
      if (names.size() < kMaxNamesLookedUp && (names.empty() || names.back() != name)) names.push_back(name);
      if (opened++ == kMaxColumnsOpened) break;
      (void)handle.num_bytes();
      auto column = handle.open();
      if (!usable(column)) continue;
      // The type listed for a column and the type it has once opened must agree.
      check(column->type == handle.column_type());
      check_dynamic_column(*column);
    }
  }

  // The explicit length keeps the zero byte in the last name; without it the string would end
  // after "a".
  names.insert(names.end(), {"", "a", std::string("a\0", 2)});
  for (const std::string& name : names) {
    auto handles = reader->read_columns(name);
    if (!usable(handles)) continue;
    for (const DynamicColumnHandle& handle : *handles) {
      auto column = handle.open();
      if (usable(column)) (void)column->column_index().cardinality();
    }
  }
}

}  // namespace quillon
