// Folder watchers: one per registered index, telling the main window that
// the index should be updated.
//
// A relevant change (a path outside the index directory and the program's
// own folders, whose extension is indexable or absent) opens a quiet window
// of 1.2 seconds; changes during the window are absorbed; when it ends the
// index id is sent on the watcher channel, unless the index is being built
// or updated, in which case the window is extended in steps of 1.2 seconds.
// A burst of changes thus leads to one update, 1.2 seconds after its first
// change.
//
// start_watching and stop_watching run on the UI thread, which alone owns
// the watcher map. Each watch has the facility's thread, which also walks
// the folder tree to watch every folder in it (logged at DEBUG when done),
// and a debounce thread; the UI thread waits for them only when a watch is
// released, which stops both at once (the walk at its next folder, the
// debounce loop as soon as its events end), so that no watch outlives its
// release.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/thread.h"
#include "src/indexer/busy_index_set.h"
#include "src/watcher/recursive_watcher.h"

namespace nimbat {

inline constexpr std::chrono::nanoseconds kWatchQuietPeriod = std::chrono::milliseconds(1200);

// The watch of one index's folder; releasing it stops the facility, which
// lets go of the event channel, and then joins the debounce thread, which
// ends once the channel has.
class FolderWatcher {
 public:
  FolderWatcher(std::unique_ptr<RecursiveWatcher> watcher, std::string index_id, quillon::JoinHandle debounce)
      : watcher_(std::move(watcher)), index_id_(std::move(index_id)), debounce_(std::move(debounce)) {}
  FolderWatcher(FolderWatcher&&) = default;
  FolderWatcher& operator=(FolderWatcher&& other) noexcept {
    if (this != &other) {
      release();
      watcher_ = std::move(other.watcher_);
      index_id_ = std::move(other.index_id_);
      debounce_ = std::move(other.debounce_);
    }
    return *this;
  }
  ~FolderWatcher() { release(); }

  const std::string& index_id() const { return index_id_; }

 private:
  void release() {
    watcher_.reset();
    if (debounce_.joinable()) debounce_.join();
  }

  std::unique_ptr<RecursiveWatcher> watcher_;
  std::string index_id_;
  quillon::JoinHandle debounce_;
};

using WatcherMap = std::map<std::string, FolderWatcher, std::less<>>;

namespace watcher {

// The program's own folders and files (data directory, logs, toolkit
// storage, configuration file): changes there never count, so the
// program's own writes do not trigger updates when a watched folder
// contains them. Set once before the first watch starts.
void set_program_paths(std::vector<std::filesystem::path> paths);
std::vector<std::filesystem::path> program_paths();

// Whether `path` lies in `folder`: the components of `folder` are a leading
// run of those of `path` (split at "/", repeated and trailing separators and
// "." components after the first ignored, compared exactly).
bool path_is_within(std::string_view path, std::string_view folder);

// Whether a changed path counts (see the file comment).
bool is_relevant_change(std::string_view path, std::string_view index_path,
                        const std::vector<std::filesystem::path>& program_paths);

// Starts watching `folder_path` for the index `index_id` unless the map has
// a watch for it already; logs and adds nothing when the folder is missing
// or cannot be watched.
void start_watching(WatcherMap& watchers, std::string index_id, std::string folder_path, std::string index_path,
                    quillon::Sender<std::string> watch_tx, SharedBusyIndexSet busy);

// Removes and releases the watch of `index_id`, if there is one.
void stop_watching(WatcherMap& watchers, std::string_view index_id);

// The facility's callback: events go to the debounce thread, errors are
// dropped.
void forward_event(const quillon::Sender<ChangeEvent>& events, quillon::Result<ChangeEvent, std::string> result);

// What the debounce loop needs of the world: a monotonic clock, its event
// channel and the watcher channel. Tests run the loop on a simulated clock.
struct WatchLoopIo {
  using Instant = std::chrono::steady_clock::time_point;
  std::function<Instant()> now;
  // The next event; with a deadline, kTimeout once it has passed.
  std::function<quillon::Received<ChangeEvent>(std::optional<Instant> deadline)> next_event;
  // Sends the id on the watcher channel; a failed send is ignored.
  std::function<void(const std::string&)> notify;
};

// The debounce loop; returns when the event channel is closed.
void run_watch_loop(WatchLoopIo& io, const std::string& index_id, const std::string& index_path,
                    const std::vector<std::filesystem::path>& program_paths, const BusyIndexSet& busy);

// The debounce thread's body over real channels and the steady clock.
void watch_loop(quillon::Receiver<ChangeEvent> events, quillon::Sender<std::string> watch_tx, std::string index_id,
                std::string index_path, std::vector<std::filesystem::path> program_paths, SharedBusyIndexSet busy);

}  // namespace watcher
}  // namespace nimbat
