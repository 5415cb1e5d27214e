/*
 * Turns raw folder changes into one "update this index" message per burst. The facility's callback
 * passes events through forward_event into an unbounded channel, and a debounce thread runs
 * run_watch_loop over it, filters the paths, waits out the quiet period and sends the index id.
 * The program's own paths are a mutex-guarded global that start_watching copies into each watch,
 * so they must be set before the first start. Destroying the facility closes the event channel,
 * and that is what ends the debounce thread.
 */
#include "src/watcher/watcher.h"

#include <sys/stat.h>

#include <mutex>

#include "engine/common/utf8.h"
#include "src/indexer/file_types.h"
#include "src/main/logging.h"

namespace nimbat::watcher {

namespace {

std::mutex g_program_paths_mutex;
std::vector<std::filesystem::path> g_program_paths;

// Splits a path for comparison: "/d//idx/./a" gives "/", "d", "idx", "a". The root is a component
// of its own, so an absolute path does not match a relative one. A leading "." is kept, and ".."
// is an ordinary component. The views point into the argument, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = j + 1;
  }
  return out;
}

// Puts the current directory before a relative path without resolving links or "..". If that
// fails, the text is kept as given.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

}  // namespace

// Normalises before taking the lock, since path_is_within does not resolve "..". An entry that
// cannot be made absolute stays as given.
void set_program_paths(std::vector<std::filesystem::path> paths) {
  for (auto& p : paths) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (!ec) p = abs.lexically_normal();
  }
  std::lock_guard<std::mutex> lock(g_program_paths_mutex);
  g_program_paths = std::move(paths);
}

// Returns a copy, so the caller can use the list without holding the lock.
std::vector<std::filesystem::path> program_paths() {
  std::lock_guard<std::mutex> lock(g_program_paths_mutex);
  return g_program_paths;
}

bool path_is_within(std::string_view path, std::string_view folder) {
  const auto p = components(path);
  const auto f = components(folder);
  // Without the empty check, an empty folder would be a leading run of every path and so exclude
  // every change. Equal lengths are allowed: a folder lies within itself.
  if (f.empty() || f.size() > p.size()) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (p[i] != f[i]) return false;
  }
  return true;
}

// The folder tests come before the extension test, so a .txt file inside the index directory is
// still ignored. Otherwise writing the index could trigger the next update of the same index.
bool is_relevant_change(std::string_view path, std::string_view index_path,
                        const std::vector<std::filesystem::path>& program_paths) {
  if (path_is_within(path, index_path)) return false;
  for (const auto& own : program_paths) {
    if (path_is_within(path, own.native())) return false;
  }
  const auto extension = indexer::path_extension(path);
  // Directories and files such as Makefile have no extension, and an
  // extension that is not text cannot be judged; they count.
  return !extension || !quillon::is_valid_utf8(*extension) || indexer::is_indexable_extension(*extension);
}

void forward_event(const quillon::Sender<ChangeEvent>& events, quillon::Result<ChangeEvent, std::string> result) {
  if (!result.ok()) return;
  events.send(std::move(result).value());
}

// Alternates between two states: no deadline, waiting for a relevant change, and an open window,
// draining events until the deadline. With changes at 0 and 500 ms, the first sets the deadline to
// 1200, the second is taken off without moving it, and the id is sent at 1200.
void run_watch_loop(WatchLoopIo& io, const std::string& index_id, const std::string& index_path,
                    const std::vector<std::filesystem::path>& program_paths, const BusyIndexSet& busy) {
  std::optional<WatchLoopIo::Instant> deadline;
  for (;;) {
    if (!deadline) {
      auto received = io.next_event(std::nullopt);
      if (received.status == quillon::RecvStatus::kDisconnected) return;
      if (received.status != quillon::RecvStatus::kOk) continue;
      for (const std::string& path : received.value->paths) {
        if (is_relevant_change(path, index_path, program_paths)) {
          // One relevant path is enough. The deadline counts from this event and later ones do not
          // push it back, so a steady stream of changes cannot postpone the update for ever.
          deadline = io.now() + kWatchQuietPeriod;
          break;
        }
      }
      continue;
    }
    if (io.now() < *deadline) {
      // Events inside the window are taken off unread.
      auto received = io.next_event(deadline);
      // Closing the channel inside a window drops the pending notification, so a release need not
      // wait for the window to end.
      if (received.status == quillon::RecvStatus::kDisconnected) return;
      continue;
    }
    if (busy.contains(index_id)) {
      // The window stays open, so changes made while the index is busy are absorbed as well. An
      // index busy until 3000 ms after a change at 0 is checked at 1200, 2400 and 3600.
      deadline = io.now() + kWatchQuietPeriod;
      continue;
    }
    logging::debug(logging::kTargetWatcher, "目录变化静默期结束，通知应用重建索引 {}", index_id);
    io.notify(index_id);
    deadline.reset();
  }
}

