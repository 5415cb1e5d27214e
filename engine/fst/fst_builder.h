// FstBuilder: writes the FST of a stream of (key, value) pairs given in
// strictly increasing byte order of the keys.
//
// Each node is written as soon as no later key can change it (handed to the
// output in chunks of 64 KiB), so memory stays proportional to the longest
// key plus the node registry (10,000 buckets of 2 cells) and one chunk. A
// node identical to one still held by the registry is not written again;
// the FST is compact but not guaranteed minimal.
//
// The output is any of:
//   - std::vector<uint8_t>: bytes are appended;
//   - a pointer to a writer with `Result<void, IoError> write_all(span)`
//     (for example CountingWriter*), which the caller keeps alive;
//   - such a writer held by value.
// Node addresses count the bytes written by this builder, header included,
// whatever the output held before.
//
// Thread safety: a builder belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/fst/fst.h"
#include "engine/fst/fst_error.h"

namespace quillon {

// A node not yet written.
struct FstUnfinishedNode {
  struct Pending {
    uint8_t input = 0;
    uint64_t output = 0;
  };
  bool is_final = false;
  uint64_t final_output = 0;
  std::vector<FstTransition> transitions;
  bool has_pending = false;
  Pending pending;

  void add_output_prefix(uint64_t prefix);
};

// The written-node cache: 10,000 buckets of two cells, most recent first.
class FstRegistry {
 public:
  static constexpr size_t kBuckets = 10000;
  static constexpr size_t kCellsPerBucket = 2;

  FstRegistry();

  struct Entry {
    bool found = false;
    // The address of the node when found; else the cell to fill.
    uint64_t address = FST_NO_ADDRESS;
    size_t cell = 0;
  };
  Entry entry(const FstUnfinishedNode& node);
  void set_address(size_t cell, uint64_t address) { cells_[cell].address = address; }

  static uint64_t hash(const FstUnfinishedNode& node);

 private:
  struct Cell {
    uint64_t address = FST_NO_ADDRESS;
    // The node's hash: most cells that are not the node differ in it, so
    // their transitions (a separate allocation) are not read.
    uint64_t hash = 0;
    bool is_final = false;
    uint64_t final_output = 0;
    std::vector<FstTransition> transitions;
  };
  static bool matches(const Cell& cell, uint64_t hash, const FstUnfinishedNode& node);
  std::vector<Cell> cells_;
};

// The stack of unwritten nodes of the last inserted key; entry i is the node
// reached by its first i bytes.
class FstUnfinishedNodes {
 public:
  FstUnfinishedNodes();

  size_t len() const { return size_; }
  FstUnfinishedNode& top() { return stack_[size_ - 1]; }

  void set_root_output(uint64_t value);
  // (length of the prefix shared with the last key, the part of `value` left
  // to place).
  std::pair<size_t, uint64_t> share_prefix_output(std::span<const uint8_t> key, uint64_t value);
  void push_suffix(std::span<const uint8_t> bytes, uint64_t value);
  // Removes the top node into `out` (its storage is reused).
  void pop(FstUnfinishedNode& out);
  FstUnfinishedNode take_root();

 private:
  FstUnfinishedNode& push_empty();
  // Entries at size_ and above are popped ones kept for their storage.
  std::vector<FstUnfinishedNode> stack_;
  size_t size_ = 0;
};

// Everything but the output.
class FstBuilderCore {
 public:
  FstBuilderCore(const FstBuilderCore&) = delete;
  FstBuilderCore& operator=(const FstBuilderCore&) = delete;

  // Adds one key. Out-of-order and duplicate keys leave the builder as it was.
  Result<void, FstError> insert(std::span<const uint8_t> key, uint64_t value);
  Result<void, FstError> insert(std::string_view key, uint64_t value) {
    return insert(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), value);
  }
  uint64_t len() const { return num_keys_; }
  // Bytes written so far, header included (the last of them may still be
  // held for the output's next chunk).
  uint64_t bytes_written() const { return counter_; }

 protected:
  FstBuilderCore() = default;
  FstBuilderCore(FstBuilderCore&&) = default;
  FstBuilderCore& operator=(FstBuilderCore&&) = default;
  virtual ~FstBuilderCore() = default;
  virtual Result<void, IoError> write_out(std::span<const uint8_t> bytes) = 0;

  Result<void, FstError> write_header();
  // Writes the remaining nodes and the footer.
  Result<void, FstError> finish_nodes();

 private:
  Result<void, FstError> freeze_from_depth(size_t depth);
  Result<uint64_t, FstError> compile(const FstUnfinishedNode& node);
  // Adds `bytes` to the output: kept in pending_ until kChunkLen bytes are
  // there (the header and the footer go out at once), so an output error
  // surfaces at the call that hands on the chunk, at the latest at finish.
  Result<void, FstError> emit(std::span<const uint8_t> bytes);
  Result<void, FstError> flush_pending();
  static constexpr size_t kChunkLen = 64 * 1024;
  void encode_node(const FstUnfinishedNode& node, uint64_t start);

  FstRegistry registry_;
  FstUnfinishedNodes unfinished_;
  std::vector<uint8_t> previous_key_;
  bool has_previous_ = false;
  uint64_t last_address_ = FST_NO_ADDRESS;
  uint64_t num_keys_ = 0;
  uint64_t counter_ = 0;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> pending_;
  FstUnfinishedNode popped_;
};

namespace fst_detail {

template <class W>
Result<void, IoError> write_to(W& out, std::span<const uint8_t> bytes) {
  if constexpr (std::is_same_v<W, std::vector<uint8_t>>) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  } else if constexpr (std::is_pointer_v<W>) {
    return out->write_all(bytes);
  } else {
    return out.write_all(bytes);
  }
}

}  // namespace fst_detail

template <class W>
class FstBuilder final : public FstBuilderCore {
 public:
  // Writes the header (API version 2, type 0) into `out`.
  static Result<FstBuilder, FstError> create(W out) {
    FstBuilder b(std::move(out));
    auto r = b.write_header();
    if (!r.ok()) return std::move(r).error();
    return b;
  }
  FstBuilder(FstBuilder&& other) noexcept = default;

  // Writes the remaining nodes and the footer; returns the output.
  Result<W, FstError> finish() && {
    auto r = finish_nodes();
    if (!r.ok()) return std::move(r).error();
    return std::move(out_);
  }

 private:
  explicit FstBuilder(W out) : out_(std::move(out)) {}
  Result<void, IoError> write_out(std::span<const uint8_t> bytes) override {
    return fst_detail::write_to(out_, bytes);
  }
  W out_;
};

using FstMemoryBuilder = FstBuilder<std::vector<uint8_t>>;

}  // namespace quillon
