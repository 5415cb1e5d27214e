// The main window's own disk writes, handed off so that no frame waits for
// the disk: writing the index registry ("indexes.json" and its copy,
// synced) and removing the directory of a deleted index (any size).
//
// One thread takes the tasks in the order they were given, so the registry
// file always ends as the last text handed over. A deletion marks the
// index's directory first (indexer::mark_removal), so that the next start
// finishes what a crash cut short, and removes the directory only after
// neither the registry nor its copy lists the index any more.
// Each task's answer comes back over a channel that the main window drains
// every frame; the thread asks for a repaint after each one.
//
// finish() (the end of the window) carries out every task already given
// before it returns: a registry written in the last frame is not lost.
//
// UI thread: every member. The thread holds only its tasks and the sending
// end of the answers.
#pragma once

#include <filesystem>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/thread.h"

namespace nimbat::app {

// A registry text written, or the display text of why not.
struct RegistryWritten {
  std::optional<std::string> error;
};

// The deletion of the index `id` (shown as `name`): its directory marked,
// the registry without it written, then the directory removed. When the
// directory cannot be marked nothing else is done (`directory_error`).
// When the registry cannot be written the directory is left, marked, for
// the next start to remove (`registry_error`). When the directory is not
// this program's own index directory, or the copy of the registry cannot
// be written, or its removal fails, it stays (what was removed stays
// removed) and `directory_error` says why.
struct IndexRemoved {
  std::string id;
  std::string name;
  std::optional<std::string> registry_error;
  std::optional<std::string> directory_error;
};

using DiskAnswer = std::variant<RegistryWritten, IndexRemoved>;

class DiskJobs {
 public:
  // `repaint` is called on the thread after each answer.
  explicit DiskJobs(std::function<void()> repaint);
  ~DiskJobs();
  DiskJobs(const DiskJobs&) = delete;
  DiskJobs& operator=(const DiskJobs&) = delete;

  // Writes the registry text `text` over `path` and its copy beside it
  // (indexer::write_registry).
  void write_registry(std::filesystem::path path, std::string text);
  // Marks `index_path`, the directory of the index `id` under `data_dir`,
  // writes the registry texts as write_registry does, then removes the
  // directory with everything in it; unless it is not
  // "<data_dir>/indices/<id>" itself (see app::checked_index_directory). A
  // path that does not exist counts as removed.
  void remove_index(std::filesystem::path path, std::string text, std::filesystem::path data_dir, std::string id,
                    std::string name, std::string index_path);

  // The answers that have arrived, oldest first; never waits.
  std::vector<DiskAnswer> take_answers();
  // Tasks given whose answers have not been taken yet.
  size_t pending() const { return given_ - taken_; }
  // Whether an answer waits to be taken.
  bool has_answers() const { return answers_.len() > 0; }

  // Carries out every task given so far and ends the thread. Later tasks
  // are carried out on the calling thread.
  void finish();

 private:
  struct WriteRegistry {
    std::filesystem::path path;
    std::string text;
  };
  struct RemoveIndex {
    WriteRegistry registry;
    std::filesystem::path data_dir;
    std::string id;
    std::string name;
    std::string index_path;
  };
  using Task = std::variant<WriteRegistry, RemoveIndex>;

  static DiskAnswer carry_out(Task task);
  void give(Task task);

  std::function<void()> repaint_;
  std::optional<quillon::Sender<Task>> tasks_;
  quillon::Sender<DiskAnswer> answers_tx_;
  quillon::Receiver<DiskAnswer> answers_;
  quillon::JoinHandle thread_;
  size_t given_ = 0;
  size_t taken_ = 0;
};

}  // namespace nimbat::app
