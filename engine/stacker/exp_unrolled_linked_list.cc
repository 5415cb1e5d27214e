/*
 * Holds the slower half of appending to an arena-backed byte list, with the record check and the
 * full read. An append fills the last block, then allocates the next one and links it, moving tail
 * and remaining_cap together. Reading goes through for_each_block, which runs the check before it
 * follows a link.
 */
#include "engine/stacker/exp_unrolled_linked_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "engine/common/panic.h"

namespace quillon {

namespace {

void write_link(MemoryArena& arena, Addr at, Addr next) {
  const uint32_t v = next.value();
  const uint8_t le[ExpUnrolledLinkedList::kLinkLen] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                                       static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  std::memcpy(arena.slice_mut(at, sizeof(le)).data(), le, sizeof(le));
}

}  // namespace

void ExpUnrolledLinkedList::append_across_blocks(MemoryArena& arena, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining_cap == 0) {
      if (block_num == std::numeric_limits<uint32_t>::max()) {
        panic("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
      }
      ++block_num;
      const uint32_t cap = block_size(block_num);
      const Addr block = arena.allocate_space(cap + kLinkLen);
      if (head.is_null()) {
        head = block;
      } else {
        // The old block is full, so tail has moved past its data onto the link slot. The link must
        // be written before tail is pointed at the new block.
        write_link(arena, tail, block);
      }
      tail = block;
      // The largest block holds 32,768 bytes, which still fits 16 bits.
      remaining_cap = static_cast<uint16_t>(cap);
    }
    const size_t n = std::min<size_t>(bytes.size(), remaining_cap);
    std::memcpy(arena.slice_mut(tail, n).data(), bytes.data(), n);
    tail = tail.offset(static_cast<uint32_t>(n));
    remaining_cap = static_cast<uint16_t>(remaining_cap - n);
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedList::check_last_block() const {
  const uint32_t last_size = block_size(block_num);
  // for_each_block subtracts remaining_cap from this size to get the filled length; a larger value
  // would wrap around to a huge one.
  if (remaining_cap > last_size) {
    panic("ExpUnrolledLinkedList metadata corruption detected: remaining_cap (" + std::to_string(remaining_cap) +
          ") > block_size (" + std::to_string(last_size) +
          "). This indicates a serious bug, please report! (block_num=" + std::to_string(block_num) +
          ", head=" + head.to_string() + ", tail=" + tail.to_string() + ")");
  }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  for_each_block(arena, [&](std::span<const uint8_t> data) { out.insert(out.end(), data.begin(), data.end()); });
}

}  // namespace quillon
