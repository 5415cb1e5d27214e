/*
 * Turns the readers' alive documents into one address list indexed by new doc id, then derives
 * from it the row plan and the old-to-new id mapping. Inputs are matched by position throughout,
 * so the row counts passed in must follow the reader list. into_row_plan empties the address list
 * on both of its paths, so a DocIdRemap has to be built before the order is moved into it.
 */
#include "engine/indexer/merged_doc_order.h"

#include <utility>

#include "engine/common/panic.h"

namespace quillon {

MergedDocOrder merged_doc_order(const std::vector<SegmentReader>& readers) {
  MergedDocOrder order;
  uint64_t total = 0;
  for (const SegmentReader& reader : readers) total += reader.num_docs();
  order.old_doc_addresses.reserve(total);
  order.input_alive_bitsets.reserve(readers.size());
  for (uint32_t segment_ord = 0; segment_ord < readers.size(); ++segment_ord) {
    const SegmentReader& reader = readers[segment_ord];
    DocIdIter alive = reader.alive_doc_ids();
    while (const std::optional<uint32_t> doc = alive.next()) order.old_doc_addresses.push_back({segment_ord, *doc});
    // The flag compares counts rather than testing for an alive set, so an input whose alive set
    // excludes nothing leaves it false.
    order.with_deletes = order.with_deletes || reader.max_doc() != reader.num_docs();
    order.input_alive_bitsets.push_back(reader.alive_bitset());
  }
  return order;
}

MergeRowPlan into_row_plan(MergedDocOrder&& order, const std::vector<uint32_t>& input_max_docs) {
  if (input_max_docs.size() != order.input_alive_bitsets.size()) panic("assertion failed: one row count per input");
  if (!order.with_deletes) {
    // Swapping with a temporary releases the memory, whereas clear() would keep the capacity.
    std::vector<DocAddress>().swap(order.old_doc_addresses);
    std::vector<uint32_t> row_ends;
    row_ends.reserve(input_max_docs.size());
    // Without deletes every input's rows are live, so the sum is the merged
    // document count, below 2^31.
    uint32_t total = 0;
    // Each entry is the end of an input's rows: counts 3 and 4 give 3 and 7.
    for (const uint32_t rows : input_max_docs) row_ends.push_back(total += rows);
    return MergeRowPlan::stacked(std::move(row_ends));
  }
  std::vector<SourceRow> source_rows;
  source_rows.reserve(order.old_doc_addresses.size());
  for (const DocAddress& address : order.old_doc_addresses) source_rows.push_back({address.segment_ord, address.doc_id});
  std::vector<DocAddress>().swap(order.old_doc_addresses);
  std::vector<std::optional<BitSet>> live_rows;
  live_rows.reserve(order.input_alive_bitsets.size());
  for (size_t i = 0; i < order.input_alive_bitsets.size(); ++i) {
    const std::optional<AliveBitSet>& alive = order.input_alive_bitsets[i];
    if (!alive) {
      // The empty entry keeps live_rows aligned with the input positions.
      live_rows.emplace_back();
      continue;
    }
    BitSet live = BitSet::with_max_value_and_full(input_max_docs[i]);
    live.intersect_update(alive->bitset());
    live_rows.emplace_back(std::move(live));
  }
  return MergeRowPlan::shuffled(std::move(source_rows), std::move(live_rows));
}

DocIdRemap DocIdRemap::build(const MergedDocOrder& order, const std::vector<uint32_t>& input_max_docs) {
  if (input_max_docs.size() != order.input_alive_bitsets.size()) panic("assertion failed: one row count per input");
  DocIdRemap remap;
  remap.inputs_.resize(input_max_docs.size());
  // The first new id of each input: its documents follow those of the
  // inputs before it.
  std::vector<uint32_t> first_new_ids(input_max_docs.size() + 1, 0);
  // Counts go one slot up so that the running sum below turns them into starts: 3 and 2 live
  // documents give {0, 3, 2}, then {0, 3, 5}.
  for (const DocAddress& address : order.old_doc_addresses) ++first_new_ids[address.segment_ord + 1];
  for (size_t i = 0; i < input_max_docs.size(); ++i) {
    first_new_ids[i + 1] += first_new_ids[i];
    Input& input = remap.inputs_[i];
    input.first_new_id = first_new_ids[i];
    // Documents absent from the address list are never overwritten below and so stay kDeleted.
    if (order.input_alive_bitsets[i]) input.table.assign(input_max_docs[i], kDeleted);
  }
  for (uint32_t new_id = 0; new_id < order.old_doc_addresses.size(); ++new_id) {
    const DocAddress& address = order.old_doc_addresses[new_id];
    Input& input = remap.inputs_[address.segment_ord];
    if (!input.table.empty()) input.table[address.doc_id] = new_id;
  }
  return remap;
}

}  // namespace quillon
