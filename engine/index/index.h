// Index: the engine's handle on one index folder.
//
//   Index index = Index::create_in_dir("/data/idx", schema).value();  // new
//   Index again = Index::open(MmapDirectory::open("/data/idx").value()).value();
//
// An Index holds the folder as a ManagedDirectory, the schema and settings of
// "meta.json", a single-threaded executor, two tokenizer managers (one for
// text fields, one for the text of fast fields) and the inventory of living
// segment metas. A Segment is an Index together with one SegmentMeta: the
// handle through which a segment's files are created.
//
// Thread safety: an Index is a value whose members are shared handles;
// copies share the folder's managed list, the tokenizer registries and the
// inventory, and may be used on different threads at once. Creating and
// opening run on the caller's thread and take no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/common/result.h"
#include "engine/core/executor.h"
#include "engine/directory/directory.h"
#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/write_ptr.h"
#include "engine/index/index_meta.h"
#include "engine/index/segment_id.h"
#include "engine/index/segment_meta.h"
#include "engine/schema/schema.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace quillon {

class Index {
 public:
  // Creates a new index with `schema` and the default settings in the
  // existing folder `path`: OpenDirectoryError when the folder cannot be
  // opened, IndexAlreadyExists (writing nothing) when it holds "meta.json".
  static Result<Index> create_in_dir(const std::filesystem::path& path, Schema schema);

  // Opens the index of an opened folder: wraps it as the managed directory
  // and reads "meta.json" (OpenReadError with FileDoesNotExist when there is
  // none, DataCorruption when it cannot be read as an index meta).
  static Result<Index> open(std::unique_ptr<Directory> directory);
  static Result<Index> open(MmapDirectory directory);

  // Assembles an Index from its parts: the metas' schema and settings, a
  // single-threaded executor and two fresh default tokenizer managers.
  static Index from_parts(ManagedDirectory directory, const IndexMeta& metas, SegmentMetaInventory inventory);

  // Writes the first "meta.json" (no segments, opstamp 0, no payload) and
  // syncs the folder.
  static Result<void> create(Schema schema, IndexSettings settings, ManagedDirectory& directory);

  // Reads the current "meta.json", registering its segments in this index's
  // inventory.
  Result<IndexMeta> load_metas() const;

  // Reads every file of the segments of the current "meta.json" whole and
  // checks it against its footer's CRC-32: the first damaged or missing
  // file's error (DataCorruption, OpenReadError). Costs a read of the whole
  // index.
  Result<void> validate_checksums() const;

  // A meta of that id and count, without deletes, registered in this
  // index's inventory.
  SegmentMeta new_segment_meta(SegmentId segment_id, uint32_t max_doc) const;

  const ManagedDirectory& directory() const { return directory_; }
  ManagedDirectory& directory_mut() { return directory_; }
  const Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const Executor& executor() const { return executor_; }
  // The analysers of text fields.
  const TokenizerManager& tokenizers() const { return tokenizers_; }
  // The analysers of the text of fast fields.
  const TokenizerManager& fast_field_tokenizers() const { return fast_field_tokenizers_; }
  const SegmentMetaInventory& inventory() const { return inventory_; }

 private:
  friend class IndexBuilder;

  Index(ManagedDirectory directory, Schema schema, IndexSettings settings, SegmentMetaInventory inventory);

  ManagedDirectory directory_;
  Schema schema_;
  IndexSettings settings_;
  Executor executor_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
  SegmentMetaInventory inventory_;
};

// The parameters of a new index.
class IndexBuilder {
 public:
  // No schema yet, the default settings and two fresh default tokenizer
  // managers.
  IndexBuilder();

  IndexBuilder& schema(Schema schema);
  IndexBuilder& settings(IndexSettings settings);

  // The builder's schema, or IndexBuilderMissingArgument("schema").
  Result<Schema> schema_or_error() const;

  // Creates the index in the existing folder `path`; the new index gets this
  // builder's tokenizer managers.
  Result<Index> create_in_dir(const std::filesystem::path& path) const;
  // The same in a folder opened already (with options of its own).
  Result<Index> create_in(MmapDirectory directory) const;

 private:
  std::optional<Schema> schema_;
  IndexSettings index_settings_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
};

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  const Schema& schema() const { return index_.schema(); }

  // Creates the file of `component` through the managed directory: it is
  // recorded as managed and gets the footer when terminated. An existing
  // file gives OpenWriteError(FileAlreadyExists) and stays as it was.
  Result<WritePtr, OpenWriteError> open_write(SegmentComponent component);

  // Opens the file of `component` through the managed directory, which
  // checks and removes the footer: the body, or the directory's error.
  Result<FileSlice, OpenReadError> open_read(SegmentComponent component) const;

  // The same segment, now holding `max_doc` documents. REQUIRES: this meta
  // has max_doc 0 and no deletes; otherwise the thread stops.
  Segment with_max_doc(uint32_t max_doc) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace quillon
