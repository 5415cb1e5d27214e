// SegmentWriter: one new segment built in memory from added documents, then
// written out as its component files.
//
// Each document gets the next doc id. Its fast-field values go to the
// FastFieldsWriter, its indexed values become terms of the field's
// PostingsWriter (one arena hash-map lookup per token, recorders appending
// VInts), its token counts become field norms, and its stored values go
// straight into the document store. finalize() writes the field norms, the
// postings field by field in term order, the ".fast" file and the store,
// and returns the documents' operation stamps in doc-id order.
//
// Term bytes of a non-JSON field (after the field id, no type code):
//   u64        8 bytes big-endian        i64, date  sign bit flipped (dates
//   f64        order-preserving form                truncated to seconds)
//   bool       0 or 1 as 8 bytes         bytes      the bytes as they are
//   ip_addr    16 bytes (IPv6 form)      text, facet  one term per token
//
// A document that cannot be indexed whole (a value of the wrong kind, a
// numeric value of another type than its fast column's, a value that does
// not decode, nesting deeper than the document store can read back) is
// refused before anything of it is recorded: the error is returned and the
// segment goes on as if the document had never been offered. A failure after
// that point (the document store's writes) leaves part of the document
// recorded under a doc id the segment cannot give out again: the writer has
// failed, and every later add_document and finalize returns that error.
//
// Memory is counted by allocated capacity in constant time (mem_usage), so
// the indexing thread can test it after every batch.
//
// Thread safety: owned and used by one indexing thread; it shares only the
// schema and the tokenizer managers, read only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/json_path.h"
#include "engine/common/result.h"
#include "engine/fieldnorm/fieldnorm_writer.h"
#include "engine/index/index.h"
#include "engine/index/opstamp.h"
#include "engine/indexer/fast_fields_writer.h"
#include "engine/indexer/json_utils.h"
#include "engine/indexer/operation.h"
#include "engine/indexer/segment_serializer.h"
#include "engine/postings/indexing_buffers.h"
#include "engine/postings/indexing_term.h"
#include "engine/postings/postings_writer.h"
#include "engine/tokenizer/facet_tokenizer.h"
#include "engine/tokenizer/token_stream.h"

namespace quillon {

class SegmentWriter {
 public:
  // The smallest budget a writer accepts: its term table needs 8 × 1,024
  // bytes and gets a third of the budget.
  static constexpr uint64_t kMinMemoryBudget = 24'579;

  // The number of term-table slots for `memory_budget`: the largest 2^p,
  // p in 10..19, with 8 × 2^p below a third of the budget; InvalidArgument
  // for a budget below kMinMemoryBudget.
  static Result<size_t> initial_table_size(uint64_t memory_budget);

  // Opens the segment's files and prepares a writer. Errors: InvalidArgument
  // for a too small budget, the serializer's errors, SchemaError "Error
  // getting tokenizer for field: name" when a field's analyser is not
  // registered ("default" serves every field without one of its own), and
  // InvalidArgument "Tokenizer \"name\" not found" for a fast-field analyser.
  // Stored texts longer than `max_stored_text_bytes` are stored cut
  // (StoredDocSerializer::serialize_doc); they are indexed whole.
  static Result<SegmentWriter> for_segment(uint64_t memory_budget, Segment segment,
                                           uint64_t max_stored_text_bytes = UINT64_MAX);

  // The analyser of a field: its indexing tokenizer for indexed text and
  // JSON fields, "default" for every other field.
  static Result<TextAnalyzer> field_analyzer(const FieldEntry& field_entry, const TokenizerManager& tokenizers);

  SegmentWriter(SegmentWriter&&) noexcept = default;
  SegmentWriter& operator=(SegmentWriter&&) noexcept = default;

  // Indexes and stores one document under doc id max_doc(). An error with
  // failed() false is a refusal of this document alone.
  Result<void> add_document(const AddOperation& operation);
  // Whether a failure other than a refusal has made the writer unusable.
  bool failed() const { return failure_.has_value(); }

  uint32_t max_doc() const { return max_doc_; }

  // The term table (8 bytes a slot), every arena page (1 MiB each), the
  // field-norm vectors' capacity, the column store and the store's block.
  uint64_t mem_usage() const;

  // Writes the segment's files; returns the stamps of its documents in
  // doc-id order. Errors: IoError for the field-norm and ".fast" writes,
  // OpenReadError when the field norms cannot be read back, the others
  // unchanged.
  Result<std::vector<Opstamp>> finalize() &&;

 private:
  SegmentWriter(SegmentSerializer serializer, Schema schema, size_t table_size, PerFieldPostingsWriter postings,
                std::vector<TextAnalyzer> analyzers, FieldNormsWriter fieldnorms, FastFieldsWriter fast_fields);

  // Records a checked document; any error makes the writer failed.
  Result<void> record_document(const AddOperation& operation);
  // Decodes the document's values into decoded_ and checks that every step
  // will take them; records nothing.
  Result<void> decode_and_check(const CompactDoc& document);
  // Indexes the values of one field (`first`..`last` in by_field_).
  Result<void> index_field(Field field, size_t first, size_t last);

  Schema schema_;
  uint64_t max_stored_text_bytes_ = UINT64_MAX;
  uint32_t max_doc_ = 0;
  // Boxed so the writer moves cheaply and the buffers' address is stable.
  std::unique_ptr<IndexingBuffers> indexing_buffers_;
  PerFieldPostingsWriter postings_writers_;
  SegmentSerializer segment_serializer_;
  FastFieldsWriter fast_fields_writer_;
  FieldNormsWriter fieldnorms_writer_;
  JsonPathWriter json_path_writer_;
  JsonPathPositions json_path_positions_;
  std::vector<Opstamp> doc_opstamps_;
  std::vector<TextAnalyzer> analyzers_;
  IndexingTerm term_buffer_;
  FacetTokenizer facet_tokenizer_;
  // Reused per document: its values in document order, and their indexes
  // sorted by field (stable, so a field's values keep document order).
  std::vector<DocFieldValue> decoded_;
  std::vector<uint32_t> by_field_;
  std::optional<QuillonError> failure_;
};

}  // namespace quillon
