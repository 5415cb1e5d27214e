#include "src/searcher/reader_cache.h"

#include <mutex>

#include "engine/directory/mmap_directory.h"
#include "src/main/logging.h"

namespace nimbat {

quillon::Result<std::shared_ptr<const CachedIndex>, std::string> ReaderCache::get_or_open(const IndexInfo& info) {
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (const auto found = entries_.find(info.id); found != entries_.end()) return found->second;
  }
  auto directory = quillon::MmapDirectory::open(info.index_path);
  if (!directory.ok()) return quillon::Err<std::string>(quillon::QuillonError(directory.error()).to_string());
  auto index = quillon::Index::open(std::move(directory).value());
  if (!index.ok()) return quillon::Err<std::string>(index.error().to_string());
  auto reader = quillon::IndexReaderBuilder(*index)
                    .num_warming_threads(1)
                    .doc_store_cache_num_blocks(100)
                    .reload_policy(quillon::ReloadPolicy::kOnCommit)
                    .on_reload_error([id = info.id](const quillon::QuillonError& error) {
                      logging::warn(logging::kTargetSearcher, "索引 {} 重新加载失败: {}", id, error.to_string());
                    })
                    .build();
  if (!reader.ok()) return quillon::Err<std::string>(reader.error().to_string());
  auto opened = std::make_shared<const CachedIndex>(CachedIndex{std::move(index).value(), std::move(reader).value()});

  std::unique_lock<std::shared_mutex> lock(mutex_);
  // Another search may have opened the same index meanwhile: its entry
  // wins and this one is dropped.
  const auto [entry, inserted] = entries_.try_emplace(info.id, std::move(opened));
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

size_t ReaderCache::size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace nimbat
