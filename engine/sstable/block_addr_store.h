// The block-address store of a version-3 sorted-string-table index.
//
// Block addresses are kept per group of 128 consecutive blocks: a 36-byte
// record (BlockAddrBlockMeta) holding the group's first start and first
// ordinal and two lines (byte slope, ordinal slope) through them, plus
// bit-packed corrections in a shared packed area.
//
//   u64 M = byte length of the records
//   M / 36 records: u64 data offset (into the packed area), u64 start 0,
//     u64 ordinal 0, u32 byte slope, u32 ordinal slope, u8 ordinal width ob,
//     u8 byte width bb, u16 blocks in the group - 1
//   packed area: per group, for blocks i = 1 .. n-1 the byte residual
//     (start_i - start 0 + 2^(bb-1) - byte slope * i) in bb bits then the
//     ordinal residual (first ordinal_i - ordinal 0 + 2^(ob-1) - ordinal
//     slope * i) in ob bits; last the end residual (end of block n-1 - start
//     0 + 2^(bb-1) - byte slope * n) in bb bits; least significant bit first,
//     each group starting on a byte boundary. Arithmetic modulo 2^64.
//
// A loaded store checks every record once (widths 1 to 56, residuals inside
// the packed area), so that a lookup afterwards never reads out of range.
//
// Thread safety: the writer belongs to the table writer; a loaded store is
// immutable and may be read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/ownedbytes/owned_bytes.h"
#include "engine/sstable/block_addr.h"

namespace quillon {

struct BlockAddrBlockMeta {
  static constexpr size_t kSize = 36;

  uint64_t offset = 0;
  uint64_t ref_block_addr_start = 0;
  uint64_t ref_block_addr_first_ordinal = 0;
  uint32_t byte_slope = 0;
  uint32_t ordinal_slope = 0;
  uint8_t num_bits_ordinal = 0;
  uint8_t num_bits_byte = 0;
  uint16_t block_count_minus_one = 0;

  void serialize(std::vector<uint8_t>& out) const;
  static BlockAddrBlockMeta deserialize(std::span<const uint8_t, kSize> bytes);
  // Bits of packed residuals the group holds.
  uint64_t num_bits() const;
  // Block `inner` of the group read from the group's packed bytes; nothing
  // past the group or past the bytes.
  std::optional<BlockAddr> decode_block_addr(std::span<const uint8_t> packed, uint64_t inner) const;
  // The first ordinal of block `inner` (>= 1, within the group), relative
  // to the group's ordinal 0.
  uint64_t decode_relative_ordinal(std::span<const uint8_t> packed, uint64_t inner) const;
};

class BlockAddrStoreWriter {
 public:
  static constexpr size_t kBlocksPerGroup = 128;

  BlockAddrStoreWriter() = default;
  void insert(const BlockAddr& addr);
  // Writes the pending, possibly partial, group.
  void flush_block_meta();
  // u64 M, the records, the packed area. Flush the last group first.
  void serialize(std::vector<uint8_t>& out) const;

 private:
  std::vector<BlockAddr> buffer_;
  std::vector<uint8_t> records_;
  std::vector<uint8_t> packed_;
};

class BlockAddrStore {
 public:
  // The store from its bytes (u64 M, records, packed area); nothing when
  // they are damaged.
  static std::optional<BlockAddrStore> open(OwnedBytes bytes);

  size_t num_groups() const { return records_.len() / BlockAddrBlockMeta::kSize; }
  // The number of block addresses held.
  uint64_t num_blocks() const { return num_blocks_; }
  // The address of block b; nothing past the last block.
  std::optional<BlockAddr> get(uint64_t block) const;
  // The number of the last block whose first ordinal is <= ordinal.
  uint64_t binary_search_ord(uint64_t ordinal) const;

 private:
  BlockAddrStore(OwnedBytes records, OwnedBytes packed) : records_(std::move(records)), packed_(std::move(packed)) {}
  BlockAddrBlockMeta meta(size_t group) const;
  std::span<const uint8_t> packed_of(const BlockAddrBlockMeta& meta) const;

  OwnedBytes records_;
  OwnedBytes packed_;
  uint64_t num_blocks_ = 0;
};

}  // namespace quillon
