// SegmentReader: the read view of one committed segment.
//
//   SegmentReader reader = SegmentReader::open(segment).value();
//   auto body = reader.inverted_index(field).value();   // opened, then cached
//   for (auto it = reader.alive_doc_ids(); auto doc = it.next();) ...
//
// Component `reader` owns this file and alive_bitset.h. It may include the
// engine components below it: common, ownedbytes, directory, schema, index,
// termdict, postings, fieldnorm, columnar and fastfield.
//
// open() opens every component file of the segment once, through the
// index's managed directory, and keeps the opened bytes: ".term", ".idx" and
// ".pos" as composite files, ".fast" as fast-field readers, ".fieldnorm" as
// field-norm readers, the ".store" body as a slice, and the delete file read
// into an AliveBitSet. Nothing is looked up by file name afterwards, so a
// reader keeps working when a merge has its files deleted from the folder:
// the memory maps stay valid while anything holds a slice of them.
//
// inverted_index() builds a field's InvertedIndexReader on first use and
// caches it for the life of the reader; fields without postings in the
// segment get a fresh empty reader each time, never cached.
//
// Thread safety: immutable after open except for the per-field cache, which
// a read/write lock guards (held only for the lookup or the insertion, never
// while files are read). Copies share everything, the cache included; any
// number of threads may use one reader or its copies at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "engine/columnar/columnar_reader.h"
#include "engine/common/doc_id_iter.h"
#include "engine/common/result.h"
#include "engine/common/thread_annotations.h"
#include "engine/directory/composite_file.h"
#include "engine/fastfield/fast_field_readers.h"
#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/index/index.h"
#include "engine/index/opstamp.h"
#include "engine/index/segment_id.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/reader/alive_bitset.h"
#include "engine/schema/field.h"
#include "engine/schema/schema.h"

namespace quillon {

class SegmentReader {
 public:
  // Opens the files of `segment`, in the order ".term", ".store", ".idx",
  // ".pos", ".fast", ".fieldnorm", delete file; the first failure is
  // returned and nothing opened so far is kept.
  // - A missing or unreadable file: OpenReadError from the directory,
  //   except ".pos", which is then taken as an empty composite file.
  // - A damaged composite table, fast-field file, field-norm table or
  //   delete file: the IoError or DataCorruption of its decoder.
  // - The delete file is read only when the meta records at least one
  //   deleted document; one that covers another number of documents than
  //   the segment is DataCorruption.
  // `custom_alive` (the merger's deletes not yet written) must cover the
  // segment's max_doc documents; the reader's alive set is the intersection
  // of both sets.
  static Result<SegmentReader> open(const Segment& segment,
                                    std::optional<AliveBitSet> custom_alive = std::nullopt);

  // The field's reader, shared. `field` must belong to the schema (an id
  // beyond it stops the thread). A field that is not indexed, or has no
  // postings section in this segment, gets an empty reader with the field's
  // record option. Errors, none of them cached:
  // - DataCorruption when the field has postings but no term dictionary or
  //   no positions section, or its postings section cannot hold the token
  //   count;
  // - IoError for an unsupported dictionary type, and the term
  //   dictionary's own errors.
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const;

  const SegmentId& segment_id() const { return segment_id_; }
  // The stamp of the meta's DeleteMeta, also when it records no deletes.
  std::optional<Opstamp> delete_opstamp() const { return delete_opstamp_; }
  // Documents in the segment, deleted ones included.
  uint32_t max_doc() const { return max_doc_; }
  // Alive documents.
  uint32_t num_docs() const { return num_docs_; }
  const Schema& schema() const { return schema_; }
  const FastFieldReaders& fast_fields() const { return *fast_fields_; }
  // The ".fast" file's column store.
  const ColumnarReader& columnar_reader() const { return *fast_fields_->columnar(); }
  const FieldNormReaders& fieldnorms_readers() const { return fieldnorm_readers_; }
  // Absent when no document of the segment is deleted.
  const std::optional<AliveBitSet>& alive_bitset() const { return alive_bitset_; }
  // The ".store" body; open a StoreReader on it with the cache you need.
  const FileSlice& store_file() const { return store_file_; }

  // False without an alive set.
  bool is_deleted(uint32_t doc) const { return alive_bitset_.has_value() && alive_bitset_->is_deleted(doc); }
  // The alive ids in increasing order: 0 .. max_doc - 1 without an alive
  // set. The iterator keeps the bytes it reads alive.
  DocIdIter alive_doc_ids() const {
    return alive_bitset_ ? alive_bitset_->iter_alive() : DocIdIter::range(0, max_doc_);
  }

 private:
  struct InvertedIndexCache {
    std::shared_mutex mutex;
    std::unordered_map<Field, std::shared_ptr<const InvertedIndexReader>> readers GUARDED_BY(mutex);
  };

  // Everything open() gathers, in the order it is opened.
  struct Parts {
    CompositeFile termdict_composite;
    FileSlice store_file;
    CompositeFile postings_composite;
    CompositeFile positions_composite;
    FastFieldReaders fast_fields;
    FieldNormReaders fieldnorm_readers;
    std::optional<AliveBitSet> alive_bitset;
  };

  SegmentReader(const Segment& segment, Parts parts);

  SegmentId segment_id_;
  std::optional<Opstamp> delete_opstamp_;
  uint32_t max_doc_;
  uint32_t num_docs_;
  std::shared_ptr<const CompositeFile> termdict_composite_;
  std::shared_ptr<const CompositeFile> postings_composite_;
  std::shared_ptr<const CompositeFile> positions_composite_;
  std::shared_ptr<const FastFieldReaders> fast_fields_;
  FieldNormReaders fieldnorm_readers_;
  FileSlice store_file_;
  std::optional<AliveBitSet> alive_bitset_;
  Schema schema_;
  std::shared_ptr<InvertedIndexCache> inverted_index_cache_;
};

}  // namespace quillon
