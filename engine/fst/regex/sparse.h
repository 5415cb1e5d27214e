// A set of instruction numbers below a fixed capacity: a dense list in
// insertion order plus a position array, cleared in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillon::regex {

class SparseSet {
 public:
  explicit SparseSet(size_t capacity) : dense_(capacity), sparse_(capacity) {}

  size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint32_t get(size_t i) const { return dense_[i]; }
  bool contains(uint32_t v) const {
    const uint32_t i = sparse_[v];
    return i < len_ && dense_[i] == v;
  }
  // REQUIRES: !contains(v), v < capacity.
  void insert(uint32_t v) {
    dense_[len_] = v;
    sparse_[v] = static_cast<uint32_t>(len_);
    ++len_;
  }
  void clear() { len_ = 0; }

 private:
  std::vector<uint32_t> dense_;
  std::vector<uint32_t> sparse_;
  size_t len_ = 0;
};

}  // namespace quillon::regex
