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

Addr read_link(const uint8_t* le) {
  return Addr(uint32_t{le[0]} | uint32_t{le[1]} << 8 | uint32_t{le[2]} << 16 | uint32_t{le[3]} << 24);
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
        write_link(arena, tail, block);
      }
      tail = block;
      remaining_cap = static_cast<uint16_t>(cap);
    }
    const size_t n = std::min<size_t>(bytes.size(), remaining_cap);
    std::memcpy(arena.slice_mut(tail, n).data(), bytes.data(), n);
    tail = tail.offset(static_cast<uint32_t>(n));
    remaining_cap = static_cast<uint16_t>(remaining_cap - n);
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  if (head.is_null()) return;
  const uint32_t last_size = block_size(block_num);
  if (remaining_cap > last_size) {
    panic("ExpUnrolledLinkedList metadata corruption detected: remaining_cap (" + std::to_string(remaining_cap) +
          ") > block_size (" + std::to_string(last_size) +
          "). This indicates a serious bug, please report! (block_num=" + std::to_string(block_num) +
          ", head=" + head.to_string() + ", tail=" + tail.to_string() + ")");
  }
  Addr block = head;
  for (uint32_t k = kFirstBlockNum; k < block_num; ++k) {
    const uint32_t size = block_size(k);
    const std::span<const uint8_t> data = arena.slice(block, size + kLinkLen);
    out.insert(out.end(), data.begin(), data.begin() + size);
    block = read_link(data.data() + size);
  }
  const std::span<const uint8_t> last = arena.slice(block, last_size - remaining_cap);
  out.insert(out.end(), last.begin(), last.end());
}

}  // namespace quillon