// Owns both channel ends by value. The functions in `io` refer to them, which holds because `io`
// does not leave this frame; returning releases the sender.
void watch_loop(quillon::Receiver<ChangeEvent> events, quillon::Sender<std::string> watch_tx, std::string index_id,
                std::string index_path, std::vector<std::filesystem::path> program_paths, SharedBusyIndexSet busy) {
  WatchLoopIo io;
  io.now = [] { return std::chrono::steady_clock::now(); };
  io.next_event = [&events](std::optional<WatchLoopIo::Instant> deadline) -> quillon::Received<ChangeEvent> {
    if (!deadline) {
      auto value = events.recv();
      if (!value) return {quillon::RecvStatus::kDisconnected, std::nullopt};
      return {quillon::RecvStatus::kOk, std::move(value)};
    }
    const auto left = *deadline - std::chrono::steady_clock::now();
    // The deadline may pass between the loop's clock check and this line, so a negative remainder
    // becomes zero.
    return events.recv_timeout(std::max(left, WatchLoopIo::Instant::duration::zero()));
  };
  io.notify = [&watch_tx](const std::string& id) { watch_tx.send(id); };
  run_watch_loop(io, index_id, index_path, program_paths, *busy);
}

void start_watching(WatcherMap& watchers, std::string index_id, std::string folder_path, std::string index_path,
                    quillon::Sender<std::string> watch_tx, SharedBusyIndexSet busy) {
  // An existing watch stays as it is, even if the folder given now is a different one.
  if (watchers.find(index_id) != watchers.end()) return;
  struct stat st {};
  if (::stat(folder_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    logging::warn(logging::kTargetWatcher, "监听目录不存在，跳过: {}", folder_path);
    return;
  }
  // The sending end moves into the facility's callback and no copy stays here. Keeping one would
  // hold the channel open after the facility is gone, and the join on release would hang.
  auto [events_tx, events_rx] = quillon::unbounded_channel<ChangeEvent>();
  auto created = RecursiveWatcher::create(
      [events_tx = std::move(events_tx)](quillon::Result<ChangeEvent, std::string> result) {
        forward_event(events_tx, std::move(result));
      });
  if (!created.ok()) {
    logging::warn(logging::kTargetWatcher, "创建文件监听失败 {}: {}", folder_path, created.error());
    return;
  }
  std::unique_ptr<RecursiveWatcher> facility = std::move(created).value();
  // Event paths are the folder's path joined with the entry's; both sides
  // of the comparisons must then be absolute. The folders below are walked
  // on the facility's thread: the caller is the main window's frame.
  auto walked = [folder = folder_path, id = index_id](size_t folders) {
    logging::debug(logging::kTargetWatcher, "目录监听登记完成: {}（{} 个子文件夹）-> 索引 {}", folder, folders, id);
  };
  if (auto watched = facility->watch_recursive(absolute_text(folder_path), std::move(walked)); !watched.ok()) {
    logging::warn(logging::kTargetWatcher, "无法监听目录 {}: {}", folder_path, watched.error());
    return;
  }
  // Events that arrive before this thread runs wait in the channel. program_paths() is evaluated
  // here on the calling thread, so later changes to the list do not reach a running watch.
  auto debounce = quillon::spawn_thread(
      "", [events_rx = std::move(events_rx), watch_tx = std::move(watch_tx), id = index_id,
           path = absolute_text(index_path), own = program_paths(), busy = std::move(busy)]() mutable {
        watch_loop(std::move(events_rx), std::move(watch_tx), std::move(id), std::move(path), std::move(own),
                   std::move(busy));
      });
  if (!debounce.ok()) quillon::panic("failed to spawn the folder watcher's debounce thread");
  watchers.insert_or_assign(index_id, FolderWatcher(std::move(facility), index_id, std::move(debounce).value()));
  logging::info(logging::kTargetWatcher, "已监听目录 {} -> 索引 {}", folder_path, index_id);
}

void stop_watching(WatcherMap& watchers, std::string_view index_id) {
  const auto it = watchers.find(index_id);
  if (it == watchers.end()) return;
  // Moved out so that the entry leaves the map first. `released` is destroyed at the end of the
  // function, after the log line, and that is where the threads are waited for.
  FolderWatcher released = std::move(it->second);
  watchers.erase(it);
  logging::info(logging::kTargetWatcher, "停止监听索引: {}", released.index_id());
}

}  // namespace nimbat::watcher
