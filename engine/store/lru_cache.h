// LruCache: a fixed-capacity map that forgets its least recently used entry.
//
// get() makes the entry the most recently used; put() inserts or replaces an
// entry as the most recently used and, when that takes the cache past its
// capacity, evicts the least recently used one. Both report what left the
// cache (a replaced or evicted value) so that an owner can account for the
// memory the values hold.
//
// Thread safety: none; the owner guards it (the store reader with a mutex).
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon {

template <class K, class V>
class LruCache {
 public:
  // REQUIRES: capacity >= 1.
  explicit LruCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  size_t capacity() const { return capacity_; }
  size_t len() const { return map_.size(); }

  // The value of `key`, now the most recently used; nothing on a miss.
  std::optional<V> get(const K& key) {
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Inserts or replaces `key`; returns the values that left the cache.
  std::vector<V> put(const K& key, V value) {
    std::vector<V> gone;
    const auto it = map_.find(key);
    if (it != map_.end()) {
      gone.push_back(std::move(it->second->second));
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return gone;
    }
    order_.emplace_front(key, std::move(value));
    map_.emplace(key, order_.begin());
    if (map_.size() > capacity_) {
      auto& last = order_.back();
      gone.push_back(std::move(last.second));
      map_.erase(last.first);
      order_.pop_back();
    }
    return gone;
  }

  // Visits the entries from the most to the least recently used.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : order_) f(k, v);
  }

 private:
  size_t capacity_;
  std::list<std::pair<K, V>> order_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> map_;
};

}  // namespace quillon
