#include "engine/stacker/huge_page_memory.h"

#include <sys/mman.h>

#include <cstdint>

#include "engine/common/panic.h"

namespace quillon {

void* allocate_huge_pages(size_t bytes) {
  QUILLON_ASSERT(bytes % kHugePageSize == 0);
  // Mapped with room to spare, then cut down to the aligned run: the kernel
  // only backs aligned 2 MiB ranges with huge pages.
  const size_t mapped = bytes + kHugePageSize;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePageSize - 1) & ~(uintptr_t{kHugePageSize} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + mapped;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  // Only advice: without huge pages the run works the same, a little slower.
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void free_huge_pages(void* data, size_t bytes) {
  if (data != nullptr) ::munmap(data, bytes);
}

}  // namespace quillon
