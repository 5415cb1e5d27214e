/*
 * Turns the stored bytes of a column into an index plus a values reader, and answers row and
 * value-range queries by combining the two. Opening cuts the bytes at their trailing length, gives
 * each part to its own reader, and compares the counts of index and values before a column is
 * returned. A row lookup goes from the index to value positions and from there to the values; a
 * range search finds matching positions first and maps them back to rows. Errors of the readers
 * pass through columnar_result, which separates damaged bytes from failed reads.
 */
#include "engine/columnar/column.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/common/error.h"
#include "engine/common/little_endian.h"
#include "engine/common/panic.h"

namespace quillon {

namespace {

bool is_damage(IoErrorKind kind) {
  return kind == IoErrorKind::kInvalidData || kind == IoErrorKind::kUnexpectedEof;
}

// Splits a column's bytes at the u32 length L that ends them: [0, L) and
// [L, len - 4).
Result<std::pair<OwnedBytes, OwnedBytes>> split_at_trailing_len(const OwnedBytes& bytes, const char* what) {
  // Must come before the subtraction, which would wrap around for fewer than four bytes.
  if (bytes.len() < 4) return columnar_corruption(std::string("Column shorter than its ") + what + " length");
  const size_t len_pos = bytes.len() - 4;
  const uint32_t len = get_u32_le(bytes.data() + len_pos);
  // L is held against len - 4, so the first part cannot reach into the length field. With 20
  // bytes, L = 12 gives [0, 12) and [12, 16), L = 16 leaves the second part empty, and L = 17 is
  // refused.
  if (len > len_pos) return columnar_corruption(std::string("Column ") + what + " length exceeds the column");
  return std::pair(bytes.slice(0, len), bytes.slice(len, len_pos));
}

// Every value position the index can hand out must name a stored value:
// later reads index the values with these positions unchecked.
Result<void> check_index_matches_values(const ColumnIndex& index, uint32_t num_vals) {
  switch (index.cardinality()) {
    // A full index has no count of its own to disagree: row and value position are the same
    // number, and its row count is the value count.
    case ColumnCardinality::kFull:
      return {};
    case ColumnCardinality::kOptional: {
      const OptionalIndex* optional = index.optional_index();
      // Ranks of rows with values serve as value positions, so they must run from 0 to exactly
      // num_vals - 1.
      if (optional != nullptr && optional->num_non_null_rows() != num_vals) {
        return columnar_corruption("Optional column index and column values disagree on the value count");
      }
      return {};
    }
    case ColumnCardinality::kMultivalued: {
      // The range over all rows yields the first and the last start offset. With offsets 0, 2, 3
      // that is [0, 3), which fits three values and no other count.
      const RowRange all = index.docid_range_to_rowids({0, index.num_docs(num_vals)});
      if (all.start != 0 || all.end != num_vals) {
        return columnar_corruption("Multivalued column index and column values disagree on the value count");
      }
      return {};
    }
  }
  return {};
}

// An index and its raw u64 values that have passed check_index_matches_values, ready to be used as
// they are or wrapped in a typed view.
struct U64Parts {
  ColumnIndex index;
  std::shared_ptr<const ColumnValues<uint64_t>> values;
};

Result<U64Parts> open_u64_parts(const OwnedBytes& bytes, uint32_t format_version) {
  QUILLON_TRY_ASSIGN(auto parts, split_at_trailing_len(bytes, "index"));
  QUILLON_TRY_ASSIGN(ColumnIndex index, columnar_result(ColumnIndex::open(std::move(parts.first), format_version)));
  QUILLON_TRY_ASSIGN(auto values,
                     columnar_result(column_values::load_u64_based_column_values(std::move(parts.second))));
  // Comes last because it needs both halves opened; neither reader can see the other's count.
  QUILLON_TRY(check_index_matches_values(index, values->num_vals()));
  return U64Parts{std::move(index), std::move(values)};
}

// Puts a typed view over the shared u64 reader, so each mapped type goes through the same parsing
// and the same checks.
template <class T>
Result<Column<T>> open_mapped_column(const OwnedBytes& bytes, uint32_t format_version) {
  QUILLON_TRY_ASSIGN(U64Parts parts, open_u64_parts(bytes, format_version));
  return Column<T>{std::move(parts.index), std::make_shared<const MappedColumnValues<T>>(std::move(parts.values))};
}

Result<Column<Ipv6Addr>> open_ip_column(const OwnedBytes& bytes, uint32_t format_version) {
  QUILLON_TRY_ASSIGN(auto parts, split_at_trailing_len(bytes, "index"));
  QUILLON_TRY_ASSIGN(ColumnIndex index, columnar_result(ColumnIndex::open(std::move(parts.first), format_version)));
  OwnedBytes values_bytes = std::move(parts.second);
  // The header is read from values_bytes before the next line moves them into the reader, so these
  // two steps cannot be swapped.
  QUILLON_TRY(columnar_result(compact_space::read_header(values_bytes)));
  QUILLON_TRY_ASSIGN(auto reader, columnar_result(compact_space::open_u128_column_values(std::move(values_bytes))));
  QUILLON_TRY(check_index_matches_values(index, reader->num_vals()));
  return Column<Ipv6Addr>{std::move(index), std::move(reader)};
}

// The values of a column without any: min and max read as the type's zero.
template <class T>
class EmptyTypedColumnValues final : public ColumnValues<T> {
 public:
  // With num_vals() at 0 there is no valid position to ask for. Column::first and
  // Column::values_for_doc clamp to num_vals() and so do not get here.
  T get_val(uint32_t) const override { panic("Internal Error: Called get_val of empty column."); }
  void get_row_ids_for_value_range(T, T, RowRange, std::vector<uint32_t>&) const override {}
  T min_value() const override { return T{}; }
  T max_value() const override { return T{}; }
  uint32_t num_vals() const override { return 0; }
};

}  // namespace

QuillonError columnar_corruption(std::string comment) { return DataCorruption::comment_only(std::move(comment)); }

QuillonError columnar_error(IoError error) {
  // The text is taken while the error is still whole; below, it is moved into the engine error.
  if (is_damage(error.kind())) return DataCorruption::comment_only(error.to_string());
  return QuillonError::from_io_error(std::move(error));
}

QuillonError columnar_error(QuillonError error) {
  if (error.kind() == QuillonError::Kind::kIoError) {
    const SharedIoError* io = error.io_error();
    // Either pointer may be null, and then the error is returned unchanged.
    if (io != nullptr && *io != nullptr && is_damage((*io)->kind())) {
      return DataCorruption::comment_only((*io)->to_string());
    }
  }
  return error;
}

// The row count has to live in the index, since there are no values to derive it from. With
// num_docs = 5, num_docs() returns 5 and first() finds nothing for any row.
template <class T>
Column<T> Column<T>::build_empty_column(uint32_t num_docs) {
  std::shared_ptr<const ColumnValues<T>> values;
  if constexpr (std::is_same_v<T, uint64_t>) {
    values = std::make_shared<const EmptyColumnValues>();
  } else {
    values = std::make_shared<const EmptyTypedColumnValues<T>>();
  }
  return Column<T>{ColumnIndex::empty(num_docs), std::move(values)};
}

template <class T>
uint32_t Column<T>::num_docs() const {
  // The value count is passed in because a full index cannot tell its row count without it.
  return index.num_docs(values->num_vals());
}

template <class T>
std::optional<T> Column<T>::first(uint32_t row) const {
  const RowRange range = index.value_row_ids(row);
  // A row without values gives an empty range, which fails this test. The clamp also covers rows
  // past the end of a full column: with 10 values, row 12 maps to [12, 13), the end becomes 10,
  // and the result is nullopt.
  if (range.start < std::min(range.end, values->num_vals())) return values->get_val(range.start);
  return std::nullopt;
}

template <class T>
void Column<T>::values_for_doc(uint32_t row, std::vector<T>& out) const {
  const RowRange range = index.value_row_ids(row);
  const uint32_t end = std::min(range.end, values->num_vals());
  for (uint32_t pos = range.start; pos < end; ++pos) out.push_back(values->get_val(pos));
}

// Works in three steps: rows to positions, positions to hits, hits to rows. If rows 2, 5 and 9 of
// ten hold 7, 30 and 8, a search for 5 to 10 over all rows scans positions [0, 3), hits 0 and 2,
// and appends rows 2 and 9.
template <class T>
void Column<T>::get_docids_for_value_range(T low, T high, RowRange docs, std::vector<uint32_t>& doc_ids) const {
  const uint32_t end = std::min(docs.end, num_docs());
  if (docs.start >= end) return;
  RowRange positions = index.docid_range_to_rowids({docs.start, end});
  positions.end = std::min(positions.end, values->num_vals());
  if (positions.start >= positions.end) return;
  std::vector<uint32_t> hits;
  values->get_row_ids_for_value_range(low, high, positions, hits);
  if (hits.empty()) return;
  // Valid start offsets give every row with values at least one, so the
  // first hit never lies below the first row's slot; damaged offsets can
  // break that, and such a column has nothing trustworthy to report.
  if (index.cardinality() == ColumnCardinality::kMultivalued && index.optional_index() != nullptr &&
      index.optional_index()->rank(docs.start) > hits.front()) {
    return;
  }
  // Replaces positions by rows in place and, for a multivalued column, merges hits of the same
  // row. It relies on ascending hits and panics if the first lies before the starting slot.
  index.select_batch_in_place(docs.start, hits);
  // Valid indexes give ascending rows inside the window; damaged ones (rows
  // out of order in a block) must not break the contract either.
  uint32_t next = docs.start;
  // The bound next filters repeats and backward steps at once. For the window [4, 10), rows 4, 7,
  // 6, 7, 12 append just 4 and 7.
  for (uint32_t doc : hits) {
    if (doc >= next && doc < end) {
      doc_ids.push_back(doc);
      next = doc + 1;
    }
  }
}

// The member templates are defined in this source file, so other sources can link only against the
// types instantiated here. A new value type needs its own line.
template struct Column<bool>;
template struct Column<int64_t>;
template struct Column<uint64_t>;
template struct Column<double>;
template struct Column<Ipv6Addr>;
template struct Column<DateTime>;

Result<BytesColumn> BytesColumn::open(OwnedBytes bytes, uint32_t format_version) {
  QUILLON_TRY_ASSIGN(auto parts, split_at_trailing_len(bytes, "dictionary"));
  QUILLON_TRY_ASSIGN(SSTableDictionary dictionary,
                     columnar_result(SSTableDictionary::open(FileSlice::from_bytes(std::move(parts.first)))));
  QUILLON_TRY_ASSIGN(Column<uint64_t> ords, column::open_u64_column(std::move(parts.second), format_version));
  // Checking the maximum covers each ordinal without a scan: 3 terms allow ordinals 0 to 2. The
  // count is tested first because with no values and no terms any maximum would be refused.
  if (ords.values->num_vals() > 0 && ords.values->max_value() >= dictionary.num_terms()) {
    return columnar_corruption("Term ordinal beyond the column dictionary");
  }
  return BytesColumn{std::make_shared<const SSTableDictionary>(std::move(dictionary)), std::move(ords)};
}

Result<bool> BytesColumn::ord_to_bytes(uint64_t ord, std::vector<uint8_t>& out) const {
  return columnar_result(dictionary->ord_to_term(ord, out));
}

namespace column {

Result<Column<uint64_t>> open_u64_column(OwnedBytes bytes, uint32_t format_version) {
  QUILLON_TRY_ASSIGN(U64Parts parts, open_u64_parts(bytes, format_version));
  return Column<uint64_t>{std::move(parts.index), std::move(parts.values)};
}

}  // namespace column

const ColumnIndex& DynamicColumn::column_index() const {
  // The lambda spells out its reference return type; without it the index would be copied and the
  // caller left with a dangling reference. The result stays valid while this DynamicColumn keeps
  // its current column.
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, BytesColumn>) {
          return c.term_ord_column.index;
        } else {
          return c.index;
        }
      },
      column);
}

