// The change-notification facility: a recursive watch of one folder tree
// through inotify, run by a thread of its own.
//
// Every change reported by the kernel (names, attributes, sizes, contents of
// files and folders) reaches the callback as a ChangeEvent with the changed
// entry's path (the watched folder's path joined with the entry's path below
// it). Folders created or moved into the tree are watched as they appear.
// When the kernel's queue overflows, the event names the watched folder
// itself, so whatever listens rescans rather than missing changes.
//
// The folders below a watched folder are found by a walk on the watcher's
// own thread, so that watching a large tree never holds up the caller (the
// main window's frame). Changes in a folder are seen from the moment the
// walk reaches it, as they would be if the caller walked; a folder made
// meanwhile is watched through its creation event.
//
// Destroying the watcher stops the thread (a walk stops at its next folder)
// and waits for it, then releases the callback.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/result.h"

namespace nimbat {

struct ChangeEvent {
  std::vector<std::string> paths;
};

class RecursiveWatcher {
 public:
  // An error text, or an event; called on the watcher's thread, one at a
  // time.
  using Callback = std::function<void(quillon::Result<ChangeEvent, std::string>)>;

  static quillon::Result<std::unique_ptr<RecursiveWatcher>, std::string> create(Callback callback);
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // Called on the watcher's thread with the number of folders the walk
  // below a root watched, once it has ended.
  using Walked = std::function<void(size_t folders)>;

  // Watches `root` (a folder, links followed) at once, and every folder
  // below it (links not followed) as the watcher's thread walks them; then
  // calls `walked`, if given (not when the watcher is released first).
  // Fails when `root` itself cannot be watched.
  quillon::Result<void, std::string> watch_recursive(const std::filesystem::path& root, Walked walked = {});

  struct State;

 private:
  explicit RecursiveWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nimbat
