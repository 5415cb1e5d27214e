// The indexing memory arena.
//
// A segment being built keeps thousands of small growing byte lists and hash
// map entries. Instead of one heap allocation each, they live in a few large
// zero-filled pages and are addressed by 32-bit `Addr`s: the page id in the
// high 12 bits, the byte offset within the page in the low 20 bits. That keeps
// list headers and hash slots small. Pages are never freed or reused one by
// one; the whole arena goes at once.
//
// An allocation never spans two pages, so any allocated run is one contiguous
// slice of memory. Asking for more than a page, or reading or writing a slice
// that would leave its page, is a broken invariant of the caller and panics
// instead of touching memory outside the page.
//
// Thread safety: none; an arena belongs to one indexing thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillon {

class Addr {
 public:
  static constexpr uint32_t kNumBitsPageAddr = 20;
  static constexpr uint32_t kPageLocalMask = (1u << kNumBitsPageAddr) - 1;
  static constexpr uint32_t kNullValue = 0xFFFFFFFFu;

  // The null address.
  constexpr Addr() = default;
  constexpr explicit Addr(uint32_t value) : value_(value) {}

  static constexpr Addr null_pointer() { return Addr(); }
  static constexpr Addr new_addr(uint32_t page_id, uint32_t local_addr) {
    return Addr((page_id << kNumBitsPageAddr) | local_addr);
  }

  constexpr uint32_t value() const { return value_; }
  constexpr bool is_null() const { return value_ == kNullValue; }
  constexpr uint32_t page_id() const { return value_ >> kNumBitsPageAddr; }
  constexpr uint32_t page_local_addr() const { return value_ & kPageLocalMask; }
  // The address `n` bytes further on; callers stay within the page.
  constexpr Addr offset(uint32_t n) const { return Addr(value_ + n); }

  // "Addr(2097157)".
  std::string to_string() const;

  friend constexpr bool operator==(Addr a, Addr b) { return a.value_ == b.value_; }

 private:
  uint32_t value_ = kNullValue;
};

class MemoryArena {
 public:
  static constexpr size_t kPageSize = size_t{1} << Addr::kNumBitsPageAddr;
  static constexpr size_t kMaxNumPages = 4096;

  // An arena holding one empty page.
  MemoryArena();
  MemoryArena(MemoryArena&& other) noexcept
      : pages_(std::move(other.pages_)),
        spare_page_(std::exchange(other.spare_page_, nullptr)),
        num_pages_(std::exchange(other.num_pages_, 0)) {
    other.pages_.clear();
  }
  MemoryArena& operator=(MemoryArena&& other) noexcept {
    pages_ = std::move(other.pages_);
    spare_page_ = std::exchange(other.spare_page_, nullptr);
    num_pages_ = std::exchange(other.num_pages_, 0);
    other.pages_.clear();
    return *this;
  }
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;

  // The address of `n` fresh bytes, on the last page when they fit there and
  // at the start of a new page otherwise. Panics when n exceeds a page.
  // Inline: a segment being built allocates an entry and a list block for
  // every new term.
  Addr allocate_space(size_t n) {
    if (num_pages_ == 0 || pages_[num_pages_ - 1].len + n > kPageSize) [[unlikely]] return add_page(n);
    Page& page = pages_[num_pages_ - 1];
    const Addr addr = Addr::new_addr(num_pages_ - 1, static_cast<uint32_t>(page.len));
    page.len += n;
    return addr;
  }
  // Adds a page whose first `n` bytes are taken and returns their address.
  // Panics with "assertion failed: page_id < 4096" when the arena is full.
  Addr add_page(size_t n);
  // Frees every page.
  void release();

  size_t num_pages() const { return num_pages_; }
  // Bytes held by the arena: whole pages, used or not.
  size_t mem_usage() const { return size_t{num_pages_} * kPageSize; }

  // The `len` bytes at `addr`. Panics when the page does not exist or the
  // bytes would leave it.
  std::span<const uint8_t> slice(Addr addr, size_t len) const { return {checked_ptr(addr, len), len}; }
  std::span<uint8_t> slice_mut(Addr addr, size_t len) { return {checked_ptr(addr, len), len}; }

  // Asks the processor to fetch the cache line of `addr` ahead of a use.
  // Only a hint: an address outside the arena is ignored, and nothing is
  // read.
  void prefetch(Addr addr) const {
    const uint32_t page_id = addr.page_id();
    if (page_id >= num_pages_) return;
    __builtin_prefetch(pages_[page_id].data.get() + addr.page_local_addr());
  }

  // The `len` bytes at `addr` when they lie within an existing page, else
  // null: for reads that only steer hints and must never fail.
  const uint8_t* find(Addr addr, size_t len) const {
    const uint32_t page_id = addr.page_id();
    const size_t offset = addr.page_local_addr();
    if (page_id >= num_pages_ || len > kPageSize - offset) return nullptr;
    return pages_[page_id].data.get() + offset;
  }
  uint8_t* find_mut(Addr addr, size_t len) { return const_cast<uint8_t*>(std::as_const(*this).find(addr, len)); }

  // A fixed-size value at `addr`, which need not be aligned.
  template <class T>
  T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, slice(addr, sizeof(T)).data(), sizeof(T));
    return value;
  }
  template <class T>
  void write_at(Addr addr, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(slice_mut(addr, sizeof(T)).data(), &value, sizeof(T));
  }

 private:
  // How a page's memory goes back: the first page is from the heap; later
  // ones come two at a time from one huge-page run, which the first of the
  // two gives back.
  enum class PageMemory : uint8_t { kHeap, kHugePair, kSecondOfPair };
  struct FreeDeleter {
    PageMemory memory = PageMemory::kHeap;
    void operator()(uint8_t* p) const;
  };
  struct Page {
    std::unique_ptr<uint8_t, FreeDeleter> data;
    // Bytes handed out from the start of the page.
    size_t len = 0;
  };

  // Inline: every token of a segment being built reads and writes the arena
  // a few times, and the check must not cost a call each time.
  uint8_t* checked_ptr(Addr addr, size_t len) const {
    const uint32_t page_id = addr.page_id();
    const size_t offset = addr.page_local_addr();
    if (page_id >= num_pages_ || len > kPageSize - offset) [[unlikely]] {
      bad_access(addr, len);
    }
    return pages_[page_id].data.get() + offset;
  }
  [[noreturn]] void bad_access(Addr addr, size_t len) const;

  std::vector<Page> pages_;
  // The second half of the last huge-page run, while no page uses it yet.
  uint8_t* spare_page_ = nullptr;
  // pages_.size(), kept apart: every access checks it.
  uint32_t num_pages_ = 0;
};

}  // namespace quillon
