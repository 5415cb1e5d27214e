// FileWatcher: tells registered callbacks when "meta.json" changes.
//
// One polling thread, "thread-quillon-meta-file-watcher", per watcher (that
// is, per MmapDirectory and all its clones), started by the first watch().
// Every 500 ms it takes the CRC-32 of the file's lines without their line
// ends; the first successful reading and every change of that checksum run
// the live callbacks on one short-lived "watch-callbacks" thread, which the
// watcher waits for before it polls again, so broadcasts never overlap.
//
// Callbacks are held weakly: a callback is called while one of its
// WatchHandles lives; dead entries are dropped at the next broadcast.
//
// The polling thread holds only the path, the callback list and the state,
// never the directory, so destroying the FileWatcher (or calling stop()) ends
// the thread at its next check without waiting for it.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/directory/directory.h"
#include "engine/future_result/future_result.h"

namespace quillon {

class WatchCallbackList {
 public:
  // Registers `callback`; it stays registered while the returned handle (or
  // a copy of it) lives.
  WatchHandle subscribe(WatchCallback callback);

  // Runs every live callback, in list order, on a new "watch-callbacks"
  // thread and removes dead entries (by moving the last entry into their
  // place). The result fails with SystemError "One of the callback
  // panicked." when a callback panicked (the rest of the list is then not
  // called) or the thread could not be started.
  FutureResult<void> broadcast();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<const WatchCallback>> callbacks_;
};

class FileWatcher {
 public:
  static constexpr const char* kThreadName = "thread-quillon-meta-file-watcher";

  // An idle watcher of `path`: no thread until the first watch().
  explicit FileWatcher(std::filesystem::path path);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  // Stops the thread (see stop()).
  ~FileWatcher();

  // Subscribes `callback` and starts the polling thread if it is not running.
  // Panics with "Failed to spawn meta file watcher thread" when the thread
  // cannot be created.
  WatchHandle watch(WatchCallback callback);

  // Asks the thread to end; it does so at its next check (at once if it is
  // sleeping, after the broadcast in progress otherwise). No way back.
  void stop();

  // CRC-32 of the file's text with every line end ("\n" and a "\r" right
  // before it) removed. Fails when the file cannot be read or a line is not
  // valid UTF-8 (an invalid-data error).
  static Result<uint32_t, IoError> compute_checksum(const std::filesystem::path& path);

 private:
  enum : int { kIdle = 0, kRunning = 1, kStopped = 2 };

  // What the polling thread shares with its owner.
  struct State {
    std::atomic<int> value{kIdle};
    // Only to wake the sleeping thread promptly on stop().
    std::mutex mutex;
    std::condition_variable wake;
  };

  void spawn();

  std::shared_ptr<const std::filesystem::path> path_;
  std::shared_ptr<WatchCallbackList> callbacks_;
  std::shared_ptr<State> state_;
};

}  // namespace quillon
