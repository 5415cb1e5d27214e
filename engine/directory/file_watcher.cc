#include "engine/directory/file_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/crc32.h"
#include "engine/common/panic.h"
#include "engine/common/thread.h"
#include "engine/common/utf8.h"

namespace quillon {

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(500);
constexpr size_t kReadBufferSize = 8192;

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

// ---- WatchCallbackList -------------------------------------------------------

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto owned = std::make_shared<const WatchCallback>(std::move(callback));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.push_back(owned);
  }
  return WatchHandle(std::move(owned));
}

FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<const WatchCallback>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t i = 0;
    while (i < callbacks_.size()) {
      if (auto callback = callbacks_[i].lock()) {
        live.push_back(std::move(callback));
        ++i;
      } else {
        // Order is not kept: the last entry takes the dead one's place and
        // is looked at next.
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
  }
  auto [future, promise] = FutureResult<void>::create("One of the callback panicked.");
  if (live.empty()) {
    promise.send(Result<void>());
    return std::move(future);
  }
  // A panicking callback ends the thread before send(): the promise is then
  // dropped unsent, which is what the waiter sees. A thread that cannot be
  // started drops the promise the same way.
  auto thread = spawn_thread("watch-callbacks", [live = std::move(live), promise = std::move(promise)]() mutable {
    // Let go of the callbacks before reporting, also when one panics (a
    // local is gone before the captured promise): a handle dropped after the
    // waiter returns must not find its callback still alive here.
    auto callbacks = std::move(live);
    for (const auto& callback : callbacks) (*callback)();
    callbacks.clear();
    promise.send(Result<void>());
  });
  if (thread.ok()) thread.value().detach();
  return std::move(future);
}

// ---- FileWatcher ---------------------------------------------------------------

FileWatcher::FileWatcher(std::filesystem::path path)
    : path_(std::make_shared<const std::filesystem::path>(std::move(path))),
      callbacks_(std::make_shared<WatchCallbackList>()),
      state_(std::make_shared<State>()) {}

FileWatcher::~FileWatcher() { stop(); }

WatchHandle FileWatcher::watch(WatchCallback callback) {
  WatchHandle handle = callbacks_->subscribe(std::move(callback));
  spawn();
  return handle;
}

void FileWatcher::stop() {
  state_->value.store(kStopped);
  // Taking the mutex orders the store before the thread's next wait, so the
  // wake-up cannot be missed.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wake.notify_all();
}

void FileWatcher::spawn() {
  int expected = kIdle;
  if (!state_->value.compare_exchange_strong(expected, kRunning)) return;
  auto thread = spawn_thread(kThreadName, [path = path_, callbacks = callbacks_, state = state_] {
    std::optional<uint32_t> last_checksum;
    while (state->value.load() == kRunning) {
      auto checksum = compute_checksum(*path);
      // A failed reading (missing file, half-written text) only skips this
      // poll.
      if (checksum.ok() && last_checksum != checksum.value()) {
        (void)callbacks->broadcast().wait();
        last_checksum = checksum.value();
      }
      std::unique_lock<std::mutex> lock(state->mutex);
      state->wake.wait_for(lock, kPollPeriod, [&] { return state->value.load() != kRunning; });
    }
  });
  if (!thread.ok()) panic("Failed to spawn meta file watcher thread");
  thread.value().detach();
}

Result<uint32_t, IoError> FileWatcher::compute_checksum(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::last_os_error();
  FdCloser closer(fd);

  Crc32 crc;
  std::string line;
  auto finish_line = [&]() -> bool {
    if (!is_valid_utf8(line)) return false;
    crc.update(line);
    line.clear();
    return true;
  };
  const IoError not_utf8 = invalid_data("stream did not contain valid UTF-8");

  char buffer[kReadBufferSize];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, newline));
      // The "\r" may have come in the previous read.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!finish_line()) return not_utf8;
      chunk.remove_prefix(newline + 1);
    }
  }
  // A last line without "\n" keeps a trailing "\r": only "\r\n" is a line end.
  if (!line.empty() && !finish_line()) return not_utf8;
  return crc.finish();
}

}  // namespace quillon
