// The indexes opened for searching, one entry per index id, shared by every
// search of the main window.
//
// Opening an index for searching opens its folder, reads meta.json, opens a
// reader for every segment and starts the reader's watch of meta.json; the
// cache does it once per index and keeps the result, so a later search
// costs one lookup under the read lock. An entry's reader follows each
// commit of its index by itself (quiet updates keep the entry); the main
// window evicts an index before an update the user asked for and when the
// index is deleted, and drops every entry while it shows no result list.
// There is no size limit and no eviction of its own.
//
// An entry whose reader could not follow its index's last commit (above
// all an index created anew by a full rebuild, whose schema may name
// another analyser: the reader keeps its old snapshot rather than read the
// new segments with the old schema) is opened anew at its next lookup; as
// long as that fails, its last snapshot keeps answering.
//
// The expensive opening runs with no lock held: two searches that miss the
// same id at once both open it, the first to insert wins, the other drops
// its copy and uses the winner's entry. An evicted entry stays valid for
// every search that still holds it.
//
// A failure while the write lock is held (only an allocation can fail there)
// leaves the map as it was, so the lock has no broken state to remember.
//
// Includes the engine's Index and IndexReader and the registry entry. Any
// thread: lookups share the read lock, insertion and eviction take the write
// lock for one map operation each.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine/common/result.h"
#include "engine/index/index.h"
#include "engine/searcher/index_reader.h"
#include "src/indexer/index_manager.h"

namespace nimbat {

// One opened index: immutable once built, shared by the cache and the
// searches using it.
struct CachedIndex {
  quillon::Index index;
  // No warmers, one warming thread, 100 cached store blocks per segment,
  // reloaded after each commit.
  quillon::IndexReader reader;
};

class ReaderCache {
 public:
  // The entry of `info.id`, opening `info.index_path` on a miss. The error
  // is the engine error that stopped the opening (its display text is the
  // message to show); nothing is inserted then, and the next call tries
  // again.
  quillon::Result<std::shared_ptr<const CachedIndex>> get_or_open(const IndexInfo& info);

  // Removes the entry of `id`, if there is one; searches holding it keep
  // it.
  void invalidate(std::string_view id);
  // Removes every entry; searches holding one keep it.
  void clear();

  // The number of entries.
  size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const CachedIndex>, std::less<>> entries_;
};

using SharedReaderCache = std::shared_ptr<ReaderCache>;

}  // namespace nimbat
