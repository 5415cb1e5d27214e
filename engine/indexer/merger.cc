/*
 * Merges the live documents of several segments by copying one component after another, all laid
 * out in a single document order. Opening fixes the list of inputs, and the later steps address
 * segments_ and readers_ by the same position. Writing first compares the inputs' component sizes
 * with their document counts, since the copy loops index by doc id without testing again. The
 * order is lent to the field norms and postings and then moved into the fast-field merge, so
 * nothing after that step may use it. The document store does not receive the order and has to
 * reproduce it by walking the readers in the same sequence.
 */
#include "engine/indexer/merger.h"

#include <string>
#include <utility>

#include "engine/columnar/columnar_merge.h"
#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/fieldnorm/fieldnorm_writer.h"
#include "engine/store/skip_index.h"
#include "engine/store/store_reader.h"

namespace quillon {

namespace {

// From 6 blocks on, an input store without deletes is appended block by
// block; smaller ones are re-blocked with the copied documents, so that
// merging many small segments does not leave a store of tiny blocks.
constexpr uint64_t kMinCheckpointsToStack = 6;

}  // namespace

Result<IndexMerger> IndexMerger::open(const Schema& schema, const std::vector<Segment>& segments) {
  std::vector<SegmentReader> readers;
  std::vector<Segment> opened;
  for (const Segment& segment : segments) {
    // A segment without live documents adds nothing to the result. Skipping it means that input
    // positions count the opened segments, not the caller's list, so segments_ and readers_ must
    // grow together.
    if (segment.meta().num_docs() == 0) continue;
    QUILLON_TRY_ASSIGN(SegmentReader reader, SegmentReader::open(segment));
    readers.push_back(std::move(reader));
    opened.push_back(segment);
  }
  // The sum is kept in 64 bits so that adding 32-bit counts cannot wrap before the limit is
  // tested. A total of 2147483647 passes and 2147483648 is refused, which also makes the narrowing
  // cast below lossless.
  uint64_t total = 0;
  for (const SegmentReader& reader : readers) total += reader.num_docs();
  if (total >= kMaxMergedDocs) {
    return QuillonError::invalid_argument("The segment resulting from this merge would have " +
                                          std::to_string(total) + " docs,which exceeds the limit " +
                                          std::to_string(kMaxMergedDocs) + ".");
  }
  return IndexMerger(schema, std::move(opened), std::move(readers), static_cast<uint32_t>(total));
}

// Counts include deleted documents, because the row plan describes the inputs' old rows. They
// follow the order of readers_, as into_row_plan pairs them with the alive sets by position.
std::vector<uint32_t> IndexMerger::input_max_docs() const {
  std::vector<uint32_t> max_docs;
  max_docs.reserve(readers_.size());
  for (const SegmentReader& reader : readers_) max_docs.push_back(reader.max_doc());
  return max_docs;
}

QuillonError IndexMerger::corrupt_input(size_t input, SegmentComponent component, const std::string& comment) const {
  return DataCorruption(segments_[input].meta().relative_path(component), comment);
}

// Compares every component with max_doc rather than num_docs, since the input files still hold the
// rows of deleted documents. The first mismatch ends the check with an error naming the file
// concerned.
Result<void> IndexMerger::check_inputs() const {
  const std::vector<Field> fieldnorm_fields = FieldNormsWriter::recorded_fields(schema_);
  for (size_t i = 0; i < readers_.size(); ++i) {
    const SegmentReader& reader = readers_[i];
    const std::string segment_docs = ", but the segment holds " + std::to_string(reader.max_doc()) + " documents";
    const uint32_t fast_rows = reader.columnar_reader().num_rows();
    if (fast_rows != reader.max_doc()) {
      return corrupt_input(i, SegmentComponent::kFastFields,
                           "The fast-field file holds " + std::to_string(fast_rows) + " rows" + segment_docs);
    }
    for (const Field field : fieldnorm_fields) {
      // A missing section is the field-norm merge's schema error.
      QUILLON_TRY_ASSIGN(const std::optional<FieldNormReader> norms, reader.fieldnorms_readers().section(field));
      if (norms && norms->num_docs() != reader.max_doc()) {
        return corrupt_input(i, SegmentComponent::kFieldNorms,
                             "The field norms of field " + schema_.get_field_name(field) + " cover " +
                                 std::to_string(norms->num_docs()) + " documents" + segment_docs);
      }
    }
    QUILLON_TRY_ASSIGN(const StoreReader store, StoreReader::open(reader.store_file(), 0));
    // The count is the doc_end of the last checkpoint; a store without checkpoints leaves it at 0.
    // Walking the whole skip index also reports its read errors here, before any output is
    // written.
    uint32_t store_docs = 0;
    SkipIndexIterator checkpoints = store.checkpoints();
    while (true) {
      QUILLON_TRY_ASSIGN(const std::optional<Checkpoint> checkpoint, checkpoints.next());
      if (!checkpoint) break;
      store_docs = checkpoint->doc_end;
    }
    if (store_docs != reader.max_doc()) {
      return corrupt_input(i, SegmentComponent::kStore,
                           "The document store holds " + std::to_string(store_docs) + " documents" + segment_docs);
    }
  }
  return {};
}

Result<uint32_t> IndexMerger::write(SegmentSerializer serializer) {
  // Before anything is sized by the segments' document counts.
  QUILLON_TRY(check_inputs());
  MergedDocOrder order = merged_doc_order();
  QUILLON_TRY(check_cancelled());
  if (std::optional<FieldNormsSerializer> fieldnorms = serializer.extract_fieldnorms_serializer()) {
    QUILLON_TRY(merge_field_norms(*fieldnorms, order));
  }
  // Postings need the merged norms for their block maxima.
  const Segment& segment = serializer.segment();
  // The merged norms are read back from the directory, so merge_field_norms must have closed its
  // serializer by now.
  QUILLON_TRY_ASSIGN(const FileSlice fieldnorms_file, segment.index().directory().open_read(
                                                          segment.meta().relative_path(SegmentComponent::kFieldNorms)));
  QUILLON_TRY_ASSIGN(const FieldNormReaders merged_fieldnorms, FieldNormReaders::open(fieldnorms_file));
  QUILLON_TRY(merge_postings(order, merged_fieldnorms, serializer.postings_serializer()));
  QUILLON_TRY(check_cancelled());
  QUILLON_TRY(merge_doc_store(serializer.store_writer(), segment.index().settings().docstore_compression));
  QUILLON_TRY(check_cancelled());
  // The order is given up here, after the postings merge has finished with it.
  QUILLON_TRY(merge_fast_fields(std::move(order), serializer.fast_field_write()));
  QUILLON_TRY(std::move(serializer).close());
  return max_doc_;
}

// Gathers one norm reader per input for each field, so that an address's segment_ord indexes the
// readers directly, then picks the norm ids in new doc id order. The ids are copied as stored,
// without a round trip through the lengths they stand for. Both vectors are reused from field to
// field.
Result<void> IndexMerger::merge_field_norms(FieldNormsSerializer& serializer, const MergedDocOrder& order) const {
  std::vector<uint8_t> ids;
  ids.reserve(max_doc_);
  std::vector<FieldNormReader> inputs;
  for (const Field field : FieldNormsWriter::recorded_fields(schema_)) {
    inputs.clear();
    for (size_t i = 0; i < readers_.size(); ++i) {
      QUILLON_TRY_ASSIGN(FieldNormReader input, readers_[i].fieldnorms_readers().get_field(field, schema_));
      inputs.push_back(std::move(input));
    }
    ids.clear();
    // Alive ids lie below their segment's max_doc, the length of every
    // input's norms (check_inputs).
    for (const DocAddress& address : order.old_doc_addresses) {
      ids.push_back(inputs[address.segment_ord].fieldnorm_id(address.doc_id));
    }
    QUILLON_TRY(io_result(serializer.write_field_section(field.field_id(), ids)));
  }
  return io_result(serializer.close());
}

// Without a flag the merge cannot be called off. Relaxed ordering is enough because the flag is
// only a stop signal: no other data is read on the strength of it.
Result<void> IndexMerger::check_cancelled() const {
  if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) return QuillonError::system_error(kCancelled);
  return {};
}

