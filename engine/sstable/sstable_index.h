// The block index of a sorted string table: which block may hold a key,
// where a block lies and which ordinal it starts with.
//
// Version 3 (the only one written), between the table's end marker and its
// footer: the FST from each block key to its block number, u64 M, the group
// records and packed residuals of the block-address store, u64 L (the FST's
// byte length). A table of fewer than two blocks has only u64 L = 0 and is
// read through a SingleBlockIndex. Version 2 (read only) is a list of (block
// key, BlockAddr) stored as table blocks of its own.
//
// Block key: every block gets one key K, last key of the block <= K < first
// key of the next block (the last block keeps its last key); the writer cuts
// it short with sstable_index_v3::shortest_separator.
//
// Thread safety: a builder belongs to the table writer; a loaded index is
// immutable and may be read from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/fst/fst.h"
#include "engine/fst/fst_error.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/sstable/block_addr.h"
#include "engine/sstable/block_addr_store.h"

namespace quillon {

namespace sstable_index_v3 {

// Shortens `last` (the key of the last recorded block) against the first key
// of the next block: keeps last >= the block's last key and < next_key.
// Panics with "assertion failed: &left[..] < right" unless last < next_key.
void shortest_separator(std::vector<uint8_t>& last, std::span<const uint8_t> next_key);

// An FST build error as an I/O error (kind other); an I/O error inside it
// is passed on unchanged.
IoError fst_error_to_io(const FstError& error);

}  // namespace sstable_index_v3

class SSTableIndexBuilder {
 public:
  struct Entry {
    std::vector<uint8_t> key;
    BlockAddr addr;
  };

  void add_block(std::span<const uint8_t> last_key, uint64_t start, uint64_t end, uint64_t first_ordinal);
  // sstable_index_v3::shortest_separator on the last recorded block's key;
  // nothing without one.
  void shortest_separator(std::span<const uint8_t> next_key);
  // Appends the FST and the block-address store to `out` and returns L, the
  // FST length; appends nothing and returns 0 below two blocks. The caller
  // writes the trailing u64 L.
  Result<uint64_t, IoError> serialize(std::vector<uint8_t>& out) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// A version-3 table of at most one block: block 0 is the whole data run,
// end marker included.
class SingleBlockIndex {
 public:
  explicit SingleBlockIndex(uint64_t index_offset) : addr_{0, index_offset, 0} {}
  const BlockAddr& block() const { return addr_; }

 private:
  BlockAddr addr_;
};

class SSTableIndexV2 {
 public:
  // Reads the index blocks; nothing when they are damaged.
  static std::optional<SSTableIndexV2> load(OwnedBytes bytes);
  const std::vector<SSTableIndexBuilder::Entry>& entries() const { return entries_; }

 private:
  std::vector<SSTableIndexBuilder::Entry> entries_;
};

class SSTableIndexV3 {
 public:
  // `bytes` is the index without its trailing u64 L. Nothing when it is
  // damaged.
  static std::optional<SSTableIndexV3> load(OwnedBytes bytes, uint64_t fst_len);

  // The block number of the first block key >= key, or nothing; damaged FST
  // nodes give DataCorruption.
  Result<std::optional<uint64_t>> fst_locate(std::span<const uint8_t> key) const;
  const BlockAddrStore& store() const { return store_; }

 private:
  SSTableIndexV3(Fst fst, BlockAddrStore store) : fst_(std::move(fst)), store_(std::move(store)) {}
  Fst fst_;
  BlockAddrStore store_;
};

class SSTableIndex {
 public:
  using Variant = std::variant<SSTableIndexV2, SSTableIndexV3, SingleBlockIndex>;
  explicit SSTableIndex(Variant v) : v_(std::move(v)) {}

  // The number of the block that may hold the key; nothing when the key lies
  // above every block key.
  Result<std::optional<uint64_t>> locate_with_key(std::span<const uint8_t> key) const;
  // The address of block b; nothing past the last block.
  std::optional<BlockAddr> get_block(uint64_t block) const;
  Result<std::optional<BlockAddr>> get_block_with_key(std::span<const uint8_t> key) const;
  // The number of the last block whose first ordinal is <= ordinal (the
  // last block for an ordinal past the last term).
  uint64_t locate_with_ord(uint64_t ordinal) const;

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

}  // namespace quillon
