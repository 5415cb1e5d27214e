/*
 * Opens the committed segments as a Searcher, warms it and publishes it through an atomic pointer.
 * Both build() and a reload go through create_searcher; a reload swaps the new searcher in only
 * after every step has succeeded, so a failure leaves the previous one in use. Core holds the
 * shared state and is kept alive by the reader and by the commit callback.
 */
#include "engine/searcher/index_reader.h"

namespace quillon {

struct IndexReader::Core {
  Index index;
  size_t doc_store_cache_num_blocks;
  std::atomic<std::shared_ptr<const Searcher>> searcher;
  std::shared_ptr<WarmingState> warming_state;
  std::atomic<uint64_t> generation_counter{0};
  std::shared_ptr<GenerationInventory> inventory;
  ReloadErrorCallback on_reload_error;
  // Serialises reloads (the watcher already does; reload() may race it).
  std::mutex reload_mutex;
  mutable std::mutex error_mutex;
  std::optional<QuillonError> last_reload_error;

  Core(Index index, size_t cache_blocks) : index(std::move(index)), doc_store_cache_num_blocks(cache_blocks) {}

  // On failure the error is recorded, reported and returned; a later success clears the record.
  // reload_mutex is taken before error_mutex, an order that any new code must keep.
  Result<void> reload() {
    std::lock_guard<std::mutex> lock(reload_mutex);
    Result<std::shared_ptr<const Searcher>> built = IndexReader::create_searcher(
        index, doc_store_cache_num_blocks, *warming_state, generation_counter, *inventory);
    if (!built.ok()) {
      {
        std::lock_guard<std::mutex> error_lock(error_mutex);
        last_reload_error = built.error();
      }
      // error_mutex is already released here, so the callback may read last_reload_error().
      // reload_mutex is still held and is not recursive, so the callback must not call reload() on
      // the same thread.
      if (on_reload_error) on_reload_error(built.error());
      return std::move(built).error();
    }
    // Searches under way keep the old searcher through their own shared pointer; only later calls
    // of searcher() get the new one.
    searcher.store(std::move(built).value());
    std::lock_guard<std::mutex> error_lock(error_mutex);
    last_reload_error.reset();
    return {};
  }
};

Result<std::shared_ptr<const Searcher>> IndexReader::create_searcher(const Index& index,
                                                                     size_t doc_store_cache_num_blocks,
                                                                     WarmingState& warming_state,
                                                                     std::atomic<uint64_t>& generation_counter,
                                                                     GenerationInventory& inventory) {
  std::vector<SegmentReader> readers;
  {
    // Held until every segment is open: the removal of unused files takes
    // the same lock.
    Result<DirectoryLock, LockError> lock = index.directory().acquire_lock(META_LOCK);
    if (!lock.ok()) return QuillonError::lock_failure(std::move(lock).error());
    QUILLON_TRY_ASSIGN(const IndexMeta meta, index.load_metas());
    // The index was created again in the same folder with another schema:
    // its segments hold other fields or terms of another analyser, and this
    // reader's queries are built for the schema it was opened with. Open
    // the index anew to search them.
    if (meta.schema != index.schema()) {
      return QuillonError::schema_error("meta.json holds another schema than the index was opened with");
    }
    for (const SegmentMeta& segment_meta : meta.segments) {
      QUILLON_TRY_ASSIGN(SegmentReader reader, SegmentReader::open(Segment(index, segment_meta)));
      readers.push_back(std::move(reader));
    }
  }
  SearcherGeneration generation;
  // The number is taken before the stores open and the warming runs, so a failure there leaves a
  // gap in the ids.
  generation.generation_id = generation_counter.fetch_add(1);
  for (const SegmentReader& reader : readers) generation.segments[reader.segment_id()] = reader.delete_opstamp();
  // Registered before warming, so the new generation is already listed while the warmers run. If a
  // later step fails, the pointers are released and the entry expires.
  std::shared_ptr<const SearcherGeneration> tracked = inventory.track(std::move(generation));
  std::vector<StoreReader> stores;
  for (const SegmentReader& reader : readers) {
    QUILLON_TRY_ASSIGN(StoreReader store, StoreReader::open(reader.store_file(), doc_store_cache_num_blocks));
    stores.push_back(std::move(store));
  }
  auto searcher = std::make_shared<const Searcher>(index, std::move(readers), std::move(stores), std::move(tracked));
  // Runs before the searcher is returned, so no caller gets it unwarmed, and an error here
  // discards it.
  QUILLON_TRY(warming_state.warm_new_searcher_generation(*searcher));
  return std::shared_ptr<const Searcher>(std::move(searcher));
}

Result<IndexReader> IndexReaderBuilder::build() const {
  auto core = std::make_shared<IndexReader::Core>(index_, doc_store_cache_num_blocks_);
  core->inventory = std::make_shared<GenerationInventory>();
  // The inventory must exist by now, because the warming state receives it.
  core->warming_state = WarmingState::create(num_warming_threads_, warmers_, core->inventory);
  core->on_reload_error = on_reload_error_;
  // The first searcher does not go through reload(): its error is returned from build(), without
  // the callback or a record in last_reload_error.
  QUILLON_TRY_ASSIGN(std::shared_ptr<const Searcher> first,
                     IndexReader::create_searcher(core->index, doc_store_cache_num_blocks_, *core->warming_state,
                                                  core->generation_counter, *core->inventory));
  core->searcher.store(std::move(first));
  IndexReader reader(core);
  if (reload_policy_ == ReloadPolicy::kOnCommit) {
    // The callback keeps the core alive; the handle, owned by the reader,
    // keeps the callback registered.
    Index index = core->index;
    // Registered after the first searcher is stored, so a commit seen by the watch replaces it and
    // cannot be overwritten by it. The callback drops the result because reload() records and
    // reports the error itself.
    QUILLON_TRY_ASSIGN(reader.watch_handle_, index.directory_mut().watch([core] { (void)core->reload(); }));
  }
  return reader;
}

// Not null for a built reader, since build() stores a searcher before it makes the reader.
std::shared_ptr<const Searcher> IndexReader::searcher() const { return core_->searcher.load(); }

Result<void> IndexReader::reload() const { return core_->reload(); }

std::optional<QuillonError> IndexReader::last_reload_error() const {
  // Held while the error is copied out, as a reload may replace it at the same time.
  std::lock_guard<std::mutex> lock(core_->error_mutex);
  return core_->last_reload_error;
}

}  // namespace quillon