Result<DynamicColumn> DynamicColumnHandle::open() const {
  // This error is returned without columnar_result, so a failed file read is not reclassified
  // here.
  QUILLON_TRY_ASSIGN(OwnedBytes bytes, file_slice_.read_bytes());
  const ColumnType type = column_type_;
  // The static type of the argument selects the variant alternative, while the stored type keeps
  // apart kinds that share one, such as kStr and kBytes.
  auto make = [type](auto column) -> Result<DynamicColumn> {
    return DynamicColumn{type, DynamicColumn::Variant(std::move(column))};
  };
  switch (type) {
    case ColumnType::kU64: {
      QUILLON_TRY_ASSIGN(auto c, column::open_u64_column(std::move(bytes), format_version_));
      return make(std::move(c));
    }
    case ColumnType::kI64: {
      QUILLON_TRY_ASSIGN(auto c, open_mapped_column<int64_t>(bytes, format_version_));
      return make(std::move(c));
    }
    case ColumnType::kF64: {
      QUILLON_TRY_ASSIGN(auto c, open_mapped_column<double>(bytes, format_version_));
      return make(std::move(c));
    }
    case ColumnType::kBool: {
      QUILLON_TRY_ASSIGN(auto c, open_mapped_column<bool>(bytes, format_version_));
      return make(std::move(c));
    }
    case ColumnType::kDateTime: {
      QUILLON_TRY_ASSIGN(auto c, open_mapped_column<DateTime>(bytes, format_version_));
      return make(std::move(c));
    }
    case ColumnType::kIpAddr: {
      QUILLON_TRY_ASSIGN(auto c, open_ip_column(bytes, format_version_));
      return make(std::move(c));
    }
    case ColumnType::kBytes:
    case ColumnType::kStr: {
      QUILLON_TRY_ASSIGN(auto c, BytesColumn::open(std::move(bytes), format_version_));
      return make(std::move(c));
    }
  }
  // Reached when the enum holds a value outside the cases above, which C++ permits.
  return columnar_corruption("Unknown column type");
}

}  // namespace quillon
