// Writing a str or bytes column: its distinct terms as a sorted string table
// (the dictionary) followed by the column of term ordinals.
//
// Layout: dictionary (D bytes) | column index (C bytes) | ordinal values
// (codec byte and data, bitpacked or blockwise linear) | u32 C | u32 D, all
// little-endian. Everything after the dictionary up to the last four bytes is
// laid out like a numerical column, so a reader opens it as a u64 column.
//
// While recording, terms get ids in order of first appearance; here the terms
// are sorted by bytes and every logged id is replaced by the term's rank.
//
// Thread safety: a call uses its buffers exclusively.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/columnar/column_index.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"

namespace quillon {

// One distinct term of a column with the id it was given when first recorded.
struct DictionaryTerm {
  std::span<const uint8_t> bytes;
  uint32_t term_id = 0;
};

// One decoded entry of a str or bytes column's log: the start of a row, or
// a term id recorded for the current row.
struct TermIdOperation {
  enum class Kind : uint8_t { kNewRow, kValue };
  Kind kind = Kind::kValue;
  uint32_t id = 0;  // row id or term id

  static TermIdOperation new_row(uint32_t row) { return {Kind::kNewRow, row}; }
  static TermIdOperation value(uint32_t term_id) { return {Kind::kValue, term_id}; }
};

// Buffers reused from column to column; cleared before use.
struct DictionaryColumnBuffers {
  std::vector<uint64_t> values;
  std::vector<uint32_t> optional_rows;
  MultivaluedIndexBuilder multivalued;
};

namespace dictionary_column {

// Appends the whole column to `out`. `terms` holds each distinct term once
// (the sort order of the slice does not matter and it is not changed); every
// logged term id must be below terms.size() (panics otherwise).
// `sort_values_within_row` sorts the ordinals of each row of a multivalued
// column (facets). Errors are those of the value writer.
Result<void, IoError> serialize_dictionary_column(ColumnCardinality cardinality, uint32_t num_rows,
                                                  bool sort_values_within_row,
                                                  std::span<const DictionaryTerm> terms,
                                                  std::span<const TermIdOperation> operations,
                                                  DictionaryColumnBuffers& buffers,
                                                  std::vector<uint8_t>& out);

}  // namespace dictionary_column

}  // namespace quillon
