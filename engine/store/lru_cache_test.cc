/*
 * Checks which entry LruCache gives up and what put() hands back, using two-entry caches in which
 * a third key forces an eviction.
 */
#include "engine/store/lru_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

TEST(LruCacheTest, EvictsTheLeastRecentlyUsed) {
  LruCache<int, std::string> cache(2);
  EXPECT_TRUE(cache.put(1, "one").empty());
  EXPECT_TRUE(cache.put(2, "two").empty());
  EXPECT_EQ(cache.get(1), "one");  // 2 is now the oldest
  EXPECT_EQ(cache.put(3, "three"), std::vector<std::string>{"two"});
  EXPECT_EQ(cache.get(2), std::nullopt);
  EXPECT_EQ(cache.get(1), "one");
  EXPECT_EQ(cache.get(3), "three");
  EXPECT_EQ(cache.len(), 2u);
}

TEST(LruCacheTest, ReplacingAKeyReturnsTheOldValueAndRefreshesIt) {
  LruCache<int, std::string> cache(2);
  (void)cache.put(1, "a");
  (void)cache.put(2, "b");
  // Replacing key 1 moves it to the front without adding an entry, so key 2 is the oldest when key
  // 3 arrives and "b" leaves, not "c".
  EXPECT_EQ(cache.put(1, "c"), std::vector<std::string>{"a"});
  EXPECT_EQ(cache.put(3, "d"), std::vector<std::string>{"b"});
  std::vector<int> order;
  cache.for_each([&](int k, const std::string&) { order.push_back(k); });
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

}  // namespace
}  // namespace quillon
