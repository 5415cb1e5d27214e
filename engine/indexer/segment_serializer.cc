/*
 * Opens the output files of a new segment and later finishes them. for_segment() runs fallible
 * steps that return on the first error, then hands the writers to the object. Callers write
 * through it, and close() consumes it.
 */
#include "engine/indexer/segment_serializer.h"

#include <utility>

namespace quillon {

Result<SegmentSerializer> SegmentSerializer::for_segment(Segment segment) {
  const IndexSettings& settings = segment.index().settings();
  QUILLON_TRY_ASSIGN(WritePtr store_write, segment.open_write(SegmentComponent::kStore));
  QUILLON_TRY_ASSIGN(StoreWriter store_writer,
                     io_result(StoreWriter::create(std::move(store_write), settings.docstore_compression,
                                                   static_cast<size_t>(settings.docstore_blocksize),
                                                   settings.docstore_compress_dedicated_thread)));
  QUILLON_TRY_ASSIGN(WritePtr fast_field_write, segment.open_write(SegmentComponent::kFastFields));
  QUILLON_TRY_ASSIGN(WritePtr fieldnorms_write, segment.open_write(SegmentComponent::kFieldNorms));
  QUILLON_TRY_ASSIGN(WritePtr terms_write, segment.open_write(SegmentComponent::kTerms));
  QUILLON_TRY_ASSIGN(WritePtr postings_write, segment.open_write(SegmentComponent::kPostings));
  QUILLON_TRY_ASSIGN(WritePtr positions_write, segment.open_write(SegmentComponent::kPositions));
  auto postings_serializer = std::make_unique<InvertedIndexSerializer>(
      CompositeWrite::wrap(std::move(terms_write)), CompositeWrite::wrap(std::move(postings_write)),
      CompositeWrite::wrap(std::move(positions_write)), segment.schema());
  // `segment` is moved only here because the opens and the schema read above still need it.
  return SegmentSerializer(std::move(segment), std::move(store_writer), std::move(fast_field_write),
                           CompositeWrite::wrap(std::move(fieldnorms_write)), std::move(postings_serializer));
}

std::optional<FieldNormsSerializer> SegmentSerializer::extract_fieldnorms_serializer() {
  std::optional<FieldNormsSerializer> taken = std::move(fieldnorms_serializer_);
  // Moving from an optional leaves it engaged with a moved-from value; without the reset a second
  // call would return that husk and close() would try to close it.
  fieldnorms_serializer_.reset();
  return taken;
}

Result<void> SegmentSerializer::close() && {
  // Empty once the caller has taken the field norms out, and closing them is then the caller's
  // task.
  if (fieldnorms_serializer_) {
    QUILLON_TRY(io_result(fieldnorms_serializer_->close()));
    fieldnorms_serializer_.reset();
  }
  QUILLON_TRY(io_result(fast_field_write_.terminate()));
  QUILLON_TRY(io_result(postings_serializer_->close()));
  return io_result(std::move(store_writer_).close());
}

}  // namespace quillon
