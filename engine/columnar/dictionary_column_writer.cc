/*
 * Builds the bytes of one dictionary-encoded column in stages. The terms are sorted and written to
 * a string table, and the same loop notes each term's rank in `remap`, indexed by term id. The log
 * is then replayed, turning term ids into ranks and, depending on the cardinality, row marks into
 * the input of a column index. The order matters: the replay needs a filled `remap`, and the
 * trailer needs the lengths of the table and the index.
 */
#include "engine/columnar/dictionary_column_writer.h"

#include <algorithm>
#include <memory>
#include <string>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"
#include "engine/sstable/sstable_writer.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

namespace {

// Unsigned byte order, with a prefix before its extensions: "a" < "ab" < "b", and the empty term
// comes first.
bool bytes_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// An id beyond the term count means the dictionary and its log disagree: a
// broken writer, not damaged input.
void check_term_id(const std::vector<uint32_t>& remap, uint32_t term_id) {
  if (term_id >= remap.size()) {
    panic("index out of bounds: the len is " + std::to_string(remap.size()) + " but the index is " +
          std::to_string(term_id));
  }
}

uint64_t ordinal_of(const std::vector<uint32_t>& remap, uint32_t term_id) {
  check_term_id(remap, term_id);
  return remap[term_id];
}

}  // namespace

namespace dictionary_column {

// The table is built in a buffer of its own, so an error there leaves `out` as it was. An error
// from the index or the values returns with the dictionary already appended.
Result<void, IoError> serialize_dictionary_column(ColumnCardinality cardinality, uint32_t num_rows,
                                                  bool sort_values_within_row,
                                                  std::span<const DictionaryTerm> terms,
                                                  std::span<const TermIdOperation> operations,
                                                  DictionaryColumnBuffers& buffers,
                                                  std::vector<uint8_t>& out) {
  // Sorted as views into the caller's terms: no term bytes are copied.
  std::vector<const DictionaryTerm*> sorted;
  sorted.reserve(terms.size());
  for (const DictionaryTerm& t : terms) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(),
            [](const DictionaryTerm* a, const DictionaryTerm* b) { return bytes_less(a->bytes, b->bytes); });

  std::vector<uint32_t> remap(terms.size(), 0);
  // Shared with the writer, so the bytes can still be read here once the writer is gone.
  auto table = std::make_shared<std::vector<uint8_t>>();
  {
    VoidSSTableWriter writer{WritePtr(std::make_unique<VecWriter>(table))};
    for (uint32_t i = 0; i < sorted.size(); ++i) {
      QUILLON_TRY(writer.insert(sorted[i]->bytes));
      // The id comes from the caller's term, not from the loop, so it is checked before it is used
      // as an index. With "x" as id 0 and "a" as id 1, the loop leaves `remap` as [1, 0].
      check_term_id(remap, sorted[i]->term_id);
      remap[sorted[i]->term_id] = i;
    }
    QUILLON_TRY_ASSIGN(WritePtr finished, std::move(writer).finish());
    QUILLON_TRY(finished.flush());
  }
  const auto dictionary_len = static_cast<uint32_t>(table->size());
  out.insert(out.end(), table->begin(), table->end());

  std::vector<uint64_t>& values = buffers.values;
  values.clear();
  ColumnIndexInput index_input = FullIndexInput{};
  switch (cardinality) {
    // Row marks are skipped, since a full index input carries no row data. Values are stored in
    // log order.
    case ColumnCardinality::kFull:
      for (const TermIdOperation& op : operations) {
        if (op.kind == TermIdOperation::Kind::kValue) values.push_back(ordinal_of(remap, op.id));
      }
      break;
    // The n-th row pushed belongs to the n-th value, so this relies on the log having exactly one
    // value after each row mark.
    case ColumnCardinality::kOptional: {
      std::vector<uint32_t>& rows = buffers.optional_rows;
      rows.clear();
      for (const TermIdOperation& op : operations) {
        if (op.kind == TermIdOperation::Kind::kNewRow) {
          rows.push_back(op.id);
        } else {
          values.push_back(ordinal_of(remap, op.id));
        }
      }
      index_input = OptionalIndexInput{rows, num_rows};
      break;
    }
    case ColumnCardinality::kMultivalued: {
      MultivaluedIndexBuilder& builder = buffers.multivalued;
      builder.value_rows.clear();
      builder.start_offsets.clear();
      builder.num_values = 0;
      uint32_t current_row = 0;
      bool row_has_value = false;
      for (const TermIdOperation& op : operations) {
        if (op.kind == TermIdOperation::Kind::kNewRow) {
          current_row = op.id;
          row_has_value = false;
          continue;
        }
        // A row is entered only at its first value, so a mark without values adds nothing. The
        // offset is taken before the count grows and thus points at that value: rows 0, 2 and 3
        // with 3, 2 and 1 values give the offsets 0, 3, 5.
        if (!row_has_value) {
          row_has_value = true;
          builder.value_rows.push_back(current_row);
          builder.start_offsets.push_back(builder.num_values);
        }
        ++builder.num_values;
        values.push_back(ordinal_of(remap, op.id));
      }
      MultivaluedIndexInput multi = multivalued_index::finish_start_offsets(builder, num_rows);
      if (sort_values_within_row) {
        const auto starts = multi.start_offsets;
        // Neighbouring offsets bound one row's values. Sorting inside those bounds leaves the
        // offsets valid, and writing the test as `i + 1 < size` avoids wrapping below zero when
        // there are no offsets.
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
          if (starts[i + 1] - starts[i] > 1) {
            std::sort(values.begin() + starts[i], values.begin() + starts[i + 1]);
          }
        }
      }
      index_input = multi;
      break;
    }
  }

  QUILLON_TRY_ASSIGN(uint32_t index_len, column_index::serialize_column_index(index_input, out));
  QUILLON_TRY(column_values::serialize_u64_based_column_values(iterable_of(values), kColumnValuesCodecs, out));
  // The dictionary length goes last, so a reader can find it at the very end and cut off the
  // dictionary first.
  put_u32_le(out, index_len);
  put_u32_le(out, dictionary_len);
  return {};
}

}  // namespace dictionary_column

}  // namespace quillon
