// Opened columns of a ".fast" file.
//
// A column is its index (which rows hold values, and at which value
// positions) plus its values. Str and bytes columns add a sorted dictionary
// of their distinct terms; their values are term ordinals.
//
// Column bytes (every layout ends with a u32 little-endian length):
// - numerical, bool, date: column index (C bytes) | codec byte + codec data |
//   u32 C. Typed values are read through their order-keeping u64 mapping.
// - IP address: column index (C bytes) | compact-space values | u32 C.
// - str, bytes: dictionary (D bytes) | a u64 column as above (ordinals) |
//   u32 D.
//
// Opening reads only headers and keeps views of the file's bytes; damaged
// bytes are DataCorruption errors (the comment carries what was wrong), read
// failures of the file stay IoError.
//
// Thread safety: opened columns are immutable and shared by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/columnar/column_index.h"
#include "engine/columnar/column_type.h"
#include "engine/columnar/column_values.h"
#include "engine/columnar/compact_space.h"
#include "engine/columnar/typed_column_values.h"
#include "engine/common/date_time.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/sstable/sstable_dictionary.h"

namespace quillon {

// The engine error for a failure met while reading a ".fast" file: damage
// (invalid data, bytes ending early) becomes DataCorruption with the
// message as its comment; anything else (a failed read) stays an IoError.
QuillonError columnar_error(IoError error);
// The same for an engine error from a reader below (the sorted string
// table): an IoError inside it of those two kinds becomes DataCorruption;
// every other error passes unchanged.
QuillonError columnar_error(QuillonError error);

// `result`, its error passed through columnar_error.
template <class T, class E>
Result<T> columnar_result(Result<T, E> result) {
  if (!result.ok()) return columnar_error(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// Damage the column store finds itself, beyond what the readers below check.
QuillonError columnar_corruption(std::string comment);

template <class T>
struct Column {
  ColumnIndex index;
  std::shared_ptr<const ColumnValues<T>> values;

  // The column of a segment that has no values for it: every one of its
  // `num_docs` documents is without a value.
  static Column build_empty_column(uint32_t num_docs);

  // Documents covered: the stored count when empty, the value count when
  // full, the index's row count otherwise.
  uint32_t num_docs() const;
  T min_value() const { return values->min_value(); }
  T max_value() const { return values->max_value(); }
  // The first value of `row`, if it has one.
  std::optional<T> first(uint32_t row) const;
  // Appends the values of `row` in stored order.
  void values_for_doc(uint32_t row, std::vector<T>& out) const;
  // Appends, ascending and each once, the documents of [docs.start,
  // docs.end) holding at least one value v with low <= v <= high. Nothing
  // already in `doc_ids` is removed. docs.end is clamped to num_docs().
  void get_docids_for_value_range(T low, T high, RowRange docs, std::vector<uint32_t>& doc_ids) const;
};

// A str or bytes column: its distinct terms in byte order and, per row, the
// ordinals of its terms.
struct BytesColumn {
  std::shared_ptr<const SSTableDictionary> dictionary;
  Column<uint64_t> term_ord_column;

  static Result<BytesColumn> open(OwnedBytes bytes, uint32_t format_version);

  uint64_t num_terms() const { return dictionary->num_terms(); }
  uint32_t num_rows() const { return term_ord_column.num_docs(); }
  // Replaces `out` with the term of ordinal `ord`; false when there is none.
  Result<bool> ord_to_bytes(uint64_t ord, std::vector<uint8_t>& out) const;
  // Appends the term ordinals of `row`.
  void term_ords(uint32_t row, std::vector<uint64_t>& out) const {
    term_ord_column.values_for_doc(row, out);
  }
};

namespace column {

// The numerical layout read as u64 values (no type mapping): U64 columns,
// the ordinal column of a dictionary column, and range searches that work in
// the u64 domain.
Result<Column<uint64_t>> open_u64_column(OwnedBytes bytes, uint32_t format_version);

}  // namespace column

// The result of opening a column handle: a column of the handle's type.
struct DynamicColumn {
  using Variant = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>,
                               Column<Ipv6Addr>, Column<DateTime>, BytesColumn>;
  ColumnType type;  // Str and Bytes both hold a BytesColumn
  Variant column;

  // The column when it holds a C, else nullptr.
  template <class C>
  const C* get() const {
    return std::get_if<C>(&column);
  }
  // The column index, whichever the type.
  const ColumnIndex& column_index() const;
};

// One column of a ".fast" file, found but not opened: its bytes, its type and
// the format version of its file. Cheap to copy.
class DynamicColumnHandle {
 public:
  DynamicColumnHandle(FileSlice file_slice, ColumnType column_type, uint32_t format_version)
      : file_slice_(std::move(file_slice)), column_type_(column_type), format_version_(format_version) {}

  ColumnType column_type() const { return column_type_; }
  uint32_t format_version() const { return format_version_; }
  const FileSlice& file_slice() const { return file_slice_; }
  uint64_t num_bytes() const { return file_slice_.len(); }

  // Reads the column's bytes and opens them by type.
  Result<DynamicColumn> open() const;

 private:
  FileSlice file_slice_;
  ColumnType column_type_;
  uint32_t format_version_;
};

}  // namespace quillon
