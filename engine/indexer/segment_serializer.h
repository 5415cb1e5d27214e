// SegmentSerializer: the output files of one segment while it is written.
//
// It creates the six component files of a new segment, in this order:
// ".store", ".fast", ".fieldnorm", ".term", ".idx", ".pos", each new and
// recorded as managed before its first byte. The document store starts its
// compressor (on "docstore-compressor-thread" when the index settings ask
// for a dedicated thread). Callers fill the files through the accessors and
// finish them with close(); the serializer decides nothing about contents.
//
// Calling order: for_segment; take the field-norm serializer out, write and
// close it before any postings (postings writing reads the norms back);
// postings field by field; stored documents in doc-id order; the ".fast"
// file once; close last.
//
// A serializer dropped without close() leaves its files without footers:
// the segment is abandoned and its files are collected later.
//
// Thread safety: owned by one thread at a time (the indexing or merge thread
// building the segment); moved, never shared.
#pragma once

#include <memory>
#include <optional>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/directory/write_ptr.h"
#include "engine/fieldnorm/fieldnorm_writer.h"
#include "engine/index/index.h"
#include "engine/postings/postings_serializer.h"
#include "engine/store/store_writer.h"

namespace quillon {

class SegmentSerializer {
 public:
  // Opens the component files (OpenWriteError when one exists or cannot be
  // created; nothing after it is created) and starts the store's compressor
  // (IoError when its thread cannot be started).
  static Result<SegmentSerializer> for_segment(Segment segment);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) noexcept = default;

  const Segment& segment() const { return segment_; }
  StoreWriter& store_writer() { return store_writer_; }
  WritePtr& fast_field_write() { return fast_field_write_; }
  InvertedIndexSerializer& postings_serializer() { return *postings_serializer_; }

  // The field-norm serializer the first time; nothing afterwards.
  std::optional<FieldNormsSerializer> extract_fieldnorms_serializer();

  // Memory held by the store writer's current block.
  size_t mem_usage() const { return store_writer_.mem_usage(); }

  // Finishes every file still held: the field norms (when not taken out),
  // ".fast", then ".term", ".idx", ".pos", then the store. The first failure
  // ends the close as IoError; the files after it stay unfinished.
  Result<void> close() &&;

 private:
  SegmentSerializer(Segment segment, StoreWriter store_writer, WritePtr fast_field_write,
                    FieldNormsSerializer fieldnorms_serializer,
                    std::unique_ptr<InvertedIndexSerializer> postings_serializer)
      : segment_(std::move(segment)),
        store_writer_(std::move(store_writer)),
        fast_field_write_(std::move(fast_field_write)),
        fieldnorms_serializer_(std::move(fieldnorms_serializer)),
        postings_serializer_(std::move(postings_serializer)) {}

  Segment segment_;
  StoreWriter store_writer_;
  WritePtr fast_field_write_;
  std::optional<FieldNormsSerializer> fieldnorms_serializer_;
  // Boxed: field serializers hold on to its writers while the serializer
  // moves.
  std::unique_ptr<InvertedIndexSerializer> postings_serializer_;
};

}  // namespace quillon
