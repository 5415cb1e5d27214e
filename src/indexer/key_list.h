// KeyList: a map from text keys to small values, sorted by the keys' bytes
// and held compactly: every key's bytes in one buffer, one fixed-size entry
// per key.
//
// A build holds lists with one key per file of its folder (the manifest it
// compares the scan with, the identities of the files its index holds). A
// hash map of strings costs some 100 bytes per key besides the key; this
// costs the key's bytes, 12 bytes and the value.
//
// Two ways to fill it: insert_or_assign keeps the list sorted at every step
// (it moves the entries after the new key, for small lists); append adds in
// any order and finish() sorts once. Look-ups need a sorted list.
//
// Thread safety: a plain value, used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/panic.h"

namespace nimbat::indexer {

template <class V>
class KeyList {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // REQUIRES (the three): i < size().
  std::string_view key(size_t i) const {
    return std::string_view(keys_).substr(entries_[i].offset, entries_[i].length);
  }
  const V& value(size_t i) const { return entries_[i].value; }
  V& value(size_t i) { return entries_[i].value; }

  // Where `key` is. REQUIRES: sorted (no append since the last finish).
  std::optional<size_t> find(std::string_view key) const {
    require_sorted();
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [this](const Entry& entry, std::string_view k) { return text(entry) < k; });
    if (it == entries_.end() || text(*it) != key) return std::nullopt;
    return static_cast<size_t>(it - entries_.begin());
  }
  bool contains(std::string_view key) const { return find(key).has_value(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The value of a key that is there (a missing one stops the thread).
  const V& at(std::string_view key) const {
    const std::optional<size_t> i = find(key);
    if (!i) quillon::panic("KeyList::at of a missing key");
    return value(*i);
  }

  // Sets the value of `key`, adding the key in its place when absent.
  // REQUIRES: sorted.
  void insert_or_assign(std::string_view key, V value) {
    require_sorted();
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [this](const Entry& entry, std::string_view k) { return text(entry) < k; });
    if (it != entries_.end() && text(*it) == key) {
      it->value = std::move(value);
      return;
    }
    const Entry entry = add_key(key, std::move(value));
    entries_.insert(it, entry);
  }

  // Adds a key in any order; finish() sorts. Of equal keys the one appended
  // last stays.
  void append(std::string_view key, V value) {
    entries_.push_back(add_key(key, std::move(value)));
    sorted_ = false;
  }
  void finish() {
    if (sorted_) return;
    std::vector<uint32_t> order(entries_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [this](uint32_t a, uint32_t b) { return text(entries_[a]) < text(entries_[b]); });
    std::vector<Entry> sorted;
    sorted.reserve(entries_.size());
    for (const uint32_t i : order) {
      if (!sorted.empty() && text(sorted.back()) == text(entries_[i])) {
        sorted.back() = std::move(entries_[i]);
      } else {
        sorted.push_back(std::move(entries_[i]));
      }
    }
    entries_ = std::move(sorted);
    // Keys that lost to a later duplicate stay in the buffer: a manifest
    // written by this program has none.
    sorted_ = true;
  }

  // Same keys with equal values. REQUIRES: both sorted.
  bool operator==(const KeyList& other) const {
    if (size() != other.size()) return false;
    for (size_t i = 0; i < size(); ++i) {
      if (key(i) != other.key(i) || !(value(i) == other.value(i))) return false;
    }
    return true;
  }

  class const_iterator {
   public:
    const_iterator(const KeyList* list, size_t i) : list_(list), i_(i) {}
    std::pair<std::string_view, const V&> operator*() const { return {list_->key(i_), list_->value(i_)}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }

   private:
    const KeyList* list_;
    size_t i_;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

 private:
  struct Entry {
    uint64_t offset;
    uint32_t length;
    V value;
  };

  std::string_view text(const Entry& entry) const {
    return std::string_view(keys_).substr(entry.offset, entry.length);
  }
  Entry add_key(std::string_view key, V value) {
    if (key.size() > UINT32_MAX) quillon::panic("a key longer than 4 GiB");
    Entry entry{keys_.size(), static_cast<uint32_t>(key.size()), std::move(value)};
    keys_.append(key);
    return entry;
  }
  void require_sorted() const {
    if (!sorted_) quillon::panic("KeyList looked up before finish()");
  }

  std::string keys_;
  std::vector<Entry> entries_;
  bool sorted_ = true;
};

}  // namespace nimbat::indexer
