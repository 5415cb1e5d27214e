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
// Destroying the watcher stops the thread (waiting for it) and releases the
// callback.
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

  // Watches `root` (a folder, links followed) and every folder below it
  // (links not followed). Fails when `root` itself cannot be watched.
  quillon::Result<void, std::string> watch_recursive(const std::filesystem::path& root);

  struct State;

 private:
  explicit RecursiveWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nimbat
