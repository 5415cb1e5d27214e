/*
 * Chooses the merged column's cardinality up front and leaves the rows and start offsets to
 * closures that go through the inputs again on each walk. A stacked plan shifts the rows of each
 * input by the rows before it, while a shuffled plan looks up the source of each output row. Both
 * come down to one stream of (output row, value count) pairs that skips rows without values. The
 * row sequence keeps the first half of each pair and the start offsets sum the second, so the two
 * stay in step.
 */
#include "engine/columnar/column_index_merge.h"

#include <algorithm>
#include <functional>

#include "engine/common/panic.h"

namespace quillon {

namespace {

// Separates the multivalued versions because their start offsets are keyed differently: slot k
// belongs to the k-th row with values in V2, but to row k itself in V1.
enum class Form { kEmpty, kFull, kOptional, kMultivaluedV1, kMultivaluedV2 };

// Emptiness is asked first: an empty index with documents reports optional cardinality and would
// otherwise be walked as an optional index.
Form form_of(const ColumnIndex& index) {
  if (index.is_empty()) return Form::kEmpty;
  switch (index.cardinality()) {
    case ColumnCardinality::kFull:
      return Form::kFull;
    case ColumnCardinality::kOptional:
      return Form::kOptional;
    case ColumnCardinality::kMultivalued:
      return index.optional_index() != nullptr ? Form::kMultivaluedV2 : Form::kMultivaluedV1;
  }
  return Form::kFull;
}

// A row without values yields {0, 0} and so counts 0; the comparison also keeps a reversed range
// from wrapping the unsigned subtraction.
uint32_t value_count(const ColumnIndex& index, uint32_t row) {
  const RowRange range = index.value_row_ids(row);
  return range.end > range.start ? range.end - range.start : 0;
}

// start[k + 1] - start[k], 0 where offsets fall back.
uint32_t start_offset_gap(const ColumnValues<uint64_t>& starts, uint32_t k) {
  // Slot k + 1 is read too, so k must stay below the number of offsets minus one. Offsets 5 then 3
  // give 0 here, where a plain subtraction would wrap to a huge count.
  const uint64_t s = starts.get_val(k);
  const uint64_t e = starts.get_val(k + 1);
  return e > s ? static_cast<uint32_t>(e - s) : 0;
}

// The ordinal is checked at lookup, so a bad one panics while a sequence is being walked, not
// inside merge_indexes. A merge that comes out full does no lookups.
const ColumnIndex& index_of_source(const std::vector<ColumnIndex>& indexes, const SourceRow& source) {
  if (source.segment_ordinal >= indexes.size()) {
    panic("index out of bounds: the len is " + std::to_string(indexes.size()) + " but the index is " +
          std::to_string(source.segment_ordinal));
  }
  return indexes[source.segment_ordinal];
}

// row_ends is indexed by input position in offset_of and stacked_value_rows, so it needs one entry
// per input.
void check_stacked_inputs(const std::vector<ColumnIndex>& indexes, const MergeRowPlan::Stacked& plan) {
  if (indexes.size() != plan.row_ends.size()) {
    panic("assertion failed: `(left == right)` column indexes and stacked inputs");
  }
}

// shuffled_cardinality reads live_rows at each input's position, which is why the sizes must match
// before it runs.
void check_shuffled_inputs(const std::vector<ColumnIndex>& indexes, const MergeRowPlan::Shuffled& plan) {
  if (indexes.size() != plan.live_rows.size()) {
    panic("assertion failed: `(left == right)` column indexes and live row sets");
  }
}

// The enum values rise with generality (0 full, 1 optional, 2 multivalued), so the maximum over
// the inputs is the narrowest cardinality that fits them all.
ColumnCardinality rank_to_cardinality(int rank) { return static_cast<ColumnCardinality>(rank); }

// Every row is kept, so the inputs' own cardinalities decide: full (0) next to an empty input with
// rows (1) gives optional, and no inputs at all give full.
ColumnCardinality stacked_cardinality(const std::vector<ColumnIndex>& indexes) {
  int rank = 0;
  for (const ColumnIndex& index : indexes) rank = std::max(rank, static_cast<int>(index.cardinality()));
  return rank_to_cardinality(rank);
}

// With deletions an input counts by what its live rows hold: the walk stops
// as soon as a row settles the input at the highest rank it can reach.
ColumnCardinality shuffled_cardinality(const std::vector<ColumnIndex>& indexes, const MergeRowPlan::Shuffled& plan) {
  int rank = 0;
  for (size_t i = 0; i < indexes.size(); ++i) {
    const ColumnIndex& index = indexes[i];
    // The highest rank this input can reach; deletions can only lower it.
    const int form_rank = static_cast<int>(index.cardinality());
    const std::optional<BitSet>& live = plan.live_rows[i];
    // Without deletions the form is taken at its word and no row is read, so a multivalued input
    // stays multivalued even if each row holds one value.
    if (!live) {
      if (index.cardinality() == ColumnCardinality::kMultivalued) return ColumnCardinality::kMultivalued;
      rank = std::max(rank, form_rank);
      continue;
    }
    if (form_rank == 0) continue;  // full, or empty without rows
    // Stays 0 when no row is live, so a fully deleted input does not widen the result.
    int input_rank = 0;
    BitSetIter it = live->iter();
    while (const std::optional<uint32_t> row = it.next()) {
      const uint32_t count = value_count(index, *row);
      // A missing value needs optional (1), a single value fits full (0), several need multivalued
      // (2). Live counts 1, 0, 2 score 0, 1, 2 and settle at 2.
      const int score = count == 0 ? 1 : count == 1 ? 0 : 2;
      input_rank = std::max(input_rank, score);
      if (input_rank >= form_rank) break;
    }
    if (input_rank == 2) return ColumnCardinality::kMultivalued;
    rank = std::max(rank, input_rank);
  }
  return rank_to_cardinality(rank);
}

// The output row of input i's row 0: with row_ends {3, 5}, input 0 starts at 0 and input 1 at 3.
uint32_t offset_of(const MergeRowPlan::Stacked& plan, size_t i) { return i == 0 ? 0 : plan.row_ends[i - 1]; }

// Every output row with values of a stacked multivalued merge, with its
// value count. Rows and start offsets both come from this one walk, so they
// cannot disagree.
void stacked_value_rows(const std::vector<ColumnIndex>& indexes, const MergeRowPlan::Stacked& plan,
                        const std::function<void(uint32_t row, uint32_t count)>& visit) {
  for (size_t i = 0; i < indexes.size(); ++i) {
    const ColumnIndex& index = indexes[i];
    const uint32_t offset = offset_of(plan, i);
    switch (form_of(index)) {
      case Form::kEmpty:
        // Nothing is visited, yet the rows still take up output numbers, because the next input's
        // offset comes from row_ends.
        break;
      case Form::kFull:
        // A full index holds no row count of its own, so the plan bounds its rows.
        for (uint32_t row = offset; row < plan.row_ends[i]; ++row) visit(row, 1);
        break;
      case Form::kOptional: {
        const OptionalIndex& optional = *index.optional_index();
        OptionalIndexSelectCursor cursor = optional.select_cursor();
        for (uint32_t k = 0; k < optional.num_non_null_rows(); ++k) visit(offset + cursor.select(k), 1);
        break;
      }
      case Form::kMultivaluedV2: {
        const OptionalIndex& optional = *index.optional_index();
        const ColumnValues<uint64_t>& starts = *index.start_index();
        OptionalIndexSelectCursor cursor = optional.select_cursor();
        for (uint32_t k = 0; k < optional.num_non_null_rows(); ++k) {
          const uint32_t row = cursor.select(k);
          // The k-th value row pairs with the k-th gap: counts {2, 0, 1} are stored as rows 0, 2
          // and offsets 0, 2, 3, giving (0, 2) and (2, 1).
          const uint32_t count = start_offset_gap(starts, k);
          if (count > 0) visit(offset + row, count);
        }
        break;
      }
      case Form::kMultivaluedV1: {
        const ColumnValues<uint64_t>& starts = *index.start_index();
        // One offset per row plus the total: counts {2, 0, 1} are stored as 0, 2, 2, 3, so four
        // offsets mean three rows.
        const uint32_t num_slots = starts.num_vals() - 1;
        for (uint32_t row = 0; row < num_slots; ++row) {
          const uint32_t count = start_offset_gap(starts, row);
          if (count > 0) visit(offset + row, count);
        }
        break;
      }
    }
  }
}

// The non-null rows of a stacked optional merge: the same walk, which a
// multivalued input cannot take part in.
void stacked_optional_rows(const std::vector<ColumnIndex>& indexes, const MergeRowPlan::Stacked& plan,
                           const std::function<void(uint32_t)>& visit) {
  // Runs before the first visit, so a consumer gets no partial sequence ahead of the panic.
  for (const ColumnIndex& index : indexes) {
    const Form form = form_of(index);
    if (form == Form::kMultivaluedV1 || form == Form::kMultivaluedV2) {
      panic("No multivalued index is allowed when stacking column index");
    }
  }
  stacked_value_rows(indexes, plan, [&visit](uint32_t row, uint32_t) { visit(row); });
}

void shuffled_value_rows(const std::vector<ColumnIndex>& indexes, const MergeRowPlan::Shuffled& plan,
                         const std::function<void(uint32_t row, uint32_t count)>& visit) {
  // The position k is the output row, so visited rows ascend whatever order the sources come in.
  for (size_t k = 0; k < plan.source_rows.size(); ++k) {
    const SourceRow& source = plan.source_rows[k];
    const uint32_t count = value_count(index_of_source(indexes, source), source.row);
    if (count > 0) visit(static_cast<uint32_t>(k), count);
  }
}

}  // namespace

uint32_t MergeRowPlan::num_rows() const {
  if (const Stacked* stacked = as_stacked()) return stacked->row_ends.empty() ? 0 : stacked->row_ends.back();
  return static_cast<uint32_t>(as_shuffled()->source_rows.size());
}

namespace column_index {

MergedColumnIndex merge_indexes(const std::vector<ColumnIndex>& indexes, const MergeRowPlan& plan) {
  const uint32_t num_rows = plan.num_rows();
  // The closures run after this function has returned, so they copy pointers to the caller's
  // objects rather than refer to the parameters.
  const std::vector<ColumnIndex>* inputs = &indexes;
  if (const MergeRowPlan::Stacked* stacked = plan.as_stacked()) {
    check_stacked_inputs(indexes, *stacked);
    // Each case returns, so the code after this branch handles only shuffled plans and
    // as_shuffled() is not null there.
    switch (stacked_cardinality(indexes)) {
      case ColumnCardinality::kFull:
        return {MergedColumnIndex::Full{}};
      case ColumnCardinality::kOptional:
        return {MergedColumnIndex::Optional{
            num_rows, [inputs, stacked](const std::function<void(uint32_t)>& visit) {
              stacked_optional_rows(*inputs, *stacked, visit);
            }}};
      case ColumnCardinality::kMultivalued:
        return {MergedColumnIndex::Multivalued{
            num_rows,
            [inputs, stacked](const std::function<void(uint32_t)>& visit) {
              stacked_value_rows(*inputs, *stacked, [&](uint32_t row, uint32_t) { visit(row); });
            },
            [inputs, stacked](const std::function<void(uint32_t)>& visit) {
              // The total lives inside the walk, so a second walk starts from 0 again. Counts 2, 1
              // produce 0, 2, 3: one more offset than there are rows.
              uint32_t total = 0;
              visit(total);
              stacked_value_rows(*inputs, *stacked, [&](uint32_t, uint32_t count) {
                total += count;
                visit(total);
              });
            }}};
    }
  }
  const MergeRowPlan::Shuffled* shuffled = plan.as_shuffled();
  check_shuffled_inputs(indexes, *shuffled);
  // This may scan live rows right away, unlike the sequences below, which do no work until walked.
  const ColumnCardinality cardinality = shuffled_cardinality(indexes, *shuffled);
  if (cardinality == ColumnCardinality::kFull) return {MergedColumnIndex::Full{}};
  U32Iterable rows = [inputs, shuffled](const std::function<void(uint32_t)>& visit) {
    shuffled_value_rows(*inputs, *shuffled, [&](uint32_t row, uint32_t) { visit(row); });
  };
  if (cardinality == ColumnCardinality::kOptional) {
    return {MergedColumnIndex::Optional{num_rows, std::move(rows)}};
  }
  return {MergedColumnIndex::Multivalued{num_rows, std::move(rows),
                                         [inputs, shuffled](const std::function<void(uint32_t)>& visit) {
                                           uint32_t total = 0;
                                           visit(total);
                                           shuffled_value_rows(*inputs, *shuffled, [&](uint32_t, uint32_t count) {
                                             total += count;
                                             visit(total);
                                           });
                                         }}};
}

}  // namespace column_index

}  // namespace quillon
