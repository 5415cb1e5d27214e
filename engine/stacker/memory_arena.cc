#include "engine/stacker/memory_arena.h"

#include <cstdio>

#include "engine/common/panic.h"

namespace quillon {

std::string Addr::to_string() const { return "Addr(" + std::to_string(value_) + ")"; }

MemoryArena::MemoryArena() { add_page(0); }

Addr MemoryArena::add_page(size_t n) {
  // A larger run would be handed out past the end of its page.
  if (n > kPageSize) {
    panic("arena allocation of " + std::to_string(n) + " bytes exceeds the page size of " +
          std::to_string(kPageSize) + " bytes");
  }
  const size_t page_id = pages_.size();
  QUILLON_ASSERT(page_id < 4096);
  // calloc hands out fresh zero pages without touching them, so an arena
  // costs real memory only for what is written.
  auto* data = static_cast<uint8_t*>(std::calloc(kPageSize, 1));
  if (data == nullptr) {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", kPageSize);
    std::abort();
  }
  pages_.push_back(Page{std::unique_ptr<uint8_t, FreeDeleter>(data), n});
  num_pages_ = static_cast<uint32_t>(pages_.size());
  return Addr::new_addr(static_cast<uint32_t>(page_id), 0);
}

void MemoryArena::release() {
  pages_.clear();
  num_pages_ = 0;
}

void MemoryArena::bad_access(Addr addr, size_t len) const {
  const uint32_t page_id = addr.page_id();
  if (page_id >= pages_.size()) {
    panic("arena access at " + addr.to_string() + ": page " + std::to_string(page_id) +
          " does not exist (the arena has " + std::to_string(pages_.size()) + " pages)");
  }
  panic("arena access at " + addr.to_string() + ": " + std::to_string(len) + " bytes would leave the page");
}

}  // namespace quillon
