// MergedDocOrder: the order of the documents of a merged segment, shared by
// all of its components (field norms, postings, stored documents, fast-field
// rows).
//
// The new doc ids are the live documents of input 0 in increasing old doc
// id, then those of input 1, and so on: documents keep their relative order,
// and input k's documents start at the sum of the live counts of inputs 0 to
// k - 1. From the order come the two views the component merges need: the
// new id of an old document (DocIdRemap, for postings) and the row plan of
// the column store (MergeRowPlan, for the ".fast" file).
//
// Component `indexer`; includes the reader component (segment readers and
// their alive sets) and the column store's merge plan.
//
// Thread safety: plain values, built and used by the one merge thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/columnar/column_index_merge.h"
#include "engine/index/doc_address.h"
#include "engine/reader/alive_bitset.h"
#include "engine/reader/segment_reader.h"

namespace quillon {

struct MergedDocOrder {
  // Indexed by new doc id: where the document comes from (the input's
  // position in the merger's reader list, its doc id there).
  std::vector<DocAddress> old_doc_addresses;
  // Whether any input has a deleted document.
  bool with_deletes = false;
  // Per input, its alive set (shared with the reader), none without one.
  std::vector<std::optional<AliveBitSet>> input_alive_bitsets;
};

// The order of the live documents of `readers`, inputs in list order.
MergedDocOrder merged_doc_order(const std::vector<SegmentReader>& readers);

// The column store's view of the order: inputs stacked unchanged when no
// input has deletes (`input_max_docs` gives their row counts), otherwise one
// source row per new document and each input's live rows. Consumes the
// order's address list.
MergeRowPlan into_row_plan(MergedDocOrder&& order, const std::vector<uint32_t>& input_max_docs);

// The new doc id of every old document of the inputs. Inputs without an
// alive set map by offset; the others through a table of one u32 per old
// document.
class DocIdRemap {
 public:
  // `input_max_docs`: the document count of every input, deleted documents
  // included.
  static DocIdRemap build(const MergedDocOrder& order, const std::vector<uint32_t>& input_max_docs);

  // The new id of document `doc` of input `segment_ord`; none when it is
  // deleted. REQUIRES: segment_ord names an input and doc is below its
  // document count (callers check ids read from files first).
  std::optional<uint32_t> new_doc_id(uint32_t segment_ord, uint32_t doc) const {
    const Input& input = inputs_[segment_ord];
    if (input.table.empty()) return input.first_new_id + doc;
    const uint32_t mapped = input.table[doc];
    if (mapped == kDeleted) return std::nullopt;
    return mapped;
  }

 private:
  static constexpr uint32_t kDeleted = UINT32_MAX;

  struct Input {
    // The new id of the input's document 0, for inputs without an alive set.
    uint32_t first_new_id = 0;
    // Per old doc id its new id or kDeleted; empty without an alive set.
    std::vector<uint32_t> table;
  };

  std::vector<Input> inputs_;
};

}  // namespace quillon
