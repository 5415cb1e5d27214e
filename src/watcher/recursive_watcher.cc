#include "src/watcher/recursive_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "engine/common/io_error.h"
#include "engine/common/thread.h"

namespace nimbat {

namespace {

constexpr uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
// Bytes read from the kernel at once.
constexpr size_t kBufferSize = 16384;

std::string os_error_text(int code) { return quillon::IoError::from_os(code).to_string(); }

}  // namespace

struct RecursiveWatcher::State {
  struct Walk {
    std::filesystem::path root;
    Walked walked;
  };

  int inotify_fd = -1;
  // Readable when the thread has a walk to make or must stop.
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  Callback callback;
  std::mutex mutex;  // guards the maps and the walks below
  std::unordered_map<int, std::filesystem::path> folders;  // by watch descriptor
  std::vector<std::filesystem::path> roots;
  std::vector<Walk> walks;  // to make, oldest first
  quillon::JoinHandle thread;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    const uint64_t one = 1;
    if (::write(wake_fd, &one, sizeof one) < 0) {
      // The counter cannot overflow from these writes; nothing else can fail.
    }
  }

  // Watches one folder; the OS error code on failure.
  int add_one(const std::filesystem::path& folder, bool follow_links) {
    uint32_t mask = kEventMask | IN_ONLYDIR;
    if (!follow_links) mask |= IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), mask);
    if (wd < 0) return errno;
    std::lock_guard<std::mutex> lock(mutex);
    folders[wd] = folder;
    return 0;
  }

  // The folders below `folder`; their number. Ones that vanish or cannot be
  // read while the walk runs are skipped: their changes are then not seen,
  // as if they had not been there. Stops early when the watcher is being
  // released.
  size_t add_below(const std::filesystem::path& folder) {
    size_t added = 0;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        folder, std::filesystem::directory_options::skip_permission_denied, ec);
    for (std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (stopping.load(std::memory_order_relaxed)) break;
      std::error_code entry_ec;
      if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec) && add_one(it->path(), false) == 0) ++added;
    }
    return added;
  }

  // Makes the walks asked for, oldest first.
  void make_walks() {
    for (;;) {
      Walk walk;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (walks.empty()) return;
        walk = std::move(walks.front());
        walks.erase(walks.begin());
      }
      const size_t added = add_below(walk.root);
      if (stopping.load(std::memory_order_relaxed)) return;
      if (walk.walked) walk.walked(added);
    }
  }

  void run() {
    alignas(inotify_event) char buffer[kBufferSize];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      make_walks();
      if (stopping.load(std::memory_order_relaxed)) return;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        callback(quillon::Err(os_error_text(errno)));
        return;
      }
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        if (::read(wake_fd, &count, sizeof count) < 0) {
          // Non-blocking: another wake-up already took the count.
        }
        continue;
      }
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback(quillon::Err(os_error_text(errno)));
        return;
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        handle(*event);
      }
    }
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      std::vector<std::string> paths;
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& root : roots) paths.push_back(root.string());
      }
      callback(ChangeEvent{std::move(paths)});
      return;
    }
    std::filesystem::path folder;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto it = folders.find(event.wd);
      if (it == folders.end()) return;
      folder = it->second;
      if (event.mask & IN_IGNORED) {
        folders.erase(it);
        return;
      }
    }
    const std::filesystem::path path = event.len > 0 ? folder / event.name : folder;
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
      add_one(path, false);
      add_below(path);
    }
    callback(ChangeEvent{{path.string()}});
  }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

quillon::Result<std::unique_ptr<RecursiveWatcher>, std::string> RecursiveWatcher::create(Callback callback) {
  auto state = std::make_unique<State>();
  state->callback = std::move(callback);
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return quillon::Err(os_error_text(errno));
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return quillon::Err(os_error_text(errno));
  State* raw = state.get();
  auto thread = quillon::spawn_thread("inotify", [raw] { raw->run(); });
  if (!thread.ok()) return quillon::Err(thread.error().to_string());
  state->thread = std::move(thread).value();
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(state)));
}

RecursiveWatcher::~RecursiveWatcher() {
  state_->stopping.store(true, std::memory_order_relaxed);
  state_->wake();
  state_->thread.join();
  // The callback (and whatever it owns) goes with the state.
}

quillon::Result<void, std::string> RecursiveWatcher::watch_recursive(const std::filesystem::path& root,
                                                                     Walked walked) {
  if (const int code = state_->add_one(root, true); code != 0) return quillon::Err(os_error_text(code));
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->roots.push_back(root);
    state_->walks.push_back(State::Walk{root, std::move(walked)});
  }
  state_->wake();
  return {};
}

}  // namespace nimbat
