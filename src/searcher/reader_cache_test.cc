/*
 * Exercises the reader cache against real indexes built on disk from small text files. The fixture
 * builds one index holding one document, and each test opens it through a cache of its own.
 * Entries are compared by pointer to tell a shared or kept entry from a reopened one, and document
 * counts show which snapshot a holder reads.
 */
#include "src/searcher/reader_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/collector/collector.h"
#include "engine/common/testing/test_util.h"
#include "engine/query/term_query.h"
#include "src/indexer/schema.h"
#include "src/searcher/search_test_util.h"

namespace nimbat {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;
using testing_util::build_folder_index;

class ReaderCacheTest : public testing::Test {
 protected:
  ReaderCacheTest() {
    fs::create_directories(folder_);
    write_file(folder_ / "a.txt", "alpha");
    info_ = build_folder_index(folder_, dir_.path() / "index", "one");
  }

  // Sums over the segments because a later commit may put its documents in a segment of its own.
  // Each call takes a fresh searcher, so a reload that has finished shows in the count.
  static uint64_t docs(const CachedIndex& cached) {
    const auto searcher = cached.reader.searcher();
    uint64_t n = 0;
    for (const auto& segment : searcher->segment_readers()) n += segment.num_docs();
    return n;
  }

  // Must stay declared before folder_, whose initializer calls dir_.path(); members are
  // initialized in declaration order.
  TempFolder dir_;
  fs::path folder_ = dir_.path() / "docs";
  IndexInfo info_;
};

TEST_F(ReaderCacheTest, ConcurrentMissesShareOneEntry) {
  ReaderCache cache;
  std::shared_ptr<const CachedIndex> first, second;
  std::thread a([&] { first = cache.get_or_open(info_).value(); });
  std::thread b([&] { second = cache.get_or_open(info_).value(); });
  a.join();
  b.join();
  // Holds for either interleaving: if both threads miss, the later insert finds the id taken and
  // returns the winner's entry; otherwise the second call is a plain hit.
  EXPECT_EQ(first, second);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get_or_open(info_).value(), first);
  EXPECT_EQ(docs(*first), 1u);
}

TEST_F(ReaderCacheTest, FailedOpeningsLeaveNoEntryAndAreRetried) {
  ReaderCache cache;
  IndexInfo missing = info_;
  missing.id = "two";
  missing.index_path = (dir_.path() / "absent").string();
  const auto failed = cache.get_or_open(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("absent"), std::string::npos) << failed.error().to_string();
  EXPECT_EQ(cache.size(), 0u);
  // A folder without an index: the engine's text again.
  fs::create_directories(missing.index_path);
  const auto empty_folder = cache.get_or_open(missing);
  ASSERT_FALSE(empty_folder.ok());
  EXPECT_FALSE(empty_folder.error().to_string().empty());
  // Once the index is there, the next search opens it.
  fs::remove_all(missing.index_path);
  // The same id now succeeds because a failed opening inserts nothing, so this lookup misses and
  // opens the folder again.
  missing = build_folder_index(folder_, missing.index_path, "two");
  EXPECT_TRUE(cache.get_or_open(missing).ok());
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ReaderCacheTest, EvictionLeavesHoldersAloneAndReopens) {
  ReaderCache cache;
  cache.invalidate("not cached");
  EXPECT_EQ(cache.size(), 0u);
  const std::shared_ptr<const CachedIndex> held = cache.get_or_open(info_).value();
  cache.invalidate(info_.id);
  EXPECT_EQ(cache.size(), 0u);
  // The holder still searches its entry.
  EXPECT_EQ(docs(*held), 1u);
  const auto reopened = cache.get_or_open(info_).value();
  // The pointers can be compared safely because held keeps the old entry alive, so the new one
  // cannot reuse its address.
  EXPECT_NE(reopened, held);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ReaderCacheTest, ClearingDropsEveryEntryButLeavesHoldersAlone) {
  ReaderCache cache;
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  // Same documents, but entries are keyed by id, so "one" and "two" take two places.
  IndexInfo other = build_folder_index(folder_, dir_.path() / "other", "two");
  const std::shared_ptr<const CachedIndex> held = cache.get_or_open(info_).value();
  const std::shared_ptr<const CachedIndex> held_other = cache.get_or_open(other).value();
  ASSERT_EQ(cache.size(), 2u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(docs(*held), 1u);
  EXPECT_EQ(docs(*held_other), 1u);
  EXPECT_NE(cache.get_or_open(info_).value(), held);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ReaderCacheTest, ACachedReaderFollowsCommitsWithoutEviction) {
  ReaderCache cache;
  const auto cached = cache.get_or_open(info_).value();
  ASSERT_EQ(docs(*cached), 1u);
  write_file(folder_ / "b.txt", "bravo");
  build_folder_index(folder_, info_.index_path, info_.id);  // a quiet update
  // The reader reloads on its own once it sees the new meta.json.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reloading is asynchronous, hence the polling. A timeout only ends the loop; the check after it
  // reports the failure.
  while (docs(*cache.get_or_open(info_).value()) != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(docs(*cache.get_or_open(info_).value()), 2u);
  // An unchanged pointer shows that the reader itself moved from 1 to 2 documents, not that
  // get_or_open replaced the entry after a reload error.
  EXPECT_EQ(cache.get_or_open(info_).value(), cached);
}

}  // namespace
}  // namespace nimbat
