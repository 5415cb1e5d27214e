#include "engine/stacker/memory_arena.h"

#include <cstdio>
#include <new>
#include <utility>

#include "engine/common/panic.h"
#include "engine/stacker/huge_page_memory.h"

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
  // Fresh pages are zero and cost real memory only once written. The first
  // page comes from the heap, so that the many small arenas (one per column
  // of a segment's fast fields, ...) stay small; an arena that grows past it
  // is a segment's term table or postings, reached at random places, and
  // gets huge pages (see huge_huge_page_memory.h), two arena pages per 2 MiB.
  static_assert(kHugePageSize == 2 * kPageSize);
  uint8_t* data = nullptr;
  PageMemory memory = PageMemory::kHeap;
  if (page_id == 0) {
    data = static_cast<uint8_t*>(std::calloc(kPageSize, 1));
  } else if (spare_page_ != nullptr) {
    data = std::exchange(spare_page_, nullptr);
    memory = PageMemory::kSecondOfPair;
  } else {
    try {
      data = static_cast<uint8_t*>(allocate_huge_pages(kHugePageSize));
    } catch (const std::bad_alloc&) {
      data = nullptr;
    }
    spare_page_ = data == nullptr ? nullptr : data + kPageSize;
    memory = PageMemory::kHugePair;
  }
  if (data == nullptr) {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", kPageSize);
    std::abort();
  }
  pages_.push_back(Page{std::unique_ptr<uint8_t, FreeDeleter>(data, FreeDeleter{memory}), n});
  num_pages_ = static_cast<uint32_t>(pages_.size());
  return Addr::new_addr(static_cast<uint32_t>(page_id), 0);
}

void MemoryArena::FreeDeleter::operator()(uint8_t* p) const {
  switch (memory) {
    case PageMemory::kHeap:
      std::free(p);
      break;
    case PageMemory::kHugePair:
      free_huge_pages(p, kHugePageSize);
      break;
    case PageMemory::kSecondOfPair:
      break;
  }
}

void MemoryArena::release() {
  // The spare half goes with the page that holds its run.
  spare_page_ = nullptr;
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
