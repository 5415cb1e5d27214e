// Merging the column indexes of several segments into the index of the
// merged column.
//
// The merged index is never materialised: its rows and start offsets are
// re-iterable sequences computed on demand from the input indexes and the
// merge plan, so a column of any size is merged in constant memory. The
// sequences borrow the input indexes and the plan; both must outlive them.
//
// Thread safety: a merged index is used by the one merging thread; the input
// indexes and live-row sets are only read.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine/columnar/column_index.h"
#include "engine/common/bitset.h"

namespace quillon {

// Where an output row comes from.
struct SourceRow {
  uint32_t segment_ordinal = 0;
  uint32_t row = 0;

  friend bool operator==(const SourceRow&, const SourceRow&) = default;
};

// How the rows of a merged segment arise from the rows of its inputs.
struct MergeRowPlan {
  // Input after input, every row kept: row_ends[i] is the number of rows of
  // inputs 0 to i.
  struct Stacked {
    std::vector<uint32_t> row_ends;
  };
  // One source row per output row, in output order; per input its live rows,
  // none for an input without deletions.
  struct Shuffled {
    std::vector<SourceRow> source_rows;
    std::vector<std::optional<BitSet>> live_rows;
  };

  std::variant<Stacked, Shuffled> value;

  static MergeRowPlan stacked(std::vector<uint32_t> row_ends) { return {Stacked{std::move(row_ends)}}; }
  static MergeRowPlan shuffled(std::vector<SourceRow> source_rows, std::vector<std::optional<BitSet>> live_rows) {
    return {Shuffled{std::move(source_rows), std::move(live_rows)}};
  }

  const Stacked* as_stacked() const { return std::get_if<Stacked>(&value); }
  const Shuffled* as_shuffled() const { return std::get_if<Shuffled>(&value); }
  // The row count of the merged segment.
  uint32_t num_rows() const;
};

struct MergedColumnIndex {
  struct Full {};
  struct Optional {
    uint32_t num_rows = 0;
    U32Iterable non_null_rows;  // strictly ascending output rows
  };
  struct Multivalued {
    uint32_t num_rows = 0;
    U32Iterable value_rows;     // strictly ascending output rows with values
    U32Iterable start_offsets;  // 0, then the running value count after each value row
  };

  std::variant<Full, Optional, Multivalued> value;

  ColumnCardinality cardinality() const { return static_cast<ColumnCardinality>(value.index()); }
};

namespace column_index {

// One index per input, in input order (ColumnIndex::empty(rows) where an
// input lacks the column). A plan that does not fit the inputs (a segment
// ordinal beyond them, a stacked plan with another input count) is a broken
// invariant and panics.
MergedColumnIndex merge_indexes(const std::vector<ColumnIndex>& indexes, const MergeRowPlan& plan);

}  // namespace column_index

}  // namespace quillon
