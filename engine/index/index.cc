/*
 * Creates and opens indexes and gives segments access to their files. Both routes end in
 * from_parts: opening wraps the folder and reads its metas, while the builder first writes a new
 * meta file through Index::create. A failing step returns its error at once, so later steps don't
 * run. Segment calls go to the managed directory under the path that the segment's meta gives for
 * a component.
 */
#include "engine/index/index.h"

#include <string>
#include <utility>

#include "engine/common/error.h"
#include "engine/common/panic.h"

namespace quillon {

// ---- Index ----

Index::Index(ManagedDirectory directory, Schema schema, IndexSettings settings, SegmentMetaInventory inventory)
    : directory_(std::move(directory)),
      schema_(std::move(schema)),
      settings_(settings),
      executor_(Executor::single_thread()),
      tokenizers_(TokenizerManager::make_default()),
      fast_field_tokenizers_(TokenizerManager::make_default()),
      inventory_(std::move(inventory)) {}

Result<Index> Index::create_in_dir(const std::filesystem::path& path, Schema schema) {
  return IndexBuilder().schema(std::move(schema)).create_in_dir(path);
}

Result<Index> Index::open(std::unique_ptr<Directory> directory) {
  QUILLON_TRY_ASSIGN(ManagedDirectory managed, ManagedDirectory::wrap(std::move(directory)));
  SegmentMetaInventory inventory;
  // The segments register in this same inventory, which then moves into the Index. The namespace
  // qualifier is needed because a bare load_metas would name the member function.
  QUILLON_TRY_ASSIGN(const IndexMeta metas, quillon::load_metas(managed, inventory));
  // The loaded metas are dropped on return: their segments stay in the
  // inventory only while a reader or writer holds them again.
  return from_parts(std::move(managed), metas, std::move(inventory));
}

Result<Index> Index::open(MmapDirectory directory) {
  return open(std::make_unique<MmapDirectory>(std::move(directory)));
}

// Takes only the schema and settings from the metas. The segment list is not kept, so load_metas()
// reads it from the folder on each call.
Index Index::from_parts(ManagedDirectory directory, const IndexMeta& metas, SegmentMetaInventory inventory) {
  return Index(std::move(directory), metas.schema, metas.index_settings, std::move(inventory));
}

Result<void> Index::create(Schema schema, IndexSettings settings, ManagedDirectory& directory) {
  IndexMeta metas;
  metas.index_settings = settings;
  metas.schema = std::move(schema);
  QUILLON_TRY(save_metas(metas, directory));
  // The sync follows the write so that it covers the new file's folder entry. Its IoError has to
  // be converted, since this function reports a QuillonError.
  Result<void, IoError> synced = directory.sync_directory();
  if (!synced.ok()) return QuillonError::from_io_error(std::move(synced).error());
  return {};
}

Result<IndexMeta> Index::load_metas() const { return quillon::load_metas(directory_, inventory_); }

Result<void> Index::validate_checksums() const {
  // Holding the metas until the loop ends keeps their segments in the inventory while the files
  // are read. With no segments the result is success.
  QUILLON_TRY_ASSIGN(const IndexMeta metas, load_metas());
  for (const SegmentMeta& segment : metas.segments) {
    for (const SegmentComponent component : kAllSegmentComponents) {
      // A segment without deletes has no delete file.
      if (component == SegmentComponent::kDelete && !segment.delete_opstamp()) continue;
      QUILLON_TRY(directory_.validate_checksum(segment.relative_path(component)));
    }
  }
  return {};
}

SegmentMeta Index::new_segment_meta(SegmentId segment_id, uint32_t max_doc) const {
  return inventory_.new_segment_meta(segment_id, max_doc);
}

// ---- IndexBuilder ----

IndexBuilder::IndexBuilder()
    : tokenizers_(TokenizerManager::make_default()), fast_field_tokenizers_(TokenizerManager::make_default()) {}

IndexBuilder& IndexBuilder::schema(Schema schema) {
  schema_ = std::move(schema);
  return *this;
}

IndexBuilder& IndexBuilder::settings(IndexSettings settings) {
  index_settings_ = settings;
  return *this;
}

// Returns a copy and leaves the builder its schema, so one builder can create several indexes.
Result<Schema> IndexBuilder::schema_or_error() const {
  if (!schema_) return QuillonError::index_builder_missing_argument("schema");
  return *schema_;
}

Result<Index> IndexBuilder::create_in_dir(const std::filesystem::path& path) const {
  QUILLON_TRY_ASSIGN(MmapDirectory directory, MmapDirectory::open(path));
  return create_in(std::move(directory));
}

Result<Index> IndexBuilder::create_in(MmapDirectory directory) const {
  // Comes before the folder is wrapped or written, so an existing index is left as it was.
  QUILLON_TRY_ASSIGN(const bool exists, directory.exists(META_FILEPATH));
  if (exists) return QuillonError::index_already_exists();
  QUILLON_TRY_ASSIGN(ManagedDirectory managed, ManagedDirectory::wrap(std::make_unique<MmapDirectory>(directory)));
  // A missing schema ends the call here, before Index::create could write a meta file.
  QUILLON_TRY_ASSIGN(Schema schema, schema_or_error());
  QUILLON_TRY(Index::create(schema, index_settings_, managed));
  // Repeats in memory what Index::create has just saved, which spares reading the file back.
  IndexMeta metas;
  metas.index_settings = index_settings_;
  metas.schema = std::move(schema);
  Index index = Index::from_parts(std::move(managed), metas, SegmentMetaInventory());
  // from_parts installed fresh default managers; these two lines replace them with the builder's
  // own.
  index.tokenizers_ = tokenizers_;
  index.fast_field_tokenizers_ = fast_field_tokenizers_;
  return index;
}

// ---- Segment ----

Result<WritePtr, OpenWriteError> Segment::open_write(SegmentComponent component) {
  return index_.directory_mut().open_write(meta_.relative_path(component));
}

Result<FileSlice, OpenReadError> Segment::open_read(SegmentComponent component) const {
  return index_.directory().open_read(meta_.relative_path(component));
}

Segment Segment::with_max_doc(uint32_t max_doc) const {
  // A max_doc of 0 stands for a count not yet set, so a segment can get its count only once.
  if (meta_.max_doc() != 0) {
    panic("assertion `left == right` failed\n  left: " + std::to_string(meta_.max_doc()) + "\n right: 0");
  }
  if (meta_.deletes()) panic("assertion failed: self.tracked.deletes.is_none()");
  // The new meta keeps the id and is tracked in the same inventory; this Segment itself doesn't
  // change.
  return Segment(index_, index_.inventory().track(InnerSegmentMeta{meta_.id(), max_doc, std::nullopt}));
}

}  // namespace quillon
