// Merging the ".fast" files of several segments into the file of the merged
// segment.
//
// Columns are grouped by name and type category over all inputs; a group
// whose columns hold no value any more after the merge is dropped (unless the
// schema requires it), numerical columns of different types are converted
// to one type, and each column's index, values and (for str and bytes
// columns) dictionary are merged in the row order of the plan. The merged
// file has exactly the layout of a file written fresh, column-key table and
// trailer included.
//
// Values are never gathered: each merged sequence is recomputed from the
// input columns, once to choose the codec and once to write, and the bytes
// go to the output as they are made, kMergeSpillBytes at a time, so the
// merge's memory does not grow with its largest column. What it holds per
// column is one remap table per input for a dictionary (8 bytes per input
// term), under deletions one bit per input term, the distinct values of an
// IP address column, and the block table of a blockwise linear column.
//
// Inputs are files on disk: damage that the opened columns do not already
// refuse (rows that disagree with the segment, start offsets that fall back,
// term ordinals beyond their dictionary, dictionaries out of order) is a
// DataCorruption error, never a crash. A plan that does not fit its inputs is
// a broken invariant and panics.
//
// Thread safety: runs on the merging thread; the inputs are only read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/columnar/byte_sink.h"
#include "engine/columnar/column.h"
#include "engine/columnar/column_index_merge.h"
#include "engine/columnar/column_type.h"
#include "engine/columnar/column_values.h"
#include "engine/columnar/columnar_reader.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

// Per input, the new ordinal of each of its dictionary's terms (entries of
// dropped terms are 0 and never read).
struct OrdinalRemap {
  std::vector<std::vector<uint64_t>> tables;
  std::vector<uint64_t> declared_terms;

  // The table of the next input, whose dictionary declares `num_terms` terms
  // (0 for an input without the column). It grows as the terms are met
  // rather than trusting the declared count with an allocation.
  void add_input(uint64_t num_terms) {
    tables.emplace_back().reserve(std::min<uint64_t>(num_terms, uint64_t{1} << 16));
    declared_terms.push_back(num_terms);
  }
};

namespace columnar_merge {

// The bytes the merge gathers before it hands them to the output.
inline constexpr size_t kMergeSpillBytes = 64 * 1024;

// Appends the column index (cardinality byte and body) and returns its
// length. Rows that do not strictly ascend below num_rows can only come from
// damaged inputs: an invalid-data error.
Result<uint32_t, IoError> serialize_merged_column_index(const MergedColumnIndex& index, ByteSink& out);

// Appends a value section for `values` (walked twice), choosing among
// `candidates`, the earlier winning ties.
Result<void, IoError> serialize_merged_values(const U64Iterable& values, std::span<const ColumnCodecType> candidates,
                                              ByteSink& out);

// Whether `column` of input `input_ordinal` keeps a value once the plan's
// deletions are applied.
bool has_live_values(const DynamicColumn& column, size_t input_ordinal, const MergeRowPlan& plan);

// The one numerical type every given column converts to: I64 when all fit,
// else U64, else F64. Panics on a non-numerical column.
ColumnType merged_numerical_type(const std::vector<const DynamicColumn*>& columns);

// The type of a merged group: the required type, else the one type of its
// columns, else their merged numerical type. REQUIRES: a required type or at
// least one column.
ColumnType merged_type(const std::vector<std::optional<DynamicColumn>>& columns,
                       std::optional<ColumnType> required_type);

// `column` read as `merged_type`. Fails with an invalid-input I/O error: an
// empty message for an impossible numerical conversion, "Cannot coerce
// column of type `A` to `B`" otherwise.
Result<DynamicColumn> convert_column(const DynamicColumn& column, ColumnType merged_type);

// Writes the merged dictionary of str or bytes columns (nullptr where an
// input lacks the column) to `out`, fills `remap` (one table per input) and
// returns the dictionary's length. Stacked merges keep every term; with
// deletions, a term only deleted rows of inputs with deletions use is
// dropped.
Result<uint32_t> merge_dictionaries(const std::vector<const BytesColumn*>& columns, const MergeRowPlan& plan,
                                    OrdinalRemap& remap, ByteSink& out);

// Appends one merged column of `column_type`; `columns` holds per input its
// column converted to that type, or none.
Result<void> merge_column(ColumnType column_type, const std::vector<uint32_t>& rows_per_input,
                          const std::vector<std::optional<DynamicColumn>>& columns, const MergeRowPlan& plan,
                          ByteSink& out);

// Writes the whole columnar body of the merged segment to `output` (the
// caller terminates the file), handing it on `spill_bytes` at a time. Inputs
// are in the merger's segment order.
Result<void> merge_fast_fields(const std::vector<const ColumnarReader*>& inputs,
                               const std::vector<std::pair<std::string, ColumnType>>& required_columns,
                               const MergeRowPlan& plan, WritePtr& output, size_t spill_bytes = kMergeSpillBytes);

}  // namespace columnar_merge

}  // namespace quillon
