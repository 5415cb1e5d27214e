// Memory for the large, randomly reached structures of a segment being
// built: the term table's slots and the arenas' pages.
//
// Every token looks up one slot of a table of several MiB and writes into
// an arena of tens of MiB, at places that change from token to token. With
// 4 KiB pages nearly every such access also misses the address translation
// cache; the processor waits for the page walk before the access can even
// start. Runs of 2 MiB or more are therefore mapped 2 MiB-aligned and
// offered to the kernel for huge pages (where it does not use them, they
// stay ordinary zero pages filled on first touch).
//
// Thread safety: the functions may be called from any thread.
#pragma once

#include <cstddef>
#include <new>

namespace quillon {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

// `bytes` (a multiple of kHugePageSize) of zero memory at a kHugePageSize
// boundary; throws std::bad_alloc when no memory is left.
void* allocate_huge_pages(size_t bytes);
// Gives back a run from allocate_huge_pages, with the size asked for.
void free_huge_pages(void* data, size_t bytes);

// An allocator for vectors that may grow large: runs from kHugePageSize up
// come from allocate_huge_pages (rounded up), smaller ones from the heap.
template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageSize) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(allocate_huge_pages(round_up(bytes)));
  }
  void deallocate(T* data, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageSize) {
      ::operator delete(data);
    } else {
      free_huge_pages(data, round_up(bytes));
    }
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }

 private:
  static size_t round_up(size_t bytes) { return (bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize; }
};

}  // namespace quillon
