/*
 * Replays queued delete operations on a segment, turning each match into a cleared bit of its
 * alive set. Both entry points use run_operations, which takes operations from the cursor up to a
 * stamp bound, runs each as a term query and hands the matches to mark_deleted_docs. apply_deletes
 * passes document stamps, so later documents survive, and returns the set. advance_deletes passes
 * none, merges the result with deletes already known, and writes a file if the count grew.
 */
#include "engine/indexer/apply_deletes.h"

#include <algorithm>
#include <vector>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"
#include "engine/query/scoring.h"
#include "engine/query/term_query.h"
#include "engine/query/weight.h"
#include "engine/reader/segment_reader.h"

namespace quillon::index_writer {

namespace {

// Clears the bits of `docs`, skipping documents stamped at or after the
// operation when stamps are given. True when a bit was cleared or was
// already clear (the operation matched something).
void mark_deleted_docs(std::span<const DocId> docs, BitSet& alive, std::span<const Opstamp> doc_opstamps,
                       Opstamp operation_stamp, bool& changed) {
  for (const DocId doc : docs) {
    if (doc >= alive.max_value()) panic("a delete matched a document beyond its segment");
    if (!doc_opstamps.empty()) {
      if (doc >= doc_opstamps.size()) panic("a delete matched a document beyond its segment");
      // An equal stamp also spares the document: with stamps 10, 11 and 12, an operation stamped
      // 11 removes only the first.
      if (doc_opstamps[doc] >= operation_stamp) continue;
    }
    alive.remove(doc);
    changed = true;
  }
}

// Runs the operations after `cursor` stamped at most `bound` over `reader`.
Result<void> run_operations(const SegmentReader& reader, DeleteCursor& cursor, Opstamp bound,
                            std::span<const Opstamp> doc_opstamps, BitSet& alive, bool& changed) {
  while (const std::optional<Opstamp> stamp = cursor.get_opstamp()) {
    // The cursor stays on this operation, so a later call with a higher bound starts with it.
    if (*stamp > bound) break;
    const DeleteOperation operation = *cursor.get();
    // The same target IndexWriter::delete_term checked the term with.
    const TermQuery query(operation.term, IndexRecordOption::kBasic);
    QUILLON_TRY_ASSIGN(const std::unique_ptr<Weight> target, query.weight(ScoringMode::disabled(reader.schema())));
    QUILLON_TRY(target->for_each_no_score(reader, [&](std::span<const DocId> docs) {
      mark_deleted_docs(docs, alive, doc_opstamps, *stamp, changed);
    }));
    // Reached only after the query succeeded; on an error the cursor still points at the operation
    // that failed.
    cursor.advance();
  }
  return {};
}

}  // namespace

Result<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                            std::span<const Opstamp> doc_opstamps) {
  // Tested before the stamps, so an empty list of stamps is accepted while nothing is queued, and
  // the segment need not be opened.
  if (!cursor.get_opstamp()) return std::optional<BitSet>();
  if (doc_opstamps.empty()) panic("Empty DocOpstamp is forbidden");
  // An operation above the newest stamp is left for advance_deletes, which can apply it without
  // comparing stamps.
  const Opstamp newest = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  QUILLON_TRY_ASSIGN(const SegmentReader reader, SegmentReader::open(segment));
  BitSet alive = BitSet::with_max_value_and_full(segment.meta().max_doc());
  bool changed = false;
  QUILLON_TRY(run_operations(reader, cursor, newest, doc_opstamps, alive, changed));
  if (!changed) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

Result<void> advance_deletes(const Index& index, SegmentEntry& entry, Opstamp target) {
  if (entry.meta.delete_opstamp() == target) return {};
  // An in-memory set must go on even with no operation queued, because its deletes may not be in
  // any file yet.
  if (!entry.alive_bitset && !entry.delete_cursor.get_opstamp()) return {};
  const Segment segment(index, entry.meta);
  QUILLON_TRY_ASSIGN(const SegmentReader reader, SegmentReader::open(segment));
  BitSet alive = entry.alive_bitset ? *entry.alive_bitset : BitSet::with_max_value_and_full(reader.max_doc());
  const uint32_t deleted_before = entry.meta.num_deleted_docs();
  bool changed = false;
  QUILLON_TRY(run_operations(reader, entry.delete_cursor, target, {}, alive, changed));
  // A document stays alive only if both sets have it. This brings in the deletes of the segment's
  // earlier file, which the entry's in-memory set may lack.
  if (reader.alive_bitset()) alive.intersect_update(reader.alive_bitset()->bitset());
  const uint32_t deleted = reader.max_doc() - static_cast<uint32_t>(alive.len());
  // Without growth the old meta stays, and with it the old stamp and file, even if operations were
  // applied.
  if (deleted <= deleted_before) return {};

  const SegmentMeta meta = entry.meta.with_delete_meta(deleted, target);
  Segment with_deletes(index, meta);
  QUILLON_TRY_ASSIGN(WritePtr write, with_deletes.open_write(SegmentComponent::kDelete));
  std::vector<uint8_t> body;
  put_u32_le(body, reader.max_doc());
  alive.serialize_words(body);
  QUILLON_TRY(io_result(write.write_all(body)));
  QUILLON_TRY(io_result(write.terminate()));
  // Assigned only once the file is complete, so a failed write leaves the entry's meta naming the
  // previous file.
  entry.meta = meta;
  return {};
}

}  // namespace quillon::index_writer