// Appends the inputs in readers_ order, which is also the order of merged_doc_order, so a stored
// document's position agrees with its new doc id in the other components.
Result<void> IndexMerger::merge_doc_store(StoreWriter& store_writer, Compressor compressor) const {
  for (size_t i = 0; i < readers_.size(); ++i) {
    const SegmentReader& reader = readers_[i];
    QUILLON_TRY_ASSIGN(const StoreReader store, StoreReader::open(reader.store_file(), 1));
    // Up to the 7th: enough to decide.
    uint64_t num_checkpoints = 0;
    SkipIndexIterator checkpoints = store.checkpoints();
    while (num_checkpoints <= kMinCheckpointsToStack) {
      QUILLON_TRY_ASSIGN(const std::optional<Checkpoint> checkpoint, checkpoints.next());
      if (!checkpoint) break;
      ++num_checkpoints;
    }
    // Stacking takes a store's blocks whole, so it needs an input without deletes, and blocks
    // already compressed the way the new store expects. An input with 6 checkpoints that meets
    // both conditions is stacked, while one with 5 is copied document by document.
    const bool stack = reader.max_doc() == reader.num_docs() && num_checkpoints >= kMinCheckpointsToStack &&
                       static_cast<uint8_t>(store.decompressor()) == static_cast<uint8_t>(compressor);
    if (stack) {
      QUILLON_TRY(io_result(store_writer.stack(store)));
      continue;
    }
    const std::optional<AliveBitSet>& alive = reader.alive_bitset();
    // A null set stands for an input without an alive set, whose documents are all copied.
    AliveDocBytes docs = store.alive_doc_bytes(alive ? &alive->bitset() : nullptr);
    while (std::optional<Result<OwnedBytes>> doc = docs.next()) {
      // Checked for each document, so that a large store does not delay cancellation until its
      // end.
      QUILLON_TRY(check_cancelled());
      if (!doc->ok()) return std::move(*doc).error();
      QUILLON_TRY(io_result(store_writer.append_doc_bytes(doc->value())));
    }
  }
  return {};
}

