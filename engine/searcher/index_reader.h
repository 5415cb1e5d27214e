// IndexReader: the holder of an index's current Searcher, reloaded after
// each commit; IndexReaderBuilder: its options.
//
// Component `searcher` (see searcher.h).
//
//   IndexReader reader = IndexReaderBuilder(index)
//                            .reload_policy(ReloadPolicy::kOnCommit)
//                            .on_reload_error([](const QuillonError& e) { log(e); })
//                            .build().value();
//   std::shared_ptr<const Searcher> searcher = reader.searcher();
//
// With kOnCommit the reader watches meta.json; after each observed change it
// builds a complete new Searcher on the watcher's "watch-callbacks" thread
// (under the meta lock, so no file it opens is deleted meanwhile) and
// publishes it with one atomic exchange. Searches holding the previous
// Searcher keep it. A reload that fails leaves the current Searcher in place;
// the error is handed to the on_reload_error callback (the engine writes no
// log records itself: the caller logs it), kept as last_reload_error(), and
// the next change of meta.json tries again. A meta.json whose schema is not
// the Index's (the folder holds an index created anew) is never opened: the
// reload fails with SchemaError until the index is opened again.
//
// Thread safety: searcher() never blocks and may be called from any thread
// at once. Reloads of one reader never overlap. Dropping the reader ends the
// reloads (a reload already running finishes on its own).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/common/result.h"
#include "engine/directory/directory.h"
#include "engine/index/index.h"
#include "engine/searcher/generation.h"
#include "engine/searcher/searcher.h"
#include "engine/searcher/warming.h"

namespace quillon {

enum class ReloadPolicy : uint8_t {
  // The reader keeps the Searcher it was built with until reload().
  kManual = 0,
  // A meta.json watch rebuilds the Searcher after each commit.
  kOnCommit = 1,
};

// Called on the reload thread with the error of a failed reload.
using ReloadErrorCallback = std::function<void(const QuillonError&)>;

class IndexReader;

class IndexReaderBuilder {
 public:
  // Defaults: no warmers, 1 warming thread, 100 cached store blocks,
  // kOnCommit, no error callback.
  explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}

  IndexReaderBuilder& reload_policy(ReloadPolicy policy) {
    reload_policy_ = policy;
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(size_t n) {
    num_warming_threads_ = n;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_num_blocks(size_t n) {
    doc_store_cache_num_blocks_ = n;
    return *this;
  }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<SearcherWarmer>> warmers) {
    warmers_ = std::move(warmers);
    return *this;
  }
  IndexReaderBuilder& on_reload_error(ReloadErrorCallback callback) {
    on_reload_error_ = std::move(callback);
    return *this;
  }

  // Builds the first Searcher (its failure fails the build) and, for
  // kOnCommit, registers the meta.json watch.
  Result<IndexReader> build() const;

 private:
  Index index_;
  std::vector<std::weak_ptr<SearcherWarmer>> warmers_;
  size_t num_warming_threads_ = 1;
  size_t doc_store_cache_num_blocks_ = 100;
  ReloadPolicy reload_policy_ = ReloadPolicy::kOnCommit;
  ReloadErrorCallback on_reload_error_;
};

class IndexReader {
 public:
  // The current Searcher; never blocks.
  std::shared_ptr<const Searcher> searcher() const;
  // Builds a Searcher from the current meta.json and publishes it; on
  // failure the current one stays and the error is returned (and reported
  // as for a failed automatic reload).
  Result<void> reload() const;
  // The error of the last reload, cleared by a successful one.
  std::optional<QuillonError> last_reload_error() const;

  // Opens every segment of the current meta.json into a new Searcher (the
  // build and every reload use it).
  static Result<std::shared_ptr<const Searcher>> create_searcher(const Index& index, size_t doc_store_cache_num_blocks,
                                                                 WarmingState& warming_state,
                                                                 std::atomic<uint64_t>& generation_counter,
                                                                 GenerationInventory& inventory);

 private:
  friend class IndexReaderBuilder;
  struct Core;

  explicit IndexReader(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::shared_ptr<Core> core_;
  WatchHandle watch_handle_;
};

}  // namespace quillon
