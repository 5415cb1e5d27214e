// IndexMerger: several segments of one index turned into one new segment.
//
//   IndexMerger merger = IndexMerger::open(index.schema(), segments).value();
//   SegmentSerializer out = SegmentSerializer::for_segment(merged).value();
//   uint32_t max_doc = merger.write(std::move(out)).value();
//
// Deleted documents are dropped and the live ones renumbered densely in the
// order of MergedDocOrder (input after input, old order kept). write() fills
// the six files of the new segment through the same SegmentSerializer a
// fresh segment is written with, in this order: field norms (copied byte for
// byte), postings field by field (terms of all inputs united, deleted
// documents left out, positions re-encoded), stored documents (whole blocks
// of inputs without deletes stacked unchanged, other documents copied and
// re-compressed), the ".fast" file (the column store's merge), then close.
//
// BM25 statistics. Each field's token total in the new segment is the
// inputs' stored totals for inputs without deletes. For an input with
// deletes it is counted: fields that record term frequencies sum the
// frequencies of the live documents in the pass that counts every term's
// live documents anyway (exact for text fields; a JSON field's values other
// than text count one per live document holding them). Fields without
// frequencies use their field norms (exact while the documents' lengths are
// at most 40) or, without field norms, the stored total scaled by the share
// of live documents.
//
// Inputs are files: every count, doc id, ordinal and row count read from
// them is checked against the segment before it is used, and a mismatch is
// DataCorruption, never a read outside the data.
//
// Component `indexer`. Includes the reader component (segment readers), the
// store, postings, field norms and the column store.
//
// A merge can be called off: with a cancel flag set, write() stops at its
// next check (between phases, terms and stored documents) with SystemError
// "Segment updater killed", leaving its files unfinished.
//
// Thread safety: a merger belongs to the one merge thread that opened it; it
// touches no shared state of the index but the cancel flag, which any thread
// may set. Its readers are read only.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/columnar/column_type.h"
#include "engine/common/result.h"
#include "engine/index/index.h"
#include "engine/indexer/merged_doc_order.h"
#include "engine/indexer/segment_serializer.h"
#include "engine/reader/segment_reader.h"
#include "engine/schema/schema.h"

namespace quillon {

class IndexMerger {
 public:
  // A merged segment must hold fewer documents than this.
  static constexpr uint64_t kMaxMergedDocs = uint64_t{1} << 31;

  // Opens a reader on every segment that has a live document according to
  // its meta (delete files are read into alive sets), in the given order.
  // Errors: the readers' errors; InvalidArgument "The segment resulting
  // from this merge would have N docs,which exceeds the limit 2147483648."
  // when the live documents reach kMaxMergedDocs.
  static Result<IndexMerger> open(const Schema& schema, const std::vector<Segment>& segments);

  IndexMerger(IndexMerger&&) noexcept = default;
  IndexMerger& operator=(IndexMerger&&) noexcept = default;

  // The text of the error a called-off merge ends with.
  static constexpr const char* kCancelled = "Segment updater killed";

  // write() stops once `*cancel` is true; `cancel` must outlive the merger.
  void set_cancel_flag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

  // A term whose positions take more than this many bytes in the inputs
  // has its position blocks counted first and written as they fill, so a
  // large merge never holds a frequent word's positions whole.
  static constexpr uint64_t kStreamedPositionsBytes = uint64_t{1} << 20;
  // Another bound, so that tests can stream small terms.
  void set_streamed_positions_bytes_for_testing(uint64_t bytes) { streamed_positions_bytes_ = bytes; }

  // The document count of the merged segment: the live documents.
  uint32_t max_doc() const { return max_doc_; }
  const std::vector<SegmentReader>& segment_readers() const { return readers_; }

  // The order of the merged segment's documents.
  MergedDocOrder merged_doc_order() const { return quillon::merged_doc_order(readers_); }

  // Writes the merged segment through `serializer` (whose segment names the
  // new files) and closes it; returns the number of documents written. On
  // failure the serializer is dropped unclosed, its files unfinished.
  // Errors: SchemaError when an input lacks the field norms of a field that
  // records them; DataCorruption for damaged inputs, among them "Term freqs
  // are inconsistent across segments"; the inputs' read errors; IoError for
  // failed writes.
  Result<uint32_t> write(SegmentSerializer serializer);

  // The columns every merged ".fast" file holds: (field name, column type)
  // of each fast field except JSON fields, in field order.
  static std::vector<std::pair<std::string, ColumnType>> column_type_for_field(const Schema& schema);

 private:
  IndexMerger(Schema schema, std::vector<Segment> segments, std::vector<SegmentReader> readers, uint32_t max_doc)
      : schema_(std::move(schema)), segments_(std::move(segments)), readers_(std::move(readers)), max_doc_(max_doc) {}

  // The inputs' document store, field norms and fast-field file hold
  // exactly the documents their metas count.
  Result<void> check_inputs() const;
  Result<void> merge_field_norms(FieldNormsSerializer& serializer, const MergedDocOrder& order) const;
  Result<void> merge_postings(const MergedDocOrder& order, const FieldNormReaders& merged_fieldnorms,
                              InvertedIndexSerializer& serializer) const;
  Result<void> merge_doc_store(StoreWriter& store_writer, Compressor compressor) const;
  Result<void> merge_fast_fields(MergedDocOrder&& order, WritePtr& fast_field_write) const;

  std::vector<uint32_t> input_max_docs() const;
  // SystemError kCancelled once the merge was called off.
  Result<void> check_cancelled() const;
  // DataCorruption naming the file of `component` of input `input`.
  QuillonError corrupt_input(size_t input, SegmentComponent component, const std::string& comment) const;

  Schema schema_;
  // The inputs that have live documents, and their readers, in merge order.
  std::vector<Segment> segments_;
  std::vector<SegmentReader> readers_;
  uint32_t max_doc_ = 0;
  const std::atomic<bool>* cancel_ = nullptr;
  uint64_t streamed_positions_bytes_ = kStreamedPositionsBytes;
};

}  // namespace quillon
