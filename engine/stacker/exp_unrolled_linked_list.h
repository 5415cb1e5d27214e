// ExpUnrolledLinkedList: a byte list that grows inside a MemoryArena.
//
// A term's postings grow one VInt at a time, and most terms stay tiny while a
// few grow huge. The list therefore grows by blocks of doubling size: block
// number k holds 1 << min(k, 15) bytes, so the first block (number 3) holds 8
// bytes, then 16, 32, ... up to 32,768, and every later block 32,768. Each
// block is allocated with 4 more bytes behind its data; once the block is
// full they hold the little-endian Addr of the next block.
//
// The record itself is plain data kept by its owner, typically inside a hash
// map value in the same arena, and is copied in and out with memcpy.
//
// Thread safety: none; the list and its arena belong to one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/stacker/memory_arena.h"

namespace quillon {

struct ExpUnrolledLinkedList {
  static constexpr uint32_t kFirstBlockNum = 3;
  static constexpr uint32_t kMaxBlockNumForSize = 15;
  // Bytes behind each block for the Addr of the next one.
  static constexpr uint32_t kLinkLen = 4;

  // Data bytes of block number `block_num`.
  static constexpr uint32_t block_size(uint32_t block_num) {
    return 1u << (block_num < kMaxBlockNumForSize ? block_num : kMaxBlockNumForSize);
  }

  // Appends `bytes`, opening new blocks in `arena` as the last one fills.
  // Panics with "ExpUnrolledLinkedList block count overflow - exceeded 4
  // billion blocks" when the block number cannot grow.
  void append(MemoryArena& arena, std::span<const uint8_t> bytes) {
    // Recorders append a VInt or two per token: write it in place when it
    // fits the last block, which it nearly always does.
    if (bytes.size() <= remaining_cap && !bytes.empty()) [[likely]] {
      uint8_t* out = arena.slice_mut(tail, bytes.size()).data();
      for (size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i];
      tail = tail.offset(static_cast<uint32_t>(bytes.size()));
      remaining_cap = static_cast<uint16_t>(remaining_cap - bytes.size());
      return;
    }
    append_across_blocks(arena, bytes);
  }

  // Appends every byte of the list, in order, to `out`. Panics when the
  // record contradicts itself (free bytes larger than the last block).
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;

  // Calls `visit` with the list's bytes in order, one block's filled part
  // (a std::span<const uint8_t>) at a time, so that a list of any length is
  // read without a copy of it. Panics as read_to_end does.
  template <class Visit>
  void for_each_block(const MemoryArena& arena, Visit&& visit) const {
    if (head.is_null()) return;
    check_last_block();
    Addr block = head;
    for (uint32_t k = kFirstBlockNum; k < block_num; ++k) {
      const uint32_t size = block_size(k);
      const std::span<const uint8_t> data = arena.slice(block, size + kLinkLen);
      visit(data.first(size));
      block = read_link(data.data() + size);
    }
    visit(arena.slice(block, block_size(block_num) - remaining_cap));
  }

  // The general case of append, opening blocks as needed.
  void append_across_blocks(MemoryArena& arena, std::span<const uint8_t> bytes);

  // Panics unless the free bytes fit the last block.
  void check_last_block() const;
  // The little-endian Addr behind a full block.
  static Addr read_link(const uint8_t* le) {
    return Addr(uint32_t{le[0]} | uint32_t{le[1]} << 8 | uint32_t{le[2]} << 16 | uint32_t{le[3]} << 24);
  }

  // The number of the last block; 2 while the list is empty.
  uint32_t block_num = kFirstBlockNum - 1;
  // The first block; null while the list is empty.
  Addr head;
  // Where the next byte goes; once the last block is full, its link slot.
  Addr tail;
  // Free bytes left in the last block.
  uint16_t remaining_cap = 0;
};

}  // namespace quillon
