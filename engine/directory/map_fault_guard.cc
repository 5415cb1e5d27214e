#include "engine/directory/map_fault_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quillon {

// One registered map. States: free -> taken (being filled by its
// registrant) -> live -> closing (its guard is going) -> free.
//
// The handler announces itself in `in_handler` before it reads `state`, and
// a release sets `state` before it reads `in_handler` (all sequentially
// consistent): either the handler sees the slot closing and leaves it
// alone, or the release sees the handler and waits for it. While a handler
// is inside a live slot, its range therefore stays mapped.
struct MapFaultGuard::Slot {
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kTaken = 1;
  static constexpr uint32_t kLive = 2;
  static constexpr uint32_t kClosing = 3;

  std::atomic<uint32_t> state{kFree};
  std::atomic<uint32_t> in_handler{0};
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> len{0};
  std::atomic<bool> damaged{false};
};

namespace {

using Slot = MapFaultGuard::Slot;

// Index files of many segments of many indexes are mapped at once: the
// table grows by chunks, linked once and never freed, so the handler can
// walk it while it grows.
struct Chunk {
  static constexpr size_t kSlots = 256;
  Slot slots[kSlots];
  std::atomic<Chunk*> next{nullptr};
};

Chunk g_first_chunk;
// Serialises growing the table; the handler never takes it.
std::mutex g_grow_mutex;

// Written once, before the handler is installed; read-only afterwards.
struct sigaction g_previous {};
uintptr_t g_page_size = 4096;
std::once_flag g_installed;

bool kernel_fault(const siginfo_t* info) { return info != nullptr && info->si_code > 0; }

// Maps zero pages over the map of `slot` from the page of `addr` to its
// end, when `addr` falls inside it. The caller is announced in the slot.
bool zero_from(Slot& slot, uintptr_t addr) {
  const uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
  const uintptr_t end = begin + slot.len.load(std::memory_order_relaxed);
  if (addr < begin || addr >= end) return false;
  const uintptr_t from = addr & ~(g_page_size - 1);
  const uintptr_t to = (end + g_page_size - 1) & ~(g_page_size - 1);
  // The raw call, not the library's (a sanitizer may wrap that one with
  // work of its own).
  const long mapped = ::syscall(SYS_mmap, from, to - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (mapped == -1 || static_cast<uintptr_t>(mapped) != from) return false;
  slot.damaged.store(true, std::memory_order_release);
  return true;
}

// Whether `addr` lies in a registered map whose rest is now zeros.
bool claim_fault(uintptr_t addr) {
  for (Chunk* chunk = &g_first_chunk; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
    for (Slot& slot : chunk->slots) {
      if (slot.state.load(std::memory_order_acquire) != Slot::kLive) continue;
      slot.in_handler.fetch_add(1, std::memory_order_seq_cst);
      const bool owned = slot.state.load(std::memory_order_seq_cst) == Slot::kLive && zero_from(slot, addr);
      slot.in_handler.fetch_sub(1, std::memory_order_seq_cst);
      if (owned) return true;
    }
  }
  return false;
}

// What would have happened without this handler.
void pass_on(int signal_number, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) {
      g_previous.sa_sigaction(signal_number, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal_number);
    return;
  }
  // The default action (a fault cannot be ignored): a faulting read runs
  // again on return and ends the process with the signal, stack intact; a
  // signal that was sent is sent again.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  if (!kernel_fault(info)) ::raise(signal_number);
}

void on_sigbus(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool owned = kernel_fault(info) && claim_fault(reinterpret_cast<uintptr_t>(info->si_addr));
  errno = saved_errno;
  if (!owned) pass_on(signal_number, info, context);
}

void install_handler() {
  g_page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The previous handler is known before ours can run.
  ::sigaction(SIGBUS, nullptr, &g_previous);
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  // On the alternate stack when the thread has one, like the sanitizers'
  // own handlers; interrupted system calls carry on.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

// A free slot, taken (state kTaken); grows the table when all are in use.
Slot& take_slot() {
  for (;;) {
    Chunk* last = &g_first_chunk;
    for (Chunk* chunk = &g_first_chunk; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
      last = chunk;
      for (Slot& slot : chunk->slots) {
        // A plain load passes over slots in use without a write to their
        // cache lines.
        if (slot.state.load(std::memory_order_relaxed) != Slot::kFree) continue;
        uint32_t expected = Slot::kFree;
        if (slot.state.compare_exchange_strong(expected, Slot::kTaken, std::memory_order_acquire)) return slot;
      }
    }
    std::lock_guard<std::mutex> lock(g_grow_mutex);
    // Another registrant may have grown it meanwhile: look again first.
    if (last->next.load(std::memory_order_acquire) != nullptr) continue;
    Chunk* grown = new Chunk;
    grown->slots[0].state.store(Slot::kTaken, std::memory_order_relaxed);
    last->next.store(grown, std::memory_order_release);
    return grown->slots[0];
  }
}

}  // namespace

MapFaultGuard::MapFaultGuard(const void* addr, size_t len) {
  std::call_once(g_installed, install_handler);
  Slot& slot = take_slot();
  slot.begin.store(reinterpret_cast<uintptr_t>(addr), std::memory_order_relaxed);
  slot.len.store(len, std::memory_order_relaxed);
  slot.damaged.store(false, std::memory_order_relaxed);
  slot.state.store(Slot::kLive, std::memory_order_release);
  slot_ = &slot;
}

MapFaultGuard::~MapFaultGuard() {
  slot_->state.store(Slot::kClosing, std::memory_order_seq_cst);
  // A handler inside the slot is a few instructions and one system call
  // from leaving it.
  while (slot_->in_handler.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  slot_->state.store(Slot::kFree, std::memory_order_release);
}

bool MapFaultGuard::damaged() const { return slot_->damaged.load(std::memory_order_acquire); }

}  // namespace quillon