std::vector<std::pair<std::string, ColumnType>> IndexMerger::column_type_for_field(const Schema& schema) {
  std::vector<std::pair<std::string, ColumnType>> columns;
  for (const FieldEntry& entry : schema.fields()) {
    const FieldType& type = entry.field_type();
    if (!type.is_fast()) continue;
    // Stays empty for a JSON field, which then adds no column. Facets share the string column type
    // with text fields.
    std::optional<ColumnType> column_type;
    switch (type.code()) {
      case FieldType::Code::kStr: column_type = ColumnType::kStr; break;
      case FieldType::Code::kU64: column_type = ColumnType::kU64; break;
      case FieldType::Code::kI64: column_type = ColumnType::kI64; break;
      case FieldType::Code::kF64: column_type = ColumnType::kF64; break;
      case FieldType::Code::kBool: column_type = ColumnType::kBool; break;
      case FieldType::Code::kDate: column_type = ColumnType::kDateTime; break;
      case FieldType::Code::kFacet: column_type = ColumnType::kStr; break;
      case FieldType::Code::kBytes: column_type = ColumnType::kBytes; break;
      case FieldType::Code::kIpAddr: column_type = ColumnType::kIpAddr; break;
      // Its columns are named by the paths found in the documents.
      case FieldType::Code::kJsonObject: break;
    }
    if (column_type) columns.emplace_back(entry.name(), *column_type);
  }
  return columns;
}

// The required columns come from the schema, not from what the inputs happen to hold. The reader
// pointers refer into readers_, which must not change until the column merge returns.
Result<void> IndexMerger::merge_fast_fields(MergedDocOrder&& order, WritePtr& fast_field_write) const {
  const std::vector<std::pair<std::string, ColumnType>> required_columns = column_type_for_field(schema_);
  std::vector<const ColumnarReader*> inputs;
  inputs.reserve(readers_.size());
  // Their row counts are the segments' document counts (check_inputs).
  for (const SegmentReader& reader : readers_) inputs.push_back(&reader.columnar_reader());
  const MergeRowPlan plan = into_row_plan(std::move(order), input_max_docs());
  return columnar_merge::merge_fast_fields(inputs, required_columns, plan, fast_field_write);
}

}  // namespace quillon
