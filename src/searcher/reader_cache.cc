#include "src/searcher/reader_cache.h"

#include <mutex>

#include "engine/directory/mmap_directory.h"
#include "src/indexer/schema.h"
#include "src/main/logging.h"

namespace nimbat {

namespace {

quillon::Result<std::shared_ptr<const CachedIndex>> open_for_search(const IndexInfo& info) {
  auto directory = indexer::open_index_folder(info.index_path);
  if (!directory.ok()) return quillon::QuillonError(directory.error());
  auto index = quillon::Index::open(std::move(directory).value());
  if (!index.ok()) return std::move(index).error();
  indexer::register_analyzers(*index);
  auto reader = quillon::IndexReaderBuilder(*index)
                    .num_warming_threads(1)
                    .doc_store_cache_num_blocks(100)
                    .reload_policy(quillon::ReloadPolicy::kOnCommit)
                    .on_reload_error([id = info.id](const quillon::QuillonError& error) {
                      logging::warn(logging::kTargetSearcher, "索引 {} 重新加载失败: {}", id, error.to_string());
                    })
                    .build();
  if (!reader.ok()) return std::move(reader).error();
  return std::make_shared<const CachedIndex>(CachedIndex{std::move(index).value(), std::move(reader).value()});
}

}  // namespace

quillon::Result<std::shared_ptr<const CachedIndex>> ReaderCache::get_or_open(const IndexInfo& info) {
  std::shared_ptr<const CachedIndex> cached;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (const auto found = entries_.find(info.id); found != entries_.end()) cached = found->second;
  }
  if (cached && !cached->reader.last_reload_error()) return cached;
  auto opened = open_for_search(info);
  if (!opened.ok()) {
    // The last snapshot of a reader that cannot follow its index still
    // answers as that index was, with the terms it was written with.
    if (cached) return cached;
    return opened;
  }

  std::unique_lock<std::shared_mutex> lock(mutex_);
  const auto [entry, inserted] = entries_.try_emplace(info.id, *opened);
  // Another search may have opened the same index meanwhile: its entry
  // wins and this one is dropped. A stale entry gives way to this one.
  if (!inserted && entry->second == cached) entry->second = std::move(opened).value();
  return entry->second;
}

void ReaderCache::invalidate(std::string_view id) {
  std::shared_ptr<const CachedIndex> evicted;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    evicted = std::move(found->second);
    entries_.erase(found);
  }
  // The last holder releases the index and its reader's watch, outside the
  // lock.
}

void ReaderCache::clear() {
  std::map<std::string, std::shared_ptr<const CachedIndex>, std::less<>> evicted;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    evicted.swap(entries_);
  }
}

size_t ReaderCache::size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace nimbat
